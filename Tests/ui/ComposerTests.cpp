/*
 * Tests the chat composer on a page shown for a model whose run is scripted to pause. While the
 * model's selected chat is running, Return stays the field's own key and release() lets the run
 * end. Tests type and press keys through QTest on the composer field. They read results back from
 * the model (message count, composerText, running state) and from the field, send button and hint
 * label found on the page. settle() and waitUntil() give queued or delayed work time to land
 * before checks.
 */
#include "ChatPageSupport.h"

#include "ui/ComposerView.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

namespace pindrel::test {
namespace {

class ComposerTest : public ChatPageFixture {
protected:
    // The model and page are built after scriptPaused, so the script is in place before any send
    // starts a run.
    void SetUp() override
    {
        ChatPageFixture::SetUp();
        scriptPaused(HarnessKind::pi, {}, {});
        model = makeRunModel();
        page = showPage(*model);
        field = page->composer()->field();
        send = page->composer()->sendButton();
        hint = child<QLabel>(*page, QStringLiteral("composer-hint"));
    }
    // release() comes before the base TearDown.
    void TearDown() override
    {
        release();
        ChatPageFixture::TearDown();
    }
    // Counts zero when no chat is selected, so tests that clear the selection can still call it.
    qsizetype messageCount() const { return model->selectedChat() ? model->selectedChat()->messages.size() : 0; }
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) { QTest::keyClick(field, Qt::Key(key), modifiers); }

