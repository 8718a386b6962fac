/*
 * Turns a relay state into the text of the companion status line; only the reconnecting and failed
 * kinds append the state's message to a fixed prefix.
 */
#include "companion/CompanionRelayState.h"

namespace pindrel {

QString CompanionRelayState::label() const
{
    switch (kind) {
    case Kind::reconnecting:
        return QStringLiteral("Reconnecting: ") + message;
    case Kind::failed:
        return QStringLiteral("Companion failed: ") + message;
    case Kind::stopped:
        return QStringLiteral("Companion stopped");
    case Kind::connecting:
        return QStringLiteral("Connecting companion\u2026");
    case Kind::connected:
        return QStringLiteral("Companion online");
    }
    return {};
}

} // namespace pindrel
