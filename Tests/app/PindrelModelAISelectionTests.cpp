// Choosing the harness and model of the next message: the catalog refresh against fake harness CLIs,
// the rows the picker lists (with the saved selection the catalog lacks), the current choice and the
// remembered lookup of installed harnesses.
#include "ModelRunSupport.h"

#include "harness/HarnessCatalog.h"
#include "support/CatalogFixture.h"

#include <atomic>

namespace pindrel::test {
namespace {

using PindrelModelAISelection = ModelFixture;

QStringList ids(const QList<AIModelOption>& rows)
{
    QStringList result;
    for (const AIModelOption& row : rows)
        result.append(row.id());
    return result;
}

// A catalog that asks nothing (no harness, no Ollama server) and finds each harness's program where
// `installed` says, counting every look.
struct CountingCatalog {
    explicit CountingCatalog(std::function<bool(HarnessKind)> installed)
    {
        HarnessCatalog::Options options;
        options.executablePath = [this, installed](HarnessKind harness) -> std::optional<QString> {
            ++looks[static_cast<std::size_t>(harness)];
            // Only Ollama's program (curl) is ever "installed" here, so discovery starts no process.
            if (harness != HarnessKind::ollama || !installed(harness))
                return std::nullopt;
            return QStringLiteral("/usr/bin/curl");
        };
        options.ollamaTagsURL = QUrl(QStringLiteral("http://127.0.0.1:%1/api/tags").arg(closedPort()));
        catalog = std::make_shared<HarnessCatalog>(options);
    }
    int looksAt(HarnessKind harness) const { return looks[static_cast<std::size_t>(harness)]; }

