/*
 * Builds the main window's File and Navigate menus. Each entry is a QAction made by addCommand
 * with an object name, a title and a shortcut, and its trigger is connected to a model call, to
 * the settingsRequested signal, or to application quit. The object is parented to the window,
 * which owns the menu bar and its menus.
 */
#include "ui/PindrelCommands.h"

#include "app/PindrelModel.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

namespace pindrel {

PindrelCommands::PindrelCommands(PindrelModel& model, QMainWindow& window)
    : QObject(&window)
    , m_model(model)
{
    QMenuBar* bar = window.menuBar();

    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    file->setObjectName(QStringLiteral("menu-file"));
    connect(addCommand(file, QStringLiteral("menu-new-chat"), QStringLiteral("New Chat"), QKeySequence(Qt::CTRL | Qt::Key_N)),
            &QAction::triggered, this, [this] { m_model.newChat(); });
    connect(addCommand(file, QStringLiteral("menu-select-ai-model"), QStringLiteral("Select AI Model…"),
                       QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_M)),
            &QAction::triggered, this, [this] { m_model.setAIModelPickerPresented(true); });
    connect(addCommand(file, QStringLiteral("menu-command-palette"), QStringLiteral("Command Palette…"),
                       QKeySequence(Qt::CTRL | Qt::Key_K)),
            &QAction::triggered, this, [this] { m_model.showCommandPalette(); });
    file->addSeparator();
    QAction* settings = addCommand(file, QStringLiteral("menu-settings"), QStringLiteral("Settings…"), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    // With these roles, Qt on macOS moves Settings and Quit into the application menu, where they
    // keep their shortcuts.
    settings->setMenuRole(QAction::PreferencesRole);
    // The settings window has no menu bar of its own; Ctrl+, and Ctrl+Q work in it too.
    settings->setShortcutContext(Qt::ApplicationShortcut);
    connect(settings, &QAction::triggered, this, &PindrelCommands::settingsRequested);
    file->addSeparator();
    QAction* quit = addCommand(file, QStringLiteral("menu-quit"), QStringLiteral("Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);
    quit->setShortcutContext(Qt::ApplicationShortcut);
    // The connection is queued, so quit runs from the event loop after the triggering menu or
    // shortcut handling has returned.
    connect(quit, &QAction::triggered, qApp, &QApplication::quit, Qt::QueuedConnection);

    QMenu* navigate = bar->addMenu(QStringLiteral("&Navigate"));
    navigate->setObjectName(QStringLiteral("menu-navigate"));
    // This table pairs sections with digit keys; Ctrl is added below, so the first entry becomes
    // Ctrl+1 for chats.
    const struct {
        PindrelSection section;
        Qt::Key key;
    } items[] = {
        {PindrelSection::chats, Qt::Key_1},  {PindrelSection::apps, Qt::Key_2},     {PindrelSection::assets, Qt::Key_3},
        {PindrelSection::tasks, Qt::Key_4},  {PindrelSection::machines, Qt::Key_5},
    };
    for (const auto& item : items) {
        // The section is copied into a local so the lambda captures it by value for its own
        // action.
        const PindrelSection section = item.section;
        // The object name joins the prefix to the section's lowercased raw value.
        QAction* action = addCommand(navigate, QStringLiteral("menu-navigate-") + PindrelSections::rawValue(section).toLower(),
                                     PindrelSections::title(section), QKeySequence(Qt::CTRL | item.key));
        connect(action, &QAction::triggered, this, [this, section] { m_model.select(section); });
    }
}

QAction* PindrelCommands::addCommand(QMenu* menu, const QString& name, const QString& title, const QKeySequence& keys)
{
    // addAction makes the menu the action's parent, so the menu owns it; the caller only connects
    // the returned pointer.
    QAction* action = menu->addAction(title);
    action->setObjectName(name);
    action->setShortcut(keys);
    return action;
}

} // namespace pindrel
