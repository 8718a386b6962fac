/*
 * Tests the static text parsers of HarnessCatalog, which turn each harness's listing output into
 * model ids. clean strips terminal escape sequences, and unique drops empty and repeated entries
 * while keeping the first order. There is one parser for each harness's output form, plus readers
 * for the Ollama tags JSON and the Gemini settings file. Each test is a table of named cases, and
 * the name is printed when a case fails.
 */
#include "harness/HarnessCatalog.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTemporaryDir>

using namespace pindrel;

namespace {

QStringList list(std::initializer_list<const char*> items)
{
    QStringList result;
    for (const char* item : items)
        result.append(QString::fromUtf8(item));
    return result;
}

// Shared by the parsers that return a list of ids.
struct ListCase {
    const char* name;
    const char* output;
    QStringList expected;
};

} // namespace

TEST(HarnessCatalogParsers, CleanRemovesTerminalSequences)
{
    // Only sequences that start with the escape character are removed; a bare "[1m" stays as text.
    EXPECT_EQ(HarnessCatalog::clean(QStringLiteral("\x1B[1;32mgreen\x1B[0m \x1B[2Kline\x1B[A")), QStringLiteral("green line"));
    EXPECT_EQ(HarnessCatalog::clean(QStringLiteral("[1m not an escape")), QStringLiteral("[1m not an escape"));
    // Empty strings and later repeats go, and the first occurrence keeps its place: b, a, c.
    EXPECT_EQ(HarnessCatalog::unique(list({"b", "", "a", "b", "a", "c"})), list({"b", "a", "c"}));
}

