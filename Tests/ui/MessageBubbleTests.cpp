/*
 * Tests of the chat message bubble, each built on the run model of the chat page fixture for a
 * message of its selected chat, then probed by finding its child widgets by object name. The tests
 * check labels, geometry, visibility and enabled state, and the model changes that clicking the
 * bubble's buttons causes. append() writes a changed copy of the selected chat back to the model,
 * and bubbles created earlier follow that change: the same button pointers are checked again after
 * later appends and runs. SetUp must run before any helper, because `bubble` and `append` both use
 * `model` and `chatID`.
 */
#include "ChatPageSupport.h"

#include "ui/DisclosureGroup.h"
#include "ui/MessageBubble.h"
#include "ui/PlainTextView.h"
#include "ui/ToolActivityRow.h"

#include <QLabel>
#include <QPushButton>

#include <cmath>
#include <limits>

namespace pindrel::test {
namespace {

class MessageBubbleTest : public ChatPageFixture {
protected:
    // The base fixture is set up first, then the model. chatID dereferences selectedChatID(), so
    // the run model must start with a chat selected.
    void SetUp() override
    {
        ChatPageFixture::SetUp();
        model = makeRunModel();
        chatID = *model->selectedChatID();
    }
    // A bubble for a message of the selected chat, laid out at `width`.
    std::unique_ptr<MessageBubble> bubble(const ChatMessage& shown, int width = 700)
    {
        // The bubble reads the model and the chat ID when it is constructed and as the model
        // changes, so `model` must outlive every bubble returned here.
        auto view = std::make_unique<MessageBubble>(*model, shown, chatID);
        view->resize(width, view->heightForWidth(width));
        view->show();
        settle();
        // The height is asked for again once the shown bubble has settled, so its final size
        // follows the layout as it stands after showing.
        view->resize(width, view->heightForWidth(width));
        settle();
        return view;
    }
    // Appends messages to the selected chat.
    void append(const QList<ChatMessage>& messages)
    {
        // The chat is copied, extended and stored back through setSelectedChat, so bubbles already
        // on screen see the new last message, as SystemMessageActions relies on.
        ChatSession chat = *model->selectedChat();
        chat.messages += messages;
        model->setSelectedChat(chat);
    }
    // Collects the texts of child buttons whose own hidden flag is clear, in findChildren order.
    // Tests compare this list as a whole, so a button's position in it matters.
    static QStringList buttonTitles(const QWidget& view)
    {
        QStringList titles;
        for (QPushButton* button : view.findChildren<QPushButton*>()) {
            if (!button->isHidden())
                titles.append(button->text());
        }
        return titles;
    }

    std::unique_ptr<PindrelModel> model;
    QUuid chatID;
};

TEST_F(MessageBubbleTest, UserOnTheTrailingSideOthersOnTheLeading)
{
    const struct {
        ChatMessage::Role role;
        const char* label;
        bool trailing;
    } cases[] = {
        {ChatMessage::Role::user, "You", true},
        {ChatMessage::Role::assistant, "Pindrel", false},
        {ChatMessage::Role::system, "Pindrel", false},
    };
    for (const auto& c : cases) {
        auto view = bubble(message(c.role, QStringLiteral("Short")));
        QWidget* frame = view->findChild<QWidget*>(QStringLiteral("message-bubble-frame"));
        EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("message-role"))->text(), QLatin1String(c.label));
        // System bubbles are left out of the width check; only the side they sit on is tested.
        if (c.role != ChatMessage::Role::system) {
            EXPECT_LT(frame->width(), 200) << "as wide as its content";
        }
        if (c.trailing) {
            // QRect::right() is x + width - 1, so a bubble flush with the trailing edge of a
            // 700-wide view has right() == 699.
            EXPECT_EQ(frame->geometry().right(), view->width() - 1);
        } else {
            EXPECT_EQ(frame->x(), 0);
        }
    }
    // A long text fills the row up to the 90-point gap on the far side.
    auto wide = bubble(message(ChatMessage::Role::assistant, QStringLiteral("word ").repeated(400)));
    // The wide frame's width is the bubble's 700 less farSideGap, so the frame never reaches the
    // far side.
    EXPECT_EQ(wide->findChild<QWidget*>(QStringLiteral("message-bubble-frame"))->width(), 700 - MessageBubble::farSideGap);
}

