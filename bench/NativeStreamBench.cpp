// Cost of streaming a harness turn to a remote client: each event of the turn goes through the
// stream encoder, which sends what the new snapshot adds. The encoder's cost per event must stay
// small beside the decoder's (under 1 ms per event at a 300 KB answer in 5-byte deltas) and the whole
// stream must grow linearly with the answer (4 MiB at most 4.5 times 1 MiB).
//
// The turn is Codex output with the answer in 5-byte text deltas, one text event per delta (the
// decoder's own events, before any coalescing: the most events a turn can give). BM_StreamDecode
// decodes it; BM_StreamEncode* encodes the decoded events (chat and Responses framing) to the closing
// frames; the per-event figure ("per_event") of the latter is the overhead streaming adds.
#include "companion/runtime/CompanionNativeStreamEncoder.h"
#include "decoding/HarnessEvent.h"
#include "decoding/HarnessStreamDecoder.h"

#include <benchmark/benchmark.h>

#include <map>
#include <vector>

using namespace pindrel;

namespace {

constexpr qsizetype deltaBytes = 5;

QByteArray codexOutput(qsizetype answerBytes)
{
    QByteArray out = R"({"type":"thread.started","thread_id":"01a272e5-9ac2-7cf2-b28f-3fa7d682126e"})"
                     "\n"
                     R"({"type":"turn.started"})"
                     "\n"
                     R"({"type":"item.started","item":{"id":"item_1","type":"agent_message","text":""}})"
                     "\n";
    QByteArray answer;
    for (qsizetype i = 0; answer.size() < answerBytes; ++i) {
        QByteArray piece = QByteArray::number(i % 10000);
        piece.resize(deltaBytes, ' ');
        answer += piece;
        out += R"({"type":"text_delta","part_id":"item_1","delta":")" + piece + "\"}\n";
    }
    out += R"({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":")" + answer + "\"}}\n";
    out += R"({"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":1}})"
           "\n";
    return out;
}

const QByteArray& output(qsizetype answerBytes)
{
    static std::map<qsizetype, QByteArray> outputs;
    QByteArray& cached = outputs[answerBytes];
    if (cached.isEmpty())
        cached = codexOutput(answerBytes);
    return cached;
}

// The events the decoder reports for the whole output, kept (text snapshots share one storage).
const std::vector<HarnessEvent>& events(qsizetype answerBytes)
{
    static std::map<qsizetype, std::vector<HarnessEvent>> cache;
    std::vector<HarnessEvent>& kept = cache[answerBytes];
    if (kept.empty()) {
        HarnessStreamDecoder decoder(HarnessKind::codex, [&](const HarnessEvent& event) { kept.push_back(event); });
        decoder.append(output(answerBytes));
        decoder.finish();
    }
    return kept;
}

void BM_StreamDecode(benchmark::State& state)
{
    const QByteArray& bytes = output(state.range(0));
    qsizetype count = 0;
    for (auto _ : state) {
        count = 0;
        HarnessStreamDecoder decoder(HarnessKind::codex, [&](const HarnessEvent& event) {
            ++count;
            benchmark::DoNotOptimize(event.sharedText().size());
        });
        decoder.append(bytes);
        decoder.finish();
    }
    state.counters["events"] = double(count);
    state.counters["per_event"] = benchmark::Counter(double(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void encode(benchmark::State& state, bool responses)
{
    const std::vector<HarnessEvent>& all = events(state.range(0));
    qsizetype frameBytes = 0;
    for (auto _ : state) {
        CompanionNativeStreamEncoder encoder(QStringLiteral("chatcmpl_8d1c6f0e-2a4b-4c1d-9e7f-0123456789ab"),
                                             QStringLiteral("codex"), responses, 1700000000);
        frameBytes = encoder.start().size();
        for (const HarnessEvent& event : all)
            frameBytes += encoder.event(event).size();
        frameBytes += encoder.finish(HarnessRunResult{}).size();
        benchmark::DoNotOptimize(frameBytes);
    }
    state.counters["events"] = double(all.size());
    state.counters["frame_MiB"] = double(frameBytes) / (1 << 20);
    state.counters["per_event"] =
        benchmark::Counter(double(all.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_StreamEncodeChat(benchmark::State& state) { encode(state, false); }
void BM_StreamEncodeResponses(benchmark::State& state) { encode(state, true); }

} // namespace

BENCHMARK(BM_StreamDecode)->Arg(300 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamEncodeChat)->Arg(300 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamEncodeResponses)->Arg(300 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
