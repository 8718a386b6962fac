// The PSP host controller switching its gateway on and off in this program's own network namespace:
// the service answers real TLS clients through it, the switch, address and port survive a restart,
// and a LAN address that went away is not replaced by another network's behind the user's back.
#include "NetworkTestSupport.h"
#include "psp/PSPTransportIdentity.h"
#include "support/PSPHostFixture.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

using namespace pindrel;
using namespace pindrel::test;

namespace {

// Only the status texts come from UTF-8 here: they carry a middle dot and an ellipsis. Port 8765
// is the port the first test expects when no port is saved.
const QString ready8765 = QString::fromUtf8("Ready · 127.0.0.1:8765 · TLS");
const QString starting = QString::fromUtf8("Starting TLS gateway…");

// Every test of this fixture runs with the shared gateway identity, and SetUp stops if that
// identity cannot be had.
class PSPHostGateway : public PSPHostFixture {
protected:
    void SetUp() override
    {
        PSPHostFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(useSharedIdentity());
    }
    void TearDown() override
    {
        // Deletes the virtual interface the LAN test adds, and with it its veth peer and
        // addresses. In tests that never made it, `ip` fails and the failure is ignored.
        ip({"link", "del", "pspwan0"});
    }

    // The options with this namespace's real LAN addresses.
    PSPCompanionController::Options networkOptions()
    {
        auto options = this->options();
        // Clearing the fixture's address source leaves the controller to read the addresses this
        // namespace really has, so interfaces added with `ip` become visible to it.
        options.lanAddresses = nullptr;
        return options;
    }

    // Every status text the controller shows from now on.
    static std::shared_ptr<QStringList> recordStatus(PSPCompanionController& controller)
    {
        // The list is shared with the lambda so it outlives this call. The connection uses the
        // controller as its context and ends with it. Statuses shown before this call are not
        // recorded.
        auto texts = std::make_shared<QStringList>();
        QObject::connect(&controller, &PSPCompanionController::statusChanged, &controller,
                         [texts, &controller] { texts->append(controller.status()); });
        return texts;
    }

    // A request through the gateway with curl, trusting only its certificate.
    ToolRun curl(const QString& host, uint16_t port, const QString& path, const QByteArray& body = {})
    {
        QStringList arguments = {"--silent", "--show-error", "--cacert", m_support + "/psp/tls/host-ca.pem", "--resolve",
                                 QString("pindrel.local:%1:%2").arg(port).arg(host), "--http1.1"};
        // With a body, curl posts it as JSON; without one, it sends a GET.
        if (!body.isEmpty())
            arguments << "--data-binary" << QString::fromUtf8(body) << "-H" << "Content-Type: application/json";
        arguments << QString("https://pindrel.local:%1%2").arg(port).arg(path);
        return runTool("curl", arguments);
    }
};

} // namespace

TEST_F(PSPHostGateway, SwitchedOnTheServiceAnswersThroughTheGatewayAndTheSwitchIsSaved)
{
    // At this point the namespace has no LAN interface, so the controller offers the loopback
    // address.
    auto controller = configured(networkOptions());
    EXPECT_EQ(controller->host(), "127.0.0.1") << "no LAN address here";
    const auto statuses = recordStatus(*controller);

    // Switching on saves host, port and switch at once and shows "starting" right away. The ready
    // text only comes through the event loop, hence pumpUntil.
    controller->setEnabled(true);
    EXPECT_TRUE(controller->enabled());
    EXPECT_EQ(controller->status(), starting);
    EXPECT_EQ(savedSetting("pindrel.psp.host"), "127.0.0.1");
    EXPECT_EQ(savedSetting("pindrel.psp.port").toInt(), 8765);
    EXPECT_EQ(savedSetting("pindrel.psp.enabled").toBool(), true);
    ASSERT_TRUE(pumpUntil([&] { return controller->status() == ready8765; })) << controller->status().toStdString();

    const ToolRun status = curl("127.0.0.1", 8765, "/psp/v1/status");
    ASSERT_TRUE(status.status.success()) << status.errors.toStdString();
    EXPECT_TRUE(QJsonDocument::fromJson(status.output).isObject()) << status.output.toStdString();

    // A pairing appears among the notices, and the user's decision reaches the service.
    const ToolRun pairing = curl("127.0.0.1", 8765, "/psp/v1/pair/start", R"({"name":"Lounge PSP","secret":"secret-of-the-lounge-psp"})");
    ASSERT_TRUE(pairing.status.success()) << pairing.errors.toStdString();
    ASSERT_TRUE(pumpUntil([&] { return controller->notices().size() == 1; }));
    const PSPHostNotice notice = controller->notices().first();
    EXPECT_TRUE(notice.title.startsWith("Pair Lounge PSP · ")) << notice.title.toStdString();
    // Declining the pairing removes the notice once the service has answered.
    controller->decide(notice.id, false);
    ASSERT_TRUE(pumpUntil([&] { return controller->notices().isEmpty(); }));

    // On again while on: the gateway is not restarted.
    controller->setEnabled(true);
    // Gives any status change queued by the second switch-on a chance to arrive before the history
    // is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(*statuses, (QStringList{starting, ready8765}));

    controller->setEnabled(false);
    EXPECT_FALSE(controller->enabled());
    EXPECT_EQ(controller->status(), "Disabled");
    EXPECT_EQ(savedSetting("pindrel.psp.enabled").toBool(), false);
    EXPECT_EQ(savedSetting("pindrel.psp.host"), "127.0.0.1") << "address and port are kept";
    EXPECT_EQ(savedSetting("pindrel.psp.port").toInt(), 8765);
    // The listener is already closed when setEnabled(false) returns, so the connection is refused
    // at once.
    EXPECT_FALSE(TcpClient("127.0.0.1", 8765).isConnected());
    // Lets any late report from the stopping gateway arrive, to show it does not replace
    // "Disabled".
    QCoreApplication::processEvents();
    EXPECT_EQ(controller->status(), "Disabled");
}

