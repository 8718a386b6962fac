#pragma once

#include "decoding/HarnessEvent.h"
#include "decoding/HarnessStreamDecoder.h"
#include "decoding/HarnessToolActivity.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <ostream>

namespace pindrel::test {

// One line of text per tool activity: "id name status", then detail=, output= and args= when set.
inline QString describe(const HarnessToolActivity& tool)
{
    QString line = tool.id + u' ' + tool.name + u' ' + HarnessToolStatuses::rawValue(tool.status);
    if (tool.detail)
        line += QStringLiteral(" detail=") + *tool.detail;
    if (tool.output)
        line += QStringLiteral(" output=") + *tool.output;
    if (tool.arguments)
        line += QStringLiteral(" args=") + *tool.arguments;
    return line;
}

inline QString describe(const HarnessEvent& event)
{
    switch (event.kind()) {
    case HarnessEvent::Kind::phase:
        return QStringLiteral("phase:") + event.string();
    case HarnessEvent::Kind::text:
        return QStringLiteral("text:") + event.string();
    case HarnessEvent::Kind::reasoning:
        return QStringLiteral("reasoning:") + event.string();
    case HarnessEvent::Kind::tool:
        return QStringLiteral("tool:") + describe(event.toolActivity());
    case HarnessEvent::Kind::session:
        return QStringLiteral("session:") + event.string();
    case HarnessEvent::Kind::activity:
        return QStringLiteral("activity");
    }
    return {};
}

// A decoder that records every event it emits, described as text.
struct RecordingDecoder {
    explicit RecordingDecoder(HarnessKind harness)
        : decoder(std::make_unique<HarnessStreamDecoder>(harness, [this](const HarnessEvent& e) { events << describe(e); }))
    {
    }

    // Feeds text as output bytes (lines separated by "\n") and finishes.
    RecordingDecoder& feed(const QByteArray& output)
    {
        decoder->append(output);
        decoder->finish();
        return *this;
    }

    QStringList tools() const
    {
        QStringList lines;
        for (const HarnessToolActivity& tool : decoder->tools())
            lines << describe(tool);
        return lines;
    }

    QStringList events;
    std::unique_ptr<HarnessStreamDecoder> decoder;
};

} // namespace pindrel::test
