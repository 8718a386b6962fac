/*
 * Turns a harness failure into a HarnessRunnerError and renders each error case as the sentence
 * the user sees. fromOutput picks between an authentication failure and a plain failure by
 * scanning the harness's text for known markers. message() then builds its sentence from only the
 * fields that case carries, and authenticationHint adds a suggestion that depends on the harness.
 */
#include "harness/HarnessRunnerError.h"

namespace pindrel {

HarnessRunnerError HarnessRunnerError::fromOutput(HarnessKind harness, const std::optional<QString>& modelID,
                                                  int32_t exitCode, const QString& message)
{
    // Every marker is lower case and is matched as a substring of the lowered message, so matching
    // ignores letter case. For example, "Error: HTTP 401 Unauthorized" lowers to "error: http 401
    // unauthorized", matches "http 401", and becomes authenticationFailed; the exit code and the
    // original text are then dropped.
    static const char* const markers[] = {
        "invalid_api_key", "invalid api key", "authentication_error", "unauthorized",
        "incorrect api key", "http 401", "status 401",
        // How the published CLIs word a refused key beyond those: Claude Code's error code (which
        // it prints before its final result record), and the Gemini API's answer.
        "authentication_failed", "api key not valid", "unauthenticated",
    };
    const QString lowered = message.toLower();
    for (const char* marker : markers) {
        if (lowered.contains(QLatin1String(marker)))
            return authenticationFailed(harness, modelID);
    }
    // Reached when no marker matches, including for an empty message; the exit code and the
    // message keep their original case.
    return failed(exitCode, message);
}

namespace {

// Pi, OpenCode and Ollama get fixed wording; every other harness gets a sentence built around its
// display name.
QString authenticationHint(HarnessKind harness)
{
    switch (harness) {
    case HarnessKind::pi:
        return QStringLiteral("Reauthenticate this model's provider in Pi or update its API key.");
    case HarnessKind::openCode:
        return QStringLiteral("Reauthenticate this model's provider in OpenCode or update its API key.");
    case HarnessKind::ollama:
        return QStringLiteral("Check the local model endpoint and its authentication settings.");
    default:
        return QStringLiteral("Reauthenticate this provider in ") + HarnessKinds::displayName(harness)
            + QStringLiteral(" or update its API key.");
    }
}

} // namespace

QString HarnessRunnerError::message() const
{
    const QString name = HarnessKinds::displayName(harness);
    switch (kind) {
    case Case::executableMissing:
        return text + QStringLiteral(" is not installed on this computer.");
    case Case::modelRequired:
        return QStringLiteral("Model ID is required for ") + text + QStringLiteral(".");
    case Case::launchFailed:
        return QStringLiteral("Harness launch failed: ") + text;
    case Case::failed:
        return QStringLiteral("Harness exited with code ") + QString::number(exitCode) + QStringLiteral(": ") + text;
    case Case::authenticationFailed: {
        // An empty model ID is treated like an absent one, so the sentence never ends in ", .".
        const QString model = modelID && !modelID->isEmpty() ? *modelID : QStringLiteral("the configured default model");
        return QStringLiteral("Provider authentication failed (401 / invalid_api_key) for ") + name + QStringLiteral(", ")
            + model + QStringLiteral(". ") + authenticationHint(harness) + QStringLiteral(" Pindrel did not switch models.");
    }
    case Case::noActivity:
        // The phase text is lowered so that it reads as part of the sentence.
        return name + QStringLiteral(" stopped after ") + QString::number(seconds)
            + QStringLiteral(" seconds without new activity (") + text.toLower()
            + QStringLiteral("). Any partial response has been kept. You can retry or select another model.");
    case Case::runLimit:
        // Integer division truncates, so 1800 seconds reads "30-minute" and 90 seconds reads
        // "1-minute".
        return name + QStringLiteral(" reached the ") + QString::number(seconds / 60)
            + QStringLiteral("-minute run limit. Any partial response has been kept.");
    case Case::cancelled:
        return QStringLiteral("Harness run cancelled.");
    case Case::timedOut:
        return QStringLiteral("Harness run timed out.");
    }
    // Reached only when kind holds a value outside the listed cases, because every case above
    // returns.
    return {};
}

} // namespace pindrel
