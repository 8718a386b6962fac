/*
 * Tests the harness kind table and the exact user-facing text of harness runner errors. The first
 * test checks that every kind survives a round trip through its raw string, that parsing rejects
 * near misses, and a few per-kind lookups. A parameterized table pairs each error factory call
 * with the full message it must produce, including empty reasons and the conversion of seconds to
 * whole minutes. A second table feeds output texts to fromOutput with a fixed kind, model and exit
 * code. It checks which texts become an authentication failure and which stay a plain failure.
 */
#include "common/HarnessKind.h"
#include "harness/HarnessRunnerError.h"

#include "support/CaseNames.h"

#include <gtest/gtest.h>

using namespace pindrel;

TEST(HarnessKind, RawValuesRoundTripExactly)
{
    // The size is asserted rather than expected, so the front and back checks below only run
    // against a list of the expected length.
    ASSERT_EQ(HarnessKinds::all.size(), 9u);
    EXPECT_EQ(HarnessKinds::all.front(), HarnessKind::pi);
    EXPECT_EQ(HarnessKinds::all.back(), HarnessKind::ollama);
    // Each kind must parse back from its own raw value, which keeps rawValue and fromRaw exact
    // inverses over the whole list.
    for (HarnessKind kind : HarnessKinds::all)
        EXPECT_EQ(HarnessKinds::fromRaw(HarnessKinds::rawValue(kind)), kind);
    EXPECT_EQ(HarnessKinds::fromRaw(QStringLiteral("opencode2")), HarnessKind::openCode2);
    // Parsing is exact: a case change, a leading space, the empty string or a similar name gives
    // an empty optional, never a nearest match; the input is streamed so a failure names it.
    for (const char* bad : {"OpenCode", "OPENCODE", "", " pi", "claude-code"})
        EXPECT_FALSE(HarnessKinds::fromRaw(QString::fromLatin1(bad)).has_value()) << bad;
    EXPECT_EQ(HarnessKinds::defaultModelID(HarnessKind::ollama), QStringLiteral("qwen3:4b-tool"));
    // Not every kind has a default model: here the lookup yields an empty optional rather than an
    // empty string.
    EXPECT_FALSE(HarnessKinds::defaultModelID(HarnessKind::codex).has_value());
    EXPECT_EQ(HarnessKinds::displayName(HarnessKind::gemini), QStringLiteral("Gemini CLI"));
    EXPECT_EQ(HarnessKinds::defaultProviderID(HarnessKind::claude), QStringLiteral("anthropic"));
    EXPECT_EQ(HarnessKinds::symbol(HarnessKind::ollama), QStringLiteral("brain"));
}

// One row of the message table: the name becomes the generated test name through CaseNameOf, and
// the message is the full UTF-8 text message() must equal.
struct MessageCase {
    const char* name;
    HarnessRunnerError error;
    const char* message;
};

class HarnessRunnerErrorMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(HarnessRunnerErrorMessage, IsTheFixedText)
{
    // Whole-string equality, so any change of wording, punctuation or trailing space in a factory
    // breaks its row.
    EXPECT_EQ(GetParam().error.message(), QString::fromUtf8(GetParam().message));
}

