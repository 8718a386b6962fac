#pragma once

#include "platform/SystemError.h"

#include <QByteArray>
#include <QString>

#include <expected>
#include <sys/types.h>

namespace pindrel {

// Replaces `path` with `data` so that readers see either the old file or the new one, never a torn
// or half-written file: a temporary file in the same folder, created exclusively with the final
// permissions (so an owner-only file is never readable by others, not even for an instant), written,
// synced and renamed over the target. On failure the old file is intact and no temporary file is
// left behind. The error's text names the failing step ("create", "chmod", "write", "fsync", "close",
// "rename") before the system's reason: "rename: Is a directory".
//
// A writer killed part-way cannot remove its temporary file ("." + name + ".tmp-" + 16 hexadecimal
// digits). Each write therefore first sweeps the folder of the temporaries of earlier writes (of
// any target) whose writer is gone: a writer holds a lock on its temporary until it has been renamed,
// so the temporaries of writes still running, in this process or another, are never touched. Only
// regular files of this user with exactly that form of name are removed.
std::expected<void, SystemError> writeFileAtomically(const QString& path, const QByteArray& data, mode_t mode = 0644);

} // namespace pindrel
