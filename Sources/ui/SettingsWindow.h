#pragma once

#include <QWidget>

namespace pindrel {

class PindrelModel;

// The settings window ("settings"): the settings form on the model, in a window of fixed size 620
// by 520, apart from the main window.
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    explicit SettingsWindow(PindrelModel& model, QWidget* parent = nullptr);

    QWidget* form() const { return m_form; }

private:
    QWidget* m_form = nullptr;
};

} // namespace pindrel
