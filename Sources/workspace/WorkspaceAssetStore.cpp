/*
 * Implements the assets-folder operations on folder descriptors: each write first checks a name or
 * path as text against the resolved assets root, then opens that root and works relative to its
 * descriptor. Creation goes through safeChild and newChild, which reject bad names and existing
 * items; removal and rename find the item's own location, check that it lies below the root, and
 * reach its parent with openBeneath. Failures become AssetError values, and system failures carry
 * the action and path. Listing and previewing only read.
 */
#include "workspace/WorkspaceAssetStore.h"

#include "platform/FileTree.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStringDecoder>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pindrel {

using AssetError = WorkspaceAssetStore::AssetError;

// Maps each code to user-facing text; only alreadyExists and holdsAssets use name, and fileSystem
// passes on the stored system error's text. The trailing return covers a code value outside the
// enum.
QString AssetError::message() const
{
    switch (code) {
    case Code::alreadyExists:
        return QStringLiteral("An asset named ") + name + QStringLiteral(" already exists.");
    case Code::invalidName:
        return QStringLiteral("Use a simple file or folder name without path separators.");
    case Code::outsideRoot:
        return QStringLiteral("Asset operation escaped the /assets workspace.");
    case Code::holdsAssets:
        return QStringLiteral("The folder ") + name + QStringLiteral(" holds the assets folder, so it cannot be imported into it.");
    case Code::fileSystem:
        return system.text;
    }
    return system.text;
}

