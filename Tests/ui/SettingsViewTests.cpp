// The settings form in the settings window and in the main window's Settings section: both edit the
// one model's harness and model, each has a model picker of its own, and the workspace and system
// facts are the running computer's.
#include "WindowFixture.h"

#include "ui/AIModelPickerView.h"
#include "ui/DisclosureGroup.h"
#include "ui/SettingsView.h"
#include "ui/SettingsWindow.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSysInfo>

namespace pindrel::test {
namespace {

// Fixture with two forms on the same model: the main window opened on its Settings section, and a
// separate SettingsWindow. TearDown resets the settings window first because it was built on
// *model, and only then runs the base fixture's teardown.
class SettingsFormTest : public WindowFixture {
protected:
    void openBoth()
    {
        openWindow();
        model->select(PindrelSection::settings);
        settings = std::make_unique<SettingsWindow>(*model);
        settings->show();
        // The settings window must be active for keystrokes and pop-ups to reach it. An ASSERT
        // inside a void helper returns only from that helper, not from the calling test.
        QApplication::setActiveWindow(settings.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(settings.get()));
    }
    void TearDown() override
    {
        settings.reset();
        WindowFixture::TearDown();
    }

    // The form of the settings window, and the main window's Settings page.
    SettingsView* windowForm() const { return qobject_cast<SettingsView*>(settings->form()); }
    // The main window's current page, cast to a form; the cast gives null unless that page is a
    // SettingsView, which openBoth arranges by selecting Settings.
    SettingsView* pageForm() const { return qobject_cast<SettingsView*>(content().page()); }

    template <typename T = QWidget>
    static T* part(SettingsView* form, const char* name)
    {
        // A missing form or a missing child records a test failure and returns null.
        T* found = form ? form->findChild<T*>(QString::fromLatin1(name)) : nullptr;
        EXPECT_NE(found, nullptr) << "no " << name;
        return found;
    }
    // The label that shows the chosen model as the user reads it, which can differ from the stored
    // id.
    static QString selectedModel(SettingsView* form) { return part<QLabel>(form, "settings-selected-model")->text(); }

    void click(QWidget* widget)
    {
        ASSERT_NE(widget, nullptr);
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
        // Running pending events lets the effects of the click settle before the next check.
        QApplication::processEvents();
    }
    // Opens a pop-up menu and clicks its entry, as a user does.
    void choose(QComboBox* combo, const QString& text)
    {
        ASSERT_NE(combo, nullptr);
        // A text that is not in the combo fails the helper before anything is clicked.
        const int index = combo->findText(text);
        ASSERT_GE(index, 0);
        combo->showPopup();
        QAbstractItemView* view = combo->view();
        // Waiting until the pop-up is exposed gives its list real geometry, so visualRect points
        // at the entry the user would click.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view->window()));
        const QModelIndex entry = view->model()->index(index, 0);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(entry).center());
        QApplication::processEvents();
    }

