/*
 * Drives HarnessRunner end to end, mostly against a fake harness program, and in the last tests
 * through the real process builder and sandbox helper. The fixture gives each runner a process
 * factory that starts the fake harness with test-chosen arguments, a shared manual clock, one
 * workspace writer coordinator and short grace periods. A TurnRecorder collects one turn's events
 * and its completion. The tests cover replay of recorded output, one turn per chat, workspace
 * leases shared across runners, cancellation before and after launch, session ids, error
 * classification, stderr capping, watchdog and run limits, and that no process outlives its turn.
 * Time limits are tested by advancing the manual clock in steps of the 0.5 s check interval
 * instead of waiting.
 */
#include "decoding/HarnessEvent.h"
#include "harness/HarnessRunner.h"
#include "platform/ProcessTree.h"
#include "support/ChildProcessGuard.h"
#include "support/TestPaths.h"
#include "support/TurnRecorder.h"
#include "workspace/WorkspaceLayout.h"
#include "workspace/WorkspaceWriterCoordinator.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

using namespace pindrel;
using namespace std::chrono_literals;

using test::TurnRecorder;
using test::errorMessage;

namespace {

class HarnessRunnerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Every path below lives inside this temporary support folder, so nothing can run if it
        // was not created.
        ASSERT_TRUE(m_support.isValid());
        m_supportPath = m_support.path();
        m_workspace = WorkspaceLayout(m_supportPath).workspaceFolder();
        // The apps folder is created up front, because the lease test registers it with the
        // coordinator.
        QDir().mkpath(WorkspaceLayout(m_supportPath).appsFolder());
    }

    // A runner whose every turn runs the fake harness with the arguments `behaviour` gives.
    std::shared_ptr<HarnessRunner> runnerFor(std::function<QStringList(const HarnessRunRequest&)> behaviour,
                                             HarnessRunner::Options options = {})
    {
        // All runners of a test share one coordinator, which is what lets two runners compete for
        // the same workspace lease.
        options.coordinator = &m_coordinator;
        // Tests move time by advancing m_clock, so a runner only uses another clock when the
        // caller passes one in.
        if (!options.clock)
            options.clock = m_clock;
        // The short grace periods keep stopping quick. The reader grace also bounds how long
        // output is still taken after the harness ends, which the late-grandchild test relies on.
        options.killGrace = 300ms;
        options.readerGrace = 500ms;
        // Besides building the fake process, the factory counts its calls and keeps the session id
        // the runner passed in, so the session test can compare it with the outcome.
        options.processFactory = [behaviour, this](const HarnessRunRequest& request) -> std::expected<HarnessProcess, HarnessRunFailure> {
            m_factoryCalls++;
            m_seenSessionID = request.nativeSessionID;
            HarnessProcess process;
            process.executable = test::fixturePath(QStringLiteral("harness/fake-harness"));
            process.arguments = behaviour(request);
            process.workingDirectory = m_supportPath;
            return process;
        };
        return HarnessRunner::create(std::move(options));
    }

    // Each request uses the fixture's one chat id, so two requests conflict as the same chat
    // unless a test replaces chatID.
    HarnessRunRequest request(HarnessKind harness, std::optional<QString> session = std::nullopt) const
    {
        HarnessRunRequest r;
        r.chatID = m_chat;
        r.harness = harness;
        r.prompt = QStringLiteral("make a page");
        r.nativeSessionID = session;
        r.workspaceFolder = m_workspace;
        r.supportFolder = m_supportPath;
        return r;
    }

    static QString fixture(const QString& name)
    {
        // Recorded harness output lives under harness-output in the fixture folder, for example
        // claude/turn1.stdout.jsonl.
        return test::fixturePath(QStringLiteral("harness-output/") + name);
    }

    QTemporaryDir m_support;
    QString m_supportPath;
    QString m_workspace;
    QUuid m_chat = QUuid::createUuid();
    WorkspaceWriterCoordinator m_coordinator;
    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>();
    std::atomic<int> m_factoryCalls{0};
    // Holds the nativeSessionID of the most recent request the factory saw, and stays empty until
    // a request carries one.
    std::optional<QString> m_seenSessionID;
};

} // namespace

