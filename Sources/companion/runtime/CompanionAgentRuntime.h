#pragma once

#include "companion/CompanionChunkStream.h"
#include "companion/CompanionHTTPRequest.h"
#include "companion/CompanionHTTPResponse.h"
#include "companion/runtime/CompanionAgentRecords.h"
#include "companion/runtime/CompanionExecutionError.h"
#include "harness/HarnessRunner.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace pindrel {

class HarnessEvent;

// The agent sessions remote clients hold with this machine's harnesses, and the HTTP API they use
// for them under "/opencode/" (shaped like a coding-agent server's): list the models as one provider;
// create, list, read, rename and delete sessions; send a prompt (waiting for the answer, or not);
// read the messages with their text, reasoning and tool parts; see which sessions are busy; abort a
// run; follow everything as server-sent events.
//
// Every prompt runs as one harness turn on the shared runner, in the workspace's chat folder named
// by the session id; its events fill the session's newest assistant message as they come.
//
// The sessions live in memory and in "agent-sessions.json" in the support folder (owner-only), read
// once at construction: a file that cannot be read or decoded is moved aside (see
// setUnreadableFileAside) and the store starts empty. Changes made through the API are saved at
// once; while a turn runs its events are saved at most once per second (a whole-file save of a large
// store costs more than the text cadence of a turn) and always when it ends.
//
// Threads: an actor. All state lives on its own serial queue, "com.pindrel.companion.agents"; every
// request, every harness event and every completion is handled there, one at a time. handle()
// returns at once and replies later; a request that waits for its run's answer never holds the
// queue, which goes on serving other requests and the run's events meanwhile.
class CompanionAgentRuntime : public std::enable_shared_from_this<CompanionAgentRuntime> {
public:
    using Session = CompanionAgentSession;
    using Message = CompanionAgentMessage;
    using Tool = CompanionAgentTool;
    using Reply = std::function<void(CompanionHTTPResponse)>;

    struct Options {
        std::shared_ptr<HarnessRunner> runner; // required: the runner prompts run on
        QString workspaceFolder;               // handed to every turn; its path is each session's "directory"
        QString supportFolder;                 // handed to every turn; holds the store file
        // The calendar of the records' times and of a set-aside file's name; null: the system's.
        std::shared_ptr<WallClock> wallClock;
        // The monotonic clock that spaces the saves during a run; null: the system's.
        std::shared_ptr<Clock> clock;
    };

    // Loads the store file. Never fails.
    static std::shared_ptr<CompanionAgentRuntime> create(Options options);
    // Stops every running turn; a request still waiting for a run is answered 409 "harness_cancelled".
    ~CompanionAgentRuntime();
    CompanionAgentRuntime(const CompanionAgentRuntime&) = delete;
    CompanionAgentRuntime& operator=(const CompanionAgentRuntime&) = delete;

    // Answers one request whose path (without its query) begins with "/opencode/". Returns at once;
    // `reply` is called exactly once, on the actor's queue, with the answer (a request that waits for
    // its run is answered when the run ends). A reply still pending when the actor is destroyed is
    // given the answer above.
    void handle(const CompanionHTTPRequest& request, const QString& path, Reply reply);
    // The same, waiting for the answer on the calling thread (never the actor's own).
    CompanionHTTPResponse handle(const CompanionHTTPRequest& request, const QString& path);

    const QString& storeFile() const { return m_storeFile; }
    // A copy of every session as it stands on the queue, in no particular order (for inspection).
    QList<Session> sessions();

    // The session object and the message object remote clients receive.
    QJsonObject sessionJSON(const Session& session) const;
    QJsonObject messageJSON(const Message& message, const Session& session) const;
    // A request body as a JSON object: at most 2,000,000 bytes of UTF-8 that parse as one; nothing
    // otherwise (an empty body included).
    static std::optional<QJsonObject> object(const QString& body);

    // Milliseconds since 1970-01-01 UTC, truncated.
    static int64_t milliseconds(WallClock::TimePoint time);

