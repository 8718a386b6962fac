// Decoding cost of long streamed answers. Text events carry the whole answer so far, so a decoder that
// copied the text for every delta would be quadratic; these runs must grow linearly with the answer
// (4 MiB at most 4.5 times 1 MiB) and read at least 50 MB of output per second on one core.
//
// Each run feeds a harness's standard output in 64 KiB chunks, one queue task per chunk as the runner
// does, through the decoder and the event relay to a sink that keeps the latest text, then finishes,
// flushes and reads the final text once.
#include "decoding/HarnessEventRelay.h"
#include "decoding/HarnessStreamDecoder.h"
#include "platform/SerialQueue.h"

#include <benchmark/benchmark.h>

#include <map>

using namespace pindrel;

namespace {

constexpr qsizetype chunkSize = 64 * 1024;
constexpr qsizetype deltaSize = 20;

// A 20-byte piece of answer text; varied so that nothing can be shared by accident.
QByteArray delta(qsizetype index)
{
    QByteArray piece = "word " + QByteArray::number(index % 100000) + " lorem ipsum";
    piece.resize(deltaSize, ' ');
    return piece;
}

// Claude Code stream-json: the answer in content_block_delta events, then the whole message and the
// result record, as the CLI prints them with partial messages on.
QByteArray claudeStream(qsizetype answerBytes)
{
    QByteArray out;
    QByteArray answer;
    out += R"({"type":"system","subtype":"init","session_id":"bbbbbbbb-0000-4000-8000-00000000000b","tools":["Bash","Edit","Read","Write"]})"
           "\n";
    out += R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[]}},"session_id":"bbbbbbbb-0000-4000-8000-00000000000b"})"
           "\n";
    out += R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}},"session_id":"bbbbbbbb-0000-4000-8000-00000000000b"})"
           "\n";
    for (qsizetype i = 0; answer.size() < answerBytes; ++i) {
        const QByteArray piece = delta(i);
        answer += piece;
        out += R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")"
               + piece
               + R"("}},"session_id":"bbbbbbbb-0000-4000-8000-00000000000b","parent_tool_use_id":null,"uuid":"c59668f7-d626-4374-8e53-1d8b9e865900"})"
                 "\n";
    }
    out += R"({"type":"assistant","message":{"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":")"
           + answer + R"("}]},"session_id":"bbbbbbbb-0000-4000-8000-00000000000b"})"
                      "\n";
    out += R"({"type":"result","subtype":"success","is_error":false,"result":")" + answer
           + R"(","session_id":"bbbbbbbb-0000-4000-8000-00000000000b","permission_denials":[]})"
             "\n";
    return out;
}

// Codex JSONL: the agent message streamed as text deltas keyed by its item id, then the completed item
// carrying the whole text.
QByteArray codexStream(qsizetype answerBytes)
{
    QByteArray out;
    QByteArray answer;
    out += R"({"type":"thread.started","thread_id":"01a272e5-9ac2-7cf2-b28f-3fa7d682126e"})"
           "\n";
    out += R"({"type":"turn.started"})"
           "\n";
    out += R"({"type":"item.completed","item":{"id":"item_0","type":"reasoning","text":"The user wants a long answer."}})"
           "\n";
    out += R"({"type":"item.started","item":{"id":"item_1","type":"agent_message","text":""}})"
           "\n";
    for (qsizetype i = 0; answer.size() < answerBytes; ++i) {
        const QByteArray piece = delta(i);
        answer += piece;
        out += R"({"type":"text_delta","part_id":"item_1","delta":")" + piece + "\"}\n";
    }
    out += R"({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":")" + answer + "\"}}\n";
    out += R"({"type":"turn.completed","usage":{"input_tokens":200,"output_tokens":40}})"
           "\n";
    return out;
}

// Pi repeats the whole partial message in every message_update record: one line of `answerBytes`.
QByteArray piLongLine(qsizetype answerBytes)
{
    QByteArray answer;
    for (qsizetype i = 0; answer.size() < answerBytes; ++i)
        answer += delta(i);
    return R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"x"},"message":{"role":"assistant","content":[{"type":"text","text":")"
           + answer + "\"}]}}\n";
}

const QByteArray& cached(QByteArray (*make)(qsizetype), qsizetype answerBytes)
{
    static std::map<std::pair<void*, qsizetype>, QByteArray> outputs;
    auto& output = outputs[{reinterpret_cast<void*>(make), answerBytes}];
    if (output.isEmpty())
        output = make(answerBytes);
    return output;
}

void decodeThroughRelay(benchmark::State& state, HarnessKind harness, const QByteArray& output)
{
    SerialQueue queue(QStringLiteral("bench.decoder"));
    qsizetype textEvents = 0;
    qsizetype finalSize = 0;
    for (auto _ : state) {
        SharedText latest;
        HarnessEventRelay relay(queue, [&](const HarnessEvent& event) {
            if (event.kind() == HarnessEvent::Kind::text) {
                latest = event.sharedText();
                ++textEvents;
            }
        });
        HarnessStreamDecoder decoder(harness, [&](const HarnessEvent& event) { relay.emit(event); });
        for (qsizetype at = 0; at < output.size(); at += chunkSize) {
            const QByteArrayView chunk = QByteArrayView(output).sliced(at, std::min(chunkSize, output.size() - at));
            queue.post([&decoder, chunk] { decoder.append(chunk); });
        }
        queue.sync([&] {
            decoder.finish();
            relay.flush();
            finalSize = latest.toString().size() + decoder.text().size();
        });
        benchmark::DoNotOptimize(finalSize);
    }
    state.SetBytesProcessed(state.iterations() * output.size());
    state.counters["input_MiB"] = double(output.size()) / (1 << 20);
    state.counters["text_events"] = benchmark::Counter(double(textEvents), benchmark::Counter::kAvgIterations);
}

void BM_DecodeClaudeStream(benchmark::State& state)
{
    decodeThroughRelay(state, HarnessKind::claude, cached(claudeStream, state.range(0)));
}

void BM_DecodeCodexStream(benchmark::State& state)
{
    decodeThroughRelay(state, HarnessKind::codex, cached(codexStream, state.range(0)));
}

void BM_DecodePiLongLine(benchmark::State& state)
{
    decodeThroughRelay(state, HarnessKind::pi, cached(piLongLine, state.range(0)));
}

} // namespace

BENCHMARK(BM_DecodeClaudeStream)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeCodexStream)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodePiLongLine)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
