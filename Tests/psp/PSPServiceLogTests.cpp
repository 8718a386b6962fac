// The event log, the streamed answer, what a finished run keeps and the transcript of a new run.
#include "harness/HarnessProcessBuilder.h"
#include "psp/PSPService.h"
#include "platform/Graphemes.h"
#include "psp/PSPText.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace pindrel;

namespace {

// Concatenates unit times; a non-positive count gives an empty string.
QString repeated(const QString& unit, int times)
{
    QString text;
    for (int i = 0; i < times; ++i)
        text += unit;
    return text;
}

const QString flag = QString::fromUtf8("🇯🇵");     // two code points, one character
const QString accented = QString::fromUtf8("e\u0301"); // two code points, one character

// An available option whose label, provider and note are fixed, so the transcript tests vary only
// the harness and the model.
AIModelOption option(HarnessKind harness, std::optional<QString> model = std::nullopt)
{
    return AIModelOption{harness, model, "Harness default", "provider", "", true};
}

} // namespace

// Pieces are counted in characters as graphemePieces counts them, not in code points: 385 flags
// are 770 code points yet give pieces of 384 and 1. Seq numbers continue from lastSeq, so 1000 'a'
// become seq 11, 12 and 13.
TEST(PSPEventLog, TextIsCutIntoPiecesOf384CharactersNumberedOn)
{
    struct Case {
        QString text;
        QList<qsizetype> pieces; // characters per event
    };
    const QList<Case> cases = {
        {repeated("a", 1000), {384, 384, 232}},
        {repeated("a", 384), {384}},
        {repeated("a", 385), {384, 1}},
        {repeated(flag, 385), {384, 1}},
        {repeated(accented, 384) + "b", {384, 1}},
        {QString(), {}},
    };
    for (const Case& c : cases) {
        PSPRun run;
        run.lastSeq = 10;
        PSPService::appendEvents(run, "text", c.text);
        ASSERT_EQ(run.events.size(), c.pieces.size()) << c.text.size();
        QString joined;
        for (qsizetype i = 0; i < run.events.size(); ++i) {
            EXPECT_EQ(run.events[i].seq, 11 + i);
            EXPECT_EQ(run.events[i].kind, "text");
            EXPECT_EQ(graphemePieces(run.events[i].text, 1).size(), c.pieces[i]);
            joined += run.events[i].text;
        }
        EXPECT_EQ(joined, c.text);
        EXPECT_EQ(run.lastSeq, 10 + c.pieces.size()) << "empty text changes nothing, not even lastSeq";
    }
}

// Trimming happens after the whole call: 256 + 3 = 259 events, the 3 oldest go, so the first kept
// seq is 4. Then 300 pieces bring lastSeq to 559, and 559 − 255 = 304 is the first kept seq, a
// full piece of the new text.
TEST(PSPEventLog, KeepsTheNewest256AfterAllPiecesOfOneCall)
{
    PSPRun run;
    for (int i = 0; i < 256; ++i)
        PSPService::appendEvents(run, "phase", QString::number(i));
    ASSERT_EQ(run.events.size(), 256);
    PSPService::appendEvents(run, "text", repeated("x", 384 * 3));
    EXPECT_EQ(run.events.size(), 256);
    EXPECT_EQ(run.lastSeq, 259);
    EXPECT_EQ(run.events.first().seq, 4);
    EXPECT_EQ(run.events.last().seq, 259);

    // One long text pushes out everything older and its own first pieces.
    PSPService::appendEvents(run, "text", repeated("y", 384 * 300));
    EXPECT_EQ(run.events.size(), 256);
    EXPECT_EQ(run.lastSeq, 559);
    EXPECT_EQ(run.events.first().seq, 304);
    EXPECT_EQ(run.events.first().text, repeated("y", 384));
}

// When previous is not a prefix of answer, the whole answer counts as added.
TEST(PSPAnswerUpdate, OnlyWhatEachUpdateAddsIsNew)
{
    struct Case {
        const char* name;
        QString previous;
        QString answer;
        QString output;
        QString added;
    };
    const QList<Case> cases = {
        {"first text", "", "Hel", "Hel", "Hel"},
        {"extends", "Hel", "Hello", "Hello", "lo"},
        {"unchanged", "Hello", "Hello", "Hello", ""},
        {"rewritten", "Hello", "Goodbye", "Goodbye", "Goodbye"},
        // A combining mark joins the last character: the character count stays, the mark is new.
        {"combining mark", "caf" + QString("e"), "caf" + accented, "caf" + accented, QString(QChar(0x0301))},
        {"second flag half", "x" + flag.left(2), "x" + flag, "x" + flag, flag.mid(2)},
    };
    for (const Case& c : cases) {
        const auto update = PSPService::answerUpdate(c.previous, c.answer);
        EXPECT_EQ(update.output, c.output) << c.name;
        EXPECT_EQ(update.added, c.added) << c.name;
    }
}

