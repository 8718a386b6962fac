#pragma once

#include <QString>
#include <QStringList>

namespace pindrel {

// The profile that confines a harness: everything is allowed except file writes outside the given
// roots and "/dev/null". Each root is listed under its lexically cleaned path and, when it exists,
// also under its link-resolved path; no path is listed twice. Pure; never fails.
QString sandboxProfile(const QStringList& writableRoots);

// `path` escaped for a profile string: a backslash becomes two, a double quote becomes \".
QString sandboxLiteral(const QString& path);

} // namespace pindrel
