#pragma once

#include "platform/Clock.h"
#include "platform/SystemError.h"

#include <QString>

#include <expected>

namespace pindrel {

// Moves a stored file that could not be read or decoded out of the way, so that the next save
// cannot replace it and what it held stays for whoever wants to look at it: renamed within its
// folder to "<path>.unreadable-<UTC time as yyyyMMdd'T'HHmmss'Z'>" ("-2", "-3", ... added when that
// name is taken; an existing file is never replaced) and made owner-only (a folder 0700, a file
// 0600; a symbolic link is moved as it is). Returns the new path.
std::expected<QString, SystemError> setUnreadableFileAside(const QString& path, WallClock::TimePoint now);

} // namespace pindrel
