/*
 * Runs OpenCode turns through HarnessRunner with its real process builder and sandbox. A node
 * script driven by a FakeOpenCodeScenario is installed as ~/.opencode/bin/opencode in a temporary
 * home. Each scenario JSON sets what the server does after a prompt, and the script logs its
 * requests (START, POST and others) to a JSONL file, which servers() reads to find the processes
 * started. A shared ManualClock drives idle stops and the watchdog, so time advances only when a
 * test says so. ManagedServerTest drives OpenCodeManagedServer directly without a sandbox, and the
 * last test checks configurationSignature's text.
 */
#include "harness/HarnessRunner.h"
#include "harness/OpenCodeManagedServer.h"
#include "support/TurnRecorder.h"
#include "platform/Subprocess.h"
#include "support/ChildProcessGuard.h"
#include "support/FakeOpenCodeServer.h"
#include "support/TestPaths.h"
#include "workspace/WorkspaceLayout.h"
#include "workspace/WorkspaceWriterCoordinator.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTimeZone>

#include <csignal>
#include <future>
#include <thread>

using namespace pindrel;
using namespace std::chrono_literals;
using pindrel::test::TurnRecorder;

namespace {

// The session id the recorded exchange reports; the first turn must return it as its
// nativeSessionID.
const QString kSessionOfTheRecording = QStringLiteral("ses_d8d1a7315ffeBrQJS6zrVm77cg");

// Polls every 20 ms. It returns true as soon as the process is gone, or false once the timeout (5
// s by default) has passed with it still live.
bool waitUntilGone(pid_t pid, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (test::processIsLive(pid)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Wraps a raw JSON literal as a QString, the form the scenario's event arrays hold.
QString event(const char* json)
{
    return QString::fromUtf8(json);
}

// OpenCode turns through the runner's real process builder and sandbox, with the stand-in server
// installed as the user's own OpenCode.
class ServerTurnTest : public testing::Test {
protected:
    // The launcher execs node on the scenario script with all arguments, so the server process is
    // node itself. Only the owner may run it.
    void SetUp() override
    {
        ASSERT_TRUE(m_support.isValid() && m_home.isValid());
        const QString bin = m_home.filePath(QStringLiteral(".opencode/bin"));
        ASSERT_TRUE(QDir().mkpath(bin));
        QFile launcher(bin + QStringLiteral("/opencode"));
        ASSERT_TRUE(launcher.open(QIODevice::WriteOnly));
        launcher.write(QStringLiteral("#!/bin/sh\nexec /usr/bin/env node '%1' \"$@\"\n").arg(test::FakeOpenCodeScenario::scriptPath()).toUtf8());
        launcher.close();
        launcher.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // A runner whose OpenCode server follows `scenario` (empty: the recorded exchange).
    std::shared_ptr<HarnessRunner> runner(const QJsonObject& scenario = {}, HarnessTimeoutPolicy timeouts = {})
    {
        // The server logs below the harness folder, which its sandbox lets it write.
        m_scenario = std::make_unique<test::FakeOpenCodeScenario>(
            scenario, WorkspaceLayout(m_support.path()).harnessFolder() + QStringLiteral("/fake-opencode.jsonl"));
        // Each call builds a new runner and scenario; the scenario's environment variables are
        // merged into the application environment so that the sandboxed server receives them.
        HarnessRunner::Options options;
        options.timeouts = timeouts;
        options.coordinator = &m_coordinator;
        options.clock = m_clock;
        options.killGrace = 300ms;
        options.builder.homeFolder = m_home.path();
        options.builder.sandboxExecutable = test::builtProgram(QStringLiteral("pindrel-sandbox"));
        EnvironmentMap environment = applicationEnvironment();
        environment.insert(m_scenario->environment());
        options.builder.applicationEnvironment = environment;
        return HarnessRunner::create(std::move(options));
    }

    // Without a session id the turn starts a new native session; passing an earlier turn's id
    // continues that session, which the reuse test counts through the POST requests.
    HarnessRunRequest request(const QUuid& chat, std::optional<QString> session = std::nullopt) const
    {
        HarnessRunRequest r;
        r.chatID = chat;
        r.harness = HarnessKind::openCode;
        r.prompt = QStringLiteral("Create a tiny HTML page in index.html.");
        r.nativeSessionID = session;
        r.workspaceFolder = WorkspaceLayout(m_support.path()).workspaceFolder();
        r.supportFolder = m_support.path();
        return r;
    }

    // Uses a recorder of its own when the caller needs no events, and returns the outcome the
    // recorder collects from the completion callback.
    HarnessRunOutcome runTurn(HarnessRunner& runner, const HarnessRunRequest& r, TurnRecorder* recorder = nullptr)
    {
        TurnRecorder own;
        TurnRecorder& turn = recorder ? *recorder : own;
        runner.run(r, turn.events(), turn.completion());
        return turn.outcome();
    }

    // The server processes started so far, by the chat folder they serve, with their ids as seen from
    // here (-1 for one that has ended).
    QList<std::pair<QString, pid_t>> servers() const
    {
        QList<std::pair<QString, pid_t>> list;
        // Each logged START is one server start, with its working directory (the chat folder), its
        // pid inside the sandbox and its start time.
        for (const QJsonObject& start : m_scenario->requests(QStringLiteral("START")))
            list.append({start.value(QLatin1String("cwd")).toString(),
                         ourPid(start.value(QLatin1String("pid")).toInt(), start.value(QLatin1String("started")).toString())});
        return list;
    }

    // A server logs its id in the sandbox's process namespace and its start time; the process with that
    // start time whose innermost id it is ("NSpid:" lists the id in each namespace, outermost first);
    // -1 when there is none (the process has ended).
    static pid_t ourPid(int loggedPid, const QString& started)
    {
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
            QFile status(QStringLiteral("/proc/%1/status").arg(entry));
            if (!stat.open(QIODevice::ReadOnly) || !status.open(QIODevice::ReadOnly))
                continue;
            const QByteArray line = stat.readAll();
            // The command name in /proc/<pid>/stat is in parentheses and may contain spaces, so
            // splitting starts two bytes after the last ')'. fields[0] is then the state (field
            // 3), and fields[19] is field 22, the start time in clock ticks since boot.
            const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
            if (fields.size() < 20 || QString::fromLatin1(fields[19]) != started)
                continue;
            for (const QByteArray& item : status.readAll().split('\n')) {
                if (!item.startsWith("NSpid:"))
                    continue;
                // Drops the "NSpid:" prefix. For example, "NSpid:\t4321\t7" gives ids [4321, 7]: a
                // logged pid of 7 matches the last id, and 4321, the outermost id used by kill and
                // processIsLive here, is returned.
                const QList<QByteArray> ids = item.mid(6).simplified().split(' ');
                if (ids.last().toInt() == loggedPid)
                    return static_cast<pid_t>(ids.first().toInt());
            }
        }
        return -1;
    }

    QString chatFolder(const QUuid& chat) const { return WorkspaceLayout(m_support.path()).chatFolder(chat); }

    QTemporaryDir m_support;
    QTemporaryDir m_home;
    WorkspaceWriterCoordinator m_coordinator;
    // Shared with the runner so that advance() alone moves the time its idle checks and watchdog
    // see.
    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>();
    std::unique_ptr<test::FakeOpenCodeScenario> m_scenario;
    QUuid m_chat = QUuid::createUuid();
};

TEST_F(ServerTurnTest, RecordedTurnSucceedsAndTheChatsNextTurnReusesTheServer)
{
    auto r = runner();
    TurnRecorder turn;
    const auto first = runTurn(*r, request(m_chat), &turn);
    ASSERT_TRUE(first.has_value()) << first.error().message().toStdString();
    EXPECT_EQ(first->text, QStringLiteral("Done."));
    EXPECT_EQ(first->nativeSessionID, kSessionOfTheRecording);
    EXPECT_EQ(first->exitCode, 0);
    EXPECT_EQ(turn.phases().value(0), QStringLiteral("Starting OpenCode"));
    EXPECT_EQ(turn.lastText(), QStringLiteral("Done."));
    bool wrote = false;
    for (const HarnessToolActivity& tool : turn.tools())
        wrote = wrote || (tool.name == QStringLiteral("write") && tool.status == HarnessToolStatus::completed);
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(QFile::exists(chatFolder(m_chat) + QStringLiteral("/index.html")));

    ASSERT_EQ(servers().size(), 1);
    const QJsonObject start = m_scenario->requests(QStringLiteral("START")).first();
    // Port 0 lets the server pick its own port, which the runner learns from the server's output.
    EXPECT_EQ(start.value(QLatin1String("argv")).toArray(),
              QJsonArray({"serve", "--pure", "--hostname", "127.0.0.1", "--port", "0"}));
    EXPECT_EQ(start.value(QLatin1String("cwd")).toString(), chatFolder(m_chat));
    const pid_t pid = servers().first().second;

    const auto second = runTurn(*r, request(m_chat, first->nativeSessionID));
    ASSERT_TRUE(second.has_value()) << second.error().message().toStdString();
    EXPECT_EQ(servers().size(), 1) << "the running server was reused";
    // Three POSTs: one session creation and one prompt for each of the two turns.
    EXPECT_EQ(m_scenario->requests(QStringLiteral("POST")).size(), 3) << "one session, two prompts";
    // Every request except the logged START must carry the password the runner gave this server.
    for (const QJsonObject& request : m_scenario->requests()) {
        if (request.value(QLatin1String("method")) != QStringLiteral("START")) {
            EXPECT_TRUE(request.value(QLatin1String("authorized")).toBool()) << "the server's own password is used";
        }
    }

    // Idle for just under the limit: still there; then the idle check stops it.
    m_clock->advance(299s);
    // Gives a wrongly early idle stop time to happen before liveness is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(test::processIsLive(pid));
    // 299 s + 1 s = 300 s idle reaches the limit, and the server must then end.
    m_clock->advance(1s);
    EXPECT_TRUE(waitUntilGone(pid));
}

// The second turn comes 200 s after the first. Advancing 100 s more makes 300 s since the first
// use but only 100 s since the last, so the server stays; another 200 s makes 300 s since the last
// use and it is stopped. Only one server is ever started.
TEST_F(ServerTurnTest, AnEarlierIdleCheckLeavesAServerUsedSince)
{
    auto r = runner();
    ASSERT_TRUE(runTurn(*r, request(m_chat)).has_value());
    const pid_t pid = servers().first().second;
    m_clock->advance(200s);
    ASSERT_TRUE(runTurn(*r, request(m_chat)).has_value());
    m_clock->advance(100s); // the first check: used 100 s ago
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(test::processIsLive(pid));
    m_clock->advance(200s); // the second check
    EXPECT_TRUE(waitUntilGone(pid));
    EXPECT_EQ(servers().size(), 1);
}

// One failing turn: the events the server sends after the prompt, whether it then exits 0 or ends
// its stream, and the expected error text.
struct FailedTurnCase {
    const char* name;
    std::vector<const char*> events; // after the prompt
    bool exitZero;                   // the server then ends with status 0
    bool endStream;                  // the server then ends the event stream
    const char* message;             // the failure, or its beginning when it ends with "…"
};

class ServerTurnFailure : public ServerTurnTest, public testing::WithParamInterface<FailedTurnCase> {};

// Each case must fail with its message, complete exactly once, and stop its server; the next turn
// of the same chat must start a second server instead of reusing a failed one.
TEST_P(ServerTurnFailure, FailsStopsTheServerAndTheNextTurnStartsANewOne)
{
    QStringList events;
    for (const char* e : GetParam().events)
        events << QString::fromUtf8(e);
    QJsonObject prompt{{QStringLiteral("events"), QJsonArray::fromStringList(events)}};
    if (GetParam().exitZero)
        prompt.insert(QStringLiteral("exit"), 0);
    if (GetParam().endStream)
        prompt.insert(QStringLiteral("end"), true);
    auto r = runner(QJsonObject{{QStringLiteral("prompt"), prompt}});

    TurnRecorder turn;
    const auto outcome = runTurn(*r, request(m_chat), &turn);
    ASSERT_FALSE(outcome.has_value());
    const QString expected = QString::fromUtf8(GetParam().message);
    // For example, "Harness launch failed: …" checks only the prefix "Harness launch failed: ",
    // since the transport's wording after it may vary.
    if (expected.endsWith(u'…'))
        EXPECT_TRUE(outcome.error().message().startsWith(expected.chopped(1))) << outcome.error().message().toStdString();
    else
        EXPECT_EQ(outcome.error().message(), expected);
    EXPECT_EQ(turn.completions(), 1);
    ASSERT_EQ(servers().size(), 1);
    EXPECT_TRUE(waitUntilGone(servers().first().second)) << "a failed turn's server is stopped";

    runTurn(*r, request(m_chat));
    EXPECT_EQ(servers().size(), 2);
}

// A busy status for session ses_fake that each failing scenario sends first, so the turn is under
// way when it fails.
#define BUSY R"({"type":"session.status","properties":{"sessionID":"ses_fake","status":{"type":"busy"}}})"

// The name lambda makes each case's name the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Table, ServerTurnFailure, testing::Values(
    // The connection breaks with the server, so the transport tells first.
    FailedTurnCase{"ServerEndsWithStatusZeroMidTurn",
                   {BUSY, R"({"type":"message.part.updated","properties":{"sessionID":"ses_fake","part":{"id":"p","messageID":"m","type":"text","text":"Half an ans"}}})"},
                   true, false, "Harness launch failed: …"},
    FailedTurnCase{"ProviderRejectsTheKey",
                   {BUSY, R"({"type":"session.error","properties":{"sessionID":"ses_fake","error":{"name":"APIError","data":{"message":"Incorrect API key provided: fake-key.","statusCode":401}}}})"},
                   false, false, "Provider authentication failed (401 / invalid_api_key) for OpenCode…"},
    // The server serves on after the failed request (the runner stops it): no exit status to tell.
    FailedTurnCase{"ProviderFailsOtherwise",
                   {BUSY, R"({"type":"session.error","properties":{"sessionID":"ses_fake","error":{"name":"APIError","data":{"message":"Internal server error","statusCode":500}}}})"},
                   false, false, "Harness launch failed: OpenCode provider request failed. Internal server error"},
    FailedTurnCase{"StreamEndsEarly", {BUSY}, false, true,
                   "Harness launch failed: OpenCode event stream ended before the response completed."}),
    [](const auto& info) { return std::string(info.param.name); });

// The server sends "Half" and exits 0. The partial text must reach the recorder, and no event may
// arrive after the completion.
TEST_F(ServerTurnTest, PartialAnswerOfAServerThatEndedReachesTheCallerBeforeTheFailure)
{
    auto r = runner(QJsonObject{{QStringLiteral("prompt"),
                                 QJsonObject{{QStringLiteral("exit"), 0},
                                             {QStringLiteral("events"), QJsonArray{event(BUSY), event(R"({"type":"message.part.updated","properties":{"sessionID":"ses_fake","part":{"id":"p","messageID":"m","type":"text","text":"Half"}}})")}}}}});
    TurnRecorder turn;
    ASSERT_FALSE(runTurn(*r, request(m_chat), &turn).has_value());
    EXPECT_EQ(turn.lastText(), QStringLiteral("Half"));
    EXPECT_FALSE(turn.eventAfterCompletion());
}

TEST_F(ServerTurnTest, ServerProcessEndingWithStatusZeroBeforeIdleIsAFailure)
{
    // The server process ends with status 0 once it sent part of an answer, while the program that
    // serves the connection stays, so nothing but the end of the process tells the turn.
    const QString marker = WorkspaceLayout(m_support.path()).harnessFolder() + QStringLiteral("/prompted");
    QFile launcher(m_home.filePath(QStringLiteral(".opencode/bin/opencode")));
    ASSERT_TRUE(launcher.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The launcher starts node in the background, waits for the marker the scenario touches on the
    // prompt, and exits 0 after 0.3 s: the launcher is the server process, and node keeps serving
    // the connection.
    launcher.write(QStringLiteral("#!/bin/sh\n/usr/bin/env node '%1' \"$@\" &\nwhile [ ! -e '%2' ]; do sleep 0.02; done\nsleep 0.3\nexit 0\n")
                       .arg(test::FakeOpenCodeScenario::scriptPath(), marker).toUtf8());
    launcher.close();
    auto r = runner(QJsonObject{{QStringLiteral("prompt"),
                                 QJsonObject{{QStringLiteral("touch"), marker},
                                             {QStringLiteral("events"), QJsonArray{event(BUSY), event(R"({"type":"message.part.updated","properties":{"sessionID":"ses_fake","part":{"id":"p","messageID":"m","type":"text","text":"Half"}}})")}}}}});
    TurnRecorder turn;
    const auto outcome = runTurn(*r, request(m_chat), &turn);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), QStringLiteral("Harness launch failed: The OpenCode server stopped before the response completed."));
    EXPECT_EQ(turn.lastText(), QStringLiteral("Half"));
    // The program that went on serving is no longer below the ended server; stop it here, unless it
    // has ended already (it shares the server's process group, which the turn's end may have stopped).
    // Only a process that was found: a pid of -1 would send the signal to every process there is.
    const pid_t serving = servers().first().second;
    if (serving > 1) {
        ::kill(serving, SIGKILL);
        EXPECT_TRUE(waitUntilGone(serving));
    }
}

