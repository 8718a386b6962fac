// The live state of a running chat: how each event folds into it, and a whole recorded turn of each
// published CLI folded from the decoder's events.
#include "app/ChatRunState.h"
#include "decoding/HarnessStreamDecoder.h"

#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <QFile>

using namespace pindrel;

namespace {

// Builds a tool activity with the fixed strings "bash" and "ls" and two empty trailing fields, so
// activities made here differ only in id, status and output; tests compare whole activities, so a
// given output must be passed again to match.
HarnessToolActivity tool(const char* id, HarnessToolStatus status, const char* output = nullptr)
{
    HarnessToolActivity activity{QString::fromLatin1(id), QStringLiteral("bash"), status, QStringLiteral("ls"), {}, {}};
    // A null output leaves the built activity's output untouched; passing "done" is what makes the
    // completed form of tool "a" unequal to its running form.
    if (output)
        activity.output = QString::fromLatin1(output);
    return activity;
}

// The start time every state in this file is built with; at() offsets from it so each applied
// event can carry its own ordered timestamp.
const Timestamp t0{700000000.0};

// For example, at(3) is t0 plus three seconds, so a later event always gets a larger timestamp.
Timestamp at(double seconds)
{
    return Timestamp{t0.secondsSinceReferenceDate + seconds};
}

} // namespace

TEST(ChatRunState, StartsThinkingWithNothingStreamed)
{
    const ChatRunState state(HarnessKind::codex, QStringLiteral("gpt-5"), t0);
    EXPECT_FALSE(state.id.isNull());
    // A second state with the same harness and start time still gets a different id, so the id is
    // not derived from the constructor's arguments.
    EXPECT_NE(ChatRunState(HarnessKind::codex, std::nullopt, t0).id, state.id);
    EXPECT_EQ(state.harness, HarnessKind::codex);
    EXPECT_EQ(state.modelID, QStringLiteral("gpt-5"));
    EXPECT_EQ(state.startedAt, t0);
    EXPECT_EQ(state.lastActivityAt, t0);
    EXPECT_EQ(state.phase, QStringLiteral("Thinking"));
    EXPECT_TRUE(state.text.isEmpty());
    EXPECT_TRUE(state.reasoning.isEmpty());
    EXPECT_TRUE(state.tools.isEmpty());
    EXPECT_EQ(state.nativeSessionID, std::nullopt);
    EXPECT_EQ(state.revision, 0);
}

TEST(ChatRunState, FoldsEachKindOfEvent)
{
    ChatRunState state(HarnessKind::claude, std::nullopt, t0);

    // An activity event only moves lastActivityAt; revision counts the other kinds of event, so it
    // stays at 0 here.
    state.apply(HarnessEvent::activity(), at(1));
    EXPECT_EQ(state.lastActivityAt, at(1));
    EXPECT_EQ(state.revision, 0) << "a bare sign of life is not a revision";

    // Each text event carries the whole text so far, and apply replaces rather than appends: "Hel"
    // then "Hello" leaves "Hello" with revision 2.
    state.apply(HarnessEvent::text(QStringLiteral("Hel")), at(2));
    state.apply(HarnessEvent::text(QStringLiteral("Hello")), at(3));
    EXPECT_EQ(state.text.view(), u"Hello") << "replaced, not appended";
    EXPECT_EQ(state.revision, 2);
    // Revision counts events applied, not values that changed, so repeating "Hello" still takes it
    // from 2 to 3.
    state.apply(HarnessEvent::text(QStringLiteral("Hello")), at(4));
    EXPECT_EQ(state.revision, 3) << "an unchanged value still counts";

    state.apply(HarnessEvent::reasoning(QStringLiteral("why")), at(5));
    EXPECT_EQ(state.reasoning.view(), u"why");

    // Tools are matched by id: the later event for "a" replaces its entry where it stands, so the
    // list keeps first-seen order a, b.
    state.apply(HarnessEvent::tool(tool("a", HarnessToolStatus::running)), at(6));
    state.apply(HarnessEvent::tool(tool("b", HarnessToolStatus::running)), at(7));
    state.apply(HarnessEvent::tool(tool("a", HarnessToolStatus::completed, "done")), at(8));
    ASSERT_EQ(state.tools.size(), 2);
    EXPECT_EQ(state.tools[0], tool("a", HarnessToolStatus::completed, "done")) << "updated in place, first position kept";
    EXPECT_EQ(state.tools[1].id, QStringLiteral("b"));

    // Session events overwrite each other; the last id wins.
    state.apply(HarnessEvent::session(QStringLiteral("s-1")), at(9));
    state.apply(HarnessEvent::session(QStringLiteral("s-2")), at(10));
    EXPECT_EQ(state.nativeSessionID, QStringLiteral("s-2"));

    state.apply(HarnessEvent::phase(QStringLiteral("Responding")), at(11));
    EXPECT_EQ(state.phase, QStringLiteral("Responding"));
    // Ten counted events: three text, one reasoning, three tool, two session and one phase; the
    // activity event adds nothing.
    EXPECT_EQ(state.revision, 10);
    EXPECT_EQ(state.lastActivityAt, at(11));
    EXPECT_EQ(state.startedAt, t0);
}

