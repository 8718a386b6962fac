#include "harness/HarnessRunner.h"

#include "decoding/HarnessEvent.h"
#include "decoding/HarnessEventRelay.h"
#include "decoding/HarnessStreamDecoder.h"
#include "harness/ProcessTree.h"
#include "platform/SerialQueue.h"
#include "platform/Subprocess.h"
#include "workspace/WorkspaceWriterCoordinator.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <condition_variable>
#include <unistd.h>

namespace pindrel {

namespace {

constexpr qsizetype kStderrLimit = 262144;
constexpr size_t kReadBuffer = 65536;

Clock::Duration seconds(double value)
{
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(value));
}

double secondsBetween(Clock::TimePoint from, Clock::TimePoint to)
{
    return std::chrono::duration<double>(to - from).count();
}

bool isSessionHarness(HarnessKind harness)
{
    return harness == HarnessKind::pi || harness == HarnessKind::hermes || harness == HarnessKind::claude;
}

QString ifBlank(const QString& text, const QString& fallback)
{
    return text.trimmed().isEmpty() ? fallback : text;
}

// Counts the output readers still running, so the result can wait for them a bounded time.
class ReaderGroup {
public:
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
        m_done.notify_all();
    }
    void waitFor(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        m_done.wait_for(lock, timeout, [&] { return m_count == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    int m_count = 0;
};

} // namespace

struct HarnessRunner::Control {
    // Guarded by the runner's mutex.
    std::shared_ptr<Subprocess> process;
    bool cancelled = false;
};

// The state of one turn. From the launch on, everything below `queue` is touched only on the queue.
struct HarnessRunner::Turn {
    HarnessRunRequest request;
    EventHandler onEvent;
    Completion completion;
    std::shared_ptr<Control> control;

    std::shared_ptr<SerialQueue> queue;
    std::unique_ptr<HarnessEventRelay> relay;
    std::unique_ptr<HarnessStreamDecoder> decoder;
    std::shared_ptr<Subprocess> process;
    std::optional<QString> nativeID;
    std::optional<QString> lease;

    Clock::TimePoint startedAt;
    Clock::TimePoint lastActivity;
    bool activitySeen = false;
    std::optional<HarnessRunnerError> watchdogError;
    bool outputErrorStop = false;
    bool finished = false;
    QByteArray stderrBuffer;
    std::shared_ptr<ReaderGroup> readers = std::make_shared<ReaderGroup>();
};

std::shared_ptr<HarnessRunner> HarnessRunner::create(Options options)
{
    std::shared_ptr<HarnessRunner> runner(new HarnessRunner(std::move(options)));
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

std::shared_ptr<HarnessRunner> HarnessRunner::create(double timeout, HarnessProcessBuilder::Options builder)
{
    Options options;
    options.timeouts = HarnessTimeoutPolicy{timeout, timeout, timeout, timeout, 0.5};
    options.builder = std::move(builder);
    return create(std::move(options));
}

HarnessRunner::HarnessRunner(Options options)
    : m_options(std::move(options))
    , m_builder(m_options.builder)
{
    if (!m_options.clock)
        m_options.clock = Clock::system();
}

HarnessRunner::~HarnessRunner()
{
    QObject::disconnect(m_terminationObserver);
    shutdown();
}

bool HarnessRunner::usesInjectedExecutables() const
{
    return static_cast<bool>(m_options.processFactory) || m_builder.hasExecutableOverride();
}

WorkspaceWriterCoordinator& HarnessRunner::coordinator() const
{
    return m_options.coordinator ? *m_options.coordinator : WorkspaceWriterCoordinator::shared();
}

void HarnessRunner::terminate(const std::shared_ptr<Subprocess>& process) const
{
    terminateProcessTree(process, m_options.killGrace);
}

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
    turn->onEvent = onEvent ? std::move(onEvent) : EventHandler([](const HarnessEvent&) {});
    turn->completion = std::move(completion);
    turn->control = control;

    std::shared_ptr<HarnessRunner> self = shared_from_this();
    runDetached(QStringLiteral("harness.run"), [self, turn] { self->body(turn); });
}

void HarnessRunner::watchdogTick(Turn& turn, const HarnessTimeoutPolicy& limits)
{
    if (!turn.process->isRunning() || turn.watchdogError || turn.outputErrorStop || isCancelled(turn.control))
        return;
    const auto now = turn.queue->clock().now();
    const double silence = turn.decoder->isUsingTool() ? limits.tool : (turn.activitySeen ? limits.idle : limits.startup);
    if (limits.maximum <= secondsBetween(turn.startedAt, now)) {
        turn.watchdogError = HarnessRunnerError::runLimit(turn.request.harness, static_cast<int64_t>(limits.maximum));
    } else if (silence <= secondsBetween(turn.lastActivity, now)) {
        turn.watchdogError = HarnessRunnerError::noActivity(turn.request.harness, static_cast<int64_t>(silence), turn.decoder->phase());
    }
    if (turn.watchdogError)
        terminate(turn.process);
}

bool HarnessRunner::isCancelled(const std::shared_ptr<Control>& control)
{
    std::lock_guard lock(m_mutex);
    return control->cancelled;
}

void HarnessRunner::finish(const QUuid& chatID, const std::shared_ptr<Control>& control)
{
    std::lock_guard lock(m_mutex);
    auto it = m_runs.find(chatID);
    if (it != m_runs.end() && it.value() == control)
        m_runs.erase(it);
}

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
    if (process)
        terminate(process);
}

void HarnessRunner::shutdown()
{
    std::vector<std::shared_ptr<Subprocess>> processes;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& control : std::as_const(m_runs)) {
            control->cancelled = true;
            if (control->process && std::find(processes.begin(), processes.end(), control->process) == processes.end())
                processes.push_back(control->process);
        }
    }
    for (const auto& process : processes)
        terminate(process);
}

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

