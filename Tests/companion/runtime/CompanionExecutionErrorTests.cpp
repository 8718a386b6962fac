/*
 * Checks how CompanionRuntime::executionError turns each kind of failure into an HTTP answer. A
 * parameterised suite pairs a failure with its expected status and error code, then asserts three
 * things: the JSON body carries that code as both message and type, the two fixed headers are set,
 * and there are no streamed chunks. A separate test confirms the failure's own text never reaches
 * the body. A last test calls harnessCode directly to show how failures are named outside the HTTP
 * path, where refusals and the request's cancellation fall back to being named by their words.
 */
#include "companion/runtime/CompanionExecutionError.h"
#include "companion/runtime/CompanionRuntime.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

using namespace pindrel;

namespace {

// One row of the table; name becomes the instance's test name, so it must be a valid gtest
// identifier and unique across rows.
struct ErrorCase {
    const char* name;
    CompanionFailure failure;
    int status;
    const char* code;
};

class ExecutionErrorAnswer : public testing::TestWithParam<ErrorCase> {};

TEST_P(ExecutionErrorAnswer, CarriesTheStatusAndOnlyTheCode)
{
    const ErrorCase& c = GetParam();
    const CompanionHTTPResponse response = CompanionRuntime::executionError(c.failure);
    EXPECT_EQ(response.status, c.status);
    const QString code = QString::fromLatin1(c.code);
    // The body is parsed rather than compared as text, so key order and escaping don't matter; the
    // message repeats the code rather than describing the failure.
    EXPECT_EQ(QJsonDocument::fromJson(response.body.toUtf8()).object(),
              (QJsonObject{{"error", QJsonObject{{"message", code}, {"type", code}}}}));
    EXPECT_EQ(response.headers.value(QStringLiteral("Content-Type")), QStringLiteral("application/json"));
    EXPECT_EQ(response.headers.value(QStringLiteral("Cache-Control")), QStringLiteral("no-store"));
    // A refusal is always a whole body, never a stream.
    EXPECT_FALSE(response.bodyChunks.has_value());
}

// Stderr text shared by a table row and by NeverCarriesTheFailureText, where it is checked to stay
// out of the answer.
const QString secretStderr = QStringLiteral("token sk-live-123 leaked on stderr");

// The rows show the mapping: refusals keep their own status (400, 503, 404, 409), every harness
// failure is 502, and stderr or launch text is matched by words in any case, with authentication
// words winning over permission words when both appear (AuthBeatsPermission). The lambda names
// each instance from ErrorCase::name.
INSTANTIATE_TEST_SUITE_P(
    Failures, ExecutionErrorAnswer,
    testing::Values(
        ErrorCase{"InvalidModel", CompanionExecutionError::invalid(QStringLiteral("invalid_model")), 400, "invalid_model"},
        ErrorCase{"Unavailable", CompanionExecutionError::unavailable(), 503, "no_eligible_route"},
        ErrorCase{"SessionMissing", CompanionExecutionError::sessionMissing(), 404, "session_not_found"},
        ErrorCase{"SessionBusy", CompanionExecutionError::busy(), 409, "session_busy"},
        // The user or a renewal stopped the turn: the runner's cancel is a failed run...
        ErrorCase{"RunnerCancel", HarnessRunnerError::cancelled(), 502, "harness_cancelled"},
        // ...while the request's own cancellation (its client went away) is a conflict.
        ErrorCase{"RequestCancel", CancellationError(), 409, "harness_cancelled"},
        ErrorCase{"TimedOut", HarnessRunnerError::timedOut(), 502, "harness_timeout"},
        ErrorCase{"NoActivity", HarnessRunnerError::noActivity(HarnessKind::pi, 120, QStringLiteral("Thinking")), 502, "harness_timeout"},
        ErrorCase{"RunLimit", HarnessRunnerError::runLimit(HarnessKind::codex, 1800), 502, "harness_timeout"},
        ErrorCase{"NotInstalled", HarnessRunnerError::executableMissing(QStringLiteral("Codex")), 502, "harness_unavailable"},
        ErrorCase{"AuthenticationFailed", HarnessRunnerError::authenticationFailed(HarnessKind::claude, std::nullopt), 502,
                  "harness_auth_required"},
        ErrorCase{"NoAPIKeyInStderr", HarnessRunnerError::failed(1, QStringLiteral("Error: No API key found")), 502,
                  "harness_auth_required"},
        ErrorCase{"PermissionDeniedAnyCase", HarnessRunnerError::failed(1, QStringLiteral("open: PERMISSION Denied")), 502,
                  "harness_permission_denied"},
        ErrorCase{"NotPermittedLaunch", HarnessRunnerError::launchFailed(QStringLiteral("Operation not permitted")), 502,
                  "harness_permission_denied"},
        ErrorCase{"AuthBeatsPermission",
                  HarnessRunnerError::failed(1, QStringLiteral("permission denied: Unauthorized")), 502, "harness_auth_required"},
        ErrorCase{"PlainFailureKeepsItsStderrHome", HarnessRunnerError::failed(2, secretStderr), 502, "harness_execution_failed"},
        ErrorCase{"ModelRequired", HarnessRunnerError::modelRequired(QStringLiteral("Ollama")), 502, "harness_execution_failed"},
        // Another writer holds the workspace: the runner refuses the lease before launching.
        ErrorCase{"BusyWorkspace", HarnessRunFailure(WorkspaceWriterCoordinator::WriterError{}), 502, "harness_execution_failed"},
        ErrorCase{"NetworkFailure", CompanionNetworkError{QStringLiteral("Connection refused")}, 502, "harness_execution_failed"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Searches the body for a fragment of the stderr text and for the word "exited"; neither may
// appear, so only the code leaves the runtime.
TEST(ExecutionErrorAnswer, NeverCarriesTheFailureText)
{
    const CompanionHTTPResponse response = CompanionRuntime::executionError(HarnessRunnerError::failed(2, secretStderr));
    EXPECT_FALSE(response.body.contains(QStringLiteral("sk-live")));
    EXPECT_FALSE(response.body.contains(QStringLiteral("exited")));
}

TEST(HarnessCode, NamesEveryFailureByCaseOrWords)
{
    // Reached directly (the stream encoder, agent runs), refusals and the request's cancellation are
    // named by their words like any other failure.
    EXPECT_EQ(CompanionExecutionError::harnessCode(CancellationError()), QStringLiteral("harness_execution_failed"));
    // The refusal's own code is not passed through; it falls to the generic execution-failed code.
    EXPECT_EQ(CompanionExecutionError::harnessCode(CompanionExecutionError::invalid(QStringLiteral("workspace_commit_failed"))),
              QStringLiteral("harness_execution_failed"));
    // A network error is named by its text, so an authentication message maps to the auth code.
    EXPECT_EQ(CompanionExecutionError::harnessCode(CompanionNetworkError{QStringLiteral("Host requires authentication")}),
              QStringLiteral("harness_auth_required"));
    // The runner's cancel keeps its own code on this path too.
    EXPECT_EQ(CompanionExecutionError::harnessCode(HarnessRunnerError::cancelled()), QStringLiteral("harness_cancelled"));
}

} // namespace