// A row needs at least four whitespace-separated columns, and the third must read as a size such
// as 200K, 1.5m or 8192. The first two must be made of allowed characters, and they join as
// provider/model. The header fails because "context" is no size, and a repeat of a row, once
// cleaned of colours, yields one id.
TEST(HarnessCatalogParsers, Pi)
{
    const ListCase cases[] = {
        {"the table Pi prints",
         "provider  model       context  max-out  thinking  images\n"
         "fake      fake-model  128K     16.4K    yes       no    \n",
         list({"fake/fake-model"})},
        {"four columns are enough; context sizes with decimals and either case",
         "anthropic claude-sonnet-4 200K 64K\nopenai gpt-5.5 1.5m 128k\nlocal tiny 8192 100\n",
         list({"anthropic/claude-sonnet-4", "openai/gpt-5.5", "local/tiny"})},
        {"model ids may hold : / + and .",
         "openrouter meta/llama-3.1:free+x 131K 8K\n", list({"openrouter/meta/llama-3.1:free+x"})},
        {"three columns give nothing", "anthropic claude 200K\n", {}},
        {"a context that is no size gives nothing", "anthropic claude large 64K\nanthropic claude 200KB 64K\n", {}},
        {"a bad provider or model gives nothing", "anth@ropic claude 200K 64K\nanthropic cla!ude 200K 64K\n", {}},
        {"colours, repeats and messages around the table",
         "\x1B[1mprovider  model  context  max-out\x1B[0m\n\x1B[36manthropic\x1B[0m  opus  200K  32K\n"
         "anthropic opus 200K 32K\n\nNo API key for openai\n",
         list({"anthropic/opus"})},
        {"only the header", "provider  model  context  max-out  thinking  images\n", {}},
        {"tabs separate columns too", "a\tb\t1M\t2\n", list({"a/b"})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HarnessCatalog::parsePi(QString::fromUtf8(c.output)), c.expected) << c.name;
}

// A line counts only as it stands: exactly provider/model with both sides non-empty. Leading or
// trailing whitespace rejects the line, which is why the indented repeat adds nothing.
TEST(HarnessCatalogParsers, OpenCode)
{
    const ListCase cases[] = {
        {"one id per line", "fake/fake-model\nanthropic/claude-sonnet-4-5\nopenrouter/meta/llama:free\n",
         list({"fake/fake-model", "anthropic/claude-sonnet-4-5", "openrouter/meta/llama:free"})},
        {"the same id again and indented: one", "fake/m\nfake/m\n  fake/m\n", list({"fake/m"})},
        {"lines are taken as they are", "fake/m \n\tfake/n\nno-slash\n/m\nfake/\n", {}},
        {"colours are removed first", "\x1B[32mfake/m\x1B[0m\n", list({"fake/m"})},
        {"log noise", "INFO  2026-01-01 service=models\nfake/m\n", list({"fake/m"})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HarnessCatalog::parseOpenCode(QString::fromUtf8(c.output)), c.expected) << c.name;
}

// The first word of a line counts when it is lower case, starts with a letter or digit and holds a
// dash or a slash. Headers such as MODEL and ID fail these rules, and repeats are dropped.
TEST(HarnessCatalogParsers, Agy)
{
    const ListCase cases[] = {
        {"a table with a header",
         "MODEL              DESCRIPTION\ngemini-3-pro       The strongest\nclaude-sonnet-4.5  Balanced\n",
         list({"gemini-3-pro", "claude-sonnet-4.5"})},
        {"ids need a dash or a slash", "gpt5 plain\nvendor/model x\nmodel-1\n", list({"vendor/model", "model-1"})},
        {"lower case only, starting with a letter or digit", "Gemini-3 x\n-flag y\n9-lives z\n", list({"9-lives"})},
        {"ID header and blank lines", "ID\n   \nm-1\nm-1 again\n", list({"m-1"})},
        {"the first word of an indented line", "   m-2   described\n", list({"m-2"})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HarnessCatalog::parseAgy(QString::fromUtf8(c.output)), c.expected) << c.name;
}

// The first line whose text after leading whitespace begins with the case-sensitive "Model:" wins,
// and its value is trimmed. An empty value gives an empty string, which differs from nullopt, the
// result when no such line exists.
TEST(HarnessCatalogParsers, HermesModel)
{
    const struct {
        const char* name;
        const char* output;
        std::optional<QString> model;
    } cases[] = {
        {"the model line", "Hermes status\n  Provider: nous\n  Model:  hermes-4-70b \t\n", QStringLiteral("hermes-4-70b")},
        {"the first of two", "Model: a\nModel: b\n", QStringLiteral("a")},
        {"no space after the colon", "\tModel:x/y\n", QStringLiteral("x/y")},
        {"an empty model", "Model:\n", QString()},
        {"case matters", "model: a\n", std::nullopt},
        {"not at the start", "Default Model: a\n", std::nullopt},
        {"colours", "\x1B[1mModel:\x1B[0m m\n", QStringLiteral("m")},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HarnessCatalog::hermesModel(QString::fromUtf8(c.output)), c.model) << c.name;
}

// A single element that is not an object empties the whole result. Names that are not text, or are
// empty, are skipped, and the "model" field is never used in their place.
TEST(HarnessCatalogParsers, OllamaTags)
{
    const ListCase cases[] = {
        {"a tags list",
         R"({"models":[{"name":"qwen3:4b-tool","model":"qwen3:4b-tool","size":1},{"name":"llama3.2:latest"}]})",
         list({"qwen3:4b-tool", "llama3.2:latest"})},
        {"names that are not text and repeats are skipped",
         R"({"models":[{"name":1},{"model":"x"},{"name":"a"},{"name":"a"},{"name":""}]})", list({"a"})},
        {"no models", R"({"models":[]})", {}},
        {"a list with an element that is no object", R"({"models":[{"name":"a"},"b"]})", {}},
        {"models is no list", R"({"models":{"name":"a"}})", {}},
        {"not an object", R"([{"name":"a"}])", {}},
        {"not JSON", "404 page not found", {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HarnessCatalog::parseOllama(QByteArray(c.output)), c.expected) << c.name;
}

// Only lower-case, single-quoted aliases count. Output order does not follow the text: opus comes
// before sonnet even when written after it, and fable follows both.
TEST(HarnessCatalogParsers, ClaudeAliases)
{
    const ListCase cases[] = {
        {"the help text of Claude Code",
         "  --model <model>   Model for the current session. Use an alias for the latest model (e.g.\n"
         "                    'fable', 'opus', or 'sonnet') or a model's full name\n",
         list({"opus", "sonnet", "fable"})},
        {"sonnet before opus still lists opus first", "'sonnet' and then 'opus'", list({"opus", "sonnet"})},
        {"only quoted aliases count", "opus sonnet \"haiku\" 'Haiku' 'haiku'", list({"haiku"})},
        {"none", "Usage: claude [options]", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HarnessCatalog::claudeAliases(QString::fromUtf8(c.output)), c.expected) << c.name;
}

// Only a non-empty text name inside a "model" object counts, so the flat string form gives
// nothing. A missing file, JSON that is not an object and text that is not JSON all end without a
// model.
TEST(HarnessCatalogParsers, GeminiSettings)
{
    const struct {
        const char* name;
        const char* settings; // null: no file
        std::optional<QString> model;
    } cases[] = {
        {"a model object with a name", R"({"model":{"name":"gemini-2.5-pro","maxSessionTurns":5}})",
         QStringLiteral("gemini-2.5-pro")},
        {"an empty name", R"({"model":{"name":""}})", std::nullopt},
        {"a name that is no text", R"({"model":{"name":3}})", std::nullopt},
        {"the old flat form", R"({"model":"gemini-2.5-pro"})", std::nullopt},
        {"no model", R"({"security":{}})", std::nullopt},
        {"not an object", R"(["model"])", std::nullopt},
        {"not JSON", "{model", std::nullopt},
        {"no file", nullptr, std::nullopt},
    };
    QTemporaryDir dir;
    for (const auto& c : cases) {
        // Each case gets its own file named after it, so the "no file" case simply never writes
        // one.
        const QString path = dir.filePath(QString::fromUtf8(c.name) + QStringLiteral(".json"));
        if (c.settings) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.settings);
        }
        const std::optional<QJsonObject> settings = HarnessCatalog::object(path);
        const std::optional<QString> model = settings ? HarnessCatalog::geminiModel(*settings) : std::nullopt;
        EXPECT_EQ(model, c.model) << c.name;
    }
}
