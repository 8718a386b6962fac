// The main() of the benchmarks that need the views and a web engine: a QApplication (on the
// offscreen platform when there is no display) with the app scheme known to the engine.
#include "ui/LocalAppScheme.h"
#include "ui/WebEngineGraphics.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Chromium's own sandbox refuses to run as root.
    if (::geteuid() == 0)
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    // As the program does: the engine's OpenGL context is set up before the application object.
    pindrel::WebEngineGraphics::defer();
    pindrel::LocalAppScheme::registerScheme();
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