TEST_F(HarnessRunnerTest, RecordedClaudeTurnSucceedsWithAnswerReasoningAndSession)
{
    // The fake harness replays the recorded stdout lines, so the runner decodes real recorded
    // output.
    auto runner = runnerFor([](const HarnessRunRequest&) {
        return QStringList{"replay", fixture(QStringLiteral("claude/turn1.stdout.jsonl"))};
    });
    TurnRecorder turn;
    runner->run(request(HarnessKind::claude), turn.events(), turn.completion());
    const auto outcome = turn.outcome();
    ASSERT_TRUE(outcome.has_value()) << errorMessage(outcome).toStdString();
    EXPECT_EQ(outcome->text, QStringLiteral("Done."));
    EXPECT_EQ(outcome->nativeSessionID, QStringLiteral("bbbbbbbb-0000-4000-8000-00000000000b"));
    EXPECT_EQ(outcome->reasoning, QStringLiteral("The user wants a tiny web page. I will write index.html with the write tool."));
    EXPECT_EQ(outcome->exitCode, 0);
    EXPECT_EQ(turn.lastText(), QStringLiteral("Done.")) << "held-back text is flushed before the completion";
    // The starting phase must come first and the thinking phase second; later phases are not
    // pinned.
    const QStringList phases = turn.phases();
    ASSERT_GE(phases.size(), 2);
    EXPECT_EQ(phases[0], QStringLiteral("Starting Claude Code"));
    EXPECT_EQ(phases[1], QStringLiteral("Thinking"));
    EXPECT_EQ(turn.completions(), 1);
    // Exactly one completion, and no event reaches the recorder after it.
    EXPECT_FALSE(turn.eventAfterCompletion());
}

TEST_F(HarnessRunnerTest, SecondTurnOfARunningChatFailsSynchronouslyAndTheCompletionMayStartTheNext)
{
    auto runner = runnerFor([](const HarnessRunRequest& r) {
        // The "slow" prompt starts a harness that stays silent and keeps the chat busy until it is
        // cancelled; every other prompt exits 0 at once.
        return r.prompt == QStringLiteral("slow") ? QStringList{"silent"} : QStringList{"exit", "0"};
    });
    TurnRecorder first;
    auto slow = request(HarnessKind::codex);
    slow.prompt = QStringLiteral("slow");
    runner->run(slow, first.events(), first.completion());

    bool calledSynchronously = false;
    std::optional<QString> message;
    // A second turn for the same chat is refused before run returns: the completion runs inside
    // the call with a launch failure, and no events sink is needed.
    runner->run(request(HarnessKind::codex), {}, [&](HarnessRunOutcome outcome) {
        calledSynchronously = true;
        message = errorMessage(outcome);
    });
    EXPECT_TRUE(calledSynchronously);
    EXPECT_EQ(message, QStringLiteral("Harness launch failed: This chat is already running."));

    // Cancelling the first turn ends it with a cancelled error rather than any other failure.
    runner->cancel(m_chat);
    const auto cancelled = first.outcome();
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_TRUE(cancelled.error().isCancelled());

    // From inside a turn's completion the chat is free again.
    auto next = request(HarnessKind::codex);
    // The completion holds its own shared pointer to the runner and a copy of the next request, so
    // it can start the next turn itself.
    std::shared_ptr<HarnessRunner> keep = runner;
    TurnRecorder chained;
    std::promise<void> started;
    runner->run(slow, {}, [&, keep, next](HarnessRunOutcome) {
        keep->run(next, chained.events(), chained.completion());
        started.set_value();
    });
    runner->cancel(m_chat);
    // The promise shows the completion ran within 20 s. The chained turn then succeeding shows the
    // chat was already free inside that completion.
    ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(chained.outcome().has_value()) << "the turn started from the completion was admitted";
}

