#pragma once

#include "companion/runtime/MacHarnessRoute.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace pindrel {

// The persisted records of the agent sessions that remote clients hold with this machine's
// harnesses, and their form in "agent-sessions.json". Times are milliseconds since 1970-01-01 UTC;
// ids are lower-case UUID texts.
//
// Reading takes members by name, ignores members it does not know and reads JSON null in an optional
// member as absent; a record whose required member is missing or of the wrong type does not read.
// Writing leaves absent optional members out.

// One tool call of a turn, as the harness reported it.
struct CompanionAgentTool {
    QString id;        // the harness's id of the call
    QString name;
    QString arguments; // the tool input as JSON text; "{}" when the harness gave none
    QString status;    // "running", "completed", "error" or "stopped"
    std::optional<QString> output;

    QJsonObject toJSON() const;
    static std::optional<CompanionAgentTool> fromJSON(const QJsonValue& value);
    bool operator==(const CompanionAgentTool&) const = default;
};

// One message of a session: the prompt a client sent ("user"), or the harness's answer to it
// ("assistant"), which fills in while its turn runs.
struct CompanionAgentMessage {
    QString id;
    QString role;     // "user" or "assistant"
    int64_t created = 0;
    QString text;      // the prompt, or the answer so far
    QString reasoning; // the reasoning so far; "" for a prompt
    QList<CompanionAgentTool> tools; // in the order the calls first appeared
    std::optional<MacHarnessRoute> route; // the route of the turn the message belongs to
    std::optional<QString> error;         // the failure code of a failed turn

    QJsonObject toJSON() const;
    static std::optional<CompanionAgentMessage> fromJSON(const QJsonValue& value);
    bool operator==(const CompanionAgentMessage&) const = default;
};

// One agent session: a conversation of prompts and answers, run on the route of its latest prompt.
struct CompanionAgentSession {
    QString id;
    QString title; // at most 120 characters when set through the API; a loaded title is kept whole
    int64_t created = 0;
    int64_t updated = 0;
    std::optional<MacHarnessRoute> route;         // the route of the latest prompt
    std::optional<QString> nativeSessionID;       // the harness's own session, resumed on the same route
    QList<CompanionAgentMessage> messages;        // oldest first

    QJsonObject toJSON() const;
    static std::optional<CompanionAgentSession> fromJSON(const QJsonValue& value);
    bool operator==(const CompanionAgentSession&) const = default;
};

// `text` with every unpaired UTF-16 surrogate replaced by U+FFFD. Texts from clients and harnesses
// pass through it before they are kept: a JSON answer cannot carry an unpaired surrogate, and one in
// a title or an answer would spoil every answer that shows it.
QString wellFormedText(QString text);

namespace CompanionAgentStoreFile {

// The file's text: a compact JSON array of session objects.
QByteArray encode(const QList<CompanionAgentSession>& sessions);
// The sessions of a file, in file order; nothing when the text is not a JSON array or any session in
// it does not read (one bad record rejects the whole file).
std::optional<QList<CompanionAgentSession>> decode(const QByteArray& bytes);

} // namespace CompanionAgentStoreFile

} // namespace pindrel
