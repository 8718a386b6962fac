#pragma once

#include "companion/CompanionHTTPRequest.h"
#include "companion/CompanionHTTPResponse.h"
#include "harness/AIModelOption.h"
#include "harness/HarnessRunner.h"
#include "psp/PSPHostRecords.h"
#include "psp/PSPRecords.h"
#include "psp/PSPStateFile.h"
#include "psp/PSPUSBExchange.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace pindrel {

class HarnessCatalog;
class HarnessEvent;

// The handheld gateway's service: the paired devices, conversations and runs it keeps in
// "psp/state.json" under the support folder, the pairings in progress, the model routes it offers,
// and the runs it executes on a harness runner of its own once the host user has approved them.
//
// All of its state lives on one serial queue, "com.pindrel.psp.sessions": every API request, every
// host-side operation and every harness event and completion is handled there, one at a time. The
// host side calls in from the main thread: the lists, stop(), submitUSB() and usbResponse() wait
// for the queue; decide(), revoke() and refreshModels() return at once. The change callback is
// called on the queue and must not wait for the main thread.
class PSPService : public std::enable_shared_from_this<PSPService> {
public:
    using Device = PSPDevice;
    using Message = PSPMessage;
    using Conversation = PSPConversation;
    using Event = PSPEvent;
    using Run = PSPRun;
    using State = PSPState;
    using Pair = PSPPair;

    using RunCompletion = std::function<void(HarnessRunOutcome)>;
    // Executes an approved run instead of the runner (no live events, no cancellation): the chat id,
    // the model option, the prompt, the conversation's harness session and the completion.
    using Executor = std::function<void(const QUuid& chatID, const AIModelOption& option, const QString& prompt,
                                        const std::optional<QString>& nativeSessionID, RunCompletion completion)>;

    struct Options {
        // The runner of approved runs; null: a new runner with all its defaults.
        std::shared_ptr<HarnessRunner> runner;
        // The routes offered; empty: the placeholder option of every installed harness.
        QList<AIModelOption> initialOptions;
        Executor executor;
        // Wall time of dates, expiries and rate windows; null: the system's calendar.
        std::shared_ptr<WallClock> wallClock;
        // Where refreshModels() asks for the models; null: the shared catalog.
        HarnessCatalog* catalog = nullptr;
    };

    // Loads "psp/state.json" (an unreadable file is moved aside), marks runs that were live when the
    // process ended as interrupted, and saves. Never fails.
    static std::shared_ptr<PSPService> create(const QString& supportFolder, const QString& workspaceFolder,
                                              Options options);
    static std::shared_ptr<PSPService> create(const QString& supportFolder, const QString& workspaceFolder);
    ~PSPService();
    PSPService(const PSPService&) = delete;
    PSPService& operator=(const PSPService&) = delete;

    const QString& supportFolder() const { return m_supportFolder; }
    const QString& workspaceFolder() const { return m_workspaceFolder; }
    const QString& stateFile() const { return m_stateFile; }

    // Called on the service queue after changes the host's screens show. Assignable at any time.
    void setOnChange(std::function<void()> onChange);

    // Answers one request of the handheld API under "/psp/v1/" from the client at `peer` (its IPv4
    // address; empty counts as "local"). Returns at once; the request is handled on the service queue
    // and `respond` is called there with the answer, a JSON object.
    using Responder = std::function<void(CompanionHTTPResponse)>;
    void handle(const CompanionHTTPRequest& request, const QString& peer, Responder respond);

    // Host decisions, by the ids notices() gives out. Returns at once.
    void decide(const QString& approvalID, bool approve);

    // The decisions waiting for the user: pairings first, then prompts and cancel requests.
    QList<PSPHostNotice> notices();
    // The unexpired paired devices as (id, name), by name.
    QList<std::pair<QString, QString>> devices();
    // The available routes a memory-stick prompt may use, by route id.
    QList<PSPUSBRoute> usbRoutes();
    // Stores a memory-stick prompt as a run waiting for approval and returns its id; a repeat of the
    // same request gives the same run. Nothing for a refused or conflicting request or a failed save.
    std::optional<QString> submitUSB(const PSPUSBExchange::Request& request, const QString& routeID);
    // The answer for a memory-stick request as its run stands now; nothing for an unknown request.
    std::optional<PSPUSBExchange::Response> usbResponse(const QString& requestID);
    // Asks the model catalog again (off the queue) and offers its available routes.
    void refreshModels();
    // Withdraws a device: its waiting runs are denied, its running runs cancelled. Returns at once.
    void revoke(const QString& deviceID);
    // The gateway is switched off: pairings are dropped, waiting network prompts denied and running
    // ones cancelled; memory-stick runs go on.
    void stop();

    // Whether the state file could be used; false only after a failed load that could not move the
    // file aside.
    bool storageHealthy();
    // A copy of the whole state as it stands on the queue, for inspection.
    State snapshot();

