#pragma once

#include "harness/HarnessProcessError.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

#include <QString>
#include <QStringList>

#include <expected>
#include <mutex>

namespace pindrel {

// The name of the file, in each isolated harness home, that records the SHA-256 digest (lower-case
// hex) of every user file as it was when it was last copied there.
inline constexpr const char* seededDigestsFileName = ".pindrel-source-digests.json";

// The one lock that serialises all configuration seeding of the process, for every harness and
// every runner.
std::mutex& configurationLock();

// Creates the folder `relative` ("a/b") below `harnessFolder` and opens it. Runs write below the
// harness folder, so a symbolic link in place of any folder on the way is never followed: it fails
// with "Could not create the folder "<path>": a symbolic link is in its place or on the way to it".
std::expected<UniqueFd, SystemError> openHarnessFolder(const QString& harnessFolder, const QString& relative);

// Copies each of `names` from the user's `sourceFolder` into the isolated home `home` (a path
// relative to `harnessFolder`) when the user's file changed since it was last copied (or the copy is
// missing or is a link), and deletes a copy whose source disappeared. Copies and the digests file are
// owner-only (0600) from the moment they exist. The user's files are only read. Runs write below the
// harness folder, so nothing below it is ever followed through a symbolic link: a link in place of
// the home or a folder on the way fails (see openHarnessFolder), and a link in place of a copy is
// replaced, never written through. Runs under configurationLock(); on an error nothing
// after the failing name is processed and the digests file keeps its previous content.
std::expected<void, HarnessProcessError> seedNativeConfiguration(const QString& sourceFolder,
                                                                 const QString& harnessFolder,
                                                                 const QString& home, const QStringList& names);

} // namespace pindrel
