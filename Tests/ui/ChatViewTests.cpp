/*
 * Checks the chat page against a real run model: the empty state, the starter prompts, where the
 * app preview appears depending on page width, how the preview follows app versions, when the
 * conversation scrolls, the run header with Stop and retry, and a whole keyboard-driven turn. Each
 * test builds its model with makeRunModel() and its page with showPage(), storing both in the
 * fixture. Harness output is scripted in stages that the harness prints one at a time, each after
 * a release(). The usual pattern is to wait on the model's run state with waitUntil, then call
 * settle() so the widgets catch up before anything is checked.
 */
#include "ChatPageSupport.h"

#include "ui/ComposerView.h"
#include "ui/ElidedLabel.h"
#include "ui/LiveRunView.h"
#include "ui/MessageBubble.h"
#include "ui/PlainTextView.h"
#include "ui/ToolActivityRow.h"

#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>
#include <QToolButton>

#include <thread>

namespace pindrel::test {
namespace {

class ChatViewTest : public ChatPageFixture {
protected:
    // A release marker is written before teardown, so a harness script still waiting between
    // stages can finish. If nothing is waiting, the file goes unused.
    void TearDown() override
    {
        release();
        ChatPageFixture::TearDown();
    }
    QScrollBar* scroll() { return page->conversation()->verticalScrollBar(); }
    // The label's full text is compared rather than what it displays, since the displayed text may
    // be cut short to fit.
    QString title() { return child<ElidedLabel>(*page, QStringLiteral("chat-title"))->fullText(); }
    // Returns false both when no widget has the name and when the widget exists but is hidden, so
    // callers cannot tell those two cases apart.
    bool shown(const char* name)
    {
        QWidget* widget = page->findChild<QWidget*>(QLatin1String(name));
        return widget && widget->isVisible();
    }
    QToolButton* toggle() { return child<QToolButton>(*page, QStringLiteral("toggle-app-preview")); }
    MessageBubble* bubbleFor(const QUuid& messageID)
    {
        // Bubbles are keyed in the conversation by the message's ID written without braces.
        return qobject_cast<MessageBubble*>(page->conversation()->widgetFor(messageID.toString(QUuid::WithoutBraces)));
    }
    // Links the selected chat to a runnable app "snake" with its preview flag set.
    void linkApp(bool runnable = true)
    {
        // The app is created and published before the chat is pointed at it. The chat is then
        // edited as a copy and written back through setSelectedChat. Passing false makes an app
        // that cannot be run.
        makeApp(QStringLiteral("snake"), runnable);
        model->refreshWorkspaceApps();
        model->waitForAppPublication();
        settle();
        ChatSession chat = *model->selectedChat();
        chat.appID = QStringLiteral("snake");
        chat.isPreviewExpanded = true;
        model->setSelectedChat(chat);
        settle();
    }

    // page is declared after model, so it is destroyed first, while the model it was built on
    // still exists.
    std::unique_ptr<PindrelModel> model;
    std::unique_ptr<ChatView> page;
};

TEST_F(ChatViewTest, WithoutAChatItOffersToStartOne)
{
    model = makeRunModel();
    // With no chat selected, the page shows its empty state, but the composer stays.
    model->setSelectedChatID(std::nullopt);
    page = showPage(*model);
    EXPECT_TRUE(shown("chat-empty"));
    EXPECT_FALSE(shown("chat-messages"));
    EXPECT_EQ(child<QLabel>(*page, QStringLiteral("unavailable-title"))->text(), QStringLiteral("Start a Chat"));
    EXPECT_EQ(child<QLabel>(*page, QStringLiteral("unavailable-description"))->text(),
              QStringLiteral("Describe what you want to build."));
    EXPECT_EQ(title(), QStringLiteral("Chat"));
    EXPECT_FALSE(shown("chat-run-chip"));
    EXPECT_FALSE(shown("chat-editing"));
    EXPECT_FALSE(shown("toggle-app-preview"));
    EXPECT_TRUE(shown("composer-field")) << "the composer stays";

    // The chat count is taken before the click, so the new chat shows up as exactly one more.
    const qsizetype chats = model->chats().size();
    child<QPushButton>(*page, QStringLiteral("empty-new-chat"))->click();
    settle();
    EXPECT_EQ(model->chats().size(), chats + 1);
    EXPECT_TRUE(shown("chat-messages"));
    EXPECT_EQ(title(), QStringLiteral("New Chat"));
}

// A new chat shows its welcome, then the starters; a starter replaces the draft, focuses the composer
// and sends nothing; the starters last until the first user message.
TEST_F(ChatViewTest, StartersUntilTheFirstUserMessage)
{
    // Both stages are empty, so the pi run started by sendMessage below prints nothing and waits
    // on its marker until TearDown releases it.
    scriptPaused(HarnessKind::pi, {}, {});
    model = makeRunModel();
    page = showPage(*model);
    // A new chat holds only the welcome message; the count of 1 checked below relies on this.
    const ChatMessage welcome = model->selectedChat()->messages.first();
    MessageBubble* first = bubbleFor(welcome.id);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->findChild<PlainTextView*>(QStringLiteral("message-text"))->toPlainText(), PindrelModel::welcomeText);
    QWidget* starters = page->conversation()->widgetFor(QStringLiteral("starters"));
    ASSERT_TRUE(starters && starters->isVisible());
    EXPECT_GT(starters->y(), first->y());

