// Sending messages through real harness runs: what is sent, what the chat records, stop, retry,
// failures, and the one-local-run-per-workspace lease.
#include "ModelRunSupport.h"

#include "app/ChatPrompts.h"
#include "harness/HarnessProcessBuilder.h"

using namespace pindrel;
using namespace pindrel::test;

namespace {

// The session id the recorded Codex turn reports; later checks look for it in nativeSessionID and
// in the resume arguments.
const QString codexSession = QStringLiteral("01a272e5-9ac2-7cf2-b28f-3fa7d682126e");
// The session id the recorded Pi turn reports.
const QString piSession = QStringLiteral("01a272e5-4579-720e-afb8-f1530907d067");

// Makes a harness script that replays a recorded stdout file; the path sits in single quotes, so
// it must hold no single quote.
QString replay(const char* recording)
{
    return QStringLiteral("exec cat '%1'").arg(recordedOutput(recording));
}

// A Codex turn that reports a running command and then hangs.
const QString codexHangsInATool = QStringLiteral(
    "printf '%s\\n' '{\"type\":\"thread.started\",\"thread_id\":\"t-1\"}'\n"
    "printf '%s\\n' '{\"type\":\"item.started\",\"item\":{\"id\":\"item_1\",\"type\":\"command_execution\",\"command\":\"make\",\"status\":\"in_progress\"}}'\n"
    "exec sleep 30");

// One streamed Gemini delta carrying text; text goes into both the JSON and a single-quoted shell
// word unchanged, so it must need no escaping in either.
QString geminiSays(const char* text)
{
    return QStringLiteral("printf '%s\\n' '{\"type\":\"message\",\"role\":\"assistant\",\"content\":\"%1\",\"delta\":true}'")
        .arg(QLatin1String(text));
}

// Renders "role: text" lines for assertion messages when a message count is off.
QStringList messageTexts(const ChatSession& chat)
{
    QStringList texts;
    for (const ChatMessage& m : chat.messages)
        texts << ChatMessage::roleRawValue(m.role) + QStringLiteral(": ") + m.text;
    return texts;
}

} // namespace

using PindrelModelSending = ModelRunFixture;

TEST_F(PindrelModelSending, RefusesABlankDraftAndARunningChat)
{
    // A run that only sleeps keeps the chat running long enough to try a second send.
    script(HarnessKind::codex, QStringLiteral("exec sleep 30"));
    auto model = makeRunModel();
    model->selectAIModel(HarnessKind::codex, QString());
    const ChatSession before = *model->selectedChat();

    // Whitespace only: the trimmed text is empty, so the send is refused.
    model->setComposerText(QStringLiteral("  \n\t "));
    // The save count before the blank send; it must not move, since nothing changed.
    const uint64_t saves = model->stateSaveCount();
    model->sendMessage();
    EXPECT_FALSE(model->isSelectedChatRunning());
    EXPECT_EQ(model->composerText(), QStringLiteral("  \n\t ")) << "the blank draft stays as it is";
    EXPECT_EQ(*model->selectedChat(), before);
    EXPECT_EQ(model->stateSaveCount(), saves);

    model->setComposerText(QStringLiteral("first"));
    model->sendMessage();
    ASSERT_TRUE(model->isSelectedChatRunning());
    EXPECT_EQ(model->statusText(), QStringLiteral("Running Codex…"));
    model->setComposerText(QStringLiteral("second"));
    model->sendMessage();
    EXPECT_EQ(model->composerText(), QStringLiteral("second")) << "a running chat takes no second message";
    // Two messages, the welcome and "first"; "second" stays in the composer.
    EXPECT_EQ(model->selectedChat()->messages.size(), 2);

    // Stopping ends the sleeping child so it does not outlive the test.
    model->stopSelectedHarness();
    ASSERT_TRUE(waitUntil([&] { return !model->isSelectedChatRunning(); }));
}

