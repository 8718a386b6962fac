#include "workspace/WorkspaceAppPublisher.h"

#include "platform/AtomicFile.h"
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
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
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
        return detail;
    }
    return detail;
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
    return PublishError::fileSystem(SystemError::fromErrno(error, QString::fromLatin1(action), path).text);
}

// Opening below a walked root fails with ELOOP exactly when a link is on the way.
PublishError openError(int error, const char* action, const QString& path)
{
    return error == ELOOP ? PublishError::unsafePath() : systemError(error, action, path);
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
            return std::unexpected(systemError(errno, "read the attributes of", joinPath(rootPath, relative)));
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
    std::sort(files.begin(), files.end(), [](const WalkedFile& a, const WalkedFile& b) { return a.sortKey < b.sortKey; });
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
    const int fd = openBeneath(rootFd, relative, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0)
        return UniqueFd(fd);
    const int error = errno;
    if (error == ENOTDIR) {
        // O_DIRECTORY reports a link as ENOTDIR; tell a link from a file.
        const UniqueFd item(openBeneath(rootFd, relative, O_PATH | O_NOFOLLOW));
        struct stat status{};
        if ((!item.valid() && errno == ELOOP) || (item.valid() && ::fstat(item.get(), &status) == 0 && S_ISLNK(status.st_mode)))
            return std::unexpected(PublishError::unsafePath());
    }
    return std::unexpected(openError(error, "open", path));
}

struct DigestContext {
    DigestContext() : ctx(EVP_MD_CTX_new()) {}
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
    EVP_MD_CTX* ctx;
};

