// Pictures of the main views on a model with a dozen chats, written to build/test/screenshots/ for
// a reviewer to look at. One test per view; a view's test shows the window as a user would see it.
#include "WindowFixture.h"

#include "support/Screenshots.h"
#include "ui/CommandPaletteView.h"

#include <QLineEdit>

namespace pindrel::test {
namespace {

using Screenshot = WindowFixture;

TEST_F(Screenshot, MainWindow)
{
    openWindow();
    EXPECT_FALSE(saveScreenshot(*window, QStringLiteral("main-window"), QSize(1180, 760)).isEmpty());
}

TEST_F(Screenshot, MainWindowWithCommandPalette)
{
    openWindow();
    window->resize(1180, 760);
    model->showCommandPalette();
    CommandPaletteView* palette = content().commandPalette();
    ASSERT_NE(palette, nullptr);
    EXPECT_FALSE(saveSheetScreenshot(*window, *palette, QStringLiteral("main-window-command-palette")).isEmpty());

    palette->findChild<QLineEdit*>(QStringLiteral("command-palette-search"))->setText(QStringLiteral("as"));
    EXPECT_FALSE(saveSheetScreenshot(*window, *palette, QStringLiteral("main-window-command-palette-search")).isEmpty());
}

TEST_F(Screenshot, TasksPlaceholder)
{
    openWindow();
    model->select(PindrelSection::tasks);
    EXPECT_FALSE(saveScreenshot(*window, QStringLiteral("main-window-tasks"), QSize(1180, 760)).isEmpty());
}

} // namespace
} // namespace pindrel::test
