// Publishing apps: the first publication of a large app against `cp -r`, republishing it unchanged
// against the digest pass, and the digest pass against `openssl dgst -sha256`.
//
//   build/test/bin/pindrel_bench --benchmark_filter=Workspace
//
// Every figure is the median over the iterations (a shared machine makes the mean jumpy).
//
// BM_WorkspaceFirstPublicationVsCp: a chat folder of 2,005 files, 28.5 MB in 41 folders. Each
// iteration publishes it as a new app (the previous copy removed first) and copies it with `cp -r`
// in the same iteration; "ratio_cp" is publication time / `cp -r` time. A publication makes its copy
// durable before it swaps it in, which `cp -r` does not, so "ratio_cp_sync" compares it with
// `cp -r` followed by `sync -f` of the copy. "publish_cpu_ms" and "cp_cpu_ms" are the CPU times
// (user and system) of the two, which other load on a shared machine disturbs less. Dirty data is
// flushed (untimed) before each timed step, so neither pays for the other's writes.
// BM_WorkspaceRepublishUnchanged: a whole publication of the same folder, unchanged, against the
// digest pass over it (contentDigest) in the same iteration: "ratio" is republish / digest. "writes"
// counts the items of the apps folder whose inode or modification time moved (must stay 0).
// BM_WorkspaceDigestPassVsOpenssl: the digest of a chat folder of 2,000 files, 200 MB, against
// `openssl dgst -sha256` over the same files (and `sha256sum`, a softer yardstick: Debian's build
// has no SHA extensions); "ratio" is digest / openssl.
#include "platform/FileTree.h"
#include "platform/Subprocess.h"
#include "workspace/WorkspaceAppPublisher.h"
#include "workspace/WorkspaceLayout.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace pindrel;

namespace {

struct Xorshift {
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    uint64_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    double unit() { return static_cast<double>(next() >> 11) / static_cast<double>(1ULL << 53); }
};

// A chat folder with one app: "index.html" and `files` - 1 other files in 40 folders (some nested),
// `totalBytes` in all, sizes spread over two orders of magnitude as in a game with sprites and sounds.
struct ChatFixture {
    QTemporaryDir dir;
    std::unique_ptr<WorkspaceLayout> layout;
    QUuid chat = QUuid::createUuid();
    QStringList relativeFiles;
    qint64 totalBytes = 0;
    bool ready = false;

    ChatFixture(int files, qint64 bytes)
    {
        if (!dir.isValid())
            return;
        layout = std::make_unique<WorkspaceLayout>(dir.path());
        layout->createStartupFolders();
        const QString chatFolder = layout->chatFolder(chat);
        Xorshift random;
        // Log-uniform weights, scaled to the total.
        std::vector<double> weights(static_cast<size_t>(files - 1));
        double sum = 0;
        for (double& w : weights) {
            w = std::exp(random.unit() * std::log(100.0));
            sum += w;
        }
        const QByteArray head = "<!DOCTYPE html><html><head><title>Bench</title></head><body>";
        QByteArray buffer;
        for (int i = 0; i < files; ++i) {
            QString relative;
            qint64 size;
            if (i == 0) {
                relative = QStringLiteral("index.html");
                size = 4096;
            } else {
                const int folder = i % 40;
                relative = folder < 30 ? QStringLiteral("assets-%1/file-%2.bin").arg(folder, 2, 10, QLatin1Char('0')).arg(i, 4, 10, QLatin1Char('0'))
                                       : QStringLiteral("levels/pack-%1/file-%2.bin").arg(folder, 2, 10, QLatin1Char('0')).arg(i, 4, 10, QLatin1Char('0'));
                size = std::max<qint64>(1, static_cast<qint64>(weights[static_cast<size_t>(i - 1)] / sum * static_cast<double>(bytes - 4096)));
            }
            buffer.resize(size);
            auto* words = reinterpret_cast<uint64_t*>(buffer.data());
            for (qint64 w = 0; w < size / 8; ++w)
                words[w] = random.next();
            if (i == 0)
                buffer = head + QByteArray(size - head.size(), 'x');
            const QString path = chatFolder + QLatin1Char('/') + relative;
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(buffer) != size)
                return;
            totalBytes += size;
            relativeFiles.append(relative);
        }
        ::sync();
        ready = true;
    }