TEST_F(PSPHostGateway, TheSwitchLeftOnStartsTheGatewayAgainOnTheSavedPort)
{
    // The switch is saved as on, so configured() starts the gateway itself, on the saved port 8770
    // rather than 8765.
    saveSettings({{"pindrel.psp.host", "127.0.0.1"}, {"pindrel.psp.port", 8770}, {"pindrel.psp.enabled", true}});
    auto controller = configured(networkOptions());
    EXPECT_TRUE(controller->enabled());
    ASSERT_TRUE(pumpUntil([&] { return controller->status() == QString::fromUtf8("Ready · 127.0.0.1:8770 · TLS"); }))
        << controller->status().toStdString();
    controller->setEnabled(false);
}

TEST_F(PSPHostGateway, WhenThePreferredPortIsTakenThePortUsedIsSaved)
{
    // Port 8765 is held with address reuse on. The controller takes 8766 and saves it, and port()
    // already tells this when setEnabled returns.
    TakenPort taken("127.0.0.1", 8765);
    ASSERT_TRUE(taken.ok());
    auto controller = configured(networkOptions());
    controller->setEnabled(true);
    EXPECT_EQ(controller->port(), 8766);
    EXPECT_EQ(savedSetting("pindrel.psp.port").toInt(), 8766);
    ASSERT_TRUE(pumpUntil([&] { return controller->status() == QString::fromUtf8("Ready · 127.0.0.1:8766 · TLS"); }));
    controller->setEnabled(false);
}