TEST_F(PindrelModelSending, FirstTurnWithPiSendsTheWorkspacePromptAndRecordsTheAnswer)
{
    script(HarnessKind::pi, replay("pi/turn1.stdout.jsonl"));
    auto model = makeRunModel();
    const QUuid chatID = *model->selectedChatID();
    // 45 characters as the user sees them, several of them longer than one UTF-16 unit.
    const QString text = QStringLiteral("Make 🐍 snake game ") + QStringLiteral("e\u0301") + QStringLiteral(" with 👩‍👩‍👧 families and 🇫🇷 flags ok!!");

    // Time comes from the fixture clock: the 1 s before sending and the 2.5 s before the end make
    // elapsedSeconds exactly 2.5, the span from send to completion.
    clock.advance(std::chrono::seconds(1));
    // The leading spaces and the trailing newline are trimmed before the text is stored.
    model->setComposerText(QStringLiteral("  ") + text + QStringLiteral("\n"));
    model->sendMessage();
    // The run state already exists when sendMessage returns.
    const ChatRunState* live = model->runState(chatID);
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->harness, HarnessKind::pi);
    // No model was picked, so Pi runs its own default and no model id is recorded.
    EXPECT_EQ(live->modelID, std::nullopt);
    EXPECT_EQ(model->composerText(), QString());
    const ChatSession sent = *model->selectedChat();
    EXPECT_EQ(sent.harnessID, QStringLiteral("pi"));
    EXPECT_EQ(sent.title, ChatPrompts::title(text));
    // The title is cut by user-visible characters: the combining e, the family and the flag each
    // count once however many UTF-16 units they take, and the space before the cut stays.
    EXPECT_EQ(sent.title, QStringLiteral("Make 🐍 snake game e\u0301 with 👩‍👩‍👧 families and 🇫🇷 ")) << "42 characters";
    EXPECT_EQ(sent.messages.last().text, text) << "trimmed";

    clock.advance(std::chrono::milliseconds(2500));
    ASSERT_TRUE(waitUntil([&] { return !model->isChatRunning(chatID); }));
    // A first turn sends the workspace prompt on Pi's standard input, with no active app and the
    // workspace assets folder.
    EXPECT_EQ(piStandardInput(),
              ChatPrompts::workspace(text, chatFolder(chatID), std::nullopt, model->workspaceFolder() + "/assets"));

    const ChatSession chat = *model->chat(chatID);
    // The welcome, the user's text and the answer.
    ASSERT_EQ(chat.messages.size(), 3);
    const ChatMessage& answer = chat.messages[2];
    EXPECT_EQ(answer.role, ChatMessage::Role::assistant);
    EXPECT_EQ(answer.text, QStringLiteral("Done."));
    EXPECT_EQ(answer.reasoning, QStringLiteral("The user wants a tiny web page. I will write index.html with the write tool."));
    ASSERT_TRUE(answer.activities.has_value());
    ASSERT_EQ(answer.activities->size(), 1);
    EXPECT_EQ(answer.activities->first().status, HarnessToolStatus::completed);
    EXPECT_EQ(answer.elapsedSeconds, 2.5);
    EXPECT_EQ(chat.nativeSessionID, piSession);
    EXPECT_EQ(chat.modelID, std::nullopt);
    EXPECT_EQ(model->statusText(), QStringLiteral("Pi completed"));
    // The live run state is removed once the run ends.
    EXPECT_EQ(model->runState(chatID), nullptr);
    EXPECT_EQ(savedState(*model).chats.first(), chat) << "the answer is saved";
}

