/*
 * Tests the main window's sidebar on a model with a dozen chats: the section rows, the New Chat
 * button, the recent-chat rows, and the footer's status text and running dot. The helpers find
 * rows by object name, so recent rows are numbered from 1 in list order. checkedSections collects
 * every checked section row, so a test can prove exactly one is highlighted. Tests act through
 * clicks and key presses, then check the model, the page shown and the saved state.
 */
#include "WindowFixture.h"

#include "ui/SidebarRow.h"
#include "ui/SidebarView.h"
#include "ui/StatusDot.h"

#include <QLabel>

namespace pindrel::test {
namespace {

class SidebarTest : public WindowFixture {
protected:
    SidebarView& sidebar() const { return *content().sidebar(); }
    SidebarRow* row(const QString& name) const { return find<SidebarRow>(name); }
    // Recent rows are named from sidebar-recent-chat-1 upward, and number 1 is the top row.
    SidebarRow* recentRow(int number) const { return row(QStringLiteral("sidebar-recent-chat-%1").arg(number)); }
    QList<SidebarRow*> visibleRecentRows() const
    {
        QList<SidebarRow*> rows;
        // Rows that exist but are hidden are skipped. For example, with three chats only numbers 1
        // to 3 are returned.
        for (int number = 1; number <= SidebarView::recentChatLimit; ++number) {
            if (SidebarRow* found = recentRow(number); found && found->isVisible())
                rows.append(found);
        }
        return rows;
    }
    QList<SidebarRow*> checkedSections() const
    {
        QList<SidebarRow*> checked;
        // Every section row is checked, not just the expected one, so a second highlighted row
        // would show up in the list.
        for (const PindrelSection section : PindrelSections::all) {
            if (sidebar().sectionRow(section)->isChecked())
                checked.append(sidebar().sectionRow(section));
        }
        return checked;
    }
    void setChatTitles(const QStringList& titles)
    {
        // Replaces all chats with new ones in the given order, each created at the model's current
        // time and given its title.
        QList<ChatSession> chats;
        for (const QString& title : titles) {
            ChatSession chat = ChatSession::make(model->now());
            chat.title = title;
            chats.append(chat);
        }
        model->setChats(chats);
    }
};

TEST_F(SidebarTest, ListsTheSectionsWithExactlyTheSelectedOneHighlighted)
{
    openWindow();
    const QStringList titles{QStringLiteral("Chats"), QStringLiteral("Apps"),  QStringLiteral("Assets"),
                             QStringLiteral("Tasks"), QStringLiteral("Devices"), QStringLiteral("Settings")};
    for (const PindrelSection section : PindrelSections::all) {
        SidebarRow* sectionRow = sidebar().sectionRow(section);
        ASSERT_NE(sectionRow, nullptr);
        // The section's integer value indexes the titles list, so Chats has to be value 0 and
        // Settings value 5.
        EXPECT_EQ(sectionRow->title(), titles[static_cast<int>(section)]);
        EXPECT_EQ(sectionRow->symbol(), PindrelSections::symbol(section));
        EXPECT_EQ(sectionRow->objectName(), QStringLiteral("sidebar-section-") + PindrelSections::rawValue(section).toLower());
    }
    for (const PindrelSection section : PindrelSections::all) {
        model->select(section);
        // After each select exactly one row is checked, and it is the selected section's row.
        ASSERT_EQ(checkedSections(), QList<SidebarRow*>{sidebar().sectionRow(section)});
    }
    EXPECT_EQ(find<QLabel>(QStringLiteral("sidebar-workspace-header"))->text(), QStringLiteral("Workspace"));
}

// The rows write the section directly: the status line keeps its text, unlike select().
TEST_F(SidebarTest, ClickingASectionShowsItAndLeavesTheStatusLine)
{
    openWindow();
    const QString status = model->statusText();
    for (const PindrelSection section : {PindrelSection::machines, PindrelSection::apps, PindrelSection::settings,
                                         PindrelSection::chats}) {
        SCOPED_TRACE(PindrelSections::rawValue(section).toStdString());
        QTest::mouseClick(sidebar().sectionRow(section), Qt::LeftButton);
        EXPECT_EQ(model->selectedSection(), section);
        EXPECT_EQ(content().pageSection(), section);
        // Clicking a row leaves the status text as it was.
        EXPECT_EQ(model->statusText(), status);
        EXPECT_EQ(checkedSections(), QList<SidebarRow*>{sidebar().sectionRow(section)});
    }
    // Clicking the highlighted row again keeps it highlighted.
    QTest::mouseClick(sidebar().sectionRow(PindrelSection::chats), Qt::LeftButton);
    EXPECT_EQ(checkedSections(), QList<SidebarRow*>{sidebar().sectionRow(PindrelSection::chats)});
    // flushState writes any pending state, so the saved state reflects the last click.
    model->flushState();
    EXPECT_EQ(savedState(*model).selectedSection, PindrelSection::chats);
}

TEST_F(SidebarTest, NewChatRowIsAButtonNotASelection)
{
    openWindow();
    model->select(PindrelSection::assets);
    const qsizetype before = model->chats().size();
    SidebarRow* newChat = row(QStringLiteral("sidebar-new-chat"));
    ASSERT_NE(newChat, nullptr);
    EXPECT_FALSE(newChat->isCheckable());
    QTest::mouseClick(newChat, Qt::LeftButton);
    // The click adds one chat and switches to Chats even though Assets was showing.
    EXPECT_EQ(model->chats().size(), before + 1);
    EXPECT_EQ(model->selectedSection(), PindrelSection::chats);
    EXPECT_EQ(model->statusText(), QStringLiteral("New session created"));
    // The new chat heads the recent list.
    EXPECT_EQ(recentRow(1)->title(), QStringLiteral("New Chat"));
    EXPECT_EQ(sidebar().recentChatIDs().first(), model->chats().first().id);
}

// A dozen chats: the eight newest get a row, newest first; none of them shows as selected.
TEST_F(SidebarTest, RecentChatsAreTheEightNewest)
{
    openWindow();
    // Twelve chats in the model and eight visible rows; row i shows chats()[i].
    ASSERT_EQ(model->chats().size(), 12);
    const QList<SidebarRow*> rows = visibleRecentRows();
    ASSERT_EQ(rows.size(), 8);
    for (int index = 0; index < 8; ++index) {
        EXPECT_EQ(rows[index]->title(), model->chats()[index].title);
        EXPECT_EQ(rows[index]->symbol(), QStringLiteral("bubble.left"));
        EXPECT_FALSE(rows[index]->isCheckable());
    }
    EXPECT_TRUE(find<QLabel>(QStringLiteral("sidebar-recent-chats-header"))->isVisible());

    // Opening an older chat does not bring it into the list: the list keeps the model's order.
    const QUuid ninth = model->chats()[8].id;
    // The ninth chat stays out of the list after it is opened, so opening a chat does not reorder
    // the list.
    model->openChat(ninth);
    EXPECT_FALSE(sidebar().recentChatIDs().contains(ninth));
}

TEST_F(SidebarTest, RecentListFollowsTheChats)
{
    openWindow();
    struct Case {
        const char* name;
        QStringList titles;
        int rows;
    };
    const Case cases[] = {
        {"none", {}, 0},
        {"one", {QStringLiteral("Only chat")}, 1},
        {"two with the same title", {QStringLiteral("Snake"), QStringLiteral("Snake")}, 2},
        {"nine", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}, 8},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        setChatTitles(item.titles);
        EXPECT_EQ(visibleRecentRows().size(), item.rows);
        EXPECT_EQ(find<QLabel>(QStringLiteral("sidebar-recent-chats-header"))->isVisible(), item.rows > 0);
    }