// While the phase is exactly "Stopping", a phase event is still counted and timestamped but does
// not replace it, and other kinds of event still apply.
TEST(ChatRunState, StoppingHoldsThePhaseButNotTheRest)
{
    ChatRunState state(HarnessKind::pi, std::nullopt, t0);
    state.phase = QStringLiteral("Stopping");
    state.apply(HarnessEvent::phase(QStringLiteral("Responding")), at(1));
    EXPECT_EQ(state.phase, QStringLiteral("Stopping"));
    EXPECT_EQ(state.revision, 1);
    EXPECT_EQ(state.lastActivityAt, at(1));
    state.apply(HarnessEvent::text(QStringLiteral("partial")), at(2));
    EXPECT_EQ(state.text.view(), u"partial");

    // Only the exact text holds.
    state.phase = QStringLiteral("stopping");
    // The hold compares case-sensitively, so lower-case "stopping" is replaced by the incoming
    // phase.
    state.apply(HarnessEvent::phase(QStringLiteral("Running tools")), at(3));
    EXPECT_EQ(state.phase, QStringLiteral("Running tools"));
}

// finishedTools returns a marked copy: running tools become stopped when passed true and failed
// when passed false, while completed and failed ones are kept.
TEST(ChatRunState, FinishedToolsMarksOnlyRunningOnes)
{
    ChatRunState state(HarnessKind::pi, std::nullopt, t0);
    EXPECT_TRUE(state.finishedTools(true).isEmpty());
    // Each tool's id is its status's raw value, so the three ids differ and the list stays
    // running, completed, failed in that order.
    for (auto status : {HarnessToolStatus::running, HarnessToolStatus::completed, HarnessToolStatus::failed})
        state.apply(HarnessEvent::tool(tool(qPrintable(HarnessToolStatuses::rawValue(status)), status)), t0);

    const auto statuses = [](const QList<HarnessToolActivity>& tools) {
        QList<HarnessToolStatus> list;
        for (const auto& t : tools)
            list << t.status;
        return list;
    };
    using S = HarnessToolStatus;
    EXPECT_EQ(statuses(state.finishedTools(true)), (QList<S>{S::stopped, S::completed, S::failed}));
    EXPECT_EQ(statuses(state.finishedTools(false)), (QList<S>{S::failed, S::completed, S::failed}));
    EXPECT_EQ(statuses(state.tools), (QList<S>{S::running, S::completed, S::failed})) << "the state keeps its own";
}

// Each recorded CLI turn, decoded and folded event by event, ends with exactly what the decoder holds.
TEST(ChatRunState, FoldsARecordedTurnOfEachCliToTheDecodersResult)
{
    // Recorded CLI output files paired with the harness whose decoder reads them, including a
    // resumed codex turn and an authentication error.
    const struct {
        const char* file;
        HarnessKind harness;
    } turns[] = {
        {"claude/turn1.stdout.jsonl", HarnessKind::claude},     {"codex/turn1.stdout.jsonl", HarnessKind::codex},
        {"pi/turn1.stdout.jsonl", HarnessKind::pi},             {"opencode/turn1.stdout.jsonl", HarnessKind::openCode},
        {"gemini/turn1.stdout.jsonl", HarnessKind::gemini},     {"codex/turn2-resume.stdout.jsonl", HarnessKind::codex},
        {"claude/auth-error.stdout.jsonl", HarnessKind::claude},
    };
    for (const auto& turn : turns) {
        QFile file(test::fixturePath(QStringLiteral("harness-output/") + QLatin1String(turn.file)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << turn.file;
        ChatRunState state(turn.harness, std::nullopt, t0);
        // counted tallies the non-activity events, which must equal the final revision; seconds
        // gives each event its own timestamp, so the final lastActivityAt identifies the last
        // event applied.
        int counted = 0;
        int seconds = 0;
        // The callback folds each event into the state as the decoder emits it, in the same order.
        HarnessStreamDecoder decoder(turn.harness, [&](const HarnessEvent& event) {
            state.apply(event, at(++seconds));
            if (event.kind() != HarnessEvent::Kind::activity)
                ++counted;
        });
        // Line by line, as a pipe would deliver it.
        while (!file.atEnd())
            decoder.append(file.readLine());
        // finish is called once after the last line, before any decoder result is compared.
        decoder.finish();

        EXPECT_EQ(state.text.toString(), decoder.text()) << turn.file;
        EXPECT_EQ(state.reasoning.toString(), decoder.reasoning()) << turn.file;
        EXPECT_EQ(state.tools, decoder.tools()) << turn.file;
        EXPECT_EQ(state.nativeSessionID, decoder.sessionID()) << turn.file;
        // Only activity events are left out of both counted and revision, so any mismatch points
        // at a counting rule in apply.
        EXPECT_EQ(state.revision, counted) << turn.file;
        EXPECT_EQ(state.lastActivityAt, at(seconds)) << turn.file;
        // Only the first-turn recordings have known contents to check: the text "Done." and
        // exactly one tool, completed.
        if (QLatin1String(turn.file).contains(QLatin1String("turn1"))) {
            EXPECT_EQ(state.text.toString(), QStringLiteral("Done.")) << turn.file;
            ASSERT_EQ(state.tools.size(), 1) << turn.file;
            EXPECT_EQ(state.tools[0].status, HarnessToolStatus::completed) << turn.file;
        }
    }
}