void HarnessRunner::body(std::shared_ptr<Turn> turn)
{
    const HarnessRunRequest& request = turn->request;
    const QString chatText = request.chatID.toString(QUuid::WithoutBraces).toUpper();
    turn->queue = std::make_shared<SerialQueue>(QStringLiteral("com.pindrel.harness.events.") + chatText, m_options.clock);
    setCurrentThreadName(QStringLiteral("harness.run"));
    SerialQueue& queue = *turn->queue;

    queue.sync([&] {
        turn->relay = std::make_unique<HarnessEventRelay>(*turn->queue, turn->onEvent);
    });

    // Session harnesses get an id of ours when the caller has none, so the next turn can resume it.
    if (request.nativeSessionID)
        turn->nativeID = request.nativeSessionID;
    else if (isSessionHarness(request.harness))
        turn->nativeID = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();

    auto fail = [&](HarnessRunFailure failure) {
        coordinator().endLocalRun(turn->lease, request.chatID);
        finish(request.chatID, turn->control);
        auto completion = std::move(turn->completion);
        auto keep = turn;
        queue.post([keep, completion, failure]() mutable {
            if (completion)
                completion(std::unexpected(std::move(failure)));
            keep->relay.reset();
            keep->decoder.reset();
            keep->queue.reset();
        });
    };

    if (request.harness != HarnessKind::ollama) {
        auto lease = coordinator().beginLocalRun(request.workspaceFolder, request.chatID);
        if (!lease)
            return fail(HarnessRunFailure(lease.error()));
        turn->lease = *lease;
    }
    if (isCancelled(turn->control))
        return fail(HarnessRunFailure(HarnessRunnerError::cancelled()));

    HarnessRunRequest processRequest = request;
    processRequest.nativeSessionID = turn->nativeID;
    std::expected<HarnessProcess, HarnessRunFailure> built = std::unexpected(HarnessRunFailure(HarnessRunnerError::cancelled()));
    if (m_options.processFactory) {
        built = m_options.processFactory(processRequest);
    } else {
        auto made = m_builder.makeProcess(request.chatID, request.harness, request.prompt, request.modelID, turn->nativeID,
                                          request.nativeSessionID.has_value(), request.workspaceFolder, request.supportFolder);
        if (made)
            built = std::move(*made);
        else
            built = std::unexpected(HarnessRunFailure(made.error()));
    }
    if (!built)
        return fail(built.error());
    if (isCancelled(turn->control))
        return fail(HarnessRunFailure(HarnessRunnerError::cancelled()));

    const QString displayName = HarnessKinds::displayName(request.harness);
    queue.post([turn, displayName] { turn->relay->emit(HarnessEvent::phase(QStringLiteral("Starting ") + displayName)); });

    SubprocessSpec spec = built->subprocessSpec();
    spec.pipeStdin = built->standardInput.has_value();
    auto spawned = Subprocess::spawn(spec);
    if (!spawned)
        return fail(HarnessRunFailure(HarnessRunnerError::launchFailed(QString::fromStdString(spawned.error()))));
    std::shared_ptr<Subprocess> process(std::move(*spawned));
    {
        std::lock_guard lock(m_mutex);
        turn->control->process = process;
    }

    // The decoder and the watchdog, armed before anything is reported: once "Thinking" has reached
    // the caller, the watchdog is counting.
    const HarnessTimeoutPolicy limits = m_options.timeouts;
    Turn* t = turn.get();
    TaskHandle watchdog = queue.sync([&] {
        turn->process = process;
        turn->startedAt = queue.clock().now();
        turn->lastActivity = turn->startedAt;
        turn->decoder = std::make_unique<HarnessStreamDecoder>(request.harness, [t](const HarnessEvent& event) {
            t->lastActivity = t->queue->clock().now();
            t->activitySeen = true;
            t->relay->emit(event);
        });
        TaskHandle handle = queue.scheduleRepeating(seconds(limits.checkInterval), [t, limits, this] { watchdogTick(*t, limits); });
        turn->relay->emit(HarnessEvent::phase(QStringLiteral("Thinking")));
        return handle;
    });

    // Standard input: the prompt for harnesses that read it there, written by a thread of its own
    // since a large prompt can fill the pipe before the harness reads it.
    if (built->standardInput) {
        auto input = std::make_shared<QByteArray>(*built->standardInput);
        runDetached(QStringLiteral("harness.stdin"), [process, input] {
            process->writeStdin(std::string_view(input->constData(), static_cast<size_t>(input->size())));
            process->closeStdin();
        });
    }

    // One reader per pipe. It owns a duplicate of the read end, so it never reads a descriptor that
    // was closed and reused under it.
    std::weak_ptr<SerialQueue> weakQueue = turn->queue;
    auto startReader = [&](int fd, bool isStdout) {
        const int own = ::dup(fd);
        if (own < 0)
            return;
        turn->readers->enter();
        auto readers = turn->readers;
        std::weak_ptr<Turn> weakTurn = turn;
        runDetached(isStdout ? QStringLiteral("harness.stdout") : QStringLiteral("harness.stderr"),
                    [own, isStdout, readers, weakQueue, weakTurn, this] {
            std::vector<char> buffer(kReadBuffer);
            for (;;) {
                const ssize_t n = ::read(own, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                QByteArray chunk(buffer.data(), n);
                auto queue = weakQueue.lock();
                if (!queue)
                    continue; // the turn is over; keep draining so the writer is never blocked
                queue->post([weakTurn, chunk = std::move(chunk), isStdout, this] {
                    auto turn = weakTurn.lock();
                    if (!turn || turn->finished)
                        return;
                    if (isStdout) {
                        turn->decoder->append(chunk);
                        if (turn->decoder->error() && !turn->outputErrorStop) {
                            turn->outputErrorStop = true;
                            terminate(turn->process);
                        }
                    } else {
                        turn->stderrBuffer.append(chunk);
                        if (turn->stderrBuffer.size() > kStderrLimit)
                            turn->stderrBuffer.remove(0, turn->stderrBuffer.size() - kStderrLimit);
                    }
                });
            }
            ::close(own);
            readers->leave();
        });
    };
    startReader(process->stdoutFd(), true);
    startReader(process->stderrFd(), false);

    // A cancellation that came after the process was built but before it ran.
    if (isCancelled(turn->control))
        terminate(process);

    const ExitStatus status = process->wait();
    watchdog.cancel();
    turn->readers->waitFor(m_options.readerGrace);

    HarnessRunOutcome outcome = queue.sync([&]() -> HarnessRunOutcome {
        turn->decoder->finish();
        turn->relay->flush();
        turn->finished = true;
        const QString stderrText = QString::fromUtf8(turn->stderrBuffer);
        if (isCancelled(turn->control))
            return std::unexpected(HarnessRunFailure(HarnessRunnerError::cancelled()));
        if (turn->watchdogError)
            return std::unexpected(HarnessRunFailure(*turn->watchdogError));
        const int32_t exitCode = status.terminationStatus();
        const auto model = reportedModelID(request.harness, request.modelID, request.supportFolder);
        if (const auto& error = turn->decoder->error())
            return std::unexpected(HarnessRunFailure(HarnessRunnerError::fromOutput(request.harness, model, exitCode, *error)));
        if (exitCode != 0) {
            const QString message = ifBlank(stderrText, ifBlank(turn->decoder->text(), QStringLiteral("No error output.")));
            return std::unexpected(HarnessRunFailure(HarnessRunnerError::fromOutput(request.harness, model, exitCode, message)));
        }
        HarnessRunResult result;
        result.text = turn->decoder->text();
        result.nativeSessionID = turn->decoder->sessionID() ? turn->decoder->sessionID() : turn->nativeID;
        result.stderrText = stderrText;
        result.exitCode = exitCode;
        result.reasoning = turn->decoder->reasoning();
        return result;
    });

    coordinator().endLocalRun(turn->lease, request.chatID);
    finish(request.chatID, turn->control);
    auto completion = std::move(turn->completion);
    queue.post([turn, completion, outcome = std::move(outcome)]() mutable {
        if (completion)
            completion(std::move(outcome));
        // The turn's queue ends with this task; nothing of the turn is used after it.
        turn->relay.reset();
        turn->decoder.reset();
        turn->queue.reset();
    });
}

} // namespace pindrel
