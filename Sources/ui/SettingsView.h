#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace pindrel {

class AIModelPickerView;
class DisclosureGroup;
class FormSection;
class PindrelModel;

// The settings form ("settings-form"), shown in the settings window and as the Settings section's
// page; both edit the one model, so a change in one shows in the other at once. In order:
//  - "AI Model": the selected model's name, "Change Model…" (opens a model picker of the form's own,
//    apart from the main window's), and "Advanced model settings" with the harness (switching it
//    through the model, so its remembered model follows), the exact model id (every keystroke is
//    stored as typed) and "Refresh Models" (disabled while a refresh runs);
//  - "Devices and Web": the companion connection controls, when given;
//  - the PSP host settings, when given, placed directly in the form with sections of their own
//    (build them with FormSection to share the form's look);
//  - "Workspace": "Show Files in File Manager" and the workspace folder's path;
//  - "About": the running system, and its CPU architecture and the shared core's status.
// A place that is given nothing stays out of sight. Disclosure groups start collapsed.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    // `companionControls` and `pspSettings` may be null; the form takes ownership of what it is given.
    SettingsView(PindrelModel& model, QWidget* companionControls, QWidget* pspSettings, QWidget* parent = nullptr);
    ~SettingsView() override;

    // The form's own model picker while it is open, else null.
    AIModelPickerView* aiModelPicker() const { return m_picker; }
    bool isAIModelPickerPresented() const { return !m_picker.isNull(); }

    // How "Show Files in File Manager" shows a folder; by default the desktop's file manager.
    using Reveal = std::function<void(const QString& path)>;
    void setReveal(Reveal reveal) { m_reveal = std::move(reveal); }

    // The running system's name ("Debian GNU/Linux 12" and the like) and its CPU architecture, as
    // the About section shows them.
    static QString platformName();
    static QString architectureName();

private:
    void presentAIModelPicker();
    void updateModel();
    void updateRefresh();

    PindrelModel& m_model;
    Reveal m_reveal;
    QPointer<AIModelPickerView> m_picker;
    QLabel* m_selectedModel = nullptr;
    QComboBox* m_harness = nullptr;
    QLineEdit* m_modelID = nullptr;
    QPushButton* m_refresh = nullptr;
};

} // namespace pindrel