    static constexpr qsizetype maximumBodyBytes = 2'000'000;
    static constexpr qsizetype titleCharacters = 120;
    static constexpr std::chrono::milliseconds saveInterval{1000};
    // A subscriber of the event stream that leaves this much (UTF-16 units) unread is dropped.
    static constexpr qsizetype eventBacklogLimit = 64 * 1024 * 1024;

    struct Run;
    struct PendingReply;
    using Responder = std::shared_ptr<PendingReply>;

private:
    explicit CompanionAgentRuntime(Options options);

    // Everything below runs on the queue.
    void load();
    std::expected<void, SystemError> persist();
    int64_t now() const;

    // The API (CompanionAgentRuntimeAPI.cpp). A route answers through `reply`, at once or, for a
    // prompt that waits, when its run ends.
    void dispatch(const CompanionHTTPRequest& request, const QString& path, const Responder& reply);
    CompanionHTTPResponse providers() const;
    CompanionHTTPResponse listSessions() const;
    CompanionHTTPResponse createSession(const QString& body);
    CompanionHTTPResponse statusMap() const;
    CompanionHTTPResponse subscribe();
    void sessionRoute(const QString& method, const QString& routePath, const QString& body, const Responder& reply);
    CompanionHTTPResponse renameSession(Session& session, const QString& body);
    CompanionHTTPResponse deleteSession(const QString& id);
    CompanionHTTPResponse abort(const QString& id);
    void prompt(Session& session, const QString& body, bool waits, const Responder& reply);

    // Prompt runs (CompanionAgentRuntimeRuns.cpp).
    // Resolves the route, appends the two messages, saves and starts the turn.
    std::expected<void, CompanionExecutionError> startRun(Session& session, const QString& model, const QString& text);
    // The harness prompt of a turn: the client's text alone when the harness resumes its own
    // session or nothing came before; otherwise the newest earlier messages that fit in the
    // harness's argument, then "\n\nUser: " and the text.
    static QString harnessPrompt(const QList<Message>& earlier, const QString& text, const MacHarnessRoute& route,
                                 bool resumes);
    void applyEvent(const QString& id, uint64_t serial, const HarnessEvent& event);
    void endRun(const QString& id, uint64_t serial, const HarnessRunOutcome& outcome);
    // Records the failure of a run (its code in `failures` and on the assistant message), then
    // finishes it.
    void failRun(const QString& id, const QString& code);
    // Makes the session idle and answers the requests waiting for the run: with the assistant
    // message, or with the failure's code (409 for a cancelled run, 502 otherwise).
    void finishRun(const QString& id, const std::optional<QString>& failure);
    // Saves the changes of running turns now, or once a second has passed since the last save.
    void saveSoon();
    void flushRunChanges();

    // The event stream (CompanionAgentRuntimeAPI.cpp).
    void publish(const QString& type, const QJsonObject& properties);
    void publishSession(const QString& type, const Session& session);
    void publishMessage(const Session& session, const Message& message);
    void publishPart(const Session& session, const Message& message, const QJsonObject& part);
    void publishStatus(const QString& id);
    QJsonObject textPart(const Session& session, const Message& message) const;
    QJsonObject reasoningPart(const Session& session, const Message& message) const;
    QJsonObject toolPart(const Session& session, const Message& message, const Tool& tool) const;

    Options m_options;
    std::shared_ptr<WallClock> m_wallClock;
    QString m_storeFile;
    std::unique_ptr<SerialQueue> m_queue;

    QHash<QString, Session> m_sessions;   // by session id
    QHash<QString, std::shared_ptr<Run>> m_tasks; // the run in progress of each busy session
    QHash<QString, QString> m_failures;   // the failure code of each session's last failed run
    QList<CompanionChunkWriter> m_subscribers;
    uint64_t m_nextSerial = 1;
    std::optional<Clock::TimePoint> m_lastSave;
    TaskHandle m_pendingSave;
};

} // namespace pindrel
