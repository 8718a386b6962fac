#include "platform/SerialQueue.h"

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace pindrel {

namespace {

struct Delayed {
    Clock::TimePoint deadline;
    uint64_t sequence = 0;
    Clock::Duration interval{0}; // zero: runs once
    std::shared_ptr<std::atomic<bool>> cancelled;
    SerialQueue::Task task;
};

struct LaterFirst {
    bool operator()(const Delayed& a, const Delayed& b) const
    {
        if (a.deadline != b.deadline)
            return a.deadline > b.deadline;
        return a.sequence > b.sequence;
    }
};

// Ready tasks run in batches so that the Qt events of objects living on the queue are served between
// them.
constexpr size_t kBatch = 64;

} // namespace

struct SerialQueue::State {
    std::shared_ptr<Clock> clock;
    SerialQueue* owner = nullptr; // guarded by mutex; null once the owner is gone

    std::mutex mutex;
    std::deque<Task> ready;
    std::priority_queue<Delayed, std::vector<Delayed>, LaterFirst> delayed;
    uint64_t nextSequence = 0;
    bool drainPosted = false;
    bool stopped = false;

    // Set once by the thread before the constructor returns; live until the thread ends.
    QObject* context = nullptr;
    QEventLoop* loop = nullptr;
    QTimer* timer = nullptr;

    void requestDrain(std::unique_lock<std::mutex>&)
    {
        if (drainPosted || stopped || !context)
            return;
        drainPosted = true;
        // Posting under the lock: the thread clears `context` under the same lock before the object
        // dies, and posting calls none of our code back.
        QMetaObject::invokeMethod(context, [this] { drain(); }, Qt::QueuedConnection);
    }

    void drain();
};

namespace {
thread_local SerialQueue::State* t_currentState = nullptr;
}

void SerialQueue::State::drain()
{
    std::vector<Task> batch;
    {
        std::unique_lock lock(mutex);
        drainPosted = false;
        if (stopped)
            return;
        const auto now = clock->now();
        // Tasks that came due run ahead of tasks posted since: with a test clock, a task posted
        // after advance() must see what the advance triggered.
        std::vector<Task> due;
        while (!delayed.empty() && delayed.top().deadline <= now) {
            Delayed item = delayed.top();
            delayed.pop();
            if (item.cancelled->load())
                continue;
            if (item.interval.count() > 0) {
                Delayed next = item;
                next.deadline = item.deadline + item.interval;
                if (next.deadline <= now)
                    next.deadline = now + item.interval;
                next.sequence = nextSequence++;
                delayed.push(std::move(next));
                auto cancelled = item.cancelled;
                auto task = item.task;
                due.push_back([cancelled, task] {
                    if (!cancelled->load())
                        task();
                });
            } else {
                auto cancelled = item.cancelled;
                due.push_back([cancelled, task = std::move(item.task)] {
                    if (!cancelled->load())
                        task();
                });
            }
        }
        ready.insert(ready.begin(), std::make_move_iterator(due.begin()), std::make_move_iterator(due.end()));
        while (!ready.empty() && batch.size() < kBatch) {
            batch.push_back(std::move(ready.front()));
            ready.pop_front();
        }
    }

    for (auto& task : batch) {
        {
            std::lock_guard lock(mutex);
            if (stopped)
                return;
        }
        task();
    }
    batch.clear();

    std::unique_lock lock(mutex);
    if (stopped)
        return;
    if (!ready.empty()) {
        requestDrain(lock);
        return;
    }
    if (!delayed.empty()) {
        if (clock->isManual()) {
            // A manual clock moves only through advance(), which asks for a drain itself; but a task
            // scheduled with no delay is already due.
            if (delayed.top().deadline <= clock->now())
                requestDrain(lock);
        } else {
            const auto wait = delayed.top().deadline - clock->now();
            const auto ms = std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count());
            timer->start(static_cast<int>(std::min<int64_t>(ms, 24LL * 3600 * 1000)));
        }
    } else {
        timer->stop();
    }
}

