#include "workspace/WorkspaceAppPublisher.h"

#include "platform/FileTree.h"
#include "workspace/WorkspaceLayout.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringDecoder>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pindrel {

using PublishError = WorkspaceAppPublisher::PublishError;

QString PublishError::message() const
{
    switch (code) {
    case Code::conflict:
        return QStringLiteral("App ") + appName + QStringLiteral(" was edited separately. Its files were kept.");
    case Code::unsafePath:
        return QStringLiteral("The app contains a link outside its chat folder.");
    case Code::fileSystem:
        return system.text;
    }
    return system.text;
}

namespace {

template <typename T>
using Result = std::expected<T, PublishError>;

constexpr qint64 documentProbeBytes = 65536;
constexpr qint64 markerSizeLimit = 1 << 20;

std::mutex& publicationMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}

PublishError systemError(int error, const char* action, const QString& path)
{
    return PublishError::fileSystem(SystemError::fromErrno(error, QString::fromLatin1(action), path));
}

PublishError systemError(const SystemError& error, const char* action, const QString& path)
{
    return PublishError::fileSystem(error.describedAs(QString::fromLatin1(action), path));
}

// Opening below a walked root fails with ELOOP exactly when a link is on the way.
PublishError openError(const SystemError& error, const char* action, const QString& path)
{
    return error.code == ELOOP ? PublishError::unsafePath() : systemError(error, action, path);
}

QString joinPath(const QString& folder, const QByteArray& relative)
{
    return relative.isEmpty() ? folder : folder + QLatin1Char('/') + QFile::decodeName(relative);
}

QByteArray parentOf(const QByteArray& relative)
{
    const qsizetype slash = relative.lastIndexOf('/');
    return slash < 0 ? QByteArray() : relative.left(slash);
}

// One regular file found by a walk, by its path relative to the walked root.
struct WalkedFile {
    QByteArray relative;
    QByteArray sortKey; // UTF-8 of the NFC form: byte order is code point order
};

QByteArray sortKeyOf(const QByteArray& relative)
{
    if (std::all_of(relative.begin(), relative.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return relative;
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(relative);
    if (decoder.hasError())
        return relative;
    return text.normalized(QString::NormalizationForm_C).toUtf8();
}

Result<void> walkInto(int folderFd, const QByteArray& prefix, const QString& rootPath, std::vector<WalkedFile>& files)
{
    auto names = listFolder(folderFd);
    if (!names) {
        // The root must be listable; a folder below it that cannot be listed is passed over.
        if (prefix.isEmpty())
            return std::unexpected(PublishError::unsafePath());
        return {};
    }
    for (const QByteArray& name : *names) {
        if (name.startsWith('.'))
            continue;
        const QByteArray relative = prefix.isEmpty() ? name : prefix + '/' + name;
        const auto status = statAt(folderFd, name);
        if (!status)
            return std::unexpected(systemError(status.error(), "read the attributes of", joinPath(rootPath, relative)));
        if (S_ISDIR(status->st_mode) && name == "node_modules")
            continue;
        if (S_ISLNK(status->st_mode))
            return std::unexpected(PublishError::unsafePath());
        if (S_ISDIR(status->st_mode)) {
            const int fd = ::openat(folderFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ELOOP || errno == ENOTDIR)
                    return std::unexpected(PublishError::unsafePath());
                continue;
            }
            UniqueFd child(fd);
            if (auto walked = walkInto(child.get(), relative, rootPath, files); !walked)
                return walked;
        } else if (S_ISREG(status->st_mode)) {
            files.push_back({relative, sortKeyOf(relative)});
        }
    }
    return {};
}

// Every regular file below an open folder, hidden items and "node_modules" folders left out, in
// code point order of the NFC form of their relative paths. Any link met fails with unsafePath.
Result<std::vector<WalkedFile>> walk(int rootFd, const QString& rootPath)
{
    std::vector<WalkedFile> files;
    if (auto walked = walkInto(rootFd, {}, rootPath, files); !walked)
        return std::unexpected(walked.error());
    // Ties (two spellings of one name) are broken by the bytes, so every walk of a tree has one order.
    std::sort(files.begin(), files.end(), [](const WalkedFile& a, const WalkedFile& b) {
        return a.sortKey != b.sortKey ? a.sortKey < b.sortKey : a.relative < b.relative;
    });
    return files;
}

// Opens a folder by path (the path itself may pass through links; its last component must not be one).
Result<UniqueFd> openRoot(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    const int fd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        return UniqueFd(fd);
    const int error = errno;
    struct stat status{};
    // O_DIRECTORY reports a link as ENOTDIR.
    if (error == ELOOP || (error == ENOTDIR && ::lstat(encoded.constData(), &status) == 0 && S_ISLNK(status.st_mode)))
        return std::unexpected(PublishError::unsafePath());
    return std::unexpected(systemError(error, "open", path));
}

// Opens the folder `relative` below `rootFd`; a link anywhere on the way, the folder itself
// included, is unsafePath.
Result<UniqueFd> openFolderBeneath(int rootFd, const QByteArray& relative, const QString& path)
{
    auto folder = openBeneath(rootFd, relative, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (folder)
        return std::move(*folder);
    if (folder.error().code == ENOTDIR) {
        // O_DIRECTORY reports a link as ENOTDIR; tell a link from a file.
        const auto item = openBeneath(rootFd, relative, O_PATH | O_NOFOLLOW);
        struct stat status{};
        if ((!item && item.error().code == ELOOP) || (item && ::fstat(item->get(), &status) == 0 && S_ISLNK(status.st_mode)))
            return std::unexpected(PublishError::unsafePath());
    }
    return std::unexpected(openError(folder.error(), "open", path));
}

// One SHA-256 computation.
class Sha256 {
public:
    Sha256() : m_ctx(EVP_MD_CTX_new())
    {
        m_valid = m_ctx && EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) == 1;
    }
    ~Sha256() { EVP_MD_CTX_free(m_ctx); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    bool valid() const { return m_valid; }
    void update(const void* data, size_t size) { EVP_DigestUpdate(m_ctx, data, size); }
    void update(const QByteArray& data) { update(data.constData(), static_cast<size_t>(data.size())); }
    // The framing of one file: its relative path, a 0 byte, its size in decimal and ":".
    void frame(const QByteArray& relative, qint64 size)
    {
        char header[32];
        const int length = std::snprintf(header, sizeof header, "%lld:", static_cast<long long>(size));
        update(relative);
        update("\0", 1);
        update(header, static_cast<size_t>(length));
    }
    void copyFrom(const Sha256& other) { EVP_MD_CTX_copy_ex(m_ctx, other.m_ctx); }
    QString hex()
    {
        unsigned char result[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_ctx, result, &length);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(result), static_cast<qsizetype>(length)).toHex());
    }

private:
    EVP_MD_CTX* m_ctx;
    bool m_valid = false;
};