TEST_F(HarnessRunnerTest, LeaseAdmitsOneNonOllamaTurnPerWorkspaceAcrossRunners)
{
    // Registering the apps folder and lease file is what makes the coordinator enforce one writer
    // per workspace.
    m_coordinator.registerWorkspace(WorkspaceLayout(m_supportPath).appsFolder(), WorkspaceLayout(m_supportPath).leaseStateFile());
    auto slowRunner = runnerFor([](const HarnessRunRequest&) { return QStringList{"silent"}; });
    auto otherRunner = runnerFor([](const HarnessRunRequest&) { return QStringList{"exit", "0"}; });

    TurnRecorder holder;
    slowRunner->run(request(HarnessKind::codex), holder.events(), holder.completion());
    // Waiting for the thinking phase ensures the first turn holds the lease before the second
    // runner tries.
    ASSERT_TRUE(holder.waitForEvent(HarnessEvent::Kind::phase, QStringLiteral("Thinking")));

    auto other = request(HarnessKind::gemini);
    other.chatID = QUuid::createUuid();
    TurnRecorder refused;
    otherRunner->run(other, refused.events(), refused.completion());
    const auto outcome = refused.outcome();
    ASSERT_FALSE(outcome.has_value());
    // The refusal comes from the coordinator, as a WriterError in the error variant, and not from
    // a harness failure.
    EXPECT_TRUE(std::holds_alternative<WorkspaceWriterCoordinator::WriterError>(outcome.error().error));

    // Ollama takes no lease and runs beside it.
    auto ollama = request(HarnessKind::ollama);
    ollama.chatID = QUuid::createUuid();
    TurnRecorder local;
    otherRunner->run(ollama, local.events(), local.completion());
    EXPECT_TRUE(local.outcome().has_value());

    // Cancelling the holder both ends its turn and must release the lease, which the last turn
    // below depends on.
    slowRunner->cancel(m_chat);
    EXPECT_TRUE(holder.outcome().error().isCancelled());

    // The lease was given back with the completion.
    TurnRecorder after;
    otherRunner->run(other, after.events(), after.completion());
    EXPECT_TRUE(after.outcome().has_value());
}

TEST_F(HarnessRunnerTest, CancelledBeforeLaunchLaunchesNothing)
{
    // The runner is declared before the factory so the factory can reach it by reference and
    // cancel the chat mid-build.
    std::shared_ptr<HarnessRunner> runner;
    HarnessRunner::Options options;
    options.coordinator = &m_coordinator;
    options.clock = m_clock;
    QTemporaryDir marker;
    const QString launched = marker.filePath(QStringLiteral("launched"));
    options.processFactory = [&](const HarnessRunRequest&) -> std::expected<HarnessProcess, HarnessRunFailure> {
        runner->cancel(m_chat); // arrives while the process is being built
        HarnessProcess process;
        process.executable = QStringLiteral("/bin/sh");
        // If this process were ever launched it would create the file, so the file's absence
        // proves nothing started.
        process.arguments = {QStringLiteral("-c"), QStringLiteral("touch '%1'").arg(launched)};
        return process;
    };
    runner = HarnessRunner::create(options);
    TurnRecorder turn;
    runner->run(request(HarnessKind::pi), turn.events(), turn.completion());
    const auto outcome = turn.outcome();
    ASSERT_FALSE(outcome.has_value());
    // A cancel during process building wins over the launch: the turn ends as cancelled.
    EXPECT_EQ(outcome.error().message(), QStringLiteral("Harness run cancelled."));
    EXPECT_FALSE(QFile::exists(launched));
    runner->cancel(QUuid::createUuid()); // a chat without a turn: nothing happens
}

TEST_F(HarnessRunnerTest, SessionHarnessGetsAnIdOfOursOthersGetNone)
{
    // The answer is fixed; only the kind varies, and the requests carry no session id.
    auto runner = runnerFor([](const HarnessRunRequest&) { return QStringList{"answer", "plain answer"}; });
    for (HarnessKind harness : {HarnessKind::pi, HarnessKind::claude, HarnessKind::hermes, HarnessKind::codex, HarnessKind::gemini}) {
        TurnRecorder turn;
        runner->run(request(harness), turn.events(), turn.completion());
        const auto outcome = turn.outcome();
        ASSERT_TRUE(outcome.has_value()) << HarnessKinds::rawValue(harness).toStdString() << ": " << errorMessage(outcome).toStdString();
        // For these three kinds the runner makes up the session id itself; the other kinds get
        // none.
        if (harness == HarnessKind::pi || harness == HarnessKind::claude || harness == HarnessKind::hermes) {
            ASSERT_TRUE(outcome->nativeSessionID.has_value());
            // The id is lowercase and parses as a UUID.
            EXPECT_EQ(*outcome->nativeSessionID, outcome->nativeSessionID->toLower());
            EXPECT_FALSE(QUuid::fromString(*outcome->nativeSessionID).isNull());
            EXPECT_EQ(m_seenSessionID, outcome->nativeSessionID) << "the process was given the same id";
        } else {
            EXPECT_FALSE(outcome->nativeSessionID.has_value()) << HarnessKinds::rawValue(harness).toStdString();
        }
    }
}

