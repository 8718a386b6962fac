/*
 * Drives the PSP companion features for the user interface. It owns a PSPService and the
 * PSPTransport gateway that hands requests to it, holds the state the interface shows (switch,
 * host, port, status, notices, devices, USB routes), and saves host, port and the switch in
 * QSettings. configure must run first; before it, turning the gateway on only reports the runtime
 * unavailable, and the setup actions stop early. Callbacks from the transport and service are
 * queued to the main thread through postToController, where the setters update fields and emit
 * change signals. The setup actions install the client build on PPSSPP's memory stick or a picked
 * handheld folder, and exportTrust writes the files a handheld needs to trust the gateway.
 */
#include "psp/PSPCompanionController.h"

#include "psp/PSPSetup.h"
#include "psp/PSPStorage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>
#include <QProcess>
#include <QSettings>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <pwd.h>
#include <unistd.h>

namespace pindrel {

namespace {

// Runs `work(controller)` on the main thread after what was posted before it, unless the controller
// is gone by then. Safe from any thread: the application object carries the call, and the controller
// is only looked at on the main thread.
template <class F>
void postToController(const QPointer<PSPCompanionController>& controller, F&& work)
{
    // With no application object there is nothing to carry the call, so the work is dropped.
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return;
    // Queued on the application object, the lambda runs in that object's thread after earlier
    // posted events; the QPointer is checked only then, so a controller destroyed in the meantime
    // is skipped.
    QMetaObject::invokeMethod(
        application,
        [controller, work = std::forward<F>(work)]() mutable {
            if (PSPCompanionController* alive = controller.data())
                work(*alive);
        },
        Qt::QueuedConnection);
}

// The account name for the real user id from the password database, else $USER; empty when neither
// gives one.
QString userName()
{
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name)
        return QString::fromLocal8Bit(entry->pw_name);
    return qEnvironmentVariable("USER");
}

} // namespace

PSPCompanionController& PSPCompanionController::shared()
{
    // Never released: it lives as long as the process, as the gateway and the runs it owns do.
    static PSPCompanionController* const instance = new PSPCompanionController();
    return *instance;
}

PSPCompanionController::PSPCompanionController(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options))
{
    // A settings store given in the options is used as is; otherwise a default-constructed
    // QSettings is made.
    m_settings = m_options.settings ? m_options.settings : std::make_shared<QSettings>();
}

PSPCompanionController::~PSPCompanionController()
{
    // The gateway first: it holds the service in its request handler.
    m_transport.reset();
    // The service may outlive this controller through other shared pointers, so its change
    // callback is cleared here.
    if (m_service)
        m_service->setOnChange({});
}

void PSPCompanionController::configure(const QString& supportFolder, const QString& workspaceFolder)
{
    // A second call while the service exists does nothing, whatever folders it is given.
    if (m_service)
        return;
    m_service = PSPService::create(supportFolder, workspaceFolder, m_options.service);
    // The request handler holds its own shared pointer, so the service lives at least as long as
    // the transport's handler.
    const std::shared_ptr<PSPService> service = m_service;
    m_transport = std::make_unique<PSPTransport>(
        supportFolder,
        [service](const CompanionHTTPRequest& request, const QString& peer, PSPTransport::Responder respond) {
            service->handle(request, peer, std::move(respond));
        },
        m_options.transport);

    // Both callbacks capture a QPointer rather than this and post their work, so the setters run
    // on the main thread and never on a destroyed controller.
    const QPointer<PSPCompanionController> self(this);
    m_transport->setOnState([self](const QString& text) {
        postToController(self, [text](PSPCompanionController& controller) { controller.setStatus(text); });
    });
    m_service->setOnChange([self] {
        postToController(self, [](PSPCompanionController& controller) { controller.serviceChanged(); });
    });

    const QVariant savedHost = m_settings->value(hostKey);
    const int savedPort = m_settings->value(portKey, 0).toInt();
    // Only ports 1025 to 65535 are kept: a missing value (0) or a saved 80 or 70000 falls back to
    // the transport's default.
    m_port = savedPort >= 1025 && savedPort <= 65535 ? uint16_t(savedPort) : PSPTransport::defaultPort;

    // The loopback address (the emulator's) is always there; a LAN address only while this computer
    // is on that network. One that is gone is not swapped for another network's address behind the
    // user's back (a container bridge or a VPN would take its place).
    const QString saved = savedHost.isValid() ? savedHost.toString() : QString();
    const QStringList lan = currentLanAddresses();
    QString goneAddress;
    // Three cases: a saved loopback host is kept; a saved LAN address still present is kept;
    // otherwise the first current LAN address is used, else loopback, and a non-empty saved
    // address is remembered as gone.
    if (saved == loopbackHost) {
        setHost(loopbackHost);
    } else if (!saved.isEmpty() && lan.contains(saved)) {
        setHost(saved);
    } else {
        setHost(lan.isEmpty() ? loopbackHost : lan.first());
        goneAddress = saved;
    }

    setDevices(m_service->devices());
    // A gateway saved as on is switched on again only when its address survived; otherwise the
    // saved flag stays true and only the status explains why it is off.
    if (m_settings->value(enabledKey, false).toBool()) {
        if (goneAddress.isEmpty())
            setEnabled(true);
        else
            setStatus(QStringLiteral("The PSP gateway stayed off: %1 is no longer an address of this computer. "
                                     "Check the address under Advanced, then switch the gateway on.")
                          .arg(goneAddress));
    }
    setUSBRoutes(m_service->usbRoutes());
    m_service->refreshModels();

    // After the rest of the start-up work on the main thread.
    const QStringList arguments = m_options.launchArguments ? *m_options.launchArguments : QCoreApplication::arguments();
    // mid(1) skips the program's own path; the setup argument anywhere after it queues setupPPSSPP
    // so it runs after configure returns.
    if (arguments.mid(1).contains(setupArgument))
        postToController(self, [](PSPCompanionController& controller) { controller.setupPPSSPP(); });
}