// Each flag is four UTF-16 units, so 262,144 characters fill 1,048,576 units; text past the cut is
// not in output, and an update already at the limit adds nothing.
TEST(PSPAnswerUpdate, AnswerIsCutAt262144Characters)
{
    const QString longAnswer = repeated(flag, 262'144) + "tail";
    const auto first = PSPService::answerUpdate(QString(), longAnswer);
    EXPECT_EQ(first.output.size(), 262'144 * flag.size());
    const auto more = PSPService::answerUpdate(first.output, longAnswer + "more");
    EXPECT_EQ(more.added, QString()) << "nothing past the limit is logged";
}

// A device run keeps its last 2048 characters. A USB run keeps the first 4096 UTF-8 bytes rounded
// up to finish the character that straddles the cut: 4095 + 2 = 4097 bytes here. So both strings
// cut to 4096 bytes give the same U+FFFD ending.
TEST(PSPKeptOutput, AFinishedRunKeepsWhatItsReadersShow)
{
    PSPRun run;
    run.owner = "device-id";
    run.output = "start-" + repeated(flag, 3000);
    EXPECT_EQ(PSPService::keptOutput(run), repeated(flag, 2048)) << "a device's run: the end its poll shows";

    run.owner = pspUSBOwner;
    const QString twoByte = QString::fromUtf8("é");
    run.output = repeated("a", 4095) + twoByte + repeated("b", 5000);
    const QString kept = PSPService::keptOutput(run);
    EXPECT_EQ(kept, repeated("a", 4095) + twoByte) << "a memory-stick run: the beginning its answer holds";
    EXPECT_EQ(PSPText::firstUTF8Bytes(kept, 4096), PSPText::firstUTF8Bytes(run.output, 4096));
    EXPECT_TRUE(PSPText::firstUTF8Bytes(kept, 4096).endsWith(QChar(0xFFFD)));

    run.output = "short";
    EXPECT_EQ(PSPService::keptOutput(run), "short");
}

TEST(PSPTranscript, FirstPromptAndTheLast12MessagesInOrder)
{
    // With no history the result still begins with the blank-line separator before "User: ".
    EXPECT_EQ(PSPService::transcript({}, "make a game", option(HarnessKind::claude)), "\n\nUser: make a game");

    QList<PSPMessage> messages;
    for (int i = 1; i <= 20; ++i)
        messages.append(PSPMessage{i % 2 ? "user" : "assistant", QString("m%1").arg(i)});
    QStringList lines;
    for (int i = 9; i <= 20; ++i)
        lines.append(QString("%1: m%2").arg(i % 2 ? "user" : "assistant").arg(i));
    // Twenty messages keep m9 to m20, each as "role: text" joined by blank lines, then the new
    // prompt under "User".
    EXPECT_EQ(PSPService::transcript(messages, "next", option(HarnessKind::codex)), lines.join("\n\n") + "\n\nUser: next");
}

TEST(PSPTranscript, KeepsTheNewestWholeMessagesThatFitOneArgument)
{
    const qsizetype limit = HarnessProcessBuilder::maximumArgumentBytes;
    const QString prompt = repeated("p", 2048);
    // Three answers of 50,000 bytes: two fit, the oldest does not.
    QList<PSPMessage> messages = {
        {"user", "oldest"}, {"assistant", repeated("a", 50'000)},
        {"user", "q2"}, {"assistant", repeated("b", 50'000)},
        {"user", "q3"}, {"assistant", repeated("c", 50'000)},
    };
    for (HarnessKind harness : {HarnessKind::codex, HarnessKind::gemini, HarnessKind::hermes}) {
        const QString text = PSPService::transcript(messages, prompt, option(harness));
        // The transcript must leave at least 16 bytes spare below one process argument's limit.
        EXPECT_LE(text.toUtf8().size() + 16, limit);
        EXPECT_TRUE(text.startsWith("user: q2\n\nassistant: bbb")) << text.left(40).toStdString();
        EXPECT_TRUE(text.endsWith("\n\nUser: " + prompt));
    }

    // A message larger than the whole argument leaves out it and everything older.
    messages.append({"assistant", repeated("z", 200'000)});
    EXPECT_EQ(PSPService::transcript(messages, "hi", option(HarnessKind::claude)), "\n\nUser: hi");
}

TEST(PSPTranscript, OllamaCountsTheEscapedRequestBody)
{
    // Quotes and line breaks take two bytes each inside the JSON body that carries the prompt.
    const QString quoted = repeated("\"\n", 20'000);  // 40,000 characters, 80,000 bytes escaped
    const QList<PSPMessage> messages = {{"user", quoted}, {"assistant", quoted}};
    const AIModelOption ollama = option(HarnessKind::ollama, QString("qwen3:4b-tool"));
    const QString text = PSPService::transcript(messages, "go", ollama);
    EXPECT_EQ(text, "assistant: " + quoted + "\n\nUser: go") << "the older message no longer fits once escaped";

    // The request body is rebuilt as compact JSON to confirm that the escaped transcript stays
    // within the argument limit.
    const QJsonObject body{{"model", "qwen3:4b-tool"},
                           {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", text}}}},
                           {"stream", true}};
    EXPECT_LE(QJsonDocument(body).toJson(QJsonDocument::Compact).size(), HarnessProcessBuilder::maximumArgumentBytes);

    // Without escapes both fit in one argument of another harness.
    const QString plainText = PSPService::transcript(messages, "go", option(HarnessKind::codex));
    EXPECT_TRUE(plainText.startsWith("user: "));
}
