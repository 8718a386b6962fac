/*
 * Tests the model list the runtime serves: which entries appear, in what order and with which
 * fields. Helpers flatten each entry to an "id | name | execution | harness" line while asserting
 * its fixed object and owner fields, and build runtime options around a given runner and Ollama
 * address. The first tests use runners with injected executables and a fake Ollama server,
 * covering good, malformed, failing and silent tag answers. The RealCatalog fixture instead wires
 * a real HarnessCatalog and HarnessRunner to one fake listing program in a temporary folder. It
 * checks the full list order, two entries' complete fields, and that the catalog's listing is
 * cached between lists.
 */
#include "companion/runtime/CompanionRuntime.h"
#include "companion/runtime/MacHarnessRoute.h"
#include "companion/runtime/RuntimeTestSupport.h"
#include "harness/HarnessCatalog.h"
#include "support/ChildProcessGuard.h"
#include "support/FakeOllama.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

using namespace pindrel;
using namespace std::chrono_literals;

namespace {

// One entry as a line: "id | name | execution | harness".
QStringList describe(const QJsonArray& entries)
{
    QStringList lines;
    for (const QJsonValue& value : entries) {
        const QJsonObject entry = value.toObject();
        lines.append(QStringList{entry.value("id").toString(), entry.value("name").toString(),
                                 entry.value("execution").toString(), entry.value("harness").toString()}
                         .join(QStringLiteral(" | ")));
        // Checked per entry here, so every test that compares lines also checks these constant
        // fields.
        EXPECT_EQ(entry.value("object").toString(), QStringLiteral("model"));
        EXPECT_EQ(entry.value("owned_by").toString(), QStringLiteral("pindrel-macos"));
    }
    return lines;
}

// Builds an expected line in describe's format; harness defaults to empty, matching describe,
// which reads a missing "harness" key as an empty string.
QString line(const QString& id, const char* name, const char* execution, const char* harness = "")
{
    return QStringList{id, QString::fromUtf8(name), QString::fromLatin1(execution), QString::fromLatin1(harness)}.join(
        QStringLiteral(" | "));
}

QString routeID(HarnessKind harness)
{
    // The route id of a harness with no model chosen, used by the "Configured model" entries.
    return MacHarnessRoute{harness, std::nullopt}.id();
}

CompanionRuntime::Options optionsFor(const std::shared_ptr<HarnessRunner>& runner, const QUrl& ollama)
{
    CompanionRuntime::Options options;
    options.runner = runner;
    options.apiKeyStore = test::unusedKeyStore();
    options.ollamaBaseURL = ollama;
    return options;
}

QUrl noOllama()
{
    // A loopback address on a port with nothing listening, so the Ollama part of the catalog has
    // no server to reach.
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort()));
}

TEST(CompanionModelCatalog, OnlyOllamaGivesOnlyInferenceEntries)
{
    // The tags answer mixes one good model with an entry lacking a name and one whose name is a
    // number; only the string name becomes an entry, listed after the inference auto entry.
    test::FakeOllama ollama({200, R"({"models":[{"name":"llama3.2:latest"},{"size":1},{"name":7}]})", false});
    const CompanionRuntime runtime(optionsFor(test::runnerWith({HarnessKind::ollama}), ollama.baseURL()));
    EXPECT_EQ(describe(runtime.modelCatalog()), (QStringList{
                                                    line("o-vrane-auto", "O-Vrane Auto", "inference"),
                                                    line("ollama/llama3.2:latest", "llama3.2:latest \u00B7 Ollama", "inference", "ollama"),
                                                }));
}

TEST(CompanionModelCatalog, AgentsWithoutOllamaStartWithAgentAuto)
{
    const CompanionRuntime runtime(optionsFor(test::runnerWith({HarnessKind::pi, HarnessKind::codex}), noOllama()));
    // Injected executables: the harness catalog is not asked, but the configured models are listed.
    EXPECT_EQ(describe(runtime.modelCatalog()), (QStringList{
                                                    line("p-agent-auto", "Agent Auto", "agent"),
                                                    line(routeID(HarnessKind::pi), "Pi \u00B7 Configured model", "agent", "pi"),
                                                    line(routeID(HarnessKind::codex), "Codex \u00B7 Configured model", "agent", "codex"),
                                                }));
}

