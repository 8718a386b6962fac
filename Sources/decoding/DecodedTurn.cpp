/*
 * Accumulates one harness turn's state (joined message text, joined reasoning, session id, phase,
 * error and tool activity) and reports each change through the event handler. TextParts keeps
 * texts per key, joined by blank lines, and the newest text lives only at the end of the joined
 * string, so streamed appends write each character once. Content-block starts record text lengths
 * so that abandoned blocks can later be cut back. beginMessage sets the key that unkeyed text and
 * block starts use, so it must precede a message's content.
 */
#include "decoding/DecodedTurn.h"

#include "decoding/RecordFields.h"
#include "platform/Graphemes.h"

#include <QJsonDocument>

namespace pindrel {

using namespace Qt::StringLiterals;
using namespace records;

namespace {

QString compactJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

DecodedTurn::DecodedTurn(HarnessKind harness, EventHandler onEvent)
    : m_harness(harness), m_onEvent(std::move(onEvent))
{
}

const QString& DecodedTurn::thinkingPhase()
{
    static const QString phase = QStringLiteral("Thinking");
    return phase;
}

const QString& DecodedTurn::toolPlaceholder()
{
    static const QString name = QStringLiteral("Tool");
    return name;
}

// MARK: - Texts

bool DecodedTurn::TextParts::set(const QString& key, QStringView text, bool delta)
{
    // Empty text never creates a key or emits; false means nothing changed.
    if (text.isEmpty())
        return false;
    // Streaming updates the newest message over and over: find it without hashing, and keep its text
    // only at the end of the joined text, so that each character is written once.
    const qsizetype newest = m_keys.size() - 1;
    // The last key is compared directly so the streaming case skips hashing. An unknown key gives
    // -1.
    const qsizetype position = newest >= 0 && m_keys.constLast() == key ? newest : m_index.value(key, -1);

    if (position == newest && newest >= 0) {
        // m_texts is not kept current for the newest key. Its text is the slice of m_joined from
        // m_newestStart.
        const QStringView stored = m_joined.view().sliced(m_newestStart);
        if (delta) {
            m_joined.append(text);
        } else if (stored == text) {
            return false;
        } else if (text.startsWith(stored)) { // a snapshot that extends the text only appends
            m_joined.append(QStringView(text).sliced(stored.size()));
        } else {
            m_joined.truncate(m_newestStart);
            m_joined.append(text);
        }
        return true;
    }

    if (position < 0) {
        // Before a new key becomes newest, the old newest text is copied into m_texts, which is
        // its only home from then on.
        if (newest >= 0) {
            m_texts[newest] = m_joined.view().sliced(m_newestStart).toString();
            m_joined.append(u"\n\n");
        }
        m_index.insert(key, m_keys.size());
        m_keys.append(key);
        m_texts.append(QString());
        m_newestStart = m_joined.size();
        m_joined.append(text);
        return true;
    }

    // An earlier message changed.
    QString& stored = m_texts[position];
    if (delta)
        stored.append(text);
    else if (stored == text)
        return false;
    else
        stored = text.toString();
    rebuild();
    return true;
}

// Rejoins every text except the newest from m_texts, then reattaches the newest text saved from
// the old tail. Its view into m_joined must be copied before truncation.
void DecodedTurn::TextParts::rebuild()
{
    const qsizetype newest = m_keys.size() - 1;
    const QString newestText = m_joined.view().sliced(m_newestStart).toString();
    m_joined.truncate(0);
    for (qsizetype i = 0; i < newest; ++i) {
        m_joined.append(m_texts.at(i));
        m_joined.append(u"\n\n");
    }
    m_newestStart = m_joined.size();
    m_joined.append(newestText);
}

std::optional<QStringView> DecodedTurn::TextParts::stored(const QString& key) const
{
    const qsizetype newest = m_keys.size() - 1;
    const qsizetype position = newest >= 0 && m_keys.constLast() == key ? newest : m_index.value(key, -1);
    if (position < 0)
        return std::nullopt;
    if (position == newest)
        return m_joined.view().sliced(m_newestStart);
    return QStringView(m_texts.at(position));
}

// An unknown key gives 0, which beginContentBlock records as the start of a message not yet seen.
qsizetype DecodedTurn::TextParts::length(const QString& key) const
{
    const qsizetype position = m_index.value(key, -1);
    if (position < 0)
        return 0;
    if (position == m_keys.size() - 1)
        return m_joined.size() - m_newestStart;
    return m_texts.at(position).size();
}

bool DecodedTurn::TextParts::cut(const QString& key, qsizetype keep)
{
    const qsizetype position = m_index.value(key, -1);
    // A keep at or beyond the current length removes nothing, so abandoning a block that added no
    // text emits no event.
    if (position < 0 || keep >= length(key))
        return false;
    const qsizetype newest = m_keys.size() - 1;
    // The newest text is saved first because the loop below rebuilds m_joined from m_texts alone.
    m_texts[newest] = m_joined.view().sliced(m_newestStart).toString();
    // A keep above 0 trims the message. A keep of 0 removes the key, and the index is rebuilt
    // because later positions shift down by one.
    if (keep > 0) {
        m_texts[position].truncate(keep);
    } else {
        m_keys.removeAt(position);
        m_texts.removeAt(position);
        m_index.clear();
        for (qsizetype i = 0; i < m_keys.size(); ++i)
            m_index.insert(m_keys.at(i), i);
    }
    m_joined.truncate(0);
    m_newestStart = 0;
    // Afterwards m_newestStart points at whichever text is now last: texts "a" and "bc" give
    // "a\n\nbc" with m_newestStart 3. With no keys left, both stay empty and 0.
    for (qsizetype i = 0; i < m_keys.size(); ++i) {
        if (i > 0)
            m_joined.append(u"\n\n");
        m_newestStart = m_joined.size();
        m_joined.append(m_texts.at(i));
    }
    return true;
}

void DecodedTurn::setText(QStringView text, bool delta, const std::optional<QString>& key)
{
    // The event carries the whole joined text, not just the delta.
    if (!m_messages.set(key ? *key : m_currentMessage, text, delta))
        return;
    setPhase(QStringLiteral("Responding"));
    emitEvent(HarnessEvent::text(m_messages.joined()));
}

void DecodedTurn::setReasoning(QStringView text, bool delta, const std::optional<QString>& key)
{
    if (!m_reasoning.set(key ? *key : m_currentMessage, text, delta))
        return;
    setPhase(thinkingPhase());
    emitEvent(HarnessEvent::reasoning(m_reasoning.joined()));
}

void DecodedTurn::withdrawText(const QString& key, qsizetype keep)
{
    if (!m_messages.cut(key, keep))
        return;
    emitEvent(HarnessEvent::text(m_messages.joined()));
}

namespace {

QString blockKey(const QString& message, qint64 index)
{
    return message + u'\n' + QString::number(index);
}

} // namespace

void DecodedTurn::beginContentBlock(qint64 index)
{
    // Records the message's length when the block starts. If 12 characters were already there,
    // abandoning this block later keeps 12.
    m_blockStarts.insert(blockKey(m_currentMessage, index), m_messages.length(m_currentMessage));
}

void DecodedTurn::abandonContentBlocks(const QString& key, qint64 index)
{
    // A block whose start was never recorded gives keep 0, which removes the whole message.
    withdrawText(key, m_blockStarts.value(blockKey(key, index), 0));
}

// MARK: - Session, phase, errors

void DecodedTurn::setMessageError(const QString& message)
{
    m_error = message;
    m_failedMessage = m_currentMessage;
}

void DecodedTurn::rememberSession(const QJsonObject& record)
{
    std::optional<QString> candidate;
    // The first present key in this order wins. For the pi harness, a record of type "session"
    // overrides it with its "id".
    for (QLatin1StringView key : {"sessionID"_L1, "session_id"_L1, "sessionId"_L1, "thread_id"_L1, "conversation_id"_L1}) {
        candidate = textAt(record, key);
        if (candidate)
            break;
    }
    if (m_harness == HarnessKind::pi && textAt(record, "type"_L1) == u"session"_s) {
        if (auto id = textAt(record, "id"_L1))
            candidate = std::move(id);
    }
    if (candidate)
        rememberSessionID(*candidate);
}

void DecodedTurn::rememberSessionID(QStringView id)
{
    // Empty ids and repeats of the current id are ignored, so a session event is emitted only when
    // the id changes.
    if (id.isEmpty() || (m_sessionID && *m_sessionID == id))
        return;
    m_sessionID = id.toString();
    emitEvent(HarnessEvent::session(*m_sessionID));
}

void DecodedTurn::setPhase(const QString& phase)
{
    m_phase = phase;
    emitEvent(HarnessEvent::phase(phase));
}

// Tries error.data.message, error.message, error.name, a string error, then the record's own
// "message". For example, {"error": {"name": "Timeout"}} gives "Timeout". An error object holding
// none of these gives the fallback without looking at the record's "message".
QString DecodedTurn::errorMessage(const QJsonObject& record)
{
    static const QString fallback = QStringLiteral("Provider request failed");
    const QJsonValue error = record.value("error"_L1);
    if (error.isObject()) {
        const QJsonObject object = error.toObject();
        if (auto data = objectAt(object, "data"_L1)) {
            if (auto message = textAt(*data, "message"_L1))
                return *message;
        }
        if (auto message = textAt(object, "message"_L1))
            return *message;
        if (auto name = textAt(object, "name"_L1))
            return *name;
        return fallback;
    }
    if (error.isString())
        return error.toString();
    if (auto message = textAt(record, "message"_L1))
        return *message;
    return fallback;
}

// MARK: - Tools

void DecodedTurn::updateTool(const QString& id, const QString& name, HarnessToolStatus status,
                                      const std::optional<QJsonValue>& input, const std::optional<QString>& output)
{
    const auto index = m_toolIndex.constFind(id);
    const bool known = index != m_toolIndex.constEnd();
    HarnessToolActivity activity = known ? m_tools.at(*index) : HarnessToolActivity{id, name, status, {}, {}, {}};
    const bool wasRunning = known && activity.status == HarnessToolStatus::running;

    // A placeholder name never hides a known one; a running update never reopens a finished call.
    if (name != toolPlaceholder())
        activity.name = name;
    if (status != HarnessToolStatus::running)
        activity.status = status;

    // Arguments are replaced only by a non-empty object, or by an empty one when none exist yet,
    // so a later empty input keeps known arguments.
    if (input && input->isObject()) {
        const QJsonObject object = input->toObject();
        if (!object.isEmpty() || !activity.arguments)
            activity.arguments = compactJson(object);
        // The first of these keys holding text becomes the detail, cut to 500 grapheme clusters.
        // Output is cut to 4000.
        for (QLatin1StringView key : {"command"_L1, "filePath"_L1, "path"_L1, "file_path"_L1, "query"_L1, "description"_L1}) {
            if (auto detail = textAt(object, key)) {
                activity.detail = firstGraphemes(*detail, 500);
                break;
            }
        }
    }
    if (output && !output->isEmpty())
        activity.output = firstGraphemes(*output, 4000);

    const bool isRunning = activity.status == HarnessToolStatus::running;
    // Adjusts the running count by this call's change. A known running tool that is now completed
    // adds 0 - 1, and a new running tool adds 1.
    m_runningTools += int(isRunning) - int(wasRunning);
    if (known) {
        m_tools[*index] = activity;
    } else {
        m_toolIndex.insert(id, m_tools.size());
        m_tools.append(activity);
    }

    setPhase(isUsingTool() ? QStringLiteral("Running tools") : thinkingPhase());
    emitEvent(HarnessEvent::tool(activity));
}

QString DecodedTurn::toolID(const QJsonObject& object) const
{
    for (QLatin1StringView key : {"toolCallId"_L1, "tool_use_id"_L1, "tool_id"_L1, "call_id"_L1, "id"_L1}) {
        if (auto id = textAt(object, key))
            return *id;
    }
    // Without an id key, the id comes from the message number, so id-less tool blocks of one
    // message share one entry.
    return QStringLiteral("tool-") + QString::number(m_messageNumber);
}

// MARK: - Content shared by the record families

void DecodedTurn::readContentBlocks(const std::optional<QJsonValue>& value, bool snapshot)
{
    const auto blocks = blockList(value);
    if (!blocks)
        return;
    // Text is set once from the joined content text before the blocks are walked. A snapshot
    // replaces the stored text; otherwise the text is appended.
    if (const auto text = contentText(value); text && !text->isEmpty())
        setText(*text, !snapshot);
    for (const QJsonValue& element : *blocks) {
        const QJsonObject block = element.toObject();
        const QString type = textAt(block, "type"_L1).value_or(QString());
        if (type == u"thinking"_s || type == u"reasoning"_s) {
            auto thought = textAt(block, "thinking"_L1);
            if (!thought)
                thought = textAt(block, "text"_L1);
            if (thought)
                setReasoning(*thought, !snapshot);
        } else if (type == u"tool_use"_s) {
            // A tool_use block always reports running. readToolResults finishes it using the same
            // toolID lookup.
            updateTool(toolID(block), textAt(block, "name"_L1).value_or(toolPlaceholder()), HarnessToolStatus::running,
                       valueAt(block, "input"_L1), std::nullopt);
        }
    }
}

void DecodedTurn::readToolResults(const std::optional<QJsonValue>& value)
{
    const auto blocks = blockList(value);
    if (!blocks)
        return;
    for (const QJsonValue& element : *blocks) {
        const QJsonObject block = element.toObject();
        if (textAt(block, "type"_L1) != u"tool_result"_s)
            continue;
        // The placeholder keeps any name already known from the tool_use block. An unseen id
        // creates an entry named by the placeholder.
        updateTool(toolID(block), toolPlaceholder(),
                   isTrue(block, "is_error"_L1) ? HarnessToolStatus::failed : HarnessToolStatus::completed, std::nullopt,
                   contentText(valueAt(block, "content"_L1)));
    }
}

void DecodedTurn::beginMessage(const std::optional<QString>& id)
{
    // The counter advances even when an id is given, so generated message keys and fallback tool
    // ids differ between messages.
    ++m_messageNumber;
    m_currentMessage = id ? *id : QStringLiteral("message-") + QString::number(m_messageNumber);
    setPhase(thinkingPhase());
}

} // namespace pindrel
