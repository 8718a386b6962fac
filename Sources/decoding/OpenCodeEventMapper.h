#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace pindrel {

// Translates the events of a local OpenCode server's event stream (JSON objects with "type" and
// "properties") for the one OpenCode session of a turn into records of the stream decoder's
// vocabulary, which the transport hands to the decoder as JSON lines:
//   {"type":"error","error":<value>}            a failed message or session
//   {"type":"text","part":{...}}                 the whole text of an answer part
//   {"type":"text_delta","part_id":..,"delta":..} text appended to an answer part
//   {"type":"thinking"}                          reasoning is going on (its text is not passed on)
//   {"type":"tool_use","part":{...}}             a tool call and its state
//   {"type":"native_phase","phase":..}           the server's own progress
//   {"type":"text_withdrawn","part_id":..}       an answer part that OpenCode abandoned: it retries
//                                                 the request, and the part's text is no answer
// Events of other sessions and parts of the user's own messages are dropped. Later events name
// messages and parts only by id, so the mapper remembers every message's role and every part's type.
//
// One mapper serves one turn and is used by one thread only.
class OpenCodeEventMapper {
public:
    // Returns the records for `event` (mostly none or one), and updates the mapper's memory.
    QList<QJsonObject> map(const QJsonObject& event, const QString& sessionID);

    // Role by message id ("user", "assistant", or "" when a message named none).
    const QHash<QString, QString>& roles() const { return m_roles; }
    // Part type by part id ("text", "reasoning", "tool", ..., or "" when a part named none).
    const QHash<QString, QString>& partTypes() const { return m_partTypes; }

private:
    QHash<QString, QString> m_roles;
    QHash<QString, QString> m_partTypes;
    // Answer parts that received text but were not finished (no end time yet), in first-seen order.
    QList<QString> m_openTextParts;
};

} // namespace pindrel
