#pragma once

// Shared by the source files of CompanionAgentRuntime; nothing outside them includes it.

#include "companion/runtime/CompanionAgentRuntime.h"

#include <QJsonObject>

namespace pindrel {

// A request's reply, called at most once. Dropping it unanswered (the actor stopped before it handled
// the request) answers 503 {"error":"agent_sessions_stopped"}.
struct CompanionAgentRuntime::PendingReply {
    explicit PendingReply(Reply r) : reply(std::move(r)) {}
    ~PendingReply();
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    void send(CompanionHTTPResponse response);

    Reply reply;
};

// The turn in progress of a busy session.
struct CompanionAgentRuntime::Run {
    uint64_t serial = 0; // tells this run's late callbacks from a later run's
    QUuid chatID;        // the session id, the runner's chat id
    bool cancelled = false;
    bool unsaved = false;             // events applied since the last save
    QList<Responder> waiters;         // "message" requests waiting for the answer
};

// {"error": code} with the status.
inline CompanionHTTPResponse errorAnswer(int status, const QString& code)
{
    return CompanionHTTPResponse::json(status, QJsonObject{{QStringLiteral("error"), code}});
}

inline CompanionHTTPResponse errorAnswer(const CompanionExecutionError& error)
{
    return errorAnswer(error.status(), error.code());
}

} // namespace pindrel
