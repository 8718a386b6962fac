// Pictures of the main views on a model with a dozen chats, written to build/test/screenshots/ for
// a reviewer to look at. One test per view; a view's test shows the window as a user would see it.
#include "WindowFixture.h"

#include "WebPageSupport.h"

#include "support/FolderFixture.h"
#include "support/Screenshots.h"
#include "ui/AppPreviewPane.h"
#include "ui/AppsLibraryView.h"
#include "ui/CommandPaletteView.h"
#include "ui/LocalAppWebView.h"

#include <QLineEdit>

namespace pindrel::test {
namespace {

using Screenshot = WindowFixture;

TEST_F(Screenshot, MainWindow)
{
    openWindow();
    // An empty result from saveScreenshot counts as a failure to write the picture.
    EXPECT_FALSE(saveScreenshot(*window, QStringLiteral("main-window"), QSize(1180, 760)).isEmpty());
}

TEST_F(Screenshot, MainWindowWithCommandPalette)
{
    openWindow();
    // The window is resized before the palette opens, so the sheet is laid out in a window of its
    // final size.
    window->resize(1180, 760);
    model->showCommandPalette();
    CommandPaletteView* palette = content().commandPalette();
    ASSERT_NE(palette, nullptr);
    EXPECT_FALSE(saveSheetScreenshot(*window, *palette, QStringLiteral("main-window-command-palette")).isEmpty());

    // Typing into the palette's search field filters its list before the second picture is taken.
    palette->findChild<QLineEdit*>(QStringLiteral("command-palette-search"))->setText(QStringLiteral("as"));
    EXPECT_FALSE(saveSheetScreenshot(*window, *palette, QStringLiteral("main-window-command-palette-search")).isEmpty());
}

TEST_F(Screenshot, TasksPlaceholder)
{
    openWindow();
    // Selecting the Tasks section shows its page in the window before the picture is taken.
    model->select(PindrelSection::tasks);
    EXPECT_FALSE(saveScreenshot(*window, QStringLiteral("main-window-tasks"), QSize(1180, 760)).isEmpty());
}

// A Breakout game as a harness would leave it: a canvas with bricks, a paddle and a ball, drawn as
// soon as the page loads.
const QByteArray kBreakoutPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Breakout</title>
<style>
  body { margin: 0; background: #0f172a; color: #e2e8f0; font: 15px system-ui, sans-serif; display: flex;
         flex-direction: column; align-items: center; }
  header { display: flex; gap: 28px; padding: 14px 0 10px; }
  canvas { background: #111827; border-radius: 10px; box-shadow: 0 8px 30px rgba(0,0,0,.45); }
  .power { color: #facc15; }
</style></head>
<body>
<header><span>Score <b id="score">1240</b></span><span>Lives <b>3</b></span>
  <span class="power">Power-up: wide paddle 7s</span></header>
<canvas id="game" width="560" height="420"></canvas>
<script>
  const canvas = document.getElementById('game');
  const context = canvas.getContext('2d');
  const colours = ['#ef4444', '#f97316', '#facc15', '#22c55e', '#3b82f6', '#a855f7'];
  colours.forEach((colour, row) => {
    for (let column = 0; column < 10; column++) {
      if ((row * 7 + column * 3) % 11 === 0) continue;
      context.fillStyle = colour;
      context.beginPath();
      context.roundRect(20 + column * 52, 30 + row * 24, 46, 18, 4);
      context.fill();
    }
  });
  context.fillStyle = '#e2e8f0';
  context.beginPath(); context.roundRect(200, 390, 140, 12, 6); context.fill();
  context.fillStyle = '#f8fafc';
  context.beginPath(); context.arc(300, 300, 8, 0, Math.PI * 2); context.fill();
  context.fillStyle = '#facc15';
  context.beginPath(); context.arc(120, 250, 9, 0, Math.PI * 2); context.fill();
</script>
</body></html>
)";

TEST_F(Screenshot, AppsLibraryWithARunningApp)
{
    // The apps of the sample chats: most built, one still without its page.
    const QString apps = support() + QStringLiteral("/workspace/apps");
    const struct {
        const char* id;
        long changedAt;
        bool built;
    } published[] = {
        {"breakout", 900, true},         {"pomodoro-timer", 800, true}, {"budget-tracker", 700, true},
        {"markdown-notes", 600, false},  {"weather-dashboard", 500, true}, {"tetris", 400, true},
    };
    // Each app gets a folder under the support workspace. Built apps get an index.html, and the
    // unbuilt one gets only notes.md, so it has no page to show.
    for (const auto& app : published) {
        const QString folder = apps + QLatin1Char('/') + QLatin1String(app.id);
        const QString page = folder + (app.built ? QStringLiteral("/index.html") : QStringLiteral("/notes.md"));
        // Only breakout gets the canvas page; every other app gets a minimal HTML document.
        writeFile(page, QByteArray(app.id) == "breakout" ? kBreakoutPage : QByteArray("<!doctype html><title>app</title>"));
        // The page and its folder get the same fixed time, so the apps' order by time is the same
        // on every run; breakout, at 900, is the newest.
        setModified(page, app.changedAt);
        setModified(folder, app.changedAt);
    }
    openWindow();
    // Opening breakout selects it, so the library's preview pane shows its page.
    model->openApp(QStringLiteral("breakout"));
    auto* library = find<AppsLibraryView>(QStringLiteral("apps-library"));
    ASSERT_NE(library, nullptr);
    ASSERT_NE(library->previewPane(), nullptr);
    LocalAppWebView* webView = library->previewPane()->webView();
    ASSERT_NE(webView, nullptr);
    // The window is resized once the preview pane exists, so the page loads at the size the
    // picture uses.
    window->resize(1180, 760);
    // The page has loaded and drawn its first frames.
    QWebEnginePage& page = *webView->page();
    // The check joins the protocol and the ready state into one string. A page that is still
    // loading, or that sits on another scheme, fails until the timeout runs out.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return evaluate(page, QStringLiteral("location.protocol + document.readyState")).toString()
                == QStringLiteral("pindrel-app:complete");
        },
        kPageLimitMs));
    // Waiting two animation frames lets the canvas drawn during load reach the screen. The
    // expected "ok:drawn" is the promise's value after settle's "ok:" prefix.
    EXPECT_EQ(settle(page, QStringLiteral("new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done('drawn'))))")),
              QStringLiteral("ok:drawn"));
    EXPECT_FALSE(saveScreenshot(*window, QStringLiteral("apps-library"), QSize(1180, 760)).isEmpty());
}

} // namespace
} // namespace pindrel::test
