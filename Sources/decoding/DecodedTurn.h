#pragma once

#include "common/HarnessKind.h"
#include "decoding/HarnessEvent.h"
#include "decoding/HarnessToolActivity.h"
#include "decoding/SharedText.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringView>

#include <functional>
#include <optional>

namespace pindrel {

// What the output of one harness turn has said so far (answer text, reasoning, tool activities,
// native session id, phase, error), and the merging operations that the record readers of every
// harness family build on (see RecordReaders.h). Every change is reported through the event handler
// as a HarnessEvent before the call that made it returns. One serial context only, like the decoder
// that owns it.
class DecodedTurn {
public:
    using EventHandler = std::function<void(const HarnessEvent&)>;

    DecodedTurn(HarnessKind harness, EventHandler onEvent);
    DecodedTurn(const DecodedTurn&) = delete;
    DecodedTurn& operator=(const DecodedTurn&) = delete;

    HarnessKind harness() const { return m_harness; }

    // MARK: The turn so far

    // The whole answer: the text of every message in the order the messages first received text,
    // joined with a blank line. Each call copies it.
    QString text() const { return m_messages.joined().toString(); }
    // The whole answer without a copy, valid until the next change.
    QStringView textView() const { return m_messages.joinedView(); }
    bool hasText() const { return !m_messages.isEmpty(); }
    // The whole reasoning, joined the same way. Each call copies it.
    QString reasoning() const { return m_reasoning.joined().toString(); }
    // The tool activities in the order in which they first appeared.
    const QList<HarnessToolActivity>& tools() const { return m_tools; }
    bool isUsingTool() const { return m_runningTools > 0; }
    const std::optional<QString>& sessionID() const { return m_sessionID; }
    // The failure the output reported last, if any.
    const std::optional<QString>& error() const { return m_error; }
    // The last phase set ("Thinking" at first).
    const QString& phase() const { return m_phase; }

    // MARK: Merging

    // Appends (delta) or replaces (snapshot) the answer text of message `key`, by default the current
    // message. A change sets the phase "Responding" and reports the whole answer.
    void setText(QStringView text, bool delta, const std::optional<QString>& key = std::nullopt);
    // The same for the reasoning; a change sets the phase "Thinking".
    void setReasoning(QStringView text, bool delta, const std::optional<QString>& key = std::nullopt);
    // The answer text of message `key` without a copy, valid until the next change; nothing for a
    // message without text.
    std::optional<QStringView> messageText(const QString& key) const { return m_messages.stored(key); }
    // Takes the session id a record names ("sessionID", "session_id", "sessionId", "thread_id",
    // "conversation_id"; for Pi the "id" of a "session" record) when it is new.
    void rememberSession(const QJsonObject& record);
    // Takes `id` as the session id when it is new and not empty.
    void rememberSessionID(QStringView id);
    void setPhase(const QString& phase);
    void setError(const QString& message) { m_error = message; }
    // The failure of the current message: the turn's error, remembered with the message it ended.
    void setMessageError(const QString& message);
    // Forgets the reported failure (the harness retries what failed).
    void clearError()
    {
        m_error.reset();
        m_failedMessage.reset();
    }
    // The message whose failure is the turn's error, if the error came from one.
    const std::optional<QString>& failedMessage() const { return m_failedMessage; }

    // Withdraws the answer text of message `key` after its first `keep` characters, for a message the
    // harness abandoned; a message that keeps nothing leaves the answer altogether. A change reports
    // the whole answer.
    void withdrawText(const QString& key, qsizetype keep = 0);
    // Content block `index` of the current message begins here (its text so far is what came before).
    void beginContentBlock(qint64 index);
    // The harness abandoned the blocks of message `key` from `index` on: their text is withdrawn. Without
    // a known start of that block the whole message is withdrawn.
    void abandonContentBlocks(const QString& key, qint64 index);
    // Creates or updates the tool call `id`: a placeholder name never hides a known one, a running
    // update never reopens a finished call; the detail is cut to 500 and the output to 4000
    // characters. Sets the phase "Running tools" while any call runs, else "Thinking".
    void updateTool(const QString& id, const QString& name, HarnessToolStatus status,
                    const std::optional<QJsonValue>& input, const std::optional<QString>& output);

    // A new assistant message, keyed by its id or else by a number of ours; the phase goes back to
    // "Thinking".
    void beginMessage(const std::optional<QString>& id);
    // The message that texts without a key of their own go to.
    const QString& currentMessage() const { return m_currentMessage; }
    void setCurrentMessage(const QString& key) { m_currentMessage = key; }

    // MARK: Content shared by the record families

    // A tool call's id: the first of "toolCallId", "tool_use_id", "tool_id", "call_id" and "id", else
    // one made from the current message number.
    QString toolID(const QJsonObject& object) const;
    // A list of content blocks: its text blocks (joined) as the answer, its thinking blocks as
    // reasoning, its tool uses as running tool calls; as deltas unless `snapshot`.
    void readContentBlocks(const std::optional<QJsonValue>& value, bool snapshot);
    // The "tool_result" blocks of a list as finished tool calls.
    void readToolResults(const std::optional<QJsonValue>& value);
    // The message of an error record: error.data.message, error.message, error.name, an error text, the
    // record's "message", else "Provider request failed".
    static QString errorMessage(const QJsonObject& record);

    static const QString& thinkingPhase();
    // The name of a tool call whose name is not known (yet).
    static const QString& toolPlaceholder();

    // Reports a sign of life that changes nothing.
    void reportActivity() { emitEvent(HarnessEvent::activity()); }

private:
    // Answer or reasoning texts by message key, in first-seen order, with their join kept up to date.
    class TextParts {
    public:
        // Appends (delta) or replaces the text of `key`. Returns false when nothing changed.
        bool set(const QString& key, QStringView text, bool delta);
        // The text of `key`, if it has one.
        std::optional<QStringView> stored(const QString& key) const;
        // Keeps the first `keep` characters of `key` (removes it when 0). Returns false when nothing changed.
        bool cut(const QString& key, qsizetype keep);
        // The length of the text of `key` (0 when unknown).
        qsizetype length(const QString& key) const;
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

    void emitEvent(const HarnessEvent& event)
    {
        if (m_onEvent)
            m_onEvent(event);
    }

    HarnessKind m_harness;
    EventHandler m_onEvent;
    TextParts m_messages;
    TextParts m_reasoning;
    QString m_currentMessage = QStringLiteral("message-0");
    qint64 m_messageNumber = 0;
    QList<HarnessToolActivity> m_tools;
    QHash<QString, qsizetype> m_toolIndex;
    qsizetype m_runningTools = 0;
    std::optional<QString> m_sessionID;
    std::optional<QString> m_error;
    std::optional<QString> m_failedMessage;
    QHash<QString, qsizetype> m_blockStarts; // "<message>\n<block index>" -> where the block's text begins
    QString m_phase = QStringLiteral("Thinking");
};

} // namespace pindrel