// The fake harness's command line: a behaviour and up to two arguments.
struct Behaviour {
    const char* name;
    const char* first = nullptr;
    const char* second = nullptr;

    QStringList arguments() const
    {
        // The behaviour name comes first, then each argument that is set; a null one is skipped,
        // so {"exit", "3"} gives two items.
        QStringList list{QString::fromUtf8(name)};
        for (const char* argument : {first, second}) {
            if (argument)
                list << QString::fromUtf8(argument);
        }
        return list;
    }
};

// One failing run: the kind, the fake harness's command line, and the exact error message the turn
// must end with.
struct FailureCase {
    const char* name;
    HarnessKind harness;
    Behaviour behaviour;
    const char* message;
};

class HarnessRunnerFailure : public HarnessRunnerTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(HarnessRunnerFailure, EndsWithTheClassifiedError)
{
    const QStringList arguments = GetParam().behaviour.arguments();
    // The argument list is copied into the factory, so every turn of this runner gets the same
    // command line.
    auto runner = runnerFor([arguments](const HarnessRunRequest&) { return arguments; });
    TurnRecorder turn;
    runner->run(request(GetParam().harness), turn.events(), turn.completion());
    const auto outcome = turn.outcome();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), QString::fromUtf8(GetParam().message));
}

// The rows show how each failure is classified. 143 is 128 plus SIGTERM's 15, the status of the
// stopped harness. With only an answer on stdout, the message is that answer with its newline.
// With no output it says "No error output.". UNAUTHORIZED on stderr becomes an authentication
// failure without a model.
INSTANTIATE_TEST_SUITE_P(Table, HarnessRunnerFailure, testing::Values(
    // An error record stops the harness at once, even one that would go on and exit 0.
    FailureCase{"ErrorRecordThenSilence", HarnessKind::codex,
                {"print-then-silent", R"({"type":"error","message":"model overloaded"})"},
                "Harness exited with code 143: model overloaded"},
    // (It ignores SIGTERM, so its exit status stays 0 whatever the order of its exit and the stop.)
    FailureCase{"ErrorRecordThenExitZero", HarnessKind::codex,
                {"error-then-exit0", R"({"type":"error","message":"boom"})"},
                "Harness exited with code 0: boom"},
    FailureCase{"ExitThreeWithAnswerOnly", HarnessKind::gemini, {"exit", "3", "partial answer"},
                "Harness exited with code 3: partial answer\n"},
    FailureCase{"ExitThreeSilently", HarnessKind::gemini, {"exit", "3"}, "Harness exited with code 3: No error output."},
    FailureCase{"UnauthorizedOnStderr", HarnessKind::codex, {"stderr", "1", "Error: UNAUTHORIZED"},
                "Provider authentication failed (401 / invalid_api_key) for Codex, the configured default model. "
                "Reauthenticate this provider in Codex or update its API key. Pindrel did not switch models."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HarnessRunnerTest, KeepsOnlyTheLast256KiBOfStderr)
{
    // The flood exits with code 2 after writing more stderr than is kept.
    auto runner = runnerFor([](const HarnessRunRequest&) {
        return QStringList{"stderr-flood"};
    });
    TurnRecorder turn;
    runner->run(request(HarnessKind::codex), turn.events(), turn.completion());
    const auto outcome = turn.outcome();
    ASSERT_FALSE(outcome.has_value());
    // 262144 is 256 × 1024: only the tail of the flood is reported, and here that tail is all 'b'.
    const QString expected = QStringLiteral("Harness exited with code 2: ") + QString(262144, QLatin1Char('b'));
    EXPECT_EQ(outcome.error().message(), expected);
}

TEST_F(HarnessRunnerTest, OutputOfAGrandchildAfterTheReaderGraceIsDropped)
{
    // The harness answers "first" and leaves a grandchild that writes again after the reader grace
    // has passed.
    auto runner = runnerFor([](const HarnessRunRequest&) {
        return QStringList{"late-grandchild"};
    });
    TurnRecorder turn;
    runner->run(request(HarnessKind::gemini), turn.events(), turn.completion());
    const auto outcome = turn.outcome();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->text.trimmed(), QStringLiteral("first"));
    // Two real seconds are well past the 500 ms reader grace. The late output must not change the
    // text or arrive as an event after the completion.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(turn.lastText().trimmed(), QStringLiteral("first"));
    EXPECT_FALSE(turn.eventAfterCompletion());
}

TEST_F(HarnessRunnerTest, CancelStopsTheWholeTreeEvenWhenItIgnoresSigterm)
{
    auto runner = runnerFor([](const HarnessRunRequest&) {
        // The printed record makes the harness report a session. The rest of its process tree
        // ignores SIGTERM, so stopping it needs the kill after the grace.
        return QStringList{"stubborn-tree", R"({"type":"thread.started","thread_id":"t-1"})"};
    });
    TurnRecorder turn;
    runner->run(request(HarnessKind::codex), turn.events(), turn.completion());
    // Waiting for the session event ensures the tree is running before the cancel.
    ASSERT_TRUE(turn.waitForEvent(HarnessEvent::Kind::session, QStringLiteral("t-1")));
    runner->cancel(m_chat);
    const auto outcome = turn.outcome();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().isCancelled());
    // No live child within 5 s means the kill reached every process, not just the harness.
    EXPECT_TRUE(test::waitForNoLiveChildren(5s));
}

