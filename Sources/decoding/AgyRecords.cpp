/*
 * Reads one AGY record into a DecodedTurn. "step_update" records stream response text, set the
 * thinking phase and report tool steps, each under an id built from the conversation id and step
 * index. "result" records end with the full response or an error. Records with any other event
 * leave the turn untouched.
 */
#include "decoding/RecordReaders.h"

#include "decoding/RecordFields.h"

#include <QLocale>

namespace pindrel {

using namespace Qt::StringLiterals;
using namespace records;

void readAgyRecord(DecodedTurn& turn, const QJsonObject& record)
{
    const QString event = textAt(record, "event"_L1).value_or(QString());
    if (event == u"step_update"_s) {
        const auto step = objectAt(record, "step_update"_L1);
        if (!step)
            return;
        turn.rememberSession(*step);
        const QString kind = textAt(*step, "step_type"_L1).value_or(QString());
        if (kind == u"agent_response"_s) {
            if (auto delta = textAt(*step, "text_delta"_L1))
                turn.setText(*delta, true);
        }
        // Matched by substring, so kinds such as "extended_thinking" or "reasoning_step" also set
        // the phase. This test runs whatever the agent_response branch did.
        if (kind.contains(u"think"_s) || kind.contains(u"reason"_s))
            turn.setPhase(DecodedTurn::thinkingPhase());
        if (kind == u"tool"_s) {
            // The step index as text: a whole number as its digits, a text as it is, a fraction in its
            // shortest form, a Boolean as true or false; "0" when missing or of any other type.
            QString index = QStringLiteral("0");
            const QJsonValue value = step->value("step_index"_L1);
            if (value.isString()) {
                index = value.toString();
            } else if (value.isDouble()) {
                const double number = value.toDouble();
                // The finiteness check keeps infinities and NaN away from wholeNumberText; they
                // fall through to QString::number.
                if (std::isfinite(number) && std::trunc(number) == number)
                    index = wholeNumberText(value, number);
                else
                    index = QString::number(number, 'g', QLocale::FloatingPointShortest);
            } else if (value.isBool()) {
                index = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
            }
            const auto state = textAt(*step, "state"_L1);
            // Any state other than exactly "DONE" or "ERROR", missing included, counts as running.
            // updateTool never reopens a finished call, so a later running step cannot undo DONE.
            const HarnessToolStatus status = state == u"DONE"_s ? HarnessToolStatus::completed
                                           : state == u"ERROR"_s ? HarnessToolStatus::failed
                                                                 : HarnessToolStatus::running;
            // Steps with the same conversation id and index update one tool entry. A missing
            // conversation id gives "agy--" followed by the index.
            turn.updateTool(QStringLiteral("agy-") + textAt(*step, "conversation_id"_L1).value_or(QString()) + u'-' + index,
                            textAt(*step, "tool_name"_L1).value_or(DecodedTurn::toolPlaceholder()), status,
                            valueAt(*step, "tool_info"_L1), std::nullopt);
        }
    } else if (event == u"result"_s) {
        const auto result = objectAt(record, "result"_L1);
        if (!result)
            return;
        turn.rememberSession(*result);
        // The status is compared upper-cased, so "success" counts too. Any other or missing status
        // is treated as a failure.
        if (textAt(*result, "status"_L1).value_or(QString()).toUpper() == u"SUCCESS"_s) {
            // The final response fills the text only when nothing was streamed, so streamed text
            // is never replaced.
            if (!turn.hasText()) {
                if (auto response = textAt(*result, "response"_L1))
                    turn.setText(*response, false);
            }
        } else {
            turn.setError(textAt(*result, "error"_L1).value_or(QStringLiteral("AGY failed")));
        }
    }
}

} // namespace pindrel
