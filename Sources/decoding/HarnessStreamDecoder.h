#pragma once

#include "common/HarnessKind.h"
#include "decoding/DecodedTurn.h"
#include "decoding/HarnessEvent.h"
#include "decoding/HarnessToolActivity.h"
#include "decoding/StreamRecords.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace pindrel {

// Turns the standard output of one harness turn into the turn's accumulated state (answer text,
// reasoning, tool activities, native session id, phase, error) and into HarnessEvent values.
//
// Use, for one run:
//   HarnessStreamDecoder decoder(harness, [&](const HarnessEvent& e) { relay.emit(e); });
//   decoder.append(chunk);   // for every chunk of standard output, as it arrives
//   if (decoder.error()) ... // checked after every chunk: the harness reported a failure
//   decoder.finish();        // once, when the output has ended
//   decoder.text(), reasoning(), tools(), sessionID(), error()   // the turn's results
// Standard error is not the decoder's business: the runner keeps it apart.
//
// Output is cut into lines at line feeds, on bytes, so a character or a record split across chunks is
// joined first. Each line is one JSON record of the harness's vocabulary; a line that is not a JSON
// object is plain text for Pi, Hermes and Gemini CLI and skipped for the others. Reading is lenient: a
// missing key or a value of an unexpected type counts as absent, invalid UTF-8 is replaced (U+FFFD), and
// nothing in the output makes the decoder fail. Error texts the harness reports end up in error(); what
// they mean for the run is the runner's decision. Each record goes through the readers of the record
// families it may belong to (RecordReaders.h), which merge what they read into the turn (DecodedTurn);
// the records that make up nearly all of a long answer are read straight from their text instead, to
// the same effect (StreamRecords.h).
//
// Every event is delivered synchronously through the callback before the call that caused it returns.
// The decoder has no lock: all calls, reads included, must come from one serial context (the run's event
// queue), and the callback must not call back into the decoder.
//
// Cost: appending to the text of the newest message, the common streaming case, is amortised constant
// per character, and text events share the decoder's storage (see SharedText), so a long answer streamed
// in small deltas costs linear time. Only the unterminated tail of the output is held, and a closing
// record that repeats the answer is compared with it without a copy.
class HarnessStreamDecoder {
public:
    using EventHandler = std::function<void(const HarnessEvent&)>;

    // Records are read the same way with or without `readStreamRecords` (StreamRecords.h); without it
    // every record takes the general readers, which serves comparisons.
    explicit HarnessStreamDecoder(HarnessKind harness, EventHandler onEvent = {}, bool readStreamRecords = true);

    HarnessStreamDecoder(const HarnessStreamDecoder&) = delete;
    HarnessStreamDecoder& operator=(const HarnessStreamDecoder&) = delete;

    // Takes a chunk of standard output and reads every line it completes.
    void append(QByteArrayView chunk);
    // Reads the last, unterminated line, if any. Results stay readable afterwards.
    void finish();
    // Reads one whole line that the caller already holds (the records that the OpenCode transport
    // writes), without splitting it and without touching the unterminated tail of append().
    void consume(const QString& line);

    // The whole answer so far: the text of every message in the order the messages first received
    // text, joined with a blank line. Each call copies it.
    QString text() const { return m_turn.text(); }
    // The whole reasoning so far, joined the same way. Each call copies it.
    QString reasoning() const { return m_turn.reasoning(); }
    // The turn's tool activities in the order in which they first appeared.
    const QList<HarnessToolActivity>& tools() const { return m_turn.tools(); }
    // Whether any tool call is still running.
    bool isUsingTool() const { return m_turn.isUsingTool(); }
    // The harness's own session id, once it printed one.
    const std::optional<QString>& sessionID() const { return m_turn.sessionID(); }
    // The failure the output reported last, if any.
    const std::optional<QString>& error() const { return m_turn.error(); }
    // The last phase set ("Thinking" at first).
    const QString& phase() const { return m_turn.phase(); }
    HarnessKind harness() const { return m_turn.harness(); }

private:
    // `capacity`: the bytes readable from the line's start (at least its size).
    void consumeLine(QByteArrayView line, qsizetype capacity);
    // A line that is not a JSON object: plain text for the harnesses that print it.
    void consumePlainText(QByteArrayView line);
    // One JSON record, through the readers of every family it may belong to.
    void consumeRecord(const QJsonObject& record);

    QByteArray m_pending; // the unterminated tail of the output
    QByteArray m_padded;  // a line copied where it can be read past its end
    DecodedTurn m_turn;
    std::optional<StreamRecordReader> m_streamRecords;
};

} // namespace pindrel
