#pragma once

#include <QMainWindow>

class QToolBar;

namespace pindrel {

class ContentView;
class PindrelCommands;
class PindrelModel;

// The main window ("main"): titled "Pindrel", 1180 by 760 by default (never larger than the screen),
// with the menu commands, a toolbar with a "New Chat" button, and the content view (sidebar, the
// selected section's page and the sheets).
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(PindrelModel& model, QWidget* parent = nullptr);

    ContentView* content() const { return m_content; }
    PindrelCommands* commands() const { return m_commands; }
    QToolBar* toolbar() const { return m_toolbar; }

Q_SIGNALS:
    // "Settings…" was chosen.
    void settingsRequested();
    // The window has been drawn on screen for the first time.
    void firstPainted();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    PindrelModel& m_model;
    ContentView* m_content = nullptr;
    PindrelCommands* m_commands = nullptr;
    QToolBar* m_toolbar = nullptr;
    bool m_watchingExposure = false;
    bool m_painted = false;
};

} // namespace pindrel
