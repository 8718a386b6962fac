// A user's chats with each published coding-agent CLI (npm test peers) through the main window: the
// real model, runner, sandbox helper, publication and web view, driven with key presses and clicks
// offscreen, against the scripted model provider on 127.0.0.1. This program runs in a network
// namespace that has only the loopback interface.
#include "app/PersistedUIState.h"
#include "app/PindrelModel.h"
#include "harness/HarnessCatalog.h"
#include "harness/HarnessRunner.h"
#include "support/ChildProcessGuard.h"
#include "support/RealCliHome.h"
#include "support/Screenshots.h"
#include "ui/AIModelPickerView.h"
#include "ui/AppPreviewPane.h"
#include "ui/ContentView.h"
#include "ui/LazyStackView.h"
#include "ui/LiveRunView.h"
#include "ui/LocalAppWebView.h"
#include "ui/MainWindow.h"
#include "ui/MessageBubble.h"
#include "ui/PlainTextView.h"
#include "ui/ToolActivityRow.h"
#include "workspace/WorkspaceLayout.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QTest>
#include <QTextEdit>
#include <QWebEnginePage>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include <sys/stat.h>

using namespace pindrel;
using namespace std::chrono_literals;

namespace {

struct WindowCliCase {
    const char* name;
    HarnessKind harness;
    const char* program;     // its name in node_modules/.bin
    const char* modelID;     // the model chosen with the harness; "" for the harness's own default
    const char* writeTool;   // the name of the CLI's file-writing tool on its row
    bool resumes;            // whether the next message resumes the CLI's own session
    bool executableOverride; // OpenCode as a one-shot `opencode run` (the runner's override) instead of its server
    const char* refusal;     // the system message when the provider refuses the key
    bool showsRunningTools = true; // whether the CLI reports a tool call before it has finished
};

// Generous limits that only end a test that would otherwise hang.
constexpr auto turnLimit = 240s;
constexpr int pageLimitMs = 60000;

// Pumps the main thread's events until `done` holds or `limit` passes.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QTest::qWait(10);
    }
    return true;
}

// The value of a script run in the page.
QVariant evaluate(QWebEnginePage& page, const QString& script)
{
    std::optional<QVariant> result;
    page.runJavaScript(script, [&result](const QVariant& value) { result = value; });
    if (!QTest::qWaitFor([&] { return result.has_value(); }, pageLimitMs))
        ADD_FAILURE() << "no result of " << script.toStdString();
    return result.value_or(QVariant());
}

// What one row of tools showed: the tool's name and its status word.
struct ToolSeen {
    QString name;
    QString status;
    bool operator==(const ToolSeen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ToolSeen& tool)
{
    return out << tool.name.toStdString() << " " << tool.status.toStdString();
}

class ChatWindowWithRealCli : public testing::TestWithParam<WindowCliCase> {
protected:
    void SetUp() override
    {
        // The user's own configuration of every CLI points at the provider; the harness homes are
        // seeded from it.
        ASSERT_TRUE(m_cli.ready({GetParam().program}));
        // The provider alone runs before the application starts.
        m_childrenBefore = test::liveChildren();
        launch();
        chooseHarness();
    }

    void TearDown() override
    {
        quit();
        m_cli.stopProvider();
        EXPECT_TRUE(test::waitForNoLiveChildren(10s));
    }