void PSPCompanionController::setEnabled(bool on)
{
    // Nothing happens when the switch already matches, so a repeated request neither restarts nor
    // saves again.
    if (on == m_enabled)
        return;
    // Turning off stops the transport before the service and saves only the switch; host and port
    // stay saved.
    if (!on) {
        if (m_transport)
            m_transport->stop();
        if (m_service)
            m_service->stop();
        setEnabledValue(false);
        setStatus(QStringLiteral("Disabled"));
        m_settings->setValue(enabledKey, false);
        m_settings->sync();
        return;
    }
    if (!m_transport || !m_service) {
        setStatus(QStringLiteral("Companion runtime unavailable"));
        return;
    }

    const auto failed = [this](const QString& text) {
        // Written again so that a switch showing "on" returns to off.
        setEnabledValue(false);
        setStatus(text);
    };
    // The port actually used is what availablePort returns for the host and preferred port; it
    // replaces m_port before the start and is saved only after a successful start.
    const auto port = PSPTransport::availablePort(m_host, m_port);
    if (!port) {
        failed(port.error().message());
        return;
    }
    m_port = *port;
    if (auto started = m_transport->start(m_host, m_port); !started) {
        failed(errorMessage(started.error()));
        return;
    }
    m_service->refreshModels();
    // Settings are written only once the gateway started, so a failed start leaves the last
    // working host and port saved.
    setEnabledValue(true);
    setStatus(QStringLiteral("Starting TLS gateway…"));
    m_settings->setValue(hostKey, m_host);
    m_settings->setValue(portKey, int(m_port));
    m_settings->setValue(enabledKey, true);
    m_settings->sync();
}

void PSPCompanionController::decide(const QString& noticeID, bool approve)
{
    if (m_service)
        m_service->decide(noticeID, approve);
}

void PSPCompanionController::revoke(const QString& deviceID)
{
    if (m_service)
        m_service->revoke(deviceID);
}

// Rereads the whole service state on each change rather than working out what changed; a service
// that is gone yields empty lists.
void PSPCompanionController::serviceChanged()
{
    const std::shared_ptr<PSPService> service = m_service;
    setNotices(service ? service->notices() : QList<PSPHostNotice>());
    setDevices(service ? service->devices() : QList<std::pair<QString, QString>>());
    setUSBRoutes(service ? service->usbRoutes() : QList<PSPUSBRoute>());
    syncUSBResponse();
}

QString PSPCompanionController::certificatePath() const
{
    return m_transport ? m_transport->certificatePath() : QString();
}

// A build bundled in the resource folders wins; only without one is the user asked to pick
// EBOOT.PBP, and a cancelled or empty pick returns nothing.
std::optional<QString> PSPCompanionController::clientBuild()
{
    const QStringList folders = m_options.resourceFolders.isEmpty() ? PSPSetup::resourceFolders() : m_options.resourceFolders;
    if (auto bundled = PSPSetup::bundledBuild(folders))
        return bundled;
    PSPOpenPanel panel;
    panel.message = QStringLiteral("Select EBOOT.PBP from your Pindrel PSP download.");
    panel.chooseFolders = false;
    return presentPanel(panel);
}