    model->setComposerText(QStringLiteral("something typed"));
    // Focus is moved to the title first, so the check that a starter moves focus to the composer
    // cannot pass by chance.
    page->findChild<QWidget*>(QStringLiteral("chat-title"))->setFocus();
    child<QPushButton>(*page, QStringLiteral("starter-create-game"))->click();
    // The starter replaces "something typed" outright instead of appending to it.
    EXPECT_EQ(model->composerText(), QStringLiteral("Build a simple game where "));
    EXPECT_EQ(page->composer()->field()->toPlainText(), QStringLiteral("Build a simple game where "));
    EXPECT_EQ(page->window()->focusWidget(), page->composer()->field());
    EXPECT_EQ(model->selectedChat()->messages.size(), 1) << "a starter sends nothing";
    child<QPushButton>(*page, QStringLiteral("starter-build-app"))->click();
    EXPECT_EQ(model->composerText(), QStringLiteral("Build an app that "));

    // Assistant and system messages keep them; a user message ends them.
    ChatSession chat = *model->selectedChat();
    // A system message is added directly to the chat; this keeps the starters, as the check below
    // shows.
    chat.messages.append(message(ChatMessage::Role::system, QStringLiteral("Pi failed")));
    model->setSelectedChat(chat);
    settle();
    EXPECT_TRUE(page->conversation()->keys().contains(QStringLiteral("starters")));
    // The draft sent here is the second starter's text, "Build an app that ", which becomes the
    // first user message and removes the starters.
    model->sendMessage();
    settle();
    EXPECT_FALSE(page->conversation()->keys().contains(QStringLiteral("starters")));
}

// At 880 points and wider the preview sits beside the conversation, below that in a sheet. Widening the
// page moves the preview inline and keeps it on; only closing it turns it off.
TEST_F(ChatViewTest, PreviewInlineFrom880PointsElseInASheet)
{
    model = makeRunModel();
    // The page is exactly inlinePreviewWidth wide, so this width still counts as inline: the
    // boundary is inclusive.
    page = showPage(*model, {ChatView::inlinePreviewWidth, 700});
    linkApp();
    ASSERT_TRUE(model->isChatPreviewPresented());
    EXPECT_TRUE(shown("chat-editing"));
    EXPECT_EQ(child<QLabel>(*page, QStringLiteral("chat-editing"))->text(), QStringLiteral("Editing snake"));
    ASSERT_NE(page->inlinePreview(), nullptr);
    // Index 1 in the splitter places the preview to the right of the conversation.
    EXPECT_EQ(child<QSplitter>(*page, QStringLiteral("chat-split"))->indexOf(page->inlinePreview()), 1);
    EXPECT_EQ(page->previewSheet(), nullptr);
    EXPECT_EQ(toggle()->property("symbol").toString(), QStringLiteral("sidebar.right"));
    EXPECT_EQ(toggle()->toolTip(), QStringLiteral("Hide preview"));
    EXPECT_EQ(toggle()->accessibleName(), QStringLiteral("Toggle app preview"));

    // One point narrower than the threshold moves the preview into a window-modal sheet, and the
    // preview stays presented.
    page->resize(ChatView::inlinePreviewWidth - 1, 700);
    settle();
    EXPECT_EQ(page->inlinePreview(), nullptr);
    QDialog* sheet = page->previewSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_GE(sheet->width(), 620);
    EXPECT_GE(sheet->height(), 540);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(model->isChatPreviewPresented());

    // Widening back to the threshold removes the sheet and rebuilds the inline pane.
    page->resize(ChatView::inlinePreviewWidth, 700);
    settle();
    EXPECT_EQ(page->previewSheet(), nullptr);
    EXPECT_NE(page->inlinePreview(), nullptr);
    EXPECT_TRUE(model->isChatPreviewPresented()) << "moving inline keeps the preview on";

    // Closing the sheet by any means turns the preview off.
    page->resize(700, 700);
    settle();
    ASSERT_NE(page->previewSheet(), nullptr);
    // reject() closes the sheet the same way Escape would, and the preview flag follows it.
    page->previewSheet()->reject();
    settle();
    EXPECT_FALSE(model->isChatPreviewPresented());
    EXPECT_EQ(page->previewSheet(), nullptr);
    EXPECT_EQ(toggle()->property("symbol").toString(), QStringLiteral("play.rectangle"));
    EXPECT_EQ(toggle()->toolTip(), QStringLiteral("Show app preview"));

    // The page is still 700 wide, so turning the preview back on brings the sheet again, not the
    // inline pane.
    toggle()->click();
    settle();
    EXPECT_TRUE(model->isChatPreviewPresented());
    ASSERT_NE(page->previewSheet(), nullptr);
    child<QToolButton>(*page->previewSheet(), QStringLiteral("close-preview"))->click();
    settle();
    EXPECT_FALSE(model->isChatPreviewPresented());
    EXPECT_EQ(page->previewSheet(), nullptr);

    // The inline pane's own close control.
    page->resize(1100, 700);
    // The page is 1100 wide here, so the toggle brings back the inline pane.
    toggle()->click();
    settle();
    ASSERT_NE(page->inlinePreview(), nullptr);
    child<QToolButton>(*page->inlinePreview(), QStringLiteral("close-preview"))->click();
    settle();
    EXPECT_FALSE(model->isChatPreviewPresented());
    EXPECT_EQ(page->inlinePreview(), nullptr);
}

TEST_F(ChatViewTest, AChatWithoutARunnableAppShowsNoPreview)
{
    model = makeRunModel();
    page = showPage(*model, {1100, 700});
    linkApp(false);
    // The chat's preview flag stays set, but without a runnable app no toggle, label, pane or
    // sheet appears at any width.
    EXPECT_TRUE(model->selectedChat()->isPreviewExpanded.value_or(false));
    EXPECT_FALSE(shown("toggle-app-preview"));
    EXPECT_FALSE(shown("chat-editing"));
    EXPECT_EQ(page->inlinePreview(), nullptr);
    page->resize(700, 700);
    settle();
    EXPECT_EQ(page->previewSheet(), nullptr);
}

// The inline pane is rebuilt when its app gets a new version, and kept while nothing changes.
TEST_F(ChatViewTest, InlinePreviewFollowsTheAppsVersion)
{
    model = makeRunModel();
    page = showPage(*model, {1100, 700});
    linkApp();
    // The QPointer becomes null once the pane is deleted, which lets the test tell a rebuilt pane
    // from a kept one.
    QPointer<QWidget> pane = page->inlinePreview();
    ASSERT_TRUE(pane);
    model->refreshWorkspaceApps();
    model->waitForAppPublication();
    settle();
    EXPECT_EQ(page->inlinePreview(), pane.data()) << "same version, same pane";

    const auto before = model->activeChatApp()->modifiedAt;
    // The file is rewritten until the model reports a new modifiedAt, with a 20 ms sleep between
    // tries, because a single write may not change a timestamp with coarse resolution.
    while (model->activeChatApp()->modifiedAt == before) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        QFile file(appsFolder() + QStringLiteral("/snake/index.html"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("<!doctype html><html><body>v2</body></html>");
        file.close();
        model->refreshWorkspaceApps();
        model->waitForAppPublication();
        settle();
    }
    // Deferred deletions are run first, so a pane removed with deleteLater is really gone before
    // the pointer is checked.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(pane.isNull()) << "a new version loads in a fresh pane";
    EXPECT_NE(page->inlinePreview(), nullptr);
}

// The list moves to the end only when the number of messages or the run's revision changes; a page that
// comes on screen shows the first messages.
TEST_F(ChatViewTest, ScrollsOnlyForANewMessageOrRevision)
{
    // There are three stages. Thread start is printed at once, the interim message after the first
    // release(), and the answer with turn end after the second.
    scriptStages(HarnessKind::codex,
                 {{R"({"type":"thread.started","thread_id":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"})"},
                  {codexItem("item.completed", {{"id", "item_1"}, {"type", "agent_message"}, {"text", "Working on it."}})},
                  {codexItem("item.completed", {{"id", "item_2"}, {"type", "agent_message"}, {"text", "Done."}}),
                   R"({"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":10}})"}});
    model = makeRunModel();
    model->selectHarness(HarnessKind::codex);
    // Two 40-message chats are put in front of the model's chats, and the first one is selected.
    const ChatSession other = longChat(40, QStringLiteral("Other"));
    addChats(*model, {longChat(40), other});
    const QUuid chatID = *model->selectedChatID();
    page = showPage(*model);
    EXPECT_EQ(scroll()->value(), 0) << "nothing scrolls when the page first comes on screen";
    ASSERT_GT(scroll()->maximum(), 0);
    // Fewer than 20 of the 40 bubbles exist, because the list builds only rows near the visible
    // area.
    EXPECT_LT(page->findChildren<MessageBubble*>().size(), 20) << "only what is near the screen is built";

    // A send adds the message and the run state: the list moves to the live card's bottom.
    model->setComposerText(QStringLiteral("Add a title screen"));
    model->sendMessage();
    ASSERT_TRUE(waitUntil([&] {
        const ChatRunState* state = model->runState(chatID);
        // The wait ends once thread.started has been read and the run state holds a native session
        // ID.
        return state && state->nativeSessionID;
    }));
    settle();
    EXPECT_EQ(scroll()->value(), scroll()->maximum());
    QWidget* card = page->conversation()->widgetFor(ChatView::liveKey(chatID));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->objectName(), QStringLiteral("chat-live-run"));
    // geometry().bottom() is the last pixel row, so +1 gives the edge and 20 is the bottom margin.
    // For example, a viewport 600 high needs the card's bottom at row 579.
    EXPECT_EQ(card->geometry().bottom() + 1 + 20, page->conversation()->viewport()->height());

