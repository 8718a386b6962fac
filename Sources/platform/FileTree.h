#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace pindrel {

// Low-level file operations shared by the workspace folders (chat folders, apps, assets) and the
// harness homes. Everything that works relative to an open folder never follows a symbolic link below
// it, so a link swapped in after a folder was listed cannot redirect a read or a write elsewhere.
//
// The operations on open folders and descriptors fail with the bare reason (SystemError::fromErrno(code):
// the errno value and its text); the caller, who knows the path, tells it with describedAs.

// The mode of every folder the program creates below its support folder: owner-only, whatever the
// umask, so that with a permissive umask (000) no one else can read or change the chats, apps and
// harness homes with their credentials.
inline constexpr mode_t ownerOnlyFolderMode = 0700;

// Creates `path` and its missing parents (like mkdir -p) with `mode` (less the umask); an existing
// folder is fine and keeps its mode. Fails with "Could not create the folder "<path>": <reason>".
std::expected<void, SystemError> createFolder(const QString& path, mode_t mode = ownerOnlyFolderMode);

// The absolute form of `path` with "." and ".." components removed and no trailing slash; links are
// left alone.
QString standardizedPath(const QString& path);

// `path` with every symbolic link resolved, then standardised. Where the path does not exist, its
// longest existing prefix is resolved and the rest appended, so a folder that is yet to be created
// still gets a stable form.
QString resolvedPath(const QString& path);

// The names in an open folder (without "." and ".."), in the order the file system gives them.
std::expected<std::vector<QByteArray>, SystemError> listFolder(int folderFd);

// Opens `relative` ("a/b/c", no "." or ".." components; empty for the folder itself) below the open
// folder `rootFd` without following a symbolic link at any component: a link anywhere on the way
// fails with ELOOP; a ".." component fails with EINVAL. O_CLOEXEC is always added.
std::expected<UniqueFd, SystemError> openBeneath(int rootFd, const QByteArray& relative, int flags, mode_t mode = 0);

// The same walk one component at a time with O_NOFOLLOW, for kernels without openat2 (Linux < 5.6).
// A link on the way fails with ELOOP, or ENOTDIR where a folder was asked for.
std::expected<UniqueFd, SystemError> openBeneathByComponents(int rootFd, const QByteArray& relative, int flags,
                                                             mode_t mode = 0);

// lstat of `name` inside an open folder.
std::expected<struct stat, SystemError> statAt(int folderFd, const QByteArray& name);

// True when anything (a dangling link included) is at `name` inside the open folder.
bool existsAt(int folderFd, const QByteArray& name);

// Creates every folder of `relative` below `rootFd` that is missing (owner-only; a link on the way
// fails) and opens the deepest one.
std::expected<UniqueFd, SystemError> makeFoldersBeneath(int rootFd, const QByteArray& relative);

// Removes `name` inside the open folder, a folder with everything below it; links are removed, never
// followed. Goes on past a failure and fails with the first one met.
std::expected<void, SystemError> removeTreeAt(int folderFd, const QByteArray& name);

// Swaps two items of one open folder in one step (renameat2 with RENAME_EXCHANGE): there is no moment
// at which either name is missing. Fails with EINVAL where the file system cannot exchange, ENOENT
// when either item is missing.
std::expected<void, SystemError> exchangeAt(int folderFd, const QByteArray& first, const QByteArray& second);

// Renames `from` to `to` inside one open folder, failing with EEXIST rather than replacing anything
// at `to`.
std::expected<void, SystemError> renameNoReplaceAt(int folderFd, const QByteArray& from, const QByteArray& to);

// Takes a shared flock on `fd`, waiting about a second at most for an exclusive holder (a sweep of
// abandoned temporaries, which is brief) to let go; false when it could not be had. Bounded, so that
// no other process holding the lock can stall a write.
bool lockSharedBriefly(int fd);

// Copies the bytes of an open regular file into another open file (copy_file_range where it works,
// read/write otherwise).
std::expected<void, SystemError> copyFileData(int fromFd, int toFd);

// Copies the open regular file `fromFd` (from its current position) to the new file `toName` in the
// open folder `toDirFd`, with its permission bits (no set-id bits) and times. The target must not
// exist; on failure it is removed again. Fails with EINVAL when the source is not a regular file.
std::expected<void, SystemError> copyOpenFile(int fromFd, int toDirFd, const QByteArray& toName);

// Decides whether a copy keeps a symbolic link: given the folder that holds the link, relative to the
// copied item ("" for the item itself, "a/b" below it), and the link's target text.
using LinkFilter = std::function<bool(const QByteArray& folder, const QByteArray& target)>;

// Whether a link in `folder` (relative to a copied folder) with `target` leads only to places inside
// that folder wherever the copy lands: a relative target whose ".." components all come first and
// never climb above the copied folder. An absolute target, one that climbs out, or one with ".."
// after a name (which, through another link, could land anywhere) does not.
bool linkStaysWithin(const QByteArray& folder, const QByteArray& target);

// Copies the item `fromName` of folder `fromDirFd` to the new name `toName` in folder `toDirFd`: a
// regular file with its bytes, permission bits and times, a folder (owner-only) with its whole
// contents, a symbolic link as a link when `keepLink` is empty or accepts it (a link it refuses is
// left out, and with a filter the copied item itself is never copied as a link). The target must
// not exist. Other kinds of items (sockets, devices) fail with EINVAL.
// On failure whatever was created is removed again.
std::expected<void, SystemError> copyItemAt(int fromDirFd, const QByteArray& fromName, int toDirFd,
                                            const QByteArray& toName, const LinkFilter& keepLink = {});

// Reads an open file from its current position to its end, or at most `limit` bytes when limit >= 0.
std::expected<QByteArray, SystemError> readAllFd(int fd, qint64 limit = -1);

// The content modification time of a stat record, in UTC.
QDateTime modificationTime(const struct stat& status);

// The last component of a slash-separated path.
QByteArray lastComponent(const QByteArray& path);

} // namespace pindrel
