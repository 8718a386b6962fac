// The chat page as a reviewer sees it: mid-run and finished, with realistic content, written to
// build/test/screenshots/.
#include "ChatPageSupport.h"

#include "WebPageSupport.h"

#include "support/Screenshots.h"
#include "ui/AppPreviewPane.h"
#include "ui/LiveRunView.h"
#include "ui/LocalAppWebView.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace pindrel::test {
namespace {

// This is the final answer, sent as item_4 after the pause. Its three paragraphs fill the finished
// picture with realistic text.
const QString answer = QStringLiteral(
    "I built a small snake game in snake-game/index.html.\n\n"
    "Arrow keys steer the snake; each apple adds a segment and ten points. The speed rises every fifty "
    "points, and the best score stays in local storage, so it survives a reload.\n\n"
    "Press Space to pause. Everything is plain HTML, CSS and one script, with no outside assets.");

class ChatPageScreenshots : public ChatPageFixture {};

// One Codex run is pictured twice: once while the harness waits between its two stages, and once
// after it ends and its app has been published.
TEST_F(ChatPageScreenshots, RunningAndFinished)
{
    // These are the records printed before the pause: thread and turn start, a reasoning item, an
    // ls that completes, a write command (item_2) that starts but does not finish, and an interim
    // agent message. Together they give the running picture two tool rows, one still running, plus
    // some text, which is exactly what the wait below checks for.
    const QStringList before = {
        R"({"type":"thread.started","thread_id":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"})",
        R"({"type":"turn.started"})",
        codexItem("item.completed", {{"id", "item_0"}, {"type", "reasoning"},
                                     {"text", "The user wants a snake game. I will look at the folder, then write one "
                                              "index.html with a canvas, the game loop and a score line."}}),
        codexItem("item.started", {{"id", "item_1"}, {"type", "command_execution"}, {"command", "ls -la"},
                                   {"aggregated_output", ""}, {"status", "in_progress"}}),
        codexItem("item.completed", {{"id", "item_1"}, {"type", "command_execution"}, {"command", "ls -la"},
                                     {"aggregated_output", "total 8\ndrwx------ 2 user user 4096 .\ndrwx------ 5 user user 4096 ..\n"},
                                     {"exit_code", 0}, {"status", "completed"}}),
        codexItem("item.started", {{"id", "item_2"}, {"type", "command_execution"},
                                   {"command", "mkdir -p snake-game && cat > snake-game/index.html"},
                                   {"aggregated_output", ""}, {"status", "in_progress"}}),
        codexItem("item.completed", {{"id", "item_3"}, {"type", "agent_message"},
                                     {"text", "I am writing the game into snake-game/index.html: a 20 by 20 grid on a "
                                              "canvas, arrow keys to steer, and a score line above it."}}),
    };
    // After release(), item_2 completes, the answer arrives, and turn.completed ends the turn with
    // token usage.
    const QStringList after = {
        codexItem("item.completed", {{"id", "item_2"}, {"type", "command_execution"},
                                     {"command", "mkdir -p snake-game && cat > snake-game/index.html"},
                                     {"aggregated_output", ""}, {"exit_code", 0}, {"status", "completed"}}),
        codexItem("item.completed", {{"id", "item_4"}, {"type", "agent_message"}, {"text", answer}}),
        R"({"type":"turn.completed","usage":{"input_tokens":1200,"output_tokens":900}})",
    };
    // The extra shell text comes first in the script and really writes snake-game/index.html. That
    // gives the finished page an app to preview, while the JSONL records only describe the write.
    scriptPaused(HarnessKind::codex, before, after,
                 QStringLiteral("mkdir -p snake-game && printf '<!doctype html><html><head><title>Snake</title></head>"
                                "<body style=\"margin:0;background:#14532d;color:#f0fdf4;font:18px sans-serif\">"
                                "<p style=\"padding:12px 16px;margin:0\">Score 40 · Best 120</p>"
                                "<div style=\"margin:0 16px;height:320px;background:#166534;border-radius:8px;position:relative\">"
                                "<div style=\"position:absolute;left:80px;top:120px;width:96px;height:16px;background:#bbf7d0\"></div>"
                                "<div style=\"position:absolute;left:240px;top:200px;width:16px;height:16px;border-radius:8px;background:#ef4444\"></div>"
                                "</div></body></html>' > snake-game/index.html"));

    auto model = makeRunModel();
    model->selectAIModel(HarnessKind::codex, QStringLiteral("gpt-5.1-codex"));
    auto page = showPage(*model, {1000, 720});
    model->setComposerText(QStringLiteral("Build a snake game with arrow keys, a score and a pause key"));
    model->sendMessage();
    const QUuid chatID = *model->selectedChatID();
    // The running picture waits for both tool rows (ls and the write) and for the interim text to
    // reach the run state.
    ASSERT_TRUE(waitUntil([&] {
        const ChatRunState* state = model->runState(chatID);
        return state && state->tools.size() == 2 && !state->text.isEmpty();
    }));
    // The fake clock moves 23 seconds and the live card is ticked, so the elapsed time it shows is
    // refreshed before the picture. If no card is found, the picture is taken anyway.
    clock.advance(std::chrono::seconds(23));
    settle();
    if (auto* card = page->findChild<LiveRunView*>())
        card->tick();
    settle();
    EXPECT_FALSE(saveScreenshot(*page, QStringLiteral("chat-page-running")).isEmpty());

    // release() creates the marker file that the harness script polls for every 0.02 s. Once the
    // file exists, the script prints the after lines and exits.
    release();
    // Another 19 seconds pass, making 42 seconds of fake time since the first advance.
    clock.advance(std::chrono::seconds(19));
    ASSERT_TRUE(waitUntil([&] { return !model->isChatRunning(chatID); }));
    // Publication is awaited so the preview pane exists for the app that the extra script wrote.
    model->waitForAppPublication();
    settle();
    // The app in the preview has loaded and drawn.
    auto* preview = page->findChild<AppPreviewPane*>();
    ASSERT_NE(preview, nullptr);
    ASSERT_NE(preview->webView(), nullptr);
    QWebEnginePage& app = *preview->webView()->page();
    // location.protocol includes its colon, so a page served over the pindrel-app scheme that has
    // finished loading gives "pindrel-app:" + "complete" = "pindrel-app:complete". Any other
    // scheme or an unfinished load keeps the wait going until kPageLimitMs.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return evaluate(app, QStringLiteral("location.protocol + document.readyState")).toString() == QStringLiteral("pindrel-app:complete"); },
        kPageLimitMs));
    // The promise resolves only after two animation frames, so the app has drawn at least one
    // frame after loading before the picture is saved. The helper is expected to report that
    // result with an "ok:" prefix.
    EXPECT_EQ(pindrel::test::settle(app, QStringLiteral("new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done('drawn'))))")),
              QStringLiteral("ok:drawn"));
    EXPECT_FALSE(saveScreenshot(*page, QStringLiteral("chat-page-finished")).isEmpty());
}

} // namespace
} // namespace pindrel::test
