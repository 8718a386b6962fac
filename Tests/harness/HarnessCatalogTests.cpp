/*
 * Tests HarnessCatalog end to end. The harnesses are fake programs from CatalogFixture, which
 * record each call and answer from files under answers/ named by harness and suffix (.out, .err,
 * .status, .hang, .delay). Ollama is a FakeOllama serving a tags URL. options(folder, refresh)
 * lists every installed harness and turns the parsed models into AIModelOption rows, each
 * harness's rows led by a default row. It caches the result per support folder for sixty seconds
 * on the fixture's clock. Whole option lists are compared as joined lines, so order, status and
 * availability are all checked, along with no child left running.
 */
#include "harness/HarnessCatalog.h"
#include "support/CatalogFixture.h"
#include "support/ChildProcessGuard.h"
#include "support/FakeOllama.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <thread>

using namespace pindrel;
using namespace std::chrono_literals;
using pindrel::test::CatalogFixture;

namespace {

// usesSettings marks a default row that stays usable even when no models were found; unavailable
// marks a default row whose listing failed.
const QString usesSettings = QStringLiteral("Uses harness settings \u00B7 checked when used");
const QString unavailable = QStringLiteral("Catalog unavailable \u00B7 use configured default or custom Model ID");

// One option as a line: "id | name | provider | status | available".
QStringList describe(const QList<AIModelOption>& options)
{
    QStringList lines;
    for (const AIModelOption& option : options)
        lines.append(QStringList{option.id(), option.name, option.providerID, option.status,
                                 option.isAvailable ? QStringLiteral("yes") : QStringLiteral("no")}
                         .join(QStringLiteral(" | ")));
    return lines;
}

QString row(const char* id, const char* name, const char* provider, const QString& status, bool available = true)
{
    return QStringList{QString::fromUtf8(id), QString::fromUtf8(name), QString::fromUtf8(provider), status,
                       available ? QStringLiteral("yes") : QStringLiteral("no")}
        .join(QStringLiteral(" | "));
}

QString discovered(const char* harness)
{
    return QStringLiteral("Discovered from %1 \u00B7 checked when used").arg(QString::fromUtf8(harness));
}

// The one Ollama row when no local models are listed or the server fails; it is never available.
const QString noOllama = row("ollama/__default__", "Local models", "ollama", QStringLiteral("Ollama offline or no models downloaded"), false);

} // namespace

TEST(HarnessCatalog, PlaceholdersBeforeDiscovery)
{
    // initialOptions takes a lookup that gives a path or nullopt per harness; installed decides
    // which of the two answers every lookup gives.
    const auto placeholders = [](bool installed) {
        return describe(HarnessCatalog::initialOptions([installed](HarnessKind) {
            return installed ? std::optional(QStringLiteral("/x")) : std::nullopt;
        }));
    };
    const QString loading = QStringLiteral("Loading models\u2026");
    EXPECT_EQ(placeholders(true),
              (QStringList{row("pi/__default__", "Harness default", "configured", loading),
                           row("opencode/__default__", "Harness default", "configured", loading),
                           row("opencode2/__default__", "Harness default", "configured", loading),
                           row("codex/__default__", "Harness default", "openai", loading),
                           row("claude/__default__", "Harness default", "anthropic", loading),
                           row("agy/__default__", "Harness default", "configured", loading),
                           row("hermes/__default__", "Harness default", "configured", loading),
                           row("gemini/__default__", "Harness default", "google", loading),
                           row("ollama/qwen3:4b-tool", "Local model", "ollama", loading)}));
    const QStringList missing = placeholders(false);
    ASSERT_EQ(missing.size(), 9);
    for (const QString& line : missing)
        EXPECT_TRUE(line.endsWith(QStringLiteral(" | Not installed | no"))) << line.toStdString();
    // The overload without a lookup also gives one placeholder for each of the nine harnesses.
    EXPECT_EQ(HarnessCatalog::initialOptions().size(), 9);
}