    QString chatFolder() const { return layout->chatFolder(chat); }
};

ChatFixture& appFixture()
{
    static ChatFixture instance(2005, 28500LL * 1000);
    return instance;
}

ChatFixture& largeFixture()
{
    static ChatFixture instance(2000, 200LL * 1000 * 1000);
    return instance;
}

// The middle of a set of timings: steadier than the mean on a machine that others share.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// CPU seconds (user and system) used so far by this process or by its waited-for children.
double cpuSeconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double secondsOf(const std::function<bool()>& work, bool& ok)
{
    const auto start = std::chrono::steady_clock::now();
    ok = work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool runTool(const std::string& executable, const std::vector<std::string>& arguments, const QString& workingDirectory,
             size_t minimumOutput = 0)
{
    SubprocessSpec spec;
    spec.executable = executable;
    spec.arguments = arguments;
    spec.workingDirectory = workingDirectory.toStdString();
    spec.captureStderr = false;
    auto process = Subprocess::spawn(spec);
    if (!process)
        return false;
    const std::string output = Subprocess::readAll((*process)->stdoutFd());
    return (*process)->wait().success() && output.size() >= minimumOutput;
}

std::vector<std::string> fileArguments(const ChatFixture& f)
{
    std::vector<std::string> arguments;
    for (const QString& relative : f.relativeFiles)
        arguments.push_back(relative.toStdString());
    return arguments;
}

// Inode and modification time of everything in the apps folder.
std::map<QString, std::pair<ino_t, int64_t>> appsState(const ChatFixture& f)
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

static void BM_WorkspaceFirstPublicationVsCp(benchmark::State& state)
{
    ChatFixture& f = appFixture();
    if (!f.ready) {
        state.SkipWithError("could not build the chat folder");
        return;
    }
    const QString copy = f.dir.filePath(QStringLiteral("cp-copy"));
    const QString app = f.layout->appsFolder() + QStringLiteral("/bench");
    std::vector<double> publishTimes;
    std::vector<double> cpTimes;
    std::vector<double> cpSyncTimes;
    std::vector<double> publishCpu;
    std::vector<double> cpCpu;
    for (auto _ : state) {
        QDir(app).removeRecursively();
        QDir(copy).removeRecursively();
        ::sync();
        bool published = false;
        const double cpuBefore = cpuSeconds(RUSAGE_SELF);
        const double publish = secondsOf([&] {
            const auto names = WorkspaceAppPublisher::publish(f.chat, f.layout->workspaceFolder());
            return names && *names == QStringList{QStringLiteral("bench")};
        }, published);
        publishCpu.push_back(cpuSeconds(RUSAGE_SELF) - cpuBefore);
        ::sync();
        bool copied = false;
        bool synced = false;
        const double childCpuBefore = cpuSeconds(RUSAGE_CHILDREN);
        const double cp = secondsOf([&] { return runTool("cp", {"-r", f.chatFolder().toStdString(), copy.toStdString()}, QString()); }, copied);
        cpCpu.push_back(cpuSeconds(RUSAGE_CHILDREN) - childCpuBefore);
        const double sync = secondsOf([&] { return runTool("sync", {"-f", copy.toStdString()}, QString()); }, synced);
        if (!published || !copied || !synced) {
            state.SkipWithError("publication, cp or sync failed");
            return;
        }
        state.SetIterationTime(publish);
        publishTimes.push_back(publish);
        cpTimes.push_back(cp);
        cpSyncTimes.push_back(cp + sync);
    }
    state.SetBytesProcessed(state.iterations() * f.totalBytes);
    state.counters["publish_ms"] = median(publishTimes) * 1000;
    state.counters["cp_ms"] = median(cpTimes) * 1000;
    state.counters["cp_sync_ms"] = median(cpSyncTimes) * 1000;
    state.counters["ratio_cp"] = median(publishTimes) / median(cpTimes);
    state.counters["ratio_cp_sync"] = median(publishTimes) / median(cpSyncTimes);
    // CPU time, which the other users of a shared machine disturb less than the wall clock.
    state.counters["publish_cpu_ms"] = median(publishCpu) * 1000;
    state.counters["cp_cpu_ms"] = median(cpCpu) * 1000;
}
BENCHMARK(BM_WorkspaceFirstPublicationVsCp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);

static void BM_WorkspaceRepublishUnchanged(benchmark::State& state)
{
    ChatFixture& f = appFixture();
    if (!f.ready) {
        state.SkipWithError("could not build the chat folder");
        return;
    }
    const auto first = WorkspaceAppPublisher::publish(f.chat, f.layout->workspaceFolder());
    if (!first || *first != QStringList{QStringLiteral("bench")}) {
        state.SkipWithError("the first publication failed");
        return;
    }
    ::sync();
    const auto before = appsState(f);
    std::vector<double> republishTimes;
    std::vector<double> digestTimes;
    for (auto _ : state) {
        bool republished = false;
        bool digested = false;
        const double republish = secondsOf([&] {
            const auto names = WorkspaceAppPublisher::publish(f.chat, f.layout->workspaceFolder());
            return names && *names == QStringList{QStringLiteral("bench")};
        }, republished);
        const double digest = secondsOf([&] { return WorkspaceAppPublisher::contentDigest(f.chatFolder()).has_value(); }, digested);
        if (!republished || !digested) {
            state.SkipWithError("republishing or the digest failed");
            return;
        }
        state.SetIterationTime(republish);
        republishTimes.push_back(republish);
        digestTimes.push_back(digest);
    }
    const auto after = appsState(f);
    int64_t moved = static_cast<int64_t>(after.size() != before.size());
    for (const auto& [path, value] : after) {
        const auto it = before.find(path);
        moved += it == before.end() || it->second != value;
    }
    state.SetBytesProcessed(state.iterations() * f.totalBytes);
    state.counters["republish_ms"] = median(republishTimes) * 1000;
    state.counters["digest_ms"] = median(digestTimes) * 1000;
    state.counters["ratio"] = median(republishTimes) / median(digestTimes);
    state.counters["writes"] = static_cast<double>(moved);
}
BENCHMARK(BM_WorkspaceRepublishUnchanged)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

static void BM_WorkspaceDigestPassVsOpenssl(benchmark::State& state)
{
    ChatFixture& f = largeFixture();
    if (!f.ready) {
        state.SkipWithError("could not build the 200 MB chat folder");
        return;
    }
    const std::vector<std::string> files = fileArguments(f);
    std::vector<std::string> opensslArguments = {"dgst", "-sha256"};
    opensslArguments.insert(opensslArguments.end(), files.begin(), files.end());
    std::vector<double> digestTimes;
    std::vector<double> opensslTimes;
    std::vector<double> sha256sumTimes;
    for (auto _ : state) {
        bool digestOk = false;
        bool opensslOk = false;
        bool sha256sumOk = false;
        const double digest = secondsOf([&] { return WorkspaceAppPublisher::contentDigest(f.chatFolder()).has_value(); }, digestOk);
        const double openssl = secondsOf([&] { return runTool("openssl", opensslArguments, f.chatFolder(), 64 * files.size()); }, opensslOk);
        const double sha256sum = secondsOf([&] { return runTool("sha256sum", files, f.chatFolder(), 64 * files.size()); }, sha256sumOk);
        if (!digestOk || !opensslOk || !sha256sumOk) {
            state.SkipWithError("digest, openssl or sha256sum failed");
            return;
        }
        state.SetIterationTime(digest);
        digestTimes.push_back(digest);
        opensslTimes.push_back(openssl);
        sha256sumTimes.push_back(sha256sum);
    }
    state.SetBytesProcessed(state.iterations() * f.totalBytes);
    state.counters["digest_ms"] = median(digestTimes) * 1000;
    state.counters["openssl_ms"] = median(opensslTimes) * 1000;
    state.counters["sha256sum_ms"] = median(sha256sumTimes) * 1000;
    state.counters["ratio"] = median(digestTimes) / median(opensslTimes);
}
BENCHMARK(BM_WorkspaceDigestPassVsOpenssl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
