// The real OpenCode CLI (npm opencode-ai) in its server mode, run through the runner with its real
// process builder and sandbox, its isolated home seeded from a user home whose configuration points
// at the scripted model provider on 127.0.0.1.
#include "support/TurnRecorder.h"
#include "harness/HarnessRunner.h"
#include "support/ChildProcessGuard.h"
#include "support/FakeModelProvider.h"
#include "support/TestPaths.h"
#include "workspace/WorkspaceLayout.h"
#include "workspace/WorkspaceWriterCoordinator.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <thread>

using namespace pindrel;
using namespace std::chrono_literals;
using pindrel::test::TurnRecorder;

namespace {

// Path to the CLI launcher among the test peers, fixed at build time from the source folder.
const QString kOpenCode = QStringLiteral(PINDREL_SOURCE_DIR "/Tests/peers/node_modules/.bin/opencode");

// The live children of this process that were not in `before`.
std::vector<pid_t> newChildren(const std::vector<pid_t>& before)
{
    std::vector<pid_t> pids;
    for (pid_t pid : test::liveChildren()) {
        if (std::find(before.begin(), before.end(), pid) == before.end())
            pids.push_back(pid);
    }
    // The pids are sorted so that two snapshots compare equal as vectors; the server-reuse check
    // after the second turn depends on this.
    std::sort(pids.begin(), pids.end());
    return pids;
}

QByteArrayList environmentOf(pid_t pid)
{
    // The process environment is read from /proc as NUL-separated `NAME=value` entries. An
    // unreadable file gives an empty list, so the later `contains` checks fail instead of passing.
    QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().split('\0');
}

// Whichever way a test returns, its turns have ended and its runner's servers are stopped: a turn that
// outlived a failed test would leave `opencode serve` running.
struct EndsItsTurns {
    // The runner is held by reference, so resetting it here also clears the test's own pointer. If
    // the test reset the runner first, the destructor does nothing.
    std::shared_ptr<HarnessRunner>& runner;
    std::vector<TurnRecorder*> turns;

