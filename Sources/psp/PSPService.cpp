/*
 * Keeps the PSP service's state on disk and bookkeeps run events. Construction picks the runner,
 * clock and routes, then loads the saved state file and writes it straight back. Loading turns
 * runs that were live into interrupted ones and trims transcripts, outputs and old logs; an
 * unreadable file is moved aside and the service starts empty, or stops saving when the move
 * fails. Reads of state go through the service's serial queue, and the change callback is copied
 * out under its own mutex before it is called.
 */
#include "psp/PSPService.h"

#include "harness/HarnessCatalog.h"
#include "platform/AtomicFile.h"
#include "platform/SerialQueue.h"
#include "psp/PSPStateFile.h"
#include "platform/Graphemes.h"
#include "psp/PSPText.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>

namespace pindrel {

namespace {

// 2001-01-01 00:00:00 UTC in seconds since 1970-01-01 UTC.
constexpr double referenceDateOffset = 978'307'200.0;

// Creates `path` and any missing folder above it, owner-only; an existing folder stays as it is.
int makeOwnerFolders(const QByteArray& path)
{
    // Works like "mkdir -p" with mode 0700 (less the umask): the folder itself is tried first, and
    // only ENOENT leads to creating the parents and trying again.
    if (::mkdir(path.constData(), 0700) == 0)
        return 0;
    int error = errno;
    struct stat info;
    // An existing path counts as success only when it is a folder; a file there gives ENOTDIR.
    if (error == EEXIST)
        return ::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    if (error != ENOENT)
        return error;
    const qsizetype slash = path.lastIndexOf('/');
    // With no slash, or only a leading one as in "/x", there is no parent to create, so the
    // original ENOENT is returned.
    if (slash <= 0)
        return error;
    if (int parent = makeOwnerFolders(path.left(slash)); parent != 0)
        return parent;
    // Retried once the parents exist; a folder that appeared in the meantime (EEXIST) is accepted
    // when it really is a folder.
    if (::mkdir(path.constData(), 0700) == 0)
        return 0;
    error = errno;
    return error == EEXIST && ::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) ? 0 : error;
}

// Logged as an error event on each run found live when the state is loaded.
const QString restartedText = QStringLiteral("Companion restarted. This operation was not replayed.");

} // namespace

PSPDate PSPDate::fromTimePoint(std::chrono::system_clock::time_point time)
{
    // Shifts the Unix epoch to the 2001 reference; for example Unix time 978307200.5 becomes 0.5.
    const double unixSeconds = std::chrono::duration<double>(time.time_since_epoch()).count();
    return PSPDate{unixSeconds - referenceDateOffset};
}

std::chrono::system_clock::time_point PSPDate::timePoint() const
{
    // The inverse of fromTimePoint; duration_cast truncates toward zero to the clock's tick.
    const auto unixSeconds = std::chrono::duration<double>(seconds + referenceDateOffset);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(unixSeconds));
}

std::shared_ptr<PSPService> PSPService::create(const QString& supportFolder, const QString& workspaceFolder, Options options)
{
    return std::shared_ptr<PSPService>(new PSPService(supportFolder, workspaceFolder, std::move(options)));
}

std::shared_ptr<PSPService> PSPService::create(const QString& supportFolder, const QString& workspaceFolder)
{
    return create(supportFolder, workspaceFolder, Options{});
}

PSPService::PSPService(const QString& supportFolder, const QString& workspaceFolder, Options options)
    : m_supportFolder(supportFolder)
    , m_workspaceFolder(workspaceFolder)
    , m_stateFile(QDir::cleanPath(supportFolder + QStringLiteral("/psp/state.json")))
    , m_queue(std::make_shared<SerialQueue>(QStringLiteral("com.pindrel.psp.sessions")))
    , m_runner(options.runner ? std::move(options.runner) : HarnessRunner::create())
    , m_executor(std::move(options.executor))
    , m_wallClock(options.wallClock ? std::move(options.wallClock) : WallClock::system())
    , m_catalog(options.catalog)
{
    // Without given routes, only the catalog's available initial options are kept; routes passed
    // in are kept as given, unfiltered.
    if (options.initialOptions.isEmpty()) {
        for (const AIModelOption& option : HarnessCatalog::initialOptions()) {
            if (option.isAvailable)
                m_options.append(option);
        }
    } else {
        m_options = std::move(options.initialOptions);
    }
    // Nobody else holds the service yet, so its state is set up on the constructing thread.
    load();
    // Writes the loaded and possibly interrupted or trimmed state back at once, so the file
    // matches memory; after a failed move-aside storage is unhealthy and this writes nothing.
    persist();
}