// Three chats, each with one turn 1 s apart. Once the third server is idle, the first chat's
// server, the least recently used, is stopped and the other two keep running.
TEST_F(ServerTurnTest, OnlyTheTwoMostRecentlyUsedIdleServersStay)
{
    auto r = runner();
    const QUuid chats[] = {QUuid::createUuid(), QUuid::createUuid(), QUuid::createUuid()};
    for (const QUuid& chat : chats) {
        ASSERT_TRUE(runTurn(*r, request(chat)).has_value());
        m_clock->advance(1s);
    }
    ASSERT_EQ(servers().size(), 3);
    EXPECT_EQ(servers()[0].first, chatFolder(chats[0]));
    EXPECT_TRUE(waitUntilGone(servers()[0].second)) << "the oldest idle server is stopped";
    EXPECT_TRUE(test::processIsLive(servers()[1].second));
    EXPECT_TRUE(test::processIsLive(servers()[2].second));
}

TEST_F(ServerTurnTest, ChangedConfigurationStartsANewServer)
{
    const QString config = m_home.filePath(QStringLiteral(".config/opencode"));
    ASSERT_TRUE(QDir().mkpath(config));
    // Truncates so each write replaces the whole file, which changes its modification time.
    auto write = [&](const QByteArray& text) {
        QFile file(config + QStringLiteral("/opencode.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    };
    write(R"({"model":"fake/one"})");
    auto r = runner();
    ASSERT_TRUE(runTurn(*r, request(m_chat)).has_value());
    ASSERT_EQ(servers().size(), 1);
    // Keeps the second write's modification time distinct from the first, so the configuration
    // counts as changed.
    std::this_thread::sleep_for(20ms); // a later modification time
    write(R"({"model":"fake/two"})");
    ASSERT_TRUE(runTurn(*r, request(m_chat)).has_value());
    ASSERT_EQ(servers().size(), 2);
    EXPECT_TRUE(waitUntilGone(servers()[0].second));
    EXPECT_TRUE(test::processIsLive(servers()[1].second));
}

TEST_F(ServerTurnTest, CancelAndShutdownStopTheServer)
{
    // The scenario sends only BUSY, so the turn stays open until it is cancelled.
    auto r = runner(QJsonObject{{QStringLiteral("prompt"), QJsonObject{{QStringLiteral("events"), QJsonArray{event(BUSY)}}}}});
    TurnRecorder turn;
    r->run(request(m_chat), turn.events(), turn.completion());
    // Cancels only after the session event, so the server is running and the turn is under way.
    ASSERT_TRUE(turn.waitForEvent(HarnessEvent::Kind::session, QStringLiteral("ses_fake")));
    r->cancel(m_chat);
    const auto outcome = turn.outcome();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().isCancelled());
    EXPECT_TRUE(waitUntilGone(servers().first().second));

    // An idle server is stopped by shutdown.
    auto idle = runner();
    ASSERT_TRUE(runTurn(*idle, request(m_chat)).has_value());
    // last() takes the newest start, the server of this second runner.
    const pid_t pid = servers().last().second;
    EXPECT_TRUE(test::processIsLive(pid));
    idle->shutdown();
    EXPECT_TRUE(waitUntilGone(pid));
}

TEST_F(ServerTurnTest, SilentServerTurnIsStoppedByTheWatchdog)
{
    // Up to 600 steps of 500 ms make 300 s of clock time, enough for the 300-second silence
    // reported in the message; the loop ends early once the completion arrives.
    auto r = runner(QJsonObject{{QStringLiteral("prompt"), QJsonObject{{QStringLiteral("events"), QJsonArray{event(BUSY)}}}}},
                    HarnessTimeoutPolicy{300s, 300s, 900s, 1800s, 500ms});
    TurnRecorder turn;
    r->run(request(m_chat), turn.events(), turn.completion());
    ASSERT_TRUE(turn.waitForEvent(HarnessEvent::Kind::session, QStringLiteral("ses_fake")));
    for (int i = 0; i < 600 && turn.completions() == 0; ++i)
        m_clock->advance(500ms);
    const auto outcome = turn.outcome();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(),
              QStringLiteral("OpenCode stopped after 300 seconds without new activity (thinking). Any partial response has been kept. "
                             "You can retry or select another model."));
    EXPECT_TRUE(waitUntilGone(servers().first().second));
}

// The server object on its own, started without a sandbox.
class ManagedServerTest : public testing::Test {
protected:
    // Starts the scenario's process in m_folder with the password "pw". A failed launch is
    // reported by the EXPECT and returns nullptr, so the callers' ASSERT_TRUE(server) stops the
    // test.
    std::shared_ptr<OpenCodeManagedServer> launch(const QJsonObject& scenario)
    {
        m_scenario = std::make_unique<test::FakeOpenCodeScenario>(scenario);
        auto server = OpenCodeManagedServer::launch(m_scenario->process(m_folder.path(), QStringLiteral("pw")), QStringLiteral("pw"),
                                                    Clock::system()->now());
        EXPECT_TRUE(server.has_value());
        return server ? *server : nullptr;
    }
    // SIGKILL and then wait, so the process is reaped before the next case launches another.
    void stop(const std::shared_ptr<OpenCodeManagedServer>& server)
    {
        server->process()->sendSignal(SIGKILL);
        server->process()->wait();
    }

    QTemporaryDir m_folder;
    std::unique_ptr<test::FakeOpenCodeScenario> m_scenario;
};

// The scenario prints its listening line on stdout, on stderr, or split over several writes, and
// the port must be found in every case.
TEST_F(ManagedServerTest, FindsThePortOnEitherStreamEvenWhenSplit)
{
    for (const char* where : {"stdout", "stderr", "split"}) {
        auto server = launch(QJsonObject{{QStringLiteral("address"), QLatin1String(where)}});
        ASSERT_TRUE(server);
        std::promise<int64_t> ready;
        server->attach([&](int64_t port) { ready.set_value(port); }, {});
        auto future = ready.get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << where;
        const int64_t port = future.get();
        EXPECT_GT(port, 0) << where;
        EXPECT_EQ(server->port(), port);

        // A later attach (a reused server) hears of the port at once.
        std::optional<int64_t> again;
        // The callback runs during attach itself, so again is set before the next line reads it.
        server->attach([&](int64_t p) { again = p; }, {});
        EXPECT_EQ(again, port);
        server->detach(Clock::system()->now());
        stop(server);
    }
}

TEST_F(ManagedServerTest, KeepsTheLast256KiBOfStandardErrorAndReportsItsEnd)
{
    // 300000 characters of stderr before the listening line exceed stderrLimit, so only the tail
    // is kept, and it must end with that line.
    auto server = launch(QJsonObject{{QStringLiteral("stderr"), 300000}, {QStringLiteral("address"), QStringLiteral("stderr")}});
    ASSERT_TRUE(server);
    // Waits up to 5 s (500 × 10 ms) for the listening line to be read.
    for (int i = 0; i < 500 && !server->stderrText().contains(QLatin1String("listening")); ++i)
        std::this_thread::sleep_for(10ms);
    const QString text = server->stderrText();
    EXPECT_EQ(text.size(), OpenCodeManagedServer::stderrLimit);
    EXPECT_TRUE(text.endsWith(QStringLiteral("opencode server listening on http://127.0.0.1:%1\n").arg(server->port().value_or(-1))));

    stop(server);
    for (int i = 0; i < 500 && !server->exitCode(); ++i)
        std::this_thread::sleep_for(10ms);
    // Once the process has ended, attach reports only its end, though the port is known.
    bool readyCalled = false;
    std::optional<int32_t> status;
    server->attach([&](int64_t) { readyCalled = true; }, [&](int32_t code) { status = code; });
    EXPECT_FALSE(readyCalled);
    // A process killed by a signal is reported as 128 plus the signal number, for example 128 + 9
    // for SIGKILL.
    EXPECT_EQ(status, 128 + SIGKILL);
}

// The signature joins the working directory, the configuration file with its modification time,
// and auth.json below XDG_DATA_HOME, with "|" between them. For example, 1700000000250 ms gives
// "1700000000.25", and a missing auth.json gives "0.0". The configuration path is canonical, while
// the data path is used as given.
TEST(OpenCodeServerSignature, NamesTheFolderAndTheTimesOfTheConfiguration)
{
    QTemporaryDir root;
    const QString config = root.filePath(QStringLiteral("config"));
    QDir().mkpath(config + QStringLiteral("/opencode"));
    QFile file(config + QStringLiteral("/opencode/opencode.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.setFileTime(QDateTime::fromMSecsSinceEpoch(1700000000250, QTimeZone::utc()), QFileDevice::FileModificationTime));
    file.close();

    HarnessProcess process;
    process.workingDirectory = QStringLiteral("/chat");
    process.environment = EnvironmentMap{{QStringLiteral("XDG_CONFIG_HOME"), config},
                                         {QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data"))}};
    EXPECT_EQ(OpenCodeManagedServer::configurationSignature(process),
              QStringLiteral("/chat|%1/opencode/opencode.json:1700000000.25|%2/opencode/auth.json:0.0")
                  .arg(QFileInfo(config).canonicalFilePath(), root.filePath(QStringLiteral("data"))));

    // Opening for append leaves the content as it is; the time is set back to a whole second,
    // which gives "1700000000.0".
    ASSERT_TRUE(file.open(QIODevice::Append));
    ASSERT_TRUE(file.setFileTime(QDateTime::fromMSecsSinceEpoch(1700000000000, QTimeZone::utc()), QFileDevice::FileModificationTime));
    file.close();
    // Without XDG_DATA_HOME the auth.json part disappears, and without a working directory the
    // signature starts with an empty field.
    process.environment->remove(QStringLiteral("XDG_DATA_HOME"));
    process.workingDirectory.reset();
    EXPECT_EQ(OpenCodeManagedServer::configurationSignature(process),
              QStringLiteral("|%1/opencode/opencode.json:1700000000.0").arg(QFileInfo(config).canonicalFilePath()));
}

} // namespace
