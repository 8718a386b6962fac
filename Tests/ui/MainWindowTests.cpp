/*
 * Tests the main window and the whole application through the window fixture: the window's size
 * limits, which page each section shows and when a page is made anew, the menu commands and their
 * shortcuts, and the modal sheets that follow flags of the model. Each test drives the shared
 * model (select, openChat, the presented flags) or sends keys, then reads the outcome back from
 * the content's widgets, most found by object name. Pages and sheets are deleted later, so their
 * loss is checked through QPointer only after pending DeferredDelete events are sent. The last two
 * tests build a PindrelMacApp, whose two windows share one model.
 */
#include "WindowFixture.h"

#include "harness/HarnessCatalog.h"
#include "ui/CommandPaletteView.h"
#include "ui/FeaturePlaceholder.h"
#include "ui/PindrelMacApp.h"
#include "ui/SettingsWindow.h"
#include "ui/SidebarView.h"

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSplitter>
#include <QToolButton>
#include <QVBoxLayout>

namespace pindrel::test {
namespace {

using MainWindowTest = WindowFixture;

TEST_F(MainWindowTest, OpensAtItsDefaultSizeAndKeepsItsMinimum)
{
    openWindow();
    EXPECT_EQ(window->objectName(), QStringLiteral("main"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Pindrel"));
    // 1180 by 760, unless the screen is smaller (the test screen is): then the screen's size, but
    // never below the minimum.
    const QSize screen = window->screen()->availableGeometry().size();
    // The opening size depends on the screen: on a 1024 by 700 screen, for example, 1180 by 760 is
    // cut to 1024 by 700 and then raised to the minimum size hint wherever that is larger.
    EXPECT_EQ(window->size(), QSize(1180, 760).boundedTo(screen).expandedTo(window->minimumSizeHint()));
    // Resized to the default explicitly because the opening size above depends on the screen, and
    // the 250 wide sidebar is the width at the default size.
    window->resize(1180, 760);
    QApplication::processEvents();
    EXPECT_EQ(content().sidebar()->width(), 250);

    // The content cannot be made smaller than 900 by 620.
    window->resize(400, 300);
    QApplication::processEvents();
    // At least, not equal: a window resized below its minimum keeps the content at no less than
    // 900 by 620.
    EXPECT_GE(content().width(), 900);
    EXPECT_GE(content().height(), 620);

    // The sidebar column stays between 220 and 310 wide, whatever the divider is dragged to.
    QSplitter* split = content().splitView();
    window->resize(1180, 760);
    QApplication::processEvents();
    // Asking for 600 on the sidebar side is clamped to the 310 upper bound.
    split->setSizes({600, 580});
    QApplication::processEvents();
    EXPECT_EQ(content().sidebar()->width(), 310);
    // Asking for 100 is raised to the 220 lower bound.
    split->setSizes({100, 1080});
    QApplication::processEvents();
    EXPECT_EQ(content().sidebar()->width(), 220);
}

TEST_F(MainWindowTest, ShowsThePageOfTheSelectedSection)
{
    openWindow();
    const struct {
        PindrelSection section;
        const char* page;
    } cases[] = {
        {PindrelSection::chats, "chat-page"},          {PindrelSection::apps, "apps-library"},
        {PindrelSection::assets, "assets-library"},    {PindrelSection::tasks, "feature-placeholder"},
        {PindrelSection::machines, "devices-page"},    {PindrelSection::settings, "settings-form"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(PindrelSections::rawValue(item.section).toStdString());
        model->setSelectedSection(item.section);
        // Asserted rather than expected, since the lines below dereference the page.
        ASSERT_NE(content().page(), nullptr);
        EXPECT_EQ(content().page()->objectName(), QLatin1String(item.page));
        EXPECT_TRUE(content().page()->isVisible());
        EXPECT_EQ(content().pageSection(), item.section);
    }
}

TEST_F(MainWindowTest, TasksShowOnlyThePlaceholder)
{
    openWindow();
    model->select(PindrelSection::tasks);
    auto* placeholder = qobject_cast<FeaturePlaceholder*>(content().page());
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->title(), QStringLiteral("Tasks"));
    EXPECT_EQ(placeholder->subtitle(), QStringLiteral("Scheduled and background agent tasks will appear here."));
    EXPECT_EQ(placeholder->symbol(), QStringLiteral("checklist"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("feature-placeholder-title"))->text(), QStringLiteral("Tasks"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("feature-placeholder-subtitle"))->text(),
              QStringLiteral("Scheduled and background agent tasks will appear here."));
    EXPECT_FALSE(find<QLabel>(QStringLiteral("feature-placeholder-symbol"))->pixmap().isNull());
    // Nothing to click.
    EXPECT_TRUE(placeholder->findChildren<QAbstractButton*>().isEmpty());
}

// A page is made anew when its section is shown again, and kept while the same section is written
// again (opening the chat that is already selected must not throw away the chat page).
TEST_F(MainWindowTest, APageStartsOverOnlyWhenTheSectionChanges)
{
    openWindow();
    // A QPointer turns null when the page is deleted, so the test can later see whether it was
    // thrown away without touching freed memory.
    QPointer<QWidget> first = content().page();
    // Opens the chat that is already selected, which writes the chats section again without
    // changing it.
    model->openChat(*model->selectedChatID());
    EXPECT_EQ(content().page(), first.data());

    model->select(PindrelSection::apps);
    model->select(PindrelSection::chats);
    // Runs the pending deleteLater deletions; without this the old page would still be alive even
    // if it had been discarded.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull()) << "the old page is still alive";
    EXPECT_NE(content().page(), nullptr);
}

// A page may change the section from one of its own buttons; it is deleted only after its handler
// has returned.
TEST_F(MainWindowTest, APageCanChangeTheSectionFromItsOwnButton)
{
    openWindow();
    model->select(PindrelSection::tasks);
    // The button is a child of the page, so deleting the page also deletes the button; the handler
    // touches the button after changing the section, which only works if the page outlives the
    // handler.
    auto* button = new QToolButton(content().page());
    QObject::connect(button, &QToolButton::clicked, button, [this, button] {
        model->select(PindrelSection::apps);
        button->setText(QStringLiteral("still here"));
    });
    button->show();
    QTest::mouseClick(button, Qt::LeftButton);
    // The deferred deletion happens here, after the click handler has returned.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(model->selectedSection(), PindrelSection::apps);
}

TEST_F(MainWindowTest, ToolbarNewChatActsLikeTheMenuCommand)
{
    openWindow();
    model->select(PindrelSection::assets);
    const qsizetype before = model->chats().size();
    auto* button = find<QToolButton>(QStringLiteral("toolbar-new-chat-button"));
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->icon().isNull());
    // The button carries no shortcut of its own.
    EXPECT_TRUE(find<QAction>(QStringLiteral("toolbar-new-chat"))->shortcut().isEmpty());
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_EQ(model->chats().size(), before + 1);
    // The new chat is put first in the list and becomes the selected one.
    EXPECT_EQ(model->selectedChatID(), model->chats().first().id);
    EXPECT_EQ(model->selectedSection(), PindrelSection::chats);
    EXPECT_EQ(model->statusText(), QStringLiteral("New session created"));
}

TEST_F(MainWindowTest, MenuCommandsCarryTheirTitlesAndShortcuts)
{
    openWindow();
    const struct {
        const char* name;
        const char* title;
        QKeyCombination keys;
    } commands[] = {
        {"menu-new-chat", "New Chat", Qt::CTRL | Qt::Key_N},
        {"menu-select-ai-model", "Select AI Model…", Qt::SHIFT | Qt::CTRL | Qt::Key_M},
        {"menu-command-palette", "Command Palette…", Qt::CTRL | Qt::Key_K},
        {"menu-settings", "Settings…", Qt::CTRL | Qt::Key_Comma},
        {"menu-quit", "Quit", Qt::CTRL | Qt::Key_Q},
        {"menu-navigate-chats", "Chats", Qt::CTRL | Qt::Key_1},
        {"menu-navigate-apps", "Apps", Qt::CTRL | Qt::Key_2},
        {"menu-navigate-assets", "Assets", Qt::CTRL | Qt::Key_3},
        {"menu-navigate-tasks", "Tasks", Qt::CTRL | Qt::Key_4},
        {"menu-navigate-machines", "Devices", Qt::CTRL | Qt::Key_5},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.name);
        QAction* action = find<QAction>(QLatin1String(command.name));
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->text(), QString::fromUtf8(command.title));
        EXPECT_EQ(action->shortcut(), QKeySequence(command.keys));
        // Every command is enabled right after the window opens, whatever section is shown.
        EXPECT_TRUE(action->isEnabled());
    }
    // The settings section has no Navigate command.
    EXPECT_EQ(window->findChild<QAction*>(QStringLiteral("menu-navigate-settings")), nullptr);
}

// Ctrl+1..5 go through select(), which reports the section's raw value ("Machines" for Devices).
TEST_F(MainWindowTest, NavigateShortcutsShowEachSectionAndReportIt)
{
    openWindow();
    const struct {
        Qt::Key key;
        PindrelSection section;
        const char* status;
    } cases[] = {
        {Qt::Key_2, PindrelSection::apps, "Apps"},         {Qt::Key_3, PindrelSection::assets, "Assets"},
        {Qt::Key_4, PindrelSection::tasks, "Tasks"},       {Qt::Key_5, PindrelSection::machines, "Machines"},
        {Qt::Key_1, PindrelSection::chats, "Chats"},
    };
    // Chats comes last, after the other sections, so its press also changes the section rather
    // than repeating the current one.
    for (const auto& item : cases) {
        SCOPED_TRACE(item.status);
        press(Qt::CTRL | item.key);
        EXPECT_EQ(model->selectedSection(), item.section);
        EXPECT_EQ(model->statusText(), QLatin1String(item.status));
        EXPECT_EQ(content().pageSection(), item.section);
    }
}

TEST_F(MainWindowTest, NewChatShortcutWorksFromAnySectionAndWhileAChatRuns)
{
    // The harness runs a long sleep so the chat is still running when the new chat is made.
    script(HarnessKind::pi, QStringLiteral("exec sleep 30"));
    openWindow();
    model->setComposerText(QStringLiteral("Keep going"));
    model->sendMessage();
    ASSERT_TRUE(model->isSelectedChatRunning());

    model->select(PindrelSection::machines);
    const qsizetype before = model->chats().size();
    // The shortcut is pressed while a chat runs and from the Devices section, two states in which
    // it must still work.
    press(Qt::CTRL | Qt::Key_N);
    EXPECT_EQ(model->chats().size(), before + 1);
    EXPECT_EQ(model->selectedSection(), PindrelSection::chats);
    EXPECT_EQ(model->statusText(), QStringLiteral("New session created"));

    // The new chat was put first, so the running one is now second; it is opened and stopped so no
    // process outlives the test.
    model->openChat(model->chats()[1].id);
    model->stopSelectedHarness();
    ASSERT_TRUE(waitUntil([&] { return model->runningChatIDs().isEmpty(); }));
}

// Ctrl+K reaches the palette also while a text field of the page has the focus, and leaves its text
// as it was.
TEST_F(MainWindowTest, PaletteShortcutWorksWhileATextFieldHasFocus)
{
    openWindow();
    auto* field = new QPlainTextEdit(content().page());
    // A page may come without a layout; one is made so the field gets a place in it.
    if (!content().page()->layout())
        new QVBoxLayout(content().page());
    content().page()->layout()->addWidget(field);
    field->setPlainText(QStringLiteral("a draft that must stay whole"));
    // If the shortcut's key reached the field, the text would change; the check after the press
    // compares it whole.
    field->moveCursor(QTextCursor::Start);
    field->show();
    field->setFocus();
    ASSERT_TRUE(field->hasFocus());

    press(Qt::CTRL | Qt::Key_K);
    EXPECT_TRUE(model->isCommandPalettePresented());
    ASSERT_NE(content().commandPalette(), nullptr);
    EXPECT_TRUE(content().commandPalette()->isVisible());
    EXPECT_EQ(field->toPlainText(), QStringLiteral("a draft that must stay whole"));
}

TEST_F(MainWindowTest, SheetsOpenFromTheirFlagsAndEscapeClearsThem)
{
    openWindow();
    const struct {
        const char* name;
        std::function<void()> open;
        std::function<bool()> presented;
        std::function<QDialog*()> sheet;
    } sheets[] = {
        {"command palette", [&] { press(Qt::CTRL | Qt::Key_K); }, [&] { return model->isCommandPalettePresented(); },
         [&] { return static_cast<QDialog*>(content().commandPalette()); }},
        {"model picker", [&] { press(Qt::SHIFT | Qt::CTRL | Qt::Key_M); }, [&] { return model->isAIModelPickerPresented(); },
         [&] { return content().aiModelPicker(); }},
        {"model picker from the model", [&] { model->setAIModelPickerPresented(true); },
         [&] { return model->isAIModelPickerPresented(); }, [&] { return content().aiModelPicker(); }},
    };
    for (const auto& sheet : sheets) {
        SCOPED_TRACE(sheet.name);
        // The status and section are saved so that closing with Escape can be shown to change
        // neither.
        const QString status = model->statusText();
        const PindrelSection section = model->selectedSection();
        sheet.open();
        EXPECT_TRUE(sheet.presented());
        QDialog* dialog = sheet.sheet();
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->isVisible());
        // Window modal with the main window as parent: the sheet blocks only that window.
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        EXPECT_EQ(dialog->parentWidget(), window.get());

        // Escape closes the sheet and clears its flag in the model; the sheet getter then returns
        // null.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QApplication::processEvents();
        EXPECT_FALSE(sheet.presented());
        EXPECT_EQ(sheet.sheet(), nullptr);
        EXPECT_EQ(model->statusText(), status);
        EXPECT_EQ(model->selectedSection(), section);
    }
}