    std::array<std::atomic<int>, HarnessKinds::all.size()> looks{};
    std::shared_ptr<HarnessCatalog> catalog;
};

TEST_F(PindrelModelAISelection, OneRefreshAtATimeReplacesTheRowsAndCountsTheAvailableOnes)
{
    CatalogFixture fixture({HarnessKind::pi, HarnessKind::openCode, HarnessKind::claude});
    fixture.answer(QStringLiteral("pi.err"), "provider   model          context  max-out  thinking  images\n"
                                             "anthropic  claude-opus-4  200K     32K      yes       yes\n"
                                             "fake       fake-model     128K     16.4K    yes       no\n");
    fixture.answer(QStringLiteral("opencode.out"), "fake/fake-model\nopencode/big-pickle\n");
    fixture.answer(QStringLiteral("claude.out"), "Use an alias (e.g. 'sonnet' or 'opus') or a full name\n");
    HarnessCatalog::Options catalogOptions = fixture.options();
    catalogOptions.listing = {};
    PindrelModel::Options o = options();
    o.catalog = std::make_shared<HarnessCatalog>(catalogOptions);
    auto model = std::make_unique<PindrelModel>(o);

    model->refreshAIModels();
    model->refreshAIModels();
    EXPECT_TRUE(model->isRefreshingAIModels());
    EXPECT_EQ(model->aiModelCatalogStatus(), QStringLiteral("Discovering models on this computer…"));
    ASSERT_TRUE(waitUntil([&] { return !model->isRefreshingAIModels(); }));
    for (const char* harness : {"pi", "opencode", "claude"})
        EXPECT_EQ(fixture.calls(harness).size(), 1) << harness << ": two calls start one discovery";

    // Every row is kept, the unavailable ones too; only the available ones are counted.
    const QList<AIModelOption> rows = model->aiModels();
    EXPECT_EQ(ids(rows), (QStringList{"pi/__default__", "pi/anthropic/claude-opus-4", "pi/fake/fake-model",
                                      "opencode/__default__", "opencode/fake/fake-model", "opencode/opencode/big-pickle",
                                      "opencode2/__default__", "codex/__default__", "claude/__default__", "claude/opus",
                                      "claude/sonnet", "agy/__default__", "hermes/__default__", "gemini/__default__",
                                      "ollama/__default__"}));
    const auto available = std::count_if(rows.cbegin(), rows.cend(), [](const AIModelOption& row) { return row.isAvailable; });
    EXPECT_EQ(available, 9);
    EXPECT_EQ(model->aiModelCatalogStatus(), QStringLiteral("9 choices · availability checked when used"));
    EXPECT_EQ(model->aiModelsLastRefreshedAt(), model->now());

    // A model destroyed while its discovery runs drops the rows.
    model->refreshAIModels();
    model.reset();
    o.catalog->options(support()); // waits for the discovery under way, then answers from its cache
    QCoreApplication::processEvents();
    EXPECT_TRUE(waitForNoLiveChildren(std::chrono::seconds(10)));
}

TEST_F(PindrelModelAISelection, TheListedRowsAddTheSavedSelectionTheCatalogLacks)
{
    const struct {
        const char* name;
        HarnessKind harness;
        const char* modelID;
        bool curlFound;
        const char* firstRow;      // the first listed row's id
        const char* selectedName;  // selectedAIModelName
        const char* selectedRow;   // the row that is the current choice, "" for none
    } cases[] = {
        {"blank id: no extra row, the default row is the choice", HarnessKind::codex, "  ", true, "pi/__default__",
         "Harness default", "codex/__default__"},
        {"an id the catalog has", HarnessKind::ollama, "qwen3:4b-tool", true, "pi/__default__", "Local model",
         "ollama/qwen3:4b-tool"},
        {"a padded id the catalog lacks", HarnessKind::ollama, "  llama3.2  ", true, "ollama/llama3.2", "llama3.2",
         "ollama/llama3.2"},
        {"the same without curl", HarnessKind::ollama, "llama3.2", false, "ollama/llama3.2", "llama3.2",
         "ollama/llama3.2"},
        {"a provider in the id", HarnessKind::openCode, "zen/big-pickle", true, "opencode/zen/big-pickle",
         "zen/big-pickle", "opencode/zen/big-pickle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingCatalog counting([&](HarnessKind) { return c.curlFound; });
        PindrelModel::Options o = options();
        o.catalog = counting.catalog;
        PindrelModel model(o);
        model.selectAIModel(c.harness, QString());
        model.setSelectedModelID(QString::fromUtf8(c.modelID));

        const QList<AIModelOption> rows = model.availableAIModels();
        ASSERT_FALSE(rows.isEmpty());
        EXPECT_EQ(rows.first().id(), QLatin1String(c.firstRow));
        const bool added = rows.size() == model.aiModels().size() + 1;
        EXPECT_EQ(added, QLatin1String(c.firstRow) != QLatin1String("pi/__default__"));
        if (added) {
            const AIModelOption& saved = rows.first();
            EXPECT_EQ(saved.harness, c.harness);
            EXPECT_EQ(saved.name, saved.modelID.value_or(QString()));
            EXPECT_EQ(saved.providerID, HarnessCatalog::providerID(*saved.modelID, c.harness));
            EXPECT_EQ(saved.status, QStringLiteral("Saved selection · checked when used"));
            EXPECT_EQ(saved.isAvailable, c.curlFound && c.harness == HarnessKind::ollama);
            EXPECT_EQ(rows.mid(1), model.aiModels());
        } else {
            EXPECT_EQ(rows, model.aiModels());
        }
        EXPECT_EQ(model.selectedAIModelName(), QString::fromUtf8(c.selectedName));
        QStringList selected;
        for (const AIModelOption& row : rows) {
            if (model.isSelectedAIModel(row))
                selected.append(row.id());
        }
        EXPECT_EQ(selected, QStringList{QString::fromUtf8(c.selectedRow)});
    }
    EXPECT_EQ(HarnessCatalog::providerID(QStringLiteral("llama3.2"), HarnessKind::ollama), QStringLiteral("ollama"));
}

// The saved-selection row says whether the harness's program is installed. Views read the rows while
// they paint, so the program is looked up once and again only after the next refresh.
TEST_F(PindrelModelAISelection, InstalledHarnessesAreLookedUpOnceUntilTheNextRefresh)
{
    std::atomic<bool> curl = true;
    CountingCatalog counting([&](HarnessKind) { return curl.load(); });
    PindrelModel::Options o = options();
    o.catalog = counting.catalog;
    PindrelModel model(o);
    model.selectAIModel(HarnessKind::ollama, QStringLiteral("llama3.2"));
    const int atStart = counting.looksAt(HarnessKind::ollama);

    for (int paint = 0; paint < 100; ++paint) {
        ASSERT_TRUE(model.availableAIModels().first().isAvailable);
        ASSERT_EQ(model.selectedAIModelName(), QStringLiteral("llama3.2"));
        ASSERT_TRUE(model.isHarnessInstalled(HarnessKind::ollama));
    }
    EXPECT_EQ(counting.looksAt(HarnessKind::ollama) - atStart, 1);
    EXPECT_EQ(counting.looksAt(HarnessKind::codex), 1) << "only at start-up, for the placeholder rows";

    // curl goes away: still remembered until a refresh has looked at what is installed now.
    curl = false;
    EXPECT_TRUE(model.availableAIModels().first().isAvailable);
    model.refreshAIModels();
    ASSERT_TRUE(waitUntil([&] { return !model.isRefreshingAIModels(); }));
    const int afterRefresh = counting.looksAt(HarnessKind::ollama);
    EXPECT_FALSE(model.availableAIModels().first().isAvailable);
    EXPECT_FALSE(model.isHarnessInstalled(HarnessKind::ollama));
    EXPECT_EQ(counting.looksAt(HarnessKind::ollama) - afterRefresh, 1);
}

} // namespace
} // namespace pindrel::test
