/*
 * Exercises PSPTransport::parse, the gateway's incremental reader for a narrow subset of HTTP/1.1.
 * Each buffer is decided as a complete request, a need for more bytes, or an invalidRequest
 * refusal. outcomeOf folds parse's three-way result into Outcome, and requestOf extracts the
 * parsed record for tests that inspect its fields. get, post, getWithHeadEndAt and openHead build
 * buffers of exact sizes, so each limit is tested on both of its sides.
 */
#include "psp/PSPTransport.h"

#include <gtest/gtest.h>

using namespace pindrel;

namespace {

enum class Outcome { request, needMore, refused };

// parse returns an expected of an optional. An error means refused and must be invalidRequest and
// no other kind, an empty optional means more bytes are needed, and a value is a full request.
Outcome outcomeOf(const QByteArray& bytes)
{
    const auto parsed = PSPTransport::parse(bytes);
    if (!parsed) {
        EXPECT_EQ(parsed.error(), PSPGatewayError::invalidRequest());
        return Outcome::refused;
    }
    return *parsed ? Outcome::request : Outcome::needMore;
}

CompanionHTTPRequest requestOf(const QByteArray& bytes)
{
    const auto parsed = PSPTransport::parse(bytes);
    if (!parsed || !*parsed) {
        // ADD_FAILURE records the failure without leaving, so the helper can still return a
        // default request. left(200) keeps the logged bytes short.
        ADD_FAILURE() << "no request from " << bytes.left(200).toStdString();
        return {};
    }
    return **parsed;
}

QByteArray get(const QByteArray& target, const QByteArray& headerLines = {})
{
    // Each header line passed in must end in CRLF. The final CRLF is the blank line that closes
    // the head.
    return "GET " + target + " HTTP/1.1\r\n" + headerLines + "\r\n";
}

QByteArray post(const QByteArray& body, const QByteArray& length)
{
    // The length is taken as text so that malformed values such as "+2" or "-0" can be sent. The
    // body is appended as given and need not match the length.
    return "POST /psp/v1/pair HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\n" + body;
}

// A GET whose blank line begins exactly at `headEnd`: one padding header fills the head.
QByteArray getWithHeadEndAt(qsizetype headEnd)
{
    QByteArray head = "GET /psp/v1/status HTTP/1.1\r\nx-pad: ";
    // The prefix is 36 bytes. For a headEnd of 4096 the padding is 4060 bytes, which puts the
    // closing CRLF CRLF at offset 4096.
    head += QByteArray(headEnd - head.size(), 'a');
    return head + "\r\n\r\n";
}

// `size` bytes of a head that has not ended; with `lineFeeds` its lines end in LF alone and the
// last two bytes are the LF LF that would end it.
QByteArray openHead(qsizetype size, bool lineFeeds = false)
{
    QByteArray head = lineFeeds ? "GET /psp/v1/status HTTP/1.1\nx: " : "GET /psp/v1/status HTTP/1.1\r\nx: ";
    // For a size of 4095 the CRLF prefix is 32 bytes, followed by 4063 padding bytes. The LF
    // prefix is 31 bytes, followed by 4062 bytes and then the two line feeds.
    head += QByteArray(size - head.size() - (lineFeeds ? 2 : 0), 'a');
    return lineFeeds ? head + "\n\n" : head;
}

struct FramingCase {
    const char* name;
    QByteArray bytes;
    Outcome expected;
};

class Framing : public testing::TestWithParam<FramingCase> {};

// Only the outcome is checked. Which rule refused a buffer is not visible, so each case changes
// one thing from an accepted request.
TEST_P(Framing, DecidesEachBufferAsTheGatewaySubsetSays)
{
    EXPECT_EQ(outcomeOf(GetParam().bytes), GetParam().expected) << GetParam().bytes.left(300).toStdString();
}

const QByteArray status = "/psp/v1/status";

// The request line must be exactly three blank-separated pieces. The method must be upper-case GET
// or POST, the version HTTP/1.0 or HTTP/1.1, and a double blank after the method is tolerated. The
// target must start with "/psp/v1/", contain no percent sign or "..", and be at most 512 UTF-8
// bytes: 8 prefix bytes plus 504. A header name may appear only once regardless of case, but a
// blank before the colon makes it a different name. That is why "Transfer-Encoding :" passes while
// Transfer-Encoding and Expect are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    testing::Values(
        // Request line.
        FramingCase{"BareGet", get(status), Outcome::request},
        FramingCase{"Http10", "GET /psp/v1/status HTTP/1.0\r\n\r\n", Outcome::request},
        FramingCase{"TwoBlanksBetweenMethodAndPath", "GET  /psp/v1/status HTTP/1.1\r\n\r\n", Outcome::request},
        FramingCase{"LowerCaseMethod", "get /psp/v1/status HTTP/1.1\r\n\r\n", Outcome::refused},
        FramingCase{"OtherMethod", "PUT /psp/v1/status HTTP/1.1\r\n\r\n", Outcome::refused},
        FramingCase{"OtherVersion", "GET /psp/v1/status HTTP/2.0\r\n\r\n", Outcome::refused},
        FramingCase{"NoVersion", "GET /psp/v1/status\r\n\r\n", Outcome::refused},
        FramingCase{"FourthPiece", "GET /psp/v1/status HTTP/1.1 extra\r\n\r\n", Outcome::refused},
        FramingCase{"TabSeparated", "GET\t/psp/v1/status HTTP/1.1\r\n\r\n", Outcome::refused},
        FramingCase{"EmptyHead", "\r\n\r\n", Outcome::refused},
        FramingCase{"ByteOrderMarkBeforeMethod", "\xEF\xBB\xBFGET /psp/v1/status HTTP/1.1\r\n\r\n", Outcome::refused},
        // Target.
        FramingCase{"QueryIncluded", get("/psp/v1/runs/1/events?cursor=4"), Outcome::request},
        FramingCase{"Target512Bytes", get("/psp/v1/" + QByteArray(504, 'a')), Outcome::request},
        FramingCase{"Target513Bytes", get("/psp/v1/" + QByteArray(505, 'a')), Outcome::refused},
        // Counted in UTF-8 bytes: 252 two-byte letters fill 504 bytes.
        FramingCase{"Target512Utf8Bytes", get("/psp/v1/" + QString(252, QChar(0xE9)).toUtf8()), Outcome::request},
        FramingCase{"Target513Utf8Bytes", get("/psp/v1/a" + QString(252, QChar(0xE9)).toUtf8()), Outcome::refused},
        FramingCase{"PercentInPath", get("/psp/v1/a%2Fb"), Outcome::refused},
        FramingCase{"PercentInQuery", get("/psp/v1/status?x=%20"), Outcome::refused},
        FramingCase{"TwoDots", get("/psp/v1/../state"), Outcome::refused},
        FramingCase{"TwoDotsInQuery", get("/psp/v1/status?a..b"), Outcome::refused},
        FramingCase{"PrefixWithoutSlash", get("/psp/v1"), Outcome::refused},
        FramingCase{"OtherPrefix", get("/v1/models"), Outcome::refused},
        FramingCase{"AbsoluteForm", get("https://pindrel.local/psp/v1/status"), Outcome::refused},
        // Header lines.
        FramingCase{"FoldedWithTab", get(status, "a: 1\r\n\tb: 2\r\n"), Outcome::refused},
        FramingCase{"FoldedWithBlank", get(status, "a: 1\r\n b: 2\r\n"), Outcome::refused},
        FramingCase{"NoColon", get(status, "host pindrel.local\r\n"), Outcome::refused},
        FramingCase{"EmptyName", get(status, ": value\r\n"), Outcome::refused},
        FramingCase{"RepeatedName", get(status, "Host: a\r\nhost: b\r\n"), Outcome::refused},
        FramingCase{"RepeatedNameMixedCase", get(status, "X-Token: a\r\nx-tOKEN: b\r\n"), Outcome::refused},
        FramingCase{"RepeatedWithBlankBeforeColonIsAnotherName", get(status, "host: a\r\nhost : b\r\n"), Outcome::request},
        FramingCase{"TransferEncoding", post("", "0").replace("Content-Length: 0", "Content-Length: 0\r\nTransfer-Encoding: identity"),
                    Outcome::refused},
        FramingCase{"TransferEncodingOnGet", get(status, "transfer-encoding: chunked\r\n"), Outcome::refused},
        FramingCase{"Expect", post("{}", "2").replace("Content-Length: 2", "Content-Length: 2\r\nExpect: 100-continue"), Outcome::refused},
        FramingCase{"TransferEncodingWithBlankBeforeColon", get(status, "Transfer-Encoding : chunked\r\n"), Outcome::request},
        FramingCase{"LineFeedOnlyHeaderLines", "GET /psp/v1/status HTTP/1.1\nHost: a\n\n", Outcome::needMore},
        // Lengths and bodies.
        FramingCase{"PostWithoutLength", "POST /psp/v1/pair HTTP/1.1\r\n\r\n", Outcome::refused},
        FramingCase{"PostLengthZero", post("", "0"), Outcome::request},
        FramingCase{"PostBodyAtItsLimit", post(QByteArray(8192, 'x'), "8192"), Outcome::request},
        FramingCase{"PostLengthOverTheLimit", post(QByteArray(8193, 'x'), "8193"), Outcome::refused},
        FramingCase{"PostLengthHuge", post("", "99999999999999999999999"), Outcome::refused},
        FramingCase{"SignedLength", post("{}", "+2"), Outcome::refused},
        FramingCase{"NegativeLength", post("", "-0"), Outcome::refused},
        FramingCase{"NonAsciiDigitLength", post("{}", "\xd9\xa2"), Outcome::refused},
        FramingCase{"EmptyLength", post("", ""), Outcome::refused},
        FramingCase{"LengthWithInnerBlank", post("{}", "2 2"), Outcome::refused},
        FramingCase{"LeadingZerosLength", post("{}", "0002"), Outcome::request},
        FramingCase{"BodyShort", post("{\"a\"", "8"), Outcome::needMore},
        FramingCase{"BodyOneByteOver", post("{\"a\":1}x", "7"), Outcome::refused},
        FramingCase{"StrayLineEndAfterBody", post("{}", "2") + "\r\n", Outcome::refused},
        FramingCase{"GetWithLengthZero", get(status, "Content-Length: 0\r\n"), Outcome::request},
        FramingCase{"GetWithLengthOne", get(status, "Content-Length: 1\r\n") + "x", Outcome::refused},
        FramingCase{"GetFollowedByAByte", get(status) + "x", Outcome::refused},
        FramingCase{"PipelinedSecondRequest", get(status) + get(status), Outcome::refused},
        // Encoding.
        FramingCase{"HeadNotUtf8", get(status, "x-name: \xC3\r\n"), Outcome::refused},
        FramingCase{"HeadWithEncodedSurrogate", get(status, "x-name: \xED\xA0\x80\r\n"), Outcome::refused},
        FramingCase{"BodyNotUtf8", post("\xC0\xAF", "2"), Outcome::refused},
        FramingCase{"BodyUtf8", post("\xC3\xA9t\xC3\xA9", "5"), Outcome::request},
        // Size limits.
        FramingCase{"OpenHead4095Bytes", openHead(4095), Outcome::needMore},
        FramingCase{"OpenHead4096Bytes", openHead(4096), Outcome::refused},
        FramingCase{"HeadEndAt4096", getWithHeadEndAt(4096), Outcome::request},
        FramingCase{"HeadEndAt4097", getWithHeadEndAt(4097), Outcome::refused},
        FramingCase{"LineFeedHead4095Bytes", openHead(4095, true), Outcome::needMore},
        FramingCase{"LineFeedHead4096Bytes", openHead(4096, true), Outcome::refused},
        FramingCase{"WholeBufferOverTheLimit", QByteArray(12289, 'x'), Outcome::refused},
        FramingCase{"WholeBufferAtTheLimitStillDecides", QByteArray(12288, 'x'), Outcome::refused},
        FramingCase{"Empty", QByteArray(), Outcome::needMore}),
    [](const testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

TEST(FramingRecord, CarriesMethodTargetLowerCasedHeadersAndBody)
{
    const CompanionHTTPRequest bare = requestOf(get("/psp/v1/status"));
    EXPECT_EQ(bare.method, QStringLiteral("GET"));
    EXPECT_EQ(bare.path, QStringLiteral("/psp/v1/status"));
    EXPECT_TRUE(bare.headers.isEmpty());
    EXPECT_EQ(bare.body, QString());

    // The body {"text":"é"}x is 14 bytes, because é takes two and the trailing x is inside the
    // length. Content-Length "0014" therefore covers it exactly, and leading zeros are accepted.
    const CompanionHTTPRequest full = requestOf("POST /psp/v1/conversations/c1/messages?x=1 HTTP/1.1\r\n"
                                                "Authorization: \t Bearer abc:def \t\r\n"
                                                "Host : pindrel.local\r\n"
                                                "X-Note: a\xC2\xA0" "b\xE2\x80\x83\r\n"
                                                "Content-Length: 0014\r\n"
                                                "\r\n"
                                                "{\"text\":\"\xC3\xA9\"}x");
    EXPECT_EQ(full.method, QStringLiteral("POST"));
    EXPECT_EQ(full.path, QStringLiteral("/psp/v1/conversations/c1/messages?x=1"));
    // Header names are lower-cased, and values are trimmed of surrounding blanks and tabs.
    const CompanionHTTPHeaders expected{
        {QStringLiteral("authorization"), QStringLiteral("Bearer abc:def")},
        // The blank before the colon stays in the name.
        {QStringLiteral("host "), QStringLiteral("pindrel.local")},
        // Inner spaces stay; a trailing em space is trimmed like a blank.
        {QStringLiteral("x-note"), QString::fromUtf8("a\xC2\xA0" "b")},
        {QStringLiteral("content-length"), QStringLiteral("0014")},
    };
    EXPECT_EQ(full.headers, expected);
    EXPECT_EQ(full.body, QString::fromUtf8("{\"text\":\"\xC3\xA9\"}x"));
}

TEST(FramingRecord, ARequestInPiecesIsDecidedOnceItsLastByteArrives)
{
    // The body {"name":"PSP"} is 14 bytes. Every shorter prefix, including the empty one, must
    // wait for more. The full buffer is a request, and one byte more is refused.
    const QByteArray whole = post("{\"name\":\"PSP\"}", "14");
    for (qsizetype cut = 0; cut < whole.size(); ++cut)
        EXPECT_EQ(outcomeOf(whole.left(cut)), Outcome::needMore) << cut;
    EXPECT_EQ(outcomeOf(whole), Outcome::request);
    EXPECT_EQ(outcomeOf(whole + "}"), Outcome::refused);
}

TEST(FramingRecord, ALineFeedOnlyHeadNeverCompletes)
{
    // A head ends only at CRLF CRLF, so line feeds never close it. Adding them one at a time keeps
    // the outcome at needMore through a buffer of maximumOpenHeadBytes bytes, and the next byte is
    // refused. With the size cases above, this puts that limit at 4095.
    QByteArray bytes = "GET /psp/v1/status HTTP/1.1\nHost: pindrel.local\n\n";
    while (bytes.size() <= PSPTransport::maximumOpenHeadBytes) {
        ASSERT_EQ(outcomeOf(bytes), Outcome::needMore) << bytes.size();
        bytes += '\n';
    }
    EXPECT_EQ(outcomeOf(bytes), Outcome::refused);
}

} // namespace
