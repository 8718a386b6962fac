#pragma once

#include "companion/runtime/CompanionExecutionError.h"
#include "decoding/SharedText.h"
#include "harness/HarnessRunResult.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <expected>

namespace pindrel {

class HarnessEvent;

// Turns one streamed harness turn into the server-sent events of the OpenAI-compatible API, in one of
// two framings:
// - chat mode (chat completions): "data: <chunk>\n\n" frames of "chat.completion.chunk" objects,
//   closed by "data: [DONE]\n\n";
// - Responses mode: typed events "event: <type>\ndata: <object>\n\n", each with a running
//   "sequence_number": the response is created, a reasoning item and a message item are opened as
//   their first delta arrives, and on success every opened item is closed before "response.completed";
//   a failure ends with "response.failed" alone.
// In both modes every tool activity is reported as a typed "pindrel.tool" event (in chat mode it also
// carries an empty "choices" array, so chat clients that read every frame as a chunk skip it).
//
// The harness reports its answer and reasoning as whole snapshots; the encoder sends only what each
// snapshot adds to what it has already sent, compared by code points (a snapshot that adds a
// combining mark to the last letter still extends it). A snapshot that does not begin with what was
// sent (the harness rewrote its answer) sends nothing, and the closing frames carry what was streamed.
// A high surrogate at the end of a snapshot waits for its pair, so no frame ever holds half a
// character. Each delta costs time in proportion to its own length, whatever the answer's length.
//
// Not thread-safe: one stream's opening, events and closing are encoded one after another.
class CompanionNativeStreamEncoder {
public:
    // `created`: whole seconds since 1970-01-01 UTC, carried by every chat chunk.
    CompanionNativeStreamEncoder(QString id, QString model, bool responses, qint64 created);

    // The opening frames: the assistant role chunk, or "response.created" and "response.in_progress".
    QString start();
    // The frames one event of the turn causes; empty for phase, session and activity events and for
    // a snapshot that adds nothing.
    QString event(const HarnessEvent& event);
    // The closing frames for the turn's outcome. On success they carry the streamed text and
    // reasoning, not the result's.
    QString finish(const std::expected<HarnessRunResult, CompanionFailure>& outcome);

    // The complete Responses object of a finished turn: "id", "object" "response", "status"
    // "completed", "model", and "output" with the reasoning item (only when `reasoning` is not empty;
    // it has no "status") and the completed message item. No creation time, no token usage.
    static QJsonObject responseObject(const QString& id, const QString& model, const QString& text,
                                      const QString& reasoning = {});

    // The text and reasoning sent so far.
    QString text() const { return m_text.view().first(m_textSent).toString(); }
    QString reasoning() const { return m_reasoning.view().first(m_reasoningSent).toString(); }

private:
    enum class Item { reasoning, message };

    // One typed event: "type" and "sequence_number" are added to `payload`.
    QString typed(const QString& type, QJsonObject payload);
    // One chat chunk with `delta`; finish reason null, or "stop".
    QString chat(const QJsonObject& delta, bool stop = false) const;
    // Opens an output item once: "response.output_item.added" and its part's "added" event.
    QString open(Item item);
    // The delta a snapshot adds to what was sent, or nothing.
    static std::optional<QString> extension(const SharedText& snapshot, SharedText& sent, qsizetype& sentSize);
    qsizetype indexOf(Item item) const { return m_order.indexOf(item); }
    QString itemID(Item item) const;
    QJsonObject doneItem(Item item, const QString& text, const QString& reasoning) const;

    QString m_id;
    QString m_model;
    bool m_responses = false;
    qint64 m_created = 0;
    // The latest snapshot that extended what was sent, and how much of it was sent.
    SharedText m_text;
    qsizetype m_textSent = 0;
    SharedText m_reasoning;
    qsizetype m_reasoningSent = 0;
    qint64 m_sequence = 0;
    QList<Item> m_order;
};

} // namespace pindrel
