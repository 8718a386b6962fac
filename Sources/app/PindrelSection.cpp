/*
 * Maps each main-window section to its stored raw text, its shown title and its symbol name
 * through one static table, and lets fromRaw search that table to turn text back into a section.
 */
#include "app/PindrelSection.h"

namespace pindrel::PindrelSections {

namespace {

struct Row {
    const char* raw;
    const char* title;
    const char* symbol;
};

const Row& row(PindrelSection section)
{
    static const Row rows[] = {
        {"Chats", "Chats", "bubble.left.and.bubble.right"},
        {"Apps", "Apps", "square.grid.2x2"},
        {"Assets", "Assets", "folder"},
        {"Tasks", "Tasks", "checklist"},
        {"Machines", "Devices", "desktopcomputer"},
        {"Settings", "Settings", "gearshape"},
    };
    // The enum's integer value is the row index, so the rows must stay in the enum's declaration
    // order.
    return rows[static_cast<int>(section)];
}

} // namespace

QString rawValue(PindrelSection section)
{
    return QString::fromLatin1(row(section).raw);
}

std::optional<PindrelSection> fromRaw(const QString& raw)
{
    for (PindrelSection section : all) {
        if (raw == QLatin1String(row(section).raw))
            return section;
    }
    return std::nullopt;
}

QString title(PindrelSection section)
{
    return QString::fromLatin1(row(section).title);
}

QString symbol(PindrelSection section)
{
    return QString::fromLatin1(row(section).symbol);
}

} // namespace pindrel::PindrelSections
