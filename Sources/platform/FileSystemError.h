#pragma once

#include <QString>

namespace pindrel {

// A failure reported by the file system, with the text shown to the user
// ("Could not read "/path": Permission denied").
struct FileSystemError {
    int code = 0; // the errno value, 0 when there is none
    QString text;

    QString message() const { return text; }
    // `action` names what was tried ("read", "create the folder"), `path` where.
    static FileSystemError fromErrno(int code, const QString& action, const QString& path);
    bool operator==(const FileSystemError&) const = default;
};

} // namespace pindrel
