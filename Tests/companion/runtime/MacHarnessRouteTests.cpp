/*
 * Checks how MacHarnessRoute::resolve turns a client's model text into a harness route, given the
 * harnesses a test runner reports as installed and an optional pinned route, and also checks the
 * route's id digest and its JSON form. Each RouteCase pairs one input with the expected route or
 * refusal, built by the route, refused and unavailable helpers. The parameterised test compares a
 * readable description first and the full value second, so a mismatch prints as plain text before
 * the exact comparison.
 */
#include "companion/runtime/MacHarnessRoute.h"
#include "companion/runtime/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonDocument>

using namespace pindrel;

namespace {

using H = HarnessKind;
using Expected = std::expected<MacHarnessRoute, CompanionExecutionError>;

// Builds the expected success: a route with the harness and, when given, the model text exactly as
// passed.
Expected route(H harness, std::optional<QString> model = std::nullopt)
{
    return MacHarnessRoute{harness, std::move(model)};
}
// Builds the expected refusal: an invalid-request error whose code is read as Latin-1 text, such
// as "invalid_model" or "model_not_exposed".
Expected refused(const char* code)
{
    return std::unexpected(CompanionExecutionError::invalid(QString::fromLatin1(code)));
}
// Builds the error resolve gives when the text is acceptable but no installed harness can serve
// it, as in HarnessNotInstalled and AgentAutoNeverOllama.
Expected unavailable()
{
    return std::unexpected(CompanionExecutionError::unavailable());
}

// One table row: name becomes the gtest parameter name, so it must be unique and use only letters,
// digits and underscores; pinned is the route an auto text keeps while its harness is installed.
struct RouteCase {
    const char* name;
    QString text;
    QList<H> installed;
    std::optional<MacHarnessRoute> pinned;
    Expected expected;
};

// "<harness>" or "<harness>/<model>", or "refused <code>".
std::string describe(const Expected& result)
{
    // A refusal is described by its code alone, so errors differing in other fields read the same
    // here; the full comparison in the test still tells them apart.
    if (!result)
        return "refused " + result.error().code().toStdString();
    const QString harness = HarnessKinds::rawValue(result->harness);
    // Example: openCode with model "a/b" prints the harness raw value, a slash, then "a/b";
    // without a model only the raw value is printed.
    return (result->modelID ? harness + u'/' + *result->modelID : harness).toStdString();
}

class RouteResolution : public testing::TestWithParam<RouteCase> {};

TEST_P(RouteResolution, ResolvesOrRefuses)
{
    const RouteCase& c = GetParam();
    // The runner reports exactly c.installed as installed, and resolve decides availability from
    // it.
    const auto runner = test::runnerWith(c.installed);
    const Expected result = MacHarnessRoute::resolve(c.text, *runner, c.pinned);
    EXPECT_EQ(describe(result), describe(c.expected));
    EXPECT_EQ(result, c.expected);
}

const QList<H> piAndOpenCode = {H::pi, H::openCode};
// Every harness the cases name, ollama included, so refusals against this list come from the text
// itself and not from installation.
const QList<H> all = {H::pi, H::openCode, H::openCode2, H::codex, H::claude, H::agy, H::hermes, H::gemini, H::ollama};

// With a two-code-unit unit such as "e" plus a combining accent, 2045 repeats are 4090 UTF-16
// units but 2045 characters.
QString longText(qsizetype characters, const QString& unit)
{
    return unit.repeated(characters);
}

// Length traced: "pi/" plus 2045 characters is 2048 and resolves, plus 2046 is 2049 and is
// refused. The text splits at its first slash only, so "opencode/a/b" keeps "a/b" as the model.
// Auto texts pick an installed harness but never ollama, keep a pinned route while its harness is
// installed, and otherwise answer unavailable. Ollama is reached only through its route id, and a
// model starting with a dash is refused while inner dashes pass.
INSTANTIATE_TEST_SUITE_P(
    Texts, RouteResolution,
    testing::Values(
        RouteCase{"HarnessAlone", "pi", piAndOpenCode, std::nullopt, route(H::pi)},
        RouteCase{"HarnessNotInstalled", "pi", {H::codex}, std::nullopt, unavailable()},
        RouteCase{"ModelWithSlashesStaysWhole", "opencode/a/b", piAndOpenCode, std::nullopt, route(H::openCode, "a/b")},
        RouteCase{"EmptyModel", "pi/", piAndOpenCode, std::nullopt, refused("invalid_model")},
        RouteCase{"LeadingSlash", "/pi", piAndOpenCode, std::nullopt, refused("model_not_exposed")},
        RouteCase{"CapitalisedHarness", "Pi", piAndOpenCode, std::nullopt, refused("model_not_exposed")},
        RouteCase{"UnknownHarness", "gpt-4o", all, std::nullopt, refused("model_not_exposed")},
        RouteCase{"OllamaAlone", "ollama", all, std::nullopt, refused("model_not_exposed")},
        RouteCase{"OllamaWithModel", "ollama/qwen3", all, std::nullopt, refused("model_not_exposed")},
        RouteCase{"OllamaRouteID", MacHarnessRoute{H::ollama, std::nullopt}.id(), all, std::nullopt, route(H::ollama)},
        RouteCase{"RouteIDOfInstalledHarness", MacHarnessRoute{H::codex, std::nullopt}.id(), {H::codex}, std::nullopt, route(H::codex)},
        RouteCase{"RouteIDOfMissingHarness", MacHarnessRoute{H::codex, std::nullopt}.id(), {H::pi}, std::nullopt,
                  refused("model_not_exposed")},
        RouteCase{"AgentAutoTakesTheFirst", "p-agent-auto", piAndOpenCode, std::nullopt, route(H::pi)},
        RouteCase{"AgentAutoSkipsMissingPi", "p-agent-auto", {H::openCode, H::codex}, std::nullopt, route(H::openCode)},
        RouteCase{"AgentAutoNeverOllama", "p-agent-auto", {H::ollama}, std::nullopt, unavailable()},
        RouteCase{"InferenceAutoAsAgent", "o-vrane-auto", {H::gemini, H::ollama}, std::nullopt, route(H::gemini)},
        RouteCase{"AutoKeepsThePinnedRoute", "p-agent-auto", piAndOpenCode, MacHarnessRoute{H::openCode, "x/y"},
                  route(H::openCode, "x/y")},
        RouteCase{"AutoWithPinnedHarnessGone", "o-vrane-auto", piAndOpenCode, MacHarnessRoute{H::codex, std::nullopt},
                  unavailable()},
        RouteCase{"Empty", "", all, std::nullopt, refused("invalid_model")},
        RouteCase{"Tab", "pi/a\tb", all, std::nullopt, refused("invalid_model")},
        RouteCase{"LineFeed", "pi\n", all, std::nullopt, refused("invalid_model")},
        RouteCase{"ZeroWidthJoiner", QStringLiteral("pi/a\u200Db"), all, std::nullopt, refused("invalid_model")},
        RouteCase{"Exactly2048Characters", "pi/" + longText(2045, "m"), all, std::nullopt, route(H::pi, longText(2045, "m"))},
        RouteCase{"Over2048Characters", "pi/" + longText(2046, "m"), all, std::nullopt, refused("invalid_model")},
        // Characters, not bytes or UTF-16 units: "e" with a combining accent is one character.
        RouteCase{"CombinedCharactersCountOnce", "pi/" + longText(2045, QStringLiteral("e\u0301")), all, std::nullopt,
                  route(H::pi, longText(2045, QStringLiteral("e\u0301")))},
        RouteCase{"OptionLikeModel", "gemini/--yolo", all, std::nullopt, refused("invalid_model")},
        RouteCase{"SingleDashModel", "codex/-c", all, std::nullopt, refused("invalid_model")},
        RouteCase{"DashInsideModelIsFine", "codex/gpt-5", all, std::nullopt, route(H::codex, "gpt-5")}),
    [](const testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

// The id is "p-agent-" plus the first 32 hex digits of the SHA-256 of the harness text, a bar, and
// the model or "harness-default"; 8 plus 32 gives the 40 characters checked below.
TEST(MacHarnessRoute, IDIsAStableDigestOfHarnessAndModel)
{
    const QByteArray digest = QCryptographicHash::hash("codex|harness-default", QCryptographicHash::Sha256);
    const QString expected = QStringLiteral("p-agent-") + QString::fromLatin1(digest.toHex().left(32));
    EXPECT_EQ(MacHarnessRoute(H::codex, std::nullopt).id(), expected);
    EXPECT_EQ(MacHarnessRoute(H::codex, std::nullopt).id().size(), 40);
    // The literal default text is the same route id as no model.
    EXPECT_EQ(MacHarnessRoute(H::codex, QStringLiteral("harness-default")).id(), expected);
    EXPECT_NE(MacHarnessRoute(H::codex, QStringLiteral("gpt-5")).id(), expected);
    // A fixed literal, so a change in how the digest input is formed fails here even if the
    // computed expectation above changed along with it.
    EXPECT_EQ(MacHarnessRoute(H::pi, std::nullopt).id(), QStringLiteral("p-agent-2c32454156653093199d2445d8a48b92"));
}

// A route without a model serialises to the harness key alone; fromJSON reads a null modelID as no
// model and returns nullopt for an unknown harness spelling, a missing harness or a non-string
// modelID.
TEST(MacHarnessRoute, JSONFormRoundTripsAndRefusesUnknownHarnesses)
{
    const MacHarnessRoute bare{H::openCode2, std::nullopt};
    EXPECT_EQ(QJsonDocument(bare.toJSON()).toJson(QJsonDocument::Compact), QByteArray(R"({"harness":"opencode2"})"));
    EXPECT_EQ(MacHarnessRoute::fromJSON(bare.toJSON()), bare);
    const MacHarnessRoute withModel{H::pi, QStringLiteral("anthropic/claude")};
    EXPECT_EQ(MacHarnessRoute::fromJSON(withModel.toJSON()), withModel);
    EXPECT_EQ(MacHarnessRoute::fromJSON(QJsonObject{{"harness", "pi"}, {"modelID", QJsonValue::Null}}), (MacHarnessRoute{H::pi, std::nullopt}));
    EXPECT_EQ(MacHarnessRoute::fromJSON(QJsonObject{{"harness", "Pi"}}), std::nullopt);
    EXPECT_EQ(MacHarnessRoute::fromJSON(QJsonObject{{"modelID", "x"}}), std::nullopt);
    EXPECT_EQ(MacHarnessRoute::fromJSON(QJsonObject{{"harness", "pi"}, {"modelID", 3}}), std::nullopt);
}

} // namespace