TEST_F(MainWindowTest, ClearingTheFlagElsewhereClosesTheSheet)
{
    openWindow();
    // Sets the presented flag, which makes the content open the palette.
    model->showCommandPalette();
    QPointer<QDialog> palette = content().commandPalette();
    ASSERT_FALSE(palette.isNull());
    // Clearing the flag from the model hides the sheet at once and drops the content's pointer;
    // the dialog itself is deleted later.
    model->setCommandPalettePresented(false);
    EXPECT_FALSE(palette->isVisible());
    EXPECT_EQ(content().commandPalette(), nullptr);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(palette.isNull());

    // Setting the flag again while the sheet is open keeps the same sheet.
    model->showCommandPalette();
    QDialog* open = content().commandPalette();
    // Showing again while open keeps the same dialog instead of stacking a second one.
    model->showCommandPalette();
    EXPECT_EQ(content().commandPalette(), open);
}

// The application: one model for both windows; Settings… opens the settings window (620 by 520),
// apart from the Settings section of the main window.
class PindrelMacAppTest : public ModelFixture {};

TEST_F(PindrelMacAppTest, SettingsCommandOpensTheSettingsWindow)
{
    PindrelMacApp app(options());
    app.show();
    // Activated so that the Ctrl+Comma key event below reaches the main window's shortcuts.
    QApplication::setActiveWindow(&app.mainWindow());
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app.mainWindow()));
    EXPECT_EQ(app.settingsWindow(), nullptr);

    QTest::keyClick(&app.mainWindow(), Qt::Key_Comma, Qt::ControlModifier);
    SettingsWindow* settings = app.settingsWindow();
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_EQ(settings->size(), QSize(620, 520));
    // Equal minimum and maximum sizes keep the settings window at a fixed 620 by 520.
    EXPECT_EQ(settings->minimumSize(), settings->maximumSize());
    EXPECT_EQ(settings->windowTitle(), QStringLiteral("Settings"));
    ASSERT_NE(settings->form(), nullptr);
    EXPECT_EQ(settings->form()->objectName(), QStringLiteral("settings-form"));

    // The Settings section shows its own form in the main window; the settings window stays.
    app.model().select(PindrelSection::settings);
    EXPECT_EQ(app.mainWindow().content()->page()->objectName(), QStringLiteral("settings-form"));
    // The section and the settings window each hold a form of their own.
    EXPECT_NE(app.mainWindow().content()->page(), settings->form());
    EXPECT_TRUE(settings->isVisible());

    // Choosing it again brings back the same window.
    settings->hide();
    app.showSettings();
    EXPECT_EQ(app.settingsWindow(), settings);
    EXPECT_TRUE(settings->isVisible());
}

