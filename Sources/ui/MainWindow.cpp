/*
 * Builds the main window, with its menu commands, a toolbar holding one New Chat action, the
 * content view as central widget and a starting size clamped to the screen. It also reports the
 * first time it is drawn on screen. showEvent installs an event filter on the native window.
 * eventFilter then waits for the first Expose event on that window while it is exposed, removes
 * itself and emits firstPainted on the next pass of the event loop. The two flags keep the filter
 * from being installed twice and stop watching after the first paint.
 */
#include "ui/MainWindow.h"

#include "app/PindrelModel.h"
#include "ui/ContentView.h"
#include "ui/PindrelCommands.h"
#include "ui/SystemSymbol.h"

#include <QAction>
#include <QEvent>
#include <QScreen>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWindow>

namespace pindrel {

MainWindow::MainWindow(PindrelModel& model, QWidget* parent)
    : QMainWindow(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Pindrel"));
    setUnifiedTitleAndToolBarOnMac(true);

    m_commands = new PindrelCommands(m_model, *this);
    // Signal-to-signal connection: a Settings request from the commands is re-emitted as this
    // window's own signal.
    connect(m_commands, &PindrelCommands::settingsRequested, this, &MainWindow::settingsRequested);

    m_toolbar = new QToolBar(QStringLiteral("Toolbar"), this);
    m_toolbar->setObjectName(QStringLiteral("main-toolbar"));
    m_toolbar->setMovable(false);
    m_toolbar->setFloatable(false);
    // Hiding the toggle action keeps the toolbar from being switched off through the context menu.
    m_toolbar->toggleViewAction()->setVisible(false);
    m_toolbar->setIconSize(QSize(18, 18));
    m_toolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    // The button sits at the far end, where a window's primary action goes.
    auto* spacer = new QWidget(m_toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_toolbar->addWidget(spacer);
    // No shortcut here: Ctrl+N belongs to the File menu's command.
    QAction* newChat = m_toolbar->addAction(systemSymbol(u"square.and.pencil"), QStringLiteral("New Chat"));
    newChat->setObjectName(QStringLiteral("toolbar-new-chat"));
    newChat->setToolTip(QStringLiteral("New Chat"));
    // widgetForAction can return null; the button's name and accessible name are set only when a
    // button exists.
    if (QWidget* button = m_toolbar->widgetForAction(newChat)) {
        button->setObjectName(QStringLiteral("toolbar-new-chat-button"));
        button->setAccessibleName(QStringLiteral("New Chat"));
    }
    connect(newChat, &QAction::triggered, this, [this] { m_model.newChat(); });
    addToolBar(Qt::TopToolBarArea, m_toolbar);

    m_content = new ContentView(m_model, this);
    setCentralWidget(m_content);

    QSize size(1180, 760);
    // screen() may be null before the window is placed, and then the default size stands. On a
    // screen with 1280 × 720 available, the size becomes 1180 × 720.
    if (const QScreen* display = screen())
        size = size.boundedTo(display->availableGeometry().size());
    resize(size);
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // m_watchingExposure prevents a second install on a repeated show, and m_painted stops any
    // watching once the first paint has been seen.
    if (!m_watchingExposure && !m_painted) {
        // Without a native window handle nothing is watched yet; a later show tries again.
        if (QWindow* handle = windowHandle()) {
            handle->installEventFilter(this);
            m_watchingExposure = true;
        }
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // The window paints and flushes while it handles its first exposure, so once that event is
    // through, the window is on screen.
    if (event->type() == QEvent::Expose && watched == windowHandle() && !m_painted && windowHandle()->isExposed()) {
        m_painted = true;
        watched->removeEventFilter(this);
        m_watchingExposure = false;
        // Emitting from a zero-delay timer lets the Expose event finish its paint and flush before
        // listeners run. The filter is already removed, so this fires once.
        QTimer::singleShot(0, this, &MainWindow::firstPainted);
    }
    // The event is never consumed here; it always continues to the base class.
    return QMainWindow::eventFilter(watched, event);
}

} // namespace pindrel