// A child whose parent exited before it is no descendant of the harness any more, but it is still in
// the harness's process group: cancelling stops it too.
TEST_F(HarnessRunnerTest, CancelStopsAStrayChildOfTheHarness)
{
    auto runner = runnerFor([](const HarnessRunRequest&) {
        return QStringList{"stray-child", R"({"type":"thread.started","thread_id":"t-1"})"};
    });
    TurnRecorder turn;
    runner->run(request(HarnessKind::codex), turn.events(), turn.completion());
    ASSERT_TRUE(turn.waitForEvent(HarnessEvent::Kind::session, QStringLiteral("t-1")));
    runner->cancel(m_chat);
    EXPECT_TRUE(turn.outcome().error().isCancelled());
    EXPECT_TRUE(test::waitForNoLiveChildren(5s));
}

TEST_F(HarnessRunnerTest, ShutdownCancelsEveryTurn)
{
    // Two chats of the kind that takes no lease, so both turns run at the same time.
    auto runner = runnerFor([](const HarnessRunRequest&) { return QStringList{"silent"}; });
    TurnRecorder a, b;
    auto first = request(HarnessKind::ollama);
    auto second = request(HarnessKind::ollama);
    second.chatID = QUuid::createUuid();
    runner->run(first, a.events(), a.completion());
    runner->run(second, b.events(), b.completion());
    ASSERT_TRUE(a.waitForEvent(HarnessEvent::Kind::phase, QStringLiteral("Thinking")));
    ASSERT_TRUE(b.waitForEvent(HarnessEvent::Kind::phase, QStringLiteral("Thinking")));
    // Shutdown ends both running turns with a cancelled error.
    runner->shutdown();
    EXPECT_TRUE(a.outcome().error().isCancelled());
    EXPECT_TRUE(b.outcome().error().isCancelled());
    // A runner that was shut down still accepts turns.
    TurnRecorder c;
    runner->run(first, c.events(), c.completion());
    ASSERT_TRUE(c.waitForEvent(HarnessEvent::Kind::phase, QStringLiteral("Thinking")));
    runner->cancel(first.chatID);
    EXPECT_TRUE(c.outcome().error().isCancelled());
}

struct WatchdogCase {
    const char* name;
    Behaviour behaviour;           // what the harness does
    const char* waitForPhase;      // the phase to wait for before moving the clock
    double advanceSeconds;         // how far the clock moves, in steps of the check interval
    const char* message;           // nullptr: the turn must still be running
    bool waitForTool = false;      // a tool call starts the silence
};

class HarnessRunnerWatchdog : public HarnessRunnerTest, public testing::WithParamInterface<WatchdogCase> {};