SerialQueue::SerialQueue(QString label, std::shared_ptr<Clock> clock)
    : m_label(std::move(label))
    , m_clock(clock ? std::move(clock) : Clock::system())
    , m_state(std::make_shared<State>())
{
    m_state->clock = m_clock;
    m_state->owner = this;

    std::mutex startMutex;
    std::condition_variable started;
    bool ready = false;

    std::thread thread([state = m_state, label = m_label, &startMutex, &started, &ready] {
        setCurrentThreadName(label);
        t_currentState = state.get();
        QEventLoop loop;
        QObject context;
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, &context, [s = state.get()] { s->drain(); });
        {
            std::lock_guard lock(state->mutex);
            state->context = &context;
            state->loop = &loop;
            state->timer = &timer;
        }
        {
            // Notify under the lock: once the constructor sees `ready` it returns and `started` is gone.
            std::lock_guard lock(startMutex);
            ready = true;
            started.notify_one();
        }
        loop.exec();
        {
            std::lock_guard lock(state->mutex);
            state->context = nullptr;
            state->loop = nullptr;
            state->timer = nullptr;
        }
        t_currentState = nullptr;
        // `context` goes first: its pending events (and the tasks they hold) are dropped with it.
    });

    {
        std::unique_lock lock(startMutex);
        started.wait(lock, [&] { return ready; });
    }

    if (m_clock->isManual()) {
        std::weak_ptr<State> weak = m_state;
        m_clockListener = m_clock->addListener([weak] {
            if (auto state = weak.lock()) {
                std::unique_lock lock(state->mutex);
                state->requestDrain(lock);
            }
        });
    }

    m_thread = std::move(thread);
}

SerialQueue::~SerialQueue()
{
    m_clockListener.reset();
    std::deque<Task> droppedReady;
    decltype(State::delayed) droppedDelayed;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopped = true;
        m_state->owner = nullptr;
        droppedReady.swap(m_state->ready);
        droppedDelayed.swap(m_state->delayed);
        if (m_state->loop)
            QMetaObject::invokeMethod(m_state->loop, "quit", Qt::QueuedConnection);
    }
    if (isCurrent())
        m_thread.detach();
    else if (m_thread.joinable())
        m_thread.join();
}

bool SerialQueue::post(Task task)
{
    std::unique_lock lock(m_state->mutex);
    if (m_state->stopped)
        return false;
    m_state->ready.push_back(std::move(task));
    m_state->requestDrain(lock);
    return true;
}

TaskHandle SerialQueue::schedule(Clock::Duration delay, Clock::Duration interval, Task task)
{
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::unique_lock lock(m_state->mutex);
    if (m_state->stopped) {
        cancelled->store(true);
        return TaskHandle(cancelled);
    }
    Delayed item;
    item.deadline = m_clock->now() + std::max(delay, Clock::Duration(0));
    item.sequence = m_state->nextSequence++;
    item.interval = interval;
    item.cancelled = cancelled;
    item.task = std::move(task);
    m_state->delayed.push(std::move(item));
    m_state->requestDrain(lock);
    return TaskHandle(cancelled);
}

TaskHandle SerialQueue::postAfter(Clock::Duration delay, Task task)
{
    return schedule(delay, Clock::Duration(0), std::move(task));
}

TaskHandle SerialQueue::scheduleRepeating(Clock::Duration interval, Task task)
{
    if (interval.count() <= 0)
        interval = std::chrono::milliseconds(1);
    return schedule(interval, interval, std::move(task));
}

bool SerialQueue::isCurrent() const
{
    return t_currentState == m_state.get();
}

SerialQueue* SerialQueue::current()
{
    if (!t_currentState)
        return nullptr;
    std::lock_guard lock(t_currentState->mutex);
    return t_currentState->owner;
}

QObject* SerialQueue::context() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->context;
}

void setCurrentThreadName(const QString& label)
{
    const QByteArray name = label.toUtf8().right(15);
    pthread_setname_np(pthread_self(), name.constData());
}

void runDetached(const QString& label, std::function<void()> job)
{
    std::thread([label, job = std::move(job)] {
        setCurrentThreadName(label);
        job();
    }).detach();
}

} // namespace pindrel
