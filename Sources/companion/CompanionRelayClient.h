#pragma once

#include "companion/CompanionAccount.h"
#include "companion/CompanionHTTPResponse.h"
#include "companion/CompanionIdentity.h"
#include "companion/CompanionRelayState.h"
#include "platform/Cancellation.h"
#include "platform/Clock.h"

#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace pindrel {

// Why a relay connection ended, when the relay or this machine ended it on purpose.
struct CompanionRelayError {
    enum class Kind {
        rejected,            // the relay refused this machine ("session_replaced", an "error" frame)
        invalidFrame,        // a frame outside the protocol
        unsignableChallenge, // a challenge that is a workspace handshake text
        insecureAddress,     // a relay address that is not "wss"
    };

    Kind kind = Kind::invalidFrame;
    QString reason; // rejected only

    // "Relay rejected the companion: <reason>", "Relay sent an invalid frame.", ...
    QString message() const;
    bool operator==(const CompanionRelayError&) const = default;
};

// Keeps this machine connected to the maker's relay service over one outgoing secure WebSocket and
// serves the HTTP requests the relay forwards from remote clients.
//
// The relay opens each connection with a "challenge"; the client answers with a "register" frame that
// carries the route id, the account's user name and e-mail, the device's public key and its signature
// of the challenge, and the relay confirms with "registered". Then "http.request" frames arrive; each
// is answered by the handler on a thread of its own, as one "http.response" frame or, for a streamed
// body, "http.response.start", one "http.response.chunk" per chunk and "http.response.end". An
// "http.request.cancel" frame, a second request with the same id, a stop or the end of the connection
// cancels a request in progress; a cancelled request sends nothing more. A response that cannot be
// delivered (its stream fails) costs the whole connection (closed with 1011).
//
// After a failed connection the client reconnects by itself, 2, 4, 8, 16 and then every 30 seconds
// on its clock; failures 1 to 7 are reported as reconnecting, later ones as failed while it goes on
// trying. A rejection by the relay ends the run in the failed state; only start() connects again.
//
// Safety: the relay is reached only at a "wss" address and its certificate is always verified (the
// TLS configuration may add certificate authorities, never switch checks off); incoming messages are
// capped (16 MiB); and a challenge that decodes to a workspace handshake text
// ("pindrel.workspace.v1\n"...) is never signed, since the same device key signs the workspace
// host's handshakes and the relay must not obtain such a signature.
//
// Threads: the connection lives on a serial queue of the client's own; every state report is made on
// that queue, one at a time and in order. start() and stop() may be called from any thread and
// return once their own reports have been made; a report callback may call them too. Reports of a run
// that a later start() or stop() replaced are dropped.
class CompanionRelayClient {
public:
    // Answers one relayed request; called on a thread of the request's own, which it may block. The
    // token fires when the request is cancelled; whatever is returned after that is not sent.
    using Handler = std::function<CompanionHTTPResponse(const CompanionHTTPRequest&, const CancellationToken&)>;
    using StateHandler = std::function<void(const CompanionRelayState&)>;

    static constexpr quint64 maximumIncomingMessageBytes = 16 * 1024 * 1024;
    // The start of every text the workspace host signs with the device key.
    static constexpr const char* workspaceHandshakePrefix = "pindrel.workspace.v1\n";

    struct Options {
        std::shared_ptr<const CompanionIdentity> identity;
        Handler handler;
        CompanionAccount account;
        QUrl relayURL;
        // Null: the system's defaults (the peer is verified either way).
        std::optional<QSslConfiguration> tls;
        StateHandler onState;
        // Measures the delays between attempts; null: the system's monotonic clock.
        std::shared_ptr<Clock> clock;
        quint64 maximumIncomingMessage = maximumIncomingMessageBytes;
    };

    explicit CompanionRelayClient(Options options);
    // Closes the connection (1001) and cancels every request in progress, without a report.
    ~CompanionRelayClient();
    CompanionRelayClient(const CompanionRelayClient&) = delete;
    CompanionRelayClient& operator=(const CompanionRelayClient&) = delete;

    // (Re)connects: stops the current run (reporting stopped), then reports connecting and starts a new
    // run.
    void start();
    // Closes the connection (1001), cancels every request in progress and any pending reconnection,
    // and reports stopped. Idempotent (each call reports stopped).
    void stop();

    // The connections attempted since the client was made.
    int connectionAttempts() const;

    // The pause before the attempt that follows `failures` failed connections: 2^min(failures, 5)
    // seconds, at most 30.
    static Clock::Duration reconnectDelay(int failures);

    struct Core;

private:
    std::shared_ptr<Core> m_core;
};

} // namespace pindrel
