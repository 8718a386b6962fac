// Pictures of the model picker and the settings form on a catalog a user could have, written to
// build/test/screenshots/ for a reviewer to look at.
#include "ModelCatalogSupport.h"
#include "WindowFixture.h"

#include "support/Screenshots.h"
#include "ui/AIModelPickerView.h"
#include "ui/DisclosureGroup.h"
#include "ui/SettingsWindow.h"

#include <QLineEdit>
#include <QPushButton>

namespace pindrel::test {
namespace {

class ModelSelectionScreenshot : public WindowFixture {
protected:
    // The window on the sample chats, its catalog discovered, Claude Code's Sonnet chosen.
    void openWithCatalog()
    {
        catalog = m_catalog.make();
        openWindow();
        window->resize(1180, 760);
        model->refreshAIModels();
        ASSERT_TRUE(waitUntil([&] { return !model->isRefreshingAIModels(); }));
        model->selectAIModel(HarnessKind::claude, QStringLiteral("sonnet"));
    }

    AIModelPickerView* openPicker()
    {
        model->setAIModelPickerPresented(true);
        auto* picker = qobject_cast<AIModelPickerView*>(content().aiModelPicker());
        EXPECT_NE(picker, nullptr);
        QApplication::processEvents();
        return picker;
    }

private:
    SampleCatalog m_catalog;
};

TEST_F(ModelSelectionScreenshot, ModelPicker)
{
    openWithCatalog();
    AIModelPickerView* picker = openPicker();
    ASSERT_NE(picker, nullptr);
    EXPECT_FALSE(saveSheetScreenshot(*window, *picker, QStringLiteral("main-window-model-picker"), 40).isEmpty());

    // Searching, with the filters and the custom entry open.
    picker->findChild<QPushButton*>(QStringLiteral("ai-model-filters"))->click();
    picker->findChild<QPushButton*>(QStringLiteral("ai-custom-model"))->click();
    picker->findChild<QLineEdit*>(QStringLiteral("ai-model-search"))->setText(QStringLiteral("gpt"));
    EXPECT_FALSE(saveSheetScreenshot(*window, *picker, QStringLiteral("main-window-model-picker-search"), 40).isEmpty());

    picker->findChild<QLineEdit*>(QStringLiteral("ai-model-search"))->setText(QStringLiteral("no such model"));
    EXPECT_FALSE(saveSheetScreenshot(*window, *picker, QStringLiteral("main-window-model-picker-empty"), 40).isEmpty());
}

TEST_F(ModelSelectionScreenshot, SettingsForm)
{
    openWithCatalog();
    model->select(PindrelSection::settings);
    EXPECT_FALSE(saveScreenshot(*window, QStringLiteral("main-window-settings"), QSize(1180, 760)).isEmpty());

    SettingsWindow settings(*model);
    for (const char* group : {"settings-advanced-model", "settings-workspace-details", "settings-technical-details"})
        settings.findChild<DisclosureGroup*>(QString::fromLatin1(group))->setExpanded(true);
    EXPECT_FALSE(saveScreenshot(settings, QStringLiteral("settings-window")).isEmpty());
}

} // namespace
} // namespace pindrel::test
