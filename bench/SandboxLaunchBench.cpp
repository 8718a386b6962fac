// What the sandbox costs a run at launch: a program started directly with posix_spawn, against the
// same program started through pindrel-sandbox (the namespace with Landlock inside it, and Landlock
// alone). Timed until the program's first output arrives, which is when a run's own work begins;
// reaping it afterwards (where the namespace is torn down) is timed separately as "_UntilReaped".
//
// Two floors in the same run tell the helper's own cost from what it stands on:
// - BM_LaunchThroughStaticExec: a statically linked wrapper that only execs the program, the least any
//   wrapper costs; against BM_LaunchThroughSandboxLandlockAlone.
// - BM_LaunchThroughBwrapAlone: bubblewrap with the helper's namespace arguments running the program
//   itself; against BM_LaunchThroughSandbox (where the helper starts twice, outside and inside).
#include "harness/SandboxProfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

using namespace pindrel;

namespace {

void spawnAndWait(benchmark::State& state, std::vector<std::string> argv, const std::vector<std::string>& extraEnvironment,
                  bool untilReaped)
{
    std::vector<std::string> environment;
    for (char** item = environ; *item != nullptr; ++item)
        environment.emplace_back(*item);
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> arguments, variables;
    for (std::string& item : argv)
        arguments.push_back(item.data());
    arguments.push_back(nullptr);
    for (std::string& item : environment)
        variables.push_back(item.data());
    variables.push_back(nullptr);
    for (auto _ : state) {
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe2 failed");
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(), variables.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        char byte = 0;
        const bool started = rc == 0 && ::read(output[0], &byte, 1) == 1;
        if (!untilReaped)
            state.PauseTiming();
        int status = 0;
        if (rc == 0)
            ::waitpid(pid, &status, 0);
        ::close(output[0]);
        if (!untilReaped)
            state.ResumeTiming();
        if (!started || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the program failed");
            return;
        }
    }
}

std::string besideBenchmark(const char* name)
{
    return QFile::encodeName(QDir(QCoreApplication::applicationDirPath()).filePath(QLatin1String(name))).toStdString();
}

// The writable folders of a run: four roots.
QStringList runRoots(const QTemporaryDir& roots)
{
    QStringList folders;
    for (const char* name : {"chat", "apps", "assets", "harness"}) {
        folders.append(roots.filePath(QLatin1String(name)));
        QDir().mkpath(folders.last());
    }
    return folders;
}

std::vector<std::string> throughHelper(const QTemporaryDir& roots)
{
    return {besideBenchmark("pindrel-sandbox"), "-p", sandboxProfile(runRoots(roots)).toStdString(), "/bin/echo", "x"};
}

} // namespace

static void BM_LaunchDirect(benchmark::State& state)
{
    spawnAndWait(state, {"/bin/echo", "x"}, {}, state.range(0) != 0);
}
BENCHMARK(BM_LaunchDirect)->Unit(benchmark::kMillisecond)->ArgName("UntilReaped")->Arg(0)->Arg(1)->UseRealTime();

static void BM_LaunchThroughSandbox(benchmark::State& state)
{
    QTemporaryDir roots;
    spawnAndWait(state, throughHelper(roots), {}, state.range(0) != 0);
}
BENCHMARK(BM_LaunchThroughSandbox)->Unit(benchmark::kMillisecond)->ArgName("UntilReaped")->Arg(0)->Arg(1)->UseRealTime();

static void BM_LaunchThroughSandboxLandlockAlone(benchmark::State& state)
{
    QTemporaryDir roots;
    spawnAndWait(state, throughHelper(roots), {"PINDREL_SANDBOX_BWRAP="}, state.range(0) != 0);
}
BENCHMARK(BM_LaunchThroughSandboxLandlockAlone)->Unit(benchmark::kMillisecond)->ArgName("UntilReaped")->Arg(0)->Arg(1)->UseRealTime();

static void BM_LaunchThroughStaticExec(benchmark::State& state)
{
    spawnAndWait(state, {besideBenchmark("pindrel_static_exec"), "/bin/echo", "x"}, {}, state.range(0) != 0);
}
BENCHMARK(BM_LaunchThroughStaticExec)->Unit(benchmark::kMillisecond)->ArgName("UntilReaped")->Arg(0)->Arg(1)->UseRealTime();

static void BM_LaunchThroughBwrapAlone(benchmark::State& state)
{
    if (::access("/usr/bin/bwrap", X_OK) != 0) {
        state.SkipWithError("no /usr/bin/bwrap");
        return;
    }
    QTemporaryDir roots;
    std::vector<std::string> argv = {"/usr/bin/bwrap", "--die-with-parent", "--unshare-pid", "--new-session", "--ro-bind", "/", "/",
                                     "--dev", "/dev", "--proc", "/proc"};
    for (const QString& folder : runRoots(roots))
        argv.insert(argv.end(), {"--bind", QFile::encodeName(folder).toStdString(), QFile::encodeName(folder).toStdString()});
    argv.insert(argv.end(), {"--", "/bin/echo", "x"});
    spawnAndWait(state, std::move(argv), {}, state.range(0) != 0);
}
BENCHMARK(BM_LaunchThroughBwrapAlone)->Unit(benchmark::kMillisecond)->ArgName("UntilReaped")->Arg(0)->Arg(1)->UseRealTime();
