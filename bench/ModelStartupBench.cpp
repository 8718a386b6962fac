// Start-up of the application model with a realistic saved state.
//
//   build/test/bin/pindrel_bench --benchmark_filter=ModelStartup
//
// 200 saved chats of 20 messages each; 50 of them made an app that is published already (their chat
// folders hold the source, the apps folder the published copy). Each iteration builds a model on that
// support folder, as the application does before showing its window.
// "ready_ms" is the constructor's time on the main thread (restore, repair, save hand-over, queueing
// the republication): the window can show after it. "republished_ms" is the time from the start until
// the background republication of every finished chat has been applied on the main thread.
#include "app/PersistedUIState.h"
#include "app/PindrelModel.h"
#include "workspace/WorkspaceAppPublisher.h"
#include "workspace/WorkspaceLayout.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

using namespace pindrel;

namespace {

struct StartupFixture {
    QTemporaryDir dir;
    int chatsWithApps = 0;
    bool ready = false;

    StartupFixture()
    {
        if (!dir.isValid())
            return;
        const WorkspaceLayout layout(dir.path());
        layout.createStartupFolders();
        PersistedUIState state;
        const QString body = QString(400, QLatin1Char('w'));
        for (int c = 0; c < 200; ++c) {
            ChatSession chat = ChatSession::make(Timestamp{700000000.0 + c});
            chat.title = QStringLiteral("Chat %1").arg(c);
            chat.harnessID = QStringLiteral("codex");
            chat.nativeSessionID = QStringLiteral("session-%1").arg(c);
            for (int m = 0; m < 20; ++m)
                chat.messages.append(ChatMessage::make(m % 2 ? ChatMessage::Role::assistant : ChatMessage::Role::user,
                                                       body + QString::number(m), Timestamp{700000000.5 + m}));
            if (c % 4 == 0) {
                const QString folder = layout.chatFolder(chat.id) + QStringLiteral("/game");
                QDir().mkpath(folder + QStringLiteral("/assets"));
                QFile page(folder + QStringLiteral("/index.html"));
                if (!page.open(QIODevice::WriteOnly))
                    return;
                page.write(QStringLiteral("<!doctype html><html><head><title>Game %1</title></head><body><script src=\"assets/game.js\">"
                                          "</script></body></html>").arg(c).toUtf8());
                QFile script(folder + QStringLiteral("/assets/game.js"));
                if (!script.open(QIODevice::WriteOnly))
                    return;
                script.write(QByteArray(20000, 'j'));
                page.close();
                script.close();
                auto published = WorkspaceAppPublisher::publish(chat.id, layout.workspaceFolder());
                if (!published || published->size() != 1)
                    return;
                chat.appID = published->first();
                chat.messages.last().appIDs = *published;
                ++chatsWithApps;
            }
            state.chats.append(std::move(chat));
        }
        state.selectedChatID = state.chats.first().id;
        state.selectedHarness = HarnessKind::codex;
        QFile file(dir.path() + QStringLiteral("/ui-state.json"));
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write(state.encode());
        ready = true;
    }
};

void BM_ModelStartup(benchmark::State& state)
{
    static StartupFixture fixture;
    if (!fixture.ready) {
        state.SkipWithError("fixture");
        return;
    }
    double readyMs = 0;
    double republishedMs = 0;
    for (auto _ : state) {
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        PindrelModel::Options options;
        options.supportFolderOverride = fixture.dir.path();
        options.arguments = QStringList{QStringLiteral("pindrel")};
        auto model = std::make_unique<PindrelModel>(options);
        const auto ready = clock::now();
        // Every republication is done once each finished chat's answer lists its app again.
        model->waitForAppPublication();
        QCoreApplication::processEvents();
        const auto republished = clock::now();
        readyMs += std::chrono::duration<double, std::milli>(ready - start).count();
        republishedMs += std::chrono::duration<double, std::milli>(republished - start).count();
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
    state.counters["ready_ms"] = readyMs / static_cast<double>(state.iterations());
    state.counters["republished_ms"] = republishedMs / static_cast<double>(state.iterations());
    state.counters["chats_with_apps"] = fixture.chatsWithApps;
}
BENCHMARK(BM_ModelStartup)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

} // namespace
