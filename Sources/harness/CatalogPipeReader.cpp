/*
 * Reads a pipe on a detached thread, polling the duplicated descriptor together with an eventfd so
 * that stop() can wake a blocked poll. The State object is shared between that thread and the
 * handle. The thread ends at end-of-file, on a read error or on a stop request, and then calls
 * onEnd once.
 */
#include "harness/CatalogPipeReader.h"

#include "platform/SerialQueue.h"
#include "platform/UniqueFd.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace pindrel {

struct CatalogPipeReader::State {
    UniqueFd fd;
    UniqueFd wake; // an eventfd that turns readable on stop()
    std::atomic<bool> stopped{false};
};

std::shared_ptr<CatalogPipeReader> CatalogPipeReader::start(int fd, const QString& label, ChunkHandler onChunk,
                                                            EndHandler onEnd)
{
    if (fd < 0)
        return nullptr;
    auto state = std::make_shared<State>();
    // Owning a close-on-exec duplicate lets the caller's copy close at any time without ending the
    // read.
    state->fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    // Non-blocking, so the write in stop() never blocks the caller.
    state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->fd.valid() || !state->wake.valid())
        return nullptr;
    runDetached(label, [state, onChunk = std::move(onChunk), onEnd = std::move(onEnd)] {
        std::vector<char> buffer(64 * 1024);
        while (!state->stopped.load()) {
            pollfd fds[2] = {{state->fd.get(), POLLIN, 0}, {state->wake.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            // Checked before reading, so a stop request wins even when poll also reports data
            // waiting on the pipe.
            if (state->stopped.load() || fds[1].revents)
                break;
            const ssize_t n = ::read(state->fd.get(), buffer.data(), buffer.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                break;
            // A stop requested while read was running suppresses the chunk just read.
            if (state->stopped.load())
                break;
            onChunk(QByteArray(buffer.data(), n));
        }
        if (onEnd)
            onEnd();
    });
    return std::shared_ptr<CatalogPipeReader>(new CatalogPipeReader(std::move(state)));
}

CatalogPipeReader::~CatalogPipeReader()
{
    // The thread holds the state, not this handle, so dropping the handle must wake and end the
    // thread.
    stop();
}

void CatalogPipeReader::stop()
{
    // exchange lets only the first call signal; later calls return at once.
    if (m_state->stopped.exchange(true))
        return;
    const std::uint64_t one = 1;
    // Writing any nonzero count makes the eventfd readable, which is all the reader's poll needs.
    [[maybe_unused]] const ssize_t written = ::write(m_state->wake.get(), &one, sizeof one);
}

} // namespace pindrel
