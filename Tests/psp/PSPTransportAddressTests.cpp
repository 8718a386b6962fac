/*
 * Pins down PSPTransport's address rules. isPrivateIPv4 accepts only a dotted quad in its
 * canonical spelling that lies in one of the private blocks or is the single loopback address the
 * cases allow. availablePort refuses other hosts, and ports of 1024 or below, with invalidAddress.
 * orderLanAddresses filters the machine's interface addresses and ranks them for offering to a
 * handheld. Each behaviour is driven by a table of named cases.
 */
#include "psp/PSPTransport.h"

#include <gtest/gtest.h>

using namespace pindrel;

namespace {

// One address text and whether isPrivateIPv4 must accept it. name becomes the gtest parameter
// name.
struct AddressCase {
    const char* name;
    const char* text;
    bool isPrivate;
};

class PrivateIPv4 : public testing::TestWithParam<AddressCase> {};

TEST_P(PrivateIPv4, DecidesByTheFourRangesAndTheCanonicalForm)
{
    // The text is decoded as UTF-8, so a multi-byte case reaches the function as one non-ASCII
    // character rather than as several Latin-1 ones.
    EXPECT_EQ(PSPTransport::isPrivateIPv4(QString::fromUtf8(GetParam().text)), GetParam().isPrivate) << GetParam().text;
}

// Acceptance depends on spelling as well as value. There must be exactly four pieces of plain
// ASCII decimal with no sign, blank, letter, hex prefix or leading zero, each at most 255. Of the
// loopback network, only the one address in the Loopback case passes, so both its neighbour and
// the network address fail. Top ends of a block still pass, as TenNetTop shows. IPv6 forms,
// including a mapped private address, host names and empty text all fail.
INSTANTIATE_TEST_SUITE_P(Cases, PrivateIPv4,
                         testing::Values(AddressCase{"TenNet", "10.0.0.1", true},
                                         AddressCase{"TenNetTop", "10.255.255.255", true},
                                         AddressCase{"OneSevenTwoLow", "172.16.0.1", true},
                                         AddressCase{"OneSevenTwoHigh", "172.31.255.255", true},
                                         AddressCase{"OneNineTwo", "192.168.0.1", true},
                                         AddressCase{"Loopback", "127.0.0.1", true},
                                         AddressCase{"BelowOneSevenTwo", "172.15.0.1", false},
                                         AddressCase{"AboveOneSevenTwo", "172.32.0.1", false},
                                         AddressCase{"OneNineTwoNeighbour", "192.169.0.1", false},
                                         AddressCase{"OtherLoopback", "127.0.0.2", false},
                                         AddressCase{"LoopbackNetwork", "127.0.0.0", false},
                                         AddressCase{"LinkLocal", "169.254.1.1", false},
                                         AddressCase{"Wildcard", "0.0.0.0", false},
                                         AddressCase{"Public", "8.8.8.8", false},
                                         AddressCase{"Broadcast", "255.255.255.255", false},
                                         AddressCase{"FivePieces", "10.0.0.1.5", false},
                                         AddressCase{"ThreePieces", "10.0.1", false},
                                         AddressCase{"TwoDotsInARow", "10..0.1", false},
                                         AddressCase{"TrailingDot", "10.0.0.1.", false},
                                         AddressCase{"PieceOf256", "10.0.0.256", false},
                                         AddressCase{"LeadingBlank", " 10.0.0.1", false},
                                         AddressCase{"TrailingBlank", "10.0.0.1 ", false},
                                         AddressCase{"Sign", "+10.0.0.1", false},
                                         AddressCase{"Letter", "10.0.0.a", false},
                                         AddressCase{"Hexadecimal", "0x0a.0.0.1", false},
                                         // Read as octal elsewhere: 010.0.0.1 is 8.0.0.1 to inet_aton and Qt.
                                         AddressCase{"LeadingZero", "010.0.0.1", false},
                                         AddressCase{"LeadingZeroLastPiece", "192.168.1.020", false},
                                         AddressCase{"ManyZeros", "0010.0.0.1", false},
                                         AddressCase{"NonAsciiDigit", "10.0.0.\xd9\xa1", false},
                                         AddressCase{"IPv6Loopback", "::1", false},
                                         AddressCase{"MappedIPv6", "::ffff:10.0.0.1", false},
                                         AddressCase{"HostName", "localhost", false},
                                         AddressCase{"Empty", "", false}),
                         [](const testing::TestParamInfo<AddressCase>& info) { return std::string(info.param.name); });

TEST(AvailablePort, RefusesBadAddressesAndLowPortsBeforeTouchingASocket)
{
    // These hosts mirror refusals from the address table: the wildcard, a public address, the
    // second loopback, IPv6 loopback, a leading-zero spelling and empty text.
    for (const char* host : {"0.0.0.0", "8.8.8.8", "127.0.0.2", "::1", "010.0.0.1", ""})
        EXPECT_EQ(PSPTransport::availablePort(QString::fromLatin1(host)), std::unexpected(PSPGatewayError::invalidAddress())) << host;
    // The second argument is the port. Both 1024 and 80 are refused for an accepted host, and a
    // refused port reports the same invalidAddress error as a refused host.
    EXPECT_EQ(PSPTransport::availablePort(QStringLiteral("127.0.0.1"), 1024), std::unexpected(PSPGatewayError::invalidAddress()));
    EXPECT_EQ(PSPTransport::availablePort(QStringLiteral("127.0.0.1"), 80), std::unexpected(PSPGatewayError::invalidAddress()));
}

// The defaults describe an interface that is up, carries no default route and is not physical,
// which is how the bridge-like entries below are written.
PSPTransport::InterfaceAddress entry(const char* address, const char* name, bool up = true, bool defaultRoute = false,
                                     bool physical = false)
{
    return {QString::fromLatin1(address), QString::fromLatin1(name), up, defaultRoute, physical};
}

struct OrderCase {
    const char* name;
    std::vector<PSPTransport::InterfaceAddress> interfaces;
    QStringList expected;
};

class LanAddressOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(LanAddressOrder, OffersReachableAddressesBestFirst)
{
    // orderLanAddresses returns address texts only, in ranked order, so the interface names matter
    // only through the flags they come with.
    EXPECT_EQ(PSPTransport::orderLanAddresses(GetParam().interfaces), GetParam().expected);
}

// The cases show the ranking. Physical interfaces with the default route come first, then other
// physical interfaces, then the rest. Within a group the order is plain text, so a last piece of
// 10 comes before 9. Down interfaces, loopback (even the one address isPrivateIPv4 accepts),
// public and link-local addresses are dropped. An address found on several interfaces appears
// once, at the rank of its best interface. An empty input gives an empty list.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanAddressOrder,
    testing::Values(
        // An idle container bridge counts as up and sorts first by text; the LAN the default route
        // leaves through is what a handheld can reach.
        OrderCase{"DefaultRouteBeforeIdleBridge",
                  {entry("172.17.0.1", "docker0"), entry("192.168.1.20", "wlan0", true, true, true)},
                  {"192.168.1.20", "172.17.0.1"}},
        OrderCase{"HardwareBeforeVirtual",
                  {entry("10.0.0.3", "virbr0"), entry("192.168.7.2", "enp3s0", true, false, true)},
                  {"192.168.7.2", "10.0.0.3"}},
        OrderCase{"DefaultRouteBeforeOtherHardware",
                  {entry("10.1.0.5", "enp3s0", true, false, true), entry("192.168.1.20", "wlan0", true, true, true)},
                  {"192.168.1.20", "10.1.0.5"}},
        OrderCase{"PlainTextOrderWithinAGroup",
                  {entry("192.168.1.9", "eth0", true, true, true), entry("192.168.1.10", "eth0", true, true, true),
                   entry("10.0.0.2", "br0"), entry("172.20.0.1", "br1")},
                  {"192.168.1.10", "192.168.1.9", "10.0.0.2", "172.20.0.1"}},
        OrderCase{"LeavesOutDownLoopbackPublicAndLinkLocal",
                  {entry("192.168.1.20", "eth0", false, true, true), entry("127.0.0.1", "lo"), entry("127.0.0.2", "lo"),
                   entry("8.8.8.8", "eth1", true, true, true), entry("169.254.3.3", "eth1"), entry("10.0.0.7", "eth2")},
                  {"10.0.0.7"}},
        OrderCase{"AnAddressOnTwoInterfacesOnceAtItsBestPlace",
                  {entry("10.0.0.7", "br0"), entry("10.0.0.8", "eth0", true, false, true), entry("10.0.0.7", "eth1", true, true, true)},
                  {"10.0.0.7", "10.0.0.8"}},
        OrderCase{"Nothing", {}, {}}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

} // namespace
