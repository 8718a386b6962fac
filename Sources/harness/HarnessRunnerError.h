#pragma once

#include "common/HarnessKind.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace pindrel {

// Every way a run can fail. message() is shown verbatim to the user and passed on to remote clients.
struct HarnessRunnerError {
    enum class Case {
        executableMissing,    // text: the harness's display name
        modelRequired,        // text: what needs a model
        launchFailed,         // text: the reason
        failed,               // exitCode, text: the message
        authenticationFailed, // harness, modelID
        noActivity,           // harness, seconds, text: the phase at that moment
        runLimit,             // harness, seconds
        cancelled,
        timedOut,             // never raised; exists with its message only
    };

    Case kind = Case::cancelled;
    QString text;
    int32_t exitCode = 0;
    HarnessKind harness = HarnessKind::pi;
    std::optional<QString> modelID;
    int64_t seconds = 0;

    static HarnessRunnerError executableMissing(const QString& name) { return make(Case::executableMissing, name); }
    static HarnessRunnerError modelRequired(const QString& what) { return make(Case::modelRequired, what); }
    static HarnessRunnerError launchFailed(const QString& reason) { return make(Case::launchFailed, reason); }
    static HarnessRunnerError failed(int32_t exitCode, const QString& message)
    {
        HarnessRunnerError e = make(Case::failed, message);
        e.exitCode = exitCode;
        return e;
    }
    static HarnessRunnerError authenticationFailed(HarnessKind harness, const std::optional<QString>& modelID)
    {
        HarnessRunnerError e = make(Case::authenticationFailed);
        e.harness = harness;
        e.modelID = modelID;
        return e;
    }
    static HarnessRunnerError noActivity(HarnessKind harness, int64_t seconds, const QString& phase)
    {
        HarnessRunnerError e = make(Case::noActivity, phase);
        e.harness = harness;
        e.seconds = seconds;
        return e;
    }
    static HarnessRunnerError runLimit(HarnessKind harness, int64_t seconds)
    {
        HarnessRunnerError e = make(Case::runLimit);
        e.harness = harness;
        e.seconds = seconds;
        return e;
    }
    static HarnessRunnerError cancelled() { return make(Case::cancelled); }
    static HarnessRunnerError timedOut() { return make(Case::timedOut); }

    // Classifies a failure text a harness produced: an authentication failure when it carries one of
    // the known markers (in any letter case), else a plain failure with the unchanged message.
    static HarnessRunnerError fromOutput(HarnessKind harness, const std::optional<QString>& modelID,
                                         int32_t exitCode, const QString& message);

    // The user-facing message.
    QString message() const;

    bool isCancelled() const { return kind == Case::cancelled; }
    bool operator==(const HarnessRunnerError&) const = default;

private:
    static HarnessRunnerError make(Case kind, const QString& text = {})
    {
        HarnessRunnerError e;
        e.kind = kind;
        e.text = text;
        return e;
    }
};

} // namespace pindrel
