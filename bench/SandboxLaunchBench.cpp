// What the sandbox costs a run at launch: /bin/true started directly with posix_spawn, against the
// same program started through pindrel-sandbox (the namespace with Landlock inside it, and Landlock
// alone), each waited for until it has exited.
#include "harness/SandboxProfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

using namespace pindrel;

namespace {

void spawnAndWait(benchmark::State& state, std::vector<std::string> argv, const std::vector<std::string>& extraEnvironment)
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
        pid_t pid = -1;
        if (::posix_spawn(&pid, arguments[0], nullptr, nullptr, arguments.data(), variables.data()) != 0) {
            state.SkipWithError("posix_spawn failed");
            return;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the program failed");
            return;
        }
    }
}

std::vector<std::string> throughHelper(const QTemporaryDir& roots)
{
    const QString helper = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("pindrel-sandbox"));
    // A profile like a run's: four roots.
    QStringList folders;
    for (const char* name : {"chat", "apps", "assets", "harness"}) {
        folders.append(roots.filePath(QLatin1String(name)));
        QDir().mkpath(folders.last());
    }
    return {QFile::encodeName(helper).toStdString(), "-p", sandboxProfile(folders).toStdString(), "/bin/true"};
}

} // namespace

static void BM_LaunchDirect(benchmark::State& state)
{
    spawnAndWait(state, {"/bin/true"}, {});
}
BENCHMARK(BM_LaunchDirect)->Unit(benchmark::kMillisecond);

static void BM_LaunchThroughSandbox(benchmark::State& state)
{
    QTemporaryDir roots;
    spawnAndWait(state, throughHelper(roots), {});
}
BENCHMARK(BM_LaunchThroughSandbox)->Unit(benchmark::kMillisecond);

static void BM_LaunchThroughSandboxLandlockAlone(benchmark::State& state)
{
    QTemporaryDir roots;
    spawnAndWait(state, throughHelper(roots), {"PINDREL_SANDBOX_BWRAP="});
}
BENCHMARK(BM_LaunchThroughSandboxLandlockAlone)->Unit(benchmark::kMillisecond);
