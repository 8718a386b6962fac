#include "decoding/HarnessStreamDecoder.h"

#include "decoding/RecordFields.h"
#include "decoding/RecordReaders.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

#include <cstring>

namespace pindrel {

using namespace Qt::StringLiterals;
using namespace records;

HarnessStreamDecoder::HarnessStreamDecoder(HarnessKind harness, EventHandler onEvent, bool readStreamRecords)
    : m_turn(harness, std::move(onEvent))
{
    if (readStreamRecords)
        m_streamRecords.emplace();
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
        const qsizetype readable = chunk.size() - start;
        start = end + 1;
        if (m_pending.isEmpty()) {
            consumeLine(piece, readable);
        } else {
            // Room for the record reader to read past the end, without moving the line once more.
            const qsizetype size = m_pending.size() + piece.size();
            if (m_pending.capacity() < size + StreamRecordReader::padding + 1)
                m_pending.reserve(size + StreamRecordReader::padding + 1);
            m_pending.append(piece);
            const QByteArray line = std::exchange(m_pending, QByteArray());
            consumeLine(line, line.capacity());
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
    // A harness that dies in the middle of writing a record leaves the beginning of it: that is no
    // answer text, whatever the harness prints as plain text otherwise.
    if (line.trimmed().startsWith('{') && !QJsonDocument::fromJson(QString::fromUtf8(line).toUtf8()).isObject())
        return;
    consumeLine(line, line.capacity());
}

void HarnessStreamDecoder::consume(const QString& line)
{
    const QByteArray bytes = line.toUtf8();
    consumeLine(bytes, bytes.capacity());
}

void HarnessStreamDecoder::consumeLine(QByteArrayView line, qsizetype capacity)
{
    if (line.isEmpty())
        return;
    if (m_streamRecords && capacity < line.size() + StreamRecordReader::padding && line.size() <= 64 * 1024) {
        m_padded.reserve(line.size() + StreamRecordReader::padding + 1);
        m_padded.resize(0);
        m_padded.append(line);
        line = m_padded;
        capacity = m_padded.capacity();
    }
    if (m_streamRecords && m_streamRecords->read(m_turn, line.data(), line.size(), capacity))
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
    m_turn.reportActivity();
    consumeRecord(document.object());
}

void HarnessStreamDecoder::consumePlainText(QByteArrayView line)
{
    const HarnessKind harness = m_turn.harness();
    if (harness != HarnessKind::pi && harness != HarnessKind::hermes && harness != HarnessKind::gemini)
        return;
    // Terminal control sequences (colours, cursor movement): ESC [ parameters intermediates final.
    static const QRegularExpression controlSequence(QChar(0x1B) + QStringLiteral("\\[[0-?]*[ -/]*[@-~]"));
    QString text = QString::fromUtf8(line);
    text.remove(controlSequence);
    if (text.trimmed().isEmpty())
        return;
    text.append(u'\n');
    m_turn.setText(text, true);
}

// MARK: - Records

// Every record first gives its session id, native phase and errors; then it goes to the family reader
// of its harness (Ollama, AGY) or of its shape (Claude Code's stream events), or else through every
// family reader in turn; last come the rules of the closing "result" record and of a few phases.
void HarnessStreamDecoder::consumeRecord(const QJsonObject& record)
{
    const QString type = textAt(record, "type"_L1).value_or(QString()).toLower();

    m_turn.rememberSession(record);

    if (type == u"native_phase"_s) {
        if (auto phase = textAt(record, "phase"_L1))
            m_turn.setPhase(*phase);
    }

    // Claude Code announces a provider call it is about to retry with an "error" text; the turn may
    // still succeed, and a real failure arrives in its closing "result" record.
    const bool retryNotice = type == u"system"_s && textAt(record, "subtype"_L1) == u"api_retry"_s;
    if (retryNotice) {
        m_turn.setPhase(QStringLiteral("Provider retrying"));
    } else {
        if (isTrue(record, "is_error"_L1) && type != u"user"_s)
            m_turn.setError(textAt(record, "result"_L1).value_or(DecodedTurn::errorMessage(record)));
        if (type == u"error"_s || type == u"turn.failed"_s || type == u"pindrel_error"_s || type == u"session.error"_s) {
            const QString message = DecodedTurn::errorMessage(record);
            if (type == u"error"_s && message.toLower().contains(u"reconnecting"_s))
                m_turn.setPhase(QStringLiteral("Provider retrying"));
            else
                m_turn.setError(message);
        }
        if (type == u"result"_s) {
            const auto status = textAt(record, "status"_L1);
            if (status == u"error"_s || status == u"failed"_s)
                m_turn.setError(DecodedTurn::errorMessage(record));
        }
        if (auto error = textAt(record, "error"_L1); error && !error->isEmpty())
            m_turn.setError(*error);
    }

    if (m_turn.harness() == HarnessKind::ollama) {
        readOllamaRecord(m_turn, record);
        return;
    }
    if (m_turn.harness() == HarnessKind::agy && textAt(record, "event"_L1)) {
        readAgyRecord(m_turn, record);
        return;
    }
    if (type == u"stream_event"_s) {
        if (auto abandoned = objectAt(record, "abandoned_blocks"_L1))
            readClaudeAbandonedBlocks(m_turn, *abandoned);
        if (auto event = objectAt(record, "event"_L1)) {
            readClaudeStreamEvent(m_turn, *event);
            return;
        }
    }

    readPiRecord(m_turn, record, type);

    if (auto message = objectAt(record, "message"_L1))
        readMessageObject(m_turn, *message, type);
    if (m_turn.harness() == HarnessKind::codex) {
        if (auto item = objectAt(record, "item"_L1))
            readCodexItem(m_turn, *item, type);
    }
    if (auto part = objectAt(record, "part"_L1))
        readOpenCodePart(m_turn, record, *part);

    if (type.contains(u"thinking"_s) || type.contains(u"reasoning"_s))
        m_turn.setPhase(DecodedTurn::thinkingPhase());

    readFlatRecord(m_turn, record, type);

    if (type == u"result"_s) {
        const QJsonValue denials = record.value("permission_denials"_L1);
        if (denials.isArray() && !denials.toArray().isEmpty())
            m_turn.setError(QStringLiteral("Claude Code requires permission."));
        if (!m_turn.error()) {
            auto result = textAt(record, "result"_L1);
            if (!result)
                result = textAt(record, "text"_L1);
            if (result && m_turn.textView() != *result)
                m_turn.setText(*result, false);
        }
    }

    if (type == u"init"_s || type == u"agent_start"_s || type == u"turn.started"_s || type == u"step_finish"_s)
        m_turn.setPhase(DecodedTurn::thinkingPhase());
    if (type.contains(u"permission"_s))
        m_turn.setPhase(QStringLiteral("Waiting for permission"));
}

} // namespace pindrel
