#pragma once

#include <QString>

namespace pindrel {

// The state of the relay connection, as the companion status line shows it.
struct CompanionRelayState {
    enum class Kind { reconnecting, failed, stopped, connecting, connected };

    Kind kind = Kind::stopped;
    QString message; // reconnecting and failed only: what went wrong

    static CompanionRelayState reconnecting(QString message) { return {Kind::reconnecting, std::move(message)}; }
    static CompanionRelayState failed(QString message) { return {Kind::failed, std::move(message)}; }
    static CompanionRelayState stopped() { return {Kind::stopped, {}}; }
    static CompanionRelayState connecting() { return {Kind::connecting, {}}; }
    static CompanionRelayState connected() { return {Kind::connected, {}}; }

    // "Reconnecting: <message>", "Companion failed: <message>", "Companion stopped",
    // "Connecting companion…", "Companion online".
    QString label() const;

    bool operator==(const CompanionRelayState&) const = default;
};

} // namespace pindrel
