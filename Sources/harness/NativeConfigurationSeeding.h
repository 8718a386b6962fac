#pragma once

#include "harness/HarnessProcessError.h"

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

// Copies each of `names` from the user's `sourceFolder` into the isolated home `destinationFolder`
// when the user's file changed since it was last copied (or the copy is missing or is a link), and
// deletes a copy whose source disappeared. Copies and the digests file are owner-only (0600) from
// the moment they exist. The user's files are only read. Runs under configurationLock(); on an error
// nothing after the failing name is processed and the digests file keeps its previous content.
std::expected<void, HarnessProcessError> seedNativeConfiguration(const QString& sourceFolder,
                                                                 const QString& destinationFolder,
                                                                 const QStringList& names);

} // namespace pindrel
