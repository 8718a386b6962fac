#pragma once

#include "app/PindrelModel.h"

#include <QObject>

#include <functional>
#include <memory>

namespace pindrel {

class MainWindow;
class SettingsWindow;

// The application: the one PindrelModel of the process and its two windows, the main window and
// the settings window (made when "Settings…" is first chosen). The model is built first, before any
// window, and outlives both.
class PindrelMacApp : public QObject {
    Q_OBJECT
public:
    explicit PindrelMacApp(PindrelModel::Options options = {}, QObject* parent = nullptr);
    ~PindrelMacApp() override;

    PindrelModel& model() const { return *m_model; }
    MainWindow& mainWindow() const { return *m_mainWindow; }
    // Null until the settings window was first opened.
    SettingsWindow* settingsWindow() const { return m_settingsWindow.get(); }

    // Shows the main window.
    void show();
    // Opens the settings window, or brings it to the front.
    void showSettings();

    // The program: builds the QApplication and the application and runs the event loop until the
    // user quits. `started`, when given, sees the application before its main window is shown.
    // Puts a secret on the clipboard, marked (x-kde-passwordManagerHint: secret) so that clipboard
    // managers keep it out of their history.
    static void copySecretToClipboard(const QString& text);

    static int run(int argc, char** argv, const std::function<void(PindrelMacApp&)>& started = {});

private:
    std::unique_ptr<PindrelModel> m_model;
    std::unique_ptr<MainWindow> m_mainWindow;
    std::unique_ptr<SettingsWindow> m_settingsWindow;
};

} // namespace pindrel
