// The chat page while a harness streams, and opening a long chat.
//
//   build/test/bin/pindrel_bench --benchmark_filter=ChatPage
//
// BM_ChatPageStreaming: a real model with the real runner, sandbox helper, decoder and event relay runs
// a stand-in Claude Code program that prints 200 KB of reasoning and 300 KB of answer in 5-byte deltas
// (stream-json, one record per delta), while the chat page is on screen (offscreen platform, painting
// included). The argument is the pace: 0 prints everything at once, otherwise that many deltas per
// second. Counters:
//   stall_ms   the longest the main thread kept a 1 ms probe timer waiting beyond its time;
//   stall_cpu_ms  the most CPU time the main thread used between two ticks of that timer (its own
//              work, without the time a loaded machine kept it from running);
//   busy_pct   the main thread's CPU time as a share of the run's wall time;
//   wall_s     the run's wall time, from sending to the answer on screen.
// BM_ChatPageOpenLongChat: selecting a chat of 2,000 messages until the page has painted it.
// BM_ChatPageCreateOnLongChat: making and showing a page whose selected chat has 2,000 messages.
#include "app/PindrelModel.h"
#include "harness/HarnessRunner.h"
#include "ui/ChatView.h"
#include "workspace/WorkspaceWriterCoordinator.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <memory>
#include <thread>

#include <time.h>

using namespace pindrel;

namespace {

constexpr qsizetype reasoningBytes = 200 * 1000;
constexpr qsizetype answerBytes = 300 * 1000;
constexpr qsizetype deltaBytes = 5;
const char* const session = "bbbbbbbb-0000-4000-8000-00000000000b";

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Prose with a line break now and then, as an answer has; cut into 5-byte pieces.
QByteArray prose(qsizetype bytes, const char* flavour)
{
    QByteArray text;
    for (int i = 0; text.size() < bytes; ++i) {
        text += flavour;
        text += " step " + QByteArray::number(i) + " keeps the canvas loop simple and draws the snake again";
        text += i % 6 == 5 ? "\\n\\n" : ". ";
    }
    return text;
}

QByteArray deltaRecord(const char* type, const char* field, const QByteArray& piece)
{
    return R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":")" + QByteArray(type)
        + R"(",")" + field + R"(":")" + piece + R"("}},"session_id":")" + session
        + R"(","parent_tool_use_id":null,"uuid":"c59668f7-d626-4374-8e53-1d8b9e865900"})" "\n";
}

// Cuts an escaped JSON text into pieces of about 5 bytes without splitting an escape.
QList<QByteArray> pieces(const QByteArray& escaped)
{
    QList<QByteArray> out;
    for (qsizetype i = 0; i < escaped.size();) {
        qsizetype end = std::min(escaped.size(), i + deltaBytes);
        if (escaped[end - 1] == '\\')
            ++end;
        out.append(escaped.mid(i, end - i));
        i = end;
    }
    return out;
}

// Claude Code's stream-json with partial messages: thinking deltas, then text deltas, then the result.
QList<QByteArray> claudeStream()
{
    QList<QByteArray> lines;
    lines.append(QByteArray(R"({"type":"system","subtype":"init","session_id":")") + session + R"(","tools":["Bash","Edit","Read","Write"]})" "\n");
    lines.append(QByteArray(R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[]}},"session_id":")") + session + "\"}\n");
    lines.append(QByteArray(R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}},"session_id":")") + session + "\"}\n");
    for (const QByteArray& piece : pieces(prose(reasoningBytes, "Thinking:")))
        lines.append(deltaRecord("thinking_delta", "thinking", piece));
    lines.append(QByteArray(R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}},"session_id":")") + session + "\"}\n");
    const QByteArray answer = prose(answerBytes, "Answer:");
    for (const QByteArray& piece : pieces(answer))
        lines.append(deltaRecord("text_delta", "text", piece));
    lines.append(QByteArray(R"({"type":"result","subtype":"success","is_error":false,"result":")") + answer
                 + R"(","session_id":")" + session + R"(","permission_denials":[]})" "\n");
    return lines;
}

