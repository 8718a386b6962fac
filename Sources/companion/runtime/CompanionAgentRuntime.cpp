/*
 * Builds the agent-session actor and keeps its store. create() constructs it and loads the store
 * file before any request can reach it. handle() wraps each reply in a PendingReply and posts the
 * dispatch onto the serial queue, and the blocking handle() waits on a promise fed by that same
 * reply. persist() writes the whole session table and clears every run's unsaved flag, while
 * load() reads the file once and sets an unreadable or undecodable one aside. The wire helpers
 * shape sessions, messages and their text, reasoning and tool parts into the JSON that the API and
 * the event stream send.
 */
#include "companion/runtime/CompanionAgentRuntime.h"

#include "companion/runtime/CompanionAgentRuntimeInternal.h"
#include "platform/AtomicFile.h"
#include "platform/FileTree.h"
#include "platform/SetAside.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace pindrel {

namespace {

const QString storeFileName = QStringLiteral("agent-sessions.json");

// Only "missing" leaves the path untouched; the other two outcomes can reach the set-aside branch
// in load().
enum class StoreRead { missing, unreadable, read };

// Reads the whole store file. An absent file is "missing"; one that exists but cannot be opened or
// read (permissions, a folder in its place, an I/O error) is "unreadable".
StoreRead readStore(const QString& path, QByteArray& contents)
{
    // The path in the file system's encoding, so that open() and lstat() see the same bytes.
    const QByteArray encoded = QFile::encodeName(path);
    // O_CLOEXEC keeps the descriptor out of any child process started while it is open.
    const UniqueFd fd(::open(encoded.constData(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        struct stat status{};
        // errno is tested before lstat() can change it. A failed open() counts as missing only
        // when lstat() also finds nothing at the path. A dangling symbolic link fails open() with
        // ENOENT, but lstat() succeeds on it, so it is unreadable and gets set aside.
        if ((errno == ENOENT || errno == ENOTDIR) && ::lstat(encoded.constData(), &status) != 0)
            return StoreRead::missing;
        return StoreRead::unreadable;
    }
    // A read that fails partway also makes the file unreadable, and `contents` is left as it was.
    auto data = readAllFd(fd.get());
    if (!data)
        return StoreRead::unreadable;
    contents = std::move(*data);
    return StoreRead::read;
}

} // namespace

// send() clears `reply`, so this 503 reaches only a request that was never answered. That happens
// when the last holder of the responder (the posted task, or a run's waiter list) lets it go
// unsent.
CompanionAgentRuntime::PendingReply::~PendingReply()
{
    // Dropped unanswered: the actor stopped before it could handle the request.
    if (reply)
        reply(CompanionHTTPResponse::json(503, QJsonObject{{QStringLiteral("error"), QStringLiteral("agent_sessions_stopped")}}));
}

void CompanionAgentRuntime::PendingReply::send(CompanionHTTPResponse response)
{
    // std::exchange empties `reply` before calling it, so a later send() or the destructor finds
    // nothing, and the client is answered once.
    if (Reply r = std::exchange(reply, nullptr))
        r(std::move(response));
}

std::shared_ptr<CompanionAgentRuntime> CompanionAgentRuntime::create(Options options)
{
    // The constructor is private, so a runtime is owned by a shared_ptr from its start;
    // weak_from_this() in handle() and abort() depends on that.
    std::shared_ptr<CompanionAgentRuntime> runtime(new CompanionAgentRuntime(std::move(options)));
    // Nothing else can reach the actor yet, so its state may be filled from here.
    runtime->load();
    return runtime;
}

CompanionAgentRuntime::CompanionAgentRuntime(Options options)
    : m_options(std::move(options))
    , m_wallClock(m_options.wallClock ? m_options.wallClock : WallClock::system())
    , m_storeFile(m_options.supportFolder + u'/' + storeFileName)
    , m_queue(std::make_unique<SerialQueue>(QStringLiteral("com.pindrel.companion.agents"),
                                            m_options.clock ? m_options.clock : Clock::system()))
{
}

CompanionAgentRuntime::~CompanionAgentRuntime()
{
    // No task of the queue runs now (each holds the actor while it runs) unless this is the end of
    // the last one, on the queue's own thread; either way the state is ours alone.
    m_pendingSave.cancel();
    // Run changes are written here only when some run still has events not yet saved.
    bool unsaved = false;
    for (const auto& run : std::as_const(m_tasks)) {
        unsaved = unsaved || run->unsaved;
        // Each running turn is stopped on the runner by its chat id.
        m_options.runner->cancel(run->chatID);
    }
    if (unsaved)
        (void)persist();
    // Waiters get the answer that a cancelled run gives.
    const CompanionHTTPResponse cancelled = errorAnswer(409, QStringLiteral("harness_cancelled"));
    for (const auto& run : std::as_const(m_tasks)) {
        for (const Responder& waiter : std::as_const(run->waiters))
            waiter->send(cancelled);
    }
    m_tasks.clear();
    // Each open event stream is finished and released along with the actor.
    for (const CompanionChunkWriter& subscriber : std::as_const(m_subscribers))
        subscriber.finish();
    m_subscribers.clear();
}

void CompanionAgentRuntime::handle(const CompanionHTTPRequest& request, const QString& path, Reply reply)
{
    // If the actor is gone by the time the task runs, the lambda's copy is the last holder of the
    // responder, and its destructor answers 503.
    auto responder = std::make_shared<PendingReply>(std::move(reply));
    // Only a weak pointer is captured, so a queued request does not keep the actor alive.
    m_queue->post([weak = weak_from_this(), request, path, responder] {
        if (auto self = weak.lock())
            self->dispatch(request, path, responder);
    });
}

CompanionHTTPResponse CompanionAgentRuntime::handle(const CompanionHTTPRequest& request, const QString& path)
{
    // The promise is shared because Reply is a std::function, which must be copyable, while
    // std::promise is move-only.
    auto promise = std::make_shared<std::promise<CompanionHTTPResponse>>();
    auto answer = promise->get_future();
    handle(request, path, [promise](CompanionHTTPResponse response) { promise->set_value(std::move(response)); });
    // Blocks until the reply runs on the queue; on the queue's own thread this would wait for a
    // task that cannot start.
    return answer.get();
}

QList<CompanionAgentRuntime::Session> CompanionAgentRuntime::sessions()
{
    // The copy is made on the queue; when trySync yields nothing, the result is an empty list.
    auto copy = m_queue->trySync([this] { return m_sessions.values(); });
    return copy ? *copy : QList<Session>{};
}

int64_t CompanionAgentRuntime::milliseconds(WallClock::TimePoint time)
{
    // Fractional seconds are scaled and cast: 1.2345 s after the epoch becomes 1234 ms, and the
    // cast truncates toward zero.
    const double seconds = std::chrono::duration<double>(time.time_since_epoch()).count();
    return int64_t(seconds * 1000.0);
}

int64_t CompanionAgentRuntime::now() const
{
    return milliseconds(m_wallClock->now());
}

// ---- The store ----

void CompanionAgentRuntime::load()
{
    QByteArray contents;
    std::optional<QList<Session>> decoded;
    // `decoded` stays empty both for an unreadable file and for text that does not decode, so both
    // reach the set-aside branch.
    switch (readStore(m_storeFile, contents)) {
    case StoreRead::missing:
        return;
    case StoreRead::unreadable:
        break;
    case StoreRead::read:
        decoded = CompanionAgentStoreFile::decode(contents);
        break;
    }
    if (!decoded) {
        // Keep what the file held; the first save would otherwise replace it. When it cannot be
        // moved, the store still starts empty.
        (void)setUnreadableFileAside(m_storeFile, m_wallClock->now());
        return;
    }
    for (Session& session : *decoded)
        m_sessions.insert(session.id, std::move(session)); // a later duplicate id replaces an earlier one
}

std::expected<void, SystemError> CompanionAgentRuntime::persist()
{
    // The time is taken before the write, so the one-second spacing of run saves counts from this
    // attempt even when it fails.
    m_lastSave = m_queue->clock().now();
    // The support folder is made first on each save, so the file's parent exists for the write.
    if (auto made = createFolder(m_options.supportFolder); !made)
        return std::unexpected(made.error());
    // Mode 0600 makes the file owner-only.
    auto written = writeFileAtomically(m_storeFile, CompanionAgentStoreFile::encode(m_sessions.values()), 0600);
    if (!written)
        return std::unexpected(written.error().describedAs(QStringLiteral("write"), m_storeFile));
    // The whole table is on disk: no run has changes waiting.
    for (const auto& run : std::as_const(m_tasks))
        run->unsaved = false;
    return {};
}

// ---- Wire objects ----

QJsonObject CompanionAgentRuntime::sessionJSON(const Session& session) const
{
    // projectID, directory and version are the same for every session; only the id, the title and
    // the two times come from the record.
    return QJsonObject{{QStringLiteral("id"), session.id},
                       {QStringLiteral("title"), session.title},
                       {QStringLiteral("projectID"), QStringLiteral("pindrel")},
                       {QStringLiteral("directory"), m_options.workspaceFolder},
                       {QStringLiteral("version"), QStringLiteral("1")},
                       {QStringLiteral("time"), QJsonObject{{QStringLiteral("created"), qint64(session.created)},
                                                            {QStringLiteral("updated"), qint64(session.updated)}}}};
}

QJsonObject CompanionAgentRuntime::messageJSON(const Message& message, const Session& session) const
{
    // A message without its own route uses the session's; with neither, the model id is the auto
    // route.
    const std::optional<MacHarnessRoute>& route = message.route ? message.route : session.route;
    QJsonObject info{{QStringLiteral("id"), message.id},
                     {QStringLiteral("sessionID"), session.id},
                     {QStringLiteral("role"), message.role},
                     {QStringLiteral("time"), QJsonObject{{QStringLiteral("created"), qint64(message.created)}}},
                     {QStringLiteral("providerID"), QStringLiteral("pindrel")},
                     {QStringLiteral("modelID"), route ? route->id() : MacHarnessRoute::inferenceAuto}};
    // The failure code fills both the name and the message of the error object.
    if (message.error)
        info.insert(QStringLiteral("error"),
                    QJsonObject{{QStringLiteral("name"), *message.error}, {QStringLiteral("message"), *message.error}});
    // finish depends on the session, not the message: while the session has a run, every one of
    // its assistant messages shows null, and otherwise each shows "stop".
    if (message.role == QLatin1String("assistant"))
        info.insert(QStringLiteral("finish"), m_tasks.contains(session.id) ? QJsonValue(QJsonValue::Null) : QJsonValue(QStringLiteral("stop")));

    // The text part always comes first, even when the text is empty; reasoning follows only when
    // it is non-empty, then the tools in stored order.
    QJsonArray parts{textPart(session, message)};
    if (!message.reasoning.isEmpty())
        parts.append(reasoningPart(session, message));
    for (const Tool& tool : message.tools)
        parts.append(toolPart(session, message, tool));
    return QJsonObject{{QStringLiteral("info"), info}, {QStringLiteral("parts"), parts}};
}

QJsonObject CompanionAgentRuntime::textPart(const Session& session, const Message& message) const
{
    // Part ids derive from the message id, so message "m1" has text part "m1:text", and each
    // update of a part keeps one id.
    return QJsonObject{{QStringLiteral("id"), message.id + QStringLiteral(":text")},
                       {QStringLiteral("sessionID"), session.id},
                       {QStringLiteral("messageID"), message.id},
                       {QStringLiteral("type"), QStringLiteral("text")},
                       {QStringLiteral("text"), message.text}};
}

QJsonObject CompanionAgentRuntime::reasoningPart(const Session& session, const Message& message) const
{
    return QJsonObject{{QStringLiteral("id"), message.id + QStringLiteral(":reasoning")},
                       {QStringLiteral("sessionID"), session.id},
                       {QStringLiteral("messageID"), message.id},
                       {QStringLiteral("type"), QStringLiteral("reasoning")},
                       {QStringLiteral("text"), message.reasoning}};
}

QJsonObject CompanionAgentRuntime::toolPart(const Session& session, const Message& message, const Tool& tool) const
{
    // A tool part uses the harness's call id both as its own id and as callID; an absent output is
    // sent as an empty string.
    return QJsonObject{{QStringLiteral("id"), tool.id},
                       {QStringLiteral("sessionID"), session.id},
                       {QStringLiteral("messageID"), message.id},
                       {QStringLiteral("type"), QStringLiteral("tool")},
                       {QStringLiteral("callID"), tool.id},
                       {QStringLiteral("tool"), tool.name},
                       {QStringLiteral("state"), QJsonObject{{QStringLiteral("status"), tool.status},
                                                             {QStringLiteral("input"), tool.arguments},
                                                             {QStringLiteral("output"), tool.output.value_or(QString())}}}};
}

std::optional<QJsonObject> CompanionAgentRuntime::object(const QString& body)
{
    // Every UTF-16 unit is at least one byte of UTF-8.
    if (body.size() > maximumBodyBytes)
        return std::nullopt;
    // The first check skips converting a long text; this one holds the real limit. For example,
    // 1,500,000 units of "é" pass the first check (1.5M ≤ 2M) but become 3,000,000 bytes and are
    // refused here.
    const QByteArray bytes = body.toUtf8();
    if (bytes.size() > maximumBodyBytes)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // An empty body fails to parse, and valid JSON that is not an object, such as an array, is
    // refused as well.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

} // namespace pindrel