// Launched with "--select-ai-model", the application opens the model picker over its main window.
TEST_F(PindrelMacAppTest, ModelPickerAskedForAtLaunchOpensOverTheWindow)
{
    // Only a model on the user's own support folder honours the launch arguments.
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    // The default support folder is resolved from XDG_DATA_HOME, so pointing it at the test's
    // folder keeps the launch away from the real one.
    qputenv("XDG_DATA_HOME", support().toUtf8());
    PindrelModel::Options launch = options();
    // Without an override the model uses the default folder, the case in which launch arguments
    // are honoured.
    launch.supportFolderOverride.reset();
    // The launch also refreshes the model catalog: one that finds no harness starts no process.
    HarnessCatalog::Options quiet;
    // Finding no executable for any harness kind means the catalog refresh starts no process.
    quiet.executablePath = [](HarnessKind) { return std::optional<QString>(); };
    // The Ollama tags request is aimed at a loopback address, never at a real server.
    quiet.ollamaTagsURL = QUrl(QStringLiteral("http://127.0.0.1:9/api/tags"));
    launch.catalog = std::make_shared<HarnessCatalog>(quiet);
    launch.arguments = QStringList{QStringLiteral("pindrel"), QStringLiteral("--select-ai-model")};
    {
        PindrelMacApp app(launch);
        EXPECT_TRUE(app.model().isAIModelPickerPresented());
        app.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.mainWindow().content()->aiModelPicker() != nullptr; }));
        QDialog* picker = app.mainWindow().content()->aiModelPicker();
        EXPECT_TRUE(picker->isVisible());
        EXPECT_EQ(picker->parentWidget(), &app.mainWindow());
        QTest::keyClick(picker, Qt::Key_Escape);
        EXPECT_FALSE(app.model().isAIModelPickerPresented());
        // Writes the model's state to disk so the file checked below exists.
        app.model().flushState();
    }
    // qgetenv returns a null array when the variable was unset, so it is unset again rather than
    // set to an empty value.
    if (dataHome.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", dataHome);
    // The state file under the folder named by XDG_DATA_HOME shows the model used that folder.
    EXPECT_TRUE(QFile::exists(support() + QStringLiteral("/Pindrel/ui-state.json")));
}

} // namespace
} // namespace pindrel::test
