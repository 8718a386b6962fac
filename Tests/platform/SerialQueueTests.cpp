#include "platform/SerialQueue.h"

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QTimer>

#include <QThread>

#include <atomic>
#include <future>
#include <set>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace pindrel;
using namespace std::chrono_literals;

namespace {

struct Recorder {
    std::mutex mutex;
    std::vector<int> values;
    void add(int v)
    {
        std::lock_guard lock(mutex);
        values.push_back(v);
    }
    std::vector<int> snapshot()
    {
        std::lock_guard lock(mutex);
        return values;
    }
};

} // namespace

TEST(SerialQueue, RunsTasksInPostingOrderOnOneThread)
{
    SerialQueue queue(QStringLiteral("test.order"));
    Recorder recorder;
    std::set<std::thread::id> threads;
    std::mutex threadsMutex;
    for (int i = 0; i < 1000; ++i) {
        queue.post([&, i] {
            recorder.add(i);
            std::lock_guard lock(threadsMutex);
            threads.insert(std::this_thread::get_id());
        });
    }
    queue.sync([] {});
    const auto values = recorder.snapshot();
    ASSERT_EQ(values.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(values[i], i);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(SerialQueue, KeepsOrderOfTasksPostedFromManyThreads)
{
    SerialQueue queue(QStringLiteral("test.many"));
    std::vector<std::vector<int>> perProducer(4);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 500; ++i)
                queue.post([&, p, i] { perProducer[p].push_back(i); });
        });
    }
    for (auto& t : producers)
        t.join();
    queue.sync([] {});
    for (const auto& seen : perProducer) {
        ASSERT_EQ(seen.size(), 500u);
        for (int i = 0; i < 500; ++i)
            EXPECT_EQ(seen[i], i);
    }
}

TEST(SerialQueue, SyncReturnsValueAndRunsInlineOnItsOwnThread)
{
    SerialQueue queue(QStringLiteral("test.sync"));
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
    EXPECT_FALSE(queue.isCurrent());
    // A nested sync from the queue's own thread must not deadlock.
    const int nested = queue.sync([&] {
        EXPECT_TRUE(queue.isCurrent());
        EXPECT_EQ(SerialQueue::current(), &queue);
        return queue.sync([] { return 7; });
    });
    EXPECT_EQ(nested, 7);
}

TEST(SerialQueue, TrySyncGivesTheResultAndPassesExceptionsOn)
{
    SerialQueue queue(QStringLiteral("test.trysync"));
    const auto value = queue.trySync([] { return QStringLiteral("done"); });
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, QStringLiteral("done"));

    bool ranOnQueue = false;
    const auto nothing = queue.trySync([&] { ranOnQueue = queue.isCurrent(); });
    EXPECT_TRUE(nothing.has_value());
    EXPECT_TRUE(ranOnQueue);

    // Inline from the queue's own thread.
    const auto nested = queue.sync([&] { return queue.trySync([] { return 7; }); });
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(*nested, 7);

    // A failure of the task itself is not a stopped queue: it reaches the caller.
    EXPECT_THROW((void)queue.trySync([]() -> int { throw std::logic_error("task failed"); }), std::logic_error);
    EXPECT_EQ(SerialQueue::Stopped{QStringLiteral("q")}.message(), QStringLiteral("serial queue q is stopped"));
}

TEST(SerialQueue, DelayedTasksRunWhenTheManualClockReachesThem)
{
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue(QStringLiteral("test.delayed"), clock);
    Recorder recorder;
    queue.postAfter(500ms, [&] { recorder.add(500); });
    queue.postAfter(60ms, [&] { recorder.add(60); });
    queue.postAfter(60ms, [&] { recorder.add(61); }); // same deadline: posting order
    queue.post([&] { recorder.add(0); });
    queue.sync([] {});
    EXPECT_EQ(recorder.snapshot(), (std::vector<int>{0}));

    clock->advance(59ms);
    queue.sync([] {});
    EXPECT_EQ(recorder.snapshot(), (std::vector<int>{0}));

    clock->advance(1ms);
    queue.sync([] {});
    EXPECT_EQ(recorder.snapshot(), (std::vector<int>{0, 60, 61}));

    clock->advance(10s);
    queue.sync([] {});
    EXPECT_EQ(recorder.snapshot(), (std::vector<int>{0, 60, 61, 500}));
}

