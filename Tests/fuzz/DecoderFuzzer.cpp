// Feeds arbitrary bytes to the stream decoder of every harness. Nothing in a harness's output may crash
// the decoder, and cutting the same output into different chunks must never change what comes out.
// The output is decoded twice: whole, and in chunks. For every other seed the chunked decode also leaves
// the frequent records to the general readers instead of the direct record reader, so the same
// comparison shows that the two read those records alike.
//
// Input layout: byte 0 picks the harness, byte 1 seeds the chunk sizes, the rest is the output.
#include "decoding/HarnessStreamDecoder.h"

#include <QByteArrayView>
#include <QHash>
#include <QSet>

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace pindrel;

namespace {

struct Outcome {
    // Per event: its kind, the size of its text and a hash of its short payloads. Whole texts are not
    // hashed per event, which would cost the square of the output's length.
    std::vector<std::tuple<int, qsizetype, size_t>> events;
    QString text;
    QString reasoning;
    std::optional<QString> session;
    std::optional<QString> error;
    QString phase;
    QList<HarnessToolActivity> tools;
    bool usingTool = false;

    bool operator==(const Outcome&) const = default;
};

Outcome decode(HarnessKind harness, QByteArrayView output, uint32_t seed, bool readStreamRecords)
{
    Outcome outcome;
    const auto record = [&outcome](const HarnessEvent& event) {
        size_t hash = 0;
        if (event.kind() == HarnessEvent::Kind::tool)
            hash = qHashMulti(0, event.toolActivity().id, event.toolActivity().name, int(event.toolActivity().status),
                              event.toolActivity().output.value_or(QString()), event.toolActivity().detail.value_or(QString()));
        else if (event.kind() == HarnessEvent::Kind::phase || event.kind() == HarnessEvent::Kind::session)
            hash = qHash(event.sharedText().view());
        outcome.events.emplace_back(int(event.kind()), event.sharedText().size(), hash);
    };
    HarnessStreamDecoder decoder(harness, record, readStreamRecords);
    if (seed == 0) {
        decoder.append(output);
    } else {
        // Chunks of 1 to 64 bytes, now and then a longer one.
        uint32_t state = seed * 2654435761u + 1;
        for (qsizetype at = 0; at < output.size();) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const qsizetype length = (state % 16 == 0) ? qsizetype(state % 4096) + 1 : qsizetype(state % 64) + 1;
            const qsizetype take = std::min(length, output.size() - at);
            decoder.append(output.sliced(at, take));
            at += take;
        }
    }
    decoder.finish();
    decoder.finish();
    outcome.text = decoder.text();
    outcome.reasoning = decoder.reasoning();
    outcome.session = decoder.sessionID();
    outcome.error = decoder.error();
    outcome.phase = decoder.phase();
    outcome.tools = decoder.tools();
    outcome.usingTool = decoder.isUsingTool();

    // The state agrees with itself.
    bool running = false;
    QSet<QString> ids;
    for (const HarnessToolActivity& tool : outcome.tools) {
        running = running || tool.status == HarnessToolStatus::running;
        ids.insert(tool.id);
        if (tool.detail && tool.detail->size() > 500 * 8 + 64)
            std::abort();
    }
    if (running != outcome.usingTool || ids.size() != outcome.tools.size())
        std::abort();
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const HarnessKind harness = HarnessKinds::all[data[0] % HarnessKinds::all.size()];
    const uint32_t seed = data[1] + 1;
    const QByteArrayView output(reinterpret_cast<const char*>(data) + 2, qsizetype(size) - 2);
    if (decode(harness, output, 0, true) != decode(harness, output, seed, seed % 2 == 0))
        std::abort();
    return 0;
}
