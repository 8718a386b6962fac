/*
 * Maps Claude streaming events onto a DecodedTurn. A message start sets the current message, a
 * content block start records where the block's text begins and then reads the block, and deltas
 * append text or reasoning. Abandoned-block records withdraw a message's text from a given block
 * onward.
 */
#include "decoding/RecordReaders.h"

#include "decoding/RecordFields.h"

namespace pindrel {

using namespace Qt::StringLiterals;
using namespace records;

void readClaudeStreamEvent(DecodedTurn& turn, const QJsonObject& event)
{
    const QString type = textAt(event, "type"_L1).value_or(QString());
    if (type == u"message_start"_s) {
        if (auto message = objectAt(event, "message"_L1))
            turn.beginMessage(textAt(*message, "id"_L1));
    } else if (type == u"content_block_start"_s) {
        if (auto index = wholeNumberAt(event, "index"_L1))
            turn.beginContentBlock(qint64(*index));
        // The single block is wrapped in an array because readContentBlocks reads a list. Passing
        // false makes any text in it append as a delta.
        if (auto block = objectAt(event, "content_block"_L1))
            turn.readContentBlocks(QJsonValue(QJsonArray{*block}), false);
    } else if (type == u"content_block_delta"_s) {
        const auto delta = objectAt(event, "delta"_L1);
        if (!delta)
            return;
        const auto deltaType = textAt(*delta, "type"_L1);
        if (deltaType == u"text_delta"_s) {
            if (auto text = textAt(*delta, "text"_L1))
                turn.setText(*text, true);
        } else if (deltaType == u"thinking_delta"_s) {
            if (auto thinking = textAt(*delta, "thinking"_L1))
                turn.setReasoning(*thinking, true);
        }
    }
}

void readClaudeAbandonedBlocks(DecodedTurn& turn, const QJsonObject& abandoned)
{
    const auto message = textAt(abandoned, "api_message_id"_L1);
    if (!message)
        return;
    // A missing index falls back to block 0. When no start was recorded for that block, the whole
    // message is withdrawn.
    turn.abandonContentBlocks(*message, qint64(wholeNumberAt(abandoned, "from_block_index"_L1).value_or(0)));
}

} // namespace pindrel