    // Starts the application on the support folder: a runner, the model and its main window, wide
    // enough for the preview to sit beside the chat.
    void launch()
    {
        m_runner = HarnessRunner::create(GetParam().executableOverride
                                             ? m_cli.runnerOptions(GetParam().harness, QString::fromLatin1(GetParam().program))
                                             : m_cli.runnerOptions());

        // The model catalog finds the CLI under test where a user's npm puts it, and nothing else.
        HarnessCatalog::Options catalog = m_cli.catalogOptions(GetParam().harness);
        // A CLI's listing may be slow on a loaded machine; the limit here only ends one that hangs.
        catalog.listing.runLimit = 120s;

        PindrelModel::Options modelOptions;
        modelOptions.catalog = std::make_shared<HarnessCatalog>(catalog);
        modelOptions.supportFolderOverride = m_cli.supportFolder();
        modelOptions.harnessRunner = m_runner;
        modelOptions.coordinator = &m_cli.coordinator();
        modelOptions.arguments = QStringList{QStringLiteral("pindrel")};
        model = std::make_unique<PindrelModel>(modelOptions);
        window = std::make_unique<MainWindow>(*model);
        window->resize(1400, 860);
        window->show();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    // Quits as the application does: the window goes, the model saves its state, the runner ends
    // every turn and server.
    void quit()
    {
        if (window)
            window->close();
        window.reset();
        if (model) {
            EXPECT_TRUE(waitUntil([&] { return !model->isRefreshingAIModels(); }, turnLimit));
            model->waitForAppPublication();
        }
        QApplication::processEvents();
        model.reset();
        if (m_runner)
            m_runner->shutdown();
        m_runner.reset();
    }

    // Chooses the CLI and its model as a user does: the model button above the chat opens the picker,
    // whose first opening discovers the models of the installed CLIs, and a click on a row chooses.
    void chooseHarness()
    {
        auto* button = find<QPushButton>(QStringLiteral("select-ai-model"));
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        AIModelPickerView* picker = nullptr;
        ASSERT_TRUE(waitUntil(
            [&] {
                picker = qobject_cast<AIModelPickerView*>(window->content()->aiModelPicker());
                return picker && picker->isVisible();
            },
            10s))
            << "the picker opened";
        ASSERT_TRUE(waitUntil([&] { return !model->isRefreshingAIModels(); }, turnLimit)) << "the discovery ended";
        const QString modelID = QString::fromUtf8(GetParam().modelID);
        const QString key = QStringLiteral("row:") + HarnessKinds::rawValue(GetParam().harness) + u'/'
            + (modelID.isEmpty() ? QStringLiteral("__default__") : modelID);
        auto* list = picker->findChild<LazyStackView*>(QStringLiteral("ai-model-list"));
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(list->keys().contains(key)) << list->keys().join(u' ').toStdString();
        list->scrollToBottom(key);
        list->layoutNow();
        QWidget* row = list->widgetFor(key);
        ASSERT_NE(row, nullptr);
        QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
        ASSERT_TRUE(waitUntil([&] { return !model->isAIModelPickerPresented(); }, 10s)) << "the picker closed";
        ASSERT_EQ(model->selectedHarness(), GetParam().harness);
        ASSERT_EQ(model->selectedModelID(), modelID);
    }

    QUuid chatID() const { return *model->selectedChatID(); }
    const ChatSession& chat() const { return *model->chat(chatID()); }

    template <typename T = QWidget>
    T* find(const QString& name) const
    {
        return window->findChild<T*>(name);
    }

    // Types the prompt into the composer and presses Return; the turn starts.
    void send(const QString& prompt)
    {
        auto* field = find<QTextEdit>(QStringLiteral("composer-field"));
        ASSERT_NE(field, nullptr);
        field->setFocus(Qt::OtherFocusReason);
        QTest::keyClicks(field, prompt);
        ASSERT_EQ(model->composerText(), prompt);
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(model->isChatRunning(chatID())) << "Return started the turn";
        EXPECT_TRUE(model->composerText().isEmpty());
    }

    // What the live card shows now, added to what it showed before.
    void lookAtLiveCard()
    {
        auto* card = window->findChild<LiveRunView*>();
        if (!card)
            return;
        if (auto* phase = card->findChild<QLabel*>(QStringLiteral("live-run-phase")); phase && !phase->text().isEmpty()
            && !m_phasesSeen.contains(phase->text()))
            m_phasesSeen.append(phase->text());
        for (ToolActivityRow* row : card->findChildren<ToolActivityRow*>()) {
            const ToolSeen seen{row->tool().name, row->status()};
            if (!m_toolsSeen.contains(seen))
                m_toolsSeen.append(seen);
        }
    }

    bool liveCardShowedARunningTool() const
    {
        return std::any_of(m_toolsSeen.cbegin(), m_toolsSeen.cend(),
                           [](const ToolSeen& tool) { return tool.status == QStringLiteral("Running"); });
    }

    // Watches the live card through the turn until the turn ends. `action`, when given, is called
    // once, as soon as `when` holds.
    void awaitTurn(const std::function<bool()>& when = {}, const std::function<void()>& action = {})
    {
        m_phasesSeen.clear();
        m_toolsSeen.clear();
        const QUuid chat = chatID();
        // Each change of the run state is looked at after the page has shown it.
        const QMetaObject::Connection watch = QObject::connect(model.get(), &PindrelModel::runStateChanged, window.get(),
                                                               [this](const QUuid&) { lookAtLiveCard(); });
        bool called = false;
        const bool ended = waitUntil(
            [&] {
                lookAtLiveCard();
                if (action && !called && when()) {
                    called = true;
                    action();
                }
                return !model->isChatRunning(chat);
            },
            turnLimit);
        QObject::disconnect(watch);
        ASSERT_TRUE(ended) << "the turn did not end";
        QApplication::processEvents();
    }

    // The bubble of a message on screen, or null.
    MessageBubble* bubble(const ChatMessage& message) const
    {
        for (MessageBubble* bubble : window->findChildren<MessageBubble*>()) {
            if (bubble->message().id == message.id && bubble->isVisible())
                return bubble;
        }
        return nullptr;
    }

    static QString bubbleText(MessageBubble& bubble)
    {
        auto* text = bubble.findChild<PlainTextView*>(QStringLiteral("message-text"));
        return text ? text->toPlainText() : QString();
    }

    static QList<ToolSeen> bubbleTools(MessageBubble& bubble)
    {
        QList<ToolSeen> tools;
        for (ToolActivityRow* row : bubble.findChildren<ToolActivityRow*>())
            tools.append({row->tool().name, row->status()});
        return tools;
    }

    // The inline preview beside the chat, once it shows the page whose heading is `heading`.
    bool previewShows(const QString& heading)
    {
        return waitUntil(
            [&] {
                auto* split = find<QSplitter>(QStringLiteral("chat-split"));
                AppPreviewPane* pane = split ? split->findChild<AppPreviewPane*>() : nullptr;
                if (!pane || !pane->isVisible() || !pane->webView())
                    return false;
                QWebEnginePage& page = *pane->webView()->page();
                return evaluate(page, QStringLiteral("location.protocol + ' ' + document.readyState + ' ' + "
                                                     "(document.querySelector('h1') || {}).textContent"))
                           .toString()
                    == QStringLiteral("pindrel-app: complete ") + heading;
            },
            std::chrono::milliseconds(pageLimitMs));
    }

    static QString heading(int turn) { return QStringLiteral("Hello from the fake model (turn %1)").arg(turn); }

    // The state file as it is on disk now.
    PersistedUIState savedState() const
    {
        model->flushState();
        QFile file(model->stateFilePath());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const auto state = PersistedUIState::decode(file.readAll());
        EXPECT_TRUE(state.has_value()) << (state ? std::string() : state.error().toStdString());
        return state.value_or(PersistedUIState{});
    }

    QString chatFolder() const { return WorkspaceLayout(m_cli.supportFolder()).chatFolder(chatID()); }

    test::RealCliHome m_cli;
    std::shared_ptr<HarnessRunner> m_runner;
    std::unique_ptr<PindrelModel> model;
    std::unique_ptr<MainWindow> window;
    std::vector<pid_t> m_childrenBefore;
    QStringList m_phasesSeen;
    QList<ToolSeen> m_toolsSeen;
};

} // namespace

TEST_P(ChatWindowWithRealCli, WritesAnAppThatPreviewsResumesAndIsRestored)
{
    const WindowCliCase& cli = GetParam();
    const QString writeTool = QString::fromUtf8(cli.writeTool);

    send(QStringLiteral("Create a tiny HTML page in index.html. (PROMPT-TURN-1)"));
    awaitTurn();
    EXPECT_FALSE(m_phasesSeen.isEmpty()) << "the live card showed the run's phase";
    EXPECT_TRUE(m_toolsSeen.contains(ToolSeen{writeTool, QStringLiteral("Running")})
                || m_toolsSeen.contains(ToolSeen{writeTool, QStringLiteral("Done")}))
        << "the live card showed the file-writing tool; it showed " << testing::PrintToString(m_toolsSeen);

    // The answer's bubble: the final text, the completed tool row and the run time.
    ASSERT_EQ(chat().messages.last().role, ChatMessage::Role::assistant) << chat().messages.last().text.toStdString();
    const ChatMessage answer = chat().messages.last();
    MessageBubble* answerBubble = bubble(answer);
    ASSERT_NE(answerBubble, nullptr) << "the answer is on screen";
    EXPECT_EQ(bubbleText(*answerBubble).trimmed(), QStringLiteral("Done."));
    EXPECT_EQ(bubbleTools(*answerBubble), (QList<ToolSeen>{{writeTool, QStringLiteral("Done")}}));
    auto* runTime = answerBubble->findChild<QLabel*>(QStringLiteral("message-run-time"));
    ASSERT_NE(runTime, nullptr);
    EXPECT_TRUE(runTime->text().startsWith(QStringLiteral("Run time: "))) << runTime->text().toStdString();

    // The state file holds the message, the harness, the model and the CLI's own session.
    ASSERT_TRUE(chat().nativeSessionID.has_value());
    const QString session = *chat().nativeSessionID;
    {
        const PersistedUIState saved = savedState();
        const auto stored = std::find_if(saved.chats.cbegin(), saved.chats.cend(),
                                         [&](const ChatSession& c) { return c.id == chatID(); });
        ASSERT_NE(stored, saved.chats.cend());
        ASSERT_GE(stored->messages.size(), 2);
        EXPECT_EQ(stored->messages.at(stored->messages.size() - 2).text,
                  QStringLiteral("Create a tiny HTML page in index.html. (PROMPT-TURN-1)"));
        EXPECT_EQ(stored->messages.last().text.trimmed(), QStringLiteral("Done."));
        EXPECT_EQ(stored->harnessID, HarnessKinds::rawValue(cli.harness));
        EXPECT_EQ(stored->modelID.value_or(QString()), QString::fromUtf8(cli.modelID));
        EXPECT_EQ(stored->nativeSessionID, session);
    }

    // The page is published into the Apps library and previewed beside the chat.
    ASSERT_TRUE(waitUntil([&] { return chat().appID.has_value(); }, 60s)) << "the app was published";
    const QString appID = *chat().appID;
    EXPECT_TRUE(QFileInfo(model->workspaceFolder() + "/apps/" + appID + "/index.html").isFile());
    EXPECT_TRUE(std::any_of(model->workspaceApps().cbegin(), model->workspaceApps().cend(),
                            [&](const WorkspaceAppDescriptor& app) { return app.id == appID; }))
        << "the Apps library lists it";
    EXPECT_TRUE(model->isChatPreviewPresented());
    EXPECT_TRUE(previewShows(heading(1))) << "the preview beside the chat shows the page";

    // The next message resumes the CLI's session (where it can), and the preview follows the page.
    send(QStringLiteral("Change the page. (PROMPT-TURN-2)"));
    awaitTurn();
    ASSERT_EQ(chat().messages.last().role, ChatMessage::Role::assistant) << chat().messages.last().text.toStdString();
    EXPECT_EQ(chat().messages.last().text.trimmed(), QStringLiteral("Done."));
    if (cli.resumes) {
        EXPECT_EQ(chat().nativeSessionID, session) << "the CLI's own session was resumed";
    }
    EXPECT_EQ(chat().appID, appID) << "the same app was updated";
    EXPECT_TRUE(previewShows(heading(2))) << "the preview shows the changed page";
    test::saveScreenshot(*window, QStringLiteral("real-cli-chat-") + QString::fromUtf8(cli.name));

    // Quitting and starting again restores the chat exactly.
    model->waitForAppPublication();
    QApplication::processEvents();
    const QList<ChatSession> chatsBefore = model->chats();
    const QUuid selectedBefore = chatID();
    const QString modelBefore = model->selectedModelID();
    quit();
    launch();
    model->waitForAppPublication();
    QApplication::processEvents();
    EXPECT_EQ(model->chats(), chatsBefore);
    EXPECT_EQ(model->selectedChatID(), selectedBefore);
    EXPECT_EQ(model->selectedHarness(), cli.harness);
    EXPECT_EQ(model->selectedModelID(), modelBefore);
    ASSERT_TRUE(waitUntil([&] { return bubble(chat().messages.last()) != nullptr; }, 10s));
    EXPECT_EQ(bubbleText(*bubble(chat().messages.last())).trimmed(), QStringLiteral("Done."));
    EXPECT_TRUE(previewShows(heading(2))) << "the preview is open beside the restored chat";
}

TEST_P(ChatWindowWithRealCli, RefusedKeyIsTriedAgainAndARunningToolIsStopped)
{
    const WindowCliCase& cli = GetParam();
    const QString refusal = QString::fromUtf8(cli.refusal);

    // The provider refuses the key: the authentication failure shows in a system bubble.
    m_cli.provider().setRefusingKeys(true);
    send(QStringLiteral("Create a tiny HTML page in index.html. (PROMPT-TURN-1)"));
    awaitTurn();
    const ChatMessage failure = chat().messages.last();
    ASSERT_EQ(failure.role, ChatMessage::Role::system) << failure.text.toStdString();
    EXPECT_EQ(failure.text, refusal);
    EXPECT_EQ(model->statusText(), HarnessKinds::displayName(cli.harness) + QStringLiteral(" failed"));
    MessageBubble* failureBubble = bubble(failure);
    ASSERT_NE(failureBubble, nullptr);
    EXPECT_EQ(bubbleText(*failureBubble), refusal);

    // The user mends the provider's key, then "Try Again" sends the message again and it succeeds.
    m_cli.provider().setRefusingKeys(false);
    auto* tryAgain = failureBubble->findChild<QPushButton*>(QStringLiteral("try-again"));
    ASSERT_NE(tryAgain, nullptr);
    ASSERT_TRUE(tryAgain->isVisible() && tryAgain->isEnabled());
    QTest::mouseClick(tryAgain, Qt::LeftButton);
    ASSERT_TRUE(model->isChatRunning(chatID())) << "Try Again started a turn";
    awaitTurn();
    ASSERT_EQ(chat().messages.last().role, ChatMessage::Role::assistant) << chat().messages.last().text.toStdString();
    EXPECT_EQ(chat().messages.last().text.trimmed(), QStringLiteral("Done."));
    EXPECT_EQ(chat().messages.at(chat().messages.size() - 2).role, ChatMessage::Role::user);
    model->waitForAppPublication();
    QApplication::processEvents();

    // Stop while the CLI runs a tool that does not end by itself (it reads a named pipe nobody writes).
    const QString pipe = chatFolder() + QStringLiteral("/slow.pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    send(QStringLiteral("Read slow.pipe. (PROMPT-SLOW-TOOL)"));
    const auto toolRuns = [&] {
        if (cli.showsRunningTools)
            return liveCardShowedARunningTool();
        // The tool call was handed out; the CLI says nothing of it until it ends.
        return m_cli.provider().requestLog().contains("PROMPT-SLOW-TOOL");
    };
    awaitTurn(toolRuns, [&] {
        auto* stop = find<QPushButton>(QStringLiteral("stop-run"));
        ASSERT_NE(stop, nullptr);
        ASSERT_TRUE(stop->isVisible());
        QTest::mouseClick(stop, Qt::LeftButton);
    });
    QFile::remove(pipe);
    const QList<ChatMessage>& messages = chat().messages;
    ASSERT_EQ(messages.last().role, ChatMessage::Role::system);
    EXPECT_EQ(messages.last().text, QStringLiteral("Harness run cancelled."));
    EXPECT_EQ(model->statusText(), HarnessKinds::displayName(cli.harness) + QStringLiteral(" stopped"));
    // Nothing the turn started is left running: only the provider, as before the application started.
    EXPECT_TRUE(waitUntil([&] { return test::liveChildren() == m_childrenBefore; }, 10s))
        << testing::PrintToString(test::liveChildren());
    // A CLI that reports a tool call only once it has finished never showed the tool, so there is no
    // row to mark stopped.
    if (!cli.showsRunningTools)
        return;
    ASSERT_TRUE(liveCardShowedARunningTool()) << "the card showed " << testing::PrintToString(m_toolsSeen);
    const ChatMessage& partial = messages.at(messages.size() - 2);
    ASSERT_EQ(partial.role, ChatMessage::Role::assistant) << "the partial answer keeps the tool";
    MessageBubble* partialBubble = bubble(partial);
    ASSERT_NE(partialBubble, nullptr);
    const QList<ToolSeen> tools = bubbleTools(*partialBubble);
    EXPECT_TRUE(std::any_of(tools.cbegin(), tools.cend(), [](const ToolSeen& tool) { return tool.status == QStringLiteral("Stopped"); }))
        << "the running tool shows it was stopped: " << testing::PrintToString(tools);
}

INSTANTIATE_TEST_SUITE_P(Cli, ChatWindowWithRealCli, testing::Values(
    WindowCliCase{"Pi", HarnessKind::pi, "pi", "fake/fake-model", "write", true, false,
                  "Provider authentication failed (401 / invalid_api_key) for Pi, fake/fake-model. "
                  "Reauthenticate this model's provider in Pi or update its API key. Pindrel did not switch models."},
    WindowCliCase{"OpenCodeServer", HarnessKind::openCode, "opencode", "fake/fake-model", "write", true, false,
                  "Provider authentication failed (401 / invalid_api_key) for OpenCode, fake/fake-model. "
                  "Reauthenticate this model's provider in OpenCode or update its API key. Pindrel did not switch models."},
    // `opencode run --format json` prints a tool call only once it has finished.
    WindowCliCase{"OpenCodeRun", HarnessKind::openCode, "opencode", "fake/fake-model", "write", true, true,
                  "Provider authentication failed (401 / invalid_api_key) for OpenCode, fake/fake-model. "
                  "Reauthenticate this model's provider in OpenCode or update its API key. Pindrel did not switch models.",
                  false},
    WindowCliCase{"Codex", HarnessKind::codex, "codex", "", "Edit files", true, false,
                  "Provider authentication failed (401 / invalid_api_key) for Codex, the configured default model. "
                  "Reauthenticate this provider in Codex or update its API key. Pindrel did not switch models."},
    WindowCliCase{"ClaudeCode", HarnessKind::claude, "claude", "", "Write", true, false,
                  "Provider authentication failed (401 / invalid_api_key) for Claude Code, the configured default model. "
                  "Reauthenticate this provider in Claude Code or update its API key. Pindrel did not switch models."},
    // Gemini CLI has no way to resume its own session from the command line: each message starts a
    // new session with the chat's transcript.
    WindowCliCase{"GeminiCli", HarnessKind::gemini, "gemini", "", "write_file", false, false,
                  "Provider authentication failed (401 / invalid_api_key) for Gemini CLI, the configured default model. "
                  "Reauthenticate this provider in Gemini CLI or update its API key. Pindrel did not switch models."}),
    [](const auto& info) { return std::string(info.param.name); });
