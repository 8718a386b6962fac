#pragma once

#include "psp/PPSSPPEmulator.h"
#include "psp/PSPHostRecords.h"
#include "psp/PSPService.h"
#include "psp/PSPTransport.h"
#include "psp/PSPUSBExchange.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QSettings;

namespace pindrel {

// What the controller asks of the desktop's file chooser. The controller links no widgets: the view
// layer answers these requests (see PSPCompanionController::setPanelPresenter).
struct PSPOpenPanel {
    QString message;
    QString buttonTitle;          // empty: the chooser's own
    bool chooseFolders = true;    // false: one file
    bool canCreateFolders = false;
    QString startFolder;          // where the chooser opens; empty: its own choice
};

// The host side of the handheld gateway: it owns the PSP service and the TLS gateway, switches the
// gateway on and off and keeps that switch, its address and its port in the user's settings across
// launches, mirrors what the settings section shows (pending approvals, paired devices, the routes a
// memory-stick prompt may use) and passes the user's decisions on. It also runs the memory-stick
// exchange: reading a handheld's request from its mounted folder, queuing it for approval on a route
// the user chose, and writing the answer back.
//
// Main thread only. Every action reports through the properties below; each write of a property emits
// its change signal, which the settings section redraws on. Callbacks of the service (its queue) and
// of the gateway (its queue) are posted to the main thread and dropped once the controller is gone.
//
// Wiring: the application creates nothing here. At start-up the companion controller calls, on the
// main thread, once:
//     PSPCompanionController::shared().configure(supportFolder, workspaceFolder);
// and the settings view sets its file chooser with setPanelPresenter() and observes shared().
class PSPCompanionController final : public QObject {
    Q_OBJECT

public:
    // Shows a file chooser for the request and returns the chosen path; nothing when cancelled.
    using PanelPresenter = std::function<std::optional<QString>(const PSPOpenPanel&)>;

    struct Options {
        // The user's settings; null: the application's own (QSettings with its organisation and
        // application names).
        std::shared_ptr<QSettings> settings;
        // How configure() builds the service; the defaults are a runner of its own, the installed
        // harnesses' placeholder routes and the shared model catalog.
        PSPService::Options service;
        PSPTransport::Options transport;
        // This computer's LAN addresses, best first; null: PSPTransport::lanAddresses().
        std::function<QStringList()> lanAddresses;
        // Where the bundled client build is looked for; empty: PSPSetup::resourceFolders().
        QStringList resourceFolders;
        // Where the emulator is looked for and keeps its files; empty fields: the process's own.
        PPSSPPEmulator::Environment emulator;
        // The program's launch arguments, of which configure() looks for "--setup-ppsspp"; none:
        // the application's own.
        std::optional<QStringList> launchArguments;
    };

    // The settings keys.
    static inline const QString hostKey = QStringLiteral("pindrel.psp.host");
    static inline const QString portKey = QStringLiteral("pindrel.psp.port");
    static inline const QString enabledKey = QStringLiteral("pindrel.psp.enabled");

    static inline const QString loopbackHost = QStringLiteral("127.0.0.1");
    static inline const QString setupArgument = QStringLiteral("--setup-ppsspp");
    static inline const QString initialUSBStatus = QStringLiteral("Choose the PSP/GAME/PINDREL folder while the PSP is in USB Mode.");

    // The one controller of the application, made with the default options on first use (on the main
    // thread, after the application object exists) and kept for the life of the process.
    static PSPCompanionController& shared();

    explicit PSPCompanionController(Options options = {}, QObject* parent = nullptr);
    ~PSPCompanionController() override;
    PSPCompanionController(const PSPCompanionController&) = delete;
    PSPCompanionController& operator=(const PSPCompanionController&) = delete;

    // Builds the service (state under `supportFolder`, runs in `workspaceFolder`) and the gateway,
    // restores the saved address and port, and switches the gateway on when it was left on. Only the
    // first call does anything. With the launch argument "--setup-ppsspp" the emulator is set up one
    // main-loop turn later. A saved LAN address is used again only while this computer still has
    // it; when it is gone, the gateway stays off (the setting is kept for the next start) and
    // `status` says why, rather than serving some other network.
    void configure(const QString& supportFolder, const QString& workspaceFolder);
    bool isConfigured() const { return m_service != nullptr; }

    // Switches the gateway on (on `host`, on the saved port or the first free one of its range) or
    // off. Switching on saves host, port and the switch; switching off saves only the switch, and
    // also drops pending pairings and ends the network prompts (memory-stick prompts go on). A
    // failure leaves the switch off, shows its text in `status` and saves nothing.
    void setEnabled(bool on);
    // Passes the user's decision on a notice ("pair:..." or "run:...") to the service; the lists
    // follow when the service reports its change. Nothing before configure().
    void decide(const QString& noticeID, bool approve);
    // Withdraws a paired device. Nothing before configure().
    void revoke(const QString& deviceID);

