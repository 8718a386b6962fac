// The app preview with a warm web engine (one page already shown, so the engine's start is not
// counted):
//
//   xvfb-run -a build/test/bin/pindrel_ui_bench
//
// BM_AppPreviewFirstPaint selects another app in the Apps library and times until the new preview's
// page has drawn its first frame: the page reports its second animation frame back to the
// application (its title changes), which comes only after the first one was drawn. Every selection
// makes a fresh pane, web view and profile, as selecting an app with another modification time does.
//
// BM_AppPreviewMemory opens previews side by side, one after another, each loaded and drawn, and
// reports what each one after the first adds to the proportional memory (PSS) of this process and
// every process it started (the web engine's page processes).
#include "app/PindrelModel.h"
#include "ui/AppPreviewPane.h"
#include "ui/AppsLibraryView.h"
#include "ui/LocalAppWebView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QWebEnginePage>

#include <chrono>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace pindrel;

namespace {

constexpr int kApps = 24;
constexpr auto kLimit = std::chrono::seconds(60);

// A small game page, as harnesses leave them, that titles itself "painted" after drawing.
const QByteArray kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>app</title>
<style>body { margin: 0; background: #0f172a; color: #e2e8f0; font: 15px sans-serif; }</style></head>
<body><h1>Score <span id="score">0</span></h1><canvas id="game" width="480" height="360"></canvas>
<script>
  const context = document.getElementById('game').getContext('2d');
  for (let i = 0; i < 60; i++) { context.fillStyle = `hsl(${i * 6}, 80%, 55%)`; context.fillRect((i % 10) * 48, Math.floor(i / 10) * 22, 44, 18); }
  requestAnimationFrame(() => requestAnimationFrame(() => { document.title = 'painted'; }));
</script></body></html>
)";

// A support folder with `kApps` published apps, each changed at another moment.
struct Workspace {
    QTemporaryDir folder;
    std::unique_ptr<PindrelModel> model;

    Workspace()
    {
        const QString apps = folder.path() + QStringLiteral("/workspace/apps");
        for (int i = 0; i < kApps; ++i) {
            const QString app = apps + QStringLiteral("/game-%1").arg(i);
            QDir().mkpath(app);
            QFile page(app + QStringLiteral("/index.html"));
            if (page.open(QIODevice::WriteOnly))
                page.write(kPage);
            page.close();
            const timespec times[2] = {{1577836800 + i, 0}, {1577836800 + i, 0}};
            ::utimensat(AT_FDCWD, QFile::encodeName(page.fileName()).constData(), times, 0);
            ::utimensat(AT_FDCWD, QFile::encodeName(app).constData(), times, 0);
        }
        PindrelModel::Options options;
        options.supportFolderOverride = folder.path();
        options.arguments = QStringList{QStringLiteral("pindrel")};
        model = std::make_unique<PindrelModel>(std::move(options));
    }
};

bool waitUntil(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

bool painted(const AppPreviewPane* pane)
{
    return pane && pane->webView() && pane->webView()->page()->title() == QLatin1String("painted");
}

void BM_AppPreviewFirstPaint(benchmark::State& state)
{
    Workspace workspace;
    AppsLibraryView library(*workspace.model);
    library.resize(1180, 760);
    library.show();
    // Warm the engine with a first preview.
    if (!waitUntil([&] { return painted(library.previewPane()); })) {
        state.SkipWithError("the first preview did not paint");
        return;
    }
    int next = 0;
    for (auto _ : state) {
        next = (next + 1) % kApps;
        const auto started = std::chrono::steady_clock::now();
        workspace.model->setSelectedAppID(QStringLiteral("game-%1").arg(next));
        if (!waitUntil([&] { return painted(library.previewPane()); })) {
            state.SkipWithError("a preview did not paint");
            return;
        }
        const auto ended = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(ended - started).count());
        // Let the previous pane go, as it would between two clicks.
        QApplication::processEvents();
    }
}
BENCHMARK(BM_AppPreviewFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The proportional set size of a process, in kibibytes (0 when it cannot be read).
long long pssKiB(pid_t pid)
{
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : rollup.readAll().split('\n')) {
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

// This process and all its descendants.
long long treePssKiB()
{
    QHash<pid_t, pid_t> parents;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const pid_t pid = entry.toInt(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            parents.insert(pid, fields[1].toInt());
    }
    const pid_t self = ::getpid();
    long long total = 0;
    for (auto it = parents.cbegin(); it != parents.cend(); ++it) {
        pid_t ancestor = it.key();
        while (ancestor > 1 && ancestor != self)
            ancestor = parents.value(ancestor, 0);
        if (ancestor == self)
            total += pssKiB(it.key());
    }
    return total;
}

void BM_AppPreviewMemory(benchmark::State& state)
{
    const int previews = static_cast<int>(state.range(0));
    Workspace workspace;
    for (auto _ : state) {
        std::vector<std::unique_ptr<AppPreviewPane>> panes;
        std::vector<long long> after;
        for (int i = 0; i < previews; ++i) {
            const WorkspaceAppDescriptor& app = workspace.model->workspaceApps().at(i);
            auto pane = std::make_unique<AppPreviewPane>(*workspace.model, app, true);
            pane->resize(720, 600);
            pane->show();
            if (!waitUntil([&] { return painted(pane.get()); })) {
                state.SkipWithError("a preview did not paint");
                return;
            }
            panes.push_back(std::move(pane));
            // Let the page processes settle before reading.
            const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            waitUntil([&] { return std::chrono::steady_clock::now() > settle; });
            after.push_back(treePssKiB());
        }
        state.counters["with_one_preview_MiB"] = after.front() / 1024.0;
        state.counters["per_extra_preview_MiB"] = (after.back() - after.front()) / 1024.0 / (previews - 1);
        panes.clear();
        QApplication::processEvents();
    }
}
BENCHMARK(BM_AppPreviewMemory)->Arg(6)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
