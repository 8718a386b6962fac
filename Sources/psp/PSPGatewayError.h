#pragma once

#include "platform/SystemError.h"

#include <QString>

#include <variant>

namespace pindrel {

// The PSP gateway's own failures, each with one fixed message for the user. Errors compare by case.
struct PSPGatewayError {
    enum class Code {
        invalidAddress,  // not a private LAN IPv4 address, or a port of 1024 or less
        identity,        // the TLS identity could not be made or read back
        invalidRequest,  // the bytes of a request break the framing rules (answered with status 400)
        portUnavailable, // no port of the gateway's range could be bound
    };
    Code code = Code::invalidAddress;

    QString message() const;
    bool operator==(const PSPGatewayError&) const = default;

    static constexpr PSPGatewayError invalidAddress() { return {Code::invalidAddress}; }
    static constexpr PSPGatewayError identity() { return {Code::identity}; }
    static constexpr PSPGatewayError invalidRequest() { return {Code::invalidRequest}; }
    static constexpr PSPGatewayError portUnavailable() { return {Code::portUnavailable}; }
};

// Why the gateway could not start: one of its own failures, or the file system's (or the process
// launcher's) error while its TLS identity was made or read, shown by its own text.
using PSPTransportError = std::variant<PSPGatewayError, SystemError>;

QString errorMessage(const PSPTransportError& error);

} // namespace pindrel
