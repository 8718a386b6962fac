/*
 * Benchmarks saving, loading and encoding the agent session store on synthetic sessions shaped
 * like typical use. typicalSessions builds the data outside each timed loop. The save case times
 * encoding plus an atomic write into a temporary folder, the load case decodes a buffer encoded
 * once beforehand, and the encode case leaves out the disk.
 */
#include "companion/runtime/CompanionAgentRecords.h"
#include "platform/AtomicFile.h"

#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>

using namespace pindrel;

namespace {

// `count` sessions of ten prompts each: a prompt of about 200 characters and an answer of about
// 2,400 with some reasoning and two tool calls; 187 sessions make a store of about 6.5 MB.
QList<CompanionAgentSession> typicalSessions(int count)
{
    // Example: the 73-character sentence repeated three times gives 219 characters, about the 200
    // the comment above states.
    const QString prompt = QStringLiteral("Make the breakout game harder: faster ball, smaller paddle, a third row. ").repeated(3);
    // The 63-character sentence repeated 38 times gives 2,394 characters, about the 2,400 stated.
    const QString answer = QStringLiteral("I changed the speed and the paddle in game.js and added a row. ").repeated(38);
    const QString reasoning = QStringLiteral("The ball speed lives in game.js; the rows in level.js. ").repeated(6);
    const MacHarnessRoute route{HarnessKind::claude, std::nullopt};
    QList<CompanionAgentSession> sessions;
    for (int s = 0; s < count; ++s) {
        // Every session gets a fresh UUID without braces, the same title and fixed timestamps.
        CompanionAgentSession session{QUuid::createUuid().toString(QUuid::WithoutBraces), "Breakout", 1'780'000'000'000,
                                      1'780'000'100'000, route, QStringLiteral("native-session"), {}};
        for (int m = 0; m < 10; ++m) {
            session.messages.append({QUuid::createUuid().toString(QUuid::WithoutBraces), "user", 1'780'000'000'000 + m, prompt, "", {}, route, {}});
            // The answer's timestamp is one past its prompt, and the offset m keeps the ten
            // exchanges in order.
            session.messages.append({QUuid::createUuid().toString(QUuid::WithoutBraces), "assistant", 1'780'000'000'001 + m, answer, reasoning,
                                     {{"t1", "Edit", R"({"file_path":"game.js"})", "completed", QStringLiteral("ok")},
                                      {"t2", "Bash", R"({"command":"node check.js"})", "completed", QStringLiteral("all good")}},
                                     route, {}});
        }
        sessions.append(session);
    }
    return sessions;
}

} // namespace

// One save of the whole store: encoded and written atomically (synced), as every save does.
static void BM_AgentSessionStoreSave(benchmark::State& bench)
{
    // Built before the loop, so session construction is not timed.
    const QList<CompanionAgentSession> sessions = typicalSessions(static_cast<int>(bench.range(0)));
    QTemporaryDir folder;
    const QString path = folder.filePath("agent-sessions.json");
    qsizetype bytes = 0;
    for (auto _ : bench) {
        const QByteArray json = CompanionAgentStoreFile::encode(sessions);
        // Only the size from the last iteration is reported; every iteration encodes the same
        // sessions.
        bytes = json.size();
        // Mode 0600 gives read and write to the owner only.
        if (!writeFileAtomically(path, json, 0600))
            bench.SkipWithError("the store could not be written");
    }
    bench.counters["bytes"] = static_cast<double>(bytes);
}
// Real time is measured because the synced write waits on the disk rather than using CPU.
BENCHMARK(BM_AgentSessionStoreSave)->Arg(20)->Arg(187)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading the store at start-up.
static void BM_AgentSessionStoreLoad(benchmark::State& bench)
{
    const QByteArray json = CompanionAgentStoreFile::encode(typicalSessions(static_cast<int>(bench.range(0))));
    for (auto _ : bench)
        benchmark::DoNotOptimize(CompanionAgentStoreFile::decode(json));
    bench.counters["bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_AgentSessionStoreLoad)->Arg(187)->Unit(benchmark::kMillisecond);

// The encoding alone, without the disk.
static void BM_AgentSessionStoreEncode(benchmark::State& bench)
{
    const QList<CompanionAgentSession> sessions = typicalSessions(static_cast<int>(bench.range(0)));
    for (auto _ : bench)
        benchmark::DoNotOptimize(CompanionAgentStoreFile::encode(sessions));
}
BENCHMARK(BM_AgentSessionStoreEncode)->Arg(187)->Unit(benchmark::kMillisecond);