    // Two chats of the same title are two rows, each opening its own chat.
    setChatTitles({QStringLiteral("Snake"), QStringLiteral("Snake")});
    model->select(PindrelSection::apps);
    // Row 2 opens the second chat and switches from Apps to Chats, so rows with the same title are
    // not confused.
    QTest::mouseClick(recentRow(2), Qt::LeftButton);
    EXPECT_EQ(model->selectedChatID(), model->chats()[1].id);
    EXPECT_EQ(model->selectedSection(), PindrelSection::chats);
    QTest::mouseClick(recentRow(1), Qt::LeftButton);
    EXPECT_EQ(model->selectedChatID(), model->chats()[0].id);
}

// A renamed chat (its first message titles it) shows its new title.
TEST_F(SidebarTest, ARowFollowsItsChatsTitle)
{
    openWindow();
    model->newChat();
    ChatSession chat = *model->selectedChat();
    chat.title = QStringLiteral("Asteroids with a high-score table");
    // The edited copy is written back through setSelectedChat, and the top row takes its new title
    // and accessible name.
    model->setSelectedChat(chat);
    EXPECT_EQ(recentRow(1)->title(), QStringLiteral("Asteroids with a high-score table"));
    EXPECT_EQ(recentRow(1)->accessibleName(), QStringLiteral("Asteroids with a high-score table"));
}

// Opening another recent chat that ran a harness also selects that harness and model.
TEST_F(SidebarTest, OpeningARecentChatSelectsItsHarnessAndModel)
{
    openWindow();
    const ChatSession& codexChat = model->chats()[1];
    // The second chat of the sample set ran Codex, so clicking row 2 must also switch the harness
    // to Codex.
    ASSERT_EQ(codexChat.harnessID, QStringLiteral("codex"));
    QTest::mouseClick(recentRow(2), Qt::LeftButton);
    EXPECT_EQ(model->selectedChatID(), model->chats()[1].id);
    EXPECT_EQ(model->selectedHarness(), HarnessKind::codex);
}

// Titles come from chat records: an "&" is a character, not a keyboard mnemonic for the row.
TEST_F(SidebarTest, AnAmpersandInATitleIsShownAsTyped)
{
    openWindow();
    setChatTitles({QStringLiteral("Selected chat"), QStringLiteral("R&D budget & charts")});
    model->setSelectedChatID(model->chats()[0].id);
    EXPECT_EQ(recentRow(2)->title(), QStringLiteral("R&D budget & charts"));
    EXPECT_EQ(recentRow(2)->accessibleName(), QStringLiteral("R&D budget & charts"));
    // The row's button text is empty, so "&D" in the title cannot act as a mnemonic. Alt+D
    // therefore leaves the first chat selected.
    EXPECT_TRUE(recentRow(2)->text().isEmpty());
    press(Qt::ALT | Qt::Key_D);
    EXPECT_EQ(model->selectedChatID(), model->chats()[0].id);
}

TEST_F(SidebarTest, FooterShowsTheStatusLine)
{
    openWindow();
    auto* status = find<QLabel>(QStringLiteral("sidebar-status-text"));
    EXPECT_EQ(status->text(), QStringLiteral("Native shell ready"));
    // The status is shown as plain text with word wrap, so markup in a status message appears as
    // typed.
    EXPECT_EQ(status->textFormat(), Qt::PlainText);
    EXPECT_TRUE(status->wordWrap());
    model->select(PindrelSection::machines);
    EXPECT_EQ(status->text(), QStringLiteral("Machines"));
    // Pinned below the list.
    EXPECT_GE(find<QWidget>(QStringLiteral("sidebar-footer"))->geometry().top(),
              find<QWidget>(QStringLiteral("sidebar-scroll"))->geometry().bottom());
}

// The dot is blue only while the selected chat runs; a chat running in the background leaves it grey.
TEST_F(SidebarTest, DotIsBlueWhileTheSelectedChatRuns)
{
    // A harness script that sleeps keeps the Pi chat running through every check below.
    script(HarnessKind::pi, QStringLiteral("exec sleep 30"));
    openWindow();
    auto* dot = find<StatusDot>(QStringLiteral("sidebar-status-dot"));
    EXPECT_FALSE(dot->isRunning());
    // The idle colour is recorded so that later states can be compared with it.
    const QColor idle = dot->fillColour();

    const QUuid running = *model->selectedChatID();
    model->setComposerText(QStringLiteral("Add a pause key"));
    model->sendMessage();
    ASSERT_TRUE(model->isChatRunning(running));
    EXPECT_TRUE(dot->isRunning());
    EXPECT_NE(dot->fillColour(), idle);

    // Showing another chat turns the dot back to grey while the first chat keeps running in the
    // background.
    QTest::mouseClick(recentRow(2), Qt::LeftButton);
    EXPECT_NE(model->selectedChatID(), running);
    EXPECT_FALSE(dot->isRunning());
    EXPECT_EQ(dot->fillColour(), idle);

    QTest::mouseClick(recentRow(1), Qt::LeftButton);
    EXPECT_TRUE(dot->isRunning());

    // After the stop, the test waits for the chat to finish running before checking the dot.
    model->stopSelectedHarness();
    ASSERT_TRUE(waitUntil([&] { return !model->isChatRunning(running); }));
    EXPECT_FALSE(dot->isRunning());
}

} // namespace
} // namespace pindrel::test