TEST_F(MessageBubbleTest, RunTimeLine)
{
    // A line is shown only for a finite, plausible value. The seconds are cut to whole numbers,
    // not rounded: 12.9 gives "12s" and 0.4 gives "0s".
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::optional<double> seconds;
        const char* text; // null: no line
    } cases[] = {
        {12.9, "Run time: 12s"},
        {0.4, "Run time: 0s"},
        {3600.0, "Run time: 3600s"},
        {std::nullopt, nullptr},
        // Values only an edited state file can hold are not shown.
        {1e300, nullptr},
        {-1e300, nullptr},
        {9223372036854775808.0, nullptr},
        {inf, nullptr},
        {std::nan(""), nullptr},
    };
    for (const auto& c : cases) {
        const auto text = MessageBubble::runTimeText(c.seconds);
        // The failure message prints the seconds, or -1 when there are none.
        EXPECT_EQ(text.has_value(), c.text != nullptr) << c.seconds.value_or(-1);
        if (c.text) {
            EXPECT_EQ(*text, QLatin1String(c.text));
        }
    }
    ChatMessage edited = message(ChatMessage::Role::assistant, QStringLiteral("Answer"));
    // The widget applies the same rule as runTimeText: for a value it rejects, the label is not
    // created at all.
    edited.elapsedSeconds = 1e300;
    auto view = bubble(edited);
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("message-run-time")), nullptr);
    edited.elapsedSeconds = 12.9;
    view = bubble(edited);
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("message-run-time"))->text(), QStringLiteral("Run time: 12s"));
}

// "Try Again" only on the selected chat's last message, disabled while that chat runs; "Change AI
// Model…" on every system message, always enabled.
TEST_F(MessageBubbleTest, SystemMessageActions)
{
    // A run started in this test stays running until release() is called below, which leaves time
    // to look at a bubble while its chat runs.
    scriptPaused(HarnessKind::pi, {}, {});
    const ChatMessage failure = message(ChatMessage::Role::system, QStringLiteral("Pi failed to start."));
    const ChatMessage later = message(ChatMessage::Role::system, QStringLiteral("Harness run cancelled."));
    // After this append, `failure` is the chat's last message, so its retry is shown and enabled.
    append({message(ChatMessage::Role::user, QStringLiteral("Make a clock")), failure});
    auto earlier = bubble(failure);
    auto* tryAgain = earlier->findChild<QPushButton*>(QStringLiteral("try-again"));
    auto* change = earlier->findChild<QPushButton*>(QStringLiteral("change-ai-model"));
    EXPECT_TRUE(tryAgain->isVisible());
    EXPECT_TRUE(tryAgain->isEnabled());

    // This second exchange makes `later` the last message. The earlier bubble's existing button
    // must hide in response.
    append({message(ChatMessage::Role::user, QStringLiteral("Make a clock")), later});
    auto last = bubble(later);
    EXPECT_FALSE(tryAgain->isVisible()) << "no longer the last message";
    EXPECT_TRUE(change->isVisible() && change->isEnabled());
    EXPECT_TRUE(last->findChild<QPushButton*>(QStringLiteral("try-again"))->isVisible());

    // Change AI Model only asks the model to present the picker; it does not change the chat.
    change->click();
    EXPECT_TRUE(model->isAIModelPickerPresented());

    // A retry runs the chat; a system message that ends up last meanwhile offers a disabled retry.
    model->setComposerText(QStringLiteral("half-typed"));
    last->findChild<QPushButton*>(QStringLiteral("try-again"))->click();
    ASSERT_TRUE(model->isSelectedChatRunning());
    EXPECT_EQ(model->selectedChat()->messages.last().text, QStringLiteral("Make a clock"));
    EXPECT_EQ(model->composerText(), QStringLiteral("half-typed"));
    const ChatMessage notice = message(ChatMessage::Role::system, QStringLiteral("Notice"));
    append({notice});
    // The notice is now last while the run is still going, so its retry is shown but disabled.
    // Change AI Model stays enabled.
    auto running = bubble(notice);
    auto* disabled = running->findChild<QPushButton*>(QStringLiteral("try-again"));
    EXPECT_TRUE(disabled->isVisible());
    EXPECT_FALSE(disabled->isEnabled());
    EXPECT_TRUE(running->findChild<QPushButton*>(QStringLiteral("change-ai-model"))->isEnabled());
    release();
    ASSERT_TRUE(waitUntil([&] { return !model->isSelectedChatRunning(); }));
    // The same button pointer is checked: once the run's answer is appended, the notice is no
    // longer last.
    EXPECT_FALSE(disabled->isVisible()) << "the run's answer came after it";

    auto assistant = bubble(message(ChatMessage::Role::assistant, QStringLiteral("Hi")));
    // Assistant messages get no actions container at all, not just hidden buttons.
    EXPECT_EQ(assistant->findChild<QWidget*>(QStringLiteral("message-actions")), nullptr);
}