TEST_P(HarnessRunnerWatchdog, StopsSilentOrOverlongTurns)
{
    // The behaviour is copied into the factory, so every turn of this test gets the same
    // arguments.
    const QStringList arguments = GetParam().behaviour.arguments();
    // The default limits: five minutes of silence, fifteen while a tool runs, checked every 0.5 s.
    auto runner = runnerFor([arguments](const HarnessRunRequest&) { return arguments; });
    TurnRecorder turn;
    runner->run(request(HarnessKind::claude), turn.events(), turn.completion());
    ASSERT_TRUE(turn.waitForEvent(HarnessEvent::Kind::phase, QString::fromUtf8(GetParam().waitForPhase)));
    // The tool activity is the last event of the record that starts the tool; once it is here, the
    // silence has begun.
    if (GetParam().waitForTool) {
        // Waiting for the tool event ensures the silence is counted from the tool's start, not
        // from an earlier record.
        ASSERT_TRUE(turn.waitForEvent(HarnessEvent::Kind::tool, QStringLiteral("Write")));
    }

    // The clock moves in 0.5 s steps: 300 s is 600 steps and reaches the limit, while 299.5 s is
    // 599 steps, one short.
    const int steps = static_cast<int>(GetParam().advanceSeconds / 0.5);
    for (int i = 0; i < steps; ++i)
        m_clock->advance(500ms);
    if (!GetParam().message) {
        // Real time lets the watchdog act on the advanced clock; no completion by then means it
        // did not stop the turn.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(turn.completions(), 0) << "the turn must still be running";
        runner->cancel(m_chat);
        EXPECT_TRUE(turn.outcome().error().isCancelled()) << "a cancelled turn never gets a watchdog error";
        return;
    }
    const auto outcome = turn.outcome();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), QString::fromUtf8(GetParam().message));
    // A watchdog stop also ends the harness's processes.
    EXPECT_TRUE(test::waitForNoLiveChildren(5s));
}

// A Claude Code tool call that starts and never finishes.
#define TOOL_START R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"tu1","name":"Write","input":{}}]}})"

// The silent rows stop at 300 s and still run at 299.5 s. A started tool call is still running at
// 600 s and is stopped at 900 s, and its message names the running-tools phase.
INSTANTIATE_TEST_SUITE_P(Table, HarnessRunnerWatchdog, testing::Values(
    WatchdogCase{"SilentFromTheStart", {"silent"}, "Thinking", 300,
                 "Claude Code stopped after 300 seconds without new activity (thinking). Any partial response has been kept. "
                 "You can retry or select another model."},
    WatchdogCase{"JustBeforeTheStartupLimit", {"silent"}, "Thinking", 299.5, nullptr},
    WatchdogCase{"ToolSilentForTenMinutesIsNotStopped", {"print-then-silent", TOOL_START}, "Running tools", 600, nullptr, true},
    WatchdogCase{"ToolSilentForFifteenMinutes", {"print-then-silent", TOOL_START}, "Running tools", 900,
                 "Claude Code stopped after 900 seconds without new activity (running tools). Any partial response has been kept. "
                 "You can retry or select another model.", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HarnessRunnerTest, BusyTurnStopsAtTheRunLimit)
{
    HarnessRunner::Options options;
    // The harness reports something every few real milliseconds while the clock moves in steps of
    // the check interval; the idle limit lies beyond the total one, so a stall of the harness on a
    // loaded machine cannot end the turn first.
    options.timeouts = HarnessTimeoutPolicy{300s, 3600s, 3600s, 1800s, 500ms};
    auto runner = runnerFor([](const HarnessRunRequest&) {
        return QStringList{"busy", R"({"type":"system","subtype":"init","session_id":"s"})"};
    }, options);
    TurnRecorder turn;
    runner->run(request(HarnessKind::claude), turn.events(), turn.completion());
    ASSERT_TRUE(turn.waitForEvent(HarnessEvent::Kind::session, QStringLiteral("s")));
    // 3600 steps of 0.5 s make exactly 1800 s. The loop ends early once the turn completes, and
    // the 1 ms sleep lets the busy harness keep reporting between steps.
    for (int i = 0; i < 3600 && turn.completions() == 0; ++i) {
        m_clock->advance(500ms);
        std::this_thread::sleep_for(1ms);
    }
    const auto outcome = turn.outcome();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), QStringLiteral("Claude Code reached the 30-minute run limit. Any partial response has been kept."));
}

