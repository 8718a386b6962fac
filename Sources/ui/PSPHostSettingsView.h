#pragma once

#include "psp/PSPCompanionController.h"

#include <QWidget>

#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace pindrel {

class DisclosureGroup;

// The handheld's part of the settings form ("psp-host-settings"): three sections of the form.
//  - "PSP Companion · Homebrew Preview": set up the emulator, install on a handheld, open the
//    prepared emulator, and the controller's status line;
//  - "PSP USB AI · including PSP Street": the memory-stick exchange, with the request shown, the route
//    the user must choose before it can be sent, and the exchange's status line;
//  - "PSP pairing and job approvals": pairing requests and prompts waiting for the user (the pairing
//    code in a label of its own, so a handheld's name cannot pass for one), the paired handhelds, and
//    under "Advanced" the gateway switch, its address and the export of connection files.
// It keeps no state: every control shows a property of the controller or calls one of its actions,
// and it redraws when the controller says a property changed. Every name and text from a handheld is
// shown as plain text. It sets the controller's file chooser to the desktop's file dialog.
class PSPHostSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit PSPHostSettingsView(PSPCompanionController& controller, QWidget* parent = nullptr);

    // The desktop's file dialog for a request of the controller, over the active window; nothing
    // when the user cancels.
    static std::optional<QString> presentFileDialog(const PSPOpenPanel& panel);

private:
    void updateEmulator();
    void updateStatus();
    void updateUSB();
    void updateRoutes();
    void updateNotices();
    void updateDevices();
    void updateGateway();

    PSPCompanionController& m_controller;
    QPushButton* m_openEmulator = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_usbPreview = nullptr;
    QComboBox* m_usbRoute = nullptr;
    QPushButton* m_usbSend = nullptr;
    QWidget* m_usbRequestRows = nullptr;
    QLabel* m_usbStatus = nullptr;
    QWidget* m_notices = nullptr;
    QVBoxLayout* m_noticeList = nullptr;
    QWidget* m_devices = nullptr;
    QVBoxLayout* m_deviceList = nullptr;
    DisclosureGroup* m_advanced = nullptr;
    QCheckBox* m_gatewayEnabled = nullptr;
    QLineEdit* m_host = nullptr;
    QPushButton* m_export = nullptr;
    std::optional<QList<PSPHostNotice>> m_shownNotices;
    std::optional<QList<std::pair<QString, QString>>> m_shownDevices;
};

} // namespace pindrel
