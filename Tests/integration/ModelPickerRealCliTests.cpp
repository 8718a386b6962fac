// The model picker on the models the published coding-agent CLIs (npm test peers) list, offline:
// the catalog refresh the picker starts discovers them, and a row of one of them is chosen.
#include "app/PindrelModel.h"
#include "harness/HarnessCatalog.h"
#include "support/ChildProcessGuard.h"
#include "support/FakeOllama.h"
#include "support/RealCliHome.h"
#include "ui/AIModelPickerView.h"
#include "ui/AIModelRow.h"
#include "ui/LazyStackView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>

using namespace pindrel;

TEST(ModelPickerWithRealClis, DiscoversAndChoosesTheModelsOfTheInstalledCLIs)
{
    for (const char* name : {"pi", "opencode", "codex", "claude", "gemini"})
        ASSERT_TRUE(QFileInfo(test::RealCliHome::peersBin() + "/" + name).isExecutable())
            << name << ": the npm test peers are not installed (scripts/setup)";
    QTemporaryDir home;
    QTemporaryDir support;
    ASSERT_TRUE(home.isValid() && support.isValid());
    // The CLIs are configured for a model provider that is never reached: listing needs none.
    test::RealCliHome::configure(home.path(), QStringLiteral("http://127.0.0.1:9"));
    test::FakeOllama ollama({200, R"({"models":[{"name":"qwen3:4b-tool"}]})", false});

    HarnessCatalog::Options catalog;
    // Where a user's npm puts the CLIs; Ollama's turns go through curl.
    catalog.executablePath = [bin = home.path() + QStringLiteral("/.local/bin")](HarnessKind harness) -> std::optional<QString> {
        if (harness == HarnessKind::ollama) {
            const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
            return curl.isEmpty() ? std::nullopt : std::optional(curl);
        }
        const QString candidate = bin + u'/' + HarnessKinds::rawValue(harness);
        return QFileInfo(candidate).isExecutable() ? std::optional(candidate) : std::nullopt;
    };
    catalog.homeFolder = home.path();
    catalog.applicationEnvironment = test::RealCliHome::environment(home.path());
    catalog.ollamaTagsURL = ollama.tagsURL();
    // The real programs start slowly on a loaded machine (OpenCode's single binary most of all); the
    // test is about what they list, so it gives them the time they need.
    catalog.listing.runLimit = std::chrono::seconds(180);
    catalog.codex.replyLimit = std::chrono::seconds(180);

    PindrelModel::Options options;
    options.supportFolderOverride = support.path();
    options.catalog = std::make_shared<HarnessCatalog>(catalog);
    options.arguments = QStringList{QStringLiteral("pindrel")};
    PindrelModel model(options);

    {
        AIModelPickerView picker(model);
        picker.show();
        ASSERT_TRUE(model.isRefreshingAIModels()) << "the first opening discovers the models";
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(4);
        while (model.isRefreshingAIModels() && std::chrono::steady_clock::now() < end)
            QTest::qWait(20);
        ASSERT_FALSE(model.isRefreshingAIModels()) << "the discovery never ended";

        QStringList listed;
        for (const AIModelOption& option : picker.currentListing().options)
            listed.append(option.id());
        for (const char* id : {"pi/__default__", "pi/fake/fake-model", "opencode/fake/fake-model", "codex/__default__",
                               "claude/opus", "claude/sonnet", "gemini/__default__", "ollama/qwen3:4b-tool"})
            EXPECT_TRUE(listed.contains(QLatin1String(id))) << id << " in " << listed.join(u' ').toStdString();
        EXPECT_GT(std::count_if(listed.cbegin(), listed.cend(), [](const QString& id) { return id.startsWith(u"codex/") && id != u"codex/__default__"; }), 0)
            << "Codex's app server lists its models";

        // Searching for the provider the CLIs were configured with finds Pi's and OpenCode's model.
        auto* search = picker.findChild<QLineEdit*>(QStringLiteral("ai-model-search"));
        QTest::keyClicks(search, QStringLiteral("fake-model"));
        auto* list = picker.findChild<LazyStackView*>(QStringLiteral("ai-model-list"));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->keys(), (QStringList{"group:pi", "row:pi/fake/fake-model", "group:opencode",
                                             "row:opencode/fake/fake-model", "end"}));
        list->layoutNow();
        QWidget* row = list->widgetFor(QStringLiteral("row:opencode/fake/fake-model"));
        ASSERT_NE(row, nullptr);
        QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
        EXPECT_EQ(picker.result(), QDialog::Accepted);
        EXPECT_FALSE(picker.isVisible());
    }
    EXPECT_EQ(model.selectedHarness(), HarnessKind::openCode);
    EXPECT_EQ(model.selectedModelID(), QStringLiteral("fake/fake-model"));
    EXPECT_EQ(model.statusText(), QStringLiteral("Selected fake/fake-model · OpenCode"));
    EXPECT_TRUE(test::waitForNoLiveChildren(std::chrono::seconds(10)));
}