PublishError digestUnavailable()
{
    return PublishError::fileSystem(SystemError::withText(QStringLiteral("SHA-256 is not available")));
}

// A digest that one file's bytes go into, under the file's path relative to that digest's root.
struct DigestSink {
    Sha256* digest;
    const QByteArray* relative;
    Sha256 checkpoint;
};

constexpr size_t readBufferSize = 1 << 20;

// Reads the open file `fd` once from its start, feeding it (framed) into every sink and, when
// `targetFd` is valid, writing it there too. The size goes into a digest before the bytes; a file
// that changes its length while it is read is read again (digests from their checkpoints, the target
// emptied), so the framing always matches what was hashed and written.
Result<void> readInto(int fd, const QString& path, std::vector<DigestSink*> sinks, int targetFd, const QString& targetPath,
                      char* buffer)
{
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (DigestSink* sink : sinks)
        sink->checkpoint.copyFrom(*sink->digest);
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat status{};
        if (::fstat(fd, &status) != 0)
            return std::unexpected(systemError(errno, "read", path));
        if (!S_ISREG(status.st_mode))
            return std::unexpected(systemError(EINVAL, "read", path));
        if (attempt > 0) {
            for (DigestSink* sink : sinks)
                sink->digest->copyFrom(sink->checkpoint);
            if (::lseek(fd, 0, SEEK_SET) != 0)
                return std::unexpected(systemError(errno, "read", path));
            if (targetFd >= 0 && (::ftruncate(targetFd, 0) != 0 || ::lseek(targetFd, 0, SEEK_SET) != 0))
                return std::unexpected(systemError(errno, "write", targetPath));
        }
        for (DigestSink* sink : sinks)
            sink->digest->frame(*sink->relative, status.st_size);
        qint64 total = 0;
        for (;;) {
            const ssize_t n = ::read(fd, buffer, readBufferSize);
            if (n == 0)
                break;
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(systemError(errno, "read", path));
            }
            for (DigestSink* sink : sinks)
                sink->digest->update(buffer, static_cast<size_t>(n));
            for (ssize_t written = 0; written < n && targetFd >= 0;) {
                const ssize_t w = ::write(targetFd, buffer + written, static_cast<size_t>(n - written));
                if (w < 0) {
                    if (errno == EINTR)
                        continue;
                    return std::unexpected(systemError(errno, "write", targetPath));
                }
                written += w;
            }
            total += n;
        }
        if (total == status.st_size)
            return {};
    }
    return std::unexpected(systemError(EAGAIN, "read", path));
}

