#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace pindrel::test {

// One server-sent event of a streamed answer: its "event: " line (empty when it has none) and its
// "data: " text.
struct StreamFrame {
    QString event;
    QString data;

    QJsonObject json() const { return QJsonDocument::fromJson(data.toUtf8()).object(); }
    // "type" of a typed event, or the event name.
    QString type() const { return event.isEmpty() ? json().value(QStringLiteral("type")).toString() : event; }
};

// Splits event-stream text into its events; an event's lines are "event: ..." and "data: ...". A
// line of any other form, or text after the last blank line, makes the frame's data "<malformed>".
inline QList<StreamFrame> streamFrames(const QString& text)
{
    QList<StreamFrame> frames;
    QStringList blocks = text.split(QStringLiteral("\n\n"));
    const bool complete = blocks.last().isEmpty();
    blocks.removeLast();
    for (const QString& block : std::as_const(blocks)) {
        StreamFrame frame;
        for (const QString& line : block.split(QLatin1Char('\n'))) {
            if (line.startsWith(QStringLiteral("event: ")))
                frame.event = line.mid(7);
            else if (line.startsWith(QStringLiteral("data: ")))
                frame.data = line.mid(6);
            else
                frame.data = QStringLiteral("<malformed>");
        }
        frames.append(frame);
    }
    if (!complete)
        frames.append({QString(), QStringLiteral("<malformed>")});
    return frames;
}

// The event types of typed frames, the data of the others ("[DONE]", a chunk's JSON).
inline QStringList frameTypes(const QList<StreamFrame>& frames)
{
    QStringList types;
    for (const StreamFrame& frame : frames)
        types.append(frame.event.isEmpty() ? frame.data : frame.event);
    return types;
}

} // namespace pindrel::test