// Pi reports a provider call that broke off and then retries it by itself (recorded output, paused
// after the failure until the test has seen the failed answer begin): the turn goes on, and ends as
// the retry does.
TEST_F(HarnessRunnerTest, PiFailureFollowedByItsOwnRetryDoesNotEndTheTurn)
{
    const QString go = m_supportPath + QStringLiteral("/go");
    auto runner = runnerFor([go](const HarnessRunRequest&) {
        // The recorded output is replayed with a pause; creating the file at `go` lets the replay
        // continue.
        return QStringList{"replay-paused", fixture(QStringLiteral("pi/cut-retry.stdout.jsonl")), "12", go};
    });
    TurnRecorder turn;
    runner->run(request(HarnessKind::pi), turn.events(), turn.completion());
    const bool answering = turn.waitForEvent(HarnessEvent::Kind::phase, QStringLiteral("Responding"));
    // The completion count is read while the harness is still paused, so any completion here came
    // from Pi's first failure.
    const int endedEarly = turn.completions();
    // The file is created before the assertion, so a failed wait cannot leave the fake harness
    // paused.
    QFile(go).open(QIODevice::WriteOnly);
    ASSERT_TRUE(answering);
    EXPECT_EQ(endedEarly, 0) << "the turn ended at Pi's first failure";
    const auto outcome = turn.outcome();
    ASSERT_TRUE(outcome.has_value()) << errorMessage(outcome).toStdString();
    EXPECT_EQ(outcome->text, QStringLiteral("Done."));
    EXPECT_EQ(turn.lastText(), QStringLiteral("Done."));
    EXPECT_TRUE(turn.phases().contains(QStringLiteral("Provider retrying")));
}

// Pi dies while writing a record (out of memory): the turn fails with its report, and the beginning
// of the record never reaches the answer.
TEST_F(HarnessRunnerTest, HarnessThatDiesMidRecordLeavesNoJsonInTheAnswer)
{
    auto runner = runnerFor([](const HarnessRunRequest&) {
        return QStringList{"die-mid-record", fixture(QStringLiteral("pi/turn1.stdout.jsonl"))};
    });
    TurnRecorder turn;
    runner->run(request(HarnessKind::pi), turn.events(), turn.completion());
    // 134 is 128 plus SIGABRT's 6. The report comes from the harness's stderr, and the answer
    // keeps only "Done." with no fragment of the unfinished record.
    EXPECT_EQ(errorMessage(turn.outcome()),
              QStringLiteral("Harness exited with code 134: FATAL ERROR: Reached heap limit Allocation failed - JavaScript heap out of memory\n"));
    EXPECT_EQ(turn.lastText(), QStringLiteral("Done."));
}

