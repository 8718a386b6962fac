#pragma once

#include "platform/SystemError.h"

#include <QByteArray>
#include <QString>

#include <expected>
#include <optional>
#include <sys/types.h>

namespace pindrel::PSPStorage {

// File work on a handheld's storage: a memory stick mounted on this computer (FAT or exFAT, often
// removed right after we report success) or the emulator's memory-stick folder in the user's home.

// Whether the file system that holds `path` keeps Unix permission bits. FAT, exFAT and NTFS volumes
// do not: every file's mode comes from the mount options, and the kernel refuses most mode changes
// there with EPERM, so on those volumes modes are left as the volume gives them. A path whose file
// system cannot be asked counts as keeping them (a later step reports the real failure).
bool keepsPermissionBits(const QString& path);
// The same decision from a file system's magic number (statfs's f_type).
bool keepsPermissionBits(unsigned long fileSystemType);

// Replaces `path` with `data` atomically (readers see the old file or the new one) and durably: the
// file and its folder are flushed to the device before this returns, so the storage can be ejected
// right after. Where the volume keeps permission bits the file gets `mode`; elsewhere its mode is
// the volume's and no mode change is attempted.
std::expected<void, SystemError> writeFile(const QString& path, const QByteArray& data, mode_t mode = 0644);

// Sets the permission bits of `path` where its volume keeps them. Failures are ignored: the bits only
// narrow who may read a file that works either way.
void restrictMode(const QString& path, mode_t mode);

// Creates `folder` and every missing folder above it with `mode` (the volume's mode where it keeps
// no bits), flushing each new entry to the device. An existing folder is used as it is.
std::expected<void, SystemError> createFolders(const QString& folder, mode_t mode = 0700);

// What lstat() says of an entry.
enum class EntryKind { missing, file, folder, link, other };
// `missing` also when the entry's attributes cannot be read.
EntryKind entryKind(const QString& path);
// Whether something exists at `path`, following a symbolic link (a dangling link is nothing).
bool exists(const QString& path);

// Whether a symbolic link in a file's place is followed when it is read.
enum class Links { refused, followed };
// Reads a regular file whole, never waiting on a device or pipe in its place (EINVAL); a symbolic link
// is refused (ELOOP) unless followed. At most `limit` + 1 bytes are read when a limit is given, so a
// caller sees that a file is longer than it allows without reading all of it.
std::expected<QByteArray, SystemError> readRegularFile(const QString& path, std::optional<qsizetype> limit = std::nullopt,
                                                       Links links = Links::refused);

} // namespace pindrel::PSPStorage