TEST(SerialQueue, CancelledDelayedTaskNeverRuns)
{
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue(QStringLiteral("test.cancel"), clock);
    std::atomic<int> runs{0};
    TaskHandle handle = queue.postAfter(60ms, [&] { ++runs; });
    handle.cancel();
    clock->advance(1s);
    queue.sync([] {});
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(handle.isCancelled());
}

TEST(SerialQueue, RepeatingTimerTicksOncePerIntervalUntilCancelled)
{
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue(QStringLiteral("test.repeat"), clock);
    std::atomic<int> ticks{0};
    TaskHandle handle = queue.scheduleRepeating(500ms, [&] { ++ticks; });
    for (int i = 0; i < 4; ++i) {
        clock->advance(500ms);
        queue.sync([] {});
    }
    EXPECT_EQ(ticks.load(), 4);
    // A late tick runs once, it does not burst to catch up.
    clock->advance(5s);
    queue.sync([] {});
    EXPECT_EQ(ticks.load(), 5);
    handle.cancel();
    clock->advance(5s);
    queue.sync([] {});
    EXPECT_EQ(ticks.load(), 5);
}

TEST(SerialQueue, DelayedTaskOnTheSystemClockFiresAfterItsDelay)
{
    SerialQueue queue(QStringLiteral("test.real"));
    std::promise<Clock::TimePoint> fired;
    const auto start = Clock::system()->now();
    queue.postAfter(30ms, [&] { fired.set_value(Clock::system()->now()); });
    auto future = fired.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_GE(future.get() - start, 30ms);
}

TEST(SerialQueue, HostsQtObjectsOnItsThread)
{
    SerialQueue queue(QStringLiteral("test.qt"));
    std::promise<bool> timerFired;
    QThread* queueThread = queue.sync([&] {
        auto* manager = new QNetworkAccessManager(queue.context());
        EXPECT_EQ(manager->thread(), QThread::currentThread());
        QTimer::singleShot(10, queue.context(), [&] { timerFired.set_value(true); });
        return QThread::currentThread();
    });
    EXPECT_NE(queueThread, QThread::currentThread());
    auto future = timerFired.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
}

TEST(SerialQueue, StoppedQueueRefusesWorkAndDropsPendingTasks)
{
    std::atomic<int> runs{0};
    auto clock = std::make_shared<ManualClock>();
    {
        SerialQueue queue(QStringLiteral("test.stop"), clock);
        queue.postAfter(1s, [&] { ++runs; });
    }
    clock->advance(2s);
    EXPECT_EQ(runs.load(), 0);
}

