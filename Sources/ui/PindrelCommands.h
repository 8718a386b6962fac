#pragma once

#include <QObject>

class QAction;
class QMainWindow;
class QMenu;

namespace pindrel {

class PindrelModel;

// The menu commands of the main window. File: "New Chat" (Ctrl+N), "Select AI Model…" (Shift+Ctrl+M),
// "Command Palette…" (Ctrl+K), "Settings…" (Ctrl+,) and "Quit" (Ctrl+Q); Navigate: one command per
// section but Settings, Ctrl+1 to Ctrl+5. No command is ever disabled.
class PindrelCommands : public QObject {
    Q_OBJECT
public:
    // Fills the window's menu bar. The commands live as long as the window.
    PindrelCommands(PindrelModel& model, QMainWindow& window);

Q_SIGNALS:
    // "Settings…" was chosen: the settings window should open.
    void settingsRequested();

private:
    QAction* addCommand(QMenu* menu, const QString& name, const QString& title, const QKeySequence& keys);

    PindrelModel& m_model;
};

} // namespace pindrel