    std::unique_ptr<SettingsWindow> settings;
};

TEST_F(SettingsFormTest, BothFormsEditTheOneModelKeystrokeByKeystroke)
{
    openBoth();
    ASSERT_NE(windowForm(), nullptr);
    ASSERT_NE(pageForm(), nullptr);
    EXPECT_NE(windowForm(), pageForm());
    for (SettingsView* form : {windowForm(), pageForm()}) {
        // Both forms start on the harness default, with Pi as the harness and every disclosure
        // group collapsed.
        EXPECT_EQ(selectedModel(form), QStringLiteral("Harness default"));
        EXPECT_EQ(part<QComboBox>(form, "settings-harness")->currentText(), QStringLiteral("Pi"));
        for (const char* group : {"settings-advanced-model", "settings-workspace-details", "settings-technical-details"})
            EXPECT_FALSE(part<DisclosureGroup>(form, group)->isExpanded()) << group << " starts collapsed";
    }

    // Typed into the settings window: stored as typed, one save per keystroke, shown in both forms.
    part<DisclosureGroup>(windowForm(), "settings-advanced-model")->setExpanded(true);
    // The model id field sits in the advanced group that was just expanded.
    auto* field = part<QLineEdit>(windowForm(), "settings-model-id");
    const uint64_t saves = model->stateSaveCount();
    QTest::keyClicks(field, QStringLiteral(" zen/big-pickle "));
    // " zen/big-pickle " is 16 characters counting the two spaces, so one save per keystroke makes
    // 16 saves.
    EXPECT_EQ(model->stateSaveCount() - saves, 16u);
    EXPECT_EQ(model->selectedModelID(), QStringLiteral(" zen/big-pickle "));
    EXPECT_EQ(model->harnessModelSelections().value(QStringLiteral("pi")), QStringLiteral(" zen/big-pickle "));
    EXPECT_EQ(part<QLineEdit>(pageForm(), "settings-model-id")->text(), QStringLiteral(" zen/big-pickle "));
    // The label and the saved state show the id without its surrounding spaces, while the model
    // and both fields keep them as typed.
    for (SettingsView* form : {windowForm(), pageForm()})
        EXPECT_EQ(selectedModel(form), QStringLiteral("zen/big-pickle"));
    EXPECT_EQ(savedState(*model).selectedModelID, QStringLiteral("zen/big-pickle"));

    // Cleared: the harness default, saved at once.
    field->selectAll();
    // Select-all followed by one Backspace empties the field in a single edit.
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(model->selectedModelID(), QString());
    for (SettingsView* form : {windowForm(), pageForm()})
        EXPECT_EQ(selectedModel(form), QStringLiteral("Harness default"));
    // An empty id is saved as no value at all, not as an empty string.
    EXPECT_EQ(savedState(*model).selectedModelID, std::nullopt);
}

TEST_F(SettingsFormTest, PickingAHarnessBringsBackItsModel)
{
    openBoth();
    // Remembered choices for this test: gpt-5 for Codex, and an explicit blank for Ollama and
    // Claude.
    model->selectAIModel(HarnessKind::codex, QStringLiteral("gpt-5"));
    model->selectAIModel(HarnessKind::ollama, QString());
    model->selectAIModel(HarnessKind::claude, QString());
    SettingsView* form = windowForm();
    part<DisclosureGroup>(form, "settings-advanced-model")->setExpanded(true);
    auto* harness = part<QComboBox>(form, "settings-harness");
    // Nine harnesses, with Pi first and Ollama last.
    EXPECT_EQ(harness->count(), 9);
    EXPECT_EQ(harness->itemText(0), QStringLiteral("Pi"));
    EXPECT_EQ(harness->itemText(8), QStringLiteral("Ollama"));
    const struct {
        const char* harness;
        HarnessKind kind;
        const char* modelID;
        const char* shown;
    } picks[] = {
        {"Codex", HarnessKind::codex, "gpt-5", "gpt-5"},          // the model last chosen for it
        {"Ollama", HarnessKind::ollama, "", "Harness default"},   // a remembered blank beats its default
        {"Gemini CLI", HarnessKind::gemini, "", "Harness default"},
        {"Pi", HarnessKind::pi, "", "Harness default"},
    };
    for (const auto& p : picks) {
        SCOPED_TRACE(p.harness);
        const uint64_t saves = model->stateSaveCount();
        choose(harness, QString::fromLatin1(p.harness));
        EXPECT_EQ(model->selectedHarness(), p.kind);
        // Each harness change is saved exactly once, whatever the model field then shows.
        EXPECT_EQ(model->stateSaveCount() - saves, 1u);
        EXPECT_EQ(part<QLineEdit>(form, "settings-model-id")->text(), QLatin1String(p.modelID));
        EXPECT_EQ(selectedModel(form), QLatin1String(p.shown));
        EXPECT_EQ(part<QComboBox>(pageForm(), "settings-harness")->currentText(), QLatin1String(p.harness));
        // The status reads, for example, "Selected gpt-5 · Codex" or "Selected Harness default ·
        // Ollama".
        EXPECT_EQ(model->statusText(), QStringLiteral("Selected ") + QLatin1String(p.shown) + QStringLiteral(" · ")
                                           + QLatin1String(p.harness));
    }

    // Ollama never chosen before takes its default model.
    settings.reset();
    window.reset();
    model.reset();
    QFile::remove(statePath());
    openBoth();
    part<DisclosureGroup>(windowForm(), "settings-advanced-model")->setExpanded(true);
    choose(part<QComboBox>(windowForm(), "settings-harness"), QStringLiteral("Ollama"));
    // With nothing remembered, the field shows Ollama's own default model id.
    EXPECT_EQ(part<QLineEdit>(windowForm(), "settings-model-id")->text(), QStringLiteral("qwen3:4b-tool"));
}

TEST_F(SettingsFormTest, RefreshModelsWaitsForTheRefreshUnderWay)
{
    openBoth();
    SettingsView* form = windowForm();
    part<DisclosureGroup>(form, "settings-advanced-model")->setExpanded(true);
    QApplication::processEvents(); // the expanded group is laid out before its button is clicked
    auto* refresh = part<QPushButton>(form, "settings-refresh-models");
    auto* other = part<QPushButton>(pageForm(), "settings-refresh-models");
    EXPECT_TRUE(refresh->isEnabled());
    // The event loop does not run after this click, so the refresh is still under way when the
    // next lines check it.
    QTest::mouseClick(refresh, Qt::LeftButton);
    // The rows come back through the event loop, which has not run yet.
    EXPECT_TRUE(model->isRefreshingAIModels());
    // The buttons in both forms are disabled while a refresh runs, so neither form can start a
    // second one.
    EXPECT_FALSE(refresh->isEnabled());
    EXPECT_FALSE(other->isEnabled());
    // waitUntil runs the event loop until the refresh reports that it is done.
    ASSERT_TRUE(waitUntil([&] { return !model->isRefreshingAIModels(); }));
    EXPECT_TRUE(refresh->isEnabled());
    EXPECT_TRUE(other->isEnabled());
}

TEST_F(SettingsFormTest, EachFormHasAModelPickerOfItsOwn)
{
    // Only Ollama's way in (curl) is installed; discovering asks nothing but a closed port.
    HarnessCatalog::Options curlOnly;
    curlOnly.executablePath = [](HarnessKind harness) {
        return harness == HarnessKind::ollama ? std::optional(QStringLiteral("/usr/bin/curl")) : std::nullopt;
    };
    curlOnly.ollamaTagsURL = QUrl(QStringLiteral("http://127.0.0.1:9/api/tags"));
    // The catalog is replaced before openBoth, so the windows opened there see only this harness.
    catalog = std::make_shared<HarnessCatalog>(curlOnly);
    openBoth();
    SettingsView* form = windowForm();
    click(part<QPushButton>(form, "settings-change-model"));
    AIModelPickerView* picker = form->aiModelPicker();
    ASSERT_NE(picker, nullptr);
    EXPECT_TRUE(picker->isVisible());
    // The picker is a window-modal sheet on the settings window, not on the main window.
    EXPECT_EQ(picker->parentWidget(), settings.get());
    EXPECT_EQ(picker->windowModality(), Qt::WindowModal);
    EXPECT_FALSE(model->isAIModelPickerPresented()) << "the main window's picker stays closed";
    EXPECT_EQ(content().aiModelPicker(), nullptr);
    EXPECT_FALSE(pageForm()->isAIModelPickerPresented());
    // Escape closes the picker, and the model's own picker flag stays false the whole time.
    QTest::keyClick(picker, Qt::Key_Escape);
    EXPECT_FALSE(form->isAIModelPickerPresented());
    EXPECT_FALSE(model->isAIModelPickerPresented());

    // A choice made in it closes it and shows in both forms.
    click(part<QPushButton>(form, "settings-change-model"));
    picker = form->aiModelPicker();
    ASSERT_NE(picker, nullptr);
    // The custom-model path: switch to custom entry, choose Ollama, type an id and select it.
    picker->findChild<QPushButton*>(QStringLiteral("ai-custom-model"))->click();
    auto* harness = picker->findChild<QComboBox*>(QStringLiteral("ai-custom-harness"));
    harness->setCurrentIndex(harness->findText(QStringLiteral("Ollama")));
    QTest::keyClicks(picker->findChild<QLineEdit*>(QStringLiteral("ai-custom-model-id")), QStringLiteral("llama3.2"));
    click(picker->findChild<QPushButton*>(QStringLiteral("ai-custom-select")));
    EXPECT_FALSE(form->isAIModelPickerPresented());
    for (SettingsView* shown : {windowForm(), pageForm()})
        EXPECT_EQ(selectedModel(shown), QStringLiteral("llama3.2"));

    // The main window's picker leaves both forms' pickers closed.
    model->setAIModelPickerPresented(true);
    ASSERT_NE(content().aiModelPicker(), nullptr);
    EXPECT_FALSE(windowForm()->isAIModelPickerPresented());
    EXPECT_FALSE(pageForm()->isAIModelPickerPresented());
    QTest::keyClick(content().aiModelPicker(), Qt::Key_Escape);
    EXPECT_FALSE(model->isAIModelPickerPresented());
}

TEST_F(SettingsFormTest, ShowsTheWorkspaceAndTheRunningSystem)
{
    openBoth();
    SettingsView* form = windowForm();
    QStringList revealed;
    // The reveal hook is replaced with a recorder, so clicking the button records the path instead
    // of opening a file manager.
    form->setReveal([&](const QString& path) { revealed.append(path); });
    // The workspace holds no app yet.
    EXPECT_TRUE(QDir(model->workspaceFolder() + QStringLiteral("/apps")).isEmpty());
    auto* show = part<QPushButton>(form, "settings-show-files");
    EXPECT_EQ(show->text(), QStringLiteral("Show Files in File Manager"));
    click(show);
    EXPECT_EQ(revealed, QStringList{model->workspaceFolder()});

    EXPECT_EQ(part<QLabel>(form, "settings-workspace-path")->text(), model->workspaceFolder());
    // The path label already holds the workspace folder while hidden; expanding its group is what
    // makes it visible.
    EXPECT_FALSE(part<QLabel>(form, "settings-workspace-path")->isVisible()) << "inside a collapsed group";
    part<DisclosureGroup>(form, "settings-workspace-details")->setExpanded(true);
    EXPECT_TRUE(part<QLabel>(form, "settings-workspace-path")->isVisible());

    EXPECT_EQ(part<QLabel>(form, "settings-platform")->text(), SettingsView::platformName());
    // The test expects the running platform to have a non-empty name other than macOS.
    EXPECT_NE(SettingsView::platformName(), QStringLiteral("macOS"));
    EXPECT_FALSE(SettingsView::platformName().isEmpty());
    EXPECT_EQ(part<QLabel>(form, "settings-architecture")->text(), QSysInfo::currentCpuArchitecture());
    EXPECT_EQ(part<QLabel>(form, "settings-shared-core")->text(), PindrelModel::sharedCoreStatus());

    // The companion controls have their section.
    EXPECT_TRUE(part<QWidget>(form, "settings-devices-and-web")->isAncestorOf(part<QWidget>(form, "companion-controls")));
    // All four sections of the form are visible without expanding anything.
    for (const char* shown : {"settings-ai-model", "settings-devices-and-web", "settings-workspace", "settings-about"})
        EXPECT_TRUE(part<QWidget>(form, shown)->isVisible()) << shown;
}

} // namespace
} // namespace pindrel::test
