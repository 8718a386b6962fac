#pragma once

#include "common/HarnessKind.h"
#include "decoding/OpenCodeLiveTransport.h"
#include "harness/HarnessProcess.h"
#include "harness/HarnessProcessBuilder.h"
#include "harness/HarnessRunFailure.h"
#include "harness/HarnessRunResult.h"
#include "harness/HarnessTimeoutPolicy.h"
#include "platform/Clock.h"

#include <QHash>
#include <QMetaObject>
#include <QString>
#include <QUuid>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace pindrel {

class HarnessEvent;
class OpenCodeManagedServer;
class SerialQueue;
class Subprocess;
class WorkspaceWriterCoordinator;

// One turn as the caller asks for it.
struct HarnessRunRequest {
    QUuid chatID;
    HarnessKind harness = HarnessKind::pi;
    QString prompt;
    std::optional<QString> modelID;
    std::optional<QString> nativeSessionID; // the harness's own session to resume
    QString workspaceFolder;                // "<support>/workspace", or a replica of the shared workspace
    QString supportFolder;
};

using HarnessRunOutcome = std::expected<HarnessRunResult, HarnessRunFailure>;

// Runs one turn of a coding-agent harness per chat: admits at most one turn per chat, takes the
// workspace writer lease (not for Ollama), builds and launches the sandboxed harness, decodes its
// output into events relayed to the caller, stops silent or overlong turns with the watchdog, and
// ends every turn with exactly one completion: a result or a failure.
//
// OpenCode turns of a runner without a process factory and without an executable override go through
// a local OpenCode server (`opencode serve` under the same sandbox) instead of a one-shot process: the
// runner keeps one server per chat, reuses it for the chat's next turn while its folder and its
// configuration are unchanged, keeps at most two idle servers and stops a server that has been idle for
// the idle limit (300 s). The turn talks to its server through OpenCodeLiveTransport.
//
// Threads: each turn's body blocks a thread of its own for the whole turn; each output pipe has a
// reader thread; everything else of a turn (events, output chunks, the watchdog, the result and the
// completion) runs on the turn's serial queue "com.pindrel.harness.events.<CHAT-UUID>". run(),
// cancel() and shutdown() may be called from any thread.
class HarnessRunner : public std::enable_shared_from_this<HarnessRunner> {
public:
    using EventHandler = std::function<void(const HarnessEvent&)>;
    using Completion = std::function<void(HarnessRunOutcome)>;
    // Builds the process of a turn instead of the process builder (tests, embedders). Receives the
    // request with the native id the runner chose as its session id.
    using ProcessFactory = std::function<std::expected<HarnessProcess, HarnessRunFailure>(const HarnessRunRequest&)>;

    struct Options {
        HarnessTimeoutPolicy timeouts;
        ProcessFactory processFactory;
        // Executable lookup, bundled OpenCode 2, sandbox helper path and so on.
        HarnessProcessBuilder::Options builder;
        // The workspace coordinator; null: the process-wide one.
        WorkspaceWriterCoordinator* coordinator = nullptr;
        // The monotonic clock of the watchdog and the relay; null: the system clock.
        std::shared_ptr<Clock> clock;
        // The wait between SIGTERM and SIGKILL when a turn's process tree is stopped.
        std::chrono::milliseconds killGrace = std::chrono::seconds(2);
        // How long the result waits for the output readers after the process has exited.
        std::chrono::milliseconds readerGrace = std::chrono::seconds(3);
        // The time limits of every request to a local OpenCode server.
        OpenCodeLiveTransport::Limits openCodeLimits;
        // How long an OpenCode server may stay idle after a successful turn, measured on `clock`.
        std::chrono::milliseconds openCodeIdleLimit = std::chrono::seconds(300);
    };

    // Registers for the application's termination (QCoreApplication::aboutToQuit, delivered
    // directly on the quitting thread), which stops every child process of the runner.
    static std::shared_ptr<HarnessRunner> create(Options options);
    static std::shared_ptr<HarnessRunner> create();
    // With all four limits equal to `timeout`.
    static std::shared_ptr<HarnessRunner> create(HarnessTimeoutPolicy::Duration timeout, HarnessProcessBuilder::Options builder);

    ~HarnessRunner();
    HarnessRunner(const HarnessRunner&) = delete;
    HarnessRunner& operator=(const HarnessRunner&) = delete;

    // Starts a turn and returns at once. `completion` is called exactly once: synchronously, before
    // run() returns, with launchFailed("This chat is already running.") when the chat already has a
    // turn in this runner; otherwise on the turn's queue, after the last event, once the chat's entry
    // and lease are released (so it may start the next turn of the chat at once).
    void run(const HarnessRunRequest& request, EventHandler onEvent, Completion completion);

    // Stops the chat's turn (its whole process tree); the turn then ends with the cancelled error.
    // A chat without a turn is ignored.
    void cancel(const QUuid& chatID);

