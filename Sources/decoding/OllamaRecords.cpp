/*
 * Feeds one chat record's message into the turn: non-empty thinking becomes reasoning and any
 * content text becomes text, while a record without a message object changes nothing.
 */
#include "decoding/RecordReaders.h"

#include "decoding/RecordFields.h"

namespace pindrel {

using namespace Qt::StringLiterals;
using namespace records;

void readOllamaRecord(DecodedTurn& turn, const QJsonObject& record)
{
    const auto message = objectAt(record, "message"_L1);
    if (!message)
        return;
    if (auto thinking = textAt(*message, "thinking"_L1); thinking && !thinking->isEmpty())
        turn.setReasoning(*thinking, true);
    if (auto content = textAt(*message, "content"_L1))
        turn.setText(*content, true);
}

} // namespace pindrel
