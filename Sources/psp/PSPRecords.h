#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

namespace pindrel {

// A point in time as the PSP state file keeps it: seconds since 2001-01-01 00:00:00 UTC, with a
// fraction. Kept as that number so a value read from the file is written back unchanged.
struct PSPDate {
    double seconds = 0;

    static PSPDate fromTimePoint(std::chrono::system_clock::time_point time);
    std::chrono::system_clock::time_point timePoint() const;
    PSPDate adding(double moreSeconds) const { return PSPDate{seconds + moreSeconds}; }

    auto operator<=>(const PSPDate&) const = default;
};

// The fixed owner of conversations and runs that arrived as files on a memory stick. No device
// authenticates as it (device ids are UUIDs).
inline const QString pspUSBOwner = QStringLiteral("usb-local");

// The states of a run. "waiting_approval" and "running" are live; the other five are final.
namespace PSPRunState {
inline const QString waitingApproval = QStringLiteral("waiting_approval");
inline const QString running = QStringLiteral("running");
inline const QString completed = QStringLiteral("completed");
inline const QString failed = QStringLiteral("failed");
inline const QString denied = QStringLiteral("denied");
inline const QString cancelled = QStringLiteral("cancelled");
inline const QString interrupted = QStringLiteral("interrupted");

inline bool isLive(const QString& state) { return state == waitingApproval || state == running; }
} // namespace PSPRunState

// The kinds of a run's events.
namespace PSPEventKind {
inline const QString phase = QStringLiteral("phase");
inline const QString text = QStringLiteral("text");
inline const QString tool = QStringLiteral("tool");
inline const QString error = QStringLiteral("error");
} // namespace PSPEventKind

// One paired handheld. Its id is the id of the pairing that created it; only the digest of its
// bearer token is kept. Past `expiresAt` it no longer authenticates, but the record stays.
struct PSPDevice {
    QString id;
    QString name;
    QString tokenHash;
    PSPDate expiresAt;

    bool operator==(const PSPDevice&) const = default;
};

// One entry of a conversation's transcript: role "user" (a prompt a run started with) or
// "assistant" (the answer of a completed run).
struct PSPMessage {
    QString role;
    QString text;

    bool operator==(const PSPMessage&) const = default;
};

// One chat thread of one owner on one model route. Its id is also the chat id its runs use on the
// harness runner.
struct PSPConversation {
    QString id;
    QString owner;
    QString label;
    QString route;
    std::optional<QString> nativeID;  // the harness's own session, resumed by the next run
    QList<PSPMessage> messages;
    std::optional<QString> activeRun; // the run waiting for approval or running, if any
    std::optional<PSPDate> updatedAt; // made, or a run last started; listings sort by it

    bool operator==(const PSPConversation&) const = default;
};

// One entry of a run's event log. `seq` counts every event ever appended to the run, from 1.
struct PSPEvent {
    int64_t seq = 0;
    QString kind;
    QString text; // at most 384 user-perceived characters

    bool operator==(const PSPEvent&) const = default;
};

// One prompt and its execution.
struct PSPRun {
    QString id;
    QString conversation;
    QString owner;
    QString requestID; // the client's request id; a repeat is answered from this run
    QString prompt;
    QString state;
    bool cancelRequested = false; // the client asked to cancel while running; the host has to agree
    QList<PSPEvent> events;       // the newest events, oldest first, at most 256
    int64_t lastSeq = 0;          // the seq of the newest event ever appended
    QString output;               // the answer so far, or what a finished run keeps of it
    std::optional<PSPDate> endedAt; // when the run reached its final state; the oldest are pruned first

    bool operator==(const PSPRun&) const = default;
};

// Everything the service keeps across restarts, saved whole as "psp/state.json".
struct PSPState {
    QHash<QString, PSPDevice> devices;
    QHash<QString, PSPConversation> conversations;
    QHash<QString, PSPRun> runs;
    // "<owner>:<requestId>" of a conversation-creation request -> the conversation it made.
    QHash<QString, QString> creations;

    bool operator==(const PSPState&) const = default;
};

// A pairing in progress (memory only).
struct PSPPair {
    QString id;
    QString secretHash;
    QString name;
    QString code;    // the six digits the host compares with the handheld
    PSPDate expires; // 120 seconds after the request
    bool approved = false;
};

} // namespace pindrel
