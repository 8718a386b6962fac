#pragma once

#include <QString>

namespace pindrel {

// What this computer tells a paired device about itself, read from the running system.
namespace MachineFacts {

// The computer's name as the user set it: PRETTY_HOSTNAME of `machineInfoPath` (systemd's
// /etc/machine-info) when set, else the host name; "" when neither is known.
QString displayName(const QString& machineInfoPath = QStringLiteral("/etc/machine-info"));

// The operating system and its version ("Debian GNU/Linux 12 (bookworm)").
QString operatingSystemVersion();

// The CPU architecture the program runs on ("x86_64", "arm64").
QString architecture();

} // namespace MachineFacts

} // namespace pindrel
