#include "platform/AtomicFile.h"
#include "psp/PSPService.h"
#include "psp/PSPStateFile.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace pindrel;

namespace {

// A state after `runCount` typical finished runs, five per conversation, kept as the service keeps
// them: a prompt of about 230 characters, an answer of 2,560 streamed in 160 pieces (as the event
// relay passes them on, one every 60 ms) beside phases and tool steps, the end of the answer as the
// run's output, each conversation's last 12 messages, and the whole logs of the newest 100 runs.
PSPState typicalState(int runCount)
{
    PSPState state;
    const QString prompt = QString("Make a small breakout game with a paddle, bricks in five colours and a score. ").repeated(3);
    const QString piece = QStringLiteral("Some more text. ");
    for (int c = 0; c < runCount / 5; ++c) {
        const QString deviceID = QString("device-%1").arg(c % 50);
        state.devices.insert(deviceID, PSPDevice{deviceID, "Lounge PSP", QString(64, 'a'), PSPDate{7.4e8}});
        PSPConversation conversation{QString("conversation-%1").arg(c), deviceID, "PSP Chat", "claude", QString("session-%1").arg(c),
                                     {}, std::nullopt, PSPDate{7.3e8 + c}};
        for (int r = 0; r < 5; ++r) {
            PSPRun run;
            run.id = QString("run-%1-%2").arg(c).arg(r);
            run.conversation = conversation.id;
            run.owner = deviceID;
            run.requestID = QString("request-%1-%2-abcdef").arg(c).arg(r);
            run.prompt = prompt;
            run.state = "completed";
            PSPService::appendEvents(run, "phase", "Waiting for approval on the Mac");
            PSPService::appendEvents(run, "phase", "Thinking · Claude Code");
            QString answer;
            for (int i = 0; i < 160; ++i) {
                if (i % 20 == 0) {
                    PSPService::appendEvents(run, "phase", "Thinking");
                    PSPService::appendEvents(run, "tool", "Write · completed");
                }
                PSPService::appendEvents(run, "text", piece);
                answer += piece;
            }
            PSPService::appendEvents(run, "phase", "Completed");
            run.output = answer;
            run.output = PSPService::keptOutput(run);
            run.endedAt = PSPDate{7.3e8 + c * 5 + r};
            conversation.messages.append({"user", prompt});
            conversation.messages.append({"assistant", answer});
            state.runs.insert(run.id, run);
        }
        if (conversation.messages.size() > PSPService::transcriptMessages)
            conversation.messages = conversation.messages.sliced(conversation.messages.size() - PSPService::transcriptMessages);
        state.conversations.insert(conversation.id, conversation);
        state.creations.insert(deviceID + QString(":creation-%1-abcdefgh").arg(c), conversation.id);
    }
    PSPService::compactFinishedRuns(state);
    return state;
}

} // namespace

// The first save of the service (at start-up): the whole state encoded and written atomically
// (synced) as "psp/state.json".
static void BM_PSPStateSave(benchmark::State& bench)
{
    const PSPState state = typicalState(static_cast<int>(bench.range(0)));
    QTemporaryDir folder;
    const QString path = folder.filePath("state.json");
    qsizetype bytes = 0;
    for (auto _ : bench) {
        PSPStateEncoder encoder;
        const QByteArray& json = encoder.encode(state);
        bytes = json.size();
        if (!writeFileAtomically(path, json, 0600))
            bench.SkipWithError("the state could not be written");
    }
    bench.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PSPStateSave)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The save after one run has changed, as it is after every change but the first: only that run is
// encoded again.
static void BM_PSPStateSaveAfterOneChange(benchmark::State& bench)
{
    PSPState state = typicalState(static_cast<int>(bench.range(0)));
    QTemporaryDir folder;
    const QString path = folder.filePath("state.json");
    PSPStateEncoder encoder;
    encoder.encode(state);
    const QStringList ids = state.runs.keys();
    qsizetype bytes = 0;
    int n = 0;
    for (auto _ : bench) {
        PSPService::appendEvents(state.runs[ids[n++ % ids.size()]], "phase", "Thinking");
        const QByteArray& json = encoder.encode(state);
        bytes = json.size();
        if (!writeFileAtomically(path, json, 0600))
            bench.SkipWithError("the state could not be written");
    }
    bench.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PSPStateSaveAfterOneChange)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
