// Publishing a large chat folder: 2,000 files, 200 MB in all.
//
//   build/test/bin/pindrel_bench --benchmark_filter=Workspace
//
// BM_WorkspaceDigestPassVsSha256sum times the content digest of the chat folder (one walk, every
// file read once) and `sha256sum` over the same files in the same iteration; the "ratio" counter is
// digest time / sha256sum time (below 1 means faster than sha256sum).
// BM_WorkspaceRepublishUnchanged times a whole publication of the unchanged folder and counts, in
// "writes", the items of the apps folder whose inode or modification time moved (must stay 0).
#include "platform/Subprocess.h"
#include "workspace/WorkspaceAppPublisher.h"
#include "workspace/WorkspaceLayout.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <memory>
#include <sys/stat.h>

using namespace pindrel;

namespace {

constexpr int kFiles = 2000;
constexpr qint64 kTotalBytes = 200LL * 1000 * 1000;

struct PublishFixture {
    QTemporaryDir dir;
    std::unique_ptr<WorkspaceLayout> layout;
    QUuid chat = QUuid::createUuid();
    QStringList relativeFiles;
    bool ready = false;
    double importSeconds = 0;

    PublishFixture()
    {
        if (!dir.isValid())
            return;
        layout = std::make_unique<WorkspaceLayout>(dir.path());
        layout->createStartupFolders();
        const QString chatFolder = layout->chatFolder(chat);
        QDir().mkpath(chatFolder);

        // Sizes spread from about 20 KB to 180 KB around the 100 KB mean, in 40 folders.
        uint64_t state = 0x9e3779b97f4a7c15ULL;
        auto next = [&state] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return state;
        };
        const qint64 mean = kTotalBytes / kFiles;
        qint64 written = 0;
        QByteArray buffer;
        for (int i = 0; i < kFiles; ++i) {
            QString relative;
            qint64 size;
            if (i == 0) {
                relative = QStringLiteral("index.html");
                size = 4096;
            } else {
                relative = QStringLiteral("assets-%1/file-%2.bin").arg(i % 40, 2, 10, QLatin1Char('0')).arg(i, 4, 10, QLatin1Char('0'));
                size = i == kFiles - 1 ? kTotalBytes - written : mean / 5 + static_cast<qint64>(next() % (mean * 8 / 5));
            }
            buffer.resize(size);
            auto* words = reinterpret_cast<uint64_t*>(buffer.data());
            for (qint64 w = 0; w < size / 8; ++w)
                words[w] = next();
            if (i == 0) {
                const QByteArray head = "<!DOCTYPE html><html><head><title>Bench</title></head><body>";
                buffer = head + QByteArray(size - head.size(), 'x');
            }
            const QString path = chatFolder + QLatin1Char('/') + relative;
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(buffer) != size)
                return;
            written += size;
            relativeFiles.append(relative);
        }
        const auto start = std::chrono::steady_clock::now();
        const auto published = WorkspaceAppPublisher::publish(chat, layout->workspaceFolder());
        importSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ready = published.has_value() && *published == QStringList{QStringLiteral("bench")};
    }
};

PublishFixture& fixture()
{
    static PublishFixture instance;
    return instance;
}

double secondsOf(const std::function<bool()>& work, bool& ok)
{
    const auto start = std::chrono::steady_clock::now();
    ok = work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool runSha256sum(const PublishFixture& f)
{
    SubprocessSpec spec;
    spec.executable = "sha256sum";
    spec.workingDirectory = f.layout->chatFolder(f.chat).toStdString();
    for (const QString& relative : f.relativeFiles)
        spec.arguments.push_back(relative.toStdString());
    spec.captureStderr = false;
    auto process = Subprocess::spawn(spec);
    if (!process)
        return false;
    const std::string output = Subprocess::readAll((*process)->stdoutFd());
    return (*process)->wait().success() && output.size() > static_cast<size_t>(64 * kFiles);
}

// Inode and modification time of everything in the apps folder.
std::map<QString, std::pair<ino_t, int64_t>> appsState(const PublishFixture& f)
{
    std::map<QString, std::pair<ino_t, int64_t>> state;
    QDirIterator it(f.layout->appsFolder(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat status{};
        ::lstat(QFile::encodeName(path).constData(), &status);
        state[path] = {status.st_ino, status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec};
    }
    return state;
}

} // namespace

static void BM_WorkspaceDigestPassVsSha256sum(benchmark::State& state)
{
    PublishFixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError("could not build the 200 MB chat folder");
        return;
    }
    const QString chatFolder = f.layout->chatFolder(f.chat);
    double digestTotal = 0;
    double shaTotal = 0;
    for (auto _ : state) {
        bool digestOk = false;
        bool shaOk = false;
        const double digest = secondsOf([&] { return WorkspaceAppPublisher::contentDigest(chatFolder).has_value(); }, digestOk);
        const double sha = secondsOf([&] { return runSha256sum(f); }, shaOk);
        if (!digestOk || !shaOk) {
            state.SkipWithError("digest or sha256sum failed");
            return;
        }
        state.SetIterationTime(digest);
        digestTotal += digest;
        shaTotal += sha;
    }
    state.SetBytesProcessed(state.iterations() * kTotalBytes);
    state.counters["digest_ms"] = benchmark::Counter(digestTotal * 1000, benchmark::Counter::kAvgIterations);
    state.counters["sha256sum_ms"] = benchmark::Counter(shaTotal * 1000, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = digestTotal / shaTotal;
    state.counters["import_ms"] = f.importSeconds * 1000;
}
BENCHMARK(BM_WorkspaceDigestPassVsSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_WorkspaceRepublishUnchanged(benchmark::State& state)
{
    PublishFixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError("could not build the 200 MB chat folder");
        return;
    }
    const auto before = appsState(f);
    for (auto _ : state) {
        const auto names = WorkspaceAppPublisher::publish(f.chat, f.layout->workspaceFolder());
        if (!names || *names != QStringList{QStringLiteral("bench")}) {
            state.SkipWithError("republishing failed");
            return;
        }
    }
    const auto after = appsState(f);
    int64_t moved = static_cast<int64_t>(after.size() != before.size());
    for (const auto& [path, value] : after) {
        const auto it = before.find(path);
        moved += it == before.end() || it->second != value;
    }
    state.SetBytesProcessed(state.iterations() * kTotalBytes);
    state.counters["writes"] = static_cast<double>(moved);
}
BENCHMARK(BM_WorkspaceRepublishUnchanged)->Unit(benchmark::kMillisecond)->Iterations(5);
