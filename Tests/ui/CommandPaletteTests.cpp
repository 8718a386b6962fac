/*
 * Tests the command palette at two levels. Static checks call CommandPaletteView::sections and
 * ::shortcut directly to pin down how a query picks sections and which key hint each section
 * shows. Window tests open the palette through the model and drive it the way a user would: by
 * typing in the search field, clicking rows and pressing Return, Enter or Escape. They then read
 * the effect back from the model (selected section, chat count, status text, whether the palette
 * is presented) and from the page content.
 */
#include "WindowFixture.h"

#include "ui/CommandPaletteView.h"
#include "ui/CommandRow.h"

#include <QLineEdit>
#include <QPushButton>

namespace pindrel::test {
namespace {

// Collects row titles in visible order, so one comparison checks both which rows show and how they
// are ordered.
QStringList titles(const QList<CommandRow*>& rows)
{
    QStringList result;
    for (const CommandRow* row : rows)
        result.append(row->title());
    return result;
}

// The query is trimmed and compared case-insensitively against each section's raw value, not its
// display title. That is why "dev" and "Devices" find nothing while "mach" finds machines. A blank
// query keeps every section. "s" occurs in all six raw values, "a" in all but settings, and "set"
// in both assets and settings.
TEST(CommandPaletteSections, MatchTheRawValueInAnyCase)
{
    using S = PindrelSection;
    const struct {
        const char* query;
        QList<PindrelSection> sections;
    } cases[] = {
        {"", {S::chats, S::apps, S::assets, S::tasks, S::machines, S::settings}},
        {"  \n\t ", {S::chats, S::apps, S::assets, S::tasks, S::machines, S::settings}},
        {" apps \n", {S::apps}},
        {"s", {S::chats, S::apps, S::assets, S::tasks, S::machines, S::settings}},
        {"MACH", {S::machines}},
        {"mach", {S::machines}},
        {"dev", {}},
        {"Devices", {}},
        {"new", {}},
        {"xyz", {}},
        {"a", {S::chats, S::apps, S::assets, S::tasks, S::machines}},
        {"set", {S::assets, S::settings}},
    };
    // SCOPED_TRACE prints the failing query, since all cases share one EXPECT.
    for (const auto& item : cases) {
        SCOPED_TRACE(item.query);
        EXPECT_EQ(CommandPaletteView::sections(QString::fromUtf8(item.query)), item.sections);
    }
}

// Expected hints are built in NativeText form, so the comparison holds on any platform's modifier
// spelling (for example Cmd on macOS, Ctrl elsewhere).
TEST(CommandPaletteSections, ShortcutHintsRepeatTheMenuShortcuts)
{
    EXPECT_EQ(CommandPaletteView::shortcut(PindrelSection::chats), QKeySequence(Qt::CTRL | Qt::Key_1).toString(QKeySequence::NativeText));
    EXPECT_EQ(CommandPaletteView::shortcut(PindrelSection::machines), QKeySequence(Qt::CTRL | Qt::Key_5).toString(QKeySequence::NativeText));
    EXPECT_EQ(CommandPaletteView::shortcut(PindrelSection::settings), QKeySequence(Qt::CTRL | Qt::Key_Comma).toString(QKeySequence::NativeText));
}

class CommandPaletteTest : public WindowFixture {
protected:
    // Uses EXPECT_NE rather than ASSERT_NE because gtest's ASSERT macros only compile in void
    // functions. Each caller therefore repeats ASSERT_NE before using the pointer.
    CommandPaletteView* openPalette()
    {
        model->showCommandPalette();
        CommandPaletteView* palette = content().commandPalette();
        EXPECT_NE(palette, nullptr);
        return palette;
    }
    // Finds the field by object name, so renaming that object breaks every test that types into
    // it.
    QLineEdit* search(CommandPaletteView* palette) const
    {
        return palette->findChild<QLineEdit*>(QStringLiteral("command-palette-search"));
    }
};

TEST_F(CommandPaletteTest, ShowsNewChatAndTheSectionsItsSearchFinds)
{
    openWindow();
    CommandPaletteView* palette = openPalette();
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(palette->size(), QSize(520, 390));
    QLineEdit* field = search(palette);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Search commands…"));
    EXPECT_TRUE(field->text().isEmpty());

    // Seven rows in all: "New Chat" and one "Open …" row per section. The machines section is
    // titled "Open Devices" although its object name keeps "machines".
    EXPECT_EQ(titles(palette->visibleRows()),
              (QStringList{"New Chat", "Open Chats", "Open Apps", "Open Assets", "Open Tasks", "Open Devices", "Open Settings"}));
    CommandRow* devices = palette->findChild<CommandRow*>(QStringLiteral("command-open-machines"));
    ASSERT_NE(devices, nullptr);
    EXPECT_EQ(devices->subtitle(), QStringLiteral("Navigate to Devices"));
    EXPECT_EQ(devices->symbol(), QStringLiteral("desktopcomputer"));
    CommandRow* newChat = palette->findChild<CommandRow*>(QStringLiteral("command-new-chat"));
    EXPECT_EQ(newChat->subtitle(), QStringLiteral("Create an isolated conversation session"));
    EXPECT_EQ(newChat->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_N).toString(QKeySequence::NativeText));

