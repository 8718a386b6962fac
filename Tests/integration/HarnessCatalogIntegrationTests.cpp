// The model catalog against the published harness CLIs, offline: Codex's app server, Pi's and
// OpenCode's model lists and Claude Code's help, each in a home folder of its own.
#include "harness/CodexModelListing.h"
#include "harness/HarnessCatalog.h"
#include "support/ChildProcessGuard.h"
#include "support/FakeOllama.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

using namespace pindrel;
using namespace std::chrono_literals;

namespace {

// Checks model discovery against the npm test-peer CLIs with no network. OfflineHome writes each
// CLI's configuration into a temporary home aimed at a provider that is never reached, and
// supplies a small environment. recordedCodexModels reads a recorded JSON-lines exchange and takes
// the models from the incoming reply with id 2 as the reference. The first test calls
// `codexModels` directly and compares its result to that recording. The second builds a
// `HarnessCatalog` from the peer paths, the offline home and a fake Ollama, then compares every
// discovered id in order. Both tests check that no child process is left running.
QString peer(const char* name)
{
    // `PINDREL_SOURCE_DIR` must expand to a string literal, because it is joined to the path at
    // compile time.
    return QStringLiteral(PINDREL_SOURCE_DIR "/Tests/peers/node_modules/.bin/") + QString::fromLatin1(name);
}

void write(const QString& path, const QByteArray& content)
{
    // Creates the parent folders first, so nested paths such as `.pi/agent` can be opened.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // A fatal assertion in this void helper returns only from the helper; the caller goes on, but
    // the test is still marked failed.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// A user's home set up as the harnesses' own documentation says, pointed at a model provider on
// 127.0.0.1 that is never reached: listing models must not need it.
class OfflineHome {
public:
    // Writes five configuration files: Codex, Pi models and settings, OpenCode and Gemini. The
    // first four share the provider base URL; Gemini's file only names a model.
    OfflineHome()
    {
        const QByteArray base = "http://127.0.0.1:9/v1";
        // Codex is given a custom provider that uses the `responses` wire API, with plugins, apps
        // and analytics turned off.
        write(home() + QStringLiteral("/.codex/config.toml"),
              "model = \"gpt-5.5\"\nmodel_provider = \"fake\"\n"
              "[model_providers.fake]\nname = \"fake\"\nbase_url = \"" + base + "\"\n"
              "env_key = \"FAKE_PROVIDER_API_KEY\"\nwire_api = \"responses\"\n"
              "[features]\nplugins = false\nremote_plugin = false\napps = false\n"
              "[analytics]\nenabled = false\n");
        write(home() + QStringLiteral("/.pi/agent/models.json"),
              R"({"providers":{"fake":{"baseUrl":")" + base + R"(","api":"openai-completions","apiKey":"fake-key",)"
              R"("compat":{"supportsDeveloperRole":false},"models":[{"id":"fake-model","reasoning":true}]}}})");
        write(home() + QStringLiteral("/.pi/agent/settings.json"), R"({"defaultProvider":"fake","defaultModel":"fake-model"})");
        write(home() + QStringLiteral("/.config/opencode/opencode.json"),
              R"({"model":"fake/fake-model","enabled_providers":["fake"],"provider":{"fake":{"npm":"@ai-sdk/openai-compatible",)"
              R"("options":{"baseURL":")" + base + R"(","apiKey":"fake-key"},"models":{"fake-model":{"reasoning":true,"tool_call":true}}}}})");
        // This model name shows up in the catalog as `gemini/gemini-2.5-flash`.
        write(home() + QStringLiteral("/.gemini/settings.json"), R"({"model":{"name":"gemini-2.5-flash"}})");
    }

    // Both folders sit inside the temporary root. `home` is created by `write`'s `mkpath`;
    // `support` is not created here.
    QString home() const { return m_root.filePath(QStringLiteral("home")); }
    QString support() const { return m_root.filePath(QStringLiteral("support")); }

    // What the application would have in its environment; nothing of the real user's.
    EnvironmentMap environment() const
    {
        // Only `PATH` comes from the real environment, falling back to `/usr/bin:/bin` when it is
        // unset. `HOME` and `CODEX_HOME` point into the temporary home.
        return {{QStringLiteral("HOME"), home()},
                {QStringLiteral("CODEX_HOME"), home() + QStringLiteral("/.codex")},
                {QStringLiteral("PATH"), qEnvironmentVariable("PATH", QStringLiteral("/usr/bin:/bin"))},
                {QStringLiteral("LANG"), QStringLiteral("C.UTF-8")},
                {QStringLiteral("OPENCODE_DISABLE_AUTOUPDATE"), QStringLiteral("1")},
                {QStringLiteral("OPENCODE_DISABLE_MODELS_FETCH"), QStringLiteral("1")},
                {QStringLiteral("OPENCODE_DISABLE_LSP_DOWNLOAD"), QStringLiteral("1")},
                {QStringLiteral("OPENCODE_DISABLE_DEFAULT_PLUGINS"), QStringLiteral("1")}};
    }

private:
    // Built before the constructor body runs, so `home()` already works there; the directory is
    // removed together with the OfflineHome.
    QTemporaryDir m_root;
};

// The models the recorded exchange with this version of Codex listed.
QList<DiscoveredModel> recordedCodexModels()
{
    QFile file(test::fixturePath(QStringLiteral("harness-output/codex-app-server/exchange.jsonl")));
    // If the fixture can't be read, this returns an empty list, and both tests'
    // `ASSERT_FALSE(recorded.isEmpty())` then stops them.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<DiscoveredModel> models;
    // A blank line, such as the one after a trailing newline, parses to an empty object; its
    // missing `dir` fails the check below, so it is skipped.
    for (const QByteArray& entry : file.readAll().split('\n')) {
        const QJsonObject record = QJsonDocument::fromJson(entry).object();
        // Each record's `line` field holds the raw message as a string, so it is parsed a second
        // time.
        const QJsonObject message = QJsonDocument::fromJson(record.value(QStringLiteral("line")).toString().toUtf8()).object();
        // Only incoming lines (`<-`) whose `id` is 2 are kept; a missing `id` reads as 0 and is
        // skipped.
        if (record.value(QStringLiteral("dir")).toString() != u"<-" || message.value(QStringLiteral("id")).toInt() != 2)
            continue;
        for (const QJsonValue& item : message.value(QStringLiteral("result")).toObject().value(QStringLiteral("data")).toArray()) {
            const QJsonObject model = item.toObject();
            // Every model gets the fixed provider `openai`, with its id taken from `model` and its
            // label from `displayName`.
            models.append({model.value(QStringLiteral("model")).toString(), model.value(QStringLiteral("displayName")).toString(),
                           QStringLiteral("openai")});
        }
    }
    return models;
}

} // namespace

TEST(CodexAppServer, ListsItsModels)
{
    ASSERT_TRUE(QFileInfo(peer("codex")).isExecutable()) << "the npm test peers are missing: run scripts/setup";
    OfflineHome home;
    const auto listed = codexModels(peer("codex"), HarnessKinds::processEnvironment(home.environment(), home.home()));
    ASSERT_TRUE(listed.has_value()) << listed.error().message().toStdString();
    const QList<DiscoveredModel> recorded = recordedCodexModels();
    ASSERT_FALSE(recorded.isEmpty());
    // The lists must match in both content and order.
    EXPECT_EQ(*listed, recorded);
    // The server (and the native program it runs) is gone once the listing returns.
    EXPECT_TRUE(test::liveChildren().empty());
}

TEST(HarnessCatalogIntegration, DiscoversTheModelsOfTheInstalledCLIs)
{
    // Gemini is not required here, although the path lambda below maps it.
    for (const char* name : {"pi", "opencode", "codex", "claude"})
        ASSERT_TRUE(QFileInfo(peer(name)).isExecutable()) << name << ": the npm test peers are missing: run scripts/setup";
    OfflineHome home;
    test::FakeOllama ollama({200, R"({"models":[{"name":"qwen3:4b-tool","size":2500000000}]})", false});

    HarnessCatalog::Options options;
    // Each supported kind maps to its peer program; any other kind gets no executable.
    options.executablePath = [](HarnessKind harness) -> std::optional<QString> {
        switch (harness) {
        case HarnessKind::pi:
            return peer("pi");
        case HarnessKind::openCode:
            return peer("opencode");
        case HarnessKind::codex:
            return peer("codex");
        case HarnessKind::claude:
            return peer("claude");
        case HarnessKind::gemini:
            return peer("gemini");
        default:
            return std::nullopt;
        }
    };
    options.homeFolder = home.home();
    options.applicationEnvironment = home.environment();
    options.ollamaTagsURL = ollama.tagsURL();
    // The real programs start slowly on a loaded machine (OpenCode's single binary most of all); the
    // test is about what they list, so it gives them the time they need.
    options.listing.runLimit = 180s;
    options.codex.replyLimit = 180s;
    HarnessCatalog catalog(options);

    const QList<AIModelOption> discovered = catalog.options(home.support(), true);
    QStringList ids;
    for (const AIModelOption& option : discovered) {
        ids.append(option.id());
        // No discovered option may carry the fallback status that marks an unavailable catalog.
        EXPECT_NE(option.status, QStringLiteral("Catalog unavailable \u00B7 use configured default or custom Model ID"))
            << option.id().toStdString();
    }
    QStringList expected{QStringLiteral("pi/__default__"), QStringLiteral("pi/fake/fake-model"),
                         QStringLiteral("opencode/__default__"), QStringLiteral("opencode/fake/fake-model"),
                         QStringLiteral("opencode2/__default__"), QStringLiteral("codex/__default__")};
    // Codex's discovered models follow `codex/__default__` in the order they were recorded.
    for (const DiscoveredModel& model : recordedCodexModels())
        expected.append(QStringLiteral("codex/") + model.modelID);
    expected += QStringList{QStringLiteral("claude/__default__"), QStringLiteral("claude/opus"), QStringLiteral("claude/sonnet"),
                            QStringLiteral("claude/fable"), QStringLiteral("agy/__default__"), QStringLiteral("hermes/__default__"),
                            QStringLiteral("gemini/__default__"), QStringLiteral("gemini/gemini-2.5-flash"),
                            QStringLiteral("ollama/qwen3:4b-tool")};
    // The whole id list must match exactly, order included, so a new, missing or reordered entry
    // from any harness fails the test.
    EXPECT_EQ(ids, expected);

    // Pi read the copy of the user's configuration in its isolated folder.
    EXPECT_TRUE(QFileInfo::exists(home.support() + QStringLiteral("/harness/pi/models.json")));
    // Waits up to five seconds for every child process started by discovery to exit.
    EXPECT_TRUE(test::waitForNoLiveChildren(5s));
}
