#pragma once

#include <QString>

namespace pindrel {

// One decision that waits for the user on the host: a pairing ("pair:" and the pairing id) or a
// prompt or cancel request ("run:" and the run id). The id goes back to PSPService::decide().
struct PSPHostNotice {
    QString id;
    QString title;
    QString detail;

    bool operator==(const PSPHostNotice&) const = default;
};

// One model route a memory-stick prompt may run on: the route id and the text the picker shows.
struct PSPUSBRoute {
    QString id;
    QString title;

    bool operator==(const PSPUSBRoute&) const = default;
};

} // namespace pindrel