Result<QString> digestFiles(int rootFd, const QString& rootPath, const std::vector<WalkedFile>& files)
{
    Sha256 digest;
    if (!digest.valid())
        return std::unexpected(digestUnavailable());
    const std::unique_ptr<char[]> buffer(new char[readBufferSize]);
    DigestSink sink{&digest, nullptr, {}};
    for (const WalkedFile& file : files) {
        const QString path = joinPath(rootPath, file.relative);
        const auto handle = openBeneath(rootFd, file.relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!handle)
            return std::unexpected(openError(handle.error(), "read", path));
        sink.relative = &file.relative;
        if (auto read = readInto(handle->get(), path, {&sink}, -1, QString(), buffer.get()); !read)
            return std::unexpected(read.error());
    }
    return digest.hex();
}

Result<QString> digestFolder(int folderFd, const QString& folderPath)
{
    auto files = walk(folderFd, folderPath);
    if (!files)
        return std::unexpected(files.error());
    return digestFiles(folderFd, folderPath, *files);
}

// The first bytes of a file (up to `limit`, all of it for -1); nullopt when it cannot be opened or
// is not a regular file.
std::optional<QByteArray> readBeneath(int rootFd, const QByteArray& relative, qint64 limit)
{
    const auto handle = openBeneath(rootFd, relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!handle)
        return std::nullopt;
    struct stat status{};
    if (::fstat(handle->get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    auto data = readAllFd(handle->get(), limit);
    return data ? std::optional<QByteArray>(*data) : std::optional<QByteArray>(QByteArray());
}

bool isDocument(int rootFd, const QByteArray& relative)
{
    const auto head = readBeneath(rootFd, relative, documentProbeBytes);
    if (!head)
        return false;
    const QString text = QString::fromUtf8(*head).toLower();
    return text.contains(QLatin1String("<html"))
        || (text.contains(QLatin1String("<!doctype html")) && text.contains(QLatin1String("<body")));
}

std::optional<QString> documentTitle(int rootFd, const QByteArray& relative)
{
    const auto bytes = readBeneath(rootFd, relative, -1);
    if (!bytes)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(*bytes);
    if (decoder.hasError())
        return std::nullopt;
    static const QRegularExpression titlePattern(QStringLiteral("<title[^>]*>[^<]+</title>"),
                                                 QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression tagPattern(QStringLiteral("<[^>]+>"));
    const QRegularExpressionMatch match = titlePattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(0).remove(tagPattern);
}

struct SourceRecord {
    QUuid chatID;
    QString entry;
    QString sourceDigest;
    QString publishedDigest;

    QByteArray encoded() const
    {
        QJsonObject object;
        object.insert(QStringLiteral("chatID"), chatID.toString(QUuid::WithoutBraces).toUpper());
        object.insert(QStringLiteral("entry"), entry);
        object.insert(QStringLiteral("sourceDigest"), sourceDigest);
        object.insert(QStringLiteral("publishedDigest"), publishedDigest);
        return QJsonDocument(object).toJson(QJsonDocument::Compact);
    }

    static std::optional<SourceRecord> decode(const QByteArray& data)
    {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(data, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return std::nullopt;
        const QJsonObject object = document.object();
        const QJsonValue chat = object.value(QStringLiteral("chatID"));
        const QJsonValue entry = object.value(QStringLiteral("entry"));
        const QJsonValue source = object.value(QStringLiteral("sourceDigest"));
        const QJsonValue published = object.value(QStringLiteral("publishedDigest"));
        if (!chat.isString() || !entry.isString() || !source.isString() || !published.isString())
            return std::nullopt;
        const QString chatText = chat.toString();
        const QUuid chatID = QUuid::fromString(chatText);
        if (chatText.size() != 36 || chatID.isNull())
            return std::nullopt;
        return SourceRecord{chatID, entry.toString(), source.toString(), published.toString()};
    }
};

// The marker of the app folder `name`; none for a link, a missing or unreadable marker, or one that
// does not decode.
std::optional<SourceRecord> record(int appsFd, const QByteArray& name)
{
    const auto status = statAt(appsFd, name);
    if (!status || S_ISLNK(status->st_mode))
        return std::nullopt;
    const auto data = readBeneath(appsFd, name + '/' + QFile::encodeName(WorkspaceAppPublisher::markerName), markerSizeLimit + 1);
    if (!data || data->size() > markerSizeLimit)
        return std::nullopt;
    return SourceRecord::decode(*data);
}

struct ExistingApp {
    QByteArray name;
    SourceRecord record;
};

// The app folder whose marker names this chat and entry, whatever the folder is called.
std::optional<ExistingApp> findExistingApp(int appsFd, const QUuid& chatID, const QString& entry)
{
    auto names = listFolder(appsFd);
    if (!names)
        return std::nullopt;
    // The listing order of the file system is arbitrary; sorting makes the choice among duplicated
    // folders repeatable.
    std::sort(names->begin(), names->end());
    for (const QByteArray& name : *names) {
        if (name.startsWith('.'))
            continue;
        const auto marker = record(appsFd, name);
        if (marker && marker->chatID == chatID && marker->entry == entry)
            return ExistingApp{name, *marker};
    }
    return std::nullopt;
}

bool isHtmlFile(const QByteArray& relative)
{
    const QByteArray name = lastComponent(relative);
    const qsizetype dot = name.lastIndexOf('.');
    if (dot <= 0)
        return false;
    const QByteArray extension = name.mid(dot + 1).toLower();
    return extension == "html" || extension == "htm";
}

// The documents that become apps: an index document absorbs every other document in its folder and
// below it.
std::vector<QByteArray> chooseEntries(int chatFd, const std::vector<WalkedFile>& files)
{
    std::vector<QByteArray> candidates;
    for (const WalkedFile& file : files) {
        if (isHtmlFile(file.relative) && isDocument(chatFd, file.relative))
            candidates.push_back(file.relative);
    }
    std::vector<QByteArray> indexFolders;
    std::vector<QByteArray> indexDocuments;
    for (const QByteArray& candidate : candidates) {
        if (lastComponent(candidate).toLower() == "index.html") {
            indexDocuments.push_back(candidate);
            indexFolders.push_back(parentOf(candidate));
        }
    }
    std::vector<QByteArray> entries;
    for (const QByteArray& candidate : candidates) {
        bool absorbed = false;
        for (size_t i = 0; i < indexDocuments.size() && !absorbed; ++i) {
            if (indexDocuments[i] == candidate)
                continue;
            absorbed = indexFolders[i].isEmpty() || candidate.startsWith(indexFolders[i] + '/');
        }
        if (!absorbed)
            entries.push_back(candidate);
    }
    return entries;
}

QByteArray randomName(const char* prefix)
{
    return QByteArray(prefix) + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1();
}

// A name for a new app folder: the slug when it is free, else the slug with the chat and the entry
// path, else the slug with random suffixes until one is free.
QByteArray newAppName(int appsFd, const QString& slug, const QUuid& chatID, const QString& entry)
{
    QByteArray name = QFile::encodeName(slug);
    if (!existsAt(appsFd, name))
        return name;
    const QString chatPrefix = WorkspaceLayout::chatFolderName(chatID).left(8);
    const QString entryHash
        = QString::fromLatin1(QCryptographicHash::hash(entry.toUtf8(), QCryptographicHash::Sha256).toHex().left(8));
    name = QFile::encodeName(slug + QLatin1Char('-') + chatPrefix + QLatin1Char('-') + entryHash);
    while (existsAt(appsFd, name))
        name = QFile::encodeName(slug + QLatin1Char('-')
                                 + QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().left(12));
    return name;
}

std::atomic<WorkspaceAppPublisher::StageHook> g_stageHook{nullptr};

void reachStage(WorkspaceAppPublisher::Stage stage)
{
    if (const auto hook = g_stageHook.load())
        hook(stage);
}

// ".import-" or ".backup-" and a UUID: the staging and backup folders of imports.
bool isLeftoverName(const QByteArray& name)
{
    QByteArray uuid;
    if (name.startsWith(".import-"))
        uuid = name.mid(8);
    else if (name.startsWith(".backup-"))
        uuid = name.mid(8);
    else
        return false;
    return uuid.size() == 36 && !QUuid::fromString(QLatin1String(uuid)).isNull();
}

// Removes the staging and backup folders that publications killed part-way left in the apps
// folder. A publication holds a shared lock on its staging folder from the moment it is made (the
// apps folder's lock, shared while a staging folder is made and locked, closes the gap in between;
// shared, so the atomic write of the marker into it can take the folder's lock too), so the folders
// of publications still running, in this process or another, are kept. When another
// publication holds the apps folder, the sweep is left to the next one.
void sweepLeftovers(int appsFd)
{
    if (::flock(appsFd, LOCK_EX | LOCK_NB) != 0)
        return;
    if (const auto names = listFolder(appsFd)) {
        for (const QByteArray& name : *names) {
            if (!isLeftoverName(name))
                continue;
            const auto status = statAt(appsFd, name);
            if (!status || !S_ISDIR(status->st_mode))
                continue;
            const UniqueFd folder(::openat(appsFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat opened{};
            if (!folder.valid() || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(folder.get(), &opened) != 0
                || opened.st_ino != status->st_ino || opened.st_dev != status->st_dev)
                continue;
            removeTreeAt(appsFd, name);
        }
    }
    ::flock(appsFd, LOCK_UN);
}

// The staging folder of one import: made and locked in one step as far as any sweep can tell, and
// removed on every way out of the import. After the swap its name holds the previous version of
// the app, which goes with it.
class StagingFolder {
public:
    static Result<std::unique_ptr<StagingFolder>> make(int appsFd, const QString& appsPath)
    {
        std::unique_ptr<StagingFolder> staging(new StagingFolder(appsFd));
        staging->m_name = randomName(".import-");
        staging->m_path = joinPath(appsPath, staging->m_name);
        lockSharedBriefly(appsFd);
        int error = 0;
        if (::mkdirat(appsFd, staging->m_name.constData(), ownerOnlyFolderMode) != 0) {
            error = errno;
        } else {
            staging->m_made = true;
            staging->m_fd.reset(
                ::openat(appsFd, staging->m_name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!staging->m_fd.valid() || ::flock(staging->m_fd.get(), LOCK_SH | LOCK_NB) != 0)
                error = errno;
        }
        ::flock(appsFd, LOCK_UN);
        if (error != 0)
            return std::unexpected(systemError(error, "create the folder", staging->m_path));
        return staging;
    }

    ~StagingFolder()
    {
        if (m_made)
            removeTreeAt(m_appsFd, m_name);
    }

    int fd() const { return m_fd.get(); }
    const QByteArray& name() const { return m_name; }
    const QString& path() const { return m_path; }

private:
    explicit StagingFolder(int appsFd) : m_appsFd(appsFd) {}

    int m_appsFd;
    QByteArray m_name;
    QString m_path;
    bool m_made = false;
    UniqueFd m_fd; // holds the lock; closed after the removal
};

// Opens the folder of each copied file, creating it when missing; files come grouped by folder, so
// each folder is made once.
class FolderCursor {
public:
    explicit FolderCursor(int rootFd) : m_rootFd(rootFd) {}

    std::expected<int, SystemError> open(const QByteArray& relative)
    {
        if (relative.isEmpty())
            return m_rootFd;
        if (!m_fd.valid() || relative != m_relative) {
            auto made = makeFoldersBeneath(m_rootFd, relative);
            if (!made)
                return std::unexpected(made.error());
            m_fd = std::move(*made);
            m_relative = relative;
        }
        return m_fd.get();
    }

private:
    int m_rootFd;
    QByteArray m_relative;
    UniqueFd m_fd;
};

struct ImportDigests {
    QString source;
    QString published;
};

// A new file `name` in an open folder with the given permission bits; -1 with errno set on failure.
int createCopy(int folderFd, const QByteArray& name, mode_t mode)
{
    return ::openat(folderFd, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
}

// Writes all of `data` to an open file; 0 or the errno value.
int writeAll(int fd, const QByteArray& data)
{
    for (qsizetype written = 0; written < data.size();) {
        const ssize_t n = ::write(fd, data.constData() + written, static_cast<size_t>(data.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        written += n;
    }
    return 0;
}

// Starts writing finished copies out to the disk on a thread of its own, so that the sync before the
// swap finds most of the data on its way already, while the copying goes on undisturbed: handing a
// file's pages to the disk (allocating its blocks, submitting the writes) costs about as much as
// copying it. Closes each copy once it is under way; the destructor waits for the last one.
class Writeback {
public:
    Writeback() : m_thread([this] { run(); }) {}
    ~Writeback()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_ready.notify_one();
        m_thread.join();
    }
    Writeback(const Writeback&) = delete;
    Writeback& operator=(const Writeback&) = delete;

    void hand(UniqueFd file)
    {
        {
            std::lock_guard lock(m_mutex);
            m_files.push_back(std::move(file));
        }
        m_ready.notify_one();
    }

private:
    void run()
    {
        std::vector<UniqueFd> batch;
        for (;;) {
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [this] { return m_done || !m_files.empty(); });
                if (m_files.empty())
                    return;
                batch.swap(m_files);
            }
            for (UniqueFd& file : batch)
                ::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
            batch.clear();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::vector<UniqueFd> m_files;
    bool m_done = false;
    std::thread m_thread;
};

// Gives a copy the source's times and hands it to the writeback. Errors of the writing itself show
// in the sync before the swap.
void finishCopy(UniqueFd& target, const struct stat& source, Writeback& writeback)
{
    const timespec times[2] = {source.st_atim, source.st_mtim};
    ::futimens(target.get(), times);
    writeback.hand(std::move(target));
}

// Assembles the new version of an app in the staging folder: every walked file of the source folder
// and, for an entry not named "index.html", a copy of the entry as "index.html". Each source byte is
// read once, into the source digest, the published digest (the digest of the staging folder as a walk
// would see it) and the copy. The two digests differ only from the place of "index.html" on (where
// the entry's copy stands in the staging folder), so up to there one computation serves both.
Result<ImportDigests> assemble(int sourceFd, const QString& sourcePath, const std::vector<WalkedFile>& files,
                               const QByteArray& entryName, const StagingFolder& staging)
{
    Sha256 source;
    Sha256 published;
    if (!source.valid() || !published.valid())
        return std::unexpected(digestUnavailable());
    const std::unique_ptr<char[]> buffer(new char[readBufferSize]);
    const QByteArray indexName = QByteArrayLiteral("index.html");
    Writeback writeback;

    // The entry's copy as "index.html" takes that name's place in the walk order.
    std::optional<QByteArray> indexCopy;
    struct stat entryStatus{};
    if (entryName != indexName) {
        const auto entry = openBeneath(sourceFd, entryName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!entry)
            return std::unexpected(openError(entry.error(), "read", joinPath(sourcePath, entryName)));
        if (::fstat(entry->get(), &entryStatus) != 0 || !S_ISREG(entryStatus.st_mode))
            return std::unexpected(systemError(errno ? errno : EINVAL, "read", joinPath(sourcePath, entryName)));
        auto bytes = readAllFd(entry->get());
        if (!bytes)
            return std::unexpected(systemError(bytes.error(), "read", joinPath(sourcePath, entryName)));
        indexCopy = std::move(*bytes);
    }
    // The two digests take the same bytes up to the place of "index.html"; until then only the source
    // digest is computed, and the published one starts from a copy of it there.
    bool shared = true;
    auto writeIndexCopy = [&]() -> Result<void> {
        const QString path = staging.path() + QStringLiteral("/index.html");
        published.copyFrom(source);
        shared = false;
        published.frame(indexName, indexCopy->size());
        published.update(*indexCopy);
        UniqueFd target(createCopy(staging.fd(), indexName, entryStatus.st_mode));
        if (!target.valid())
            return std::unexpected(systemError(errno, "copy to", path));
        if (const int error = writeAll(target.get(), *indexCopy); error != 0)
            return std::unexpected(systemError(error, "copy to", path));
        finishCopy(target, entryStatus, writeback);
        return {};
    };

    FolderCursor folders(staging.fd());
    DigestSink sourceSink{&source, nullptr, {}};
    DigestSink publishedSink{&published, nullptr, {}};
    for (const WalkedFile& file : files) {
        if (indexCopy && file.sortKey >= indexName) {
            if (auto written = writeIndexCopy(); !written)
                return std::unexpected(written.error());
            indexCopy.reset();
        }
        const QString path = joinPath(sourcePath, file.relative);
        const QString targetPath = joinPath(staging.path(), file.relative);
        const auto opened = openBeneath(sourceFd, file.relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!opened)
            return std::unexpected(openError(opened.error(), "read", path));
        const UniqueFd& handle = *opened;
        struct stat status{};
        if (::fstat(handle.get(), &status) != 0)
            return std::unexpected(systemError(errno, "read", path));
        sourceSink.relative = &file.relative;
        publishedSink.relative = &file.relative;
        // A source "index.html" that is no entry is replaced by the entry's copy: digested, not copied.
        if (entryName != indexName && file.relative == indexName) {
            if (auto read = readInto(handle.get(), path, {&sourceSink}, -1, QString(), buffer.get()); !read)
                return std::unexpected(read.error());
            continue;
        }
        const auto folder = folders.open(parentOf(file.relative));
        if (!folder)
            return std::unexpected(systemError(folder.error(), "create the folder", joinPath(staging.path(), parentOf(file.relative))));
        UniqueFd target(createCopy(*folder, lastComponent(file.relative), status.st_mode));
        if (!target.valid())
            return std::unexpected(systemError(errno, "copy to", targetPath));
        std::vector<DigestSink*> sinks{&sourceSink};
        if (!shared)
            sinks.push_back(&publishedSink);
        if (auto read = readInto(handle.get(), path, sinks, target.get(), targetPath, buffer.get()); !read)
            return std::unexpected(read.error());
        finishCopy(target, status, writeback);
    }
    if (indexCopy) {
        if (auto written = writeIndexCopy(); !written)
            return std::unexpected(written.error());
    }
    const QString sourceDigest = source.hex();
    return ImportDigests{sourceDigest, shared ? sourceDigest : published.hex()};
}

// Puts the staging folder in place of the app folder `name`. An existing app folder is exchanged
// with the staging folder in one step, so at every moment the app folder holds one whole version,
// old or new; the old one is then at the staging name and goes with it.
Result<void> swapIntoPlace(int appsFd, const QString& appsPath, const StagingFolder& staging, const QByteArray& name)
{
    const QString appPath = joinPath(appsPath, name);
    const auto exchanged = existsAt(appsFd, name) ? exchangeAt(appsFd, staging.name(), name)
                                                  : std::unexpected(SystemError::fromErrno(ENOENT));
    const int error = exchanged ? 0 : exchanged.error().code;
    if (exchanged) {
        reachStage(WorkspaceAppPublisher::Stage::swapped);
    } else if (error == ENOENT && !existsAt(appsFd, name)) {
        if (auto moved = renameNoReplaceAt(appsFd, staging.name(), name); !moved)
            return std::unexpected(systemError(moved.error(), "move the new version to", appPath));
    } else if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
        // A file system that cannot exchange: the old folder goes to a backup, locked against
        // sweeps, until the new one is in.
        const QByteArray backup = randomName(".backup-");
        const UniqueFd old(::openat(appsFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (old.valid())
            ::flock(old.get(), LOCK_SH | LOCK_NB);
        if (auto aside = renameNoReplaceAt(appsFd, name, backup); !aside)
            return std::unexpected(systemError(aside.error(), "move aside", appPath));
        if (auto moved = renameNoReplaceAt(appsFd, staging.name(), name); !moved) {
            renameNoReplaceAt(appsFd, backup, name);
            return std::unexpected(systemError(moved.error(), "move the new version to", appPath));
        }
        reachStage(WorkspaceAppPublisher::Stage::swapped);
        removeTreeAt(appsFd, backup);
    } else {
        return std::unexpected(systemError(exchanged.error(), "move the new version to", appPath));
    }
    ::fsync(appsFd);
    return {};
}

struct PublicationContext {
    QUuid chatID;
    int appsFd;
    QString appsPath;
    WorkspaceWriterCoordinator& coordinator;
};

// Publishes one entry and returns its app folder name.
Result<QString> publishEntry(const PublicationContext& context, int chatFd, const QString& chatPath,
                             const std::vector<WalkedFile>& chatFiles, const QByteArray& entryRelative)
{
    const QString entry = QFile::decodeName(entryRelative);
    const QByteArray sourceFolder = parentOf(entryRelative);
    const QByteArray entryName = lastComponent(entryRelative);
    const QString sourcePath = joinPath(chatPath, sourceFolder);

    auto sourceFolderFd = openFolderBeneath(chatFd, sourceFolder, sourcePath);
    if (!sourceFolderFd)
        return std::unexpected(sourceFolderFd.error());
    const UniqueFd sourceFd = std::move(*sourceFolderFd);

    // The walk of the source folder is the part of the chat folder's walk below it, in the same order.
    std::vector<WalkedFile> sourceFiles;
    const QByteArray prefix = sourceFolder.isEmpty() ? QByteArray() : sourceFolder + '/';
    for (const WalkedFile& file : chatFiles) {
        if (file.relative.startsWith(prefix)) {
            const QByteArray relative = file.relative.mid(prefix.size());
            sourceFiles.push_back({relative, prefix.isEmpty() ? file.sortKey : sortKeyOf(relative)});
        }
    }

    auto checkConflict = [&](const ExistingApp& app) -> Result<void> {
        const QString appPath = joinPath(context.appsPath, app.name);
        const auto appFd = openFolderBeneath(context.appsFd, app.name, appPath);
        if (!appFd)
            return std::unexpected(appFd.error());
        const auto current = digestFolder(appFd->get(), appPath);
        if (!current)
            return std::unexpected(current.error());
        if (*current != app.record.publishedDigest)
            return std::unexpected(PublishError::conflict(QFile::decodeName(app.name)));
        return {};
    };

    // A first look without the coordinator: an unchanged app costs one read of its source, and a
    // conflict is found before anything is copied. A new app is digested while it is copied.
    if (const auto existing = findExistingApp(context.appsFd, context.chatID, entry)) {
        const auto sourceDigest = digestFiles(sourceFd.get(), sourcePath, sourceFiles);
        if (!sourceDigest)
            return std::unexpected(sourceDigest.error());
        if (existing->record.sourceDigest == *sourceDigest)
            return QFile::decodeName(existing->name);
        if (auto checked = checkConflict(*existing); !checked)
            return std::unexpected(checked.error());
    }

    // Assemble the new version in a hidden staging folder, and make it durable before it is swapped
    // in: after a crash the app folder holds a whole version, never files still in the page cache.
    auto made = StagingFolder::make(context.appsFd, context.appsPath);
    if (!made)
        return std::unexpected(made.error());
    const StagingFolder& staging = **made;
    const auto digests = assemble(sourceFd.get(), sourcePath, sourceFiles, entryName, staging);
    if (!digests)
        return std::unexpected(digests.error());
    const SourceRecord marker{context.chatID, entry, digests->source, digests->published};
    const QString markerPath = staging.path() + QLatin1Char('/') + WorkspaceAppPublisher::markerName;
    // A plain new file: nothing else sees the staging folder, and the sync below makes it durable.
    {
        UniqueFd file(createCopy(staging.fd(), QFile::encodeName(WorkspaceAppPublisher::markerName), 0644));
        int error = file.valid() ? writeAll(file.get(), marker.encoded()) : errno;
        if (error == 0 && file.close() != 0)
            error = errno;
        if (error != 0)
            return std::unexpected(systemError(error, "write", markerPath));
    }
    if (::syncfs(staging.fd()) != 0)
        return std::unexpected(systemError(errno, "save", staging.path()));
    reachStage(WorkspaceAppPublisher::Stage::staged);

    // The name of a new app.
    QString slug;
    {
        QString base;
        const QString stem = QFileInfo(QFile::decodeName(entryName)).completeBaseName();
        if (stem.toLower() == QLatin1String("index")) {
            if (sourceFolder.isEmpty())
                base = documentTitle(chatFd, entryRelative).value_or(QStringLiteral("app"));
            else
                base = QFile::decodeName(lastComponent(sourceFolder));
        } else {
            base = stem;
        }
        slug = WorkspaceAppPublisher::slugify(base);
    }

    // Check again and swap under the coordinator's lock, so no remote edit lands in between.
    return context.coordinator.withWriterLock([&]() -> Result<QString> {
        QByteArray name;
        if (const auto existing = findExistingApp(context.appsFd, context.chatID, entry)) {
            if (existing->record.sourceDigest == digests->source)
                return QFile::decodeName(existing->name);
            if (auto checked = checkConflict(*existing); !checked)
                return std::unexpected(checked.error());
            name = existing->name;
        } else {
            name = newAppName(context.appsFd, slug, context.chatID, entry);
        }
        if (auto swapped = swapIntoPlace(context.appsFd, context.appsPath, staging, name); !swapped)
            return std::unexpected(swapped.error());
        return QFile::decodeName(name);
    });
}

} // namespace

QString WorkspaceAppPublisher::slugify(const QString& text)
{
    QString slug;
    slug.reserve(text.size());
    bool pendingDash = false;
    for (const QChar c : text.toLower()) {
        const bool kept = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
        if (!kept) {
            pendingDash = true;
            continue;
        }
        if (pendingDash && !slug.isEmpty())
            slug.append(QLatin1Char('-'));
        pendingDash = false;
        slug.append(c);
    }
    return slug.isEmpty() ? QStringLiteral("app") : slug.left(64);
}

void WorkspaceAppPublisher::setStageHook(StageHook hook)
{
    g_stageHook.store(hook);
}

std::expected<QString, PublishError> WorkspaceAppPublisher::contentDigest(const QString& folder)
{
    auto root = openRoot(folder);
    if (!root)
        return std::unexpected(root.error());
    return digestFolder(root->get(), standardizedPath(folder));
}

std::expected<QStringList, PublishError> WorkspaceAppPublisher::publish(const QUuid& chatID, const QString& workspaceFolder,
                                                                        WorkspaceWriterCoordinator& coordinator)
{
    std::lock_guard guard(publicationMutex());

    // Links above the workspace folder are accepted; below it nothing is followed.
    const QString workspace = resolvedPath(workspaceFolder);
    const QString chatPath = WorkspaceLayout::chatFolderIn(workspace, chatID);
    const QString appsPath = workspace + QStringLiteral("/apps");
    struct stat status{};
    if (::lstat(QFile::encodeName(chatPath).constData(), &status) != 0)
        return QStringList();

    auto workspaceFd = openRoot(workspace);
    if (!workspaceFd)
        return std::unexpected(workspaceFd.error());
    const QByteArray chatRelative = "sessions/" + QFile::encodeName(WorkspaceLayout::chatFolderName(chatID));
    auto chatFolderFd = openFolderBeneath(workspaceFd->get(), chatRelative, chatPath);
    if (!chatFolderFd)
        return std::unexpected(chatFolderFd.error());
    const UniqueFd chatFd = std::move(*chatFolderFd);
    if (const auto apps = statAt(workspaceFd->get(), "apps"); apps && S_ISLNK(apps->st_mode))
        return std::unexpected(PublishError::unsafePath());
    if (::mkdirat(workspaceFd->get(), "apps", ownerOnlyFolderMode) != 0 && errno != EEXIST)
        return std::unexpected(systemError(errno, "create the folder", appsPath));
    auto appsFolderFd = openFolderBeneath(workspaceFd->get(), "apps", appsPath);
    if (!appsFolderFd)
        return std::unexpected(appsFolderFd.error());
    const UniqueFd appsFd = std::move(*appsFolderFd);
    sweepLeftovers(appsFd.get());

    const auto chatFiles = walk(chatFd.get(), chatPath);
    if (!chatFiles)
        return std::unexpected(chatFiles.error());

    const PublicationContext context{chatID, appsFd.get(), appsPath, coordinator};
    QStringList names;
    for (const QByteArray& entry : chooseEntries(chatFd.get(), *chatFiles)) {
        auto name = publishEntry(context, chatFd.get(), chatPath, *chatFiles, entry);
        if (!name)
            return std::unexpected(name.error());
        names.append(*name);
    }
    return names;
}

} // namespace pindrel