    // Cancels every turn of this runner and stops their processes and every OpenCode server it keeps.
    // The runner accepts new turns afterwards.
    void shutdown();

    // True until every turn started here has given back its chat's entry and its workspace lease: only
    // then has no turn's thread anything more to do with the coordinator. The completion may still be
    // on its way.
    bool hasTurns() const;

    // True when executables or processes are injected (discovery of models is then skipped).
    bool usesInjectedExecutables() const;
    // The harnesses this runner can start, in declaration order (see HarnessProcessBuilder). Any thread.
    QList<HarnessKind> availableHarnesses() const { return m_builder.availableHarnesses(); }

    const HarnessTimeoutPolicy& timeouts() const { return m_options.timeouts; }

    // The model id named in failure messages: the requested one when present and not empty; for
    // OpenCode else the "model" of the seeded OpenCode configuration; else the requested one.
    static std::optional<QString> reportedModelID(HarnessKind harness, const std::optional<QString>& requested,
                                                  const QString& supportFolder);

    struct Control;
    struct Turn;

private:
    explicit HarnessRunner(Options options);

    // The steps of a turn, in order, on the turn's own thread (see body()).
    void body(std::shared_ptr<Turn> turn);
    // Makes the turn's queue and relay and chooses its session id.
    void open(Turn& turn);
    // Takes the workspace lease (not for Ollama).
    std::expected<void, HarnessRunFailure> admit(Turn& turn);
    // The process description, from the process factory or the process builder.
    std::expected<HarnessProcess, HarnessRunFailure> build(const Turn& turn);
    // Starts the process (or gets the chat's OpenCode server) and arms the decoder and the watchdog.
    std::expected<void, HarnessRunFailure> launch(const std::shared_ptr<Turn>& turn, const HarnessProcess& built);
    // Feeds standard input and starts the output readers, or attaches to the server.
    void read(const std::shared_ptr<Turn>& turn, const HarnessProcess& built);
    // Blocks until the process (or the server turn) has ended and its output has been read.
    std::optional<ExitStatus> wait(Turn& turn);
    // Decides the outcome on the queue and delivers it.
    void conclude(const std::shared_ptr<Turn>& turn, const std::optional<ExitStatus>& status);
    // Gives the lease and the chat's entry back, then calls the completion on the queue.
    void deliver(const std::shared_ptr<Turn>& turn, HarnessRunOutcome outcome);

    // Parts of the steps.
    std::expected<std::shared_ptr<OpenCodeManagedServer>, QString> startServer(const Turn& turn, const HarnessProcess& built);
    void registerProcess(const Turn& turn);
    void arm(const std::shared_ptr<Turn>& turn);
    // One chunk of the process's output, on the queue.
    void takeOutput(Turn& turn, const QByteArray& chunk, bool isStdout);
    // The turn's result once its process has ended, on the queue.
    HarnessRunOutcome outcomeOf(Turn& turn, const std::optional<ExitStatus>& status);

    void finish(const QUuid& chatID, const std::shared_ptr<Control>& control);
    bool isCancelled(const std::shared_ptr<Control>& control);
    // Stops a turn that was silent or ran too long; runs on the turn's queue every check interval.
    void watchdogTick(Turn& turn, const HarnessTimeoutPolicy& limits);
    void terminate(const std::shared_ptr<Subprocess>& process) const;
    WorkspaceWriterCoordinator& coordinator() const;
    bool isServerTurn(HarnessKind harness) const;
    // The chat's running server when its configuration is unchanged, else a new one launched from
    // `process` (a server that is replaced is stopped).
    std::expected<std::shared_ptr<OpenCodeManagedServer>, QString>
    acquireOpenCodeServer(const QUuid& chatID, const HarnessProcess& process, const QString& password);
    // Hands the server back after a turn: `keep` (a successful turn) lets it stay for the chat's next
    // turn; then only the two most recently used idle servers stay, and the idle check is scheduled.
    void releaseOpenCodeServer(const QUuid& chatID, const std::shared_ptr<OpenCodeManagedServer>& server, bool keep);
    void checkIdleServer(const QUuid& chatID, const std::shared_ptr<OpenCodeManagedServer>& server);
    // A server turn's body from the launch on.
    void connectServer(const std::shared_ptr<Turn>& turn, int64_t port);

    Options m_options;
    HarnessProcessBuilder m_builder;
    mutable std::mutex m_mutex;
    QHash<QUuid, std::shared_ptr<Control>> m_runs;
    QHash<QUuid, std::shared_ptr<OpenCodeManagedServer>> m_openCodeServers; // guarded by m_mutex
    std::shared_ptr<SerialQueue> m_idleChecks; // created with the first kept server; guarded by m_mutex
    QMetaObject::Connection m_terminationObserver;
};

} // namespace pindrel
