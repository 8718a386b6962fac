#pragma once

#include <QString>

#include <array>
#include <optional>

namespace pindrel {

// The six pages of the main window, in sidebar order. The raw value is the stored form and the
// section's identity; the title is what the window shows ("Devices" for machines).
enum class PindrelSection {
    chats,
    apps,
    assets,
    tasks,
    machines,
    settings,
};

namespace PindrelSections {

inline constexpr std::array<PindrelSection, 6> all = {
    PindrelSection::chats, PindrelSection::apps,     PindrelSection::assets,
    PindrelSection::tasks, PindrelSection::machines, PindrelSection::settings,
};

// "Chats", "Apps", "Assets", "Tasks", "Machines", "Settings".
QString rawValue(PindrelSection section);
// Exactly one of the six raw values, case-sensitively; "Devices" or "chats" give none.
std::optional<PindrelSection> fromRaw(const QString& raw);
// The raw value, except "Devices" for machines.
QString title(PindrelSection section);
// The name of the section's symbol image.
QString symbol(PindrelSection section);

} // namespace PindrelSections

} // namespace pindrel