// Records the longest lateness of a 1 ms timer on the main thread.
class StallProbe {
public:
    StallProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            const double cpu = threadCpuSeconds();
            if (m_last >= 0) {
                m_worst = std::max(m_worst, now - m_last - 1'000'000);
                m_worstCpu = std::max(m_worstCpu, cpu - m_lastCpu);
            }
            m_lastCpu = cpu;
            m_last = now;
        });
        m_clock.start();
        m_timer.start();
    }
    double worstMilliseconds() const { return double(m_worst) / 1e6; }
    // The most CPU time the main thread spent between two ticks: its own work, without the time a
    // loaded machine kept it from running.
    double worstCpuMilliseconds() const { return m_worstCpu * 1000; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = -1;
    double m_lastCpu = 0;
    double m_worstCpu = 0;
    qint64 m_worst = 0;
};

struct StreamingSetup {
    QTemporaryDir support;
    QTemporaryDir bin;
    WorkspaceWriterCoordinator coordinator;
    std::shared_ptr<HarnessRunner> runner;
    std::unique_ptr<PindrelModel> model;
    std::unique_ptr<ChatView> page;

    explicit StreamingSetup(int deltasPerSecond)
    {
        // The stand-in harness: the recorded stream, printed at once or paced in batches of 10 ms.
        const QList<QByteArray> lines = claudeStream();
        const QString script = bin.path() + QStringLiteral("/claude");
        QFile program(script);
        program.open(QIODevice::WriteOnly);
        if (deltasPerSecond <= 0) {
            QFile stream(bin.path() + QStringLiteral("/stream.jsonl"));
            stream.open(QIODevice::WriteOnly);
            for (const QByteArray& line : lines)
                stream.write(line);
            program.write("#!/bin/sh\ncat '" + stream.fileName().toUtf8() + "'\n");
        } else {
            // One file per 10 ms batch; the script prints one, then sleeps.
            const int perBatch = std::max(1, deltasPerSecond / 100);
            QByteArray body = "#!/bin/sh\n";
            for (qsizetype i = 0, batch = 0; i < lines.size(); i += perBatch, ++batch) {
                QFile part(bin.path() + QStringLiteral("/part-%1").arg(batch));
                part.open(QIODevice::WriteOnly);
                for (qsizetype j = i; j < std::min(lines.size(), i + perBatch); ++j)
                    part.write(lines[j]);
                body += "cat '" + part.fileName().toUtf8() + "'; sleep 0.01\n";
            }
            program.write(body);
        }
        program.close();
        program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        HarnessRunner::Options options;
        options.coordinator = &coordinator;
        options.builder.sandboxExecutable = QCoreApplication::applicationDirPath() + QStringLiteral("/pindrel-sandbox");
        options.builder.executableOverride = [script](HarnessKind harness) -> std::optional<QString> {
            return harness == HarnessKind::claude ? std::optional<QString>(script) : std::nullopt;
        };
        runner = HarnessRunner::create(options);
        PindrelModel::Options modelOptions;
        modelOptions.supportFolderOverride = support.path();
        modelOptions.harnessRunner = runner;
        modelOptions.coordinator = &coordinator;
        modelOptions.arguments = QStringList{QStringLiteral("pindrel")};
        model = std::make_unique<PindrelModel>(modelOptions);
        model->selectAIModel(HarnessKind::claude, QString());
        page = std::make_unique<ChatView>(*model);
        page->resize(930, 760);
        page->show();
        QApplication::processEvents();
    }
    ~StreamingSetup()
    {
        page.reset();
        model.reset();
        runner->shutdown();
    }
};