// The rows pin several rules. launchFailed with an empty reason keeps the trailing ": ". An
// authentication failure without a model says "the configured default model", and the advice
// differs by kind. noActivity lowercases the phase. runLimit divides seconds by 60 and rounds
// down: 1800 gives 30, 90 gives 1, 59 gives 0.
INSTANTIATE_TEST_SUITE_P(Table, HarnessRunnerErrorMessage, testing::Values(
    MessageCase{"ExecutableMissing", HarnessRunnerError::executableMissing(QStringLiteral("Codex")), "Codex is not installed on this computer."},
    MessageCase{"ModelRequired", HarnessRunnerError::modelRequired(QStringLiteral("Ollama")), "Model ID is required for Ollama."},
    MessageCase{"LaunchFailedWithoutReason", HarnessRunnerError::launchFailed(QString()), "Harness launch failed: "},
    MessageCase{"Failed", HarnessRunnerError::failed(-1, QStringLiteral("boom")), "Harness exited with code -1: boom"},
    MessageCase{"AuthenticationWithoutModel", HarnessRunnerError::authenticationFailed(HarnessKind::claude, QString()),
                "Provider authentication failed (401 / invalid_api_key) for Claude Code, the configured default model. "
                "Reauthenticate this provider in Claude Code or update its API key. Pindrel did not switch models."},
    MessageCase{"AuthenticationOfPi", HarnessRunnerError::authenticationFailed(HarnessKind::pi, QStringLiteral("openai/gpt-5")),
                "Provider authentication failed (401 / invalid_api_key) for Pi, openai/gpt-5. "
                "Reauthenticate this model's provider in Pi or update its API key. Pindrel did not switch models."},
    MessageCase{"AuthenticationOfOpenCode", HarnessRunnerError::authenticationFailed(HarnessKind::openCode, std::nullopt),
                "Provider authentication failed (401 / invalid_api_key) for OpenCode, the configured default model. "
                "Reauthenticate this model's provider in OpenCode or update its API key. Pindrel did not switch models."},
    MessageCase{"AuthenticationOfOllama", HarnessRunnerError::authenticationFailed(HarnessKind::ollama, QStringLiteral("qwen3:4b-tool")),
                "Provider authentication failed (401 / invalid_api_key) for Ollama, qwen3:4b-tool. "
                "Check the local model endpoint and its authentication settings. Pindrel did not switch models."},
    MessageCase{"NoActivity", HarnessRunnerError::noActivity(HarnessKind::pi, 300, QStringLiteral("Running tools")),
                "Pi stopped after 300 seconds without new activity (running tools). Any partial response has been kept. "
                "You can retry or select another model."},
    MessageCase{"RunLimitOfHalfAnHour", HarnessRunnerError::runLimit(HarnessKind::codex, 1800), "Codex reached the 30-minute run limit. Any partial response has been kept."},
    MessageCase{"RunLimitRoundsMinutesDown", HarnessRunnerError::runLimit(HarnessKind::codex, 90), "Codex reached the 1-minute run limit. Any partial response has been kept."},
    MessageCase{"RunLimitUnderAMinute", HarnessRunnerError::runLimit(HarnessKind::codex, 59), "Codex reached the 0-minute run limit. Any partial response has been kept."},
    MessageCase{"Cancelled", HarnessRunnerError::cancelled(), "Harness run cancelled."},
    MessageCase{"TimedOut", HarnessRunnerError::timedOut(), "Harness run timed out."}),
    test::CaseNameOf());

// One classification row: the harness output and whether fromOutput must turn it into an
// authentication failure.
struct ClassifyCase {
    const char* message;
    bool authentication;
};

class FromOutput : public testing::TestWithParam<ClassifyCase> {};

TEST_P(FromOutput, ClassifiesByMarker)
{
    const QString message = QString::fromUtf8(GetParam().message);
    // Kind, model "m" and exit code 7 are fixed, so each row's expected error can be rebuilt from
    // them alone.
    const auto error = HarnessRunnerError::fromOutput(HarnessKind::gemini, QStringLiteral("m"), 7, message);
    if (GetParam().authentication) {
        EXPECT_EQ(error, HarnessRunnerError::authenticationFailed(HarnessKind::gemini, QStringLiteral("m")));
    } else {
        // A text that is not classified comes back as a plain failure with the exit code and the
        // text exactly as given.
        EXPECT_EQ(error, HarnessRunnerError::failed(7, message)) << "the message is kept unchanged";
    }
}

// Markers match regardless of case (INVALID_API_KEY and Invalid API key both count). A 401 after
// "HTTP" or "status", or inside a JSON error marked UNAUTHENTICATED, counts. "error 401", a 403
// and rate limiting stay plain failures.
INSTANTIATE_TEST_SUITE_P(Table, FromOutput, testing::Values(
    ClassifyCase{"Request failed: HTTP 401 Unauthorized", true},
    ClassifyCase{"error: INVALID_API_KEY", true},
    ClassifyCase{"Invalid API key provided", true},
    ClassifyCase{"authentication_error: bad token", true},
    ClassifyCase{"the user is unauthorized to do this", true},
    ClassifyCase{"Incorrect API key", true},
    ClassifyCase{"upstream status 401", true},
    ClassifyCase{"authentication_failed", true},
    ClassifyCase{"[API Error: {\"error\":{\"code\":401,\"message\":\"API key not valid. Please pass a valid API key.\",\"status\":\"UNAUTHENTICATED\"}}]", true},
    ClassifyCase{"error 401", false},
    ClassifyCase{"HTTP 403 Forbidden", false},
    ClassifyCase{"Rate limited", false}),
    [](const testing::TestParamInfo<ClassifyCase>& info) { return test::caseName(info.param.message); });