    // The user scrolls up; a change that is neither a message nor a revision leaves the list alone.
    scroll()->setValue(0);
    // Showing the preview and renaming the chat change neither the message count nor the revision,
    // so the scroll stays at 0.
    model->setChatPreviewPresented(true);
    ChatSession renamed = *model->selectedChat();
    renamed.title = QStringLiteral("Renamed");
    model->setSelectedChat(renamed);
    settle();
    EXPECT_EQ(scroll()->value(), 0);

    // An event that raises the revision brings the card's bottom back.
    release();
    ASSERT_TRUE(waitUntil([&] {
        const ChatRunState* state = model->runState(chatID);
        return state && state->text.toString() == QStringLiteral("Working on it.");
    }));
    settle();
    EXPECT_EQ(scroll()->value(), scroll()->maximum());

    // The answer's arrival moves to the last message.
    scroll()->setValue(0);
    // The third stage ends the turn. The live card is replaced by the answer bubble, and the
    // message count grows.
    release();
    ASSERT_TRUE(waitUntil([&] { return !model->isChatRunning(chatID); }));
    settle();
    EXPECT_EQ(page->conversation()->widgetFor(ChatView::liveKey(chatID)), nullptr);
    EXPECT_EQ(scroll()->value(), scroll()->maximum());
    MessageBubble* answer = bubbleFor(model->selectedChat()->messages.last().id);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->geometry().bottom() + 1 + 20, page->conversation()->viewport()->height());

    // Switching to a chat with another message count is a change; to one with the same count is not.
    model->openChat(other.id);
    settle();
    EXPECT_EQ(scroll()->value(), scroll()->maximum());
    // This chat also has 40 messages, the same count as the chat just shown, so opening it does
    // not scroll to the end.
    ChatSession same = longChat(40, QStringLiteral("Same size"));
    model->setChats(QList<ChatSession>{same} + model->chats());
    model->openChat(same.id);
    settle();
    EXPECT_EQ(scroll()->value(), 0);

    // Coming on screen again shows the first messages.
    scroll()->setValue(scroll()->maximum());
    ASSERT_GT(scroll()->value(), 0);
    // Hiding and showing the page again puts it back at the first messages.
    page->hide();
    page->show();
    settle();
    EXPECT_EQ(scroll()->value(), 0);
}

