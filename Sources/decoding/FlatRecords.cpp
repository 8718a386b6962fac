/*
 * Merges one record whose text, tool use or tool result sits at its top level into the turn,
 * picked by its lower-cased type. The type is compared with distinct names, so at most one of the
 * blocks below acts on a record. Text goes to the message named by "part_id", or to the current
 * message when there is none.
 */
#include "decoding/RecordReaders.h"

#include "decoding/RecordFields.h"

namespace pindrel {

using namespace Qt::StringLiterals;
using namespace records;

void readFlatRecord(DecodedTurn& turn, const QJsonObject& record, const QString& type)
{
    const bool hasPart = isPresent(record, "part"_L1);

    // A record that also carries a "part" object is left out here, because the decoder reads that
    // object on its own.
    if ((type == u"text"_s || type == u"text_delta"_s || type == u"assistant_message"_s) && !hasPart) {
        auto text = textAt(record, "text"_L1);
        if (!text)
            text = textAt(record, "delta"_L1);
        if (text)
            turn.setText(*text, type == u"text_delta"_s || isPresent(record, "delta"_L1), textAt(record, "part_id"_L1));
    }

    if (type == u"text_withdrawn"_s) {
        if (auto part = textAt(record, "part_id"_L1))
            turn.withdrawText(*part);
    }

    // A missing role passes this test too, since an absent value never equals "user".
    if ((type == u"message"_s || type == u"assistant"_s) && !isPresent(record, "message"_L1)
        && textAt(record, "role"_L1) != u"user"_s) {
        // A string content is merged as a delta only when "delta" is true; any other content is
        // read as a snapshot list of blocks.
        if (auto content = textAt(record, "content"_L1))
            turn.setText(*content, isTrue(record, "delta"_L1));
        else
            turn.readContentBlocks(valueAt(record, "content"_L1), true);
    }

    if (type == u"tool_use"_s && !hasPart) {
        auto name = textAt(record, "name"_L1);
        if (!name)
            name = textAt(record, "tool_name"_L1);
        const auto input = isPresent(record, "input"_L1) ? valueAt(record, "input"_L1) : valueAt(record, "parameters"_L1);
        turn.updateTool(turn.toolID(record), name.value_or(DecodedTurn::toolPlaceholder()), HarnessToolStatus::running, input,
                        std::nullopt);
    }

    // Either `is_error` set to true or a "status" of "error" marks the call failed; the output is
    // taken from "output", else from "content", flattened to text.
    if (type == u"tool_result"_s || type == u"tool_end"_s) {
        const bool failed = isTrue(record, "is_error"_L1) || textAt(record, "status"_L1) == u"error"_s;
        const auto output = isPresent(record, "output"_L1) ? valueAt(record, "output"_L1) : valueAt(record, "content"_L1);
        turn.updateTool(turn.toolID(record), textAt(record, "tool_name"_L1).value_or(DecodedTurn::toolPlaceholder()),
                        failed ? HarnessToolStatus::failed : HarnessToolStatus::completed, std::nullopt,
                        contentText(output));
    }
}

} // namespace pindrel