    // The limits the service keeps.
    static constexpr int eventsPerRun = 256;
    static constexpr int eventCharacters = 384;
    static constexpr int outputCharacters = 262'144;
    static constexpr int runLimit = 5'000;
    static constexpr int conversationLimit = 5'000;
    // Finished runs keep their whole log while they are among the newest 100; older ones keep one
    // poll page of it (a client that still reads from further back is told to reset).
    static constexpr int fullLogRuns = 100;
    static constexpr int pollPageEvents = 8;
    // What a conversation keeps of its history: what the next prompt's transcript reads.
    static constexpr int transcriptMessages = 12;
    // What the poll of a run shows of its answer, and what the memory-stick answer holds.
    static constexpr int snapshotCharacters = 2'048;
    static constexpr int usbTextBytes = 4'096;

    // Adds `text` to a run's log as events of at most 384 characters, numbered on from `lastSeq`,
    // and keeps the newest 256. Empty text adds nothing.
    static void appendEvents(Run& run, const QString& kind, const QString& text);
    // What a finished run keeps of its answer: the end the poll shows for a device's run, the
    // beginning the memory-stick answer holds for a memory-stick run.
    static QString keptOutput(const Run& run);
    // Cuts the logs of the finished runs beyond the newest 100 to their last 8 events.
    static void compactFinishedRuns(State& state);
    // The new part of a streamed answer: what `answer` (cut to the output limit) adds to `previous`,
    // compared by code points; the whole cut answer when it does not continue `previous`.
    struct AnswerUpdate {
        QString output;
        QString added;
    };
    static AnswerUpdate answerUpdate(const QString& previous, QStringView answer);
    // The prompt a run without a harness session starts with: the newest earlier messages (at most
    // 12) that fit in one command-line argument of the harness, then "User: " and the prompt.
    static QString transcript(const QList<Message>& earlier, const QString& prompt, const AIModelOption& option);

private:
    PSPService(const QString& supportFolder, const QString& workspaceFolder, Options options);

    // Everything below runs on the queue.
    // The API (PSPServiceAPI.cpp).
    CompanionHTTPResponse dispatch(const CompanionHTTPRequest& request, const QString& peer);
    bool rateAllowed(const QString& peer);
    std::optional<QString> authenticate(const CompanionHTTPRequest& request) const;
    CompanionHTTPResponse startPairing(const std::optional<QJsonObject>& body, const QString& peer);
    CompanionHTTPResponse confirmPairing(const std::optional<QJsonObject>& body);
    CompanionHTTPResponse listModels(qint64 cursor) const;
    CompanionHTTPResponse listApps(qint64 cursor) const;
    CompanionHTTPResponse listConversations(const QString& device, qint64 cursor) const;
    CompanionHTTPResponse createConversation(const QString& device, const std::optional<QJsonObject>& body);
    CompanionHTTPResponse listRuns(const QString& device, qint64 cursor) const;
    CompanionHTTPResponse conversationDetail(const Conversation& conversation) const;
    CompanionHTTPResponse postMessage(const QString& device, QString conversationID, const std::optional<QJsonObject>& body);
    CompanionHTTPResponse pollRun(const Run& run, qint64 cursor) const;
    CompanionHTTPResponse cancelRun(QString runID);

    void load();
    bool persist();
    void append(const QString& runID, const QString& kind, const QString& text);
    void notifyChange();
    PSPDate now() const;
    void launch(const QString& runID);
    void finish(const QString& runID, const QString& state, const QString& text);
    void revokeOwner(const QString& owner);
    // Denies the waiting runs that `matches` picks with `denial` and cancels the harness of its
    // running ones.
    void endLiveRuns(const std::function<bool(const Run&)>& matches, const QString& denial);
    void cancelHarness(const Run& run);
    void handleEvent(const QString& runID, const HarnessEvent& event);
    void handleCompletion(const QString& runID, const Conversation& atLaunch, const HarnessRunOutcome& outcome);
    // Makes room for one more run (and, for a memory-stick prompt, one more conversation) by
    // removing the runs that finished longest ago. False when the live runs alone fill the limit.
    bool makeRoomForRun(bool withConversation);
    void removeRun(const QString& runID);

    // Runs `f` on the queue and waits for it; `fallback` when the queue no longer runs.
    template <class F, class R>
    R onQueue(F&& f, R fallback)
    {
        auto result = m_queue->trySync(std::forward<F>(f));
        return result ? R(std::move(*result)) : fallback;
    }

    const QString m_supportFolder;
    const QString m_workspaceFolder;
    const QString m_stateFile;
    PSPStateEncoder m_encoder;
    std::shared_ptr<SerialQueue> m_queue;
    std::shared_ptr<HarnessRunner> m_runner;
    Executor m_executor;
    std::shared_ptr<WallClock> m_wallClock;
    HarnessCatalog* m_catalog = nullptr;

    State m_state;
    QHash<QString, Pair> m_pairs;
    QList<AIModelOption> m_options;
    struct Attempts {
        PSPDate first;
        int count = 0;
    };
    QHash<QString, Attempts> m_attempts;
    bool m_storageHealthy = true;

    std::mutex m_onChangeMutex;
    std::function<void()> m_onChange;
};

} // namespace pindrel