// The header while a run goes on: spinner, phase and Stop; the model button names the AI for the next
// message; stopping ends the run with the partial answer and a system message that offers a retry.
TEST_F(ChatViewTest, RunChipStopAndRetry)
{
    // npm test starts but never completes, and the after stage is empty, so the run stays busy
    // until it is stopped.
    const QStringList before = {
        R"({"type":"thread.started","thread_id":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"})",
        codexItem("item.started", {{"id", "item_1"}, {"type", "command_execution"}, {"command", "npm test"},
                                   {"aggregated_output", ""}, {"status", "in_progress"}}),
    };
    scriptPaused(HarnessKind::codex, before, {});
    model = makeRunModel();
    // With no model name, the detail label shows the harness name, "Codex".
    model->selectAIModel(HarnessKind::codex, QString());
    page = showPage(*model);
    const QUuid chatID = *model->selectedChatID();
    auto* detail = child<ElidedLabel>(*page, QStringLiteral("select-ai-model-detail"));
    EXPECT_EQ(detail->fullText(), QStringLiteral("Codex"));
    EXPECT_EQ(child<ElidedLabel>(*page, QStringLiteral("select-ai-model-name"))->fullText(), model->selectedAIModelName());
    EXPECT_EQ(child<QLabel>(*page, QStringLiteral("select-ai-model-symbol"))->property("symbol").toString(),
              QStringLiteral("terminal"));

    QTest::keyClicks(page->composer()->field(), QStringLiteral("Run the tests"));
    QTest::keyClick(page->composer()->field(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] {
        const ChatRunState* state = model->runState(chatID);
        return state && !state->tools.isEmpty();
    }));
    settle();
    EXPECT_TRUE(shown("chat-run-chip"));
    EXPECT_EQ(child<QLabel>(*page, QStringLiteral("chat-run-phase"))->text(), model->runState(chatID)->phase);
    // During a run, the detail label stops naming the harness and says the choice applies to the
    // next message.
    EXPECT_EQ(detail->fullText(), QStringLiteral("AI for the next message"));
    auto* card = page->findChild<LiveRunView*>();
    ASSERT_NE(card, nullptr);
    ASSERT_EQ(card->findChildren<ToolActivityRow*>().size(), 1);
    EXPECT_EQ(card->findChild<ToolActivityRow*>()->status(), QStringLiteral("Running"));

    // The model picker can still be opened while a run is going on.
    child<QPushButton>(*page, QStringLiteral("select-ai-model"))->click();
    EXPECT_TRUE(model->isAIModelPickerPresented());

    child<QPushButton>(*page, QStringLiteral("stop-run"))->click();
    // The phase reads "Stopping" right after the click, before the run has actually ended.
    EXPECT_EQ(child<QLabel>(*page, QStringLiteral("chat-run-phase"))->text(), QStringLiteral("Stopping"));
    EXPECT_EQ(model->statusText(), QStringLiteral("Stopping Codex…"));
    ASSERT_TRUE(waitUntil([&] { return !model->isChatRunning(chatID); }));
    settle();
    EXPECT_FALSE(shown("chat-run-chip"));
    EXPECT_EQ(detail->fullText(), QStringLiteral("Codex"));
    const QList<ChatMessage> messages = model->selectedChat()->messages;
    ASSERT_GE(messages.size(), 3);
    EXPECT_EQ(messages.last().text, QStringLiteral("Harness run cancelled."));
    // The second-to-last message is the partial answer, and its unfinished tool row now reads
    // "Stopped".
    MessageBubble* partial = bubbleFor(messages.at(messages.size() - 2).id);
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(partial->findChild<ToolActivityRow*>()->status(), QStringLiteral("Stopped"));
    MessageBubble* system = bubbleFor(messages.last().id);
    ASSERT_NE(system, nullptr);
    auto* retry = system->findChild<QPushButton*>(QStringLiteral("try-again"));
    ASSERT_TRUE(retry && retry->isVisible() && retry->isEnabled());
    // Retry sends the last user text again and starts a new run.
    retry->click();
    settle();
    EXPECT_TRUE(model->isChatRunning(chatID));
    EXPECT_EQ(model->selectedChat()->messages.last().text, QStringLiteral("Run the tests"));
    // The retried run waits on a marker that was never released, so it is stopped here and awaited
    // before teardown.
    model->stopSelectedHarness();
    ASSERT_TRUE(waitUntil([&] { return !model->isChatRunning(chatID); }));
}

