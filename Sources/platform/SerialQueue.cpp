#include "platform/SerialQueue.h"

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <pthread.h>

#include <condition_variable>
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

// A drain runs ready tasks for at most this long before it lets the thread's event loop serve the Qt
// events (timers, sockets, processes) of objects living on the queue; then it goes on where it left
// off. The clock is read once per kTasksPerClockRead tasks.
constexpr auto kDrainSlice = std::chrono::microseconds(500);
constexpr size_t kTasksPerClockRead = 16;
// A task buffer bigger than this after a burst is given back instead of being kept for the next one.
constexpr size_t kKeptCapacity = 1024;

} // namespace

struct SerialQueue::State {
    std::shared_ptr<Clock> clock;
    SerialQueue* owner = nullptr; // guarded by mutex; null once the owner is gone

    std::mutex mutex;
    std::vector<Task> ready; // guarded by mutex
    std::priority_queue<Delayed, std::vector<Delayed>, LaterFirst> delayed; // guarded by mutex
    uint64_t nextSequence = 0; // guarded by mutex
    // Guarded by mutex. True while a drain is posted to the thread or a drain is running that will look
    // at `ready` again before it returns: posting then needs no wake-up of its own.
    bool drainPending = false;
    // Written under mutex; read without it between tasks.
    std::atomic<bool> stopped{false};

    // The queue thread's own: tasks taken from `ready` that have not run yet, run from `next` on.
    std::vector<Task> running;
    size_t next = 0;
    bool draining = false;

    // Set once by the thread before the constructor returns; live until the thread ends.
    QObject* context = nullptr;
    QEventLoop* loop = nullptr;
    QTimer* timer = nullptr;

    void postDrain()
    {
        // Posting under the lock: the thread clears `context` under the same lock before the object
        // dies, and posting calls none of our code back.
        QMetaObject::invokeMethod(context, [this] { drain(); }, Qt::QueuedConnection);
    }

    void requestDrain(std::unique_lock<std::mutex>&)
    {
        if (drainPending || stopped.load(std::memory_order_relaxed) || !context)
            return;
        drainPending = true;
        postDrain();
    }

    // Moves the delayed tasks that are due to the end of `running`. Called under the lock.
    void takeDueTasks(Clock::TimePoint now);
    // Arms the timer for the earliest delayed task, or stops it. Called under the lock, on the thread.
    void armTimer();
    void drain();
    void dropRunning()
    {
        running.clear();
        next = 0;
    }
};

namespace {
thread_local SerialQueue::State* t_currentState = nullptr;
}

void SerialQueue::State::takeDueTasks(Clock::TimePoint now)
{
    while (!delayed.empty() && delayed.top().deadline <= now) {
        Delayed item = delayed.top();
        delayed.pop();
        if (item.cancelled->load())
            continue;
        auto cancelled = item.cancelled;
        if (item.interval.count() > 0) {
            Delayed following = item;
            following.deadline = item.deadline + item.interval;
            if (following.deadline <= now)
                following.deadline = now + item.interval;
            following.sequence = nextSequence++;
            delayed.push(std::move(following));
            running.emplace_back([cancelled, task = item.task] {
                if (!cancelled->load())
                    task();
            });
        } else {
            running.emplace_back([cancelled, task = std::move(item.task)] {
                if (!cancelled->load())
                    task();
            });
        }
    }
}

void SerialQueue::State::armTimer()
{
    if (delayed.empty()) {
        timer->stop();
        return;
    }
    // A manual clock moves only through advance(), which asks for a drain itself.
    if (clock->isManual())
        return;
    const auto wait = delayed.top().deadline - clock->now();
    const auto ms = std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    timer->start(static_cast<int>(std::min<int64_t>(ms, 24LL * 3600 * 1000)));
}

void SerialQueue::State::drain()
{
    // Only a nested event loop inside a task could call in again; the drain below it carries on.
    if (draining)
        return;
    draining = true;
    struct Leave {
        bool& draining;
        ~Leave() { draining = false; }
    } leave{draining};

    const auto sliceEnd = std::chrono::steady_clock::now() + kDrainSlice;
    size_t ran = 0;
    for (;;) {
        while (next < running.size()) {
            if (stopped.load(std::memory_order_acquire)) {
                dropRunning();
                return;
            }
            {
                // Moved out so that what the task holds is released as soon as it has run.
                const Task task = std::move(running[next++]);
                task();
            }
            if (++ran % kTasksPerClockRead == 0 && std::chrono::steady_clock::now() >= sliceEnd) {
                std::unique_lock lock(mutex);
                if (stopped.load(std::memory_order_relaxed) || !context)
                    return;
                // drainPending stays set: the posted drain goes on from here.
                postDrain();
                return;
            }
        }
        if (running.capacity() > kKeptCapacity)
            running = {};
        else
            running.clear();
        next = 0;

        std::unique_lock lock(mutex);
        if (stopped.load(std::memory_order_relaxed))
            return;
        // Tasks that came due run ahead of tasks posted since: with a test clock, a task posted after
        // advance() must see what the advance triggered.
        takeDueTasks(clock->now());
        if (running.empty()) {
            if (ready.empty()) {
                drainPending = false;
                armTimer();
                return;
            }
            running.swap(ready);
        } else {
            running.insert(running.end(), std::make_move_iterator(ready.begin()), std::make_move_iterator(ready.end()));
            ready.clear();
        }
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
        // Tasks taken for running that the stop left unrun are dropped here, on the queue's thread.
        state->dropRunning();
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
    std::vector<Task> droppedReady;
    decltype(State::delayed) droppedDelayed;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopped.store(true, std::memory_order_release);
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
    if (m_state->stopped.load(std::memory_order_relaxed))
        return false;
    m_state->ready.push_back(std::move(task));
    m_state->requestDrain(lock);
    return true;
}

TaskHandle SerialQueue::schedule(Clock::Duration delay, Clock::Duration interval, Task task)
{
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::unique_lock lock(m_state->mutex);
    if (m_state->stopped.load(std::memory_order_relaxed)) {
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
