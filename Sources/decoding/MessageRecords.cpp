/*
 * Folds one message object into the turn. An assistant message sets the current message id and
 * passes on its content blocks, and a user message passes on its tool results. An "error" or
 * "aborted" stop reason sets the message error for either kind.
 */
#include "decoding/RecordReaders.h"

#include "decoding/RecordFields.h"

namespace pindrel {

using namespace Qt::StringLiterals;
using namespace records;

void readMessageObject(DecodedTurn& turn, const QJsonObject& message, const QString& type)
{
    // Type "assistant" counts on its own, while "message_end" and "message" count only with role
    // "assistant".
    const bool assistant = (type == u"message_end"_s || type == u"assistant"_s || type == u"message"_s)
                        && (type == u"assistant"_s || textAt(message, "role"_L1) == u"assistant"_s);
    if (assistant) {
        if (auto id = textAt(message, "id"_L1))
            turn.setCurrentMessage(*id);
    }

    const auto stopReason = textAt(message, "stopReason"_L1);
    if (stopReason == u"error"_s || stopReason == u"aborted"_s)
        turn.setMessageError(textAt(message, "errorMessage"_L1).value_or(QStringLiteral("Provider request failed")));

    if (type == u"user"_s)
        turn.readToolResults(valueAt(message, "content"_L1));
    else if (assistant)
        turn.readContentBlocks(valueAt(message, "content"_L1), true);
}

} // namespace pindrel