TEST(CompanionModelCatalog, OllamaAnswersThatAreNotAListAddNothing)
{
    // Each answer is wrong in one way: an error status with a valid body, a top-level array, text
    // that isn't JSON, and "models" as an object instead of an array. Each gives an empty catalog,
    // without even the auto entry, after exactly one request.
    for (const test::FakeOllama::Route& answer :
         {test::FakeOllama::Route::json(R"({"models":[{"name":"a"}]})", 500), test::FakeOllama::Route::json(R"([{"name":"a"}])"),
          test::FakeOllama::Route::json("not json"), test::FakeOllama::Route::json(R"({"models":{"name":"a"}})")}) {
        test::FakeOllama ollama;
        ollama.setRoute("GET /api/tags", answer);
        const CompanionRuntime runtime(optionsFor(test::runnerWith({HarnessKind::ollama}), ollama.baseURL()));
        // On failure, prints the answer's body to show which case broke.
        EXPECT_EQ(runtime.modelCatalog(), QJsonArray()) << answer.body.toStdString();
        EXPECT_EQ(ollama.requests(), 1);
    }
}

TEST(CompanionModelCatalog, ASilentOllamaIsGivenUpAtItsTimeLimit)
{
    test::FakeOllama silent({200, {}, true});
    CompanionRuntime::Options options = optionsFor(test::runnerWith({HarnessKind::ollama}), silent.baseURL());
    // With the limit cut to 300 ms, an Ollama that doesn't answer leaves the catalog empty instead
    // of holding the list up.
    options.ollamaLimits.tagsTimeLimit = 300ms;
    const CompanionRuntime runtime(options);
    EXPECT_EQ(runtime.modelCatalog(), QJsonArray());
}

