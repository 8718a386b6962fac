// Setting up the PPSSPP emulator, installing the client on a handheld's storage and exporting the
// connection files, with the real controller and gateway in this program's own network namespace.
// The emulator is a stand-in script (Tests/fixtures/psp/fake-ppsspp) found on a PATH of the test's
// own, or run by a stand-in `flatpak` command; once started it boots the "client": the handheld
// stand-in asks the gateway for a pairing with the files the setup installed.
#include "NetworkTestSupport.h"
#include "psp/PSPSetup.h"
#include "psp/PSPTransportIdentity.h"
#include "support/PSPHostFixture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace pindrel;
using namespace pindrel::test;

namespace {

const QString opened = QString::fromUtf8("PPSSPP opened. Approve the matching code below.");
const QString alreadyRunning = QString::fromUtf8("Setup ready. Close PPSSPP, then click Open PPSSPP.");
const QString needsLan = QString::fromUtf8("A PSP needs this computer's LAN address. Select it in Advanced.");
const QString installed = QString::fromUtf8("Installed. Launch Pindrel on PSP, then approve its code here.");
const QString exported = QString::fromUtf8("Trust certificate, config and private random seed exported");

QStringList lines(const QByteArray& text)
{
    QStringList result = QString::fromUtf8(text).split(QLatin1Char('\n'));
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

class PSPEmulatorSetup : public PSPHostFixture {
protected:
    void SetUp() override
    {
        PSPHostFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(useSharedIdentity());
        m_bin = m_folder.filePath("bin");
        m_home = m_folder.filePath("home");
        m_resources = m_folder.filePath("resources");
        ASSERT_TRUE(QDir().mkpath(m_bin) && QDir().mkpath(m_home));
        m_build = QByteArray("\0PBP", 4) + QByteArray(60, 'x');
        writeFile(m_resources + "/PSP/PINDREL/EBOOT.PBP", m_build);
    }
    void TearDown() override
    {
        ip({"link", "del", "pspwan0"});
    }

    // The controller's options with the test's PATH, home and configuration folders and the bundled
    // client build.
    PSPCompanionController::Options setupOptions()
    {
        auto options = this->options();
        options.resourceFolders = {m_resources};
        options.emulator.searchPath = {m_bin};
        options.emulator.homeFolder = m_home;
        options.emulator.configFolder = m_home + "/.config";
        options.launchArguments = QStringList{"pindrel"};
        return options;
    }
    // A controller that records every file chooser it asks for and answers with `answer`.
    std::unique_ptr<PSPCompanionController> withChooser(std::optional<QString> answer, PSPCompanionController::Options options)
    {
        auto controller = configured(std::move(options));
        controller->setPanelPresenter([this, answer](const PSPOpenPanel& panel) {
            m_panels.append(panel);
            return answer;
        });
        return controller;
    }
    std::unique_ptr<PSPCompanionController> withChooser(std::optional<QString> answer = std::nullopt)
    {
        return withChooser(std::move(answer), setupOptions());
    }

    void installEmulator(const QString& name)
    {
        ASSERT_TRUE(installFakeEmulator(m_bin + "/" + name));
    }
    void installFlatpak()
    {
        ASSERT_TRUE(QFile::link(fixturePath("psp/fake-flatpak"), m_bin + "/flatpak"));
    }
    void mark(const QString& name) { writeFile(m_bin + "/" + name, {}); }
    // Makes the next emulator started stay running until release() is called.
    void holdNextEmulator() { ASSERT_EQ(::mkfifo(QFile::encodeName(m_bin + "/hold").constData(), 0600), 0); }
    void release()
    {
        const int fd = ::open(QFile::encodeName(m_bin + "/hold").constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            [[maybe_unused]] const auto written = ::write(fd, "\n", 1);
            ::close(fd);
        }
        QFile::remove(m_bin + "/hold");
    }

    // Every status the controller shows from now on: the gateway's own state can arrive after a
    // launch's message on a loaded machine, so a test looks for a message in the history.
    std::shared_ptr<QStringList> statusHistory(PSPCompanionController& controller)
    {
        auto history = std::make_shared<QStringList>();
        QObject::connect(&controller, &PSPCompanionController::statusChanged, &controller,
                         [history, &controller] { history->append(controller.status()); });
        return history;
    }
    QStringList emulatorLog() const { return lines(readFile(m_bin + "/ppsspp.log")); }
    QStringList flatpakLog() const { return lines(readFile(m_bin + "/flatpak.log")); }
    // The emulator stand-in has booted `count` times (its handheld has had its answer).
    bool booted(int count) const { return emulatorLog().count("--- booted") >= count; }

    // The pairing notice of the emulated handheld, once the service has reported it.
    std::optional<PSPHostNotice> pairingNotice(PSPCompanionController& controller)
    {
        std::optional<PSPHostNotice> found;
        pumpUntil([&] {
            for (const PSPHostNotice& notice : controller.notices()) {
                if (notice.id.startsWith("pair:"))
                    found = notice;
            }
            return found.has_value();
        });
        return found;
    }

    QString m_bin;
    QString m_home;
    QString m_resources;
    QByteArray m_build;
    QList<PSPOpenPanel> m_panels;
};

TEST_F(PSPEmulatorSetup, SetsUpTheEmulatorOnTheLoopbackGatewayAndOpensItOnTheClient)
{
    installEmulator("PPSSPPSDL");
    installEmulator("ppsspp");
    auto controller = withChooser();
    const auto statuses = statusHistory(*controller);
    EXPECT_FALSE(controller->emulatorPrepared());
    controller->openPPSSPP();
    EXPECT_TRUE(emulatorLog().isEmpty()) << "nothing to open before a setup";

    controller->setupPPSSPP();
    EXPECT_TRUE(m_panels.isEmpty()) << "the bundled client build needs no chooser";
    const QString folder = m_home + "/.config/ppsspp/PSP/GAME/PINDREL";
    EXPECT_TRUE(controller->emulatorPrepared());
    EXPECT_EQ(controller->emulatorDirectory(), folder);
    ASSERT_TRUE(controller->emulatorApplication().has_value());
    EXPECT_EQ(controller->emulatorApplication()->program, m_bin + "/PPSSPPSDL") << "PPSSPPSDL comes first";
    // The gateway was off: it runs for the emulator on this computer, and that is saved.
    EXPECT_TRUE(controller->enabled());
    EXPECT_EQ(controller->host(), "127.0.0.1");
    EXPECT_EQ(savedSetting(PSPCompanionController::hostKey).toString(), "127.0.0.1");
    EXPECT_TRUE(savedSetting(PSPCompanionController::enabledKey).toBool());
    EXPECT_EQ(readFile(folder + "/config.txt"), "host=127.0.0.1\nport=8765\nprofile=1\n");
    EXPECT_EQ(readFile(folder + "/EBOOT.PBP"), m_build);
    EXPECT_EQ(readFile(folder + "/host-ca.pem"), readFile(controller->certificatePath()));
    EXPECT_EQ(readFile(folder + "/ppsspp-setup.ini"), PSPSetup::emulatorSettings);
    EXPECT_EQ(QFileInfo(folder + "/rng.seed").permissions() & 0x0077, 0) << "the seed is the owner's only";

    ASSERT_TRUE(pumpUntil([&] { return booted(1); })) << emulatorLog().join("\n").toStdString();
    EXPECT_EQ(emulatorLog(), (QStringList{"--- start", "--appendconfig=" + folder + "/ppsspp-setup.ini", folder + "/EBOOT.PBP",
                                          "--- booted"}));
    ASSERT_TRUE(pumpUntil([&] { return statuses->contains(opened); })) << statuses->join("\n").toStdString();
    // The client in the emulator reached the gateway with the installed files and asks to pair.
    const auto notice = pairingNotice(*controller);
    ASSERT_TRUE(notice.has_value()) << readFile(m_bin + "/handheld.log").toStdString();
    EXPECT_TRUE(notice->title.startsWith("Pair PPSSPP <emulator> & co · ")) << notice->title.toStdString();

    // Opened again while it runs: the files are installed again, nothing else is started. The first
    // emulator must be gone before the next one is held, or it would be the one that stays.
    ASSERT_TRUE(pumpUntil([&] { return !controller->emulatorApplication()->isRunning(); }));
    holdNextEmulator();
    controller->openPPSSPP();
    ASSERT_TRUE(pumpUntil([&] { return booted(2); })) << emulatorLog().join("\n").toStdString();
    controller->setupPPSSPP();
    EXPECT_EQ(controller->status(), alreadyRunning);
    controller->openPPSSPP();
    EXPECT_EQ(controller->status(), alreadyRunning);
    EXPECT_EQ(emulatorLog().count("--- start"), 2);
    release();
    ASSERT_TRUE(pumpUntil([&] { return !controller->emulatorApplication()->isRunning(); }));
}

TEST_F(PSPEmulatorSetup, TheFlatpakApplicationIsSetUpInItsOwnFolderAndRunThroughFlatpak)
{
    installFlatpak();
    auto controller = withChooser();
    const auto statuses = statusHistory(*controller);
    controller->setupPPSSPP();
    EXPECT_EQ(controller->status(), "Install PPSSPP, then click Set up PPSSPP.") << "flatpak without the application";
    EXPECT_FALSE(controller->enabled());

    mark("flatpak-installed");
    controller->setupPPSSPP();
    const QString folder = m_home + "/.var/app/org.ppsspp.PPSSPP/config/ppsspp/PSP/GAME/PINDREL";
    EXPECT_EQ(controller->emulatorDirectory(), folder);
    EXPECT_EQ(readFile(folder + "/config.txt"), "host=127.0.0.1\nport=8765\nprofile=1\n");
    ASSERT_TRUE(pumpUntil([&] { return booted(1); })) << emulatorLog().join("\n").toStdString();
    EXPECT_EQ(flatpakLog(), (QStringList{"info org.ppsspp.PPSSPP", "info org.ppsspp.PPSSPP", "ps --columns=application",
                                         "run org.ppsspp.PPSSPP --appendconfig=" + folder + "/ppsspp-setup.ini " + folder + "/EBOOT.PBP"}));
    ASSERT_TRUE(pumpUntil([&] { return statuses->contains(opened); })) << statuses->join("\n").toStdString();
    ASSERT_TRUE(pairingNotice(*controller).has_value()) << readFile(m_bin + "/handheld.log").toStdString();

    mark("flatpak-running");
    controller->openPPSSPP();
    EXPECT_EQ(controller->status(), alreadyRunning);
    EXPECT_EQ(flatpakLog().filter("run ").size(), 1);
}

TEST_F(PSPEmulatorSetup, WhatStopsASetup)
{
    {
        SCOPED_TRACE("no emulator: nothing is asked and the gateway stays off");
        auto controller = withChooser();
        controller->setupPPSSPP();
        EXPECT_EQ(controller->status(), "Install PPSSPP, then click Set up PPSSPP.");
        EXPECT_TRUE(m_panels.isEmpty());
        EXPECT_FALSE(controller->enabled());
    }
    installEmulator("PPSSPPQt");
    {
        SCOPED_TRACE("no client build and the chooser cancelled: nothing happens");
        auto options = setupOptions();
        options.resourceFolders = {m_folder.filePath("nowhere")};
        auto controller = withChooser(std::nullopt, options);
        const QString before = controller->status();
        controller->setupPPSSPP();
        ASSERT_EQ(m_panels.size(), 1);
        EXPECT_EQ(m_panels[0].message, "Select EBOOT.PBP from your Pindrel PSP download.");
        EXPECT_EQ(controller->status(), before);
        EXPECT_FALSE(controller->enabled());
        EXPECT_FALSE(controller->emulatorPrepared());
    }
    {
        SCOPED_TRACE("a chosen file that is not a client build: the installer's text, nothing opened");
        const QString other = m_folder.filePath("notes.txt");
        writeFile(other, "not a build at all, but long enough to be read as one");
        auto options = setupOptions();
        options.resourceFolders = {m_folder.filePath("nowhere")};
        auto controller = withChooser(other, options);
        controller->setupPPSSPP();
        EXPECT_EQ(controller->status(), PSPSetupError::missingBuild().message());
        EXPECT_FALSE(controller->emulatorPrepared());
        QCoreApplication::processEvents();
        EXPECT_TRUE(emulatorLog().isEmpty());
    }
}

TEST_F(PSPEmulatorSetup, TheLaunchArgumentSetsUpTheEmulatorAfterStartUp)
{
    for (const auto& [argument, setsUp] : {std::pair{"--setup-ppsspp", true}, std::pair{"--setup-ppsspp=1", false},
                                           std::pair{"-setup-ppsspp", false}}) {
        SCOPED_TRACE(argument);
        auto options = setupOptions();
        options.launchArguments = QStringList{"pindrel", argument};
        auto controller = std::make_unique<PSPCompanionController>(options);
        controller->configure(m_support, m_workspace);
        EXPECT_EQ(controller->status(), "Disabled") << "not during configure()";
        QCoreApplication::processEvents();
        EXPECT_EQ(controller->status() == "Install PPSSPP, then click Set up PPSSPP.", setsUp);
    }
}

TEST_F(PSPEmulatorSetup, InstallsOnAHandheldOverTheLanAddress)
{
    REQUIRE_NETWORK((QList<QStringList>{
        {"link", "add", "pspwan0", "type", "veth", "peer", "name", "pspwan1"},
        {"addr", "add", "192.168.1.20/24", "dev", "pspwan0"},
        {"link", "set", "pspwan0", "up"},
        {"link", "set", "pspwan1", "up"},
    }));
    QTemporaryDir stick;
    ASSERT_TRUE(stick.isValid());
    // The folder picked, and where the client goes.
    const struct {
        const char* picked;
        const char* target;
    } cases[] = {
        {"PINDREL", "PINDREL"},
        {"Pindrel", "Pindrel"},
        {"pindrel", "pindrel"},
        {"game", "game/PINDREL"},
        {"PSP", "PSP/GAME/PINDREL"},
        {"psp", "psp/GAME/PINDREL"},
        {"STICK", "STICK/PSP/GAME/PINDREL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picked);
        EXPECT_EQ(PSPCompanionController::installFolder(stick.filePath(c.picked)), stick.filePath(c.target));
        EXPECT_EQ(PSPCompanionController::installFolder(stick.filePath(c.picked) + "/"), stick.filePath(c.target));
    }

    // The gateway off: it is switched on for the first LAN address.
    const QString root = stick.filePath("STICK");
    ASSERT_TRUE(QDir().mkpath(root));
    auto controller = withChooser(root);
    controller->installOnPSP();
    ASSERT_EQ(m_panels.size(), 1);
    EXPECT_EQ(m_panels[0].message, "Choose your connected PSP's Memory Stick or internal storage.");
    EXPECT_EQ(m_panels[0].buttonTitle, "Install");
    EXPECT_TRUE(m_panels[0].chooseFolders);
    EXPECT_FALSE(m_panels[0].canCreateFolders);
    EXPECT_EQ(m_panels[0].startFolder, PSPCompanionController::removableMediaFolder());
    EXPECT_EQ(controller->status(), installed);
    EXPECT_TRUE(controller->enabled());
    EXPECT_EQ(controller->host(), "192.168.1.20");
    EXPECT_EQ(readFile(root + "/PSP/GAME/PINDREL/config.txt"), "host=192.168.1.20\nport=8765\nprofile=1\n");
    EXPECT_EQ(readFile(root + "/PSP/GAME/PINDREL/EBOOT.PBP"), m_build);

    // The emulator set up while the gateway runs for the LAN: it keeps running there, and the
    // emulator's client is given that address.
    installEmulator("PPSSPPSDL");
    controller->setupPPSSPP();
    EXPECT_TRUE(controller->enabled());
    EXPECT_EQ(controller->host(), "192.168.1.20");
    EXPECT_EQ(readFile(controller->emulatorDirectory() + "/config.txt"), "host=192.168.1.20\nport=8765\nprofile=1\n");
    ASSERT_TRUE(pumpUntil([&] { return booted(1); })) << emulatorLog().join("\n").toStdString();
    ASSERT_TRUE(pairingNotice(*controller).has_value()) << readFile(m_bin + "/handheld.log").toStdString();
}

TEST_F(PSPEmulatorSetup, AHandheldIsNotInstalledForTheLoopbackAddress)
{
    QTemporaryDir stick;
    ASSERT_TRUE(stick.isValid());
    auto controller = withChooser(stick.path());
    controller->setHost("127.0.0.1");
    controller->setEnabled(true);
    ASSERT_TRUE(controller->enabled());
    controller->installOnPSP();
    EXPECT_EQ(controller->status(), needsLan);
    EXPECT_TRUE(controller->enabled()) << "the emulator's gateway is left running";
    EXPECT_EQ(controller->host(), "127.0.0.1");
    EXPECT_FALSE(QFileInfo::exists(stick.filePath("PSP")));
    // Switched off again (and saved so), so the next controllers start with the gateway off.
    controller->setEnabled(false);
    controller.reset();

    // Off, with no LAN address at all: switching on fails, and the same text says what to do.
    auto options = setupOptions();
    options.lanAddresses = [] { return QStringList(); };
    auto offline = withChooser(stick.path(), options);
    offline->installOnPSP();
    EXPECT_EQ(offline->status(), needsLan);
    EXPECT_FALSE(offline->enabled());

    // A cancelled chooser: nothing at all.
    auto cancelled = withChooser(std::nullopt);
    const QString before = cancelled->status();
    cancelled->installOnPSP();
    EXPECT_EQ(cancelled->status(), before);
    EXPECT_FALSE(cancelled->enabled());
}

TEST_F(PSPEmulatorSetup, ExportsTheConnectionFilesWhileTheGatewayRuns)
{
    QTemporaryDir target;
    ASSERT_TRUE(target.isValid());
    auto controller = withChooser(target.path());
    controller->exportTrust();
    EXPECT_TRUE(m_panels.isEmpty()) << "nothing while the gateway is off";
    EXPECT_EQ(QDir(target.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());

    controller->setHost("127.0.0.1");
    controller->setEnabled(true);
    controller->exportTrust();
    ASSERT_EQ(m_panels.size(), 1);
    EXPECT_EQ(m_panels[0].message,
              "Copy host-ca.pem, config.txt and rng.seed into PSP/GAME/PINDREL using USB. Export a fresh seed for each PSP.");
    EXPECT_EQ(m_panels[0].buttonTitle, "Export");
    EXPECT_TRUE(m_panels[0].canCreateFolders);
    EXPECT_EQ(controller->status(), exported);
    EXPECT_EQ(readFile(target.filePath("host-ca.pem")), readFile(controller->certificatePath()));
    EXPECT_EQ(readFile(target.filePath("config.txt")), "host=127.0.0.1\nport=8765\nprofile=1\n");
    const QByteArray seed = readFile(target.filePath("rng.seed"));
    EXPECT_EQ(seed.size(), 64);
    EXPECT_EQ(QFileInfo(target.filePath("rng.seed")).permissions() & 0x0077, 0);

    controller->exportTrust();
    EXPECT_EQ(readFile(target.filePath("rng.seed")).size(), 64);
    EXPECT_NE(readFile(target.filePath("rng.seed")), seed) << "a fresh seed for every export";

    // A folder that cannot be written: the file system's text, and the export stops there.
    auto failing = withChooser(m_folder.filePath("no/such/folder"));
    failing->setHost("127.0.0.1");
    failing->setEnabled(true);
    failing->exportTrust();
    EXPECT_TRUE(failing->status().contains("host-ca.pem")) << failing->status().toStdString();
}

} // namespace