TEST_F(PindrelModelSending, ResumesTheSameHarnessAndModelElseSendsTheTranscript)
{
    script(HarnessKind::codex, replay("codex/turn1.stdout.jsonl"));
    auto model = makeRunModel();
    // Choosing a model before the first turn records it on the chat together with the session.
    model->selectAIModel(HarnessKind::codex, QStringLiteral("gpt-5"));
    const QUuid chatID = *model->selectedChatID();
    sendAndWait(*model, QStringLiteral("make a page"));
    EXPECT_EQ(model->chat(chatID)->nativeSessionID, codexSession);
    EXPECT_EQ(model->chat(chatID)->modelID, QStringLiteral("gpt-5"));

    // Same harness and model: the session is resumed with the typed text alone.
    sendAndWait(*model, QStringLiteral("now make it blue"));
    // Same harness and model: the resume arguments carry the stored session id and end with the
    // typed text alone.
    QStringList arguments = recordedArguments(HarnessKind::codex);
    EXPECT_TRUE(arguments.contains(codexSession)) << arguments.join(' ').toStdString();
    EXPECT_EQ(arguments.last(), QStringLiteral("now make it blue"));

    // Another model: a new session, told the conversation so far.
    model->selectAIModel(HarnessKind::codex, QStringLiteral("o3"));
    model->setComposerText(QStringLiteral("and bigger"));
    const ChatSession before = *model->chat(chatID);
    model->sendMessage();
    // The model switch is detected at send: the old session id is dropped at once and the new
    // model recorded.
    EXPECT_EQ(model->chat(chatID)->nativeSessionID, std::nullopt) << "cleared when the run starts";
    EXPECT_EQ(model->chat(chatID)->modelID, QStringLiteral("o3"));
    ASSERT_TRUE(waitUntil([&] { return !model->isChatRunning(chatID); }));
    arguments = recordedArguments(HarnessKind::codex);
    EXPECT_FALSE(arguments.contains(codexSession));
    // The expected prompt is built from the chat as it was before the send, with a budget of 1 <<
    // 20 = 1,048,576, far above this short chat.
    const QString transcript = ChatPrompts::transcript(before.messages, QStringLiteral("and bigger"), 1 << 20, false);
    // The transcript opens with its header, and the welcome message counts as the first assistant
    // turn.
    EXPECT_TRUE(transcript.startsWith(QStringLiteral("Continue this Pindrel conversation.\n\nAssistant: ") + PindrelModel::welcomeText
                                      + QStringLiteral("\n\nUser: make a page\n\nAssistant: Done.")));
    EXPECT_EQ(arguments.last(),
              ChatPrompts::workspace(transcript, chatFolder(chatID), std::nullopt, model->workspaceFolder() + "/assets"));

    // A harness that reported no session: every later turn is a transcript again.
    script(HarnessKind::gemini, geminiSays("ok"));
    // The Gemini script reports no session id, so nativeSessionID stays empty and there is nothing
    // to resume.
    model->selectAIModel(HarnessKind::gemini, QString());
    sendAndWait(*model, QStringLiteral("one"));
    EXPECT_EQ(model->chat(chatID)->nativeSessionID, std::nullopt);
    sendAndWait(*model, QStringLiteral("two"));
    EXPECT_TRUE(geminiPrompt().contains(QStringLiteral("Continue this Pindrel conversation.")));
    // Earlier turns are separated by a blank line; the newest user turn ends with a single newline
    // and an open "Assistant:" cue.
    EXPECT_TRUE(geminiPrompt().contains(QStringLiteral("User: one\n\nAssistant: ok\n\nUser: two\nAssistant:")));
}

TEST_F(PindrelModelSending, ALinkedAppIsNamedEvenInAResumedTurn)
{
    script(HarnessKind::codex, replay("codex/turn1.stdout.jsonl"));
    makeApp(QStringLiteral("snake"));
    auto model = makeRunModel();
    // Apps are found and published asynchronously, hence the wait until the list is filled.
    model->refreshWorkspaceApps();
    model->waitForAppPublication();
    ASSERT_TRUE(waitUntil([&] { return !model->workspaceApps().empty(); }));
    model->selectAIModel(HarnessKind::codex, QString());
    const QUuid chatID = *model->selectedChatID();
    sendAndWait(*model, QStringLiteral("make a page"));
    // The app is linked after the first turn, so it is the second, resumed turn that must name it.
    model->previewApp(QStringLiteral("snake"), chatID);

    sendAndWait(*model, QStringLiteral("faster snake"));
    const QStringList arguments = recordedArguments(HarnessKind::codex);
    EXPECT_TRUE(arguments.contains(codexSession));
    // Unlike a plain resume, the last argument is the full workspace prompt rather than the typed
    // text alone, because an app is linked.
    EXPECT_EQ(arguments.last(), ChatPrompts::workspace(QStringLiteral("faster snake"), chatFolder(chatID),
                                                       appsFolder() + QStringLiteral("/snake"),
                                                       model->workspaceFolder() + "/assets"));
    EXPECT_TRUE(arguments.last().contains(QStringLiteral("Active app: ") + appsFolder() + QStringLiteral("/snake. Update")));
}

TEST_F(PindrelModelSending, OllamaAlwaysGetsTheTranscriptAndItsDefaultModel)
{
    script(HarnessKind::ollama, QStringLiteral("printf '%s\\n' '{\"message\":{\"role\":\"assistant\",\"content\":\"Hi there\"},\"done\":true}'"));
    auto model = makeRunModel();
    model->selectAIModel(HarnessKind::ollama, QString());
    const QUuid chatID = *model->selectedChatID();
    sendAndWait(*model, QStringLiteral("hello"));
    // No model was chosen, so the Ollama default is used and then recorded on the chat.
    EXPECT_EQ(ollamaModel(), QStringLiteral("qwen3:4b-tool"));
    // Even a first turn reaches Ollama as a transcript, with the welcome message as the opening
    // assistant turn.
    EXPECT_EQ(ollamaPrompt(),
              ChatPrompts::workspace(QStringLiteral("Continue this Pindrel conversation.\n\nAssistant: ") + PindrelModel::welcomeText
                                         + QStringLiteral("\n\nUser: hello\nAssistant:"),
                                     chatFolder(chatID), std::nullopt, model->workspaceFolder() + "/assets"));
    EXPECT_EQ(model->chat(chatID)->messages.last().text, QStringLiteral("Hi there"));
    EXPECT_EQ(model->chat(chatID)->modelID, QStringLiteral("qwen3:4b-tool"));
    EXPECT_EQ(model->statusText(), QStringLiteral("Ollama completed"));
}

