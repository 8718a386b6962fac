// Importing a large file into the Assets library while the page is on screen:
//
//   build/test/bin/pindrel_ui_bench --benchmark_filter=AssetImport
//
// BM_AssetImportResponsiveness imports one file of 1 GB (written once, before timing) and, while the
// copy runs, lets a timer tick every 10 ms on the main thread. It reports how long the import took
// and the longest gap between two ticks: the longest the window did not answer events.
#include "app/PindrelModel.h"
#include "ui/AssetsLibraryView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <memory>

using namespace pindrel;

namespace {

constexpr qint64 kFileBytes = qint64(1) << 30;

// Writes `bytes` of varied content (no holes, nothing the file system could share).
bool writeLargeFile(const QString& path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(4 * 1024 * 1024, Qt::Uninitialized);
    for (qint64 written = 0, round = 0; written < bytes; written += block.size(), ++round) {
        for (qsizetype i = 0; i < block.size(); i += 4096)
            block[i] = char(round + i / 4096);
        if (file.write(block) != block.size())
            return false;
    }
    return true;
}

void BM_AssetImportResponsiveness(benchmark::State& state)
{
    QTemporaryDir folder;
    const QString source = folder.filePath(QStringLiteral("big.bin"));
    if (!writeLargeFile(source, kFileBytes)) {
        state.SkipWithError("could not write the source file");
        return;
    }
    for (auto _ : state) {
        QTemporaryDir support;
        PindrelModelOptions options;
        options.supportFolderOverride = support.path();
        auto model = std::make_unique<PindrelModel>(options);
        AssetsLibraryView library(*model);
        library.resize(1000, 640);
        library.show();
        QApplication::processEvents();

        QEventLoop loop;
        QElapsedTimer sinceTick;
        qint64 longestGapNs = 0;
        QTimer ticker;
        ticker.setInterval(10);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longestGapNs = std::max(longestGapNs, sinceTick.nsecsElapsed());
            sinceTick.restart();
        });
        bool succeeded = false;
        QObject::connect(&library, &AssetsLibraryView::importFinished, [&](bool ok) {
            succeeded = ok;
            loop.quit();
        });
        QElapsedTimer took;
        took.start();
        sinceTick.start();
        ticker.start();
        if (!library.importPaths({source})) {
            state.SkipWithError("the import did not start");
            return;
        }
        loop.exec();
        ticker.stop();
        const double seconds = double(took.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        if (!succeeded) {
            state.SkipWithError("the import failed");
            return;
        }
        state.counters["import_s"] = seconds;
        state.counters["longest_gap_ms"] = double(longestGapNs) / 1e6;
        state.counters["MB_per_s"] = double(kFileBytes) / 1e6 / seconds;
    }
}
BENCHMARK(BM_AssetImportResponsiveness)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
