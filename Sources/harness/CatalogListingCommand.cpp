/*
 * Runs one listing child with its standard output captured and hands that pipe to a reader thread
 * that copies every chunk into a shared buffer. The caller bounds the child with a
 * SIGTERM-then-SIGKILL timer, reaps it, and then waits a limited time for the reader to signal its
 * end. Only then is the buffer decoded. The buffer and the end flag are held through shared_ptr,
 * so the reader's callbacks stay valid even when they run after this function has returned.
 */
#include "harness/CatalogListingCommand.h"

#include "harness/CatalogPipeReader.h"
#include "platform/Subprocess.h"
#include "platform/Utf8.h"


#include <cerrno>
#include <csignal>
#include <poll.h>

#include <condition_variable>
#include <memory>

namespace pindrel {

void CatalogBuffer::append(const QByteArray& bytes)
{
    std::lock_guard lock(m_lock);
    m_bytes.append(bytes);
}

QString CatalogBuffer::text() const
{
    std::lock_guard lock(m_lock);
    // Decoding only the whole collected output means a UTF-8 sequence split between two chunks
    // still decodes. Invalid bytes give empty text rather than a partial result.
    return strictUtf8(m_bytes, LeadingBom::dropped).value_or(QString());
}

bool waitForTermination(const Subprocess& process, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (process.isRunning()) {
        // Rounding up keeps a remaining fraction of a millisecond from counting as zero and ending
        // the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // The pidfd turns readable when the child terminates, so poll sleeps until exit or the
        // deadline. The loop rechecks isRunning because poll may also return early, for example on
        // EINTR.
        pollfd fd{process.pidfd(), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left.count()));
    }
    return true;
}

namespace {

// The end of the reader, handed from its thread to the waiting caller.
struct ReaderEnd {
    std::mutex lock;
    std::condition_variable signal;
    bool done = false;
};

} // namespace

std::expected<CatalogListingOutput, QString> invokeListingCommand(const QString& executable,
                                                                  const QStringList& arguments,
                                                                  const EnvironmentMap& environment,
                                                                  const QString& workingFolder,
                                                                  const CatalogListingLimits& limits,
                                                                  bool withStandardError)
{
    SubprocessSpec spec;
    spec.executable = executable.toStdString();
    for (const QString& argument : arguments)
        spec.arguments.push_back(argument.toStdString());
    spec.environment = environmentEntries(environment);
    spec.workingDirectory = workingFolder.toStdString();
    spec.captureStdout = true;
    spec.captureStderr = false;
    // Standard error is never captured separately; it only reaches the reader when merged into
    // standard output.
    spec.mergeStderrIntoStdout = withStandardError;
    auto spawned = Subprocess::spawn(spec);
    if (!spawned)
        return std::unexpected(spawned.error().text);
    std::unique_ptr<Subprocess> process = std::move(*spawned);

    auto buffer = std::make_shared<CatalogBuffer>();
    auto end = std::make_shared<ReaderEnd>();
    auto reader = CatalogPipeReader::start(
        process->stdoutFd(), QStringLiteral("catalog.listing"), [buffer](const QByteArray& chunk) { buffer->append(chunk); },
        [end] {
            std::lock_guard lock(end->lock);
            end->done = true;
            end->signal.notify_all();
        });

    // The kill timer: SIGTERM at the run limit, SIGKILL a grace later; only the child itself.
    if (!waitForTermination(*process, limits.runLimit)) {
        process->sendSignal(SIGTERM);
        // The child gets killGrace to exit after SIGTERM; with the default limits, SIGKILL follows
        // about 21 seconds after launch.
        if (!waitForTermination(*process, limits.killGrace))
            process->sendSignal(SIGKILL);
    }
    // waitForTermination does not reap, so this wait collects the exit status.
    const ExitStatus status = process->wait();

    bool finished = false;
    {
        std::unique_lock lock(end->lock);
        // If readerWait passes (2 s by default) while a descendant still holds the pipe open,
        // finished is false and the output is dropped as empty.
        finished = end->signal.wait_for(lock, limits.readerWait, [&] { return end->done; });
    }
    // When the reader could not start, onEnd is never called, so the wait above runs out and the
    // text is empty.
    if (reader)
        reader->stop(); // a reader still blocked on a descendant's copy of the pipe is let go
    return CatalogListingOutput{finished ? buffer->text() : QString(), status.terminationStatus()};
}

} // namespace pindrel