namespace {

template <typename T>
using Result = std::expected<T, AssetError>;

// Wraps an errno value as a fileSystem error naming the action and path, for system calls made
// directly here.
AssetError systemError(int error, const char* action, const QString& path)
{
    return AssetError::fileSystem(SystemError::fromErrno(error, QString::fromLatin1(action), path));
}

// Same, for a SystemError returned by a helper, given this operation's action and path through
// describedAs.
AssetError systemError(const SystemError& error, const char* action, const QString& path)
{
    return AssetError::fileSystem(error.describedAs(QString::fromLatin1(action), path));
}

// Builds the nodes of one opened folder recursively, opening each subfolder by its entry name
// relative to the parent's descriptor. A folder that cannot be listed yields no nodes, and a
// subfolder that cannot be opened still appears, with an empty children list.
std::vector<WorkspaceAssetNode> scanFolder(int folderFd, const QString& folderPath, const QCollator& collator)
{
    std::vector<WorkspaceAssetNode> nodes;
    const auto names = listFolder(folderFd);
    if (!names)
        return nodes;
    for (const QByteArray& name : *names) {
        // Hidden entries are skipped.
        if (name.startsWith('.'))
            continue;
        // Entries whose status cannot be read are dropped silently, and links are dropped so the
        // tree neither shows them nor descends through them.
        const auto status = statAt(folderFd, name);
        if (!status || S_ISLNK(status->st_mode))
            continue;
        const QString childName = QFile::decodeName(name);
        // Child paths extend the caller's path text, so every id is the resolved root plus listed
        // names, e.g. /r/assets/docs/a.txt.
        const QString path = folderPath + QLatin1Char('/') + childName;
        WorkspaceAssetNode node;
        node.id = path;
        node.path = path;
        node.name = childName;
        node.isDirectory = S_ISDIR(status->st_mode);
        node.modifiedAt = modificationTime(*status);
        if (node.isDirectory) {
            // O_NOFOLLOW makes the open fail if the entry became a link after statAt, so the walk
            // cannot be redirected; that folder then shows no children.
            const UniqueFd child(::openat(folderFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            node.children = child.valid() ? scanFolder(child.get(), path, collator) : std::vector<WorkspaceAssetNode>{};
        } else {
            node.size = static_cast<qint64>(status->st_size);
        }
        nodes.push_back(std::move(node));
    }
    // Folders sort before files, and within each group the case-insensitive collator orders names:
    // zeta/, Alpha/, b.txt, A.png becomes Alpha/, zeta/, A.png, b.txt. stable_sort keeps listing
    // order for names the collator ranks equal.
    std::stable_sort(nodes.begin(), nodes.end(), [&](const WorkspaceAssetNode& a, const WorkspaceAssetNode& b) {
        if (a.isDirectory != b.isDirectory)
            return a.isDirectory;
        return collator.compare(a.name, b.name) < 0;
    });
    return nodes;
}

// A checked new item's name and where it would be, all as text; nothing on disk has been checked
// yet.
struct SafeChild {
    QString rootPath; // links resolved, standardised
    QString name; // trimmed; one path component
    QString path; // rootPath + "/" + name
};

// The name rule of every operation that creates an item.
Result<SafeChild> safeChild(const QString& root, const QString& name)
{
    // The name is trimmed first, so " notes " becomes notes; an empty name, . or .., any slash or
    // backslash, or an embedded NUL is refused as invalidName.
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || trimmed == QLatin1String(".") || trimmed == QLatin1String("..")
        || trimmed.contains(QLatin1Char('/')) || trimmed.contains(QLatin1Char('\\')) || trimmed.contains(QChar(0)))
        return std::unexpected(AssetError::invalidName());
    const QString rootPath = resolvedPath(root);
    // cleanPath folds any . or .. left over, and the prefix test then confirms the result lies
    // below the root: root /r/assets and name a give /r/assets/a.
    const QString candidate = QDir::cleanPath(rootPath + QLatin1Char('/') + trimmed);
    if (!candidate.startsWith(rootPath + QLatin1Char('/')))
        return std::unexpected(AssetError::outsideRoot());
    return SafeChild{rootPath, trimmed, candidate};
}

// Opening a folder below the assets folder fails with one of these where a link is on the way or the
// path leaves it.
bool leadsOutside(const SystemError& error)
{
    return error.code == ELOOP || error.code == ENOTDIR || error.code == EXDEV;
}

// Opens a folder by full path, following links along the way, unlike the openBeneath calls below.
// A failure keeps errno as a fileSystem error with the action open.
Result<UniqueFd> openFolder(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(systemError(errno, "open", path));
    return UniqueFd(fd);
}

// A name for a new item: the name rule passed, its folder open, and nothing of that name there yet.
struct NewChild {
    SafeChild child;
    UniqueFd rootFd;
    QByteArray encoded; // the name as the file system takes it
};

// Runs the name rule, opens the resolved root and checks that the name is free there. The returned
// descriptor is what the caller creates in, so the item lands in the folder that was checked.
// existsAt is only a first check, so the creating call must still refuse an existing item itself.
Result<NewChild> newChild(const QString& root, const QString& name)
{
    auto child = safeChild(root, name);
    if (!child)
        return std::unexpected(child.error());
    auto rootFd = openFolder(child->rootPath);
    if (!rootFd)
        return std::unexpected(rootFd.error());
    QByteArray encoded = QFile::encodeName(child->name);
    if (existsAt(rootFd->get(), encoded))
        return std::unexpected(AssetError::alreadyExists(child->name));
    return NewChild{std::move(*child), std::move(*rootFd), std::move(encoded)};
}

} // namespace

// Returns an empty tree when the root cannot be opened, the same as for an empty folder.
std::vector<WorkspaceAssetNode> WorkspaceAssetStore::scan(const QString& root)
{
    const QString rootPath = resolvedPath(root);
    const UniqueFd fd(::open(QFile::encodeName(rootPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return {};
    // One collator, built from the default locale with case ignored, is passed by reference
    // through the whole walk.
    QCollator collator{QLocale()};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return scanFolder(fd.get(), rootPath, collator);
}

std::expected<QString, AssetError> WorkspaceAssetStore::createFolder(const QString& root, const QString& name)
{
    auto item = newChild(root, name);
    if (!item)
        return std::unexpected(item.error());
    const SafeChild& child = item->child;
    const QByteArray& encoded = item->encoded;
    // mkdirat fails with EEXIST instead of replacing, so an item made between newChild's check and
    // here still reports alreadyExists. The process umask can narrow ownerOnlyFolderMode further.
    if (::mkdirat(item->rootFd.get(), encoded.constData(), ownerOnlyFolderMode) != 0) {
        if (errno == EEXIST)
            return std::unexpected(AssetError::alreadyExists(child.name));
        return std::unexpected(systemError(errno, "create the folder", child.path));
    }
    return child.path;
}

std::expected<QString, AssetError> WorkspaceAssetStore::createTextFile(const QString& root, const QString& name)
{
    auto item = newChild(root, name);
    if (!item)
        return std::unexpected(item.error());
    const SafeChild& child = item->child;
    const QByteArray& encoded = item->encoded;
    // Created exclusively: a file that appeared after the check above is never replaced.
    UniqueFd file(::openat(item->rootFd.get(), encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.valid()) {
        if (errno == EEXIST)
            return std::unexpected(AssetError::alreadyExists(child.name));
        return std::unexpected(systemError(errno, "create", child.path));
    }
    // A failed close is reported as a create error; the file already made is not removed.
    if (file.close() != 0)
        return std::unexpected(systemError(errno, "create", child.path));
    return child.path;
}

// Each source is imported under the last name of its standardized path, e.g.
// /home/u/pics/report.pdf as report.pdf. A name clash is caught twice: by newChild before copying
// and by EEXIST from the copy itself.
std::expected<void, AssetError> WorkspaceAssetStore::importItems(const QString& root, const QStringList& paths)
{
    for (const QString& source : paths) {
        const QString name = QFileInfo(standardizedPath(source)).fileName();
        auto item = newChild(root, name);
        if (!item)
            return std::unexpected(item.error());
        const SafeChild& child = item->child;
        const QByteArray& encoded = item->encoded;
        // What the item is, links followed: a folder that is or holds the assets folder would be
        // copied into itself over and over.
        const QString sourcePath = resolvedPath(source);
        // Refused when the resolved source is the root, an ancestor of it, or /. Root /r/assets
        // and source /r give holdsAssets, while the added / keeps a sibling such as /r/ass from
        // counting as an ancestor. / is tested on its own because / plus / gives //, which no root
        // starts with.
        if (sourcePath == child.rootPath || child.rootPath.startsWith(sourcePath + QLatin1Char('/'))
            || sourcePath == QLatin1String("/"))
            return std::unexpected(AssetError::holdsAssets(child.name));
        // The source is reached as a name inside its opened parent, so the copy starts from the
        // resolved location, not from the path as given.
        auto sourceFolder = openFolder(QFileInfo(sourcePath).path());
        if (!sourceFolder)
            return std::unexpected(sourceFolder.error());
        const QByteArray sourceName = QFile::encodeName(QFileInfo(sourcePath).fileName());
        // A link is left only where it leads nowhere (resolving stopped at it).
        if (const auto status = statAt(sourceFolder->get(), sourceName); status && S_ISLNK(status->st_mode))
            return std::unexpected(systemError(ENOENT, "copy", standardizedPath(source)));
        // linkStaysWithin is passed as the rule for links met inside a copied folder, and the copy
        // is written through the root descriptor under the name newChild checked.
        const auto copied = copyItemAt(sourceFolder->get(), sourceName, item->rootFd.get(), encoded, linkStaysWithin);
        // A clash found by the copy becomes alreadyExists; other failures name the source path as
        // the caller gave it.
        if (!copied && copied.error().code == EEXIST)
            return std::unexpected(AssetError::alreadyExists(child.name));
        if (!copied)
            return std::unexpected(systemError(copied.error(), "copy", standardizedPath(source)));
    }
    return {};
}

// Checks two paths against the root: location, the item itself with only its parent folder's links
// resolved, and target, where it leads with every link resolved. Both must lie strictly below the
// root, so the root itself and a link pointing out are refused. The removal then walks from the
// root descriptor by the relative path.
std::expected<void, AssetError> WorkspaceAssetStore::remove(const QString& root, const QString& item)
{
    const QString rootPath = resolvedPath(root);
    const QString inside = rootPath + QLatin1Char('/');
    // Where the item itself is (links resolved up to its folder) and where it leads (all resolved).
    const QString standardized = standardizedPath(item);
    const QString name = QFileInfo(standardized).fileName();
    // A path with no last name, such as /, keeps the standardized text. Otherwise the parent is
    // resolved and the name reattached, so for a link /r/assets/l the location stays /r/assets/l
    // wherever l points.
    const QString location = name.isEmpty() ? standardized
                                            : QDir::cleanPath(resolvedPath(QFileInfo(standardized).path()) + QLatin1Char('/') + name);
    const QString target = resolvedPath(item);
    if (!location.startsWith(inside) || !target.startsWith(inside))
        return std::unexpected(AssetError::outsideRoot());
    auto rootFd = openFolder(rootPath);
    if (!rootFd)
        return std::unexpected(rootFd.error());
    // Root /r/assets and location /r/assets/docs/a.txt give relative docs/a.txt, parent docs and
    // final name a.txt; for /r/assets/a.txt the parent is empty, meaning the root itself.
    const QByteArray relative = QFile::encodeName(location.mid(inside.size()));
    const qsizetype slash = relative.lastIndexOf('/');
    const QByteArray parent = slash < 0 ? QByteArray() : relative.left(slash);
    // The parent is opened without following links, so a link swapped in after the check above
    // cannot lead the removal outside.
    const auto parentFd = openBeneath(rootFd->get(), parent, O_RDONLY | O_DIRECTORY);
    if (!parentFd) {
        // Those codes are reported as outsideRoot; any other failure to open the parent is a
        // fileSystem error naming the location.
        if (leadsOutside(parentFd.error()))
            return std::unexpected(AssetError::outsideRoot());
        return std::unexpected(systemError(parentFd.error(), "remove", location));
    }
    if (auto removed = removeTreeAt(parentFd->get(), lastComponent(relative)); !removed)
        return std::unexpected(systemError(removed.error(), "remove", location));
    return {};
}

// Accepts a path below either form of the root, standardized as given or resolved, so paths from
// scan, which are built on the resolved root, match as well as paths built from the caller's root.
// The size in OpenedFile is the one fstat gave at opening.
std::expected<WorkspaceAssetStore::OpenedFile, QString> WorkspaceAssetStore::openFile(const QString& root, const QString& path)
{
    const QString rootPath = resolvedPath(root);
    const QString standardized = standardizedPath(path);
    QString relative;
    for (const QString& base : {standardizedPath(root), rootPath}) {
        if (standardized.startsWith(base + QLatin1Char('/'))) {
            relative = standardized.mid(base.size() + 1);
            break;
        }
    }
    // The root itself, or anything not below it, leaves relative empty and is refused.
    if (relative.isEmpty())
        return std::unexpected(QStringLiteral("not inside the assets folder"));
    const UniqueFd rootFd(::open(QFile::encodeName(rootPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.valid())
        return std::unexpected(QStringLiteral("the assets folder cannot be opened"));
    // With O_NONBLOCK, opening a FIFO for reading returns at once instead of waiting for a writer,
    // and the S_ISREG test below then refuses it.
    auto fd = openBeneath(rootFd.get(), QFile::encodeName(relative), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat status{};
    // Every failure, a missing file or a link on the way included, gets the same reason: not a
    // regular file.
    if (!fd || ::fstat(fd->get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::unexpected(QStringLiteral("not a regular file"));
    return OpenedFile{std::move(*fd), qint64(status.st_size)};
}

std::optional<QString> WorkspaceAssetStore::textPreview(const QString& root, const QString& path, qint64 limit)
{
    const auto file = openFile(root, path);
    // With the default limit of 524288, a file of 524288 bytes passes this check; one that has
    // since grown reads 524289 bytes and is refused below.
    if (!file || file->size > limit)
        return std::nullopt;
    // Reads one byte past the limit, so a file that grew since fstat is refused too.
    const auto data = readAllFd(file->fd.get(), limit + 1);
    if (!data || data->size() > limit)
        return std::nullopt;
    // Any invalid UTF-8 makes the whole preview nullopt instead of text with replacement
    // characters.
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(*data);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

bool WorkspaceAssetStore::isImage(const QString& path)
{
    static const QStringList extensions{QStringLiteral("png"),  QStringLiteral("jpg"),  QStringLiteral("jpeg"),
                                        QStringLiteral("gif"),  QStringLiteral("webp"), QStringLiteral("heic"),
                                        QStringLiteral("tiff"), QStringLiteral("bmp")};
    // Compares only the last suffix, lower-cased: photo.JPG matches, archive.png.zip does not, and
    // a name without a dot gives an empty suffix, which matches nothing.
    return extensions.contains(QFileInfo(path).suffix().toLower());
}

// Finds the item's own location as remove does, but only that location must lie below the root, so
// a link is renamed itself wherever it points. The new name follows safeChild's rules in the
// item's parent folder, and the rename happens in that parent, opened from the root descriptor.
std::expected<QString, AssetError> WorkspaceAssetStore::rename(const QString& root, const QString& item, const QString& name)
{
    const QString rootPath = resolvedPath(root);
    const QString inside = rootPath + QLatin1Char('/');
    // The item itself (its folder's links resolved, never its own), which must lie below the root.
    const QString standardized = standardizedPath(item);
    const QString oldName = QFileInfo(standardized).fileName();
    const QString location = oldName.isEmpty()
        ? standardized
        : QDir::cleanPath(resolvedPath(QFileInfo(standardized).path()) + QLatin1Char('/') + oldName);
    if (!location.startsWith(inside))
        return std::unexpected(AssetError::outsideRoot());
    const QString parentPath = QFileInfo(location).path();
    auto child = safeChild(parentPath, name);
    if (!child)
        return std::unexpected(child.error());
    // The same name after trimming returns the location without touching the disk, e.g. renaming
    // notes to " notes "; the comparison is case-sensitive, so Notes does go ahead.
    if (child->name == oldName)
        return location;
    auto rootFd = openFolder(rootPath);
    if (!rootFd)
        return std::unexpected(rootFd.error());
    const QByteArray relative = QFile::encodeName(location.mid(inside.size()));
    const qsizetype slash = relative.lastIndexOf('/');
    // Opened without following links, like a removal's folder.
    const auto opened = openBeneath(rootFd->get(), slash < 0 ? QByteArray() : relative.left(slash), O_RDONLY | O_DIRECTORY);
    if (!opened) {
        if (leadsOutside(opened.error()))
            return std::unexpected(AssetError::outsideRoot());
        return std::unexpected(systemError(opened.error(), "rename", location));
    }
    // An existing target is reported as alreadyExists; ENOTEMPTY is included because a rename onto
    // an existing non-empty folder can report it.
    if (auto renamed = renameNoReplaceAt(opened->get(), lastComponent(relative), QFile::encodeName(child->name)); !renamed) {
        if (renamed.error().code == EEXIST || renamed.error().code == ENOTEMPTY)
            return std::unexpected(AssetError::alreadyExists(child->name));
        return std::unexpected(systemError(renamed.error(), "rename", location));
    }
    // The new path is the parent, resolved again by safeChild, plus the new name, so it matches
    // what a scan lists.
    return child->path;
}

} // namespace pindrel
