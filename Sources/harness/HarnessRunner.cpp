/*
 * Runs harness turns, at most one per chat: run() registers the chat's Control and starts a thread
 * that opens a serial queue for the turn, takes a workspace lease except for Ollama, builds and
 * launches a process or an OpenCode server, reads its output, waits and delivers the outcome
 * through that queue. The runner's mutex guards the turn map, every Control and the server map;
 * once the queue exists, a turn's onQueue part is touched only by tasks on it. OpenCode servers
 * are kept per chat for reuse and stopped after a failed turn, when surplus or when idle.
 */
#include "harness/HarnessRunner.h"

#include "decoding/HarnessEvent.h"
#include "decoding/HarnessEventRelay.h"
#include "decoding/HarnessStreamDecoder.h"
#include "decoding/OpenCodeLiveTransport.h"
#include "harness/OpenCodeManagedServer.h"
#include "platform/ProcessTree.h"
#include "platform/SecureRandom.h"
#include "platform/SerialQueue.h"
#include "platform/Subprocess.h"
#include "platform/UniqueFd.h"
#include "workspace/WorkspaceWriterCoordinator.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <condition_variable>
#include <unistd.h>

namespace pindrel {

namespace {

// Bytes of standard error kept per turn (256 KiB); older bytes are dropped from the front as new
// ones arrive.
constexpr qsizetype kStderrLimit = 262144;

// Whole seconds, as the failure messages give them.
int64_t wholeSeconds(HarnessTimeoutPolicy::Duration duration)
{
    // duration_cast truncates, so a limit of 1.9 s is reported as 1 second.
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

bool isSessionHarness(HarnessKind harness)
{
    // The harnesses that get a generated session id in open() when the caller supplies none.
    return harness == HarnessKind::pi || harness == HarnessKind::hermes || harness == HarnessKind::claude;
}

QString ifBlank(const QString& text, const QString& fallback)
{
    // Only whitespace counts as blank, but the text is returned untrimmed when it is kept.
    return text.trimmed().isEmpty() ? fallback : text;
}

// Counts the output readers still running, so the result can wait for them a bounded time.
class ReaderGroup {
public:
    // Called before the reader thread is started, so waitFor cannot see a count of zero while a
    // reader is about to begin.
    void enter()
    {
        std::lock_guard lock(m_mutex);
        ++m_count;
    }
    void leave()
    {
        {
            std::lock_guard lock(m_mutex);
            --m_count;
        }
        // Notifies after the lock is released, so a woken waiter can take it at once.
        m_done.notify_all();
    }
    void waitFor(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        // Returns when the count reaches zero or at the timeout, whichever comes first; a reader
        // still blocked past the timeout keeps running and is simply not waited for.
        m_done.wait_for(lock, timeout, [&] { return m_count == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    int m_count = 0;
};

// Signalled when a server turn is over: its transport finished or its server process ended.
class DoneSignal {
public:
    // Latches: a signal given before wait() is not lost, and signalling twice is harmless, which
    // matters because both the transport and the server's exit can signal one turn.
    void signal()
    {
        {
            std::lock_guard lock(m_mutex);
            m_signalled = true;
        }
        m_done.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [&] { return m_signalled; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_signalled = false;
};

} // namespace

// Shared by the runner's map and the turn; it is how cancel() and shutdown() reach a turn from
// other threads.
struct HarnessRunner::Control {
    // Guarded by the runner's mutex.
    std::shared_ptr<Subprocess> process;
    // Set by cancel() or shutdown(); admit, build, wait and outcomeOf check it, and the outcome
    // reports cancellation ahead of every other failure.
    bool cancelled = false;
};

// One turn. Its parts differ in who may touch them:
// - fixed: set on the turn's own thread before any other thread can see them, then only read;
// - handles: safe from any thread, each guarding itself;
// - `onQueue`: touched only by tasks on the turn's queue.
struct HarnessRunner::Turn {
    // Fixed.
    HarnessRunRequest request;
    // Never empty: run() puts a no-op handler in place of a missing one.
    EventHandler onEvent;
    std::shared_ptr<Control> control; // its fields are guarded by the runner's mutex
    std::shared_ptr<SerialQueue> queue;
    bool serverTurn = false;
    std::optional<QString> nativeID; // the session id the harness runs with
    std::optional<QString> lease;    // the workspace lease, given back when the turn ends
    // Set at the launch, before a reader, the watchdog or the server's callbacks can run.
    std::shared_ptr<Subprocess> process;
    std::shared_ptr<OpenCodeManagedServer> server; // a server turn's server

    // Handles.
    std::shared_ptr<ReaderGroup> readers = std::make_shared<ReaderGroup>();
    std::shared_ptr<DoneSignal> serverDone = std::make_shared<DoneSignal>();
    // The repeating check scheduled by arm(); cancelled in wait() once the process or server turn
    // has ended.
    TaskHandle watchdog;

    // Queue-owned.
    struct OnQueue {
        Completion completion;
        std::unique_ptr<HarnessEventRelay> relay;
        std::unique_ptr<HarnessStreamDecoder> decoder;
        std::unique_ptr<OpenCodeLiveTransport> transport; // a server turn's client
        // Start of the turn and time of the last decoded event; the watchdog measures run time
        // from the first and silence from the second.
        Clock::TimePoint startedAt;
        Clock::TimePoint lastActivity;
        // False until the first event, and while it is false the startup limit applies instead of
        // the idle limit.
        bool activitySeen = false;
        // The first watchdog failure; once set, later ticks do nothing, and it outranks output and
        // exit-status failures in the outcome.
        std::optional<HarnessRunnerError> watchdogError;
        bool outputErrorStop = false; // the output reported an error and the process is being stopped
        bool finished = false;        // the outcome is decided; later output is dropped
        QByteArray stderrBuffer;      // the newest standard error output, at most kStderrLimit bytes
        // Set when the transport finished without error, that is when the server's session went
        // idle with the answer complete.
        bool serverTurnCompleted = false;
        // The transport's failure text; it fails a server turn even when the decoder saw no error.
        std::optional<QString> transportError;
    } onQueue;
};

// Built through shared_ptr because run() and the server callbacks rely on shared_from_this and
// weak_from_this.
std::shared_ptr<HarnessRunner> HarnessRunner::create(Options options)
{
    std::shared_ptr<HarnessRunner> runner(new HarnessRunner(std::move(options)));
    // With an application object, quitting stops every process; the weak pointer keeps the
    // connection from holding the runner alive.
    if (auto* app = QCoreApplication::instance()) {
        std::weak_ptr<HarnessRunner> weak = runner;
        runner->m_terminationObserver = QObject::connect(app, &QCoreApplication::aboutToQuit, [weak] {
            if (auto strong = weak.lock())
                strong->shutdown();
        });
    }
    return runner;
}

std::shared_ptr<HarnessRunner> HarnessRunner::create()
{
    return create(Options{});
}

std::shared_ptr<HarnessRunner> HarnessRunner::create(HarnessTimeoutPolicy::Duration timeout,
                                                     HarnessProcessBuilder::Options builder)
{
    Options options;
    // The one timeout is used for every limit of the policy, checked every 500 ms.
    options.timeouts = HarnessTimeoutPolicy{timeout, timeout, timeout, timeout, std::chrono::milliseconds(500)};
    options.builder = std::move(builder);
    return create(std::move(options));
}

HarnessRunner::HarnessRunner(Options options)
    : m_options(std::move(options))
    , m_builder(m_options.builder)
{
    // Falls back to the system clock, so every later clock use dereferences it without a check.
    if (!m_options.clock)
        m_options.clock = Clock::system();
}

HarnessRunner::~HarnessRunner()
{
    // Disconnects first so the quit signal can no longer reach this runner, then stops every
    // remaining process and server.
    QObject::disconnect(m_terminationObserver);
    shutdown();
}

bool HarnessRunner::usesInjectedExecutables() const
{
    // Either injection also makes OpenCode run as a plain process rather than a server (see
    // isServerTurn).
    return static_cast<bool>(m_options.processFactory) || m_builder.hasExecutableOverride();
}

WorkspaceWriterCoordinator& HarnessRunner::coordinator() const
{
    // The shared coordinator unless one was injected.
    return m_options.coordinator ? *m_options.coordinator : WorkspaceWriterCoordinator::shared();
}

void HarnessRunner::terminate(const std::shared_ptr<Subprocess>& process) const
{
    // Stops the process and its children, passing the configured grace period to
    // terminateProcessTree.
    terminateProcessTree(process, m_options.killGrace);
}

// Admits one turn per chat id: a second run for a chat still in m_runs fails through its
// completion on the caller's thread before run() returns; otherwise the turn runs on a detached
// thread and the completion comes later on the turn's queue.
void HarnessRunner::run(const HarnessRunRequest& request, EventHandler onEvent, Completion completion)
{
    auto control = std::make_shared<Control>();
    {
        std::lock_guard lock(m_mutex);
        if (m_runs.contains(request.chatID)) {
            // Called outside the lock, on the caller's thread, before run() returns.
            control.reset();
        } else {
            m_runs.insert(request.chatID, control);
        }
    }
    if (!control) {
        if (completion)
            completion(std::unexpected(HarnessRunFailure(HarnessRunnerError::launchFailed(QStringLiteral("This chat is already running.")))));
        return;
    }

    auto turn = std::make_shared<Turn>();
    turn->request = request;
    // Later code calls onEvent without checking it, so a missing handler becomes a no-op.
    turn->onEvent = onEvent ? std::move(onEvent) : EventHandler([](const HarnessEvent&) {});
    turn->onQueue.completion = std::move(completion);
    turn->control = control;

    // The thread holds a strong reference, so the runner lives at least until the turn's body
    // returns.
    std::shared_ptr<HarnessRunner> self = shared_from_this();
    runDetached(QStringLiteral("harness.run"), [self, turn] { self->body(turn); });
}

// Runs on the turn's queue every checkInterval. The silence allowed follows the phase: the tool
// limit while the decoder reports a tool in use, the idle limit after the first event, the startup
// limit before it. The maximum is checked first, so a run past it fails with runLimit even if
// events keep coming. Example: startup 60 s and no event for 61 s gives noActivity reporting 60
// seconds.
void HarnessRunner::watchdogTick(Turn& turn, const HarnessTimeoutPolicy& limits)
{
    auto& state = turn.onQueue;
    // Nothing to do once the process has ended, a stop is already under way, or the turn was
    // cancelled, so a first failure is never replaced by a later one.
    if (!turn.process->isRunning() || state.watchdogError || state.outputErrorStop || isCancelled(turn.control))
        return;
    const auto now = turn.queue->clock().now();
    const auto silence = state.decoder->isUsingTool() ? limits.tool : (state.activitySeen ? limits.idle : limits.startup);
    if (limits.maximum <= now - state.startedAt) {
        state.watchdogError = HarnessRunnerError::runLimit(turn.request.harness, wholeSeconds(limits.maximum));
    } else if (silence <= now - state.lastActivity) {
        state.watchdogError = HarnessRunnerError::noActivity(turn.request.harness, wholeSeconds(silence), state.decoder->phase());
    }
    // Stopping the process lets wait() return; the stored error then decides the outcome.
    if (state.watchdogError)
        terminate(turn.process);
}

// Reads the flag under the mutex because cancel() and shutdown() write it from other threads.
bool HarnessRunner::isCancelled(const std::shared_ptr<Control>& control)
{
    std::lock_guard lock(m_mutex);
    return control->cancelled;
}

// Compares the Control so that only this turn's own entry is erased, never one that a later run()
// inserted for the same chat.
void HarnessRunner::finish(const QUuid& chatID, const std::shared_ptr<Control>& control)
{
    std::lock_guard lock(m_mutex);
    auto it = m_runs.find(chatID);
    if (it != m_runs.end() && it.value() == control)
        m_runs.erase(it);
}

// Marks the chat's turn cancelled and stops its process if one is registered; a turn not yet
// launched sees the flag at its next check in admit, build or wait. An unknown chat id is ignored.
void HarnessRunner::cancel(const QUuid& chatID)
{
    std::shared_ptr<Subprocess> process;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_runs.find(chatID);
        if (it == m_runs.end())
            return;
        it.value()->cancelled = true;
        process = it.value()->process;
    }
    // The process is stopped only after the lock is released, so the mutex is not held while
    // terminating.
    if (process)
        terminate(process);
}

// Cancels every turn and stops every turn process and every kept OpenCode server; the add helper
// skips duplicates, so a server process that is also a turn's process is terminated once. The
// server map is emptied so no server is reused afterwards.
void HarnessRunner::shutdown()
{
    std::vector<std::shared_ptr<Subprocess>> processes;
    auto add = [&](const std::shared_ptr<Subprocess>& process) {
        if (process && std::find(processes.begin(), processes.end(), process) == processes.end())
            processes.push_back(process);
    };
    {
        std::lock_guard lock(m_mutex);
        for (const auto& control : std::as_const(m_runs)) {
            control->cancelled = true;
            add(control->process);
        }
        for (const auto& server : std::as_const(m_openCodeServers))
            add(server->process());
        m_openCodeServers.clear();
    }
    for (const auto& process : processes)
        terminate(process);
}

bool HarnessRunner::hasTurns() const
{
    std::lock_guard lock(m_mutex);
    return !m_runs.isEmpty();
}

// The model named in failure reports: the requested id when it is non-empty; for OpenCode
// otherwise the "model" string of its configuration file below the support folder, or nullopt when
// that file cannot be opened, is not a JSON object or has no such string. Other harnesses get the
// request back unchanged, which may be an empty string.
std::optional<QString> HarnessRunner::reportedModelID(HarnessKind harness, const std::optional<QString>& requested,
                                                      const QString& supportFolder)
{
    if (requested && !requested->isEmpty())
        return requested;
    if (harness == HarnessKind::openCode) {
        QFile file(supportFolder + QStringLiteral("/harness/opencode-config/opencode/opencode.json"));
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
        if (!document.isObject())
            return std::nullopt;
        const QJsonValue model = document.object().value(QStringLiteral("model"));
        if (!model.isString())
            return std::nullopt;
        return model.toString();
    }
    return requested;
}

// A turn, from its admission to its completion, on a thread of its own. Each step either hands the
// next one what it made or ends the turn with a failure.
void HarnessRunner::body(std::shared_ptr<Turn> turn)
{
    setCurrentThreadName(QStringLiteral("harness.run"));
    // open() comes first because it creates the queue and relay that deliver() posts to, even for
    // a turn refused at admission.
    open(*turn);
    if (auto admitted = admit(*turn); !admitted)
        return deliver(turn, std::unexpected(admitted.error()));
    auto built = build(*turn);
    if (!built)
        return deliver(turn, std::unexpected(built.error()));
    if (auto launched = launch(turn, *built); !launched)
        return deliver(turn, std::unexpected(launched.error()));
    // Reached only after a successful launch, since reading needs the process's pipes or the
    // server.
    read(turn, *built);
    const std::optional<ExitStatus> status = wait(*turn);
    conclude(turn, status);
}

void HarnessRunner::open(Turn& turn)
{
    const HarnessRunRequest& request = turn.request;
    const QString chatText = request.chatID.toString(QUuid::WithoutBraces).toUpper();
    // One serial queue per turn, named with the upper-case chat id; output chunks, watchdog ticks
    // and server callbacks are all posted to it.
    turn.queue = std::make_shared<SerialQueue>(QStringLiteral("com.pindrel.harness.events.") + chatText, m_options.clock);
    // sync, so the relay exists before any task that emits through it is posted.
    turn.queue->sync([&turn] { turn.onQueue.relay = std::make_unique<HarnessEventRelay>(*turn.queue, turn.onEvent); });
    // Session harnesses get an id of ours when the caller has none, so the next turn can resume it.
    if (request.nativeSessionID)
        turn.nativeID = request.nativeSessionID;
    else if (isSessionHarness(request.harness))
        turn.nativeID = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    turn.serverTurn = isServerTurn(request.harness);
}

// Ollama takes no workspace lease; other harnesses fail with the coordinator's own error when the
// lease is refused. Cancellation is checked only after the lease is taken, and deliver() gives the
// lease back on every path, including this one.
std::expected<void, HarnessRunFailure> HarnessRunner::admit(Turn& turn)
{
    if (turn.request.harness != HarnessKind::ollama) {
        auto lease = coordinator().beginLocalRun(turn.request.workspaceFolder, turn.request.chatID);
        if (!lease)
            return std::unexpected(HarnessRunFailure(lease.error()));
        turn.lease = *lease;
    }
    if (isCancelled(turn.control))
        return std::unexpected(HarnessRunFailure(HarnessRunnerError::cancelled()));
    return {};
}

// An injected factory receives the request with the turn's session id; otherwise the builder gets
// resume set only when the caller supplied a session id, so an id generated in open() starts a new
// session instead of resuming one.
std::expected<HarnessProcess, HarnessRunFailure> HarnessRunner::build(const Turn& turn)
{
    const HarnessRunRequest& request = turn.request;
    std::expected<HarnessProcess, HarnessRunFailure> built = std::unexpected(HarnessRunFailure(HarnessRunnerError::cancelled()));
    if (m_options.processFactory) {
        HarnessRunRequest processRequest = request;
        processRequest.nativeSessionID = turn.nativeID;
        built = m_options.processFactory(processRequest);
    } else {
        auto made = m_builder.makeProcess(request.chatID, request.harness, request.prompt, request.modelID, turn.nativeID,
                                          request.nativeSessionID.has_value(), request.workspaceFolder, request.supportFolder);
        if (made)
            built = std::move(*made);
        else
            built = std::unexpected(HarnessRunFailure(made.error()));
    }
    // A cancel that arrived during building wins over a built process; a build failure is returned
    // unchanged.
    if (built && isCancelled(turn.control))
        return std::unexpected(HarnessRunFailure(HarnessRunnerError::cancelled()));
    return built;
}

// A server turn reports "Starting" only once the server is up, a process turn before spawning.
// Either way the process is registered so cancel() can stop it, and arm() then starts the decoder
// and watchdog.
std::expected<void, HarnessRunFailure> HarnessRunner::launch(const std::shared_ptr<Turn>& turn, const HarnessProcess& built)
{
    const QString displayName = HarnessKinds::displayName(turn->request.harness);
    auto reportStarting = [turn, displayName] {
        turn->onQueue.relay->emit(HarnessEvent::phase(QStringLiteral("Starting ") + displayName));
    };
    if (turn->serverTurn) {
        auto server = startServer(*turn, built);
        if (!server)
            return std::unexpected(HarnessRunFailure(HarnessRunnerError::launchFailed(server.error())));
        turn->server = std::move(*server);
        turn->process = turn->server->process();
        registerProcess(*turn);
        turn->queue->post(reportStarting);
    } else {
        turn->queue->post(reportStarting);
        auto spawned = Subprocess::spawn(built.subprocessSpec());
        if (!spawned)
            return std::unexpected(HarnessRunFailure(HarnessRunnerError::launchFailed(spawned.error().text)));
        turn->process = std::shared_ptr<Subprocess>(std::move(*spawned));
        registerProcess(*turn);
    }
    arm(turn);
    return {};
}

std::expected<std::shared_ptr<OpenCodeManagedServer>, QString> HarnessRunner::startServer(const Turn& turn,
                                                                                          const HarnessProcess& built)
{
    // The turn's process becomes `opencode serve` under the same sandbox, on a port of the system's
    // choosing, with a password of its own; a running server of the chat may serve it instead.
    const QString password = secureRandomUUIDText() + secureRandomUUIDText();
    HarnessProcess serve = built;
    // Keeps the leading three arguments of the builder's sandbox form (-p, the profile, the
    // OpenCode executable) and replaces the rest with a server on a loopback port the system
    // picks.
    if (!serve.arguments.isEmpty()) {
        serve.arguments = serve.arguments.mid(0, 3);
        serve.arguments << QStringLiteral("serve") << QStringLiteral("--pure") << QStringLiteral("--hostname")
                        << QStringLiteral("127.0.0.1") << QStringLiteral("--port") << QStringLiteral("0");
        // Without an explicit environment, the process environment is copied so the two server
        // variables are added to it rather than replacing it.
        EnvironmentMap environment = serve.environment ? *serve.environment : HarnessKinds::processEnvironment();
        environment.insert(QStringLiteral("OPENCODE_SERVER_PASSWORD"), password);
        environment.insert(QStringLiteral("OPENCODE_SERVER_USERNAME"), QStringLiteral("opencode"));
        serve.environment = std::move(environment);
    }
    // A running server of this chat with the same configuration may be returned instead of
    // launching this one.
    return acquireOpenCodeServer(turn.request.chatID, serve, password);
}

// Under the mutex because cancel() and shutdown() read control->process from other threads.
void HarnessRunner::registerProcess(const Turn& turn)
{
    std::lock_guard lock(m_mutex);
    turn.control->process = turn.process;
}

void HarnessRunner::arm(const std::shared_ptr<Turn>& turn)
{
    // The decoder and the watchdog, armed before anything is reported: once "Thinking" has reached
    // the caller, the watchdog is counting.
    const HarnessTimeoutPolicy limits = m_options.timeouts;
    // Raw captures suffice here: the turn owns the decoder that holds the callback, and the
    // watchdog is cancelled in wait() before the turn can end.
    Turn* t = turn.get();
    // sync returns the watchdog's handle, so turn->watchdog is set before launch() returns.
    turn->watchdog = turn->queue->sync([this, t, limits] {
        auto& state = t->onQueue;
        state.startedAt = t->queue->clock().now();
        state.lastActivity = state.startedAt;
        state.decoder = std::make_unique<HarnessStreamDecoder>(t->request.harness, [t](const HarnessEvent& event) {
            // Every decoded event counts as activity and moves the start of the silence forward.
            t->onQueue.lastActivity = t->queue->clock().now();
            t->onQueue.activitySeen = true;
            t->onQueue.relay->emit(event);
        });
        TaskHandle handle = t->queue->scheduleRepeating(limits.checkInterval, [this, t, limits] { watchdogTick(*t, limits); });
        state.relay->emit(HarnessEvent::phase(QStringLiteral("Thinking")));
        return handle;
    });
}

void HarnessRunner::read(const std::shared_ptr<Turn>& turn, const HarnessProcess& built)
{
    std::weak_ptr<SerialQueue> weakQueue = turn->queue;
    std::weak_ptr<Turn> weakTurn = turn;
    if (turn->serverTurn) {
        // The server tells when its port is known (at once when it is reused) and when it ends.
        std::weak_ptr<HarnessRunner> weakRunner = weak_from_this();
        auto done = turn->serverDone;
        // The first callback connects the transport on the turn's queue; the second signals
        // serverDone when the server process ends.
        turn->server->attach(
            [weakQueue, weakTurn, weakRunner](int64_t port) {
                if (auto queue = weakQueue.lock()) {
                    queue->post([weakTurn, weakRunner, port] {
                        auto turn = weakTurn.lock();
                        auto runner = weakRunner.lock();
                        if (turn && runner)
                            runner->connectServer(turn, port);
                    });
                }
            },
            [weakQueue, done](int32_t) {
                auto queue = weakQueue.lock();
                // If the queue is gone or refuses the task, the signal is given directly so wait()
                // is not left blocked on a server that ended.
                if (!queue || !queue->post([done] { done->signal(); }))
                    done->signal();
            });
        return;
    }

    // Standard input: the prompt for harnesses that read it there, written by a thread of its own
    // since a large prompt can fill the pipe before the harness reads it.
    if (built.standardInput) {
        // Copied into a buffer the writer thread shares, since `built` belongs to the turn's
        // thread and the writer outlives this call.
        auto input = std::make_shared<QByteArray>(*built.standardInput);
        runDetached(QStringLiteral("harness.stdin"), [process = turn->process, input] {
            process->writeStdin(std::string_view(input->constData(), static_cast<size_t>(input->size())));
            process->closeStdin();
        });
    }

    // One reader per pipe. It owns a duplicate of the read end, so it never reads a descriptor that
    // was closed and reused under it.
    auto startReader = [&](int fd, bool isStdout) {
        UniqueFd own(::dup(fd));
        if (!own.valid())
            return;
        // enter() before the thread starts, paired with leave() once the pipe has reached its end.
        turn->readers->enter();
        runDetached(isStdout ? QStringLiteral("harness.stdout") : QStringLiteral("harness.stderr"),
                    [own = std::make_shared<UniqueFd>(std::move(own)), isStdout, readers = turn->readers, weakQueue,
                     weakTurn, this] {
            readUntilEnd(own->get(), [&](std::string_view bytes) {
                auto queue = weakQueue.lock();
                if (!queue)
                    return; // the turn is over; keep draining so the writer is never blocked
                QByteArray chunk(bytes.data(), static_cast<qsizetype>(bytes.size()));
                queue->post([weakTurn, chunk = std::move(chunk), isStdout, this] {
                    if (auto turn = weakTurn.lock())
                        takeOutput(*turn, chunk, isStdout);
                });
            });
            // Closes the duplicate before leave(), so once waitFor returns the drained descriptors
            // are already closed.
            own->reset();
            readers->leave();
        });
    };
    startReader(turn->process->stdoutFd(), true);
    startReader(turn->process->stderrFd(), false);
}

// Standard error only fills a buffer of its newest kStderrLimit bytes; standard output goes to the
// decoder. Example: 200 KiB kept plus a 100 KiB chunk makes 300 KiB, so the oldest 44 KiB are
// removed. After the outcome is decided, chunks still queued are dropped.
void HarnessRunner::takeOutput(Turn& turn, const QByteArray& chunk, bool isStdout)
{
    auto& state = turn.onQueue;
    if (state.finished)
        return;
    if (!isStdout) {
        state.stderrBuffer.append(chunk);
        if (state.stderrBuffer.size() > kStderrLimit)
            state.stderrBuffer.remove(0, state.stderrBuffer.size() - kStderrLimit);
        return;
    }
    state.decoder->append(chunk);
    // Pi retries a failed provider call by itself and exits once it gives up, so its error waits for
    // the end of the process (a retry withdraws it); other harnesses are stopped at their first error.
    if (state.decoder->error() && !state.outputErrorStop && turn.request.harness != HarnessKind::pi) {
        state.outputErrorStop = true;
        terminate(turn.process);
    }
}

std::optional<ExitStatus> HarnessRunner::wait(Turn& turn)
{
    // A cancellation that came after the process was built but before it ran.
    if (isCancelled(turn.control))
        terminate(turn.process);

    std::optional<ExitStatus> status;
    // A server turn ends through serverDone (transport finished or server exited), not through
    // process exit, since a reused server keeps running after its turn.
    if (turn.serverTurn)
        turn.serverDone->wait();
    else
        status = turn.process->wait();
    // The watchdog is cancelled before anything else, so no tick stops a process after its turn
    // has ended.
    turn.watchdog.cancel();
    // Process turns wait at most readerGrace for the readers to post their remaining output;
    // server turns have no pipe readers to wait for.
    if (!turn.serverTurn)
        turn.readers->waitFor(m_options.readerGrace);
    return status;
}

void HarnessRunner::conclude(const std::shared_ptr<Turn>& turn, const std::optional<ExitStatus>& status)
{
    // Computed on the queue so it follows every output task posted before it; a successful turn's
    // server is kept for reuse, a failed one is released for stopping.
    HarnessRunOutcome outcome = turn->queue->sync([&] { return outcomeOf(*turn, status); });
    if (turn->serverTurn)
        releaseOpenCodeServer(turn->request.chatID, turn->server, outcome.has_value());
    deliver(turn, std::move(outcome));
}

// The order of the checks decides precedence: cancellation, watchdog, decoded output error,
// transport error, non-zero exit, unfinished server turn; only then a result.
HarnessRunOutcome HarnessRunner::outcomeOf(Turn& turn, const std::optional<ExitStatus>& status)
{
    const HarnessRunRequest& request = turn.request;
    auto& state = turn.onQueue;
    // finish() lets the decoder close any partial output before its state is read; setting
    // finished makes output still queued be dropped.
    state.decoder->finish();
    state.relay->flush();
    state.finished = true;
    if (state.transport)
        state.transport->cancel();
    const QString stderrText = turn.serverTurn ? turn.server->stderrText() : QString::fromUtf8(state.stderrBuffer);
    if (isCancelled(turn.control))
        return std::unexpected(HarnessRunFailure(HarnessRunnerError::cancelled()));
    if (state.watchdogError)
        return std::unexpected(HarnessRunFailure(*state.watchdogError));
    int32_t exitCode = 0;
    // Exit code of a server turn: 0 when its session completed, -1 while the server still runs,
    // otherwise the server's termination status.
    if (!turn.serverTurn)
        exitCode = status->terminationStatus();
    else if (!state.serverTurnCompleted)
        exitCode = turn.process->isRunning() ? -1 : turn.process->wait().terminationStatus();
    const auto model = reportedModelID(request.harness, request.modelID, request.supportFolder);
    if (const auto& error = state.decoder->error()) {
        HarnessRunnerError failure = HarnessRunnerError::fromOutput(request.harness, model, exitCode, *error);
        // OpenCode's server reports a failed request and serves on; the runner then stops it, so its
        // exit status (-1 while it still runs) tells nothing: the report is what happened.
        if (turn.serverTurn && failure.kind == HarnessRunnerError::Case::failed) {
            QString report = state.transportError.value_or(QStringLiteral("OpenCode provider request failed."));
            // Adds the decoded error only when the report does not already contain it: "OpenCode
            // provider request failed." with error "quota" becomes "OpenCode provider request
            // failed. quota".
            if (!error->trimmed().isEmpty() && !report.contains(*error))
                report += u' ' + *error;
            failure = HarnessRunnerError::launchFailed(report);
        }
        return std::unexpected(HarnessRunFailure(failure));
    }
    if (state.transportError)
        return std::unexpected(HarnessRunFailure(HarnessRunnerError::launchFailed(*state.transportError)));
    if (exitCode != 0) {
        // The message is standard error, else the decoded answer text, else a fixed text, each
        // passed over when blank.
        const QString message = ifBlank(stderrText, ifBlank(state.decoder->text(), QStringLiteral("No error output.")));
        return std::unexpected(HarnessRunFailure(HarnessRunnerError::fromOutput(request.harness, model, exitCode, message)));
    }
    // A server that ended with status 0 before its session went idle left the answer unfinished.
    if (turn.serverTurn && !state.serverTurnCompleted)
        return std::unexpected(HarnessRunFailure(
            HarnessRunnerError::launchFailed(QStringLiteral("The OpenCode server stopped before the response completed."))));
    HarnessRunResult result;
    result.text = state.decoder->text();
    // A session id reported in the output wins over the one the turn started with.
    result.nativeSessionID = state.decoder->sessionID() ? state.decoder->sessionID() : turn.nativeID;
    result.stderrText = stderrText;
    result.exitCode = exitCode;
    result.reasoning = state.decoder->reasoning();
    return result;
}

void HarnessRunner::deliver(const std::shared_ptr<Turn>& turn, HarnessRunOutcome outcome)
{
    // The chat's entry and lease go first, so the completion may start the chat's next turn at once.
    coordinator().endLocalRun(turn->lease, turn->request.chatID);
    finish(turn->request.chatID, turn->control);
    // The completion runs on the turn's queue, after every task already posted there.
    turn->queue->post([turn, outcome = std::move(outcome)]() mutable {
        auto completion = std::move(turn->onQueue.completion);
        if (completion)
            completion(std::move(outcome));
        // The turn's queue ends with this task; nothing of the turn is used after it.
        turn->onQueue.transport.reset();
        turn->onQueue.relay.reset();
        turn->onQueue.decoder.reset();
        turn->queue.reset();
    });
}

// Runs on the turn's queue once the server's port is known; a second port report, or one arriving
// after the outcome is decided, is ignored. Records go to the decoder, and any decoded error stops
// the server. When the transport finishes, an error is stored and the server stopped, while a
// clean finish marks the turn complete; either way serverDone is signalled and wait() wakes.
void HarnessRunner::connectServer(const std::shared_ptr<Turn>& turn, int64_t port)
{
    if (turn->onQueue.transport || turn->onQueue.finished)
        return;
    std::weak_ptr<Turn> weakTurn = turn;
    std::weak_ptr<SerialQueue> weakQueue = turn->queue;
    const auto grace = m_options.killGrace;
    auto onRecord = [weakTurn, weakQueue, grace](const QByteArray& record) {
        auto queue = weakQueue.lock();
        if (!queue)
            return;
        queue->post([weakTurn, record, grace] {
            auto turn = weakTurn.lock();
            if (!turn || turn->onQueue.finished)
                return;
            auto& state = turn->onQueue;
            // A trailing newline is removed before the record is decoded.
            state.decoder->consume(QString::fromUtf8(record.endsWith('\n') ? record.chopped(1) : record));
            if (state.decoder->error() && !state.outputErrorStop) {
                state.outputErrorStop = true;
                // Uses the grace period captured by value, since these tasks hold no reference to
                // the runner.
                terminateProcessTree(turn->process, grace);
            }
        });
    };
    auto onFinished = [weakTurn, weakQueue, grace](const std::optional<QString>& error) {
        auto queue = weakQueue.lock();
        if (!queue)
            return;
        queue->post([weakTurn, error, grace] {
            auto turn = weakTurn.lock();
            if (!turn || turn->onQueue.finished)
                return;
            if (error) {
                turn->onQueue.transportError = error;
                terminateProcessTree(turn->process, grace);
            } else {
                turn->onQueue.serverTurnCompleted = true;
            }
            turn->serverDone->signal();
        });
    };
    const HarnessRunRequest& request = turn->request;
    turn->onQueue.transport = std::make_unique<OpenCodeLiveTransport>(port, turn->server->workingDirectory(), turn->server->password(),
                                                              request.nativeSessionID, request.prompt, request.modelID,
                                                              std::move(onRecord), std::move(onFinished), m_options.openCodeLimits);
    turn->onQueue.transport->start();
}

// Server turns happen only for OpenCode with real executables; an injected factory or executable
// override runs OpenCode as a plain process.
bool HarnessRunner::isServerTurn(HarnessKind harness) const
{
    return harness == HarnessKind::openCode && !m_options.processFactory && !m_builder.hasExecutableOverride();
}

// Reuses the chat's server only while it runs and was launched with the same configuration
// signature; otherwise the old entry is removed, its process is stopped outside the lock, and a
// new server is launched and stored. A failed launch leaves the chat with no entry.
std::expected<std::shared_ptr<OpenCodeManagedServer>, QString>
HarnessRunner::acquireOpenCodeServer(const QUuid& chatID, const HarnessProcess& process, const QString& password)
{
    const QString signature = OpenCodeManagedServer::configurationSignature(process);
    std::shared_ptr<OpenCodeManagedServer> stale;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_openCodeServers.find(chatID);
        if (it != m_openCodeServers.end()) {
            if (it.value()->process()->isRunning() && it.value()->signature() == signature)
                return it.value();
            stale = it.value();
            m_openCodeServers.erase(it);
        }
    }
    if (stale)
        terminate(stale->process());
    auto server = OpenCodeManagedServer::launch(process, password, m_options.clock->now());
    if (!server)
        return std::unexpected(server.error());
    {
        std::lock_guard lock(m_mutex);
        m_openCodeServers.insert(chatID, *server);
    }
    return *server;
}

// Detaches the turn and records its last use. A failed turn's server is removed and stopped. Among
// idle servers, those of this chat or of chats with no running turn, the two most recently used
// stay and the rest are stopped; for example idle servers last used at 10, 30 and 20 keep 30 and
// 20 and stop 10. A kept server gets an idle check after openCodeIdleLimit.
void HarnessRunner::releaseOpenCodeServer(const QUuid& chatID, const std::shared_ptr<OpenCodeManagedServer>& server, bool keep)
{
    server->detach(m_options.clock->now());
    std::vector<std::shared_ptr<OpenCodeManagedServer>> stopping;
    std::shared_ptr<SerialQueue> idleChecks;
    {
        std::lock_guard lock(m_mutex);
        if (!keep) {
            auto it = m_openCodeServers.find(chatID);
            if (it != m_openCodeServers.end() && it.value() == server)
                m_openCodeServers.erase(it);
            stopping.push_back(server);
        }
        // Idle: no turn of the chat is running (this chat's turn is still registered while it releases).
        std::vector<std::pair<QUuid, std::shared_ptr<OpenCodeManagedServer>>> idle;
        for (auto it = m_openCodeServers.cbegin(); it != m_openCodeServers.cend(); ++it) {
            if (it.key() == chatID || !m_runs.contains(it.key()))
                idle.emplace_back(it.key(), it.value());
        }
        // stable_sort by last use, newest first, so ties keep their map order.
        std::stable_sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) {
            return a.second->lastUsedAt() > b.second->lastUsedAt();
        });
        // Everything from index 2 on, that is all but the two newest.
        for (size_t i = 2; i < idle.size(); ++i) {
            m_openCodeServers.remove(idle[i].first);
            stopping.push_back(idle[i].second);
        }
        if (keep) {
            if (!m_idleChecks)
                m_idleChecks = std::make_shared<SerialQueue>(QStringLiteral("opencode.idle"), m_options.clock);
            idleChecks = m_idleChecks;
        }
    }
    for (const auto& stopped : stopping)
        terminate(stopped->process());
    if (idleChecks) {
        std::weak_ptr<HarnessRunner> weakRunner = weak_from_this();
        std::weak_ptr<OpenCodeManagedServer> weakServer = server;
        // Weak captures let the runner and the server be freed before the check fires; the check
        // then does nothing.
        idleChecks->postAfter(m_options.openCodeIdleLimit, [weakRunner, weakServer, chatID] {
            auto runner = weakRunner.lock();
            auto server = weakServer.lock();
            if (runner && server)
                runner->checkIdleServer(chatID, server);
        });
    }
}

void HarnessRunner::checkIdleServer(const QUuid& chatID, const std::shared_ptr<OpenCodeManagedServer>& server)
{
    // A 300th less than the limit (a second of the default five minutes), so a check that fires a
    // moment early still stops the server.
    const auto limit = m_options.openCodeIdleLimit - m_options.openCodeIdleLimit / 300;
    bool stop = false;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_openCodeServers.find(chatID);
        // Stops only if the server is still the chat's entry, no turn of the chat runs and it has
        // been unused for about the limit; a server used again since has a newer lastUsedAt and
        // stays, its next release scheduling a fresh check.
        if (it != m_openCodeServers.end() && it.value() == server && !m_runs.contains(chatID)
            && m_options.clock->now() - server->lastUsedAt() >= limit) {
            m_openCodeServers.erase(it);
            stop = true;
        }
    }
    if (stop)
        terminate(server->process());
}

} // namespace pindrel