TEST(HarnessCatalog, NothingInstalledAndNoOllama)
{
    CatalogFixture fixture(QList<HarnessKind>{});
    HarnessCatalog catalog(fixture.options());
    QStringList expected;
    // The expected rows follow HarnessKinds::all, the order in which options lists harnesses, with
    // Ollama's row last.
    for (HarnessKind harness : HarnessKinds::all) {
        if (harness != HarnessKind::ollama)
            expected.append(row((HarnessKinds::rawValue(harness) + QStringLiteral("/__default__")).toUtf8().constData(),
                                "Harness default", HarnessKinds::defaultProviderID(harness).toUtf8().constData(),
                                QStringLiteral("Not installed"), false));
    }
    expected.append(noOllama);
    EXPECT_EQ(describe(catalog.options(fixture.support())), expected);
}

TEST(HarnessCatalog, AsksEveryHarnessInItsOwnWay)
{
    CatalogFixture fixture;
    // Pi prints its table on standard error when its input is not a terminal; other harnesses'
    // standard error is not read.
    fixture.answer(QStringLiteral("pi.out"), "Warning: no API key for openai 1 2 3\n");
    fixture.answer(QStringLiteral("pi.err"), "provider   model           context  max-out  thinking  images\n"
                                             "anthropic  claude-opus-4   200K     32K      yes       yes\n"
                                             "fake       fake-model      128K     16.4K    yes       no\n");
    fixture.answer(QStringLiteral("claude.err"), "'haiku'\n");
    fixture.answer(QStringLiteral("opencode2.err"), "zen/from-stderr\n");
    fixture.answer(QStringLiteral("opencode.out"), "fake/fake-model\nfake/fake-model\n  fake/fake-model\nopencode/big-pickle\n");
    fixture.answer(QStringLiteral("opencode2.out"), "\x1B[1mzen/one\x1B[0m\n");
    fixture.answer(QStringLiteral("claude.out"), "Use an alias (e.g. 'sonnet' or 'opus') or a full name\n");
    fixture.answer(QStringLiteral("claude.status"), "1"); // the help's exit status is not looked at
    fixture.answer(QStringLiteral("agy.out"), "MODEL           DESCRIPTION\ngemini-3-pro    Strong\nplain           no dash\n");
    fixture.answer(QStringLiteral("hermes.out"), "Hermes Agent\n  Model:   nous/hermes-4 \n");
    CatalogFixture::write(fixture.home() + QStringLiteral("/.gemini/settings.json"), R"({"model":{"name":"gemini-2.5-pro"}})");
    fixture.setEnvironment(QStringLiteral("FAKE_CODEX_MODE"), QStringLiteral("pages"));
    const QString pages = fixture.path(QStringLiteral("answers/codex-pages.json"));
    // The model named __default__ gives no row of its own, and the repeated gpt-5.5 is dropped.
    // The first display name, GPT-5.5, is the one kept.
    CatalogFixture::write(pages, R"([{"data":[{"model":"gpt-5.5","displayName":"GPT-5.5"},{"model":"__default__"},{"model":"gpt-5.5","displayName":"again"}]}])");
    fixture.setEnvironment(QStringLiteral("FAKE_CODEX_PAGES"), pages);
    // A server that answers 200 with two models; the last field, true further down, makes a server
    // that never answers.
    test::FakeOllama ollama({200, R"({"models":[{"name":"qwen3:4b-tool"},{"name":"llama3.2:latest"}]})", false});
    fixture.useOllama(ollama.tagsURL());

    HarnessCatalog catalog(fixture.options());
    const QList<AIModelOption> options = catalog.options(fixture.support(), true);
    // Ids are the harness name joined to the model id, and for Pi and OpenCode the provider is the
    // part before the first slash. Claude aliases are capitalised as names, while the 'haiku' on
    // Claude's standard error is not read. Agy's "plain" has no dash and gives no row, and the
    // codex rows come from the pages file.
    EXPECT_EQ(describe(options),
              (QStringList{
                  row("pi/__default__", "Harness default", "configured", usesSettings),
                  row("pi/anthropic/claude-opus-4", "anthropic/claude-opus-4", "anthropic", discovered("Pi")),
                  row("pi/fake/fake-model", "fake/fake-model", "fake", discovered("Pi")),
                  row("opencode/__default__", "Harness default", "configured", usesSettings),
                  row("opencode/fake/fake-model", "fake/fake-model", "fake", discovered("OpenCode")),
                  row("opencode/opencode/big-pickle", "opencode/big-pickle", "opencode", discovered("OpenCode")),
                  row("opencode2/__default__", "Harness default", "configured", usesSettings),
                  row("opencode2/zen/one", "zen/one", "zen", discovered("OpenCode 2")),
                  row("codex/__default__", "Harness default", "openai", usesSettings),
                  row("codex/gpt-5.5", "GPT-5.5", "openai", discovered("Codex")),
                  row("claude/__default__", "Harness default", "anthropic", usesSettings),
                  row("claude/opus", "Opus", "anthropic", discovered("Claude Code")),
                  row("claude/sonnet", "Sonnet", "anthropic", discovered("Claude Code")),
                  row("agy/__default__", "Harness default", "configured", usesSettings),
                  row("agy/gemini-3-pro", "gemini-3-pro", "antigravity", discovered("AGY")),
                  row("hermes/__default__", "Harness default", "configured", usesSettings),
                  row("hermes/nous/hermes-4", "nous/hermes-4", "hermes", discovered("Hermes")),
                  row("gemini/__default__", "Harness default", "google", usesSettings),
                  row("gemini/gemini-2.5-pro", "gemini-2.5-pro", "google", discovered("Gemini CLI")),
                  row("ollama/qwen3:4b-tool", "qwen3:4b-tool", "ollama", QStringLiteral("Downloaded locally")),
                  row("ollama/llama3.2:latest", "llama3.2:latest", "ollama", QStringLiteral("Downloaded locally")),
              }));

    // Each listing ran once, in the home folder, with its own arguments; Pi offline.
    const QString home = fixture.home();
    const QString isolatedPi = fixture.support() + QStringLiteral("/harness/pi");
    const QString nativePi = home + QStringLiteral("/.pi/agent");
    // A call is recorded as the working folder, two fields that only Pi fills, and the arguments.
    // Pi gets its native agent folder because no models.json exists yet, along with an offline
    // flag of 1.
    EXPECT_EQ(fixture.calls("pi"), QStringList{home + u'|' + nativePi + QStringLiteral("|1|--offline --no-extensions --list-models")});
    EXPECT_EQ(fixture.calls("opencode"), QStringList{home + QStringLiteral("|||models --pure")});
    EXPECT_EQ(fixture.calls("opencode2"), QStringList{home + QStringLiteral("|||models --standalone")});
    EXPECT_EQ(fixture.calls("claude"), QStringList{home + QStringLiteral("|||--help")});
    EXPECT_EQ(fixture.calls("agy"), QStringList{home + QStringLiteral("|||models")});
    EXPECT_EQ(fixture.calls("hermes"), QStringList{home + QStringLiteral("|||status")});
    // The Ollama tags URL is requested exactly once.
    EXPECT_EQ(ollama.requests(), 1);
    EXPECT_TRUE(test::liveChildren().empty());
}