TEST_F(PSPHostGateway, AFailedSwitchOnLeavesTheSwitchOffShowsWhyAndSavesNothing)
{
    struct Case {
        const char* name;
        bool atStartUp; // the switch left on by the last run; else switched on from the settings
        QString host;   // typed into the settings
        bool portsTaken;
        bool identityMissing;
        QString status; // empty: the file system's own text
    };
    // Refusals of the host itself, before any port is tried.
    const QString address = "Select a private LAN IPv4 address; wildcard and public binds are refused.";
    const QString noPort = "No local PSP connection port is available. Close an unused local server and retry setup.";
    const Case cases[] = {
        {"a public address", false, "8.8.8.8", false, false, address},
        {"the wildcard address", false, "0.0.0.0", false, false, address},
        {"no address", false, "", false, false, address},
        {"a private address of no interface here", false, "192.168.77.7", false, false, noPort},
        {"every port taken at start-up", true, {}, true, false, noPort},
        {"an identity that cannot be made at start-up", true, {}, false, true, {}},
    };
    for (const Case& c : cases) {
        // The last run used port 8765 on the loopback address.
        QFile::remove(m_settingsPath);
        // The settings are rewritten for each case so that every case starts from the same saved
        // file. The switch is saved as on only for start-up cases, which then fail inside
        // configured().
        saveSettings({{"pindrel.psp.host", "127.0.0.1"}, {"pindrel.psp.port", 8765}, {"pindrel.psp.enabled", c.atStartUp}});
        // TakenPort cannot be copied, so the listeners are kept by pointer. They are held until
        // the case ends.
        std::vector<std::unique_ptr<TakenPort>> taken;
        if (c.portsTaken) {
            for (int port = 8765; port <= 8775; ++port)
                taken.push_back(std::make_unique<TakenPort>("127.0.0.1", port));
        }
        auto options = networkOptions();
        if (c.identityMissing) {
            // With no stored identity and no tool to make one, start-up fails with the file
            // system's text, which has no fixed value.
            QDir(m_support + "/psp/tls").removeRecursively();
            options.transport.tool = m_support + "/no-such-openssl";
        }
        // The snapshot is taken before configured(), so even a start-up failure must leave the
        // file unchanged.
        const QByteArray settingsBefore = settingsFile();
        auto controller = configured(options);
        const auto statuses = recordStatus(*controller);
        if (!c.atStartUp) {
            controller->setHost(c.host);
            controller->setEnabled(true);
        }
        QCoreApplication::processEvents();
        EXPECT_FALSE(controller->enabled()) << c.name;
        if (c.status.isEmpty()) {
            EXPECT_FALSE(controller->status().isEmpty()) << c.name;
            EXPECT_NE(controller->status(), starting) << c.name;
            EXPECT_NE(controller->status(), "Disabled") << c.name;
        } else {
            EXPECT_EQ(controller->status(), c.status) << c.name;
        }
        // Start-up cases fail before recordStatus connects, so they record nothing. Switch-on
        // cases record exactly the failure text, never "starting".
        EXPECT_EQ(statuses->size(), c.atStartUp ? 0 : 1) << c.name << ": nothing reported after the failure";
        EXPECT_EQ(settingsFile(), settingsBefore) << c.name << ": the saved settings keep their values";
        // Where the ports are held, a TakenPort would accept on 8765, so the refused connection is
        // only checked otherwise.
        if (!c.portsTaken) {
            EXPECT_FALSE(TcpClient("127.0.0.1", 8765).isConnected()) << c.name;
        }
    }
}

TEST_F(PSPHostGateway, ASavedLanAddressIsUsedAgainOnlyWhileThisComputerHasIt)
{
    // Skips the test where this machine cannot make a veth pair.
    REQUIRE_NETWORK((QList<QStringList>{
        {"link", "add", "pspwan0", "type", "veth", "peer", "name", "pspwan1"},
        {"addr", "add", "10.0.0.5/24", "dev", "pspwan0"},
        {"addr", "add", "192.168.1.20/24", "dev", "pspwan0"},
        {"link", "set", "pspwan0", "up"},
        {"link", "set", "pspwan1", "up"},
    }));
    ASSERT_EQ(PSPTransport::lanAddresses(), (QStringList{"10.0.0.5", "192.168.1.20"}));
    const QString onLan = QString::fromUtf8("Ready · 192.168.1.20:8765 · TLS");
    {
        auto controller = configured(networkOptions());
        EXPECT_EQ(controller->host(), "10.0.0.5");
        // The second address is chosen and saved. The block's end destroys the controller with the
        // switch saved as on.
        controller->setHost("192.168.1.20");
        controller->setEnabled(true);
        ASSERT_TRUE(pumpUntil([&] { return controller->status() == onLan; })) << controller->status().toStdString();
    }
    {
        // Still on that network: the same address, though it is not the first.
        auto controller = configured(networkOptions());
        EXPECT_EQ(controller->host(), "192.168.1.20");
        EXPECT_TRUE(controller->enabled());
        ASSERT_TRUE(pumpUntil([&] { return controller->status() == onLan; })) << controller->status().toStdString();
    }

    // Off that network: the gateway stays off rather than serving 10.0.0.5.
    ASSERT_EQ(ip({"addr", "del", "192.168.1.20/24", "dev", "pspwan0"}), std::nullopt);
    auto controller = configured(networkOptions());
    EXPECT_FALSE(controller->enabled());
    EXPECT_EQ(controller->status(), "The PSP gateway stayed off: 192.168.1.20 is no longer an address of this computer. "
                                    "Check the address under Advanced, then switch the gateway on.");
    EXPECT_EQ(controller->host(), "10.0.0.5");
    EXPECT_FALSE(TcpClient("10.0.0.5", 8765).isConnected());
    EXPECT_EQ(savedSetting("pindrel.psp.enabled").toBool(), true);

    // The user switches it on for the address offered.
    controller->setEnabled(true);
    ASSERT_TRUE(pumpUntil([&] { return controller->status() == QString::fromUtf8("Ready · 10.0.0.5:8765 · TLS"); }));
    EXPECT_EQ(savedSetting("pindrel.psp.host"), "10.0.0.5");
    controller->setEnabled(false);
}