void PSPCompanionController::setupPPSSPP()
{
    const std::optional<PPSSPPEmulator> emulator = PPSSPPEmulator::find(m_options.emulator);
    if (!emulator) {
        setStatus(QStringLiteral("Install PPSSPP, then click Set up PPSSPP."));
        return;
    }
    const std::optional<QString> build = clientBuild();
    if (!build)
        return;
    // An off gateway is switched on at the loopback host for the emulator; one already on keeps
    // whatever host it has.
    if (!m_enabled) {
        // The emulator reaches the gateway on this computer itself.
        setHost(loopbackHost);
        setEnabled(true);
    }
    // setEnabled may have failed (no runtime, no free port, a start error) and left its status
    // showing; setup stops there.
    if (!m_enabled || !m_transport)
        return;
    const QString folder = emulator->installFolder();
    if (auto installed = PSPSetup::install(*build, certificatePath(), folder, m_host, m_port); !installed) {
        setStatus(errorMessage(installed.error()));
        return;
    }
    // Kept so openPPSSPP can launch again later; emulatorPreparedChanged fires only on the first
    // successful setup.
    m_emulatorDirectory = folder;
    m_emulatorApplication = emulator;
    if (!m_emulatorPrepared) {
        m_emulatorPrepared = true;
        Q_EMIT emulatorPreparedChanged();
    }
    openPPSSPP();
}

void PSPCompanionController::openPPSSPP()
{
    if (m_emulatorDirectory.isEmpty() || !m_emulatorApplication)
        return;
    // No second copy is started while one runs; the status asks the user to close it and open it
    // again.
    if (m_emulatorApplication->isRunning()) {
        setStatus(QStringLiteral("Setup ready. Close PPSSPP, then click Open PPSSPP."));
        return;
    }
    QProcess launch;
    launch.setProgram(m_emulatorApplication->launchProgram());
    launch.setArguments(m_emulatorApplication->launchArguments(m_emulatorDirectory));
    launch.setStandardInputFile(QProcess::nullDevice());
    // Started detached, so the emulator keeps running after this QProcess object is destroyed at
    // the end of the function.
    const bool started = launch.startDetached();
    const QString outcome = started ? QStringLiteral("PPSSPP opened. Approve the matching code below.") : launch.errorString();
    // Posted rather than set at once, so this status lands after the events already queued on the
    // main thread.
    postToController(QPointer<PSPCompanionController>(this),
                     [outcome](PSPCompanionController& controller) { controller.setStatus(outcome); });
}

// Completes a picked folder to its PSP/GAME/PINDREL folder, comparing the last name
// case-insensitively: "/media/u/STICK" becomes "/media/u/STICK/PSP/GAME/PINDREL", ".../psp" gets
// "GAME/PINDREL", ".../game" gets "PINDREL", and a folder already named pindrel is kept.
QString PSPCompanionController::installFolder(const QString& folder)
{
    const QString name = QFileInfo(QDir::cleanPath(folder)).fileName().toUpper();
    QString relative;
    if (name == QLatin1String("GAME"))
        relative = QStringLiteral("PINDREL");
    else if (name == QLatin1String("PSP"))
        relative = QStringLiteral("GAME/PINDREL");
    else if (name != QLatin1String("PINDREL"))
        relative = QStringLiteral("PSP/GAME/PINDREL");
    return relative.isEmpty() ? QDir::cleanPath(folder) : QDir::cleanPath(folder + QLatin1Char('/') + relative);
}

void PSPCompanionController::installOnPSP()
{
    const std::optional<QString> build = clientBuild();
    if (!build)
        return;
    PSPOpenPanel panel;
    panel.message = QStringLiteral("Choose your connected PSP's Memory Stick or internal storage.");
    panel.buttonTitle = QStringLiteral("Install");
    panel.startFolder = removableMediaFolder();
    const std::optional<QString> picked = presentPanel(panel);
    if (!picked)
        return;
    // An off gateway is switched on at the first LAN address, or with an empty host when there is
    // none.
    if (!m_enabled) {
        const QStringList lan = currentLanAddresses();
        setHost(lan.isEmpty() ? QString() : lan.first());
        setEnabled(true);
    }
    // A handheld reaches this computer over the network; a gateway serving the emulator on the
    // loopback address is left as it is.
    if (!m_enabled || m_host == loopbackHost || !m_transport) {
        setStatus(QStringLiteral("A PSP needs this computer's LAN address. Select it in Advanced."));
        return;
    }
    // The handheld's folder is the picked one completed by installFolder with whatever part of
    // PSP/GAME/PINDREL it lacks.
    if (auto installed = PSPSetup::install(*build, certificatePath(), installFolder(*picked), m_host, m_port); !installed) {
        setStatus(errorMessage(installed.error()));
        return;
    }
    setStatus(QStringLiteral("Installed. Launch Pindrel on PSP, then approve its code here."));
}

