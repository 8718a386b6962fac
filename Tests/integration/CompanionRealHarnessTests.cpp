// The published coding-agent CLIs answering remote clients: the npm `openai` client asks the
// companion runtime (over HTTP on 127.0.0.1) for one complete chat completion and one streamed
// Responses answer, each a whole turn of the real CLI through the real runner and sandbox, against
// the scripted model provider.

#include "companion/CompanionApiKeyStore.h"
#include "companion/FileKeychain.h"
#include "companion/runtime/CompanionRuntime.h"
#include "companion/runtime/MacHarnessRoute.h"
#include "harness/HarnessRunner.h"
#include "support/CompanionHTTPBridge.h"
#include "support/JsonLinePeer.h"
#include "support/RealCliHome.h"
#include "workspace/WorkspaceLayout.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>

using namespace pindrel;

namespace {

// Each test instance drives one published CLI through the companion runtime over HTTP. SetUp
// readies the CLI home and builds a runtime with a file-backed key store and a runner from that
// home's options. It puts an HTTP bridge in front of the runtime, sending `/v1/responses` paths to
// `responses()` and every other path to `chatCompletion()`, and then starts a Node client peer
// aimed at the bridge. The test makes a plain chat request and then a streamed Responses request,
// checking the reply text, the tool events, the final event and how many `index.html` pages exist.
// TearDown tears down the client, bridge and runtime in that order, then stops the provider.
struct CliCase {
    const char* name;
    HarnessKind harness;
    const char* program; // its name in node_modules/.bin
};

class CompanionRealHarness : public testing::TestWithParam<CliCase> {
protected:
    void SetUp() override
    {
        // A fatal failure here ends SetUp, so gtest skips the test body; TearDown still runs, and
        // resetting the still-empty pointers there does nothing.
        ASSERT_TRUE(m_cli.ready({GetParam().program}));
        CompanionRuntime::Options options;
        options.supportFolder = m_cli.supportFolder();
        options.workspaceFolder = m_cli.workspaceFolder();
        options.apiKeyStore = std::make_shared<CompanionApiKeyStore>(
            std::make_shared<FileKeychain>(m_cli.supportFolder() + QStringLiteral("/keychain")));
        options.runner = HarnessRunner::create(m_cli.runnerOptions());
        // No Ollama here: a closed port.
        options.ollamaBaseURL = QUrl(QStringLiteral("http://127.0.0.1:9"));
        m_runtime = std::make_unique<CompanionRuntime>(std::move(options));
        // The handler captures `this` and calls through `m_runtime`, so the bridge must be
        // destroyed before the runtime, which TearDown does.
        m_bridge = std::make_unique<test::CompanionHTTPBridge>([this](const CompanionHTTPRequest& request) {
            // A prefix match, so any path under `/v1/responses` goes to the Responses handler.
            if (request.path.startsWith(QLatin1String("/v1/responses")))
                return m_runtime->responses(request);
            return m_runtime->chatCompletion(request);
        });
        // The client adds its endpoint paths to this base, so the bridge sees paths beginning with
        // `/v1/`, which the routing above depends on.
        m_client = std::make_unique<test::JsonLinePeer>(QStringLiteral("openai-client.mjs"),
                                                        QStringList{QStringLiteral("OPENAI_BASE_URL=") + m_bridge->baseURL() + "/v1"});
    }

    QJsonObject client(const QString& operation, const QJsonObject& params) const
    {
        // Each request is a whole turn of a real CLI, so the peer waits up to 300 seconds for the
        // reply.
        return m_client->send({{"operation", operation}, {"params", params}}, std::chrono::seconds(300));
    }

    void TearDown() override
    {
        // Stopping the client first means no request is still arriving while the bridge and
        // runtime go away.
        m_client.reset();
        m_bridge.reset();
        m_runtime.reset();
        m_cli.stopProvider();
    }

    // The pages the turns wrote, in their chat folders of the workspace.
    int pagesWritten() const
    {
        int pages = 0;
        // Counts every `index.html` at any depth under the sessions folder, so the total grows
        // with each turn rather than resetting.
        QDirIterator it(WorkspaceLayout(m_cli.supportFolder()).sessionsFolder(), {QStringLiteral("index.html")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            ++pages;
        }
        return pages;
    }

    test::RealCliHome m_cli;
    std::unique_ptr<CompanionRuntime> m_runtime;
    std::unique_ptr<test::CompanionHTTPBridge> m_bridge;
    std::unique_ptr<test::JsonLinePeer> m_client;
};

} // namespace

TEST_P(CompanionRealHarness, AnswersAPlainAndAStreamedRequest)
{
    // The harness's raw name is used as the model, and the reply must echo it back unchanged.
    const QString model = HarnessKinds::rawValue(GetParam().harness);
    const QJsonObject plain = client(
        QStringLiteral("chat"),
        {{"model", model},
         {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", "Create a tiny HTML page in index.html. (PROMPT-TURN-1)"}}}}});
    const QJsonObject result = plain.value("result").toObject();
    ASSERT_FALSE(result.isEmpty()) << QJsonDocument(plain).toJson().toStdString();
    EXPECT_EQ(result.value("model").toString(), model);
    // If `choices` is empty, `at(0)` gives an undefined value and so an empty string, so the check
    // fails instead of crashing.
    EXPECT_EQ(result.value("choices").toArray().at(0).toObject().value("message").toObject().value("content").toString().trimmed(),
              "Done.");
    EXPECT_EQ(pagesWritten(), 1) << "the turn wrote its page in its own chat folder";

    const QJsonObject streamed = client(
        QStringLiteral("responses-stream"),
        {{"model", model}, {"input", "Create a tiny HTML page in index.html. (PROMPT-TURN-1)"}});
    ASSERT_FALSE(streamed.contains("error")) << QJsonDocument(streamed).toJson().toStdString();
    const QJsonArray events = streamed.value("events").toArray();
    ASSERT_FALSE(events.isEmpty());
    QString text;
    int tools = 0;
    for (const QJsonValue& value : events) {
        const QJsonObject event = value.toObject();
        if (event.value("type").toString() == QLatin1String("response.output_text.delta"))
            text += event.value("delta").toString();
        // The comparison gives a bool that adds 0 or 1, so this counts the `pindrel.tool` events.
        tools += event.value("type").toString() == QLatin1String("pindrel.tool");
    }
    EXPECT_EQ(text.trimmed(), "Done.");
    EXPECT_GE(tools, 1) << "the write tool is reported while it runs";
    // The stream must end with `response.completed`; text deltas and tool events come before it.
    const QJsonObject completed = events.last().toObject();
    ASSERT_EQ(completed.value("type").toString(), "response.completed") << QJsonDocument(completed).toJson().toStdString();
    EXPECT_EQ(completed.value("response").toObject().value("status").toString(), "completed");
    // The second turn writes its page in a new chat folder, so the count goes from 1 to 2 instead
    // of overwriting the first page.
    EXPECT_EQ(pagesWritten(), 2);
}

// The name generator uses each case's name as the test-name suffix, for example `.../Codex`.
INSTANTIATE_TEST_SUITE_P(Cli, CompanionRealHarness, testing::Values(
    CliCase{"Pi", HarnessKind::pi, "pi"},
    CliCase{"OpenCode", HarnessKind::openCode, "opencode"},
    CliCase{"Codex", HarnessKind::codex, "codex"},
    CliCase{"ClaudeCode", HarnessKind::claude, "claude"},
    CliCase{"GeminiCli", HarnessKind::gemini, "gemini"}),
    [](const auto& info) { return std::string(info.param.name); });