// A harness argument holds at most 128 KiB; a long chat must not fail every later turn for that.
TEST_F(PindrelModelSending, ALongChatSendsItsMostRecentMessagesThatFit)
{
    PersistedUIState state;
    ChatSession chat = ChatSession::make(Timestamp{1});
    chat.title = QStringLiteral("long");
    chat.harnessID = QStringLiteral("codex");
    // 120 messages, user at even indexes and assistant at odd ones, each about 2,014 characters;
    // with the two-byte é that is roughly 240,000 UTF-8 bytes, near twice the 131,072 of 128 KiB,
    // so only the newest part can fit.
    for (int i = 0; i < 120; ++i)
        chat.messages.append(ChatMessage::make(i % 2 ? ChatMessage::Role::assistant : ChatMessage::Role::user,
                                               QStringLiteral("message %1 ").arg(i) + QString(2000, QLatin1Char('z')) + QStringLiteral("\u00e9\"\n"),
                                               Timestamp{2.0 + i}));
    // A trailing system message, which the prompt must leave out.
    chat.messages.append(ChatMessage::make(ChatMessage::Role::system, QStringLiteral("an old error"), Timestamp{200}));
    state.chats = {chat};
    state.selectedChatID = chat.id;
    state.selectedHarness = HarnessKind::gemini;
    writeState(state);

    // Both harnesses take a transcript on every turn, so each prompt has to be cut to fit.
    const struct {
        HarnessKind harness;
        const char* body;
    } cases[] = {
        {HarnessKind::gemini, "printf '%s\\n' '{\"type\":\"message\",\"role\":\"assistant\",\"content\":\"fine\",\"delta\":true}'"},
        {HarnessKind::ollama, "printf '%s\\n' '{\"message\":{\"content\":\"fine\"},\"done\":true}'"},
    };
    auto model = makeRunModel();
    // The typed request, over 3,000 characters, must come through whole at the end.
    const QString typed = QStringLiteral("the newest request ") + QString(3000, QLatin1Char('q'));
    for (const auto& c : cases) {
        script(c.harness, QLatin1String(c.body));
        model->selectAIModel(c.harness, QString());
        sendAndWait(*model, typed);
        // The fixture records Ollama's prompt and Gemini's prompt separately.
        const QString prompt = c.harness == HarnessKind::ollama ? ollamaPrompt() : geminiPrompt();
        const QString name = HarnessKinds::displayName(c.harness);
        EXPECT_EQ(model->statusText(), name + QStringLiteral(" completed")) << name.toStdString();
        EXPECT_EQ(model->chat(chat.id)->messages.last().text, QStringLiteral("fine"));
        EXPECT_TRUE(prompt.endsWith(QStringLiteral("\n\nUser: ") + typed + QStringLiteral("\nAssistant:")));
        EXPECT_TRUE(prompt.contains(QStringLiteral("message 119 "))) << "the newest history is kept";
        EXPECT_FALSE(prompt.contains(QStringLiteral("message 0 "))) << "the oldest is left out";
        EXPECT_FALSE(prompt.contains(QStringLiteral("an old error")));
        const QStringList arguments = recordedArguments(c.harness);
        // The limit is on UTF-8 bytes, not QString length, so every argument is measured after
        // toUtf8.
        for (const QString& argument : arguments)
            EXPECT_LE(argument.toUtf8().size(), HarnessProcessBuilder::maximumArgumentBytes) << name.toStdString();
    }
}