Result<QString> digestFiles(int rootFd, const QString& rootPath, const std::vector<WalkedFile>& files)
{
    DigestContext digest;
    DigestContext checkpoint;
    if (!digest.ctx || !checkpoint.ctx || EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1)
        return std::unexpected(PublishError::fileSystem(QStringLiteral("SHA-256 is not available")));
    constexpr size_t bufferSize = 1 << 20;
    const std::unique_ptr<char[]> buffer(new char[bufferSize]);

    for (const WalkedFile& file : files) {
        const QString path = joinPath(rootPath, file.relative);
        const int fd = openBeneath(rootFd, file.relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            return std::unexpected(openError(errno, "read", path));
        UniqueFd handle(fd);
        ::posix_fadvise(handle.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        EVP_MD_CTX_copy_ex(checkpoint.ctx, digest.ctx);

        // The size goes in before the bytes; a file that changes length while it is read is read
        // again from a checkpoint, so the framing always matches what was hashed.
        bool done = false;
        for (int attempt = 0; attempt < 3 && !done; ++attempt) {
            struct stat status{};
            if (::fstat(handle.get(), &status) != 0)
                return std::unexpected(systemError(errno, "read", path));
            if (!S_ISREG(status.st_mode))
                return std::unexpected(systemError(EINVAL, "read", path));
            if (attempt > 0) {
                EVP_MD_CTX_copy_ex(digest.ctx, checkpoint.ctx);
                if (::lseek(handle.get(), 0, SEEK_SET) != 0)
                    return std::unexpected(systemError(errno, "read", path));
            }
            char header[32];
            const int headerLength = std::snprintf(header, sizeof header, "%lld:", static_cast<long long>(status.st_size));
            EVP_DigestUpdate(digest.ctx, file.relative.constData(), static_cast<size_t>(file.relative.size()));
            EVP_DigestUpdate(digest.ctx, "\0", 1);
            EVP_DigestUpdate(digest.ctx, header, static_cast<size_t>(headerLength));
            qint64 total = 0;
            for (;;) {
                const ssize_t n = ::read(handle.get(), buffer.get(), bufferSize);
                if (n == 0)
                    break;
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    return std::unexpected(systemError(errno, "read", path));
                }
                EVP_DigestUpdate(digest.ctx, buffer.get(), static_cast<size_t>(n));
                total += n;
            }
            done = total == status.st_size;
        }
        if (!done)
            return std::unexpected(systemError(EAGAIN, "read", path));
    }

    unsigned char result[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.ctx, result, &length);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(result), static_cast<qsizetype>(length)).toHex());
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
    const int fd = openBeneath(rootFd, relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    UniqueFd handle(fd);
    struct stat status{};
    if (::fstat(handle.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    auto data = readAllFd(handle.get(), limit);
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

int renameNoReplace(int folderFd, const QByteArray& from, const QByteArray& to)
{
    if (::renameat2(folderFd, from.constData(), folderFd, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without RENAME_NOREPLACE: the caller holds the locks that keep the name free.
    if (existsAt(folderFd, to))
        return EEXIST;
    return ::renameat(folderFd, from.constData(), folderFd, to.constData()) == 0 ? 0 : errno;
}

// Puts the staging folder in place of the app folder `name`, keeping the old one in a backup
// until the new one is in.
Result<void> swapIntoPlace(int appsFd, const QString& appsPath, const QByteArray& staging, const QByteArray& name)
{
    const QString appPath = joinPath(appsPath, name);
    if (!existsAt(appsFd, name)) {
        if (const int error = renameNoReplace(appsFd, staging, name); error != 0)
            return std::unexpected(systemError(error, "move the new version to", appPath));
        return {};
    }
    const QByteArray backup = randomName(".backup-");
    if (const int error = renameNoReplace(appsFd, name, backup); error != 0)
        return std::unexpected(systemError(error, "move aside", appPath));
    if (const int error = renameNoReplace(appsFd, staging, name); error != 0) {
        renameNoReplace(appsFd, backup, name);
        return std::unexpected(systemError(error, "move the new version to", appPath));
    }
    removeTreeAt(appsFd, backup);
    return {};
}

// Removes the staging folder on every way out of an import; after a successful swap it is gone
// already.
struct StagingFolder {
    int appsFd;
    QByteArray name;
    ~StagingFolder() { removeTreeAt(appsFd, name); }
};

Result<void> copyInto(int sourceFd, const QString& sourcePath, const QByteArray& relative, int stagingFd,
                      const QString& stagingPath, const QByteArray& targetRelative)
{
    const int fd = openBeneath(sourceFd, relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::unexpected(openError(errno, "read", joinPath(sourcePath, relative)));
    UniqueFd source(fd);
    auto folder = makeFoldersBeneath(stagingFd, parentOf(targetRelative));
    if (!folder)
        return std::unexpected(systemError(folder.error(), "create the folder", joinPath(stagingPath, parentOf(targetRelative))));
    if (const int error = copyOpenFile(source.get(), folder->get(), lastComponent(targetRelative)); error != 0)
        return std::unexpected(systemError(error, "copy to", joinPath(stagingPath, targetRelative)));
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
    const auto sourceDigest = digestFiles(sourceFd.get(), sourcePath, sourceFiles);
    if (!sourceDigest)
        return std::unexpected(sourceDigest.error());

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

    // A first look without the coordinator: an unchanged app costs nothing more, and a conflict is
    // found before anything is copied.
    if (const auto existing = findExistingApp(context.appsFd, context.chatID, entry)) {
        if (existing->record.sourceDigest == *sourceDigest)
            return QFile::decodeName(existing->name);
        if (auto checked = checkConflict(*existing); !checked)
            return std::unexpected(checked.error());
    }

    // Assemble the new version in a hidden staging folder.
    const QByteArray stagingName = randomName(".import-");
    const QString stagingPath = joinPath(context.appsPath, stagingName);
    if (::mkdirat(context.appsFd, stagingName.constData(), 0777) != 0)
        return std::unexpected(systemError(errno, "create the folder", stagingPath));
    const StagingFolder staging{context.appsFd, stagingName};
    auto stagingFolderFd = openFolderBeneath(context.appsFd, stagingName, stagingPath);
    if (!stagingFolderFd)
        return std::unexpected(stagingFolderFd.error());
    const UniqueFd stagingFd = std::move(*stagingFolderFd);
    for (const WalkedFile& file : sourceFiles) {
        if (auto copied = copyInto(sourceFd.get(), sourcePath, file.relative, stagingFd.get(), stagingPath, file.relative);
            !copied)
            return std::unexpected(copied.error());
    }
    if (entryName != "index.html") {
        if (existsAt(stagingFd.get(), "index.html")) {
            if (const int error = removeTreeAt(stagingFd.get(), "index.html"); error != 0)
                return std::unexpected(systemError(error, "remove", stagingPath + QStringLiteral("/index.html")));
        }
        if (auto copied = copyInto(sourceFd.get(), sourcePath, entryName, stagingFd.get(), stagingPath, "index.html"); !copied)
            return std::unexpected(copied.error());
    }
    const auto publishedDigest = digestFolder(stagingFd.get(), stagingPath);
    if (!publishedDigest)
        return std::unexpected(publishedDigest.error());
    const SourceRecord marker{context.chatID, entry, *sourceDigest, *publishedDigest};
    if (auto written = writeFileAtomically(stagingPath + QLatin1Char('/') + WorkspaceAppPublisher::markerName,
                                           marker.encoded(), 0644);
        !written)
        return std::unexpected(PublishError::fileSystem(
            QStringLiteral("Could not write %1: %2").arg(stagingPath + QLatin1Char('/') + WorkspaceAppPublisher::markerName, written.error().text)));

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
            if (existing->record.sourceDigest == *sourceDigest)
                return QFile::decodeName(existing->name);
            if (auto checked = checkConflict(*existing); !checked)
                return std::unexpected(checked.error());
            name = existing->name;
        } else {
            name = newAppName(context.appsFd, slug, context.chatID, entry);
        }
        if (auto swapped = swapIntoPlace(context.appsFd, context.appsPath, staging.name, name); !swapped)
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
    if (::mkdirat(workspaceFd->get(), "apps", 0777) != 0 && errno != EEXIST)
        return std::unexpected(systemError(errno, "create the folder", appsPath));
    auto appsFolderFd = openFolderBeneath(workspaceFd->get(), "apps", appsPath);
    if (!appsFolderFd)
        return std::unexpected(appsFolderFd.error());
    const UniqueFd appsFd = std::move(*appsFolderFd);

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