PSPService::~PSPService() = default;

void PSPService::setOnChange(std::function<void()> onChange)
{
    std::lock_guard lock(m_onChangeMutex);
    m_onChange = std::move(onChange);
}

void PSPService::notifyChange()
{
    // Copied under the lock and called outside it, so the callback may itself call setOnChange
    // without deadlocking the non-recursive mutex, and a concurrent replacement cannot destroy the
    // function while it runs.
    std::function<void()> onChange;
    {
        std::lock_guard lock(m_onChangeMutex);
        onChange = m_onChange;
    }
    if (onChange)
        onChange();
}

PSPDate PSPService::now() const
{
    return PSPDate::fromTimePoint(m_wallClock->now());
}

bool PSPService::storageHealthy()
{
    // Read on the service's queue, like snapshot, so the flag is not read while the queue's own
    // work is changing it.
    return onQueue([this] { return m_storageHealthy; }, false);
}

PSPService::State PSPService::snapshot()
{
    // Returns a copy of the whole state, taken on the queue.
    return onQueue([this] { return m_state; }, State{});
}

void PSPService::load()
{
    const QByteArray path = QFile::encodeName(m_stateFile);
    struct stat info;
    // Only a missing file, or a missing folder on its path, counts as a first start; any other
    // lstat failure goes on to the read, where a failure is handled as an unreadable file.
    if (::lstat(path.constData(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return; // a first start

    // Starts as a failure, so an open or read error takes the same move-aside path as a decode
    // error.
    std::expected<State, QString> loaded = std::unexpected(QString());
    QFile file(m_stateFile);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        if (file.error() == QFileDevice::NoError)
            loaded = PSPStateFile::decode(bytes);
    }
    if (!loaded) {
        // Keep what the file held for whoever wants to look at it, and start again with an empty
        // state rather than refuse every request until the file is dealt with by hand.
        const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(m_wallClock->now().time_since_epoch());
        const QString stamp = QDateTime::fromMSecsSinceEpoch(sinceEpoch.count(), QTimeZone::utc())
                                  .toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
        bool moved = false;
        // Tries the stamped name, then the same with "-1" up to "-99"; RENAME_NOREPLACE never
        // overwrites, and only EEXIST moves on to the next name.
        for (int attempt = 0; attempt < 100 && !moved; ++attempt) {
            QString aside = m_stateFile + QStringLiteral(".unreadable-") + stamp;
            if (attempt > 0)
                aside += QLatin1Char('-') + QString::number(attempt);
            const QByteArray target = QFile::encodeName(aside);
            if (::renameat2(AT_FDCWD, path.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) {
                moved = true;
                struct stat movedInfo;
                // The moved file is narrowed to owner-only access; a symlink is left alone, since
                // chmod would follow it.
                if (::lstat(target.constData(), &movedInfo) == 0 && !S_ISLNK(movedInfo.st_mode))
                    ::chmod(target.constData(), S_ISDIR(movedInfo.st_mode) ? 0700 : 0600);
            } else if (errno != EEXIST) {
                break;
            }
        }
        // When the file could not be moved aside, storage is marked unhealthy, so persist never
        // overwrites the unreadable file.
        if (!moved)
            m_storageHealthy = false;
        return;
    }
    m_state = std::move(*loaded);

    const PSPDate restartedAt = now();
    // A run that was live when the last process ended cannot still be going: it becomes
    // interrupted, ends now, frees its conversation's active run and logs restartedText.
    for (auto it = m_state.runs.begin(); it != m_state.runs.end(); ++it) {
        Run& run = it.value();
        if (PSPRunState::isLive(run.state)) {
            run.state = PSPRunState::interrupted;
            run.endedAt = restartedAt;
            if (auto conversation = m_state.conversations.find(run.conversation); conversation != m_state.conversations.end())
                conversation->activeRun.reset();
            appendEvents(run, PSPEventKind::error, restartedText);
        }
        // Every finished run, including one just interrupted, has its output trimmed to what a
        // final run keeps.
        if (!PSPRunState::isLive(run.state))
            run.output = keptOutput(run);
    }
    for (auto it = m_state.conversations.begin(); it != m_state.conversations.end(); ++it) {
        QList<Message>& messages = it->messages;
        // Keeps only the newest transcriptMessages entries, dropping the oldest.
        if (messages.size() > transcriptMessages)
            messages = messages.sliced(messages.size() - transcriptMessages);
    }
    compactFinishedRuns(m_state);
}

bool PSPService::persist()
{
    // Once storage is unhealthy, nothing is written again in this process.
    if (!m_storageHealthy)
        return false;
    const QString folder = QFileInfo(m_stateFile).absolutePath();
    if (makeOwnerFolders(QFile::encodeName(folder)) != 0)
        return false;
    const QByteArray& bytes = m_encoder.encode(m_state);
    if (!writeFileAtomically(m_stateFile, bytes, 0600))
        return false;
    // The result of this chmod is the return value, so a failure to set 0600 also reports as a
    // failed save.
    return ::chmod(QFile::encodeName(m_stateFile).constData(), 0600) == 0;
}

void PSPService::appendEvents(Run& run, const QString& kind, const QString& text)
{
    // The text is split into pieces of at most eventCharacters user-perceived characters; empty
    // text adds no event and leaves lastSeq unchanged.
    const QStringList parts = graphemePieces(text, eventCharacters);
    if (parts.isEmpty())
        return;
    for (const QString& part : parts) {
        // Each piece takes the next seq, so seq keeps rising after old events are dropped; with
        // lastSeq 10, three pieces get 11, 12 and 13.
        ++run.lastSeq;
        run.events.append(Event{run.lastSeq, kind, part});
    }
    if (run.events.size() > eventsPerRun)
        run.events.remove(0, run.events.size() - eventsPerRun);
}

void PSPService::append(const QString& runID, const QString& kind, const QString& text)
{
    // An unknown run id appends nothing.
    auto run = m_state.runs.find(runID);
    if (run == m_state.runs.end())
        return;
    appendEvents(*run, kind, text);
}

QString PSPService::keptOutput(const Run& run)
{
    // A network run keeps the last snapshotCharacters characters of its output, that is, the end
    // of the answer.
    if (run.owner != pspUSBOwner)
        return lastGraphemes(run.output, snapshotCharacters);
    // Every code point that begins within the first 4096 bytes, so the memory-stick answer (those
    // bytes, a cut character ending in U+FFFD) reads the same as from the whole answer.
    return run.output.first(PSPText::unitsStartingWithin(run.output, usbTextBytes));
}

void PSPService::compactFinishedRuns(State& state)
{
    // Of the finished runs whose log is longer than one page, the 100 that ended last keep it whole.
    QList<std::pair<double, QString>> whole;
    // Collects finished runs with more than pollPageEvents events, keyed by end time; a run
    // without endedAt sorts as the oldest.
    for (const Run& run : std::as_const(state.runs)) {
        if (!PSPRunState::isLive(run.state) && run.events.size() > pollPageEvents)
            whole.append({run.endedAt ? run.endedAt->seconds : -std::numeric_limits<double>::infinity(), run.id});
    }
    // With fullLogRuns or fewer such runs, no log is cut.
    if (whole.size() <= fullLogRuns)
        return;
    // Oldest end first, ties broken by run id, so the same state always cuts the same runs; for
    // example 103 candidates with 100 kept cut the 3 that ended first.
    std::sort(whole.begin(), whole.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second < b.second;
    });
    const qsizetype cut = whole.size() - fullLogRuns;
    for (qsizetype i = 0; i < cut; ++i) {
        Run& run = state.runs[whole[i].second];
        // Each cut run keeps only its newest pollPageEvents events; its lastSeq stays as it was.
        run.events = run.events.sliced(run.events.size() - pollPageEvents);
    }
}

PSPService::AnswerUpdate PSPService::answerUpdate(const QString& previous, QStringView answer)
{
    // The answer is first cut to outputCharacters user-perceived characters.
    const QString cut = firstGraphemes(answer, outputCharacters);
    // Code points, not characters: a combining mark that joins the last character still counts as new.
    if (cut.startsWith(previous))
        return {cut, cut.sliced(previous.size())};
    return {cut, cut};
}

} // namespace pindrel
