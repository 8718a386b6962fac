#pragma once

// Plain C++ only: the sandbox helper, which links no Qt, uses it too.

#include <cerrno>
#include <unistd.h>

#include <utility>

namespace pindrel {

// Owns one file descriptor and closes it when it goes out of scope. Moving hands the descriptor on;
// -1 means none. Every descriptor the program opens is held in one of these, so no path (an early
// return, an error) can leak it.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    ~UniqueFd() { closeNow(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(m_fd, -1); }
    // Closes the descriptor held, if any, and takes `fd`.
    void reset(int fd = -1) noexcept
    {
        closeNow();
        m_fd = fd;
    }
    // Closes the descriptor now and reports what close() said: 0, or -1 with errno set. Where a
    // failed close means lost data (a file just written), call this instead of letting it go.
    int close() noexcept
    {
        if (m_fd < 0)
            return 0;
        return ::close(std::exchange(m_fd, -1));
    }

private:
    // Keeps errno as it was: a descriptor let go on an early return must not change the reason that
    // return reports.
    void closeNow() noexcept
    {
        if (m_fd < 0)
            return;
        const int saved = errno;
        ::close(std::exchange(m_fd, -1));
        errno = saved;
    }

    int m_fd = -1;
};

} // namespace pindrel
