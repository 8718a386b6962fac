// LAN addresses and port choice against real interfaces: veth pairs, a bridge and addresses added in
// this program's own network namespace.
#include "NetworkTestSupport.h"
#include "psp/PSPTransport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace pindrel;
using namespace pindrel::test;

namespace {

// The interfaces a test made are removed again, so that the cases of one run do not meet.
class LanNetwork : public testing::Test {
protected:
    void TearDown() override
    {
        for (const char* name : {"pspbr0", "pspwan0", "pspidle0", "pspdown0"})
            ip({"link", "del", name});
    }
};

TEST_F(LanNetwork, TheDefaultRouteComesFirstAndOnlyReachablePrivateAddressesAreOffered)
{
    REQUIRE_NETWORK((QList<QStringList>{
        // An idle container bridge: up, nothing attached, its address sorts first by text.
        {"link", "add", "pspbr0", "type", "bridge"},
        {"addr", "add", "172.17.0.1/16", "dev", "pspbr0"},
        {"link", "set", "pspbr0", "up"},
        // The LAN: the interface the default route leaves through.
        {"link", "add", "pspwan0", "type", "veth", "peer", "name", "pspwan1"},
        {"addr", "add", "192.168.1.20/24", "dev", "pspwan0"},
        {"addr", "add", "192.168.1.9/24", "dev", "pspwan0"},
        {"addr", "add", "169.254.7.7/16", "dev", "pspwan0"},
        {"addr", "add", "203.0.113.5/24", "dev", "pspwan0"},
        {"link", "set", "pspwan0", "up"},
        {"link", "set", "pspwan1", "up"},
        {"route", "add", "default", "via", "192.168.1.1", "dev", "pspwan0"},
        // One address held by two interfaces.
        {"addr", "add", "10.4.0.1/32", "dev", "pspbr0"},
        {"link", "add", "pspidle0", "type", "veth", "peer", "name", "pspidle1"},
        {"addr", "add", "10.4.0.1/32", "dev", "pspidle0"},
        {"link", "set", "pspidle0", "up"},
        // An interface that is down.
        {"link", "add", "pspdown0", "type", "veth", "peer", "name", "pspdown1"},
        {"addr", "add", "10.9.9.9/24", "dev", "pspdown0"},
    }));

    EXPECT_EQ(PSPTransport::lanAddresses(), (QStringList{"192.168.1.20", "192.168.1.9", "10.4.0.1", "172.17.0.1"}));

    // Without a default route the plain text order of the virtual interfaces is all there is.
    ASSERT_EQ(ip({"route", "del", "default"}), std::nullopt);
    EXPECT_EQ(PSPTransport::lanAddresses(), (QStringList{"10.4.0.1", "172.17.0.1", "192.168.1.20", "192.168.1.9"}));
}

TEST_F(LanNetwork, OnlyLoopbackMeansNoLanAddress)
{
    EXPECT_EQ(PSPTransport::lanAddresses(), QStringList());
}

TEST(PortChoice, ThePreferredPortWhenFreeElseTheFirstFreeOfTheRange)
{
    const QString host = QStringLiteral("127.0.0.1");
    EXPECT_EQ(PSPTransport::availablePort(host, 9000), 9000);
    EXPECT_EQ(PSPTransport::availablePort(host), 8765);

    {
        // A port already taken, outside the range: the range from its start.
        TakenPort taken("127.0.0.1", 9000);
        ASSERT_TRUE(taken.ok());
        EXPECT_EQ(PSPTransport::availablePort(host, 9000), 8765);
    }
    {
        // Taken inside the range: the range from its start, the preferred port left out.
        TakenPort preferred("127.0.0.1", 8770);
        TakenPort first("127.0.0.1", 8765);
        ASSERT_TRUE(preferred.ok() && first.ok());
        EXPECT_EQ(PSPTransport::availablePort(host, 8770), 8766);
    }
    {
        // A listener on the wildcard address takes the port on every address.
        TakenPort wildcard("0.0.0.0", 9001);
        ASSERT_TRUE(wildcard.ok());
        EXPECT_EQ(PSPTransport::availablePort(host, 9001), 8765);
    }
    {
        std::vector<std::unique_ptr<TakenPort>> all;
        for (int port = 8765; port <= 8775; ++port)
            all.push_back(std::make_unique<TakenPort>("127.0.0.1", port));
        all.push_back(std::make_unique<TakenPort>("127.0.0.1", 9000));
        for (const auto& taken : all)
            ASSERT_TRUE(taken->ok());
        EXPECT_EQ(PSPTransport::availablePort(host, 9000), std::unexpected(PSPGatewayError::portUnavailable()));
        EXPECT_EQ(PSPTransport::availablePort(host, 8775), std::unexpected(PSPGatewayError::portUnavailable()));
    }
    // A private address that belongs to no interface here: every bind fails.
    EXPECT_EQ(PSPTransport::availablePort(QStringLiteral("10.99.0.1")), std::unexpected(PSPGatewayError::portUnavailable()));
}

} // namespace
