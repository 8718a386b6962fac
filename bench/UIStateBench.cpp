// Saving the application state while the user types.
//
//   build/test/bin/pindrel_bench --benchmark_filter=UIState
//
// A saved state of 200 chats x 100 messages (about 25 MB) is restored by a real model.
// BM_UIStateKeystrokeMainThread times one composer keystroke (a draft change, which saves) on the
// calling thread only: the hook, the snapshot and the hand-over to the writer.
// BM_UIStateKeystrokeToDisk times the same keystroke until the file on disk holds it.
// BM_UIStateFullEncodeAndWrite times encoding a whole state from scratch and writing it atomically
// (what the first save after start-up costs) at about 1, 25 and 100 MB.
#include "app/PersistedUIState.h"
#include "app/PindrelModel.h"
#include "platform/AtomicFile.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include <memory>

using namespace pindrel;

namespace {

// About 1.25 KB of JSON per message, so chats x 100 messages x 1.25 KB.
PersistedUIState makeState(int chats, int messagesPerChat)
{
    PersistedUIState state;
    const QString body = QString(1100, QLatin1Char('x'));
    for (int c = 0; c < chats; ++c) {
        ChatSession chat = ChatSession::make(Timestamp{700000000.0 + c});
        chat.title = QStringLiteral("Chat %1").arg(c);
        chat.harnessID = QStringLiteral("codex");
        for (int m = 0; m < messagesPerChat; ++m)
            chat.messages.append(ChatMessage::make(m % 2 ? ChatMessage::Role::assistant : ChatMessage::Role::user,
                                                   body + QString::number(m), Timestamp{700000000.123456 + m}));
        state.chats.append(std::move(chat));
    }
    state.selectedChatID = state.chats.first().id;
    state.selectedHarness = HarnessKind::codex;
    return state;
}

struct TypingFixture {
    QTemporaryDir dir;
    std::unique_ptr<PindrelModel> model;
    qint64 fileSize = 0;

    TypingFixture()
    {
        const QByteArray json = makeState(200, 100).encode();
        fileSize = json.size();
        QFile file(dir.path() + QStringLiteral("/ui-state.json"));
        if (!file.open(QIODevice::WriteOnly) || file.write(json) != json.size())
            return;
        file.close();
        PindrelModel::Options options;
        options.supportFolderOverride = dir.path();
        model = std::make_unique<PindrelModel>(options);
        model->flushState(); // the first, full save
    }
};

// Types one character per iteration into the selected chat's draft; with `waitForDisk` each iteration
// also waits until the file holds it.
void typeKeystrokes(benchmark::State& state, bool waitForDisk)
{
    // Built per benchmark: a model must not outlive the application object (its queues need it).
    TypingFixture f;
    if (!f.model) {
        state.SkipWithError("no model");
        return;
    }
    QString draft;
    for (auto _ : state) {
        draft += QLatin1Char('a' + draft.size() % 26);
        f.model->setComposerText(draft);
        if (waitForDisk)
            f.model->flushState();
    }
    f.model->flushState();
    state.counters["fileMB"] = static_cast<double>(f.fileSize) / 1e6;
}

void BM_UIStateKeystrokeMainThread(benchmark::State& state)
{
    typeKeystrokes(state, false);
}
BENCHMARK(BM_UIStateKeystrokeMainThread)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_UIStateKeystrokeToDisk(benchmark::State& state)
{
    typeKeystrokes(state, true);
}
BENCHMARK(BM_UIStateKeystrokeToDisk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UIStateFullEncodeAndWrite(benchmark::State& state)
{
    const int chats = static_cast<int>(state.range(0));
    const PersistedUIState ui = makeState(chats, 100);
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/ui-state.json");
    qint64 size = 0;
    for (auto _ : state) {
        const QByteArray json = ui.encode();
        size = json.size();
        if (!writeFileAtomically(path, json)) {
            state.SkipWithError("write failed");
            return;
        }
    }
    state.counters["fileMB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(BM_UIStateFullEncodeAndWrite)->Arg(8)->Arg(200)->Arg(800)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