TEST(HarnessCatalog, FailuresBecomeStatuses)
{
    CatalogFixture fixture;
    fixture.answer(QStringLiteral("pi.out"), "anthropic claude 200K 64K\n");
    fixture.answer(QStringLiteral("pi.status"), "1");                 // a required zero status missed
    fixture.answer(QStringLiteral("opencode.hang"), "");              // stopped at the run limit
    fixture.answer(QStringLiteral("opencode2.out"), "zen/one\n");
    fixture.answer(QStringLiteral("opencode2.status"), "2");
    fixture.answer(QStringLiteral("agy.out"), "MODEL\n");             // exit 0 but nothing listed
    fixture.answer(QStringLiteral("claude.out"), "no aliases here\n");
    fixture.answer(QStringLiteral("hermes.hang"), "");                // its status is not looked at
    fixture.setEnvironment(QStringLiteral("FAKE_CODEX_MODE"), QStringLiteral("init-error"));
    CatalogFixture::write(fixture.home() + QStringLiteral("/.gemini/settings.json"), R"({"model":{"name":""}})");
    test::FakeOllama ollama({500, R"({"models":[{"name":"a"}]})", false});
    fixture.useOllama(ollama.tagsURL());

    // A three-second run limit lets the two hanging harnesses be stopped without stretching the
    // test.
    HarnessCatalog::Options limited = fixture.options();
    limited.listing.runLimit = 3s; // the hanging programs are stopped here
    HarnessCatalog catalog(limited);
    // No harness gets model rows. Pi and opencode2 exiting with a nonzero status, the hanging
    // OpenCode and Codex's error reply all make their default rows unavailable. Claude without
    // aliases, Agy with only a header, the hanging Hermes and an empty Gemini name keep
    // usesSettings. An HTTP 500 counts as no Ollama even though its body lists a model.
    EXPECT_EQ(describe(catalog.options(fixture.support())),
              (QStringList{
                  row("pi/__default__", "Harness default", "configured", unavailable),
                  row("opencode/__default__", "Harness default", "configured", unavailable),
                  row("opencode2/__default__", "Harness default", "configured", unavailable),
                  row("codex/__default__", "Harness default", "openai", unavailable),
                  row("claude/__default__", "Harness default", "anthropic", usesSettings),
                  row("agy/__default__", "Harness default", "configured", usesSettings),
                  row("hermes/__default__", "Harness default", "configured", usesSettings),
                  row("gemini/__default__", "Harness default", "google", usesSettings),
                  noOllama,
              }));
    EXPECT_EQ(ollama.requests(), 1);

    // Pi that lists nothing usable asks for a login; a server that never answers is no Ollama.
    fixture.answer(QStringLiteral("pi.status"), "0");
    fixture.answer(QStringLiteral("pi.out"), "provider  model  context  max-out  thinking  images\n");
    // A model line with nothing after it names no model.
    QFile::remove(fixture.path(QStringLiteral("answers/hermes.hang")));
    fixture.answer(QStringLiteral("hermes.out"), "  Model:   \n");
    test::FakeOllama silent({200, {}, true});
    fixture.useOllama(silent.tagsURL());
    // A new catalog, so nothing cached by the first one can answer.
    HarnessCatalog::Options quick = fixture.options();
    quick.listing.runLimit = 3s;
    quick.ollamaTimeLimit = 1s; // the silent server is given up after this
    HarnessCatalog again(quick);
    const QList<AIModelOption> options = again.options(fixture.support());
    EXPECT_EQ(describe(options).first(),
              row("pi/__default__", "Harness default", "configured", QStringLiteral("Provider login or configuration required")));
    EXPECT_TRUE(describe(options).contains(row("hermes/__default__", "Harness default", "configured", usesSettings)));
    // No Hermes model row exists, since the empty model would have made an id ending in a slash.
    EXPECT_FALSE(describe(options).join(u'\n').contains(QStringLiteral("hermes/ |")));
    EXPECT_EQ(describe(options).last(), noOllama);
    // The silent server is asked once and abandoned after ollamaTimeLimit.
    EXPECT_EQ(silent.requests(), 1);
    EXPECT_TRUE(test::liveChildren().empty());
}

