/*
 * Lists the models a Codex executable offers by starting it as an app server and exchanging JSON
 * lines with it. A pipe reader feeds the child's output into CatalogRPC, which splits it into
 * lines and files each reply under its integer id. Exchange numbers each request and blocks until
 * CatalogRPC holds the matching reply. listPages sends "initialize", then the "initialized"
 * notification, then asks for "model/list" pages by cursor. codexModels starts the child, wires up
 * the reader, runs the exchange and always stops and reaps the child before it returns.
 */
#include "harness/CodexModelListing.h"

#include "harness/CatalogListingCommand.h"
#include "harness/CatalogPipeReader.h"
#include "platform/Subprocess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>

#include <cmath>
#include <csignal>

namespace pindrel {

// Only the reply failures have numbers, 1 for a reply without a result and 2 for no reply; launch
// and write failures fall through to 0 because their detail text is the message.
int CodexListingError::code() const
{
    switch (kind) {
    case Kind::replyWithoutResult:
        return 1;
    case Kind::noReply:
        return 2;
    case Kind::launchFailed:
    case Kind::writeFailed:
        break;
    }
    return 0;
}

// Launch and write failures return their detail unchanged; a missing reply reads "PindrelCatalog
// error 2".
QString CodexListingError::message() const
{
    switch (kind) {
    case Kind::launchFailed:
    case Kind::writeFailed:
        return detail;
    case Kind::replyWithoutResult:
    case Kind::noReply:
        break;
    }
    return QStringLiteral("%1 error %2").arg(QLatin1String(domain)).arg(code());
}

namespace {

// The integer value of a JSON "id" member, if it is one.
std::optional<qint64> integerID(const QJsonValue& value)
{
    // Only JSON numbers count as ids, so a string id such as "7" is ignored.
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // 3.0 gives 3, while 3.5, NaN and 1e16 give nullopt. Every accepted value fits qint64 exactly.
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9.0e15)
        return std::nullopt;
    return static_cast<qint64>(number);
}

} // namespace

void CatalogRPC::append(const QByteArray& bytes)
{
    // The lock covers both the buffer and the map, because the reader thread appends while
    // response() waits on the same mutex.
    std::lock_guard lock(m_lock);
    m_pending.append(bytes);
    qsizetype newline;
    // Only complete lines are consumed. With "{...}\n{\"id\"" pending, the first object is parsed
    // and the partial tail stays until a later chunk ends it.
    while ((newline = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(newline);
        m_pending.remove(0, newline + 1);
        const QJsonDocument document = QJsonDocument::fromJson(line);
        // Lines that are not JSON objects are dropped, and so is JSON without an integer id, such
        // as a notification.
        if (!document.isObject())
            continue;
        const QJsonObject object = document.object();
        if (const auto id = integerID(object.value(QStringLiteral("id")))) {
            // A later reply with the same id overwrites one that was not yet taken, and the notify
            // wakes any waiting response().
            m_responses[*id] = object;
            m_signal.notify_all();
        }
    }
}

void CatalogRPC::close()
{
    std::lock_guard lock(m_lock);
    // The flag is never reset, so after the output ends every wait returns at once.
    m_closed = true;
    m_signal.notify_all();
}

std::expected<QJsonObject, CodexListingError> CatalogRPC::response(qint64 id, std::chrono::milliseconds limit)
{
    // The deadline is fixed once, so spurious wakeups cannot stretch the total wait beyond
    // `limit`.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(m_lock);
    const bool arrived = m_signal.wait_until(lock, deadline, [&] { return m_responses.contains(id) || m_closed; });
    // A reply already stored is still returned after close; only a close with no reply, or a
    // timeout, gives noReply.
    const auto found = m_responses.find(id);
    if (!arrived || found == m_responses.end())
        return std::unexpected(CodexListingError{CodexListingError::Kind::noReply, {}});
    const QJsonObject reply = found->second;
    // Erasing the entry means each reply can be taken only once.
    m_responses.erase(found);
    // The lock is released before the result is inspected, so the reader is not held up.
    lock.unlock();
    const QJsonValue result = reply.value(QStringLiteral("result"));
    // A reply without a "result" object, for example an error reply, becomes replyWithoutResult.
    if (!result.isObject())
        return std::unexpected(CodexListingError{CodexListingError::Kind::replyWithoutResult, {}});
    return result.toObject();
}

namespace {

// Paging ends at this many distinct cursors, so at most this many pages are asked for.
constexpr qsizetype maximumPages = 100;

// The models of one "model/list" page, in order.
QList<DiscoveredModel> pageModels(const QJsonObject& result)
{
    // A missing or non-array "data" gives an empty page, not a failure.
    QList<DiscoveredModel> models;
    const QJsonValue data = result.value(QStringLiteral("data"));
    if (!data.isArray())
        return models;
    const QJsonArray items = data.toArray();
    for (const QJsonValue& item : items) {
        // The array is checked in full before anything is appended, so a single non-object entry
        // empties the whole page.
        if (!item.isObject())
            return {}; // a list that is not made only of objects counts as an empty page
    }
    for (const QJsonValue& item : items) {
        const QJsonObject model = item.toObject();
        const QJsonValue hidden = model.value(QStringLiteral("hidden"));
        // Only a literal true hides a model; a string "true" or a missing flag keeps it.
        if (hidden.isBool() && hidden.toBool())
            continue;
        QString id;
        // "model" is preferred over "id". {"id":"m1"} yields "m1", and an entry with neither as a
        // non-empty string is skipped.
        if (const QJsonValue value = model.value(QStringLiteral("model")); value.isString())
            id = value.toString();
        else if (const QJsonValue fallback = model.value(QStringLiteral("id")); fallback.isString())
            id = fallback.toString();
        if (id.isEmpty())
            continue;
        const QJsonValue displayName = model.value(QStringLiteral("displayName"));
        // The display name falls back to the id, and the provider is always "openai".
        models.append({id, displayName.isString() ? displayName.toString() : id, QStringLiteral("openai")});
    }
    return models;
}

// One exchange with a running app server.
class Exchange {
public:
    Exchange(Subprocess& process, std::shared_ptr<CatalogRPC> rpc, std::chrono::milliseconds replyLimit)
        : m_process(process), m_rpc(std::move(rpc)), m_replyLimit(replyLimit)
    {
    }

    std::expected<void, CodexListingError> send(const QJsonObject& message)
    {
        // Compact output keeps each message on one line, and the newline marks its end for the
        // server.
        QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
        bytes.append('\n');
        if (!m_process.writeStdin(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()))))
            return std::unexpected(CodexListingError{CodexListingError::Kind::writeFailed,
                                                     QStringLiteral("Could not write to the Codex app server.")});
        return {};
    }

    std::expected<QJsonObject, CodexListingError> request(const QString& method, const QJsonObject& params)
    {
        // Ids start at 1 for "initialize". The "initialized" notification goes through send() and
        // carries no id, so it expects no reply.
        const qint64 id = ++m_counter;
        if (auto sent = send(QJsonObject{{QStringLiteral("id"), id},
                                         {QStringLiteral("method"), method},
                                         {QStringLiteral("params"), params}});
            !sent)
            return std::unexpected(sent.error());
        return m_rpc->response(id, m_replyLimit);
    }

private:
    Subprocess& m_process;
    std::shared_ptr<CatalogRPC> m_rpc;
    std::chrono::milliseconds m_replyLimit;
    qint64 m_counter = 0;
};

