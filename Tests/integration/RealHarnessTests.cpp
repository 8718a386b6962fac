// Turns of the published coding-agent CLIs (installed from npm as test peers) through the real
// runner, the real process builder with its configuration seeding, and the real sandbox helper,
// against the scripted model provider on 127.0.0.1. This program runs in a network namespace that
// has only the loopback interface.

#include "harness/HarnessRunner.h"
#include "support/RealCliHome.h"
#include "support/TurnRecorder.h"
#include "workspace/WorkspaceLayout.h"

#include <gtest/gtest.h>

#include <QFileInfo>

#include <memory>

using namespace pindrel;
using namespace std::chrono_literals;
using test::TurnRecorder;

namespace {

struct CliCase {
    const char* name;
    HarnessKind harness;
    const char* program;    // its name in node_modules/.bin
    const char* writeTool;  // the CLI's own file-writing tool
    bool resumes;           // whether a second turn resumes the first one's session
    bool executableOverride; // run through an executable override instead of the search
    const char* refusal;     // the turn's failure message when the provider refuses the key
    bool retriesACutAnswer = true; // sends the request again when the provider's answer breaks off
};

class RealHarness : public testing::TestWithParam<CliCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_cli.ready({GetParam().program}));
        m_runner = HarnessRunner::create(GetParam().executableOverride
                                             ? m_cli.runnerOptions(GetParam().harness, QString::fromLatin1(GetParam().program))
                                             : m_cli.runnerOptions());
    }

    void TearDown() override
    {
        m_runner.reset();
        m_cli.stopProvider();
    }

    HarnessRunRequest request(const QString& prompt, std::optional<QString> session = std::nullopt) const
    {
        HarnessRunRequest r;
        r.chatID = m_chat;
        r.harness = GetParam().harness;
        r.prompt = prompt;
        r.nativeSessionID = std::move(session);
        r.workspaceFolder = m_cli.workspaceFolder();
        r.supportFolder = m_cli.supportFolder();
        return r;
    }

    HarnessRunOutcome runTurn(const HarnessRunRequest& r, TurnRecorder& turn)
    {
        m_runner->run(r, turn.events(), turn.completion());
        return turn.outcome();
    }

    QString chatFolder() const { return WorkspaceLayout(m_cli.supportFolder()).chatFolder(m_chat); }

    // The user's own configuration of every CLI points at the scripted provider (one per test, so
    // that nothing outlives the test that started it); the isolated harness homes are seeded from it.
    test::RealCliHome m_cli;
    QUuid m_chat = QUuid::createUuid();
    std::shared_ptr<HarnessRunner> m_runner;
};

} // namespace

TEST_P(RealHarness, TurnWritesThePageAndTheNextTurnResumesItsSession)
{
    TurnRecorder first(240);
    const auto outcome = runTurn(request("Create a tiny HTML page in index.html. (PROMPT-TURN-1)"), first);
    ASSERT_TRUE(outcome.has_value()) << test::errorMessage(outcome).toStdString();
    EXPECT_EQ(outcome->text.trimmed(), "Done.");
    ASSERT_TRUE(outcome->nativeSessionID.has_value());
    EXPECT_FALSE(outcome->nativeSessionID->isEmpty());
    EXPECT_TRUE(QFileInfo(chatFolder() + "/index.html").isFile()) << "the page was written in the chat folder";
    const auto tools = first.tools();
    ASSERT_EQ(tools.size(), 1) << "one file-writing tool activity";
    EXPECT_EQ(tools.front().name, QString::fromLatin1(GetParam().writeTool));
    EXPECT_EQ(tools.front().status, HarnessToolStatus::completed) << tools.front().output.value_or(QString()).toStdString() << tools.front().detail.value_or(QString()).toStdString();

    if (!GetParam().resumes)
        return;
    TurnRecorder second(240);
    const auto resumed = runTurn(request("Change the page. (PROMPT-TURN-2)", outcome->nativeSessionID), second);
    ASSERT_TRUE(resumed.has_value()) << test::errorMessage(resumed).toStdString();
    EXPECT_EQ(resumed->text.trimmed(), "Done.");
    EXPECT_EQ(resumed->nativeSessionID, outcome->nativeSessionID) << "the same session was resumed";
}