TEST_F(PindrelModelSending, StoppingDuringAToolKeepsThePartialAnswerWithTheToolStopped)
{
    // The script reports a running command and then sleeps, so the stop lands in the middle of a
    // tool.
    script(HarnessKind::codex, codexHangsInATool);
    auto model = makeRunModel();
    model->selectAIModel(HarnessKind::codex, QString());
    const QUuid chatID = *model->selectedChatID();
    int runStateChanges = 0;
    // Counts only this chat's updates; the bool adds as 0 or 1.
    QObject::connect(model.get(), &PindrelModel::runStateChanged, [&](const QUuid& id) { runStateChanges += id == chatID; });
    model->setComposerText(QStringLiteral("build it"));
    model->sendMessage();
    // Wait until the tool event has been parsed into the live state.
    ASSERT_TRUE(waitUntil([&] { return model->runState(chatID) && !model->runState(chatID)->tools.isEmpty(); }));
    EXPECT_EQ(model->runState(chatID)->tools.first().status, HarnessToolStatus::running);
    // More than one update: the start and at least one from the streamed events.
    EXPECT_GT(runStateChanges, 1);

    model->stopSelectedHarness();
    // Stopping is a request: the phase and the status change as soon as the stop is asked for.
    EXPECT_EQ(model->runState(chatID)->phase, QStringLiteral("Stopping"));
    EXPECT_EQ(model->statusText(), QStringLiteral("Stopping Codex…"));
    EXPECT_TRUE(model->isChatRunning(chatID)) << "running until the run itself ends";
    ASSERT_TRUE(waitUntil([&] { return !model->isChatRunning(chatID); }));

    const ChatSession chat = *model->chat(chatID);
    // The welcome, the user's text, the partial answer and the cancel notice.
    ASSERT_EQ(chat.messages.size(), 4);
    EXPECT_EQ(chat.messages[2].role, ChatMessage::Role::assistant);
    // No text arrived before the stop, so the answer holds this placeholder but keeps the tool,
    // its status turned to stopped.
    EXPECT_EQ(chat.messages[2].text, QStringLiteral("No response text was received."));
    ASSERT_TRUE(chat.messages[2].activities.has_value());
    EXPECT_EQ(chat.messages[2].activities->first().status, HarnessToolStatus::stopped);
    EXPECT_TRUE(chat.messages[2].elapsedSeconds.has_value());
    EXPECT_EQ(chat.messages[3].role, ChatMessage::Role::system);
    EXPECT_EQ(chat.messages[3].text, QStringLiteral("Harness run cancelled."));
    EXPECT_EQ(chat.nativeSessionID, QStringLiteral("t-1")) << "the session reported before the stop can be resumed";
    EXPECT_EQ(model->statusText(), QStringLiteral("Codex stopped"));
}

TEST_F(PindrelModelSending, AFailureKeepsThePartialAnswerAndRetryResendsWithTheDraftKept)
{
    // The script prints one agent message, then writes to stderr and exits with 3, so a partial
    // answer comes before the failure.
    script(HarnessKind::codex, QStringLiteral(
        "printf '%s\\n' '{\"type\":\"item.completed\",\"item\":{\"id\":\"m\",\"type\":\"agent_message\",\"text\":\"Half an answer\"}}'\n"
        "echo 'the provider fell over' >&2\nexit 3"));
    auto model = makeRunModel();
    model->selectAIModel(HarnessKind::codex, QString());
    const QUuid chatID = *model->selectedChatID();
    sendAndWait(*model, QStringLiteral("try this"));

    ChatSession chat = *model->chat(chatID);
    // The welcome, the user's text, the partial answer and the system error.
    ASSERT_EQ(chat.messages.size(), 4) << messageTexts(chat).join(" | ").toStdString();
    EXPECT_EQ(chat.messages[2].text, QStringLiteral("Half an answer"));
    EXPECT_EQ(chat.messages[3].role, ChatMessage::Role::system);
    EXPECT_FALSE(chat.messages[3].text.isEmpty());
    EXPECT_EQ(model->statusText(), QStringLiteral("Codex failed"));
    // The script never reported a thread, so there is no session to keep.
    EXPECT_EQ(chat.nativeSessionID, std::nullopt);

    // A failure without any output appends only the system message.
    script(HarnessKind::codex, QStringLiteral("exit 4"));
    // A draft typed before retrying; the retry must resend without touching it.
    model->setComposerText(QStringLiteral("half-typed next question"));
    // The last message is a system one, so retry resends the last user message, here "try this".
    model->retryLastMessage();
    EXPECT_EQ(model->composerText(), QStringLiteral("half-typed next question"));
    ASSERT_TRUE(model->isChatRunning(chatID));
    ASSERT_TRUE(waitUntil([&] { return !model->isChatRunning(chatID); }));
    chat = *model->chat(chatID);
    // Two more messages: a repeated "try this" and a new system error; with no output there is no
    // assistant message.
    ASSERT_EQ(chat.messages.size(), 6) << messageTexts(chat).join(" | ").toStdString();
    EXPECT_EQ(chat.messages[4].role, ChatMessage::Role::user);
    EXPECT_EQ(chat.messages[4].text, QStringLiteral("try this"));
    EXPECT_EQ(chat.messages[5].role, ChatMessage::Role::system);
    // The retry keeps the title from the first send.
    EXPECT_EQ(chat.title, QStringLiteral("try this"));

    // Retry needs a system message last.
    script(HarnessKind::codex, replay("codex/turn1.stdout.jsonl"));
    // The last message is again a system error, so this retry runs and succeeds with the recorded
    // turn.
    model->retryLastMessage();
    ASSERT_TRUE(waitUntil([&] { return !model->isChatRunning(chatID); }));
    EXPECT_EQ(model->chat(chatID)->messages.last().text, QStringLiteral("Done."));
    const qsizetype count = model->chat(chatID)->messages.size();
    // Now an assistant answer is last, so retry does nothing: no run and no new message.
    model->retryLastMessage();
    EXPECT_FALSE(model->isChatRunning(chatID));
    EXPECT_EQ(model->chat(chatID)->messages.size(), count);
}

