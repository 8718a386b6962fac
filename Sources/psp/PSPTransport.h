#pragma once

#include "psp/PSPGatewayError.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <expected>
#include <vector>

namespace pindrel {

// The PSP gateway's server end: a TLS listener on one private IPv4 address of this computer, and the
// rules that decide which addresses and ports it may use.
class PSPTransport {
public:
    // The default port of the gateway, and the range tried when the preferred port is taken.
    static constexpr uint16_t defaultPort = 8765;
    static constexpr uint16_t fallbackPortFirst = 8765;
    static constexpr uint16_t fallbackPortLast = 8775;

    // True for a canonical dotted-decimal IPv4 address in 10/8, 172.16/12 or 192.168/16, and for
    // 127.0.0.1 alone. Decides every address the gateway binds, every peer it admits and every
    // address written into a client's configuration. Pieces with leading zeros are refused, since
    // other readers of the same text take them for octal ("010.0.0.1" would be 8.0.0.1).
    static bool isPrivateIPv4(const QString& text);

    // The preferred port when it can be bound on `host` right now, else the first free port of
    // 8765...8775. Nothing is reserved: the listener binds the port later. A host that is not private
    // or a preferred port of 1024 or less is `invalidAddress` (no socket is touched); no free candidate,
    // or no socket at all, is `portUnavailable`.
    static std::expected<uint16_t, PSPGatewayError> availablePort(const QString& host, uint16_t preferred = defaultPort);

    // One IPv4 address held by an interface, with what decides whether and where it is offered.
    struct InterfaceAddress {
        QString address;          // numeric text
        QString interfaceName;
        bool up = false;          // the interface's up flag
        bool defaultRoute = false; // the interface carries an IPv4 default route
        bool physical = false;    // the interface is backed by a hardware device
    };

    // This computer's private IPv4 addresses that a handheld on the LAN could reach: interfaces that
    // are up, 127.0.0.1 left out, each address once. The addresses of the interface that carries the
    // default route come first, then those of hardware interfaces, then the rest (bridges of
    // containers and virtual machines, tunnels); each group in plain text order. Any failure of the
    // system gives an empty list or a skipped entry.
    static QStringList lanAddresses();
    // The filtering and ordering of lanAddresses() over a given interface list.
    static QStringList orderLanAddresses(const std::vector<InterfaceAddress>& entries);
    // The interfaces' IPv4 addresses as the system reports them now.
    static std::vector<InterfaceAddress> interfaceAddresses();
};

} // namespace pindrel