TEST_F(MessageBubbleTest, PreviewButtonsOpenTheAppBesideTheChat)
{
    // The apps are created, refreshed and published before any bubble is built, so preview buttons
    // can find them.
    makeApp(QStringLiteral("snake"));
    makeApp(QStringLiteral("r&d"));
    model->refreshWorkspaceApps();
    model->waitForAppPublication();
    settle();

    ChatMessage one = message(ChatMessage::Role::assistant, QStringLiteral("Built it."));
    one.appIDs = QStringList{QStringLiteral("snake")};
    auto single = bubble(one);
    // With a single app the button is titled generically. With several apps each button names its
    // app, in the order of appIDs.
    EXPECT_EQ(buttonTitles(*single), QStringList{QStringLiteral("Open preview")});

    ChatMessage two = one;
    two.appIDs = QStringList{QStringLiteral("r&d"), QStringLiteral("snake")};
    auto both = bubble(two);
    // QPushButton reads a single '&' as a mnemonic marker, so the app "r&d" is shown as "r&&d" to
    // keep its ampersand.
    EXPECT_EQ(buttonTitles(*both), (QStringList{QStringLiteral("Preview r&&d"), QStringLiteral("Preview snake")}));

    // Open another chat first: previewing from the bubble links and opens the bubble's chat.
    model->newChat();
    const QList<QPushButton*> buttons = both->findChildren<QPushButton*>(QStringLiteral("open-app-preview"));
    ASSERT_EQ(buttons.size(), 2);
    // buttons[0] belongs to "r&d", the first entry of appIDs.
    buttons[0]->click();
    EXPECT_EQ(model->selectedChatID(), chatID);
    EXPECT_EQ(model->selectedChat()->appID, QStringLiteral("r&d"));
    EXPECT_TRUE(model->isChatPreviewPresented());

    // An app ID the model does not know still gets a preview button. Clicking it only sets a
    // status text.
    ChatMessage missing = one;
    missing.appIDs = QStringList{QStringLiteral("gone")};
    auto stale = bubble(missing);
    stale->findChild<QPushButton*>(QStringLiteral("open-app-preview"))->click();
    EXPECT_EQ(model->statusText(), QStringLiteral("App is not ready for preview"));
}