TEST(SerialQueue, MayBeDestroyedFromItsOwnTask)
{
    auto* queue = new SerialQueue(QStringLiteral("test.selfdelete"));
    std::promise<void> done;
    queue->post([&] {
        delete queue;
        done.set_value();
    });
    EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(SerialQueue, TasksPostedWhileItDrainsRunAfterThoseAlreadyQueued)
{
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue(QStringLiteral("test.repost"), clock);
    Recorder recorder;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    // Held until every task below is queued, so that they are all taken in one go.
    queue.post([open] { open.wait(); });
    queue.post([&] {
        recorder.add(1);
        queue.post([&] { recorder.add(4); });
        // Already due: it runs ahead of tasks posted after it, as a task that came due does.
        queue.postAfter(0ms, [&] { recorder.add(3); });
    });
    queue.post([&] { recorder.add(2); });
    gate.set_value();
    // The first round trip may be queued before task 1 posts its own; the second comes after them.
    queue.sync([] {});
    queue.sync([] {});
    EXPECT_EQ(recorder.snapshot(), (std::vector<int>{1, 2, 3, 4}));

    // A chain of tasks that each post the next one: all of them run, in order.
    std::vector<int> chain;
    std::promise<void> chainDone;
    std::function<void(int)> link = [&](int n) {
        chain.push_back(n);
        if (n == 9999)
            chainDone.set_value();
        else
            queue.post([&, n] { link(n + 1); });
    };
    queue.post([&] { link(0); });
    ASSERT_EQ(chainDone.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_EQ(chain.size(), 10000u);
    for (int i = 0; i < 10000; ++i)
        ASSERT_EQ(chain[i], i);
}

TEST(SerialQueue, ServesQtEventsWhileTasksKeepComing)
{
    // Each task posts the next, so the queue never runs out of work; a timer and a queued call on
    // objects living on the queue must still be served in between.
    SerialQueue queue(QStringLiteral("test.flood"));
    std::atomic<bool> timerFired{false};
    std::atomic<bool> callServed{false};
    constexpr int kLimit = 2'000'000;
    std::promise<int> floodEnded;
    std::function<void(int)> flood = [&](int n) {
        if ((timerFired && callServed) || n == kLimit) {
            floodEnded.set_value(n);
            return;
        }
        queue.post([&, n] { flood(n + 1); });
    };
    queue.post([&] {
        QTimer::singleShot(0, queue.context(), [&] { timerFired = true; });
        QMetaObject::invokeMethod(queue.context(), [&] { callServed = true; }, Qt::QueuedConnection);
        flood(0);
    });
    auto ended = floodEnded.get_future();
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
    EXPECT_LT(ended.get(), kLimit);
    EXPECT_TRUE(timerFired);
    EXPECT_TRUE(callServed);
}

// The queue is stopped while a task runs and more tasks are waiting behind it, taken for running in
// the same go: those never run, and a waiter on one of them learns that it was dropped.
TEST(SerialQueue, StopWhileDrainingDropsTheTasksBehindTheRunningOne)
{
    for (const bool fromItsOwnTask : {true, false}) {
        SCOPED_TRACE(fromItsOwnTask ? "destroyed from its own task" : "destroyed from another thread");
        auto* queue = new SerialQueue(QStringLiteral("test.stopdrain"));
        std::promise<void> gate;
        std::shared_future<void> open = gate.get_future().share();
        queue->post([open] { open.wait(); });
        std::promise<void> stopping;
        if (fromItsOwnTask) {
            queue->post([&] {
                delete queue;
                stopping.set_value();
            });
        } else {
            queue->post([&] {
                stopping.set_value();
                // The destructor clears the owner when it stops the queue; it then waits for this task.
                while (SerialQueue::current() != nullptr)
                    std::this_thread::yield();
            });
        }
        std::atomic<int> ran{0};
        for (int i = 0; i < 100; ++i)
            queue->post([&] { ++ran; });
        auto waiter = std::make_shared<std::promise<int>>();
        auto result = waiter->get_future();
        queue->post([waiter] { waiter->set_value(1); });
        waiter.reset();
        gate.set_value();
        ASSERT_EQ(stopping.get_future().wait_for(10s), std::future_status::ready);
        if (!fromItsOwnTask)
            delete queue;
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_THROW(result.get(), std::future_error);
        EXPECT_EQ(ran.load(), 0);
    }
}

TEST(RunDetached, RunsBlockingJobsConcurrently)
{
    // Many jobs that block until all have started: a fixed pool smaller than the count would hang.
    constexpr int kJobs = 64;
    std::atomic<int> started{0};
    std::promise<void> allStarted;
    std::shared_future<void> gate = allStarted.get_future().share();
    std::atomic<int> finished{0};
    for (int i = 0; i < kJobs; ++i) {
        runDetached(QStringLiteral("test.blocking"), [&, gate] {
            if (++started == kJobs)
                allStarted.set_value();
            gate.wait();
            ++finished;
        });
    }
    ASSERT_EQ(gate.wait_for(10s), std::future_status::ready);
    while (finished.load() < kJobs)
        std::this_thread::sleep_for(1ms);
}
