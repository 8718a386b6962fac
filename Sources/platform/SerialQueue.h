#pragma once

#include "platform/Clock.h"

#include <QString>

#include <atomic>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>

class QObject;

namespace pindrel {

// Cancels a delayed or repeating task. Cancelling is thread-safe and idempotent; a task that has
// already started still finishes.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<std::atomic<bool>> cancelled) : m_cancelled(std::move(cancelled)) {}
    void cancel() const
    {
        if (m_cancelled)
            m_cancelled->store(true);
    }
    bool isCancelled() const { return m_cancelled && m_cancelled->load(); }
    bool isValid() const { return m_cancelled != nullptr; }

private:
    std::shared_ptr<std::atomic<bool>> m_cancelled;
};

// One thread with its own Qt event loop that runs tasks one at a time, in the order they were
// posted. Qt objects (network managers, sockets, timers) may be created on it through context().
// Delayed and repeating tasks are measured on the queue's clock; with a ManualClock they become due
// only when the clock is advanced.
class SerialQueue {
public:
    using Task = std::function<void()>;

    explicit SerialQueue(QString label, std::shared_ptr<Clock> clock = Clock::system());
    // Stops the thread after the task that is running, if any; tasks still pending are dropped.
    // Destroying a queue from one of its own tasks is allowed: the thread then ends on its own.
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const QString& label() const { return m_label; }
    Clock& clock() const { return *m_clock; }

    // Queues a task. Returns false when the queue has been stopped (the task is dropped).
    bool post(Task task);
    // Runs the task once `delay` has passed on the queue's clock.
    TaskHandle postAfter(Clock::Duration delay, Task task);
    // Runs the task every `interval` (first after `interval`) until the handle is cancelled. Missed
    // ticks are not made up: a tick that comes late runs once.
    TaskHandle scheduleRepeating(Clock::Duration interval, Task task);

    // Why trySync() did not run its task: the queue was stopped before the task could run.
    struct Stopped {
        QString label; // the queue's label
        QString message() const { return QStringLiteral("serial queue ") + label + QStringLiteral(" is stopped"); }
        bool operator==(const Stopped&) const = default;
    };

    // Runs `f` on the queue, waits for it and returns its result, or Stopped when the queue was stopped
    // before `f` ran (then `f` never runs). Called from the queue's own thread it runs inline, so it
    // never deadlocks. An exception thrown by `f` reaches the caller.
    template <class F>
    auto trySync(F&& f) -> std::expected<std::invoke_result_t<F>, Stopped>
    {
        using R = std::invoke_result_t<F>;
        if (isCurrent()) {
            if constexpr (std::is_void_v<R>) {
                f();
                return {};
            } else {
                return f();
            }
        }
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto future = task->get_future();
        if (!post([task] { (*task)(); }))
            return std::unexpected(Stopped{m_label});
        try {
            if constexpr (std::is_void_v<R>) {
                future.get();
                return {};
            } else {
                return future.get();
            }
        } catch (const std::future_error&) {
            // The queue dropped the task unrun when it stopped.
            return std::unexpected(Stopped{m_label});
        }
    }

    // trySync() for callers to whom a stopped queue is a programming error: throws std::runtime_error
    // then.
    template <class F>
    auto sync(F&& f) -> std::invoke_result_t<F>
    {
        auto result = trySync(std::forward<F>(f));
        if (!result)
            throw std::runtime_error(result.error().message().toStdString());
        if constexpr (!std::is_void_v<std::invoke_result_t<F>>)
            return std::move(*result);
    }

    // True on the queue's own thread.
    bool isCurrent() const;
    // The queue whose task is running on this thread, or null.
    static SerialQueue* current();

    // An object that lives on the queue's thread, to parent Qt objects made on the queue.
    QObject* context() const;

    struct State;

private:
    TaskHandle schedule(Clock::Duration delay, Clock::Duration interval, Task task);

    QString m_label;
    std::shared_ptr<Clock> m_clock;
    std::shared_ptr<State> m_state;
    std::shared_ptr<void> m_clockListener;
    std::thread m_thread;
};

// Runs a blocking job (a run body, a pipe reader) on a thread of its own, never on a shared pool that
// blocked jobs could starve. The thread is detached; the job must hold what it uses.
void runDetached(const QString& label, std::function<void()> job);

// Names the calling thread (first 15 bytes, as the kernel keeps them).
void setCurrentThreadName(const QString& label);

} // namespace pindrel
