/*
 * Gives each refusal kind its HTTP status and code, and names any failure as one harness code. The
 * runner's own error kinds are matched first; anything else, including network, cancellation and
 * refusal failures, is matched by words in its lower-cased message.
 */
#include "companion/runtime/CompanionExecutionError.h"

namespace pindrel {

int CompanionExecutionError::status() const
{
    switch (kind) {
    case Case::invalid:
        return 400;
    case Case::unavailable:
        return 503;
    case Case::sessionMissing:
        return 404;
    case Case::busy:
        return 409;
    }
    // Reached only for a value outside the enum.
    return 500;
}

QString CompanionExecutionError::code() const
{
    switch (kind) {
    case Case::invalid:
        return invalidCode;
    case Case::unavailable:
        return QStringLiteral("no_eligible_route");
    case Case::sessionMissing:
        return QStringLiteral("session_not_found");
    case Case::busy:
        return QStringLiteral("session_busy");
    }
    return {};
}

QString CompanionExecutionError::harnessCode(const CompanionFailure& failure)
{
    if (const auto* run = std::get_if<HarnessRunFailure>(&failure.error)) {
        if (const HarnessRunnerError* runner = run->runnerError()) {
            switch (runner->kind) {
            case HarnessRunnerError::Case::cancelled:
                return QStringLiteral("harness_cancelled");
            case HarnessRunnerError::Case::timedOut:
            case HarnessRunnerError::Case::noActivity:
            case HarnessRunnerError::Case::runLimit:
                return QStringLiteral("harness_timeout");
            case HarnessRunnerError::Case::executableMissing:
                return QStringLiteral("harness_unavailable");
            // The runner's other error kinds fall through to the word checks below.
            default:
                break;
            }
        }
    }
    // Lower-casing makes the match case-insensitive, so "Permission Denied" gives
    // harness_permission_denied.
    const QString text = failure.message().toLower();
    const auto mentions = [&](std::initializer_list<const char*> words) {
        for (const char* word : words) {
            if (text.contains(QLatin1String(word)))
                return true;
        }
        return false;
    };
    // Checked first, so a message with both "unauthorized" and "permission denied" gives
    // harness_auth_required.
    if (mentions({"no api key", "unauthorized", "authentication"}))
        return QStringLiteral("harness_auth_required");
    if (mentions({"not permitted", "permission denied"}))
        return QStringLiteral("harness_permission_denied");
    return QStringLiteral("harness_execution_failed");
}

} // namespace pindrel
