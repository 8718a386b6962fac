#include "decoding/HarnessStreamDecoder.h"

#include "platform/Graphemes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

#include <cmath>
#include <cstring>
#include <limits>

namespace pindrel {

using namespace Qt::StringLiterals;

namespace {

// Lenient reading of harness records: a value of an unexpected type is the same as a missing one.

std::optional<QString> textAt(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (value.isString())
        return value.toString();
    return std::nullopt;
}

std::optional<QJsonObject> objectAt(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (value.isObject())
        return value.toObject();
    return std::nullopt;
}

// Whatever is stored under the key, null included; nothing when the key is missing.
std::optional<QJsonValue> valueAt(const QJsonObject& object, QLatin1StringView key)
{
    QJsonValue value = object.value(key);
    if (value.isUndefined())
        return std::nullopt;
    return value;
}

bool isPresent(const QJsonObject& object, QLatin1StringView key)
{
    return !object.value(key).isUndefined();
}

// Only the JSON literal true counts; 1, "true" and the like do not.
bool isTrue(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    return value.isBool() && value.toBool();
}

// An array whose elements are all objects (an empty array qualifies).
std::optional<QJsonArray> blockList(const std::optional<QJsonValue>& value)
{
    if (!value || !value->isArray())
        return std::nullopt;
    QJsonArray array = value->toArray();
    for (const QJsonValue& element : array) {
        if (!element.isObject())
            return std::nullopt;
    }
    return array;
}

// A number with a whole value, however it was written (2 and 2.0 alike).
std::optional<double> wholeNumberAt(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number)
        return std::nullopt;
    return number;
}

// The decimal digits of a whole number, exact also beyond the precision of a double when the JSON
// held an integer.
QString wholeNumberText(const QJsonValue& value, double number)
{
    constexpr qint64 sentinel = std::numeric_limits<qint64>::min();
    const qint64 integer = value.toInteger(sentinel);
    if (integer != sentinel || number == double(sentinel))
        return QString::number(integer);
    return QString::number(number, 'f', 0);
}

QString compactJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// "mcp_tool_call" -> "Mcp Tool Call".
QString wordsCapitalised(QString text)
{
    text.replace(u'_', u' ');
    bool wordStart = true;
    for (QChar& c : text) {
        c = wordStart ? c.toUpper() : c.toLower();
        wordStart = c == u' ';
    }
    return text;
}

const QString& thinkingPhase()
{
    static const QString phase = QStringLiteral("Thinking");
    return phase;
}

const QString& toolPlaceholder()
{
    static const QString name = QStringLiteral("Tool");
    return name;
}

} // namespace

HarnessStreamDecoder::HarnessStreamDecoder(HarnessKind harness, EventHandler onEvent)
    : m_harness(harness), m_onEvent(std::move(onEvent))
{
}

// MARK: - Lines

void HarnessStreamDecoder::append(QByteArrayView chunk)
{
    // Only the new bytes are searched for line feeds, never the held tail again, so a long line that
    // arrives in many chunks costs linear time.
    const char* data = chunk.data();
    qsizetype start = 0;
    while (start < chunk.size()) {
        const void* found = std::memchr(data + start, '\n', size_t(chunk.size() - start));
        if (!found)
            break;
        const qsizetype end = static_cast<const char*>(found) - data;
        const QByteArrayView piece(data + start, end - start);
        start = end + 1;
        if (m_pending.isEmpty()) {
            consumeLine(piece);
        } else {
            m_pending.append(piece);
            const QByteArray line = std::exchange(m_pending, QByteArray());
            consumeLine(line);
        }
    }
    if (start < chunk.size())
        m_pending.append(chunk.sliced(start));
}

void HarnessStreamDecoder::finish()
{
    if (m_pending.isEmpty())
        return;
    const QByteArray line = std::exchange(m_pending, QByteArray());
    consumeLine(line);
}

void HarnessStreamDecoder::consume(const QString& line)
{
    consumeLine(line.toUtf8());
}

