/*
 * Checks the plain request and response values. json() builds a response whose body is the value
 * as compact JSON, with exactly the two headers below and no chunk stream. The table shows that
 * slashes are escaped, that non-ASCII text is kept, and that a NaN, an infinity, an undefined
 * value or an unpaired surrogate anywhere in the value turns the whole body into "{}". Request
 * header lookup and response copies that share one chunk stream are checked as well.
 */
#include "companion/CompanionHTTPResponse.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <cmath>
#include <limits>

using namespace pindrel;

namespace {

// EXPECT_EQ compares the whole map, so json() must add exactly these two headers and nothing else.
const CompanionHTTPHeaders jsonHeaders = {{QStringLiteral("Content-Type"), QStringLiteral("application/json")},
                                          {QStringLiteral("Cache-Control"), QStringLiteral("no-store")}};

// One table row; its name becomes the test's parameter name through the lambda at the end of the
// instantiation.
struct JSONCase {
    const char* name;
    QJsonValue value;
    QString body;
};

class JSONAnswer : public testing::TestWithParam<JSONCase> {};

TEST_P(JSONAnswer, WritesTheValueCompactlyWithTheTwoHeaders)
{
    // Status 404 is used so the row also shows that the status is kept as passed.
    const CompanionHTTPResponse response = CompanionHTTPResponse::json(404, GetParam().value);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, GetParam().body);
    EXPECT_EQ(response.headers, jsonHeaders);
    // No chunk stream: the body string is the whole answer.
    EXPECT_FALSE(response.bodyChunks.has_value());
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();

// The integer row is 2^53 + 1, which a double cannot hold exactly, so the expected digits show
// that a qint64 is written without passing through a rounded double. In the failing rows, a bad
// value nested deep inside still replaces the whole body, not just its own member.
INSTANTIATE_TEST_SUITE_P(
    Values, JSONAnswer,
    testing::Values(
        JSONCase{"OneMember", QJsonObject{{"error", "not_found"}}, R"({"error":"not_found"})"},
        JSONCase{"Nested", QJsonObject{{"error", QJsonObject{{"message", "m"}}}}, R"({"error":{"message":"m"}})"},
        JSONCase{"EmptyObject", QJsonObject{}, "{}"},
        JSONCase{"Array", QJsonArray{1, "a", true, QJsonValue::Null}, R"([1,"a",true,null])"},
        JSONCase{"TopLevelString", QJsonValue(QStringLiteral("hello")), R"("hello")"},
        JSONCase{"TopLevelNumber", QJsonValue(1.5), "1.5"},
        JSONCase{"TopLevelInteger", QJsonValue(qint64(9007199254740993)), "9007199254740993"},
        JSONCase{"TopLevelBoolean", QJsonValue(false), "false"},
        JSONCase{"TopLevelNull", QJsonValue(QJsonValue::Null), "null"},
        JSONCase{"SlashEscapedInValues", QJsonObject{{"url", "http://a/b"}}, R"({"url":"http:\/\/a\/b"})"},
        JSONCase{"SlashEscapedInKeys", QJsonObject{{"a/b", 1}}, R"({"a\/b":1})"},
        JSONCase{"SlashEscapedInFragment", QJsonValue(QStringLiteral("/v1/models")), R"("\/v1\/models")"},
        JSONCase{"NotANumber", QJsonValue(nan), "{}"},
        JSONCase{"InfinityDeepInside", QJsonObject{{"a", QJsonArray{1, QJsonObject{{"b", -infinity}}}}}, "{}"},
        JSONCase{"Undefined", QJsonValue(QJsonValue::Undefined), "{}"},
        JSONCase{"UnpairedSurrogate", QJsonObject{{"t", QString(QChar(0xD800))}}, "{}"},
        JSONCase{"UnpairedSurrogateInKey", QJsonObject{{QString(QChar(0xDC00)), 1}}, "{}"},
        JSONCase{"NonASCIIKept", QJsonObject{{"t", QStringLiteral("caf\u00E9 \U0001F600")}},
                 QStringLiteral("{\"t\":\"caf\u00E9 \U0001F600\"}")}),
    [](const testing::TestParamInfo<JSONCase>& info) { return std::string(info.param.name); });

// The overload without a status uses 200.
TEST(JSONAnswer, DefaultsToStatus200)
{
    const CompanionHTTPResponse response = CompanionHTTPResponse::json(QJsonObject{{"object", "list"}});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, QStringLiteral(R"({"object":"list"})"));
    EXPECT_EQ(response.headers, jsonHeaders);
}

// json() does no range check on the status: 999 comes back unchanged.
TEST(JSONAnswer, TakesAnyStatusAsGiven)
{
    EXPECT_EQ(CompanionHTTPResponse::json(999, QJsonObject{}).status, 999);
}

// A stored name of any case matches a lower-case query, but the query itself is compared as given;
// the method text "post" is also kept in the case it was sent.
TEST(CompanionHTTPRequest, KeepsFieldsAsSentAndFindsHeadersByLowerCaseName)
{
    const CompanionHTTPRequest request{QStringLiteral("post"),
                                       QStringLiteral("/v1/models?limit=1"),
                                       {{QStringLiteral("X-Api-Key"), QStringLiteral("k1")},
                                        {QStringLiteral("authorization"), QStringLiteral("Bearer t")}},
                                       QString()};
    EXPECT_EQ(request.method, QStringLiteral("post"));
    EXPECT_EQ(request.path, QStringLiteral("/v1/models?limit=1"));
    EXPECT_EQ(request.header(QStringLiteral("x-api-key")), QStringLiteral("k1"));
    EXPECT_EQ(request.header(QStringLiteral("authorization")), QStringLiteral("Bearer t"));
    EXPECT_EQ(request.header(QStringLiteral("content-type")), std::nullopt);
    // The name asked for is already lower case; one that is not matches nothing.
    EXPECT_EQ(request.header(QStringLiteral("X-Api-Key")), std::nullopt);
}

// 'X' (0x58) sorts before 'x' (0x78), so when two spellings map to the same lower-case name, the
// upper-case one is found first.
TEST(CompanionHTTPRequest, FirstOfSeveralSpellingsWins)
{
    const CompanionHTTPHeaders headers = {{QStringLiteral("X-OVRANE-SESSION-ID"), QStringLiteral("upper")},
                                          {QStringLiteral("x-ovrane-session-id"), QStringLiteral("lower")}};
    // The map orders names by their text, so the upper-case spelling comes first.
    EXPECT_EQ(CompanionHTTPRequest::header(headers, QStringLiteral("x-ovrane-session-id")), QStringLiteral("upper"));
}

// Both responses hold the same stream: readAll through the copy consumes "a" and the end, so the
// original's tryNext() sees only the repeated end.
TEST(CompanionHTTPResponse, CopiesShareOneStream)
{
    auto [stream, writer] = CompanionChunkStream::open();
    CompanionHTTPResponse response{200, {}, QStringLiteral("not sent"), stream};
    const CompanionHTTPResponse copy = response;
    writer.write(QStringLiteral("a"));
    writer.finish();
    EXPECT_EQ(copy.bodyChunks->readAll(), QStringLiteral("a"));
    EXPECT_EQ(response.bodyChunks->tryNext(), CompanionChunkStream::Next::ofEnd());
}

} // namespace
