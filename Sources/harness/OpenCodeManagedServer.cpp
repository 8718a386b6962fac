/*
 * Launches and tracks one `opencode serve` child process. launch spawns it without standard input,
 * then starts detached tasks that report back through a weak pointer: one waits for the exit, and
 * one reader runs for each output stream it could duplicate. take gathers output under m_mutex
 * until the loopback address appears and records the port; exited records the status. attach
 * replays a port or exit already reached, so a turn that attaches late still hears of it.
 * Callbacks are copied under the lock and called after it is released.
 */
#include "harness/OpenCodeManagedServer.h"

#include "platform/SerialQueue.h"
#include "platform/Subprocess.h"
#include "platform/UniqueFd.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <charconv>
#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace pindrel {

namespace {


// Seconds since 1970 as the shortest decimal text that reads back to the same double, always with a
// fraction ("1700000000.0", "1700000000.25").
QString secondsText(double seconds)
{
    char buffer[64];
    // to_chars in fixed format prints the shortest round-trip text, and a whole number comes out
    // without a point.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    QString text = QString::fromLatin1(buffer, result.ptr - buffer);
    if (!text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

QString fileElement(const QString& folder, const QString& relative)
{
    QString path = folder + QLatin1Char('/') + relative;
    // A missing file canonicalises to an empty string, so the joined path is kept and the failed
    // stat leaves 0; the element then reads "<path>:0.0".
    const QString resolved = QFileInfo(path).canonicalFilePath();
    if (!resolved.isEmpty())
        path = resolved;
    struct stat info {};
    double seconds = 0;
    if (::stat(QFile::encodeName(path).constData(), &info) == 0)
        seconds = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    return path + QLatin1Char(':') + secondsText(seconds);
}

} // namespace

OpenCodeManagedServer::OpenCodeManagedServer(HarnessProcess configuration, QString password, Clock::TimePoint now)
    : m_configuration(std::move(configuration))
    , m_password(std::move(password))
    , m_signature(configurationSignature(m_configuration))
    , m_lastUsed(now)
{
}

OpenCodeManagedServer::~OpenCodeManagedServer() = default;

// The working folder always comes first (empty when unset), so a process with no environment has a
// signature of just that folder. Touching either file changes its time and therefore the
// signature.
QString OpenCodeManagedServer::configurationSignature(const HarnessProcess& process)
{
    QStringList elements = {process.workingDirectory.value_or(QString())};
    const EnvironmentMap environment = process.environment.value_or(EnvironmentMap());
    const std::pair<const char*, const char*> files[] = {{"XDG_CONFIG_HOME", "opencode/opencode.json"},
                                                         {"XDG_DATA_HOME", "opencode/auth.json"}};
    for (const auto& [variable, relative] : files) {
        const auto it = environment.constFind(QLatin1String(variable));
        if (it != environment.constEnd())
            elements << fileElement(*it, QLatin1String(relative));
    }
    return elements.join(QLatin1Char('|'));
}

std::expected<std::shared_ptr<OpenCodeManagedServer>, QString>
OpenCodeManagedServer::launch(HarnessProcess process, QString password, Clock::TimePoint now)
{
    // No input is kept and no stdin pipe is made, so the server never waits on input from the
    // runner.
    process.standardInput.reset();
    SubprocessSpec spec = process.subprocessSpec();
    spec.pipeStdin = false;
    // The server is built before the spawn so its signature is fixed; if the spawn fails, the
    // server is discarded and only the error text is returned.
    std::shared_ptr<OpenCodeManagedServer> server(new OpenCodeManagedServer(std::move(process), std::move(password), now));

    auto spawned = Subprocess::spawn(spec);
    if (!spawned)
        return std::unexpected(spawned.error().text);
    // The child is shared by the server and the exit task, so wait() still has its object after
    // the server is destroyed.
    std::shared_ptr<Subprocess> child(std::move(*spawned));
    server->m_process = child;

    std::weak_ptr<OpenCodeManagedServer> weak = server;
    // Waits for the end of the process; holds the server weakly, so only a live server hears of it.
    runDetached(QStringLiteral("opencode.exit"), [child, weak] {
        const ExitStatus status = child->wait();
        if (auto strong = weak.lock())
            strong->exited(status.terminationStatus());
    });
    // One reader per stream, each on a duplicate of the read end that it owns. A reader whose server
    // is gone keeps draining, so the server never blocks on a full pipe.
    for (const bool isErrorStream : {false, true}) {
        // Each reader owns a duplicate that it closes itself, independent of the Subprocess's
        // descriptors; if dup fails, that stream is not read.
        auto own = std::make_shared<UniqueFd>(::dup(isErrorStream ? child->stderrFd() : child->stdoutFd()));
        if (!own->valid())
            continue;
        runDetached(isErrorStream ? QStringLiteral("opencode.stderr") : QStringLiteral("opencode.stdout"),
                    [own, isErrorStream, weak] {
            // The handler runs once per chunk read; a chunk that arrives after the server is gone
            // is discarded.
            readUntilEnd(own->get(), [&](std::string_view bytes) {
                if (auto strong = weak.lock())
                    strong->take(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())), isErrorStream);
            });
            own->reset();
        });
    }
    return server;
}