TEST_F(PindrelModelSending, OneLocalRunHoldsTheWorkspaceButOllamaRunsBeside)
{
    // Codex sleeps, so it holds the workspace for the rest of the test.
    script(HarnessKind::codex, QStringLiteral("exec sleep 30"));
    script(HarnessKind::pi, replay("pi/turn1.stdout.jsonl"));
    script(HarnessKind::ollama, QStringLiteral("printf '%s\\n' '{\"message\":{\"content\":\"local\"},\"done\":true}'"));
    auto model = makeRunModel();
    const QUuid chatA = *model->selectedChatID();
    model->selectAIModel(HarnessKind::codex, QString());
    model->setComposerText(QStringLiteral("long job"));
    model->sendMessage();
    // The arguments file appears once Codex has launched, so it surely holds the workspace before
    // Pi is tried.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(argumentsFile(HarnessKind::codex)); })) << "codex started";

    // A second chat, since the first one is busy.
    model->newChat();
    const QUuid chatB = *model->selectedChatID();
    model->selectAIModel(HarnessKind::pi, QString());
    // Pi is refused before it launches: the turn ends at once with a system message and a failed
    // status.
    sendAndWait(*model, QStringLiteral("quick one"));
    ChatSession b = *model->chat(chatB);
    ASSERT_EQ(b.messages.size(), 3);
    EXPECT_EQ(b.messages[1].text, QStringLiteral("quick one"));
    EXPECT_EQ(b.messages[2].role, ChatMessage::Role::system);
    EXPECT_EQ(b.messages[2].text,
              QStringLiteral("Workspace is being changed by another writer. Retry when that run or edit finishes."));
    EXPECT_EQ(model->statusText(), QStringLiteral("Pi failed"));
    EXPECT_FALSE(QFileInfo::exists(argumentsFile(HarnessKind::pi))) << "Pi never started";

    model->selectAIModel(HarnessKind::ollama, QString());
    // Ollama does not take the workspace, so it answers while Codex is still running.
    sendAndWait(*model, QStringLiteral("ask locally"));
    EXPECT_EQ(model->chat(chatB)->messages.last().text, QStringLiteral("local"));
    EXPECT_TRUE(model->isChatRunning(chatA));

    // Opening chat A makes it the selected chat that stopSelectedHarness acts on.
    model->openChat(chatA);
    model->stopSelectedHarness();
    ASSERT_TRUE(waitUntil([&] { return !model->isChatRunning(chatA); }));
    EXPECT_EQ(model->statusText(), QStringLiteral("Codex stopped"));
}

TEST_F(PindrelModelSending, AResultArrivingAfterTheModelIsGoneIsDropped)
{
    script(HarnessKind::codex, replay("codex/turn1.stdout.jsonl"));
    auto model = makeRunModel();
    model->selectAIModel(HarnessKind::codex, QString());
    model->setComposerText(QStringLiteral("go"));
    model->sendMessage();
    // The model is destroyed while its run is still going.
    model.reset();
    // Waits up to 10 s for the harness process to end; the always-false wait after it only pumps
    // events for a second, and the test passes if nothing crashes.
    ASSERT_TRUE(waitForNoLiveChildren(std::chrono::seconds(10)));
    // The run's events and completion are posted to a model that no longer exists.
    waitUntil([] { return false; }, std::chrono::seconds(1));
}
