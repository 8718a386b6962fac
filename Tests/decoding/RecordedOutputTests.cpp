// Output recorded from the published harness CLIs (Tests/fixtures/harness-output, see its README):
// one turn that reasons, writes index.html with the CLI's own file-writing tool and answers "Done.",
// the same turn whose first answer the provider cut off in the middle and that the CLI retried by
// itself, and the same turn refused by the provider with HTTP 401.
#include "DecoderTestSupport.h"

#include "support/CaseNames.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <QFile>

using namespace pindrel;
using namespace pindrel::test;

namespace {

QByteArray recording(const char* name)
{
    QFile file(fixturePath(QStringLiteral("harness-output/") + QString::fromLatin1(name)));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

// Feeds the output in chunks of `chunkSize` bytes (0: all at once).
RecordingDecoder decode(HarnessKind harness, const QByteArray& output, qsizetype chunkSize = 0)
{
    RecordingDecoder run(harness);
    if (chunkSize == 0)
        chunkSize = output.size();
    for (qsizetype at = 0; at < output.size(); at += chunkSize)
        run.decoder->append(QByteArrayView(output).sliced(at, std::min(chunkSize, output.size() - at)));
    run.decoder->finish();
    return run;
}

struct Success {
    const char* file;
    HarnessKind harness;
    const char* toolName;
    const char* reasoning;
    const char* session;
};

void PrintTo(const Success& s, std::ostream* os)
{
    *os << s.file;
}

// "claude/turn1.stdout.jsonl" -> "claude_turn1".
template <class Case>
std::string recordingName(const testing::TestParamInfo<Case>& info)
{
    std::string_view file = info.param.file;
    file = file.substr(0, file.find('.'));
    return test::caseName(file);
}

class RecordedTurn : public testing::TestWithParam<Success> {};

TEST_P(RecordedTurn, AnswersDoneWithOneCompletedFileWrite)
{
    const Success& c = GetParam();
    const QByteArray output = recording(c.file);
    RecordingDecoder whole = decode(c.harness, output);
    const HarnessStreamDecoder& decoder = *whole.decoder;

    EXPECT_EQ(decoder.text(), QStringLiteral("Done."));
    EXPECT_EQ(decoder.reasoning(), QString::fromUtf8(c.reasoning));
    EXPECT_EQ(decoder.sessionID(), QString::fromLatin1(c.session));
    EXPECT_FALSE(decoder.error()) << decoder.error()->toStdString();
    EXPECT_FALSE(decoder.isUsingTool());
    ASSERT_EQ(decoder.tools().size(), 1);
    const HarnessToolActivity& tool = decoder.tools().front();
    EXPECT_EQ(tool.name, QString::fromLatin1(c.toolName));
    EXPECT_EQ(tool.status, HarnessToolStatus::completed);
    EXPECT_TRUE(tool.arguments && !tool.arguments->isEmpty());

    // However the output is cut into chunks, the same events come out.
    for (qsizetype chunkSize : {1, 7, 64, 4096}) {
        RecordingDecoder chunked = decode(c.harness, output, chunkSize);
        EXPECT_EQ(chunked.events, whole.events) << chunkSize;
    }
}

INSTANTIATE_TEST_SUITE_P(Harnesses, RecordedTurn, testing::Values(
    Success{"claude/turn1.stdout.jsonl", HarnessKind::claude, "Write",
            "The user wants a tiny web page. I will write index.html with the write tool.",
            "bbbbbbbb-0000-4000-8000-00000000000b"},
    Success{"claude/turn2-resume.stdout.jsonl", HarnessKind::claude, "Write",
            "The user wants a tiny web page. I will write index.html with the write tool.",
            "bbbbbbbb-0000-4000-8000-00000000000b"},
    Success{"codex/turn1.stdout.jsonl", HarnessKind::codex, "Edit files",
            "The user wants a tiny web page. I will write index.html with the write tool.",
            "01a272e5-9ac2-7cf2-b28f-3fa7d682126e"},
    Success{"codex/turn2-resume.stdout.jsonl", HarnessKind::codex, "Edit files",
            "The user wants a tiny web page. I will write index.html with the write tool.",
            "01a272e5-9ac2-7cf2-b28f-3fa7d682126e"},
    Success{"pi/turn1.stdout.jsonl", HarnessKind::pi, "write",
            "The user wants a tiny web page. I will write index.html with the write tool.",
            "01a272e5-4579-720e-afb8-f1530907d067"},
    Success{"pi/turn2-resume.stdout.jsonl", HarnessKind::pi, "write",
            "The user wants a tiny web page. I will write index.html with the write tool.",
            "01a272e5-4579-720e-afb8-f1530907d067"},
    Success{"opencode/turn1.stdout.jsonl", HarnessKind::openCode, "write", "", "ses_d8d1a8d24ffeUUMexWORgHSxoL"},
    Success{"opencode/turn2-resume.stdout.jsonl", HarnessKind::openCode, "write", "", "ses_d8d1a8d24ffeUUMexWORgHSxoL"},
    Success{"gemini/turn1.stdout.jsonl", HarnessKind::gemini, "write_file", "", "9eb36232-81af-4510-97bf-c9d2f524013d"},
    // The first answer broke off and the CLI sent the request again: its text is no part of the answer
    // and its failure is not the turn's.
    Success{"claude/cut-retry.stdout.jsonl", HarnessKind::claude, "Write",
            "The user wants a tiny web page. I will write index.html with the write tool.",
            "bbbbbbbb-0000-4000-8000-00000000000b"},
    Success{"pi/cut-retry.stdout.jsonl", HarnessKind::pi, "write",
            "The user wants a tiny web page. I will write index.html with the write tool.",
            "01a27498-2c21-74e3-9aef-d6dd8d7f53b4"},
    Success{"opencode/cut-retry.stdout.jsonl", HarnessKind::openCode, "write", "", "ses_d8b67cd27ffe7Qbixc9w5b2Akw"}),
    recordingName<Success>);

// While the cut answer streamed, its text was shown; once the CLI gave it up, the shown answer lost it.
TEST(RecordedCutAnswer, IsShownWhileItStreamsAndWithdrawnWhenTheCliRetries)
{
    for (auto [file, harness] : {std::pair{"claude/cut-retry.stdout.jsonl", HarnessKind::claude},
                                 std::pair{"pi/cut-retry.stdout.jsonl", HarnessKind::pi}}) {
        SCOPED_TRACE(file);
        RecordingDecoder run = decode(harness, recording(file));
        const qsizetype shown = run.events.indexOf(QStringLiteral("text:Here is the beginning of an answer that the connectio"));
        ASSERT_GE(shown, 0) << run.events.join(u'\n').toStdString();
        const qsizetype withdrawn = run.events.indexOf(QStringLiteral("text:"), shown);
        EXPECT_GT(withdrawn, shown) << "the answer became empty again";
        EXPECT_LT(withdrawn, run.events.indexOf(QStringLiteral("text:Done."))) << "before the retried answer arrived";
    }
}

// A harness that dies while writing a record (Pi out of memory, exit 134) leaves the beginning of it
// unterminated: that is not answer text. A last line of plain text still is.
TEST(RecordedCutAnswer, UnfinishedLastRecordOfADyingHarnessIsNoText)
{
    const QByteArray complete = recording("pi/turn1.stdout.jsonl");
    const QList<QByteArray> lines = complete.trimmed().split('\n');
    QByteArray update;
    for (const QByteArray& line : lines) {
        if (line.contains(R"("type":"text_delta")"))
            update = line;
    }
    ASSERT_FALSE(update.isEmpty());
    for (qsizetype cut : {qsizetype(1), update.size() / 2, update.size() - 1}) {
        SCOPED_TRACE(cut);
        RecordingDecoder run = decode(HarnessKind::pi, complete + update.left(cut));
        EXPECT_EQ(run.decoder->text(), QStringLiteral("Done."));
    }
    RecordingDecoder plain = decode(HarnessKind::pi, complete + "Aborted (core dumped)");
    EXPECT_TRUE(plain.decoder->text().endsWith(QStringLiteral("Aborted (core dumped)\n"))) << plain.decoder->text().toStdString();
}

struct Refusal {
    const char* file;
    HarnessKind harness;
    int linesWithoutError; // leading lines (retry notices and the like) that must not fail the turn
    const char* error;
};

void PrintTo(const Refusal& r, std::ostream* os)
{
    *os << r.file;
}

class RecordedRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(RecordedRefusal, ReportsTheProvidersError)
{
    const Refusal& c = GetParam();
    const QList<QByteArray> lines = recording(c.file).split('\n');
    RecordingDecoder run(c.harness);
    for (int i = 0; i < c.linesWithoutError; ++i) {
        run.decoder->append(lines.at(i) + '\n');
        EXPECT_FALSE(run.decoder->error()) << "line " << i + 1 << ": " << run.decoder->error()->toStdString();
    }
    for (qsizetype i = c.linesWithoutError; i < lines.size(); ++i)
        run.decoder->append(lines.at(i) + '\n');
    run.decoder->finish();
    EXPECT_EQ(run.decoder->error(), QString::fromUtf8(c.error));
    EXPECT_TRUE(run.decoder->tools().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Harnesses, RecordedRefusal, testing::Values(
    // Two retry notices come before the failure; each is a phase, not the turn's error.
    Refusal{"claude/auth-error.stdout.jsonl", HarnessKind::claude, 4, "Invalid API key · Fix external API key"},
    // Five reconnect notices come before the failure.
    Refusal{"codex/auth-error.stdout.jsonl", HarnessKind::codex, 7,
            "unexpected status 401 Unauthorized: Incorrect API key provided: fake-key., "
            "url: http://127.0.0.1:18080/h/codex/v1/responses"},
    Refusal{"pi/auth-error.stdout.jsonl", HarnessKind::pi, 5, "401 Incorrect API key provided: fake-key."},
    Refusal{"opencode/auth-error.stdout.jsonl", HarnessKind::openCode, 0, "Incorrect API key provided: fake-key."},
    Refusal{"gemini/auth-error.stdout.jsonl", HarnessKind::gemini, 2,
            R"([API Error: {"error":{"code":401,"message":"API key not valid. Please pass a valid API key.","status":"UNAUTHENTICATED"}}])"}),
    recordingName<Refusal>);

TEST(RecordedRefusal, ClaudeRetriesShowAsTheRetryPhase)
{
    RecordingDecoder run = decode(HarnessKind::claude, recording("claude/auth-error.stdout.jsonl"));
    EXPECT_EQ(run.events.count(QStringLiteral("phase:Provider retrying")), 2);
}

} // namespace
