/*
 * Checks that HarnessToolStatus converts to and from its text and back, and that
 * HarnessToolActivity survives a trip through JSON and compares and hashes by value. Writing emits
 * id, name and status, plus each optional field that is set. Reading refuses a record that lacks a
 * string id or name or a known status, or has a non-string optional field, and reports a non-empty
 * error. The reading cases are a parameterised table that test::CaseNameOf names.
 */
#include "decoding/HarnessToolActivity.h"

#include "support/CaseNames.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using namespace pindrel;

namespace {

// Invalid JSON or a top-level array gives an empty object here, so fromJson then sees no id and
// must refuse.
QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

} // namespace

TEST(HarnessToolStatus, AcceptsExactlyTheFourLowerCaseTexts)
{
    for (auto status : {HarnessToolStatus::running, HarnessToolStatus::completed, HarnessToolStatus::failed,
                        HarnessToolStatus::stopped})
        EXPECT_EQ(HarnessToolStatuses::fromRaw(HarnessToolStatuses::rawValue(status)), status);
    EXPECT_EQ(HarnessToolStatuses::rawValue(HarnessToolStatus::completed), QStringLiteral("completed"));
    // Matching is exact: other letter case, a leading space, the empty text and a synonym each
    // give an empty result. Streaming bad names the failing value.
    for (const char* bad : {"Running", "RUNNING", "", "done", " running"})
        EXPECT_FALSE(HarnessToolStatuses::fromRaw(QString::fromLatin1(bad))) << bad;
}

TEST(HarnessToolActivity, WritesOnlyTheFieldsThatHoldAValue)
{
    // The three empty braces leave detail, output and arguments unset.
    const HarnessToolActivity bare{QStringLiteral("t1"), QStringLiteral("Bash"), HarnessToolStatus::running, {}, {}, {}};
    const QJsonObject json = bare.toJson();
    // QJsonObject returns its keys sorted, so this checks exactly which keys were written, not the
    // order they were written in.
    EXPECT_EQ(json.keys(), (QStringList{QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("status")}));
    EXPECT_EQ(json.value(QStringLiteral("status")).toString(), QStringLiteral("running"));

    HarnessToolActivity full = bare;
    full.detail = QStringLiteral("ls");
    // An output that is set but empty still counts as present. It is written as an empty string,
    // so all six keys appear.
    full.output = QString();
    full.arguments = QStringLiteral("{\"command\":\"ls\"}");
    const QJsonObject fullJson = full.toJson();
    EXPECT_EQ(fullJson.size(), 6);
    EXPECT_EQ(fullJson.value(QStringLiteral("output")), QJsonValue(QString()));
    // Reading back what was written gives an equal activity, so set-but-empty output survives the
    // trip.
    EXPECT_EQ(HarnessToolActivity::fromJson(fullJson), full);
}

// One table row holds the gtest case name, the JSON text, and whether fromJson should succeed.
struct ReadCase {
    const char* name;
    const char* json;
    bool readable;
};

class HarnessToolActivityReading : public testing::TestWithParam<ReadCase> {};

TEST_P(HarnessToolActivityReading, RequiresIdNameAndAKnownStatus)
{
    const auto activity = HarnessToolActivity::fromJson(parse(GetParam().json));
    EXPECT_EQ(activity.has_value(), GetParam().readable) << GetParam().json;
    // A refusal must carry a message that explains it.
    if (!activity) {
        EXPECT_FALSE(activity.error().isEmpty());
    }
}

// The table shows that null is accepted for optional fields but not for required ones, and that a
// number is refused for both.
INSTANTIATE_TEST_SUITE_P(Table, HarnessToolActivityReading, testing::Values(
    ReadCase{"Complete", R"({"id":"a","name":"Bash","status":"completed"})", true},
    ReadCase{"NullOptionals", R"({"id":"a","name":"Bash","status":"stopped","detail":null,"output":null,"arguments":null})", true},
    ReadCase{"StatusInCapitals", R"({"id":"a","name":"Bash","status":"Running"})", false},
    ReadCase{"UnknownStatus", R"({"id":"a","name":"Bash","status":"done"})", false},
    ReadCase{"NoStatus", R"({"id":"a","name":"Bash"})", false},
    ReadCase{"NoId", R"({"name":"Bash","status":"running"})", false},
    ReadCase{"NumericId", R"({"id":7,"name":"Bash","status":"running"})", false},
    ReadCase{"NumericDetail", R"({"id":"a","name":"Bash","status":"running","detail":3})", false},
    ReadCase{"NullName", R"({"id":"a","name":null,"status":"running"})", false}),
    test::CaseNameOf());

TEST(HarnessToolActivity, ReadingLeavesMissingAndNullFieldsAbsentAndShortensNothing)
{
    const auto bare = HarnessToolActivity::fromJson(parse(R"({"id":"a","name":"Bash","status":"completed"})"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, HarnessToolStatus::completed);
    // Every optional field that is absent from the input stays unset.
    EXPECT_FALSE(bare->detail || bare->output || bare->arguments);

    const auto nullDetail = HarnessToolActivity::fromJson(parse(R"({"id":"a","name":"B","status":"failed","detail":null})"));
    ASSERT_TRUE(nullDetail);
    // A JSON null reads as unset, not as an empty string.
    EXPECT_FALSE(nullDetail->detail);

    // A 9000-character output is written and read back at full length, so neither direction
    // truncates.
    HarnessToolActivity stored{QStringLiteral("a"), QStringLiteral("Bash"), HarnessToolStatus::completed, {}, QString(9000, u'x'), {}};
    const auto readBack = HarnessToolActivity::fromJson(stored.toJson());
    ASSERT_TRUE(readBack);
    EXPECT_EQ(readBack->output->size(), 9000);
}

TEST(HarnessToolActivity, EqualityAndHashTakeEveryFieldButIdentityIsTheId)
{
    const HarnessToolActivity a{QStringLiteral("t"), QStringLiteral("Bash"), HarnessToolStatus::completed, {}, QStringLiteral("1"), {}};
    HarnessToolActivity b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    // Changing only output breaks equality while the id stays the same, so equality compares more
    // than the id.
    b.output = QStringLiteral("2");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.id, b.id);
    HarnessToolActivity c = a;
    c.detail = QString(); // present but empty differs from absent
    EXPECT_NE(a, c);
    // The hash also tells an absent field from an empty one, which keeps it consistent with
    // equality.
    EXPECT_NE(qHash(a), qHash(c));
}