// A whole turn typed with the keyboard: the live card shows phases, tools and text as they stream; the
// finished answer keeps its tool rows, reasoning and run time.
TEST_F(ChatViewTest, AWholeTurnFromKeysToAnswer)
{
    // The agent text contains angle brackets, an ampersand and asterisks. The checks below show
    // these as literal text, not as markup.
    const QStringList before = {
        R"({"type":"thread.started","thread_id":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"})",
        R"({"type":"turn.started"})",
        codexItem("item.completed", {{"id", "item_0"}, {"type", "reasoning"}, {"text", "Plan: one canvas."}}),
        codexItem("item.started", {{"id", "item_1"}, {"type", "command_execution"}, {"command", "ls"},
                                   {"aggregated_output", ""}, {"status", "in_progress"}}),
        codexItem("item.completed", {{"id", "item_2"}, {"type", "agent_message"}, {"text", "Writing <canvas> & **code**"}}),
    };
    const QStringList after = {
        codexItem("item.completed", {{"id", "item_1"}, {"type", "command_execution"}, {"command", "ls"},
                                     {"aggregated_output", "index.html\n"}, {"exit_code", 0}, {"status", "completed"}}),
        R"({"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":10}})",
    };
    scriptPaused(HarnessKind::codex, before, after);
    model = makeRunModel();
    model->selectHarness(HarnessKind::codex);
    page = showPage(*model);
    const QUuid chatID = *model->selectedChatID();
    QTest::keyClicks(page->composer()->field(), QStringLiteral("Draw a canvas"));
    QTest::keyClick(page->composer()->field(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] {
        const ChatRunState* state = model->runState(chatID);
        return state && !state->text.isEmpty();
    }));
    settle();
    auto* card = page->findChild<LiveRunView*>();
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->findChild<PlainTextView*>(QStringLiteral("live-run-text"))->toPlainText(),
              QStringLiteral("Writing <canvas> & **code**"));
    EXPECT_EQ(card->findChild<ToolActivityRow*>()->status(), QStringLiteral("Running"));
    EXPECT_TRUE(card->findChild<QWidget*>(QStringLiteral("live-run-reasoning"))->isVisible());
    // The chat's title is taken from the first user message.
    EXPECT_EQ(title(), QStringLiteral("Draw a canvas"));

    // 12.9 seconds pass before the run ends, and the answer shows "Run time: 12s": the fraction is
    // dropped, not rounded up.
    clock.advance(std::chrono::milliseconds(12900));
    release();
    ASSERT_TRUE(waitUntil([&] { return !model->isChatRunning(chatID); }));
    settle();
    // Once the run ends, the live card is gone. The finished bubble keeps the tool row, now
    // "Done", and the reasoning.
    EXPECT_EQ(page->findChild<LiveRunView*>(), nullptr);
    MessageBubble* answer = bubbleFor(model->selectedChat()->messages.last().id);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->findChild<PlainTextView*>(QStringLiteral("message-text"))->toPlainText(),
              QStringLiteral("Writing <canvas> & **code**"));
    EXPECT_EQ(answer->findChild<ToolActivityRow*>()->status(), QStringLiteral("Done"));
    EXPECT_NE(answer->findChild<QWidget*>(QStringLiteral("message-reasoning")), nullptr);
    EXPECT_EQ(child<QLabel>(*answer, QStringLiteral("message-run-time"))->text(), QStringLiteral("Run time: 12s"));
}

} // namespace
} // namespace pindrel::test
