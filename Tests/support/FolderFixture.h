/*
 * Writes files through QFile after making their parent folders, and makes links and sets times
 * with POSIX calls that act on the link itself. snapshot() walks a tree with lstat into a map
 * keyed by relative path, so two snapshots compare with == and visibleFiles() can filter one. The
 * ASSERT macros inside these void helpers end only the helper, not the calling test.
 */
#pragma once

// Small helpers that build folder trees for the workspace tests and take snapshots of them.

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace pindrel::test {

inline void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file gives an empty array, the same as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void makeLink(const QString& target, const QString& linkPath)
{
    QDir().mkpath(QFileInfo(linkPath).path());
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(linkPath).constData()), 0)
        << linkPath.toStdString();
}

// Sets the modification time of an item (a link itself, not its target) to `seconds` after 2020-01-01.
inline void setModified(const QString& path, long seconds)
{
    // Access and modification times are set to the same value; AT_SYMLINK_NOFOLLOW changes the
    // link's own time and leaves its target untouched.
    const timespec times[2] = {{1577836800 + seconds, 0}, {1577836800 + seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0)
        << path.toStdString();
}

// Everything below a folder, hidden items included: relative path to kind, bytes, inode and
// modification time, so a test can tell that nothing at all was written.
struct ItemState {
    char kind = '?';
    // A file's bytes or a link's target path; empty for folders.
    QByteArray content;
    ino_t inode = 0;
    long long mtimeNs = 0;
    // All four fields are compared, so a file rewritten with the same bytes still shows up through
    // its time or inode.
    bool operator==(const ItemState&) const = default;
};
using Snapshot = std::map<QString, ItemState>;

inline void snapshotInto(const QString& root, const QString& relative, Snapshot& out)
{
    const QString folder = relative.isEmpty() ? root : root + QLatin1Char('/') + relative;
    const QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QString rel = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
        const QString path = root + QLatin1Char('/') + rel;
        struct stat status{};
        ::lstat(QFile::encodeName(path).constData(), &status);
        ItemState state;
        state.inode = status.st_ino;
        // Whole nanoseconds, e.g. 5 s and 7 ns give 5000000007.
        state.mtimeNs = static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
        if (S_ISLNK(status.st_mode)) {
            state.kind = 'l';
            state.content = QFile::encodeName(QFile::symLinkTarget(path));
        } else if (S_ISDIR(status.st_mode)) {
            state.kind = 'd';
            snapshotInto(root, rel, out);
        } else {
            state.kind = 'f';
            state.content = readFile(path);
        }
        out[rel] = state;
    }
    struct stat status{};
    ::lstat(QFile::encodeName(folder).constData(), &status);
    // Each folder also records itself, the root under "." and a subfolder under "rel/." (e.g.
    // "a/b/."). A change to a folder's own time or inode, such as an entry added or removed, then
    // shows even when the listed entries are unchanged.
    out[relative.isEmpty() ? QStringLiteral(".") : relative + QStringLiteral("/.")]
        = ItemState{'d', {}, status.st_ino,
                    static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec};
}

inline Snapshot snapshot(const QString& root)
{
    Snapshot out;
    snapshotInto(root, QString(), out);
    return out;
}

// The names of the non-hidden files below a folder, sorted.
inline QStringList visibleFiles(const QString& root)
{
    QStringList files;
    for (const auto& [path, state] : snapshot(root)) {
        // A path is left out when it starts with a dot or has a hidden component further down,
        // e.g. ".git/config" and "a/.cache/x". The map's key order gives the sorted result.
        if (state.kind == 'f' && !path.startsWith(QLatin1Char('.')) && !path.contains(QLatin1String("/.")))
            files.append(path);
    }
    return files;
}

inline QString sha256Hex(const QByteArray& data)
{
    // Lower-case hexadecimal, 64 characters.
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

} // namespace pindrel::test

#include "workspace/WorkspaceAppPublisher.h"
#include "workspace/WorkspaceAssetStore.h"

namespace pindrel {

// Readable failures in test output.
inline void PrintTo(const WorkspaceAppPublisher::PublishError& error, std::ostream* out)
{
    *out << "PublishError(" << static_cast<int>(error.code) << ", " << error.message().toStdString() << ")";
}

// gtest finds these printers by argument-dependent lookup in the error types' namespace; the code
// enum prints as its integer value.
inline void PrintTo(const WorkspaceAssetStore::AssetError& error, std::ostream* out)
{
    *out << "AssetError(" << static_cast<int>(error.code) << ", " << error.message().toStdString() << ")";
}

} // namespace pindrel
