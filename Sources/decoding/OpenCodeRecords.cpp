/*
 * Maps one OpenCode part onto the turn by its lower-cased type. Text and reasoning parts set their
 * whole text so far under the part's id. Tool parts report the tool's name, state, input and
 * output, and parts of any other type are ignored.
 */
#include "decoding/RecordReaders.h"

#include "decoding/RecordFields.h"

namespace pindrel {

using namespace Qt::StringLiterals;
using namespace records;

void readOpenCodePart(DecodedTurn& turn, const QJsonObject& record, const QJsonObject& part)
{
    // A missing or non-string type matches no branch, so the part is dropped.
    const QString partType = textAt(part, "type"_L1).value_or(QString()).toLower();
    if (partType == u"text"_s) {
        if (auto text = textAt(part, "text"_L1))
            turn.setText(*text, false, textAt(part, "id"_L1));
    } else if (partType.contains(u"reason"_s) || partType.contains(u"think"_s)) {
        if (auto text = textAt(part, "text"_L1))
            turn.setReasoning(*text, false, textAt(part, "id"_L1));
    } else if (partType == u"tool"_s || partType == u"tool_use"_s) {
        const QJsonObject state = objectAt(part, "state"_L1).value_or(QJsonObject());
        auto id = textAt(part, "callID"_L1);
        if (!id)
            id = textAt(part, "id"_L1);
        const auto status = textAt(state, "status"_L1);
        // Only "completed", "error" and "failed" are final; any other status, or none, keeps the
        // tool running.
        const HarnessToolStatus toolStatus = status == u"completed"_s                        ? HarnessToolStatus::completed
                                           : status == u"error"_s || status == u"failed"_s ? HarnessToolStatus::failed
                                                                                             : HarnessToolStatus::running;
        // A failed tool shows its error text when it has no output.
        auto output = textAt(state, "output"_L1);
        if (!output)
            output = textAt(state, "error"_L1);
        turn.updateTool(id ? *id : turn.toolID(record), textAt(part, "tool"_L1).value_or(DecodedTurn::toolPlaceholder()),
                        toolStatus, valueAt(state, "input"_L1), output);
    }
}

} // namespace pindrel
