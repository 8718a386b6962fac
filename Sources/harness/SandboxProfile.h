#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace pindrel {

// The profile that confines a harness: everything is allowed except file writes outside the given
// roots and "/dev/null". Each root is listed under its lexically cleaned path and, when it exists,
// also under its link-resolved path; no path is listed twice. Pure; never fails.
QString sandboxProfile(const QStringList& writableRoots);

// The first of `roots` whose path runs through a symbolic link that a confined run could have put
// there: a link whose folder is at or below one of `runWritable` (every place some run may write;
// `roots` count among them). Links elsewhere, such as one a user made from the home folder to their
// own dotfiles, are followed. nullopt when no root is reached that way.
std::optional<QString> rootThroughPlantedLink(const QStringList& roots, const QStringList& runWritable);

// `path` escaped for a profile string: a backslash becomes two, a double quote becomes \".
QString sandboxLiteral(const QString& path);

} // namespace pindrel
