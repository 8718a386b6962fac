// Start-up: from starting the program to its main window's first paint, as a whole process.
//
//   xvfb-run -a build/test/bin/pindrel_bench --benchmark_filter=FirstPaint
//
// BM_FirstPaint starts the real program (built as pindrel_first_paint, which ends itself right
// after the first paint of its main window) on a support folder with a dozen chats and waits for it
// to end. BM_FirstPaintBareWindow does the same with an empty Widgets window in a program that links
// nothing but Qt Widgets: the floor set by Qt and the display server. Needs a display.
#include "platform/Subprocess.h"
#include "support/SampleChats.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

using namespace pindrel;

namespace {

std::vector<std::string> environmentWith(const QString& home)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable(*entry);
        if (variable.starts_with("XDG_DATA_HOME=") || variable.starts_with("XDG_CONFIG_HOME=")
            || variable.starts_with("QT_QPA_PLATFORM="))
            continue;
        environment.push_back(variable);
    }
    environment.push_back("XDG_DATA_HOME=" + (home + QStringLiteral("/data")).toStdString());
    environment.push_back("XDG_CONFIG_HOME=" + (home + QStringLiteral("/config")).toStdString());
    // Chromium's own sandbox refuses to run as root.
    environment.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
    return environment;
}

void timeProgram(benchmark::State& state, const char* program, bool withChats)
{
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs a display (run under xvfb-run)");
        return;
    }
    QTemporaryDir home;
    const QString support = home.path() + QStringLiteral("/data/Pindrel");
    QDir().mkpath(support);
    QDir().mkpath(home.path() + QStringLiteral("/config"));
    if (withChats && !test::writeSampleState(support, Timestamp::fromSystemTime(std::chrono::system_clock::now()))) {
        state.SkipWithError("cannot write the sample chats");
        return;
    }
    SubprocessSpec spec;
    spec.executable = (QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(program)).toStdString();
    spec.environment = environmentWith(home.path());
    spec.captureStdout = false;
    spec.captureStderr = false;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto child = Subprocess::spawn(spec);
        if (!child) {
            state.SkipWithError(child.error().message().toStdString().c_str());
            return;
        }
        const ExitStatus status = (*child)->wait();
        const auto ended = std::chrono::steady_clock::now();
        if (!status.success()) {
            state.SkipWithError("the program did not end cleanly");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(ended - started).count());
    }
}

void BM_FirstPaint(benchmark::State& state)
{
    timeProgram(state, "pindrel_first_paint", true);
}
BENCHMARK(BM_FirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_FirstPaintBareWindow(benchmark::State& state)
{
    timeProgram(state, "pindrel_first_paint_bare", false);
}
BENCHMARK(BM_FirstPaintBareWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