    // Typing narrows the section rows; "New Chat" stays.
    QTest::keyClicks(field, QStringLiteral("MACH"));
    EXPECT_EQ(titles(palette->visibleRows()), (QStringList{"New Chat", "Open Devices"}));
    field->clear();
    QTest::keyClicks(field, QStringLiteral("s"));
    EXPECT_EQ(palette->visibleRows().size(), 7);
    field->clear();
    QTest::keyClicks(field, QStringLiteral("dev"));
    EXPECT_EQ(titles(palette->visibleRows()), QStringList{"New Chat"});
}

TEST_F(CommandPaletteTest, ReturnInTheSearchFieldDoesNothing)
{
    openWindow();
    CommandPaletteView* palette = openPalette();
    ASSERT_NE(palette, nullptr);
    // No button of the palette can become the default button that Return would click.
    for (const QPushButton* button : palette->findChildren<QPushButton*>())
        EXPECT_FALSE(button->autoDefault() || button->isDefault());

    const qsizetype chats = model->chats().size();
    const QString status = model->statusText();
    // Covers both an unfiltered list and a list narrowed to one section row. Neither may let
    // Return or keypad Enter run a command.
    for (const char* query : {"", "apps"}) {
        SCOPED_TRACE(query);
        search(palette)->setText(QString::fromLatin1(query));
        search(palette)->setFocus();
        QTest::keyClick(search(palette), Qt::Key_Return);
        QTest::keyClick(search(palette), Qt::Key_Enter);
        // Lets any queued reaction to the keys run before the state is checked.
        QApplication::processEvents();
        EXPECT_TRUE(palette->isVisible());
        EXPECT_TRUE(model->isCommandPalettePresented());
        EXPECT_EQ(model->chats().size(), chats);
        EXPECT_EQ(model->selectedSection(), PindrelSection::chats);
        EXPECT_EQ(model->statusText(), status);
    }
}

TEST_F(CommandPaletteTest, ARowRunsItsCommandAndCloses)
{
    openWindow();
    const struct {
        const char* row;
        PindrelSection section;
        // Settings is the one case whose status text is expected to stay as it was.
        const char* status; // nullptr: unchanged
    } cases[] = {
        {"command-open-machines", PindrelSection::machines, "Machines"},
        {"command-open-apps", PindrelSection::apps, "Apps"},
        {"command-open-settings", PindrelSection::settings, nullptr},
        {"command-open-tasks", PindrelSection::tasks, "Tasks"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.row);
        // Resetting to chats before each case makes a section change observable even when an
        // earlier case moved elsewhere.
        model->select(PindrelSection::chats);
        const QString status = model->statusText();
        CommandPaletteView* palette = openPalette();
        ASSERT_NE(palette, nullptr);
        QTest::mouseClick(palette->findChild<CommandRow*>(QLatin1String(item.row)), Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_EQ(model->selectedSection(), item.section);
        EXPECT_EQ(model->statusText(), item.status ? QString::fromLatin1(item.status) : status);
        EXPECT_FALSE(model->isCommandPalettePresented());
        // Closing must also drop the palette widget from the content, not just clear the model
        // flag.
        EXPECT_EQ(content().commandPalette(), nullptr);
        // The page behind has changed.
        EXPECT_EQ(content().pageSection(), item.section);
    }

    // Starting from assets shows that "New Chat" also switches the section back to chats. The new
    // chat is expected first in the list and selected.
    model->select(PindrelSection::assets);
    const qsizetype chats = model->chats().size();
    CommandPaletteView* palette = openPalette();
    QTest::mouseClick(palette->findChild<CommandRow*>(QStringLiteral("command-new-chat")), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(model->chats().size(), chats + 1);
    EXPECT_EQ(model->selectedChatID(), model->chats().first().id);
    EXPECT_EQ(model->selectedSection(), PindrelSection::chats);
    EXPECT_EQ(model->statusText(), QStringLiteral("New session created"));
    EXPECT_FALSE(model->isCommandPalettePresented());
}

// Escape runs nothing; the next palette starts with an empty search field.
TEST_F(CommandPaletteTest, EscapeClosesAndTheNextPaletteStartsEmpty)
{
    openWindow();
    const QString status = model->statusText();
    const qsizetype chats = model->chats().size();
    CommandPaletteView* palette = openPalette();
    QTest::keyClicks(search(palette), QStringLiteral("apps"));
    QTest::keyClick(search(palette), Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_FALSE(model->isCommandPalettePresented());
    EXPECT_EQ(model->selectedSection(), PindrelSection::chats);
    EXPECT_EQ(model->chats().size(), chats);
    EXPECT_EQ(model->statusText(), status);

    // A fresh palette must not keep the "apps" text typed before Escape, so all seven rows show
    // again.
    CommandPaletteView* again = openPalette();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(search(again)->text().isEmpty());
    EXPECT_EQ(again->visibleRows().size(), 7);
}

} // namespace
} // namespace pindrel::test
