#pragma once

#include "harness/HarnessEnvironment.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

namespace pindrel {

// Collects the standard output of one listing command; shared between the reader and the caller.
class CatalogBuffer {
public:
    void append(const QByteArray& bytes);
    // The bytes as UTF-8 text, or "" when they are not valid UTF-8.
    QString text() const;

private:
    mutable std::mutex m_lock;
    QByteArray m_bytes;
};

// The time limits of one listing command.
struct CatalogListingLimits {
    // After this long the child is sent SIGTERM ...
    std::chrono::milliseconds runLimit{20'000};
    // ... and this long after that SIGKILL, if it still runs.
    std::chrono::milliseconds killGrace{1'000};
    // How long the output is waited for once the child has exited (a descendant may hold the pipe).
    std::chrono::milliseconds readerWait{2'000};
};

struct CatalogListingOutput {
    QString text;   // empty when the output did not end within the reader wait
    int status = 0; // the exit code, or 128 + the signal for a child ended by a signal
};

// Runs a harness's short listing command directly (not sandboxed) with exactly `environment`, in
// `workingFolder`, standard input and standard error on the null device, and returns its output and
// termination status. With `withStandardError`, standard error is read along with the output, in
// the order the child wrote them. A child that outlives the run limit is stopped alone, never its
// descendants. Fails only when the child cannot be launched.
std::expected<CatalogListingOutput, QString> invokeListingCommand(const QString& executable,
                                                                  const QStringList& arguments,
                                                                  const EnvironmentMap& environment,
                                                                  const QString& workingFolder,
                                                                  const CatalogListingLimits& limits = {},
                                                                  bool withStandardError = false);

class Subprocess;

// Waits up to `limit` for a child to terminate, without reaping it. True when it has.
bool waitForTermination(const Subprocess& process, std::chrono::milliseconds limit);

} // namespace pindrel
