/*
 * Folds Pi's streamed events into the turn. Assistant message starts open a message, and update
 * events add text and reasoning deltas or set a phase. Tool execution events report a tool from
 * its start, through partial results, to its final result, and compaction and retry events set the
 * phase shown while they last.
 */
#include "decoding/RecordReaders.h"

#include "decoding/RecordFields.h"

namespace pindrel {

using namespace Qt::StringLiterals;
using namespace records;

void readPiRecord(DecodedTurn& turn, const QJsonObject& record, const QString& type)
{
    if (type == u"message_start"_s) {
        const auto message = objectAt(record, "message"_L1);
        // Messages of any other role, and a start without a message object, open nothing.
        if (message && textAt(*message, "role"_L1) == u"assistant"_s)
            turn.beginMessage(textAt(*message, "id"_L1));
    } else if (type == u"message_update"_s) {
        const auto event = objectAt(record, "assistantMessageEvent"_L1);
        if (!event)
            return;
        const auto eventType = textAt(*event, "type"_L1);
        if (eventType == u"text_delta"_s) {
            // Each delta is passed as a delta (true), a piece to add to the text so far rather
            // than the whole text.
            if (auto delta = textAt(*event, "delta"_L1))
                turn.setText(*delta, true);
        } else if (eventType == u"thinking_delta"_s) {
            if (auto delta = textAt(*event, "delta"_L1))
                turn.setReasoning(*delta, true);
        } else if (eventType == u"toolcall_start"_s) {
            turn.setPhase(QStringLiteral("Preparing tool"));
        }
    } else if (type == u"tool_execution_start"_s) {
        // Only the start carries the tool's arguments; it has no output yet.
        turn.updateTool(turn.toolID(record), textAt(record, "toolName"_L1).value_or(DecodedTurn::toolPlaceholder()),
                        HarnessToolStatus::running, valueAt(record, "args"_L1), std::nullopt);
    } else if (type == u"tool_execution_update"_s || type == u"tool_execution_end"_s) {
        const bool end = type == u"tool_execution_end"_s;
        // Updates read "partialResult" and the end reads "result"; the output is the content text,
        // either a string or the joined text blocks.
        const auto result = objectAt(record, end ? "result"_L1 : "partialResult"_L1);
        // Only a literal true "isError" on the end record marks the tool failed; updates always
        // keep it running.
        const HarnessToolStatus status = !end ? HarnessToolStatus::running
                                       : isTrue(record, "isError"_L1) ? HarnessToolStatus::failed
                                                                      : HarnessToolStatus::completed;
        turn.updateTool(turn.toolID(record), textAt(record, "toolName"_L1).value_or(DecodedTurn::toolPlaceholder()), status,
                        std::nullopt, result ? contentText(valueAt(*result, "content"_L1)) : std::nullopt);
    } else if (type == u"compaction_start"_s) {
        turn.setPhase(QStringLiteral("Compacting conversation"));
    } else if (type == u"compaction_end"_s) {
        turn.setPhase(DecodedTurn::thinkingPhase());
    } else if (type == u"auto_retry_start"_s) {
        // Pi sends the failed request again: the failure is not the turn's (a final one comes with the
        // retry's own message), and the text of the failed message is no part of the answer.
        if (const auto failed = turn.failedMessage())
            turn.withdrawText(*failed);
        turn.clearError();
        turn.setPhase(QStringLiteral("Provider retrying"));
    }
}

} // namespace pindrel
