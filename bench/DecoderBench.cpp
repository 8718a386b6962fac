// Decoding cost of long streamed answers. Text events carry the whole answer so far, so a decoder that
// copied the text for every delta would be quadratic; these runs must grow linearly with the answer
// (4 MiB at most 4.5 times 1 MiB).
//
// Each run feeds a harness's standard output in 64 KiB chunks, one queue task per chunk as the runner
// does, through the decoder and the event relay to a sink that keeps the latest text, then finishes,
// flushes and reads the final text once (the sink keeps a snapshot, which it reads in place).
//
// Anchors, to read the decoder's figures against in the same run (pin the program to one core with
// `taskset -c N`): BM_ParseQt* parses the same lines with QJsonDocument::fromJson and nothing else; the
// decoder should reach at least 0.8 of that throughput for every family. Both also report `cpu_MBps`,
// the throughput over the CPU time of the thread that does the work (the decoder's queue thread, the
// anchor's own), which other load on the machine disturbs far less than real time. The decoder's runs
// count their page faults too (`faults` per run: fresh pages from the kernel, costly in a virtual machine).
//
// Memory: BM_DecoderPeakMemory* runs one decode per iteration and reports the growth of the process's
// resident set at its highest (VmHWM after resetting it through /proc/self/clear_refs, less the resident
// set before). So that memory kept from an earlier run cannot hide a peak, these benchmarks (registered
// last) pin glibc's thresholds to their initial values, so that large blocks come from and go back to
// the kernel at once, and hand free heap pages back with malloc_trim before each run. `peak_per_answer`
// is that growth over the answer's size in bytes.
#include "decoding/HarnessEventRelay.h"
#include "decoding/HarnessStreamDecoder.h"
#include "platform/SerialQueue.h"

#include <QFile>
#include <QJsonDocument>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <cstring>
#include <ctime>
#include <map>

using namespace pindrel;

namespace {

constexpr qsizetype chunkSize = 64 * 1024;

// Page faults of the process so far (pages the kernel had to hand over).
double minorFaults()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_minflt);
}

// CPU time of the calling thread, in seconds.
double threadCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}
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

// One decode of `output` as the runner does it; returns the size of the texts read at the end, copied
// unless only the decoder's own memory is being measured.
qsizetype decodeOnce(SerialQueue& queue, HarnessKind harness, const QByteArray& output, qsizetype& textEvents,
                     double& cpuSeconds, bool copyTexts = true)
{
    qsizetype finalSize = 0;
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
        queue.post([&decoder, &cpuSeconds, chunk] {
            const double start = threadCpuSeconds();
            decoder.append(chunk);
            cpuSeconds += threadCpuSeconds() - start;
        });
    }
    queue.sync([&] {
        const double start = threadCpuSeconds();
        decoder.finish();
        relay.flush();
        // The sink's snapshot is read in place, as the views do; the decoder's text is copied once.
        finalSize = latest.view().size() + (copyTexts ? decoder.text().size() : 0);
        cpuSeconds += threadCpuSeconds() - start;
    });
    return finalSize;
}

void decodeThroughRelay(benchmark::State& state, HarnessKind harness, const QByteArray& output)
{
    SerialQueue queue(QStringLiteral("bench.decoder"));
    qsizetype textEvents = 0;
    double cpuSeconds = 0;
    const double faultsBefore = minorFaults();
    for (auto _ : state) {
        const qsizetype finalSize = decodeOnce(queue, harness, output, textEvents, cpuSeconds);
        benchmark::DoNotOptimize(finalSize);
    }
    state.counters["faults"] = benchmark::Counter(minorFaults() - faultsBefore, benchmark::Counter::kAvgIterations);
    state.counters["cpu_MBps"] = double(state.iterations()) * double(output.size()) / cpuSeconds / 1e6;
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

// The anchor: every line of the output through QJsonDocument::fromJson, on the calling thread.
void parseWithQt(benchmark::State& state, const QByteArray& output)
{
    qsizetype objects = 0;
    const double cpuStart = threadCpuSeconds();
    for (auto _ : state) {
        const char* data = output.constData();
        qsizetype start = 0;
        while (start < output.size()) {
            const void* found = std::memchr(data + start, '\n', size_t(output.size() - start));
            const qsizetype end = found ? static_cast<const char*>(found) - data : output.size();
            const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromRawData(data + start, end - start));
            objects += document.isObject();
            start = end + 1;
        }
        benchmark::DoNotOptimize(objects);
    }
    state.counters["cpu_MBps"] = double(state.iterations()) * double(output.size()) / (threadCpuSeconds() - cpuStart) / 1e6;
    state.SetBytesProcessed(state.iterations() * output.size());
    state.counters["input_MiB"] = double(output.size()) / (1 << 20);
}

void BM_ParseQtClaudeStream(benchmark::State& state)
{
    parseWithQt(state, cached(claudeStream, state.range(0)));
}

void BM_ParseQtCodexStream(benchmark::State& state)
{
    parseWithQt(state, cached(codexStream, state.range(0)));
}

void BM_ParseQtPiLongLine(benchmark::State& state)
{
    parseWithQt(state, cached(piLongLine, state.range(0)));
}

// Resident memory of this process, in bytes: the current set ("VmRSS") or its high-water mark ("VmHWM").
qint64 residentBytes(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

bool resetHighWaterMark()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

void peakMemory(benchmark::State& state, HarnessKind harness, QByteArray (*make)(qsizetype))
{
    const qsizetype answerBytes = state.range(0);
    const QByteArray& output = cached(make, answerBytes);
    // The initial values of glibc's thresholds, fixed (M_MMAP_THRESHOLD would otherwise grow to the
    // largest block freed so far, M_TRIM_THRESHOLD with it).
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    SerialQueue queue(QStringLiteral("bench.decoder.memory"));
    qsizetype textEvents = 0;
    double cpuSeconds = 0;
    queue.sync([] {});
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ::malloc_trim(0);
        queue.sync([] { ::malloc_trim(0); });
        if (!resetHighWaterMark()) {
            state.SkipWithError("cannot reset the resident high-water mark");
            return;
        }
        const qint64 before = residentBytes("VmRSS");
        state.ResumeTiming();
        const qsizetype finalSize = decodeOnce(queue, harness, output, textEvents, cpuSeconds, false);
        benchmark::DoNotOptimize(finalSize);
        state.PauseTiming();
        peak = std::max(peak, double(residentBytes("VmHWM") - before));
        state.ResumeTiming();
    }
    state.counters["peak_MiB"] = peak / (1 << 20);
    state.counters["peak_per_answer"] = peak / double(answerBytes);
}

void BM_DecoderPeakMemoryClaude(benchmark::State& state)
{
    peakMemory(state, HarnessKind::claude, claudeStream);
}

void BM_DecoderPeakMemoryCodex(benchmark::State& state)
{
    peakMemory(state, HarnessKind::codex, codexStream);
}

void BM_DecoderPeakMemoryPi(benchmark::State& state)
{
    peakMemory(state, HarnessKind::pi, piLongLine);
}

} // namespace

BENCHMARK(BM_DecodeClaudeStream)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeCodexStream)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodePiLongLine)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseQtClaudeStream)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseQtCodexStream)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseQtPiLongLine)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecoderPeakMemoryClaude)->Arg(4 << 20)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecoderPeakMemoryCodex)->Arg(4 << 20)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecoderPeakMemoryPi)->Arg(4 << 20)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