    std::unique_ptr<PindrelModel> model;
    std::unique_ptr<ChatView> page;
    ComposerField* field = nullptr;
    QPushButton* send = nullptr;
    QLabel* hint = nullptr;
};

// Return sends; while the chat runs, typing goes on (Return is the field's own again) and the draft is
// sent with Return once the run has ended.
TEST_F(ComposerTest, ReturnSendsAndWaitsForTheRunToEnd)
{
    // The hint text and the send button's enabled state follow the draft and the run state. A
    // non-blank draft enables send; a running chat disables it and switches the hint.
    EXPECT_EQ(page->window()->focusWidget(), field) << "the page focuses the composer when it comes on screen";
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Message Pindrel…"));
    EXPECT_EQ(hint->text(), QStringLiteral("Enter to send · Shift+Enter for a new line"));
    EXPECT_FALSE(send->isEnabled());
    QTest::keyClicks(field, QStringLiteral("Make a timer"));
    EXPECT_EQ(model->composerText(), QStringLiteral("Make a timer"));
    EXPECT_TRUE(send->isEnabled());
    const qsizetype before = messageCount();
    press(Qt::Key_Return);
    ASSERT_EQ(messageCount(), before + 1);
    EXPECT_EQ(model->selectedChat()->messages.last().text, QStringLiteral("Make a timer"));
    EXPECT_EQ(field->toPlainText(), QString());
    EXPECT_EQ(model->composerText(), QString());
    EXPECT_EQ(hint->text(), QStringLiteral("You can draft your next message while the AI works."));
    EXPECT_FALSE(send->isEnabled());

    // While running, Return inserts a line break just as Shift+Return does. So "then a stopwatch"
    // plus both keys gives two trailing newlines, and nothing is sent.
    QTest::keyClicks(field, QStringLiteral("then a stopwatch"));
    press(Qt::Key_Return);
    press(Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(messageCount(), before + 1) << "no send while the chat runs";
    EXPECT_EQ(field->toPlainText(), QStringLiteral("then a stopwatch\n\n"));
    EXPECT_EQ(model->composerText(), QStringLiteral("then a stopwatch\n\n"));
    EXPECT_FALSE(send->isEnabled());

    release();
    ASSERT_TRUE(waitUntil([&] { return !model->isSelectedChatRunning(); }));
    EXPECT_EQ(hint->text(), QStringLiteral("Enter to send · Shift+Enter for a new line"));
    EXPECT_TRUE(send->isEnabled());
    const qsizetype afterRun = messageCount();
    press(Qt::Key_Return);
    ASSERT_EQ(messageCount(), afterRun + 1);
    // The trailing "\n\n" is dropped from the sent text, so the message is "then a stopwatch".
    EXPECT_EQ(model->selectedChat()->messages.last().text, QStringLiteral("then a stopwatch"));
}

// Return on an empty or blank draft is consumed: nothing is sent and nothing inserted; Shift+Return
// makes a line break and never sends.
TEST_F(ComposerTest, BlankDraftsAndLineBreaks)
{
    const qsizetype before = messageCount();
    press(Qt::Key_Return);
    EXPECT_EQ(field->toPlainText(), QString());
    // Two spaces, Shift+Return and a space give "  \n ", which is blank after trimming. Return is
    // therefore swallowed rather than inserting a newline.
    QTest::keyClicks(field, QStringLiteral("  "));
    press(Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(field, QStringLiteral(" "));
    EXPECT_EQ(model->composerText(), QStringLiteral("  \n "));
    EXPECT_FALSE(send->isEnabled()) << "a draft of spaces and line breaks cannot be sent";
    press(Qt::Key_Return);
    EXPECT_EQ(messageCount(), before);
    EXPECT_EQ(field->toPlainText(), QStringLiteral("  \n "));
    EXPECT_EQ(page->window()->focusWidget(), field);

    field->clear();
    QTest::keyClicks(field, QStringLiteral("first line"));
    press(Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(field, QStringLiteral("second line"));
    EXPECT_EQ(messageCount(), before);
    press(Qt::Key_Return);
    ASSERT_EQ(messageCount(), before + 1);
    EXPECT_EQ(model->selectedChat()->messages.last().text, QStringLiteral("first line\nsecond line"));
}

// Only the first press of Return sends: its repeats reach the field, and Ctrl+Return sends once.
TEST_F(ComposerTest, RepeatsAndModifiers)
{
    QTest::keyClicks(field, QStringLiteral("Draw a cat"));
    const qsizetype before = messageCount();
    // The last constructor argument marks the event as an auto-repeat. Such a repeat is passed to
    // the field and inserts "\n" instead of sending.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), true);
    QApplication::sendEvent(field, &repeat);
    EXPECT_EQ(messageCount(), before) << "a repeat never sends";
    EXPECT_EQ(field->toPlainText(), QStringLiteral("Draw a cat\n"));
    // Ctrl+Return is also the send button's shortcut (which clicks it a moment later): one send.
    press(Qt::Key_Return, Qt::ControlModifier);
    // waitUntil catches the key's own send. settle() then gives the shortcut's later click time to
    // land, so a second send would be counted.
    ASSERT_TRUE(waitUntil([&] { return messageCount() > before; }));
    settle();
    EXPECT_EQ(messageCount(), before + 1);
    // The newline added by the repeat is trimmed from the sent text.
    EXPECT_EQ(model->selectedChat()->messages.last().text, QStringLiteral("Draw a cat"));
    EXPECT_EQ(send->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Return));
    EXPECT_EQ(send->toolTip(), QStringLiteral("Send message"));
}

TEST_F(ComposerTest, FieldGrowsToSevenLinesThenScrolls)
{
    // Text is set through the model, so the field must follow composerText. settle() lets the
    // layout apply the new height before it is read.
    auto heightFor = [&](int lines) {
        QStringList text;
        for (int i = 0; i < lines; ++i)
            text.append(QStringLiteral("line %1").arg(i));
        model->setComposerText(text.join(u'\n'));
        settle();
        return field->height();
    };
    const int one = heightFor(1);
    const int empty = heightFor(0);
    const int three = heightFor(3);
    const int seven = heightFor(7);
    const int twelve = heightFor(12);
    EXPECT_EQ(empty, one) << "never below one line";
    EXPECT_GT(three, one);
    EXPECT_GT(seven, three);
    // Past seven lines the height stops growing and the scroll bar takes over, so 12 lines measure
    // the same as 7.
    EXPECT_EQ(twelve, seven);
    EXPECT_GT(field->verticalScrollBar()->maximum(), 0);
    // Tolerance of one line height, since the single-line height includes the field's margins as
    // well as one line.
    EXPECT_NEAR(seven, 7 * one, one);
}

TEST_F(ComposerTest, EachChatKeepsItsOwnDraft)
{
    const QUuid first = *model->selectedChatID();
    QTest::keyClicks(field, QStringLiteral("draft of the first chat"));
    // A new chat starts with an empty field that still has focus. Each chat's draft comes back
    // when that chat is reopened.
    model->newChat();
    settle();
    EXPECT_EQ(field->toPlainText(), QString());
    EXPECT_EQ(page->window()->focusWidget(), field);
    QTest::keyClicks(field, QStringLiteral("second"));
    const QUuid second = *model->selectedChatID();
    model->openChat(first);
    EXPECT_EQ(field->toPlainText(), QStringLiteral("draft of the first chat"));
    model->openChat(second);
    EXPECT_EQ(field->toPlainText(), QStringLiteral("second"));
}

TEST_F(ComposerTest, WithoutASelectedChatNothingIsKeptOrSent)
{
    // With no chat selected, typed text goes nowhere. Return and a click on send add no message,
    // so every chat keeps only its single welcome message.
    model->setSelectedChatID(std::nullopt);
    settle();
    QTest::keyClicks(field, QStringLiteral("hello"));
    EXPECT_EQ(field->toPlainText(), QString());
    EXPECT_EQ(model->composerText(), QString());
    press(Qt::Key_Return);
    send->click();
    EXPECT_FALSE(send->isEnabled());
    for (const ChatSession& chat : model->chats())
        EXPECT_EQ(chat.messages.size(), 1) << "only the welcome message";
}

} // namespace
} // namespace pindrel::test