void BM_ChatPageStreaming(benchmark::State& state)
{
    double stall = 0;
    double stallCpu = 0;
    double busy = 0;
    double wall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        StreamingSetup setup(int(state.range(0)));
        state.ResumeTiming();
        StallProbe probe;
        const double cpuBefore = threadCpuSeconds();
        QElapsedTimer clock;
        clock.start();
        setup.model->setComposerText(QStringLiteral("Write a long answer"));
        setup.model->sendMessage();
        const QUuid chatID = *setup.model->selectedChatID();
        while (setup.model->isChatRunning(chatID))
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QApplication::processEvents();
        wall = double(clock.nsecsElapsed()) / 1e9;
        busy = (threadCpuSeconds() - cpuBefore) / wall;
        stall = probe.worstMilliseconds();
        stallCpu = probe.worstCpuMilliseconds();
        const ChatSession* chat = setup.model->chat(chatID);
        if (!chat || chat->messages.last().text.size() < answerBytes * 9 / 10)
            state.SkipWithError("the run did not end with the whole answer");
    }
    state.counters["stall_ms"] = stall;
    state.counters["stall_cpu_ms"] = stallCpu;
    state.counters["busy_pct"] = busy * 100;
    state.counters["wall_s"] = wall;
}
BENCHMARK(BM_ChatPageStreaming)->Arg(0)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A chat of 2,000 messages: short requests and answers of one to three paragraphs, some with tool calls
// and reasoning.
ChatSession longChat()
{
    const Timestamp at{700000000.0};
    QList<ChatMessage> messages;
    for (int i = 0; i < 2000; ++i) {
        if (i % 2 == 0) {
            messages.append(ChatMessage::make(ChatMessage::Role::user, QStringLiteral("Request %1: make the snake faster and add a pause key").arg(i), at));
            continue;
        }
        QString text;
        for (int p = 0; p <= i % 3; ++p)
            text += QStringLiteral("Paragraph %1 of answer %2. I changed the game loop, kept the score in local storage and checked the arrow keys again. ").repeated(3).arg(p).arg(i) + u'\n';
        std::optional<QList<HarnessToolActivity>> tools;
        if (i % 4 == 1) {
            HarnessToolActivity shell;
            shell.id = QStringLiteral("call-%1").arg(i);
            shell.name = QStringLiteral("Shell");
            shell.status = HarnessToolStatus::completed;
            shell.detail = QStringLiteral("npm test");
            shell.output = QStringLiteral("ok\n").repeated(20);
            tools = QList<HarnessToolActivity>{shell};
        }
        messages.append(ChatMessage::make(ChatMessage::Role::assistant, text, at, tools, 12.5, std::nullopt,
                                          i % 3 == 0 ? std::optional<QString>(QStringLiteral("Looked at the loop. ").repeated(30))
                                                     : std::nullopt));
    }
    ChatSession chat = ChatSession::make(at, messages);
    chat.title = QStringLiteral("Snake");
    return chat;
}

struct LongChatSetup {
    QTemporaryDir support;
    std::unique_ptr<PindrelModel> model;
    QUuid longID;
    QUuid shortID;

    LongChatSetup()
    {
        PindrelModel::Options options;
        options.supportFolderOverride = support.path();
        options.arguments = QStringList{QStringLiteral("pindrel")};
        model = std::make_unique<PindrelModel>(options);
        const ChatSession chat = longChat();
        longID = chat.id;
        shortID = *model->selectedChatID();
        model->setChats(QList<ChatSession>{chat} + model->chats());
        model->flushState();
    }
};

void paintNow(QWidget& page)
{
    QApplication::processEvents();
    QApplication::processEvents();
    page.repaint();
}

void BM_ChatPageOpenLongChat(benchmark::State& state)
{
    LongChatSetup setup;
    ChatView page(*setup.model);
    page.resize(930, 760);
    page.show();
    paintNow(page);
    for (auto _ : state) {
        state.PauseTiming();
        setup.model->openChat(setup.shortID);
        paintNow(page);
        state.ResumeTiming();
        setup.model->openChat(setup.longID);
        paintNow(page);
    }
}
BENCHMARK(BM_ChatPageOpenLongChat)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChatPageCreateOnLongChat(benchmark::State& state)
{
    LongChatSetup setup;
    setup.model->openChat(setup.longID);
    for (auto _ : state) {
        auto page = std::make_unique<ChatView>(*setup.model);
        page->resize(930, 760);
        page->show();
        paintNow(*page);
        state.PauseTiming();
        page.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ChatPageCreateOnLongChat)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
