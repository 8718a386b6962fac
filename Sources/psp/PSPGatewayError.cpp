/*
 * Turns the gateway's failures into fixed user-facing text. errorMessage handles either
 * alternative of PSPTransportError by calling the held error's own message().
 */
#include "psp/PSPGatewayError.h"

namespace pindrel {

QString PSPGatewayError::message() const
{
    switch (code) {
    case Code::invalidAddress:
        return QStringLiteral("Select a private LAN IPv4 address; wildcard and public binds are refused.");
    case Code::identity:
        return QStringLiteral("Could not create the PSP TLS identity.");
    case Code::invalidRequest:
        return QStringLiteral("Invalid or oversized HTTP request.");
    case Code::portUnavailable:
        return QStringLiteral("No local PSP connection port is available. Close an unused local server and retry setup.");
    }
    // Reached only for a Code value outside the named cases, which gives an empty text.
    return {};
}

QString errorMessage(const PSPTransportError& error)
{
    return std::visit([](const auto& e) { return e.message(); }, error);
}

} // namespace pindrel