TEST_F(HarnessRunnerTest, OpenCodeFailureNamesTheSeededModel)
{
    // Without a model and without a config file, the OpenCode kind reports no model at all.
    EXPECT_EQ(HarnessRunner::reportedModelID(HarnessKind::openCode, std::nullopt, m_supportPath), std::nullopt);
    const QString config = m_supportPath + QStringLiteral("/harness/opencode-config/opencode");
    QDir().mkpath(config);
    QFile file(config + QStringLiteral("/opencode.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"model":"fake/fake-model"})");
    file.close();
    // An empty model falls back to the model in the seeded opencode.json; a given model wins over
    // it. Other kinds return the given value unchanged, even when it is empty.
    EXPECT_EQ(HarnessRunner::reportedModelID(HarnessKind::openCode, QString(), m_supportPath), QStringLiteral("fake/fake-model"));
    EXPECT_EQ(HarnessRunner::reportedModelID(HarnessKind::openCode, QStringLiteral("a/b"), m_supportPath), QStringLiteral("a/b"));
    EXPECT_EQ(HarnessRunner::reportedModelID(HarnessKind::codex, QString(), m_supportPath), QString());

    auto runner = runnerFor([](const HarnessRunRequest&) { return QStringList{"stderr", "1", "HTTP 401"}; });
    TurnRecorder turn;
    runner->run(request(HarnessKind::openCode), turn.events(), turn.completion());
    EXPECT_EQ(errorMessage(turn.outcome()),
              QStringLiteral("Provider authentication failed (401 / invalid_api_key) for OpenCode, fake/fake-model. "
                             "Reauthenticate this model's provider in OpenCode or update its API key. Pindrel did not switch models."));
}

TEST_F(HarnessRunnerTest, SingleTimeoutStopsASilentSandboxedHarnessOnTheRealClock)
{
    // Through the real process builder and sandbox helper, with one limit for all four.
    QTemporaryDir programs;
    const QString silent = programs.filePath(QStringLiteral("silent-harness"));
    {
        QFile file(silent);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\nexec sleep 30\n");
    }
    QFile::setPermissions(silent, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    HarnessProcessBuilder::Options builder;
    builder.executableOverride = [silent](HarnessKind) -> std::optional<QString> { return silent; };
    builder.sandboxExecutable = test::builtProgram(QStringLiteral("pindrel-sandbox"));
    builder.homeFolder = m_supportPath;
    // A single duration sets the silence, tool and run limits alike, with the 0.5 s check interval
    // kept.
    auto runner = HarnessRunner::create(1s, builder);
    EXPECT_EQ(runner->timeouts(), (HarnessTimeoutPolicy{1s, 1s, 1s, 1s, 500ms}));

    TurnRecorder turn;
    runner->run(request(HarnessKind::gemini), turn.events(), turn.completion());
    // Silence and total time reach their limits together; the total is checked first.
    EXPECT_EQ(errorMessage(turn.outcome()),
              QStringLiteral("Gemini CLI reached the 0-minute run limit. Any partial response has been kept."));
}

// Processes whose command line holds `marker` and that still run.
static std::vector<pid_t> processesMarked(const QByteArray& marker)
{
    std::vector<pid_t> found;
    // Each /proc entry's command line is split on its NUL separators, and the marker must match
    // one whole argument.
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (commandLine.open(QIODevice::ReadOnly) && commandLine.readAll().split('\0').contains(marker)
            && test::processIsLive(entry.toInt()))
            found.push_back(entry.toInt());
    }
    return found;
}

TEST_F(HarnessRunnerTest, NoProcessOfASandboxedTurnOutlivesIt)
{
    // Through the real process builder and sandbox helper: a harness that leaves a background child
    // and a double-forked grandchild in a session of its own, then answers and exits 0, or goes silent
    // until the watchdog stops it.
    const struct {
        const char* name;
        const char* ending;
        bool succeeds;
    } cases[] = {
        {"exitsAtOnce", "echo done", true},
        {"stoppedByTheWatchdog", "echo started; exec sleep 300", false},
    };
    for (const auto& c : cases) {
        // A fresh marker for each case ensures that only processes started by this case's harness
        // are counted.
        const QByteArray marker = "pindrel-marker-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        QTemporaryDir programs;
        const QString harness = programs.filePath(QStringLiteral("leaving-harness"));
        {
            QFile file(harness);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // The marker is passed as the shell's $0, so it appears in each child's command line.
            // The trailing ':' gives each shell a second command, so the shell stays the process
            // that carries the marker instead of handing over to sleep.
            file.write("#!/bin/sh\n(setsid sh -c 'sleep 300; :' " + marker + " >/dev/null 2>&1 &)\n"
                       "sh -c 'sleep 300; :' " + marker + " >/dev/null 2>&1 &\n" + c.ending + "\n");
        }
        QFile::setPermissions(harness, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        HarnessProcessBuilder::Options builder;
        builder.executableOverride = [harness](HarnessKind) -> std::optional<QString> { return harness; };
        builder.sandboxExecutable = test::builtProgram(QStringLiteral("pindrel-sandbox"));
        builder.homeFolder = m_supportPath;
        // Two seconds for every limit: the silent case is stopped by the watchdog, and the other
        // exits before that.
        auto runner = HarnessRunner::create(2s, builder);

        TurnRecorder turn;
        runner->run(request(HarnessKind::gemini), turn.events(), turn.completion());
        EXPECT_EQ(turn.outcome().has_value(), c.succeeds) << c.name;
        // The kernel ends the sandbox's processes as its first one ends; give it a generous moment.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The loop polls every 20 ms and stops when no marked process is left or after 10 s.
        while (!processesMarked(marker).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        const std::vector<pid_t> left = processesMarked(marker);
        EXPECT_TRUE(left.empty()) << c.name << ": " << left.size() << " processes outlived the turn";
        // Leftover processes are killed, so a failure here does not leave sleeps running into
        // later tests.
        for (pid_t pid : left)
            ::kill(pid, SIGKILL);
    }
}