void OpenCodeManagedServer::take(const QByteArray& chunk, bool isErrorStream)
{
    // The pattern is compiled once for all servers and threads.
    static const QRegularExpression address(QStringLiteral("http://127\\.0\\.0\\.1:[0-9]+"));
    ReadyHandler ready;
    std::optional<int64_t> found;
    {
        std::lock_guard lock(m_mutex);
        if (isErrorStream) {
            m_errors.append(chunk);
            // Only the newest bytes are kept: 262244 bytes trim the first 100.
            if (m_errors.size() > stderrLimit)
                m_errors.remove(0, m_errors.size() - stderrLimit);
        }
        // Both streams feed the search until the port is found, and appending lets an address
        // split across two chunks still match.
        if (!m_port) {
            m_output.append(QString::fromUtf8(chunk));
            if (m_output.size() > outputLimit)
                m_output.remove(0, m_output.size() - outputLimit);
            const QRegularExpressionMatch match = address.match(m_output);
            if (match.hasMatch()) {
                const QStringList pieces = match.captured().split(QLatin1Char(':'), Qt::SkipEmptyParts);
                bool ok = false;
                const qlonglong port = pieces.isEmpty() ? 0 : pieces.last().toLongLong(&ok, 10);
                if (ok) {
                    m_port = port;
                    found = port;
                }
            }
        }
        // The callback is copied under the lock and called after release, so a handler that calls
        // port() does not block on this non-recursive mutex.
        ready = m_ready;
    }
    // found is set only on the chunk that found the port, so take reports the port once.
    if (found && ready)
        ready(*found);
}

void OpenCodeManagedServer::exited(int32_t status)
{
    ExitHandler handler;
    {
        std::lock_guard lock(m_mutex);
        // The status is stored before the handler runs, so a later attach sees it and calls
        // onExit.
        m_exitCode = status;
        handler = m_exited;
    }
    if (handler)
        handler(status);
}

void OpenCodeManagedServer::attach(ReadyHandler onReady, ExitHandler onExit)
{
    std::optional<int64_t> port;
    std::optional<int32_t> exitCode;
    {
        std::lock_guard lock(m_mutex);
        // Storing the callbacks and reading the state in one critical section means an event is
        // either replayed here or delivered later by take or exited.
        m_ready = onReady;
        m_exited = onExit;
        port = m_port;
        exitCode = m_exitCode;
    }
    // An exit takes priority over a port, since that server can no longer serve.
    if (exitCode) {
        if (onExit)
            onExit(*exitCode);
    } else if (port) {
        if (onReady)
            onReady(*port);
    }
}

void OpenCodeManagedServer::detach(Clock::TimePoint now)
{
    std::lock_guard lock(m_mutex);
    // Port and exit events after this are still recorded but reach no handler.
    m_ready = nullptr;
    m_exited = nullptr;
    m_lastUsed = now;
}

Clock::TimePoint OpenCodeManagedServer::lastUsedAt() const
{
    std::lock_guard lock(m_mutex);
    return m_lastUsed;
}

std::optional<int64_t> OpenCodeManagedServer::port() const
{
    std::lock_guard lock(m_mutex);
    return m_port;
}

std::optional<int32_t> OpenCodeManagedServer::exitCode() const
{
    std::lock_guard lock(m_mutex);
    return m_exitCode;
}

QString OpenCodeManagedServer::stderrText() const
{
    std::lock_guard lock(m_mutex);
    return QString::fromUtf8(m_errors);
}

} // namespace pindrel
