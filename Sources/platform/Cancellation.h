#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace pindrel {

// Cooperative cancellation of one piece of work that runs on a thread it does not own (a request
// handler blocked on a network answer or a harness turn, the producer of a streamed body).
//
// The owner keeps a CancellationSource and hands its token() to the work. The work polls
// isCancelled() at its checkpoints, or registers a handler with onCancel() to interrupt something
// blocking (abort a network reply, stop a harness turn). Cancelling is sticky, thread-safe and
// idempotent; every handler runs exactly once.

namespace detail {
struct CancellationState;
}

// Why work stopped when it stopped because it was cancelled. Its message is fixed; callers tell it
// apart by type.
struct CancellationError {
    QString message() const { return QStringLiteral("The operation was cancelled."); }
    bool operator==(const CancellationError&) const = default;
};

// Keeps a handler registered; destroying it (or calling reset()) removes the handler. A handler that
// is running while the registration is destroyed on another thread still finishes.
using CancellationRegistration = std::shared_ptr<void>;

// The observing side. Copies observe the same source. A default-constructed token is never cancelled.
class CancellationToken {
public:
    CancellationToken() = default;

    bool isCancelled() const;

    // Runs `handler` once when the source is cancelled: at once, on the calling thread, when it
    // already is; otherwise on the thread that calls cancel(), outside every lock. The handler must
    // not block for long; post longer work to a queue. The returned registration must be kept for as
    // long as the handler may run; a token that can never be cancelled returns null.
    [[nodiscard]] CancellationRegistration onCancel(std::function<void()> handler) const;

private:
    friend class CancellationSource;
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::CancellationState> m_state;
};

// The owning side: cancel() cancels every copy of its token.
class CancellationSource {
public:
    CancellationSource();

    CancellationToken token() const { return CancellationToken(m_state); }
    bool isCancelled() const { return token().isCancelled(); }
    // Marks the source cancelled and runs the registered handlers on this thread, in the order they
    // were registered. Later calls do nothing.
    void cancel() const;

private:
    std::shared_ptr<detail::CancellationState> m_state;
};

} // namespace pindrel
