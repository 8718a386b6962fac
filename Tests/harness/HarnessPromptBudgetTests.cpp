/*
 * Checks that HarnessPromptBudget measures prompt text in bytes without undercounting, picks the
 * UTF-8 cost for claude and the JSON-escaped cost for ollama, and sizes the ollama budget so its
 * JSON request body fits HarnessProcessBuilder::maximumArgumentBytes. It also checks that
 * firstThatFits keeps only the newest whole entries.
 */
#include "harness/HarnessPromptBudget.h"
#include "harness/HarnessProcessBuilder.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace pindrel;

namespace {

// What Qt's JSON writer makes of `text` as a string value, without the quotes.
qsizetype writtenJsonBytes(const QString& text)
{
    // A one-element compact array is the string plus exactly four bytes, the brackets and two
    // quotes, so subtracting 4 leaves the escaped string alone.
    return QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact).size() - 4; // ["..."]
}

} // namespace

TEST(HarnessPromptBudget, CostsNeverUndercountWhatTheArgumentHolds)
{
    // Covers JSON escapes, control characters, multi-byte and surrogate-pair characters, and an
    // unpaired surrogate.
    const QList<QString> texts = {
        "plain words",
        "quotes \" and back\\slashes",
        QString("line\nbreak\ttab\r") + QChar(0x01) + QChar(0x7f),
        "é ü ß", "日本語", "emoji 🎈 and 🇫🇷",
        QString("lone ") + QChar(0xD800) + " surrogate",
    };
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_GE(HarnessPromptBudget::utf8Bytes(text), text.toUtf8().size());
        EXPECT_GE(HarnessPromptBudget::jsonStringBytes(text), writtenJsonBytes(text));
        EXPECT_EQ(HarnessPromptBudget(HarnessKind::claude, std::nullopt).cost(text), HarnessPromptBudget::utf8Bytes(text));
        EXPECT_EQ(HarnessPromptBudget(HarnessKind::ollama, QString("m")).cost(text), HarnessPromptBudget::jsonStringBytes(text));
    }
}

TEST(HarnessPromptBudget, OllamaLeavesRoomForItsRequestBody)
{
    const qsizetype limit = HarnessProcessBuilder::maximumArgumentBytes;
    EXPECT_LT(HarnessPromptBudget(HarnessKind::codex, std::nullopt).bytes(), limit);
    const HarnessPromptBudget ollama(HarnessKind::ollama, QString("qwen3:4b-tool"));
    // A prompt of exactly the budget makes a body of exactly the limit.
    const QString prompt(ollama.bytes(), u'x');
    const QJsonObject body{{"model", "qwen3:4b-tool"},
                           {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", prompt}}}},
                           {"stream", true}};
    EXPECT_EQ(QJsonDocument(body).toJson(QJsonDocument::Compact).size(), limit);
    // A longer model name takes more of the body, so it leaves less room for the prompt.
    EXPECT_LT(HarnessPromptBudget(HarnessKind::ollama, QString(1000, u'm')).bytes(), ollama.bytes());
}

TEST(HarnessPromptBudget, TheNewestWholeEntriesThatFitAreKept)
{
    const HarnessPromptBudget budget(HarnessKind::claude, std::nullopt);
    const QStringList entries = {"aaaa", "bb", "cccc", "dd"}; // joined by "--": 2 bytes each
    struct Case {
        qsizetype room;
        qsizetype first;
    };
    // Each case gives the room and the index of the oldest entry kept. All four cost 4+2+4+2 plus
    // three 2-byte separators, which is 18 bytes. From "bb" on is 12, from "cccc" on is 8, and
    // "dd" alone is 2. Returning 4 keeps nothing.
    for (const Case& c : QList<Case>{{100, 0}, {18, 0}, {17, 1}, {12, 1}, {11, 2}, {8, 2}, {7, 3}, {2, 3}, {1, 4}, {0, 4}}) {
        SCOPED_TRACE(c.room);
        EXPECT_EQ(budget.firstThatFits(entries, u"--", c.room), c.first);
    }
    // An entry too large ends the count even when older ones would fit.
    EXPECT_EQ(budget.firstThatFits({"a", "bbbbbbbbbb", "c"}, u"\n", 5), 2);
    // An empty list keeps everything it has, so the index is 0.
    EXPECT_EQ(budget.firstThatFits({}, u"\n", 5), 0);
}
