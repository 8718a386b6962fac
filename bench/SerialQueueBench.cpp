// Cost of handing small tasks to a SerialQueue (every harness event crosses one), against a plain
// thread with a mutex, a condition variable and a deque in the same run.
//
//   taskset -c 6,7 build/test/bin/pindrel_bench --benchmark_filter='Queue'
//
// BM_*QueuePost posts 200,000 tasks from one thread and waits until the last has run; the time
// is wall-clock time (the tasks run on the queue's thread) and "ns_per_task" is that time per task.
// BM_*QueueBurstLatency posts bursts of 1,000 tasks back to back, waits for each burst to finish and
// then leaves the queue idle for a moment, so that every burst starts by waking an idle queue. Each task
// measures the time from its post to its start; "p50_us", "p99_us" and "max_us" are taken over every
// task of the run.
#include "platform/SerialQueue.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace pindrel;

namespace {

using SteadyClock = std::chrono::steady_clock;

// The anchor: the simplest sound queue with a thread of its own. The worker takes every waiting task
// at once and runs them outside the lock.
class PlainQueue {
public:
    PlainQueue()
        : m_thread([this] { work(); })
    {
    }
    ~PlainQueue()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    void post(std::function<void()> task)
    {
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        m_wake.notify_one();
    }

private:
    void work()
    {
        std::deque<std::function<void()>> running;
        for (;;) {
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopped || !m_tasks.empty(); });
                if (m_stopped)
                    return;
                running.swap(m_tasks);
            }
            for (auto& task : running)
                task();
            running.clear();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopped = false;
    std::thread m_thread;
};

// Waits until every task posted to `queue` so far has run.
template <class Queue>
void waitUntilDrained(Queue& queue)
{
    std::promise<void> done;
    auto future = done.get_future();
    queue.post([&done] { done.set_value(); });
    future.wait();
}

constexpr int kTasks = 200'000;

template <class Queue>
void postAndRun(benchmark::State& state, Queue& queue)
{
    int64_t counter = 0;
    std::chrono::duration<double, std::nano> elapsed{0};
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        for (int i = 0; i < kTasks; ++i)
            queue.post([&counter] { ++counter; });
        waitUntilDrained(queue);
        elapsed += SteadyClock::now() - start;
    }
    benchmark::DoNotOptimize(counter);
    state.SetItemsProcessed(state.iterations() * kTasks);
    state.counters["ns_per_task"] = elapsed.count() / (static_cast<double>(state.iterations()) * kTasks);
}

constexpr int kBurst = 1'000;
constexpr auto kIdleBetweenBursts = std::chrono::microseconds(500);

template <class Queue>
void burstLatency(benchmark::State& state, Queue& queue)
{
    std::vector<SteadyClock::time_point> posted(kBurst);
    std::vector<double> latencies; // microseconds
    latencies.reserve(static_cast<size_t>(state.max_iterations) * kBurst);
    std::vector<double> burst(kBurst);
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) {
            posted[i] = SteadyClock::now();
            queue.post([&, i] { burst[i] = std::chrono::duration<double, std::micro>(SteadyClock::now() - posted[i]).count(); });
        }
        waitUntilDrained(queue);
        latencies.insert(latencies.end(), burst.begin(), burst.end());
        state.PauseTiming();
        std::this_thread::sleep_for(kIdleBetweenBursts);
        state.ResumeTiming();
    }
    if (latencies.empty())
        return;
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double share) { return latencies[std::min(latencies.size() - 1, static_cast<size_t>(share * latencies.size()))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = latencies.back();
    state.SetItemsProcessed(state.iterations() * kBurst);
}

} // namespace

static void BM_SerialQueuePost(benchmark::State& state)
{
    SerialQueue queue(QStringLiteral("bench.post"));
    postAndRun(state, queue);
}
BENCHMARK(BM_SerialQueuePost)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_PlainQueuePost(benchmark::State& state)
{
    PlainQueue queue;
    postAndRun(state, queue);
}
BENCHMARK(BM_PlainQueuePost)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_SerialQueueBurstLatency(benchmark::State& state)
{
    SerialQueue queue(QStringLiteral("bench.burst"));
    burstLatency(state, queue);
}
BENCHMARK(BM_SerialQueueBurstLatency)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

static void BM_PlainQueueBurstLatency(benchmark::State& state)
{
    PlainQueue queue;
    burstLatency(state, queue);
}
BENCHMARK(BM_PlainQueueBurstLatency)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();
