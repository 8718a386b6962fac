#pragma once

#include <QString>

namespace pindrel {

// A failure the operating system reported to a file-system or process operation: the errno value and
// the text shown to the user. Operations of the platform layer fail with it, and the errors of the
// subsystems above carry it unchanged where such a failure is their cause.
struct SystemError {
    int code = 0; // the errno value, 0 when there is none
    QString text;

    QString message() const { return text; }

    // "Could not <action> "<path>": <reason>" ("Could not read "/a/b": Permission denied"). `action`
    // names what was tried ("read", "create the folder").
    static SystemError fromErrno(int code, const QString& action, const QString& path);
    // "<what>: <reason>", for a step without a path of its own ("pipe2: Too many open files").
    static SystemError fromErrno(int code, const QString& what);
    // The bare reason, for a low-level step whose caller names the path (see describedAs).
    static SystemError fromErrno(int code);
    // A failure that has no errno value.
    static SystemError withText(const QString& text) { return {0, text}; }

    // The same failure told as "Could not <action> "<path>": <reason>".
    SystemError describedAs(const QString& action, const QString& path) const { return fromErrno(code, action, path); }

    // The system's text for an errno value ("No such file or directory").
    static QString reason(int code);

    bool operator==(const SystemError&) const = default;
};

} // namespace pindrel
