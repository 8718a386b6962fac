#pragma once

#include "common/HarnessKind.h"
#include "decoding/HarnessEvent.h"
#include "decoding/HarnessToolActivity.h"
#include "decoding/SharedText.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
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
// nothing in the output makes the decoder fail. Error texts the harness reports end up in error(); what they mean for the run is the runner's
// decision.
//
// Every event is delivered synchronously through the callback before the call that caused it returns.
// The decoder has no lock: all calls, reads included, must come from one serial context (the run's event
// queue), and the callback must not call back into the decoder.
//
// Cost: appending to the text of the newest message, the common streaming case, is amortised constant
// per character, and text events share the decoder's storage (see SharedText), so a long answer streamed
// in small deltas costs linear time. Only the unterminated tail of the output is held.
class HarnessStreamDecoder {
public:
    using EventHandler = std::function<void(const HarnessEvent&)>;

    explicit HarnessStreamDecoder(HarnessKind harness, EventHandler onEvent = {});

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
    QString text() const { return m_messages.joined().toString(); }
    // The whole reasoning so far, joined the same way. Each call copies it.
    QString reasoning() const { return m_reasoning.joined().toString(); }
    // The turn's tool activities in the order in which they first appeared.
    const QList<HarnessToolActivity>& tools() const { return m_tools; }
    // Whether any tool call is still running.
    bool isUsingTool() const { return m_runningTools > 0; }
    // The harness's own session id, once it printed one.
    const std::optional<QString>& sessionID() const { return m_sessionID; }
    // The failure the output reported last, if any.
    const std::optional<QString>& error() const { return m_error; }
    // The last phase set ("Thinking" at first).
    const QString& phase() const { return m_phase; }
    HarnessKind harness() const { return m_harness; }

private:
    // Answer or reasoning texts by message key, in first-seen order, with their join kept up to date.
    class TextParts {
    public:
        // Appends (delta) or replaces the text of `key`. Returns false when nothing changed.
        bool set(const QString& key, const QString& text, bool delta);
        SharedText joined() const { return m_joined.snapshot(); }
        bool isEmpty() const { return m_joined.isEmpty(); }
        QStringView joinedView() const { return m_joined.view(); }

    private:
        // Writes every text again, after an earlier message changed.
        void rebuild();

        QList<QString> m_keys;              // first-seen order
        QList<QString> m_texts;             // by position in m_keys; the newest one lives only in m_joined
        QHash<QString, qsizetype> m_index;  // key -> position
        GrowingText m_joined;
        qsizetype m_newestStart = 0;        // where the newest message begins in m_joined
    };

    void consumeLine(QByteArrayView line);
    void consumePlainText(QByteArrayView line);
    void consumeRecord(const QJsonObject& record);

    // Merging operations that the record rules use.
    void setText(const QString& text, bool delta, const std::optional<QString>& key = std::nullopt);
    void setReasoning(const QString& text, bool delta, const std::optional<QString>& key = std::nullopt);
    void rememberSession(const QJsonObject& record);
    void setPhase(const QString& phase);
    static QString errorMessage(const QJsonObject& record);
    void updateTool(const QString& id, const QString& name, HarnessToolStatus status,
                    const std::optional<QJsonValue>& input, const std::optional<QString>& output);

    // Content operations shared by the record families.
    QString toolID(const QJsonObject& object) const;
    static std::optional<QString> contentText(const std::optional<QJsonValue>& value);
    void consumeBlocks(const std::optional<QJsonValue>& value, bool snapshot);

    // Record families.
    void consumeOllama(const QJsonObject& record);
    void consumeAgy(const QJsonObject& record);
    void consumeClaudeEvent(const QJsonObject& event);
    void consumePiRecord(const QJsonObject& record, const QString& type);
    void consumeMessageObject(const QJsonObject& message, const QString& type);
    void consumeCodexItem(const QJsonObject& item, const QString& type);
    void consumePart(const QJsonObject& record, const QJsonObject& part);
    void consumeFlat(const QJsonObject& record, const QString& type);
    void beginMessage(const std::optional<QString>& id);
    void consumeToolResults(const std::optional<QJsonValue>& value);

    void emitEvent(const HarnessEvent& event)
    {
        if (m_onEvent)
            m_onEvent(event);
    }

    HarnessKind m_harness;
    EventHandler m_onEvent;
    QByteArray m_pending;
    TextParts m_messages;
    TextParts m_reasoning;
    QString m_currentMessage = QStringLiteral("message-0");
    qint64 m_messageNumber = 0;
    QList<HarnessToolActivity> m_tools;
    QHash<QString, qsizetype> m_toolIndex;
    qsizetype m_runningTools = 0;
    std::optional<QString> m_sessionID;
    std::optional<QString> m_error;
    QString m_phase = QStringLiteral("Thinking");
};

} // namespace pindrel