TEST(HarnessCatalog, KeepsADiscoveryForSixtySecondsPerSupportFolder)
{
    CatalogFixture fixture({HarnessKind::openCode});
    fixture.answer(QStringLiteral("opencode.out"), "a/one\n");
    HarnessCatalog catalog(fixture.options());
    const QString other = fixture.path(QStringLiteral("other-support"));

    // Trace on the fixture clock: the first listing runs at 0 s, and at 59.9 s the entry is still
    // fresh. The path written with "/./" maps to the same entry. The refresh at 59.9 s lists again
    // and restarts the age, and the other folder lists on its first use. At 118.9 s the other
    // folder is still fresh. At 119.9 s, exactly 60 s after the refresh, the first folder is stale
    // and lists a fourth time.
    const struct {
        const char* name;
        std::chrono::milliseconds advance;
        QString folder;
        bool refresh;
        int totalCalls;
    } steps[] = {
        {"first discovery", 0ms, fixture.support(), false, 1},
        {"fresh entry", 59'900ms, fixture.support(), false, 1},
        {"the same folder written otherwise", 0ms, fixture.support() + QStringLiteral("/./"), false, 1},
        {"refresh always asks", 0ms, fixture.support(), true, 2},
        {"another folder has its own entry", 0ms, other, false, 3},
        {"its own entry is fresh", 59'000ms, other, false, 3},
        {"sixty seconds after the refresh the entry is stale", 1'000ms, fixture.support(), false, 4},
    };
    QList<AIModelOption> first;
    for (const auto& step : steps) {
        fixture.advanceClock(step.advance);
        const QList<AIModelOption> options = catalog.options(step.folder, step.refresh);
        EXPECT_EQ(fixture.totalCalls(), step.totalCalls) << step.name;
        if (first.isEmpty())
            first = options;
        // Every step sees the same options because the answer never changed during the steps.
        EXPECT_EQ(options, first) << step.name;
    }

    // A new answer shows only once the cache lets it through.
    fixture.answer(QStringLiteral("opencode.out"), "a/two\n");
    EXPECT_EQ(catalog.options(fixture.support()), first);
    // Index 2 is OpenCode's first model, after Pi's Not installed row and OpenCode's default row.
    EXPECT_EQ(catalog.options(fixture.support(), true).at(2).modelID, QStringLiteral("a/two"));
}

TEST(HarnessCatalog, OneDiscoveryAtATime)
{
    CatalogFixture fixture({HarnessKind::openCode});
    fixture.answer(QStringLiteral("opencode.out"), "a/one\n");
    // A 0.4 s delay keeps the listing running long enough for a second caller to arrive during it.
    fixture.answer(QStringLiteral("opencode.delay"), "0.4");
    // The listing must finish for the test to mean anything, however loaded the machine is.
    HarnessCatalog::Options options = fixture.options();
    options.listing.runLimit = 20s;
    HarnessCatalog catalog(options);

    QList<AIModelOption> refreshed;
    std::atomic<bool> refreshEnded = false;
    std::thread refresher([&] {
        refreshed = catalog.options(fixture.support(), true);
        refreshEnded = true;
    });
    // Wait until the refresh is under way (its listing program has been called), however long a
    // loaded machine takes to start it, then ask without refresh: that caller waits for it and takes
    // its result instead of starting a discovery of its own.
    while (fixture.calls("opencode").isEmpty() && !refreshEnded)
        std::this_thread::sleep_for(5ms);
    const QList<AIModelOption> waited = catalog.options(fixture.support());
    refresher.join();
    // One call to the listing program proves the second caller started no discovery of its own.
    EXPECT_EQ(fixture.calls("opencode").size(), 1);
    EXPECT_EQ(waited, refreshed);
    EXPECT_EQ(waited.at(2).modelID, QStringLiteral("a/one"));
}

TEST(HarnessCatalog, PiReadsItsIsolatedCopyOnceItHasModels)
{
    CatalogFixture fixture({HarnessKind::pi});
    HarnessCatalog catalog(fixture.options());
    const QString native = fixture.home() + QStringLiteral("/.pi/agent");
    const QString isolated = fixture.support() + QStringLiteral("/harness/pi");

    // The native agent folder stays in use while it has no models.json. PATH is led by the home
    // folder's .local/bin.
    EnvironmentMap environment = catalog.piEnvironment(fixture.support());
    EXPECT_EQ(environment.value(QStringLiteral("PI_CODING_AGENT_DIR")), native);
    EXPECT_EQ(environment.value(QStringLiteral("PI_OFFLINE")), QStringLiteral("1"));
    EXPECT_TRUE(environment.value(QStringLiteral("PATH")).startsWith(fixture.home() + QStringLiteral("/.local/bin:")));

    CatalogFixture::write(native + QStringLiteral("/models.json"), R"({"providers":{}})");
    CatalogFixture::write(native + QStringLiteral("/settings.json"), R"({"defaultProvider":"fake"})");
    CatalogFixture::write(native + QStringLiteral("/sessions.json"), "not copied");
    // Once models.json exists, the environment points at an isolated copy inside the support
    // folder. models.json and settings.json are copied there, and sessions.json is not.
    environment = catalog.piEnvironment(fixture.support());
    EXPECT_EQ(environment.value(QStringLiteral("PI_CODING_AGENT_DIR")), isolated);
    QFile copy(isolated + QStringLiteral("/models.json"));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), QByteArray(R"({"providers":{}})"));
    // The copy may carry owner read and write permission and nothing else.
    EXPECT_EQ(copy.permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser), 0);
    EXPECT_TRUE(QFileInfo::exists(isolated + QStringLiteral("/settings.json")));
    EXPECT_FALSE(QFileInfo::exists(isolated + QStringLiteral("/sessions.json")));
}
