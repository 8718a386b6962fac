/*
 * Finds the host's private IPv4 addresses and a free TCP port for the gateway to listen on.
 * lanAddresses reads each interface's IPv4 addresses with getifaddrs. It marks those whose
 * interface carries a default route in /proc/net/route and those backed by a device under
 * /sys/class/net, then orderLanAddresses keeps the usable private ones and ranks them.
 * availablePort separately tries to bind a throwaway socket on the given host, first at the
 * preferred port and then through the fallback range. isPrivateIPv4 is the filter both paths use.
 */
#include "psp/PSPTransport.h"

#include "platform/UniqueFd.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <array>
#include <map>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pindrel {

namespace {

// The four numbers of a canonical dotted-decimal IPv4 text, or nothing.
std::optional<std::array<int, 4>> dottedDecimal(const QString& text)
{
    // Empty parts are kept, so "1..2.3" still gives four pieces, one of them empty, and is refused
    // below rather than read as three numbers.
    const QStringList pieces = text.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (pieces.size() != 4)
        return std::nullopt;
    std::array<int, 4> numbers{};
    for (int i = 0; i < 4; ++i) {
        const QString& piece = pieces[i];
        // Refuses empty pieces, leading zeros and more than three digits: "010" and "0255" fail,
        // while "0" alone passes. The length limit also keeps the sum below at most 999.
        if (piece.isEmpty() || piece.size() > 3 || (piece.size() > 1 && piece[0] == QLatin1Char('0')))
            return std::nullopt;
        int value = 0;
        for (const QChar c : piece) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
            value = value * 10 + (c.unicode() - '0');
        }
        if (value > 255)
            return std::nullopt;
        numbers[size_t(i)] = value;
    }
    return numbers;
}

// The interfaces that carry an IPv4 default route, from the kernel's routing table of this
// process's network.
QSet<QString> defaultRouteInterfaces()
{
    QSet<QString> names;
    QFile table(QStringLiteral("/proc/net/route"));
    if (!table.open(QIODevice::ReadOnly | QIODevice::Text))
        return names;
    table.readLine(); // the column titles
    while (!table.atEnd()) {
        // simplified() collapses the padding between columns into single spaces, so split(' ')
        // yields one entry per column.
        const QList<QByteArray> columns = table.readLine().simplified().split(' ');
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        if (columns.size() < 8)
            continue;
        bool ok = false;
        const uint flags = columns[3].toUInt(&ok, 16);
        if (ok && (flags & 0x1) && columns[1] == "00000000" && columns[7] == "00000000")
            names.insert(QString::fromLocal8Bit(columns[0]));
    }
    return names;
}

bool isHardwareInterface(const QString& name)
{
    struct stat info;
    const QByteArray device = QFile::encodeName(QStringLiteral("/sys/class/net/%1/device").arg(name));
    // Loopback and other virtual interfaces have no device entry under sysfs, so only an existing
    // path counts as hardware; stat follows a link, so a dangling one counts as absent.
    return ::stat(device.constData(), &info) == 0;
}

} // namespace

bool PSPTransport::isPrivateIPv4(const QString& text)
{
    const auto numbers = dottedDecimal(text);
    if (!numbers)
        return false;
    const auto [a, b, c, d] = *numbers;
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)
        || (a == 127 && b == 0 && c == 0 && d == 1);
}

std::expected<uint16_t, PSPGatewayError> PSPTransport::availablePort(const QString& host, uint16_t preferred)
{
    // The host must pass the private-address test and the preferred port must be above 1024;
    // either failure gives the same invalidAddress error.
    if (!isPrivateIPv4(host) || preferred <= 1024)
        return std::unexpected(PSPGatewayError::invalidAddress());
    in_addr address{};
    if (::inet_pton(AF_INET, host.toLatin1().constData(), &address) != 1)
        return std::unexpected(PSPGatewayError::invalidAddress());

    // Trial order is the preferred port first, then the fallback range ascending, skipping the
    // preferred port so it is not tried twice.
    std::vector<uint16_t> candidates{preferred};
    for (int port = fallbackPortFirst; port <= fallbackPortLast; ++port) {
        if (port != preferred)
            candidates.push_back(uint16_t(port));
    }
    for (const uint16_t port : candidates) {
        const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Failing to create a socket at all ends the search at once instead of trying the
        // remaining ports.
        if (!fd.valid())
            return std::unexpected(PSPGatewayError::portUnavailable());
        sockaddr_in socketAddress{};
        socketAddress.sin_family = AF_INET;
        socketAddress.sin_port = htons(port);
        socketAddress.sin_addr = address;
        // The first port that binds on this exact address is returned; the probe socket belongs to
        // this iteration only.
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress) == 0)
            return port;
    }
    return std::unexpected(PSPGatewayError::portUnavailable());
}

// Returns one entry per IPv4 address per interface; an interface with two addresses appears twice,
// with the same up, route and hardware values.
std::vector<PSPTransport::InterfaceAddress> PSPTransport::interfaceAddresses()
{
    std::vector<InterfaceAddress> entries;
    ifaddrs* list = nullptr;
    // If the kernel list cannot be read, the result is empty and lanAddresses returns no
    // addresses.
    if (::getifaddrs(&list) != 0)
        return entries;
    const QSet<QString> routed = defaultRouteInterfaces();
    std::map<QString, bool> hardware;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name)
            continue;
        char host[NI_MAXHOST + 1] = {};
        // NI_NUMERICHOST prints the dotted address without a name lookup; sizeof(sockaddr_in) fits
        // because only AF_INET entries reach this line.
        if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        InterfaceAddress address;
        address.address = QString::fromLatin1(host);
        address.interfaceName = QString::fromLocal8Bit(entry->ifa_name);
        address.up = (entry->ifa_flags & IFF_UP) != 0;
        address.defaultRoute = routed.contains(address.interfaceName);
        // The sysfs check runs once per interface name; later addresses of the same interface
        // reuse the cached answer.
        auto known = hardware.find(address.interfaceName);
        if (known == hardware.end())
            known = hardware.emplace(address.interfaceName, isHardwareInterface(address.interfaceName)).first;
        address.physical = known->second;
        entries.push_back(std::move(address));
    }
    ::freeifaddrs(list);
    return entries;
}

QStringList PSPTransport::orderLanAddresses(const std::vector<InterfaceAddress>& entries)
{
    // Rank: 0 on the default route's interface, 1 on hardware, 2 otherwise; an address held by
    // several interfaces keeps its best rank.
    std::map<QString, int> ranks;
    for (const InterfaceAddress& entry : entries) {
        if (!entry.up || !isPrivateIPv4(entry.address) || entry.address == QLatin1String("127.0.0.1"))
            continue;
        const int rank = entry.defaultRoute ? 0 : entry.physical ? 1 : 2;
        auto [it, inserted] = ranks.emplace(entry.address, rank);
        if (!inserted)
            it->second = std::min(it->second, rank);
    }
    std::vector<std::pair<int, QString>> ordered;
    for (const auto& [address, rank] : ranks)
        ordered.emplace_back(rank, address);
    std::sort(ordered.begin(), ordered.end());
    QStringList addresses;
    for (const auto& entry : ordered)
        addresses << entry.second;
    return addresses;
}

QStringList PSPTransport::lanAddresses()
{
    // The interfaces are read again on every call; nothing is cached between calls.
    return orderLanAddresses(interfaceAddresses());
}

} // namespace pindrel