void PSPCompanionController::exportTrust()
{
    // Nothing is exported while the gateway is off, because config.txt carries the live host and
    // port.
    if (!m_transport || !m_enabled)
        return;
    PSPOpenPanel panel;
    panel.message = QStringLiteral("Copy host-ca.pem, config.txt and rng.seed into PSP/GAME/PINDREL using USB. "
                                   "Export a fresh seed for each PSP.");
    panel.buttonTitle = QStringLiteral("Export");
    panel.canCreateFolders = true;
    const std::optional<QString> picked = presentPanel(panel);
    if (!picked)
        return;
    const QString folder = QDir::cleanPath(*picked);
    const auto certificate = PSPStorage::readRegularFile(certificatePath(), std::nullopt, PSPStorage::Links::followed);
    if (!certificate) {
        setStatus(certificate.error().message());
        return;
    }
    if (auto written = PSPStorage::writeFile(folder + QStringLiteral("/host-ca.pem"), *certificate); !written) {
        setStatus(written.error().message());
        return;
    }
    if (auto written = PSPStorage::writeFile(folder + QStringLiteral("/config.txt"), PSPSetup::configuration(m_host, m_port)); !written) {
        setStatus(written.error().message());
        return;
    }
    unsigned char seed[PSPSetup::seedBytes];
    // RAND_bytes returns 1 only on success; on failure the buffer is still cleansed before the
    // identity error is shown.
    if (RAND_bytes(seed, int(sizeof seed)) != 1) {
        OPENSSL_cleanse(seed, sizeof seed);
        setStatus(PSPGatewayError::identity().message());
        return;
    }
    // Written without a copy, so clearing the buffer leaves no seed behind in memory.
    const QString seedPath = folder + QStringLiteral("/rng.seed");
    const auto written = PSPStorage::writeFile(seedPath, QByteArray::fromRawData(reinterpret_cast<const char*>(seed), sizeof seed), 0600);
    // Cleansed right after the write and before its result is checked, so every way out leaves the
    // buffer cleared.
    OPENSSL_cleanse(seed, sizeof seed);
    if (!written) {
        setStatus(written.error().message());
        return;
    }
    PSPStorage::restrictMode(seedPath, 0600);
    setStatus(QStringLiteral("Trust certificate, config and private random seed exported"));
}

// A starting folder for the panel: /run/media/<user> first, then /media/<user>; empty when the
// user is unknown or neither is a folder.
QString PSPCompanionController::removableMediaFolder()
{
    const QString user = userName();
    if (user.isEmpty())
        return {};
    for (const QString& base : {QStringLiteral("/run/media/"), QStringLiteral("/media/")}) {
        if (QFileInfo(base + user).isDir())
            return base + user;
    }
    return {};
}

QStringList PSPCompanionController::currentLanAddresses() const
{
    // An address source given in the options replaces the transport's own lookup.
    return m_options.lanAddresses ? m_options.lanAddresses() : PSPTransport::lanAddresses();
}

std::optional<QString> PSPCompanionController::presentPanel(const PSPOpenPanel& panel) const
{
    // With no presenter installed every prompt counts as cancelled, and an empty choice counts the
    // same.
    if (!m_presentPanel)
        return std::nullopt;
    auto chosen = m_presentPanel(panel);
    if (!chosen || chosen->isEmpty())
        return std::nullopt;
    return chosen;
}

// These setters assign and emit their change signal every time, even when the value is unchanged.
void PSPCompanionController::setEnabledValue(bool enabled)
{
    m_enabled = enabled;
    Q_EMIT enabledChanged();
}

void PSPCompanionController::setHost(const QString& host)
{
    m_host = host;
    Q_EMIT hostChanged();
}

void PSPCompanionController::setStatus(const QString& status)
{
    m_status = status;
    Q_EMIT statusChanged();
}

void PSPCompanionController::setNotices(QList<PSPHostNotice> notices)
{
    m_notices = std::move(notices);
    Q_EMIT noticesChanged();
}

void PSPCompanionController::setDevices(QList<std::pair<QString, QString>> devices)
{
    m_devices = std::move(devices);
    Q_EMIT devicesChanged();
}

void PSPCompanionController::setUSBStatus(const QString& status)
{
    m_usbStatus = status;
    Q_EMIT usbStatusChanged();
}

void PSPCompanionController::setUSBPreview(const QString& preview)
{
    m_usbPreview = preview;
    Q_EMIT usbPreviewChanged();
}

void PSPCompanionController::setUSBRoutes(QList<PSPUSBRoute> routes)
{
    m_usbRoutes = std::move(routes);
    Q_EMIT usbRoutesChanged();
}

void PSPCompanionController::setSelectedUSBRoute(const QString& routeID)
{
    m_selectedUSBRoute = routeID;
    Q_EMIT selectedUSBRouteChanged();
}

} // namespace pindrel