void HarnessStreamDecoder::consumeLine(QByteArrayView line)
{
    if (line.isEmpty())
        return;
    QJsonParseError parseError;
    QJsonDocument document;
    if (line.isValidUtf8()) {
        document = QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), line.size()), &parseError);
    } else {
        // A record is still read when a harness cut a character in half (invalid bytes become U+FFFD).
        document = QJsonDocument::fromJson(QString::fromUtf8(line).toUtf8(), &parseError);
    }
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        consumePlainText(line);
        return;
    }
    emitEvent(HarnessEvent::activity());
    consumeRecord(document.object());
}

void HarnessStreamDecoder::consumePlainText(QByteArrayView line)
{
    if (m_harness != HarnessKind::pi && m_harness != HarnessKind::hermes && m_harness != HarnessKind::gemini)
        return;
    // Terminal control sequences (colours, cursor movement): ESC [ parameters intermediates final.
    static const QRegularExpression controlSequence(QChar(0x1B) + QStringLiteral("\\[[0-?]*[ -/]*[@-~]"));
    QString text = QString::fromUtf8(line);
    text.remove(controlSequence);
    if (text.trimmed().isEmpty())
        return;
    text.append(u'\n');
    setText(text, true);
}

// MARK: - Merging

bool HarnessStreamDecoder::TextParts::set(const QString& key, const QString& text, bool delta)
{
    if (text.isEmpty())
        return false;
    // Streaming updates the newest message over and over: find it without hashing, and keep its text
    // only at the end of the joined text, so that each character is written once.
    const qsizetype newest = m_keys.size() - 1;
    const qsizetype position = newest >= 0 && m_keys.constLast() == key ? newest : m_index.value(key, -1);

    if (position == newest && newest >= 0) {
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
        stored = text;
    rebuild();
    return true;
}

void HarnessStreamDecoder::TextParts::rebuild()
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

void HarnessStreamDecoder::setText(const QString& text, bool delta, const std::optional<QString>& key)
{
    if (!m_messages.set(key ? *key : m_currentMessage, text, delta))
        return;
    setPhase(QStringLiteral("Responding"));
    emitEvent(HarnessEvent::text(m_messages.joined()));
}

void HarnessStreamDecoder::setReasoning(const QString& text, bool delta, const std::optional<QString>& key)
{
    if (!m_reasoning.set(key ? *key : m_currentMessage, text, delta))
        return;
    setPhase(thinkingPhase());
    emitEvent(HarnessEvent::reasoning(m_reasoning.joined()));
}

void HarnessStreamDecoder::rememberSession(const QJsonObject& record)
{
    std::optional<QString> candidate;
    for (QLatin1StringView key : {"sessionID"_L1, "session_id"_L1, "sessionId"_L1, "thread_id"_L1, "conversation_id"_L1}) {
        candidate = textAt(record, key);
        if (candidate)
            break;
    }
    if (m_harness == HarnessKind::pi && textAt(record, "type"_L1) == u"session"_s) {
        if (auto id = textAt(record, "id"_L1))
            candidate = std::move(id);
    }
    if (!candidate || candidate->isEmpty() || candidate == m_sessionID)
        return;
    m_sessionID = candidate;
    emitEvent(HarnessEvent::session(*candidate));
}

void HarnessStreamDecoder::setPhase(const QString& phase)
{
    m_phase = phase;
    emitEvent(HarnessEvent::phase(phase));
}

QString HarnessStreamDecoder::errorMessage(const QJsonObject& record)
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

void HarnessStreamDecoder::updateTool(const QString& id, const QString& name, HarnessToolStatus status,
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

    if (input && input->isObject()) {
        const QJsonObject object = input->toObject();
        if (!object.isEmpty() || !activity.arguments)
            activity.arguments = compactJson(object);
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

// MARK: - Content operations

QString HarnessStreamDecoder::toolID(const QJsonObject& object) const
{
    for (QLatin1StringView key : {"toolCallId"_L1, "tool_use_id"_L1, "tool_id"_L1, "call_id"_L1, "id"_L1}) {
        if (auto id = textAt(object, key))
            return *id;
    }
    return QStringLiteral("tool-") + QString::number(m_messageNumber);
}

std::optional<QString> HarnessStreamDecoder::contentText(const std::optional<QJsonValue>& value)
{
    if (!value)
        return std::nullopt;
    if (value->isString())
        return value->toString();
    const auto blocks = blockList(value);
    if (!blocks)
        return std::nullopt;
    QString text;
    for (const QJsonValue& element : *blocks) {
        const QJsonObject block = element.toObject();
        if (textAt(block, "type"_L1) == u"text"_s) {
            if (auto part = textAt(block, "text"_L1))
                text += *part;
        }
    }
    return text;
}

void HarnessStreamDecoder::consumeBlocks(const std::optional<QJsonValue>& value, bool snapshot)
{
    const auto blocks = blockList(value);
    if (!blocks)
        return;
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
            updateTool(toolID(block), textAt(block, "name"_L1).value_or(toolPlaceholder()), HarnessToolStatus::running,
                       valueAt(block, "input"_L1), std::nullopt);
        }
    }
}

// MARK: - Record dispatch

void HarnessStreamDecoder::consumeRecord(const QJsonObject& record)
{
    const QString type = textAt(record, "type"_L1).value_or(QString()).toLower();

    rememberSession(record);

    if (type == u"native_phase"_s) {
        if (auto phase = textAt(record, "phase"_L1))
            setPhase(*phase);
    }

    // Claude Code announces a provider call it is about to retry with an "error" text; the turn may
    // still succeed, and a real failure arrives in its closing "result" record.
    const bool retryNotice = type == u"system"_s && textAt(record, "subtype"_L1) == u"api_retry"_s;
    if (retryNotice) {
        setPhase(QStringLiteral("Provider retrying"));
    } else {
        if (isTrue(record, "is_error"_L1) && type != u"user"_s)
            m_error = textAt(record, "result"_L1).value_or(errorMessage(record));
        if (type == u"error"_s || type == u"turn.failed"_s || type == u"pindrel_error"_s || type == u"session.error"_s) {
            const QString message = errorMessage(record);
            if (type == u"error"_s && message.toLower().contains(u"reconnecting"_s))
                setPhase(QStringLiteral("Provider retrying"));
            else
                m_error = message;
        }
        if (type == u"result"_s) {
            const auto status = textAt(record, "status"_L1);
            if (status == u"error"_s || status == u"failed"_s)
                m_error = errorMessage(record);
        }
        if (auto error = textAt(record, "error"_L1); error && !error->isEmpty())
            m_error = *error;
    }

    if (m_harness == HarnessKind::ollama) {
        consumeOllama(record);
        return;
    }
    if (m_harness == HarnessKind::agy && textAt(record, "event"_L1)) {
        consumeAgy(record);
        return;
    }
    if (type == u"stream_event"_s) {
        if (auto event = objectAt(record, "event"_L1)) {
            consumeClaudeEvent(*event);
            return;
        }
    }

    consumePiRecord(record, type);

    if (auto message = objectAt(record, "message"_L1))
        consumeMessageObject(*message, type);
    if (m_harness == HarnessKind::codex) {
        if (auto item = objectAt(record, "item"_L1))
            consumeCodexItem(*item, type);
    }
    if (auto part = objectAt(record, "part"_L1))
        consumePart(record, *part);

    if (type.contains(u"thinking"_s) || type.contains(u"reasoning"_s))
        setPhase(thinkingPhase());

    consumeFlat(record, type);

    if (type == u"result"_s) {
        const QJsonValue denials = record.value("permission_denials"_L1);
        if (denials.isArray() && !denials.toArray().isEmpty())
            m_error = QStringLiteral("Claude Code requires permission.");
        if (!m_error) {
            auto result = textAt(record, "result"_L1);
            if (!result)
                result = textAt(record, "text"_L1);
            if (result && m_messages.joinedView() != *result)
                setText(*result, false);
        }
    }

    if (type == u"init"_s || type == u"agent_start"_s || type == u"turn.started"_s || type == u"step_finish"_s)
        setPhase(thinkingPhase());
    if (type.contains(u"permission"_s))
        setPhase(QStringLiteral("Waiting for permission"));
}

void HarnessStreamDecoder::consumeFlat(const QJsonObject& record, const QString& type)
{
    const bool hasPart = isPresent(record, "part"_L1);

    if ((type == u"text"_s || type == u"text_delta"_s || type == u"assistant_message"_s) && !hasPart) {
        auto text = textAt(record, "text"_L1);
        if (!text)
            text = textAt(record, "delta"_L1);
        if (text)
            setText(*text, type == u"text_delta"_s || isPresent(record, "delta"_L1), textAt(record, "part_id"_L1));
    }

    if ((type == u"message"_s || type == u"assistant"_s) && !isPresent(record, "message"_L1)
        && textAt(record, "role"_L1) != u"user"_s) {
        if (auto content = textAt(record, "content"_L1))
            setText(*content, isTrue(record, "delta"_L1));
        else
            consumeBlocks(valueAt(record, "content"_L1), true);
    }

    if (type == u"tool_use"_s && !hasPart) {
        auto name = textAt(record, "name"_L1);
        if (!name)
            name = textAt(record, "tool_name"_L1);
        const auto input = isPresent(record, "input"_L1) ? valueAt(record, "input"_L1) : valueAt(record, "parameters"_L1);
        updateTool(toolID(record), name.value_or(toolPlaceholder()), HarnessToolStatus::running, input, std::nullopt);
    }

    if (type == u"tool_result"_s || type == u"tool_end"_s) {
        const bool failed = isTrue(record, "is_error"_L1) || textAt(record, "status"_L1) == u"error"_s;
        const auto output = isPresent(record, "output"_L1) ? valueAt(record, "output"_L1) : valueAt(record, "content"_L1);
        updateTool(toolID(record), textAt(record, "tool_name"_L1).value_or(toolPlaceholder()),
                   failed ? HarnessToolStatus::failed : HarnessToolStatus::completed, std::nullopt, contentText(output));
    }
}

// MARK: - Record families

void HarnessStreamDecoder::consumeOllama(const QJsonObject& record)
{
    const auto message = objectAt(record, "message"_L1);
    if (!message)
        return;
    if (auto thinking = textAt(*message, "thinking"_L1); thinking && !thinking->isEmpty())
        setReasoning(*thinking, true);
    if (auto content = textAt(*message, "content"_L1))
        setText(*content, true);
}

void HarnessStreamDecoder::consumeAgy(const QJsonObject& record)
{
    const QString event = textAt(record, "event"_L1).value_or(QString());
    if (event == u"step_update"_s) {
        const auto step = objectAt(record, "step_update"_L1);
        if (!step)
            return;
        rememberSession(*step);
        const QString kind = textAt(*step, "step_type"_L1).value_or(QString());
        if (kind == u"agent_response"_s) {
            if (auto delta = textAt(*step, "text_delta"_L1))
                setText(*delta, true);
        }
        if (kind.contains(u"think"_s) || kind.contains(u"reason"_s))
            setPhase(thinkingPhase());
        if (kind == u"tool"_s) {
            // The step index as text: a whole number as its digits, a text as it is, a fraction in its
            // shortest form, a Boolean as true or false; "0" when missing or of any other type.
            QString index = QStringLiteral("0");
            const QJsonValue value = step->value("step_index"_L1);
            if (value.isString()) {
                index = value.toString();
            } else if (value.isDouble()) {
                const double number = value.toDouble();
                if (std::isfinite(number) && std::trunc(number) == number)
                    index = wholeNumberText(value, number);
                else
                    index = QString::number(number, 'g', QLocale::FloatingPointShortest);
            } else if (value.isBool()) {
                index = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
            }
            const auto state = textAt(*step, "state"_L1);
            const HarnessToolStatus status = state == u"DONE"_s ? HarnessToolStatus::completed
                                           : state == u"ERROR"_s ? HarnessToolStatus::failed
                                                                 : HarnessToolStatus::running;
            updateTool(QStringLiteral("agy-") + textAt(*step, "conversation_id"_L1).value_or(QString()) + u'-' + index,
                       textAt(*step, "tool_name"_L1).value_or(toolPlaceholder()), status, valueAt(*step, "tool_info"_L1),
                       std::nullopt);
        }
    } else if (event == u"result"_s) {
        const auto result = objectAt(record, "result"_L1);
        if (!result)
            return;
        rememberSession(*result);
        if (textAt(*result, "status"_L1).value_or(QString()).toUpper() == u"SUCCESS"_s) {
            if (m_messages.isEmpty()) {
                if (auto response = textAt(*result, "response"_L1))
                    setText(*response, false);
            }
        } else {
            m_error = textAt(*result, "error"_L1).value_or(QStringLiteral("AGY failed"));
        }
    }
}

void HarnessStreamDecoder::consumeClaudeEvent(const QJsonObject& event)
{
    const QString type = textAt(event, "type"_L1).value_or(QString());
    if (type == u"message_start"_s) {
        if (auto message = objectAt(event, "message"_L1))
            beginMessage(textAt(*message, "id"_L1));
    } else if (type == u"content_block_start"_s) {
        if (auto block = objectAt(event, "content_block"_L1))
            consumeBlocks(QJsonValue(QJsonArray{*block}), false);
    } else if (type == u"content_block_delta"_s) {
        const auto delta = objectAt(event, "delta"_L1);
        if (!delta)
            return;
        const auto deltaType = textAt(*delta, "type"_L1);
        if (deltaType == u"text_delta"_s) {
            if (auto text = textAt(*delta, "text"_L1))
                setText(*text, true);
        } else if (deltaType == u"thinking_delta"_s) {
            if (auto thinking = textAt(*delta, "thinking"_L1))
                setReasoning(*thinking, true);
        }
    }
}

void HarnessStreamDecoder::consumePiRecord(const QJsonObject& record, const QString& type)
{
    if (type == u"message_start"_s) {
        const auto message = objectAt(record, "message"_L1);
        if (message && textAt(*message, "role"_L1) == u"assistant"_s)
            beginMessage(textAt(*message, "id"_L1));
    } else if (type == u"message_update"_s) {
        const auto event = objectAt(record, "assistantMessageEvent"_L1);
        if (!event)
            return;
        const auto eventType = textAt(*event, "type"_L1);
        if (eventType == u"text_delta"_s) {
            if (auto delta = textAt(*event, "delta"_L1))
                setText(*delta, true);
        } else if (eventType == u"thinking_delta"_s) {
            if (auto delta = textAt(*event, "delta"_L1))
                setReasoning(*delta, true);
        } else if (eventType == u"toolcall_start"_s) {
            setPhase(QStringLiteral("Preparing tool"));
        }
    } else if (type == u"tool_execution_start"_s) {
        updateTool(toolID(record), textAt(record, "toolName"_L1).value_or(toolPlaceholder()), HarnessToolStatus::running,
                   valueAt(record, "args"_L1), std::nullopt);
    } else if (type == u"tool_execution_update"_s || type == u"tool_execution_end"_s) {
        const bool end = type == u"tool_execution_end"_s;
        const auto result = objectAt(record, end ? "result"_L1 : "partialResult"_L1);
        const HarnessToolStatus status = !end ? HarnessToolStatus::running
                                       : isTrue(record, "isError"_L1) ? HarnessToolStatus::failed
                                                                      : HarnessToolStatus::completed;
        updateTool(toolID(record), textAt(record, "toolName"_L1).value_or(toolPlaceholder()), status, std::nullopt,
                   result ? contentText(valueAt(*result, "content"_L1)) : std::nullopt);
    } else if (type == u"compaction_start"_s) {
        setPhase(QStringLiteral("Compacting conversation"));
    } else if (type == u"compaction_end"_s) {
        setPhase(thinkingPhase());
    } else if (type == u"auto_retry_start"_s) {
        setPhase(QStringLiteral("Provider retrying"));
    }
}

void HarnessStreamDecoder::consumeMessageObject(const QJsonObject& message, const QString& type)
{
    const auto stopReason = textAt(message, "stopReason"_L1);
    if (stopReason == u"error"_s || stopReason == u"aborted"_s)
        m_error = textAt(message, "errorMessage"_L1).value_or(QStringLiteral("Provider request failed"));

    if (type == u"user"_s) {
        consumeToolResults(valueAt(message, "content"_L1));
    } else if ((type == u"message_end"_s || type == u"assistant"_s || type == u"message"_s)
               && (type == u"assistant"_s || textAt(message, "role"_L1) == u"assistant"_s)) {
        if (auto id = textAt(message, "id"_L1))
            m_currentMessage = *id;
        consumeBlocks(valueAt(message, "content"_L1), true);
    }
}

void HarnessStreamDecoder::consumeCodexItem(const QJsonObject& item, const QString& type)
{
    const QString itemType = textAt(item, "type"_L1).value_or(QString());
    const QString key = textAt(item, "id"_L1).value_or(m_currentMessage);

    if (itemType == u"agent_message"_s) {
        if (auto text = textAt(item, "text"_L1))
            setText(*text, false, key);
    } else if (itemType == u"reasoning"_s) {
        if (auto text = textAt(item, "text"_L1))
            setReasoning(*text, false, key);
    } else if (itemType == u"command_execution"_s || itemType == u"file_change"_s || itemType == u"mcp_tool_call"_s
               || itemType == u"web_search"_s) {
        QString name;
        if (itemType == u"command_execution"_s)
            name = QStringLiteral("Shell");
        else if (itemType == u"file_change"_s)
            name = QStringLiteral("Edit files");
        else
            name = textAt(item, "tool"_L1).value_or(wordsCapitalised(itemType));

        HarnessToolStatus status = HarnessToolStatus::running;
        if (type == u"item.completed"_s) {
            const bool failed = textAt(item, "status"_L1) == u"failed"_s || wholeNumberAt(item, "exit_code"_L1).value_or(0) != 0;
            status = failed ? HarnessToolStatus::failed : HarnessToolStatus::completed;
        }
        auto output = textAt(item, "aggregated_output"_L1);
        if (!output)
            output = contentText(valueAt(item, "result"_L1));
        updateTool(key, name, status, QJsonValue(item), output);
    }
}

void HarnessStreamDecoder::consumePart(const QJsonObject& record, const QJsonObject& part)
{
    const QString partType = textAt(part, "type"_L1).value_or(QString()).toLower();
    if (partType == u"text"_s) {
        if (auto text = textAt(part, "text"_L1))
            setText(*text, false, textAt(part, "id"_L1));
    } else if (partType.contains(u"reason"_s) || partType.contains(u"think"_s)) {
        if (auto text = textAt(part, "text"_L1))
            setReasoning(*text, false, textAt(part, "id"_L1));
    } else if (partType == u"tool"_s || partType == u"tool_use"_s) {
        const QJsonObject state = objectAt(part, "state"_L1).value_or(QJsonObject());
        auto id = textAt(part, "callID"_L1);
        if (!id)
            id = textAt(part, "id"_L1);
        const auto status = textAt(state, "status"_L1);
        const HarnessToolStatus toolStatus = status == u"completed"_s                        ? HarnessToolStatus::completed
                                           : status == u"error"_s || status == u"failed"_s ? HarnessToolStatus::failed
                                                                                             : HarnessToolStatus::running;
        auto output = textAt(state, "output"_L1);
        if (!output)
            output = textAt(state, "error"_L1);
        updateTool(id ? *id : toolID(record), textAt(part, "tool"_L1).value_or(toolPlaceholder()), toolStatus,
                   valueAt(state, "input"_L1), output);
    }
}

void HarnessStreamDecoder::beginMessage(const std::optional<QString>& id)
{
    ++m_messageNumber;
    m_currentMessage = id ? *id : QStringLiteral("message-") + QString::number(m_messageNumber);
    setPhase(thinkingPhase());
}

void HarnessStreamDecoder::consumeToolResults(const std::optional<QJsonValue>& value)
{
    const auto blocks = blockList(value);
    if (!blocks)
        return;
    for (const QJsonValue& element : *blocks) {
        const QJsonObject block = element.toObject();
        if (textAt(block, "type"_L1) != u"tool_result"_s)
            continue;
        updateTool(toolID(block), toolPlaceholder(),
                   isTrue(block, "is_error"_L1) ? HarnessToolStatus::failed : HarnessToolStatus::completed, std::nullopt,
                   contentText(valueAt(block, "content"_L1)));
    }
}

} // namespace pindrel