std::expected<QList<DiscoveredModel>, CodexListingError> listPages(Exchange& exchange)
{
    // A failed "initialize" stops the whole listing before the notification or any page request is
    // sent.
    const QJsonObject clientInfo{{QStringLiteral("name"), QStringLiteral("pindrel_catalog")},
                                 {QStringLiteral("version"), QStringLiteral("1")}};
    if (auto initialized = exchange.request(QStringLiteral("initialize"), {{QStringLiteral("clientInfo"), clientInfo}});
        !initialized)
        return std::unexpected(initialized.error());
    if (auto sent = exchange.send({{QStringLiteral("method"), QStringLiteral("initialized")}}); !sent)
        return std::unexpected(sent.error());

    QList<DiscoveredModel> entries;
    std::optional<QString> cursor;
    QSet<QString> seen;
    for (;;) {
        // The reply limit applies to each page request separately, not to all the paging together.
        QJsonObject params{{QStringLiteral("limit"), 100}, {QStringLiteral("includeHidden"), false}};
        if (cursor)
            params.insert(QStringLiteral("cursor"), *cursor);
        auto result = exchange.request(QStringLiteral("model/list"), params);
        if (!result)
            return std::unexpected(result.error());
        entries.append(pageModels(*result));
        const QJsonValue next = result->value(QStringLiteral("nextCursor"));
        // Paging ends when there is no cursor, an empty cursor or a repeated cursor, so a server
        // that cycles cursors cannot loop forever.
        if (!next.isString() || next.toString().isEmpty() || seen.contains(next.toString()))
            break;
        seen.insert(next.toString());
        // The 100th distinct cursor stops the loop before it is used. One page, plus at most 99
        // follow-ups, gives at most 100 pages.
        if (seen.size() >= maximumPages)
            break;
        cursor = next.toString();
    }
    return entries;
}

} // namespace

std::expected<QList<DiscoveredModel>, CodexListingError> codexModels(const QString& executable,
                                                                     const EnvironmentMap& environment,
                                                                     const CodexListingLimits& limits)
{
    SubprocessSpec spec;
    spec.executable = executable.toStdString();
    spec.arguments = {"app-server"};
    spec.environment = environmentEntries(environment);
    spec.pipeStdin = true;
    spec.captureStdout = true;
    // Standard error is not captured.
    spec.captureStderr = false;
    auto spawned = Subprocess::spawn(spec);
    if (!spawned)
        return std::unexpected(
            CodexListingError{CodexListingError::Kind::launchFailed, spawned.error().text});
    std::unique_ptr<Subprocess> process = std::move(*spawned);

    auto rpc = std::make_shared<CatalogRPC>();
    // Each output chunk goes to append(), and end of output calls close(), which ends any pending
    // wait at once.
    auto reader = CatalogPipeReader::start(
        process->stdoutFd(), QStringLiteral("catalog.codex"), [rpc](const QByteArray& chunk) { rpc->append(chunk); },
        [rpc] { rpc->close(); });
    // Without a reader no reply can ever arrive, so closing at once makes each request fail with
    // noReply instead of waiting out the limit.
    if (!reader)
        rpc->close();

    Exchange exchange(*process, rpc, limits.replyLimit);
    auto entries = listPages(exchange);

    // Whatever the outcome: stop listening, end the child's input, and stop the child. It is reaped
    // here, so no exited server is left behind, and one that ignores SIGTERM is killed.
    if (reader)
        reader->stop();
    // Closing stdin comes after the reader stops, so the server sees end of input.
    process->closeStdin();
    if (process->isRunning()) {
        process->sendSignal(SIGTERM);
        if (!waitForTermination(*process, limits.terminationGrace))
            process->sendSignal(SIGKILL);
    }
    // wait() reaps the child on every path, whether it exited on its own, after SIGTERM or after
    // SIGKILL.
    process->wait();
    return entries;
}

} // namespace pindrel