    ~EndsItsTurns()
    {
        if (!runner)
            return;
        // Shutdown comes before the waits, so each recorder waits on a turn that has been ended
        // rather than one still running.
        runner->shutdown();
        for (TurnRecorder* turn : turns)
            turn->waitUntilCompleted();
        runner.reset();
    }
};

TEST(OpenCodeServe, RealServerRunsTurnsAndIsReusedByTheChat)
{
    ASSERT_TRUE(QFileInfo(kOpenCode).isExecutable()) << "scripts/setup installs the test peers: " << kOpenCode.toStdString();
    test::FakeModelProvider provider;
    ASSERT_TRUE(provider.isRunning());

    QTemporaryDir home, support;
    const QString bin = home.filePath(QStringLiteral(".opencode/bin"));
    ASSERT_TRUE(QDir().mkpath(bin));
    // The CLI is placed where the builder looks for it in the seeded home. The link points at the
    // launcher's canonical path, not at another link.
    ASSERT_TRUE(QFile::link(QFileInfo(kOpenCode).canonicalFilePath(), bin + QStringLiteral("/opencode")));
    const QString config = home.filePath(QStringLiteral(".config/opencode"));
    ASSERT_TRUE(QDir().mkpath(config));
    QFile file(config + QStringLiteral("/opencode.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The configuration makes the scripted provider, reached through the compatible SDK package at
    // its base URL, the only enabled provider. Its model is the default and is declared with
    // reasoning and tool calls.
    file.write(QStringLiteral(R"({"$schema":"https://opencode.ai/config.json","model":"fake/fake-model","enabled_providers":["fake"],)"
                              R"("provider":{"fake":{"npm":"@ai-sdk/openai-compatible","name":"Fake",)"
                              R"("options":{"baseURL":"%1/v1","apiKey":"fake-key"},)"
                              R"("models":{"fake-model":{"name":"Fake Model","reasoning":true,"tool_call":true}}}}})")
                   .arg(provider.baseURL())
                   .toUtf8());
    file.close();

    WorkspaceWriterCoordinator coordinator;
    HarnessRunner::Options options;
    options.coordinator = &coordinator;
    options.builder.homeFolder = home.path();
    options.builder.sandboxExecutable = test::builtProgram(QStringLiteral("pindrel-sandbox"));
    // The test starts from the application's own environment and adds the switches below on top of
    // it.
    EnvironmentMap environment = applicationEnvironment();
    // OpenCode's own switches that keep it from looking anything up outside.
    for (const char* name : {"OPENCODE_DISABLE_AUTOUPDATE", "OPENCODE_DISABLE_MODELS_FETCH", "OPENCODE_DISABLE_LSP_DOWNLOAD",
                             "OPENCODE_DISABLE_DEFAULT_PLUGINS"})
        environment.insert(QLatin1String(name), QStringLiteral("1"));
    options.builder.applicationEnvironment = environment;
    auto runner = HarnessRunner::create(std::move(options));
    TurnRecorder first(240);
    TurnRecorder second(240);
    // `ending` is declared after the recorders and the runner, so it is destroyed before them and
    // still has live recorders to wait on.
    EndsItsTurns ending{runner, {&first, &second}};

    const QUuid chat = QUuid::createUuid();
    HarnessRunRequest request;
    request.chatID = chat;
    request.harness = HarnessKind::openCode;
    request.prompt = QStringLiteral("Create a tiny HTML page in index.html. (PROMPT-TURN-1)");
    request.workspaceFolder = WorkspaceLayout(support.path()).workspaceFolder();
    request.supportFolder = support.path();

    // The snapshot is taken before the first run, so the server started by that run is the only
    // new child.
    const std::vector<pid_t> before = test::liveChildren();
    runner->run(request, first.events(), first.completion());
    const auto outcome = first.outcome();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message().toStdString();
    EXPECT_EQ(outcome->text, QStringLiteral("Done."));
    ASSERT_TRUE(outcome->nativeSessionID.has_value());
    EXPECT_TRUE(outcome->nativeSessionID->startsWith(QLatin1String("ses_")));
    bool wrote = false;
    // Any completed `write` activity counts; the turn may also have other tool activities.
    for (const HarnessToolActivity& tool : first.tools())
        wrote = wrote || (tool.name == QStringLiteral("write") && tool.status == HarnessToolStatus::completed);
    EXPECT_TRUE(wrote);
    const QString page = WorkspaceLayout(support.path()).chatFolder(chat) + QStringLiteral("/index.html");
    EXPECT_TRUE(QFile::exists(page));
    // Exactly one new child is still alive after the finished turn, so the server outlives its
    // turn and is kept for the chat.
    const std::vector<pid_t> servers = newChildren(before);
    ASSERT_EQ(servers.size(), 1u) << "one server process";
    const QByteArrayList serverEnvironment = environmentOf(servers.front());
    EXPECT_TRUE(serverEnvironment.contains("OPENCODE_DISABLE_MODELS_FETCH=1"));
    // The username is not among the test's additions, so the runner's process setup must have
    // placed it there.
    EXPECT_TRUE(serverEnvironment.contains("OPENCODE_SERVER_USERNAME=opencode"));

    // The chat's next turn continues the session on the same server.
    request.prompt = QStringLiteral("Now change the heading of index.html. (PROMPT-TURN-2)");
    // Passing the first turn's session ID makes the runner continue that session on the server.
    request.nativeSessionID = outcome->nativeSessionID;
    runner->run(request, second.events(), second.completion());
    const auto next = second.outcome();
    ASSERT_TRUE(next.has_value()) << next.error().message().toStdString();
    EXPECT_EQ(next->text, QStringLiteral("Done."));
    EXPECT_EQ(next->nativeSessionID, outcome->nativeSessionID);
    // The sorted list of new children is the same as after the first turn, so the server was
    // reused, not replaced.
    EXPECT_EQ(newChildren(before), servers) << "no new server process was started";

    // Because the runner is reset here, the destructor of `ending` later finds a null pointer and
    // returns at once.
    runner.reset(); // stops the server
    // Polls up to 250 × 20 ms, about 5 s, for the server to exit.
    for (int i = 0; i < 250 && !newChildren(before).empty(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(newChildren(before).empty());
}

} // namespace
