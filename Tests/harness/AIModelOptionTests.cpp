/*
 * Tests the model option value type, the catalog's provider lookup and the model route resolver.
 * The cases check the id and route name an option gives, and that equality and hashing see every
 * field. They check how search text and exact filters match, and how each harness reads a provider
 * from a model id. They also check that resolving an option's route name gives back its harness
 * and model.
 */
#include "harness/AIModelOption.h"
#include "harness/CompanionModelRoute.h"
#include "harness/HarnessCatalog.h"

#include <gtest/gtest.h>

#include <QSet>

using namespace pindrel;

namespace {

// Builds an available option with status "ok", turning the C strings into its name and provider.
AIModelOption option(HarnessKind harness, std::optional<QString> modelID, const char* name, const char* provider)
{
    return {harness, std::move(modelID), QString::fromUtf8(name), QString::fromUtf8(provider), QStringLiteral("ok"), true};
}

} // namespace

// An absent model is written as __default__ in the id, while its route name is the bare harness.
// An empty model id keeps the trailing slash in both. Every option here reports the same machine.
TEST(AIModelOption, IdentityAndRouteName)
{
    const struct {
        AIModelOption option;
        const char* id;
        const char* routeID;
    } cases[] = {
        {option(HarnessKind::codex, std::nullopt, "Harness default", "openai"), "codex/__default__", "codex"},
        {option(HarnessKind::codex, QStringLiteral("gpt-5.5"), "GPT-5.5", "openai"), "codex/gpt-5.5", "codex/gpt-5.5"},
        {option(HarnessKind::openCode2, QStringLiteral("anthropic/claude-x"), "x", "anthropic"),
         "opencode2/anthropic/claude-x", "opencode2/anthropic/claude-x"},
        {option(HarnessKind::ollama, QStringLiteral("qwen3:4b-tool"), "q", "ollama"), "ollama/qwen3:4b-tool",
         "ollama/qwen3:4b-tool"},
        {option(HarnessKind::hermes, QString(), "", "hermes"), "hermes/", "hermes/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.option.id(), QString::fromUtf8(c.id));
        EXPECT_EQ(c.option.routeID(), QString::fromUtf8(c.routeID));
        EXPECT_EQ(c.option.machineID(), QStringLiteral("local-mac"));
        EXPECT_EQ(c.option.machineName(), QStringLiteral("This Computer"));
    }
}

// Six variants each change one field of base. Together with base they make seven set entries,
// which would fail if equality or the hash ignored a field.
TEST(AIModelOption, EqualityAndHashCoverEveryField)
{
    const AIModelOption base = option(HarnessKind::pi, QStringLiteral("a/b"), "a/b", "a");
    QList<AIModelOption> variants(6, base);
    variants[0].harness = HarnessKind::openCode;
    variants[1].modelID = std::nullopt;
    variants[2].name = QStringLiteral("other");
    variants[3].providerID = QStringLiteral("other");
    variants[4].status = QStringLiteral("other");
    variants[5].isAvailable = false;
    QSet<AIModelOption> set{base};
    for (const AIModelOption& variant : variants) {
        EXPECT_NE(variant, base);
        set.insert(variant);
    }
    EXPECT_EQ(set.size(), 7);
    AIModelOption copy = base;
    EXPECT_EQ(copy, base);
    EXPECT_EQ(qHash(copy), qHash(base));
    // A missing model id and an empty one are different options.
    AIModelOption empty = base;
    empty.modelID = QString();
    AIModelOption none = base;
    none.modelID = std::nullopt;
    EXPECT_NE(empty, none);
}

// In these cases, a query matches when every whitespace-separated word appears, in any case, in
// the option's text. That text includes the harness display name, the machine name and the
// provider. The harness and provider filters compare exactly.
TEST(AIModelOption, MatchesSearchTextAndFilters)
{
    const AIModelOption opus = option(HarnessKind::claude, QStringLiteral("opus"), "Opus", "anthropic");
    const AIModelOption codexDefault = option(HarnessKind::codex, std::nullopt, "Harness default", "openai");
    const struct {
        const char* name;
        const AIModelOption& option;
        const char* query;
        const char* harness;
        const char* provider;
        bool matches;
    } cases[] = {
        {"empty query", opus, "", "", "", true},
        {"blank query", opus, " \t\n ", "", "", true},
        {"words in any case", opus, "OPUS computer", "", "", true},
        {"display name of the harness", opus, "claude code", "", "", true},
        {"machine name", codexDefault, "this computer", "", "", true},
        {"provider", codexDefault, "openai", "", "", true},
        {"one word missing", opus, "opus sonnet", "", "", false},
        {"harness filter", opus, "", "claude", "", true},
        {"other harness", opus, "", "codex", "", false},
        {"provider filter", codexDefault, "", "", "openai", true},
        {"provider filter is exact", opus, "", "", "openai", false},
        {"provider filter is case-sensitive", codexDefault, "", "", "OpenAI", false},
        {"absent model id is empty text", codexDefault, "default codex", "codex", "openai", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.option.matches(QString::fromUtf8(c.query), QString::fromUtf8(c.harness), QString::fromUtf8(c.provider)),
                  c.matches)
            << c.name;
    }
    // matches is called with the query alone and no filters.
    EXPECT_TRUE(opus.matches(QStringLiteral("opus")));
}

// For pi and openCode the provider is the part before the first slash, or "configured" without a
// slash, and a leading slash leaves it empty. Codex, claude, gemini and ollama give a fixed
// provider whatever the id, and agy gives "configured" even with a slash.
TEST(HarnessCatalog, ProviderOfAModelID)
{
    const struct {
        HarnessKind harness;
        const char* modelID;
        const char* provider;
    } cases[] = {
        {HarnessKind::pi, "anthropic/claude-sonnet", "anthropic"},
        {HarnessKind::pi, "plain", "configured"},
        {HarnessKind::openCode, "openrouter/meta/llama", "openrouter"},
        {HarnessKind::openCode, "no-slash", "configured"},
        {HarnessKind::openCode2, "/leading", ""},
        {HarnessKind::codex, "gpt-5.5", "openai"},
        {HarnessKind::codex, "azure/gpt-5.5", "openai"},
        {HarnessKind::claude, "opus", "anthropic"},
        {HarnessKind::agy, "gemini-3/pro", "configured"},
        {HarnessKind::gemini, "gemini-2.5-pro", "google"},
        {HarnessKind::ollama, "library/qwen3", "ollama"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HarnessCatalog::providerID(QString::fromUtf8(c.modelID), c.harness), QString::fromUtf8(c.provider))
            << c.modelID;
    }
}

// Absent or blank input and a trimmed o-vrane-auto go to pi with no model. A bare harness name
// gives that harness, with ollama filling in qwen3:4b-tool, and a harness name with a slash splits
// into harness and model. An empty model, wrong case, an unknown prefix or o-vrane-auto with a
// model gives the error.
TEST(CompanionModelRoute, ResolvesModelStrings)
{
    using Route = CompanionModelRoute;
    const struct {
        std::optional<QString> model;
        std::optional<Route> route; // nullopt: the route error
    } cases[] = {
        {std::nullopt, Route{HarnessKind::pi, std::nullopt}},
        {QString(), Route{HarnessKind::pi, std::nullopt}},
        {QStringLiteral(" \t\n"), Route{HarnessKind::pi, std::nullopt}},
        {QStringLiteral("  o-vrane-auto \n"), Route{HarnessKind::pi, std::nullopt}},
        {QStringLiteral("qwen3:4b-tool"), Route{HarnessKind::ollama, QStringLiteral("qwen3:4b-tool")}},
        {QStringLiteral("codex"), Route{HarnessKind::codex, std::nullopt}},
        {QStringLiteral("ollama"), Route{HarnessKind::ollama, QStringLiteral("qwen3:4b-tool")}},
        {QStringLiteral("codex/gpt-5.5"), Route{HarnessKind::codex, QStringLiteral("gpt-5.5")}},
        {QStringLiteral("opencode2/anthropic/claude"), Route{HarnessKind::openCode2, QStringLiteral("anthropic/claude")}},
        {QStringLiteral("opencode/anthropic/claude"), Route{HarnessKind::openCode, QStringLiteral("anthropic/claude")}},
        {QStringLiteral(" claude/opus "), Route{HarnessKind::claude, QStringLiteral("opus")}},
        {QStringLiteral("ollama/llama3:8b"), Route{HarnessKind::ollama, QStringLiteral("llama3:8b")}},
        {QStringLiteral("codex/"), std::nullopt},
        {QStringLiteral("Codex"), std::nullopt},
        {QStringLiteral("gpt-5.5"), std::nullopt},
        {QStringLiteral("codexx/gpt"), std::nullopt},
        {QStringLiteral("o-vrane-auto/x"), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto resolved = Route::resolve(c.model);
        const std::string label = c.model ? c.model->toStdString() : "(absent)";
        if (c.route) {
            ASSERT_TRUE(resolved.has_value()) << label;
            EXPECT_EQ(*resolved, *c.route) << label;
        } else {
            ASSERT_FALSE(resolved.has_value()) << label;
            // Every failure shares this one message.
            EXPECT_EQ(resolved.error().message(),
                      QStringLiteral("Unknown AI model route. Choose a model from /v1/models; no fallback was used."));
        }
    }
}

TEST(CompanionModelRoute, IsTheInverseOfTheRouteName)
{
    // Each harness is tried with no model and with a model containing both a slash and a colon.
    for (HarnessKind harness : HarnessKinds::all) {
        for (const std::optional<QString>& model : {std::optional<QString>{}, std::optional<QString>{QStringLiteral("a/b:c")}}) {
            const AIModelOption option{harness, model, {}, {}, {}, true};
            const auto route = CompanionModelRoute::resolve(option.routeID());
            ASSERT_TRUE(route.has_value()) << option.routeID().toStdString();
            EXPECT_EQ(route->harness, harness);
            // An absent model comes back as whatever defaultModelID gives for the harness, so
            // codex stays without one while ollama gets qwen3:4b-tool.
            EXPECT_EQ(route->modelID, model ? model : HarnessKinds::defaultModelID(harness));
        }
    }
}