TEST_F(MessageBubbleTest, AppIssueLeadsToTheAppsSection)
{
    // Runs once with a real issue and once with an empty one, since an empty string still counts
    // as an issue.
    for (const QString& issue : {QStringLiteral("App snake was edited separately. Its files were kept."), QString()}) {
        ChatMessage failed = message(ChatMessage::Role::assistant, QStringLiteral("Done."));
        failed.appIssue = issue;
        failed.appIDs = QStringList{QStringLiteral("snake")};
        auto view = bubble(failed);
        auto* label = view->findChild<QLabel*>(QStringLiteral("message-app-issue"));
        ASSERT_NE(label, nullptr) << "an empty issue counts as present";
        EXPECT_EQ(label->text(), issue);
        // The issue text is drawn in a reddish colour, with a red component above 150.
        EXPECT_EQ(label->palette().color(QPalette::WindowText).red() > 150, true);
        EXPECT_EQ(buttonTitles(*view), (QStringList{QStringLiteral("Open Apps"), QStringLiteral("Open preview")}));
        // The section is reset to Chats first, so the click's switch to Apps is observable on each
        // pass of the loop.
        model->setSelectedSection(PindrelSection::chats);
        view->findChild<QPushButton*>(QStringLiteral("open-apps"))->click();
        EXPECT_EQ(model->selectedSection(), PindrelSection::apps);
        EXPECT_EQ(model->statusText(), QStringLiteral("Apps"));
    }
}

TEST_F(MessageBubbleTest, ReasoningToolsAndTextOfAFinishedTurn)
{
    ChatMessage answer = message(ChatMessage::Role::assistant, QStringLiteral("# Done\n**Markdown** stays as typed."));
    // reasoning is set but empty, which must show no disclosure group.
    answer.reasoning = QString();
    auto plain = bubble(answer);
    EXPECT_EQ(plain->findChild<DisclosureGroup*>(), nullptr) << "empty reasoning shows no group";
    // The text is shown literally, so Markdown markup such as "#" and "**" remains in the plain
    // text.
    EXPECT_EQ(plain->findChild<PlainTextView*>(QStringLiteral("message-text"))->toPlainText(), answer.text);

    answer.reasoning = QStringLiteral("First look at the folder.");
    HarnessToolActivity shell;
    shell.id = QStringLiteral("call-1");
    shell.name = QStringLiteral("Shell");
    // A stopped tool activity appears in its row with the status text "Stopped".
    shell.status = HarnessToolStatus::stopped;
    answer.activities = QList<HarnessToolActivity>{shell};
    auto full = bubble(answer);
    auto* reasoning = full->findChild<DisclosureGroup*>(QStringLiteral("message-reasoning"));
    ASSERT_NE(reasoning, nullptr);
    EXPECT_FALSE(reasoning->isExpanded());
    auto* row = full->findChild<ToolActivityRow*>();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->status(), QStringLiteral("Stopped"));
    // Regions top to bottom: label, reasoning, tools, text.
    EXPECT_LT(full->findChild<QLabel*>(QStringLiteral("message-role"))->y(), reasoning->y());
    EXPECT_LT(reasoning->y(), row->y());
    EXPECT_LT(row->y(), full->findChild<PlainTextView*>(QStringLiteral("message-text"))->y());

    // Publication fills in the apps later; what the user opened stays open.
    row->setExpanded(true);
    reasoning->setExpanded(true);
    answer.appIDs = QStringList{QStringLiteral("snake")};
    // The message is replaced on the same bubble. The widgets are looked up again, so the check
    // holds whether or not the bubble rebuilt them.
    full->setMessage(answer);
    EXPECT_TRUE(full->findChild<ToolActivityRow*>()->isExpanded());
    EXPECT_TRUE(full->findChild<DisclosureGroup*>(QStringLiteral("message-reasoning"))->isExpanded());
    EXPECT_EQ(buttonTitles(*full), QStringList{QStringLiteral("Open preview")});
}

} // namespace
} // namespace pindrel::test