    // The memory-stick exchange. Every outcome is shown in `usbStatus`.
    // Asks for the client's folder on the mounted storage, checks it and reads its request.
    void chooseUSBFolder();
    // Reads the chosen folder's request again and shows it in `usbPreview`.
    void readUSBRequest();
    // Makes sure the folder holds the seed the handheld makes its request ids from.
    void prepareUSBSeed();
    // Queues the shown request, unchanged on the stick, on `selectedUSBRoute` (never a route chosen
    // for the user); it runs once the user approves its notice.
    void submitUSB();
    // Writes the service's current answer for the shown request, unless the stick holds another
    // request by now. Also runs after every change of the service.
    void syncUSBResponse();

    // The emulator. Setting up finds it, switches the gateway on for the loopback address when it is
    // off, installs the client into the emulator's memory stick and opens it on the client; opening
    // starts the prepared emulator again unless it runs already. Outcomes are shown in `status`.
    void setupPPSSPP();
    void openPPSSPP();
    // Installs the client on a handheld's storage mounted here, which the user picks (the gateway
    // must run on a LAN address: it is switched on for the first one when off).
    void installOnPSP();
    // Writes the gateway's certificate, the connection settings and a fresh random seed into a
    // folder the user picks, for copying to a handheld by hand. Only while the gateway is on.
    void exportTrust();
    // Where the client goes on the storage when the user picked `folder`: by its name (in any
    // letter case) "PINDREL" itself, "GAME" its "PINDREL", "PSP" its "GAME/PINDREL", else
    // "PSP/GAME/PINDREL" inside it.
    static QString installFolder(const QString& folder);

    // The client build to install: the one shipped beside the program, else the file the user picks
    // (nothing when cancelled).
    std::optional<QString> clientBuild();

    // The folder under which the desktop mounts removable storage for this user ("/run/media/USER"
    // or "/media/USER"), where the chooser for a memory stick opens; empty when there is none.
    static QString removableMediaFolder();

    void setPanelPresenter(PanelPresenter presenter) { m_presentPanel = std::move(presenter); }

    // Published state.
    bool enabled() const { return m_enabled; }
    const QString& host() const { return m_host; }
    // The address field: the address the next switch-on uses.
    void setHost(const QString& host);
    const QString& status() const { return m_status; }
    const QList<PSPHostNotice>& notices() const { return m_notices; }
    const QList<std::pair<QString, QString>>& devices() const { return m_devices; }
    bool emulatorPrepared() const { return m_emulatorPrepared; }
    // After a successful setup: the emulator and the client's folder on its memory stick.
    const std::optional<PPSSPPEmulator>& emulatorApplication() const { return m_emulatorApplication; }
    const QString& emulatorDirectory() const { return m_emulatorDirectory; }
    const QString& usbStatus() const { return m_usbStatus; }
    const QString& usbPreview() const { return m_usbPreview; }
    const QList<PSPUSBRoute>& usbRoutes() const { return m_usbRoutes; }
    const QString& selectedUSBRoute() const { return m_selectedUSBRoute; }
    // The route picker: the route the next memory-stick prompt runs on ("" = none chosen).
    void setSelectedUSBRoute(const QString& routeID);

    // The port the gateway runs on, or starts on next.
    uint16_t port() const { return m_port; }
    // The gateway's certificate, for the client's files; empty before configure().
    QString certificatePath() const;

Q_SIGNALS:
    void enabledChanged();
    void hostChanged();
    void statusChanged();
    void noticesChanged();
    void devicesChanged();
    void emulatorPreparedChanged();
    void usbStatusChanged();
    void usbPreviewChanged();
    void usbRoutesChanged();
    void selectedUSBRouteChanged();

private:
    void setEnabledValue(bool enabled);
    void setStatus(const QString& status);
    void setNotices(QList<PSPHostNotice> notices);
    void setDevices(QList<std::pair<QString, QString>> devices);
    void setUSBStatus(const QString& status);
    void setUSBPreview(const QString& preview);
    void setUSBRoutes(QList<PSPUSBRoute> routes);
    // The service changed: refresh the lists and write the memory-stick answer.
    void serviceChanged();
    QStringList currentLanAddresses() const;
    std::optional<QString> presentPanel(const PSPOpenPanel& panel) const;

    Options m_options;
    std::shared_ptr<QSettings> m_settings;
    PanelPresenter m_presentPanel;

    bool m_enabled = false;
    QString m_host;
    QString m_status = QStringLiteral("Disabled");
    QList<PSPHostNotice> m_notices;
    QList<std::pair<QString, QString>> m_devices;
    bool m_emulatorPrepared = false;
    std::optional<PPSSPPEmulator> m_emulatorApplication;
    QString m_emulatorDirectory;
    QString m_usbStatus = initialUSBStatus;
    QString m_usbPreview;
    QList<PSPUSBRoute> m_usbRoutes;
    QString m_selectedUSBRoute;

    uint16_t m_port = PSPTransport::defaultPort;
    std::shared_ptr<PSPService> m_service;
    std::unique_ptr<PSPTransport> m_transport;
    std::optional<QString> m_usbFolder;
    std::optional<PSPUSBExchange::Request> m_usbRequest;
};

} // namespace pindrel
