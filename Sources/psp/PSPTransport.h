#pragma once

#include "companion/CompanionHTTPRequest.h"
#include "companion/CompanionHTTPResponse.h"
#include "platform/Clock.h"
#include "psp/PSPGatewayError.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pindrel {

// What a PSP transport is built with besides its folder and handler.
struct PSPTransportOptions {
    QString tool = QStringLiteral("/usr/bin/openssl"); // the openssl program that makes the identity
    std::shared_ptr<Clock> clock;                      // measures the connections' lifetime; the system's by default
};

// The PSP gateway's server end: a TLS listener on one private IPv4 address of this computer, and the
// rules that decide which addresses and ports it may use.
//
// The listener admits at most eight connections at a time, and only from private IPv4 peers; both
// are decided when a connection arrives, before its TLS handshake. On each connection it reads one
// small HTTP/1.x request under hard limits (see parse()), hands it with the peer's address to the
// handler, writes one answer with a fixed header block and closes the connection. A connection lives
// at most 15 seconds from its arrival, handshake included, answered or not.
//
// Connections, their timers and the answers run on one serial queue, "com.pindrel.psp.tls"; start()
// and stop() run on the caller's thread and wait for that queue, so they must not be called on it.
class PSPTransport {
public:
    // Delivers the answer to one request; call it once, from any thread. An answer that comes after
    // its connection closed (its 15 seconds ended, or stop()) is dropped.
    using Responder = std::function<void(CompanionHTTPResponse response)>;
    // Answers one request from `peer` (its dotted-decimal address, already found private). Called on
    // the transport's queue, so it must not block: it hands the work to its own queue or thread and
    // calls `respond` from there. Calls for several connections may be in flight at once.
    using Handler = std::function<void(const CompanionHTTPRequest& request, const QString& peer, Responder respond)>;
    // Receives the listener's state as text: "Ready · HOST:PORT · TLS", the reason it failed, or
    // "Disabled" once it is stopped. Called on the transport's queue.
    using StateCallback = std::function<void(const QString& text)>;

    using Options = PSPTransportOptions;

    static constexpr int maximumConnections = 8;
    static constexpr std::chrono::seconds connectionLifetime{15};
    static constexpr qsizetype maximumResponseBytes = 24576;

    // `supportFolder` holds the identity under "psp/tls". Touches no file and no socket.
    PSPTransport(const QString& supportFolder, Handler handler, Options options = {});
    // Closes the listener and every connection, without reporting it.
    ~PSPTransport();
    PSPTransport(const PSPTransport&) = delete;
    PSPTransport& operator=(const PSPTransport&) = delete;

    // The gateway's certificate ("host-ca.pem"), which clients are given to trust it; it exists once
    // a start has made the identity.
    QString certificatePath() const;

    // Set once, before the first start.
    void setOnState(StateCallback callback);

    // Listens on `host`:`port` with TLS 1.2 or later, after stopping the listener that runs. A host
    // that is not private or a port of 1024 or less is `invalidAddress` and leaves a running listener
    // as it was; an identity that cannot be made or read is that error, and the transport is then
    // stopped. Making the identity the first time blocks while openssl runs. Whether the address
    // could be bound (it belongs to this computer, the port is free) is reported through the state
    // callback, not here.
    std::expected<void, PSPTransportError> start(const QString& host, uint16_t port = defaultPort);

    // Closes the listener and every open connection; the handler calls still running answer into
    // nothing.
    void stop();

    // How many connections are admitted and not yet closed.
    int connectionCount() const;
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

    // Limits of the request framing, in bytes.
    static constexpr qsizetype maximumRequestBytes = 12288;   // the whole buffer of one connection
    static constexpr qsizetype maximumOpenHeadBytes = 4095;   // while the head has not ended
    static constexpr qsizetype maximumHeadEnd = 4096;         // offset where the blank line may begin
    static constexpr qsizetype maximumTargetBytes = 512;      // the request target, query included
    static constexpr qsizetype maximumBodyBytes = 8192;       // the content length

    // Decides from the bytes one connection has delivered so far (from its first byte): a complete
    // request, nothing (more bytes are needed), or `invalidRequest`. The accepted subset: one
    // request, GET or POST, HTTP/1.0 or 1.1, a target under "/psp/v1/" without "%" or "..", lines
    // ended by CR LF, each header name once (names lower-cased in the record, values trimmed), no
    // transfer-encoding or expect header, a POST body of exactly its content length, valid UTF-8,
    // and no byte after the body. Pure: no state, no clock.
    static std::expected<std::optional<CompanionHTTPRequest>, PSPGatewayError> parse(QByteArrayView bytes);

    // parse() with its three outcomes as a plain value; `request` is filled only for `complete`.
    enum class Framing { complete, needMore, refused };
    static Framing frame(QByteArrayView bytes, CompanionHTTPRequest& request);

    // The bytes sent for `response`: the status line, the six fixed header lines, a blank line and
    // the UTF-8 body. The response's own headers and streamed body are not used: every answer of the
    // gateway is one JSON text. A body over the limit becomes a 500 answer.
    static QByteArray encode(const CompanionHTTPResponse& response);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace pindrel
