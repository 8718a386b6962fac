#include "platform/SerialQueue.h"

#include <benchmark/benchmark.h>

using namespace pindrel;

// Cost of handing small tasks to a queue (every harness event crosses one).
static void BM_SerialQueuePost(benchmark::State& state)
{
    SerialQueue queue(QStringLiteral("bench.post"));
    int64_t counter = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i)
            queue.post([&counter] { ++counter; });
        queue.sync([] {});
    }
    benchmark::DoNotOptimize(counter);
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SerialQueuePost);