TEST_P(RealHarness, PromptThatLooksLikeAnOptionReachesTheModelAsWritten)
{
    TurnRecorder turn(240);
    const auto outcome = runTurn(request("--help with a page"), turn);
    ASSERT_TRUE(outcome.has_value()) << test::errorMessage(outcome).toStdString();
    // The provider saw the prompt, and nothing else, as a JSON string of the request body: not taken
    // for an option, not wrapped in quotes.
    EXPECT_TRUE(m_cli.provider().requestLog().contains(R"("--help with a page")")) << "the prompt did not reach the model as written";
}

// The provider drops the connection in the middle of the first answer; the CLIs that send the request
// again by themselves end the turn with the retried answer alone, and the others fail with the error.
TEST_P(RealHarness, AnswerCutOffByTheProviderEndsAsTheCliDecides)
{
    TurnRecorder turn(240);
    const auto outcome = runTurn(request("Create a tiny HTML page in index.html. (PROMPT-TURN-1) (PROMPT-CUT-ONCE)"), turn);
    if (!GetParam().retriesACutAnswer) {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_TRUE(outcome.error().message().endsWith("[API Error: terminated]")) << outcome.error().message().toStdString();
        return;
    }
    ASSERT_TRUE(outcome.has_value()) << test::errorMessage(outcome).toStdString();
    EXPECT_EQ(outcome->text.trimmed(), "Done.");
    EXPECT_EQ(turn.lastText().trimmed(), "Done.");
    EXPECT_TRUE(QFileInfo(chatFolder() + "/index.html").isFile());
}

TEST_P(RealHarness, RefusedKeyEndsWithTheAuthenticationFailure)
{
    TurnRecorder turn(240);
    const auto outcome = runTurn(request("Create a tiny HTML page in index.html. (PROMPT-AUTH-FAIL)"), turn);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), QString::fromUtf8(GetParam().refusal));
}

TEST_P(RealHarness, CancelledTurnLeavesNoProcessRunning)
{
    const QByteArray before = m_cli.provider().requestLog();
    TurnRecorder turn(60);
    m_runner->run(request("Create a tiny HTML page in index.html. (PROMPT-TURN-1)"), turn.events(), turn.completion());
    // Cancel once the CLI is up and talking to the model, or after 20 s at the latest.
    for (int i = 0; i < 400 && m_cli.provider().requestLog() == before && turn.completions() == 0; ++i)
        std::this_thread::sleep_for(50ms);
    m_runner->cancel(m_chat);
    const auto outcome = turn.outcome();
    ASSERT_FALSE(outcome.has_value()) << "the turn ended before it could be cancelled";
    EXPECT_EQ(outcome.error().message(), "Harness run cancelled.");
    // The child-process guard of the test program fails the test if anything is left running.
}

INSTANTIATE_TEST_SUITE_P(Cli, RealHarness, testing::Values(
    CliCase{"Pi", HarnessKind::pi, "pi", "write", true, false,
            "Provider authentication failed (401 / invalid_api_key) for Pi, the configured default model. "
            "Reauthenticate this model's provider in Pi or update its API key. Pindrel did not switch models."},
    // OpenCode names the model of its seeded configuration.
    CliCase{"OpenCodeRun", HarnessKind::openCode, "opencode", "write", true, true,
            "Provider authentication failed (401 / invalid_api_key) for OpenCode, fake/fake-model. "
            "Reauthenticate this model's provider in OpenCode or update its API key. Pindrel did not switch models."},
    CliCase{"OpenCodeServer", HarnessKind::openCode, "opencode", "write", true, false,
            "Provider authentication failed (401 / invalid_api_key) for OpenCode, fake/fake-model. "
            "Reauthenticate this model's provider in OpenCode or update its API key. Pindrel did not switch models."},
    CliCase{"Codex", HarnessKind::codex, "codex", "Edit files", true, false,
            "Provider authentication failed (401 / invalid_api_key) for Codex, the configured default model. "
            "Reauthenticate this provider in Codex or update its API key. Pindrel did not switch models."},
    CliCase{"ClaudeCode", HarnessKind::claude, "claude", "Write", true, false,
            "Provider authentication failed (401 / invalid_api_key) for Claude Code, the configured default model. "
            "Reauthenticate this provider in Claude Code or update its API key. Pindrel did not switch models."},
    CliCase{"GeminiCli", HarnessKind::gemini, "gemini", "write_file", false, false,
            "Provider authentication failed (401 / invalid_api_key) for Gemini CLI, the configured default model. "
            "Reauthenticate this provider in Gemini CLI or update its API key. Pindrel did not switch models.",
            false}),
    [](const auto& info) { return std::string(info.param.name); });