// The real harness catalog over fake listing programs: the runner finds Pi, OpenCode and Codex in the
// home folder's ".local/bin"; the catalog is given Pi, OpenCode and Claude Code.
class RealCatalog : public testing::Test {
protected:
    void SetUp() override
    {
        // home/.local/bin is where the runner looks, catalog-bin is what executablePath searches,
        // answers holds the canned outputs, and support is the runtime's support folder.
        for (const char* folder : {"home/.local/bin", "catalog-bin", "answers", "support"})
            QDir(m_root.path()).mkpath(QString::fromLatin1(folder));
        // Every harness name in both folders is a symlink to this one fixture; the answers folder,
        // passed as FAKE_CATALOG_DIR, holds its per-name output files.
        const QString listing = test::fixturePath(QStringLiteral("catalog/fake-listing-cli"));
        for (const char* name : {"pi", "opencode", "codex"})
            QFile::link(listing, m_root.filePath(QStringLiteral("home/.local/bin/") + QString::fromLatin1(name)));
        for (const char* name : {"pi", "opencode", "claude"})
            QFile::link(listing, m_root.filePath(QStringLiteral("catalog-bin/") + QString::fromLatin1(name)));
        // The three outputs: a header row followed by one provider and model row; a bare
        // provider/model id; and text naming no model.
        answer("pi.out", "provider model context max-out\nanthropic claude-opus-4 200K 32K\n");
        answer("opencode.out", "opencode/big-pickle\n");
        answer("claude.out", "Use an alias (e.g. 'sonnet')\n");

        HarnessCatalog::Options catalog;
        const QString bin = m_root.filePath(QStringLiteral("catalog-bin"));
        // Resolves a harness to catalog-bin/<raw value> only when that file is executable, so
        // kinds without a link there report no executable.
        catalog.executablePath = [bin](HarnessKind harness) -> std::optional<QString> {
            const QString candidate = bin + u'/' + HarnessKinds::rawValue(harness);
            return QFileInfo(candidate).isExecutable() ? std::optional(candidate) : std::nullopt;
        };
        catalog.homeFolder = m_root.filePath(QStringLiteral("home"));
        // PATH is narrowed to system folders, so the fake home is where harnesses are expected to
        // be found.
        catalog.applicationEnvironment = EnvironmentMap{{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")},
                                                        {QStringLiteral("FAKE_CATALOG_DIR"), m_root.filePath(QStringLiteral("answers"))}};
        // The catalog's own Ollama lookup is pointed at the unreachable address too.
        catalog.ollamaTagsURL = noOllama();
        m_catalog = std::make_unique<HarnessCatalog>(catalog);

        HarnessRunner::Options runner;
        // The runner shares the fake home and environment, so it discovers its harnesses rather
        // than having them injected.
        runner.builder.homeFolder = m_root.filePath(QStringLiteral("home"));
        runner.builder.applicationEnvironment = catalog.applicationEnvironment;
        m_runner = HarnessRunner::create(std::move(runner));
    }

    void answer(const char* file, const QByteArray& content)
    {
        QFile out(m_root.filePath(QStringLiteral("answers/") + QString::fromLatin1(file)));
        // ASSERT in a void helper only returns from the helper, not from the calling test.
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
    }

    CompanionRuntime runtime(const QUrl& ollama)
    {
        CompanionRuntime::Options options = optionsFor(m_runner, ollama);
        options.supportFolder = m_root.filePath(QStringLiteral("support"));
        // The runtime gets a raw pointer, so m_catalog must outlive every runtime built here; the
        // fixture owns both.
        options.catalog = m_catalog.get();
        return CompanionRuntime(options);
    }

    QTemporaryDir m_root;
    std::unique_ptr<HarnessCatalog> m_catalog;
    std::shared_ptr<HarnessRunner> m_runner;
};

TEST_F(RealCatalog, ListsEveryKindInItsOrder)
{
    // Unlike the earlier tests, this runner must have found real executables.
    ASSERT_FALSE(m_runner->usesInjectedExecutables());
    ASSERT_EQ(m_runner->availableHarnesses(), (QList<HarnessKind>{HarnessKind::pi, HarnessKind::openCode, HarnessKind::codex}))
        << "a harness is installed on this machine where the test looks for its fakes";
    test::FakeOllama ollama({200, R"({"models":[{"name":"mistral"},{"name":"qwen3:4b-tool"}]})", false});
    // modelList wraps the catalog in a 200 answer whose object is "list" and whose data is the
    // entries.
    const CompanionHTTPResponse response = runtime(ollama.baseURL()).modelList();
    EXPECT_EQ(response.status, 200);
    const QJsonObject list = QJsonDocument::fromJson(response.body.toUtf8()).object();
    EXPECT_EQ(list.value("object").toString(), QStringLiteral("list"));
    const QJsonArray data = list.value("data").toArray();
    // Codex is not in the catalog (its option is unavailable); Claude Code is not installed for the
    // runner; the catalog's own default options come through under their route ids.
    EXPECT_EQ(describe(data), (QStringList{
                                  line("o-vrane-auto", "O-Vrane Auto", "inference"),
                                  line("p-agent-auto", "Agent Auto", "agent"),
                                  line(routeID(HarnessKind::pi), "Pi \u00B7 Configured model", "agent", "pi"),
                                  line(routeID(HarnessKind::openCode), "OpenCode \u00B7 Configured model", "agent", "opencode"),
                                  line(routeID(HarnessKind::codex), "Codex \u00B7 Configured model", "agent", "codex"),
                                  line("pi", "Harness default", "agent", "pi"),
                                  line("pi/anthropic/claude-opus-4", "anthropic/claude-opus-4", "agent", "pi"),
                                  line("opencode", "Harness default", "agent", "opencode"),
                                  line("opencode/opencode/big-pickle", "opencode/big-pickle", "agent", "opencode"),
                                  line("ollama/mistral", "mistral \u00B7 Ollama", "inference", "ollama"),
                                  line("ollama/qwen3:4b-tool", "qwen3:4b-tool \u00B7 Ollama", "inference", "ollama"),
                              }));
    // Index 6 is the model parsed from the first listing; a discovered entry carries provider,
    // harness id, machine fields, a status label and availability beyond the basic six.
    EXPECT_EQ(data[6].toObject(), (QJsonObject{{"id", "pi/anthropic/claude-opus-4"},
                                               {"name", "anthropic/claude-opus-4"},
                                               {"object", "model"},
                                               {"owned_by", "pindrel-macos"},
                                               {"execution", "agent"},
                                               {"provider", "anthropic"},
                                               {"harness", "pi"},
                                               {"harnessId", "pi"},
                                               {"machineId", "builtin"},
                                               {"machineName", "This Mac"},
                                               {"statusLabel", "Discovered from Pi \u00B7 checked when used"},
                                               {"isAvailable", true}}));
    // Index 2, a configured-model route, carries only the six basic fields.
    EXPECT_EQ(data[2].toObject(), (QJsonObject{{"id", routeID(HarnessKind::pi)},
                                               {"name", "Pi \u00B7 Configured model"},
                                               {"object", "model"},
                                               {"owned_by", "pindrel-macos"},
                                               {"execution", "agent"},
                                               {"harness", "pi"}}));
    // Slashes in ids are escaped in the answer's text.
    EXPECT_TRUE(response.body.contains(QStringLiteral(R"("pi\/anthropic\/claude-opus-4")")));
    // No listing program is left running once the list is built.
    EXPECT_TRUE(test::liveChildren().empty());
}

TEST_F(RealCatalog, TheHarnessCatalogIsCachedBetweenLists)
{
    CompanionRuntime r = runtime(noOllama());
    const QJsonArray first = r.modelCatalog();
    // A fresh listing would now give a different model, so an equal second list shows the first
    // listing was reused.
    answer("pi.out", "provider model context max-out\nopenai gpt-5 400K 128K\n");
    EXPECT_EQ(r.modelCatalog(), first);
    QFile calls(m_root.filePath(QStringLiteral("answers/pi.calls")));
    ASSERT_TRUE(calls.open(QIODevice::ReadOnly));
    // The count of lines in pi.calls is the number of listing runs; one line means the listing ran
    // once across both lists.
    EXPECT_EQ(calls.readAll().count('\n'), 1);
}

} // namespace
