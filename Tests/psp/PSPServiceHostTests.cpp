// What the host's screens use: the lists, memory-stick prompts and answers, revocation, switching
// the gateway off, the model refresh, and the decisions on prompts carried out by an executor.
#include "PSPServiceFixture.h"

#include "harness/HarnessCatalog.h"
#include "support/FakeOllama.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <condition_variable>
#include <mutex>

using namespace pindrel;
using test::PSPServiceFixture;

namespace {

// A 32-character lower-case hex id; the refusal cases build the upper-case and 31-character
// variants from it, and other tests use other 32-digit ids so each submission gets its own run.
const QString usbID = "0123456789abcdef0123456789abcdef";

// Runs handed to the executor, completed when the test says so.
struct ExecutorLog {
    // One executor call as it arrived; completion is kept so the test can later end the run with a
    // result or a failure.
    struct Call {
        QUuid chat;
        AIModelOption option;
        QString prompt;
        std::optional<QString> session;
        PSPService::RunCompletion completion;
    };
    // The executor can be called on another thread than the test, so mutex guards calls and
    // arrived wakes a blocked wait.
    std::mutex mutex;
    std::condition_variable arrived;
    QList<Call> calls;

    // The closure captures this, so this log must outlive every service that may still call the
    // executor; as a fixture member it outlives the services made inside each test.
    PSPService::Executor executor()
    {
        return [this](const QUuid& chat, const AIModelOption& option, const QString& prompt,
                      const std::optional<QString>& session, PSPService::RunCompletion completion) {
            std::lock_guard lock(mutex);
            calls.append(Call{chat, option, prompt, session, std::move(completion)});
            // notify_all rather than notify_one, so a waiter for any count rechecks its own
            // condition.
            arrived.notify_all();
        };
    }
    // Blocks until at least count calls have arrived and returns the count-th one, 1-based:
    // wait(2) returns calls[1]. Earlier calls stay in the list, so a loop passes its running
    // total. After 20 seconds the expectation fails and a default Call with an empty completion
    // comes back.
    Call wait(qsizetype count = 1)
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(arrived.wait_for(lock, std::chrono::seconds(20), [&] { return calls.size() >= count; }));
        // The size check keeps a timed-out wait from indexing past the end.
        return calls.size() >= count ? calls[count - 1] : Call{};
    }
};

// Fixture that builds USB requests and services whose approved runs go to m_executor.
class PSPServiceHost : public PSPServiceFixture {
protected:
    // Version 1, a 32-digit lower-case hex id and a non-blank prompt pass every check that
    // submitUSB is shown refusing below.
    PSPUSBExchange::Request usbRequest(const QString& id = usbID, const QString& prompt = "make a snake game") const
    {
        return PSPUSBExchange::Request{1, id, "PSP Go", prompt};
    }
    std::shared_ptr<PSPService> serviceWithExecutor(const PSPState& state = {})
    {
        // Only a non-default state is written, so the default call leaves storage as the base
        // fixture set it up.
        if (!(state == PSPState{}))
            writeState(state);
        auto o = options();
        // Approved runs are handed to m_executor, where the test finishes them by calling the
        // stored completion.
        o.executor = m_executor.executor();
        return makeService(o);
    }
    ExecutorLog m_executor;
};

} // namespace

// Expected order: the new waiting prompt first, then the cancel requests by run id. The denied
// z-run has no request and gives no notice, so three runs plus the new prompt yield three notices.
TEST_F(PSPServiceHost, NoticesListWaitingPromptsAndCancelRequestsByID)
{
    PSPState state;
    state.conversations.insert("c1", conversation("c1", "d1"));
    // The restart interrupts the running run, but its cancel request still waits for an answer; the
    // finished run ended before the host answered its request.
    PSPRun cancelling = run("x-run", "c1", "d1", "running");
    cancelling.cancelRequested = true;
    PSPRun finishedWithRequest = run("y-run", "c1", "d1", "completed");
    finishedWithRequest.cancelRequested = true;
    state.runs.insert(cancelling.id, cancelling);
    state.runs.insert(finishedWithRequest.id, finishedWithRequest);
    state.runs.insert("z-run", run("z-run", "c1", "d1", "denied"));
    writeState(state);
    auto service = makeService();
    // A 1000-character prompt; its notice body holds only the first 800 characters.
    const auto waiting = service->submitUSB(usbRequest(usbID, QString(1000, 'p')), "claude");
    ASSERT_TRUE(waiting);

    const QList<PSPHostNotice> notices = service->notices();
    ASSERT_EQ(notices.size(), 3);
    EXPECT_EQ(notices[0], (PSPHostNotice{"run:" + *waiting, "Run PSP prompt", QString(800, 'p')}));
    EXPECT_EQ(notices[1], (PSPHostNotice{"run:x-run", "Cancel PSP run", "prompt of x-run"}));
    EXPECT_EQ(notices[2].id, "run:y-run");
    EXPECT_EQ(notices[2].title, "Cancel PSP run");

    // Answering the request of the finished run only clears its flag.
    service->decide("run:y-run", true);
    // decide is handled asynchronously, so the test polls the state until the flag clears.
    ASSERT_TRUE(waitFor(*service, [](const PSPState& s) { return !s.runs["y-run"].cancelRequested; }));
    // The finished run stays completed; it is not turned into cancelled.
    EXPECT_EQ(service->snapshot().runs["y-run"].state, "completed");
    // The waiting prompt and x-run's cancel request remain.
    EXPECT_EQ(service->notices().size(), 2);
}

// Expired entries are left out (d3 expired one second ago), and the rest come sorted so that Élan
// follows Zed. Expiry is one hour ahead, so after two hours nothing is listed.
TEST_F(PSPServiceHost, DevicesListsTheUnexpiredByName)
{
    PSPState state;
    const PSPDate later = now().adding(3600);
    state.devices.insert("d1", device("d1", "Zed", later));
    state.devices.insert("d2", device("d2", "Alpha", later));
    state.devices.insert("d3", device("d3", "Gone", now().adding(-1)));
    state.devices.insert("d4", device("d4", "Élan", later));
    writeState(state);
    auto service = makeService();
    using Entry = std::pair<QString, QString>;
    EXPECT_EQ(service->devices(), (QList<Entry>{{"d2", "Alpha"}, {"d1", "Zed"}, {"d4", "Élan"}}));
    advance(std::chrono::hours(2));
    EXPECT_TRUE(service->devices().isEmpty());
}

// Route ids are the harness name alone for its default option, or harness/model otherwise, and
// they come back sorted by id. Labels join the harness name and the option label with " · ". The
// unavailable gemini option is left out.
TEST_F(PSPServiceHost, UsbRoutesAreTheAvailableOptionsByRouteID)
{
    const QList<AIModelOption> routes = {
        {HarnessKind::ollama, QString("qwen3:4b-tool"), "Local model", "ollama", "", true},
        {HarnessKind::gemini, std::nullopt, "Harness default", "google", "Not installed", false},
        {HarnessKind::claude, QString("sonnet"), "Sonnet", "anthropic", "", true},
        {HarnessKind::claude, std::nullopt, "Harness default", "anthropic", "", true},
    };
    auto service = makeService(options(routes));
    EXPECT_EQ(service->usbRoutes(), (QList<PSPUSBRoute>{{"claude", "Claude Code · Harness default"},
                                                         {"claude/sonnet", "Claude Code · Sonnet"},
                                                         {"ollama/qwen3:4b-tool", "Ollama · Local model"}}));
}

// Each case breaks one rule. The id must be 32 lower-case hex digits. 2047 'x' plus a two-byte é
// is 2049 UTF-8 bytes, one over the 2048 accepted at the end. A prompt made only of whitespace
// counts as empty. The route must be offered and available.
TEST_F(PSPServiceHost, SubmitUSBRefusesWhatItCannotAccept)
{
    struct Case {
        const char* name;
        PSPUSBExchange::Request request;
        QString route;
    };
    const QList<Case> refused = {
        {"version 2", {2, usbID, "PSP Go", "hi"}, "claude"},
        {"upper-case id", {1, usbID.toUpper(), "PSP Go", "hi"}, "claude"},
        {"31-byte id", {1, usbID.left(31), "PSP Go", "hi"}, "claude"},
        {"2049-byte prompt", {1, usbID, "PSP Go", QString(2047, 'x') + "é"}, "claude"},
        {"blank prompt", {1, usbID, "PSP Go", " \n\t \r\n"}, "claude"},
        {"empty prompt", {1, usbID, "PSP Go", ""}, "claude"},
        {"route not offered", {1, usbID, "PSP Go", "hi"}, "codex"},
        {"route not available", {1, usbID, "PSP Go", "hi"}, "gemini"},
    };
    QList<AIModelOption> routes = defaultRoutes();
    routes.append({HarnessKind::gemini, std::nullopt, "Harness default", "google", "Not installed", false});
    auto service = makeService(options(routes));
    for (const Case& c : refused)
        EXPECT_FALSE(service->submitUSB(c.request, c.route).has_value()) << c.name;
    EXPECT_TRUE(service->snapshot().runs.isEmpty());
    // A refusal writes no run and raises no change notification; one acceptance raises exactly
    // one.
    EXPECT_EQ(m_changes->load(), 0);

    const auto accepted = service->submitUSB({1, usbID, "PSP-3000", QString(2046, 'x') + "é"}, "claude");
    ASSERT_TRUE(accepted.has_value()) << "2048 bytes are accepted";
    EXPECT_EQ(m_changes->load(), 1);
}

TEST_F(PSPServiceHost, AUSBRequestBecomesOneWaitingRunAndItsAnswerFollowsTheRun)
{
    auto service = serviceWithExecutor();
    // Leading and trailing whitespace is kept here, and the repeat below must match it exactly.
    const auto runID = service->submitUSB(usbRequest(usbID, "  make a snake game \n"), "claude");
    ASSERT_TRUE(runID.has_value());
    // The same device, prompt and route give back the open run's id. A different prompt or route
    // from that device is refused while that run is open.
    EXPECT_EQ(service->submitUSB(usbRequest(usbID, "  make a snake game \n"), "claude"), runID) << "a repeat gives the same run";
    EXPECT_FALSE(service->submitUSB(usbRequest(usbID, "another prompt"), "claude").has_value());
    EXPECT_FALSE(service->submitUSB(usbRequest(usbID, "  make a snake game \n"), "ollama/qwen3:4b-tool").has_value());

    const PSPState state = stateOnDisk();
    ASSERT_EQ(state.runs.size(), 1);
    ASSERT_EQ(state.conversations.size(), 1);
    const PSPRun& run = state.runs[*runID];
    const PSPConversation& conversation = state.conversations[run.conversation];
    EXPECT_EQ(run.owner, "usb-local");
    EXPECT_EQ(run.prompt, "  make a snake game \n") << "kept untrimmed";
    EXPECT_EQ(run.state, "waiting_approval");
    EXPECT_EQ(run.events, (QList<PSPEvent>{{1, "phase", "Waiting for USB prompt approval on Mac"}}));
    EXPECT_EQ(conversation.label, "PSP Go USB");
    EXPECT_EQ(conversation.owner, "usb-local");
    EXPECT_EQ(conversation.activeRun, runID);
    // The conversation id is a lower-case 36-character UUID string; the executor later gets it
    // parsed as the chat QUuid.
    EXPECT_EQ(conversation.id, conversation.id.toLower());
    EXPECT_EQ(conversation.id.size(), 36);

    // While the run waits, the response text names its state.
    EXPECT_EQ(service->usbResponse(usbID), (PSPUSBExchange::Response{1, usbID, "waiting_approval", "Waiting for Pindrel Mac: waiting_approval"}));
    // A device with no run gets no response.
    EXPECT_FALSE(service->usbResponse("ffffffffffffffffffffffffffffffff").has_value());
    EXPECT_EQ(service->notices(), (QList<PSPHostNotice>{{"run:" + *runID, "Run PSP prompt", "  make a snake game \n"}}));

    service->decide("run:" + *runID, true);
    const auto call = m_executor.wait();
    EXPECT_EQ(service->usbResponse(usbID)->text, "Waiting for Pindrel Mac: running");
    // Approval renames the conversation from its device label to the untrimmed first prompt.
    EXPECT_EQ(service->snapshot().conversations[run.conversation].label, "  make a snake game \n") << "the first prompt names it";
    // An answer whose 4096th and 4097th bytes are one character.
    call.completion(HarnessRunResult{QString(4095, 'a') + "é" + QString(3000, 'b'), std::nullopt, {}, 0, {}});
    ASSERT_TRUE(waitForRunState(*service, *runID, "completed"));
    const auto answer = service->usbResponse(usbID);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->state, "completed");
    // The answer is cut to its first 4096 UTF-8 bytes: 4095 'a' bytes plus the first byte of é,
    // which decodes as U+FFFD.
    EXPECT_EQ(answer->text, QString(4095, 'a') + QChar(0xFFFD));
}

// Declining ends the run as denied and frees the conversation; the response text is the last
// event's text, and the executor is never called.
TEST_F(PSPServiceHost, DeclinedPromptAnswersWithTheLastEvent)
{
    auto service = serviceWithExecutor();
    const auto runID = service->submitUSB(usbRequest(), "claude");
    ASSERT_TRUE(runID);
    service->decide("run:" + *runID, false);
    ASSERT_TRUE(waitForRunState(*service, *runID, "denied"));
    EXPECT_EQ(service->usbResponse(usbID), (PSPUSBExchange::Response{1, usbID, "denied", "Host declined this prompt."}));
    const PSPState state = stateOnDisk();
    EXPECT_FALSE(state.conversations[state.runs[*runID].conversation].activeRun.has_value());
    EXPECT_TRUE(m_executor.calls.isEmpty());
}

// Event 1 is the waiting phase, 2 is the thinking phase at launch, and 3 is Completed.
TEST_F(PSPServiceHost, ApprovedRunStartsWithItsPromptAndEndsWithTheResult)
{
    auto service = serviceWithExecutor();
    const auto runID = service->submitUSB(usbRequest(usbID, "second prompt"), "claude");
    ASSERT_TRUE(runID);
    service->decide("run:" + *runID, true);
    const auto call = m_executor.wait();
    // With no earlier messages the transcript is only the prompt line, and no session is passed
    // because the conversation has no native id yet.
    EXPECT_EQ(call.prompt, "\n\nUser: second prompt");
    EXPECT_FALSE(call.session.has_value());
    EXPECT_EQ(call.option.harness, HarnessKind::claude);
    const PSPState running = service->snapshot();
    const PSPRun& launched = running.runs[*runID];
    EXPECT_EQ(launched.state, "running");
    EXPECT_EQ(launched.events.last(), (PSPEvent{2, "phase", "Thinking · Claude Code"}));
    const PSPConversation& conversation = running.conversations[launched.conversation];
    EXPECT_EQ(call.chat, QUuid::fromString(conversation.id));
    EXPECT_EQ(conversation.messages, (QList<PSPMessage>{{"user", "second prompt"}}));
    EXPECT_EQ(conversation.updatedAt, now());
    // The running state is already on disk when the executor is called.
    EXPECT_EQ(stateOnDisk().runs[*runID].state, "running") << "saved before the harness starts";

    call.completion(HarnessRunResult{"the answer", QString("native-9"), {}, 0, {}});
    ASSERT_TRUE(waitForRunState(*service, *runID, "completed"));
    const PSPState done = stateOnDisk();
    EXPECT_EQ(done.runs[*runID].output, "the answer");
    EXPECT_EQ(done.runs[*runID].events.last(), (PSPEvent{3, "phase", "Completed"}));
    EXPECT_TRUE(done.runs[*runID].endedAt.has_value());
    // The result's session id becomes the conversation's nativeID.
    EXPECT_EQ(done.conversations[launched.conversation].nativeID, QString("native-9"));
    EXPECT_EQ(done.conversations[launched.conversation].messages.last(), (PSPMessage{"assistant", "the answer"}));
    EXPECT_FALSE(done.conversations[launched.conversation].activeRun.has_value());
}

// Only HarnessRunnerError::cancelled ends a run as cancelled; every other failure, even one whose
// message mentions cancelling, ends it as failed.
TEST_F(PSPServiceHost, FailuresEndTheRunByTheirKind)
{
    struct Case {
        const char* name;
        HarnessRunFailure failure;
        QString state;
    };
    const QList<Case> cases = {
        {"cancelled", HarnessRunnerError::cancelled(), "cancelled"},
        {"failure mentioning cancel", HarnessRunnerError::failed(1, "Operation cancelled by the provider"), "failed"},
        {"workspace busy", WorkspaceWriterCoordinator::WriterError::busy(), "failed"},
        {"launch failed", HarnessRunnerError::launchFailed("This chat is already running."), "failed"},
    };
    auto service = serviceWithExecutor();
    int n = 0;
    for (const Case& c : cases) {
        // A fresh 32-digit hex device id per case, e.g. n = 1 gives 31 zeros and "1", so no case
        // repeats an open run.
        const QString id = QString("%1").arg(++n, 32, 16, QChar('0'));
        const auto runID = service->submitUSB(usbRequest(id), "claude");
        ASSERT_TRUE(runID);
        service->decide("run:" + *runID, true);
        const auto call = m_executor.wait(n);
        call.completion(std::unexpected(c.failure));
        ASSERT_TRUE(waitForRunState(*service, *runID, c.state)) << c.name;
        const PSPRun ended = service->snapshot().runs[*runID];
        // The closing event is of kind "error", carries the failure's message, and its seq equals
        // lastSeq.
        EXPECT_EQ(ended.events.last(), (PSPEvent{ended.lastSeq, "error", c.failure.message()})) << c.name;
        const PSPConversation conversation = service->snapshot().conversations[ended.conversation];
        EXPECT_EQ(conversation.messages.size(), 1) << "no assistant message after a failure";
    }
}

// Route ids longer than 191 bytes are dropped. With no harness installed, the claude route
// disappears, so the already waiting claude run fails on approval without falling back to another
// route.
TEST_F(PSPServiceHost, AModelRefreshReplacesTheRoutesAndARunOnARemovedRouteFails)
{
    // The catalog finds no harness installed and three Ollama models, one with a route id of 192 bytes.
    const QString fits = QString(184, 'm');  // "ollama/" + 184 = 191 bytes
    const QString tooLong = QString(185, 'n');
    test::FakeOllama ollama({200, QJsonDocument(QJsonObject{{"models", QJsonArray{
        QJsonObject{{"name", "qwen3:4b-tool"}}, QJsonObject{{"name", fits}}, QJsonObject{{"name", tooLong}}}}}).toJson()});
    HarnessCatalog::Options catalogOptions;
    // Every harness reports no executable, so only the Ollama models can give routes.
    catalogOptions.executablePath = [](HarnessKind) { return std::optional<QString>(); };
    catalogOptions.ollamaTagsURL = ollama.tagsURL();
    catalogOptions.homeFolder = m_supportPath;
    HarnessCatalog catalog(catalogOptions);

    auto o = options();
    o.executor = m_executor.executor();
    o.catalog = &catalog;
    auto service = makeService(o);
    const auto runID = service->submitUSB(usbRequest(), "claude");
    ASSERT_TRUE(runID);
    const int changes = m_changes->load();
    service->refreshModels();
    // refreshModels finishes asynchronously; a rise in the change count marks the new routes.
    ASSERT_TRUE(waitFor(*service, [&](const PSPState&) { return m_changes->load() > changes; }));
    QStringList routes;
    for (const PSPUSBRoute& route : service->usbRoutes())
        routes.append(route.id);
    // Sorted by id, so "ollama/m…" comes before "ollama/q…"; the 185-character name is gone.
    EXPECT_EQ(routes, (QStringList{"ollama/" + fits, "ollama/qwen3:4b-tool"}));

    service->decide("run:" + *runID, true);
    ASSERT_TRUE(waitForRunState(*service, *runID, "failed"));
    const PSPState state = service->snapshot();
    const PSPRun& failed = state.runs[*runID];
    EXPECT_EQ(failed.events.last().text, "ROUTE_UNAVAILABLE: no fallback was used.");
    EXPECT_FALSE(state.conversations[failed.conversation].activeRun.has_value());
    // A run that fails on its route never reaches the executor and adds no message.
    EXPECT_TRUE(state.conversations[failed.conversation].messages.isEmpty()) << "no user message is added";
    EXPECT_TRUE(m_executor.calls.isEmpty());
}

// stop writes one change but leaves USB runs in their states, and a running one can still complete
// afterwards.
TEST_F(PSPServiceHost, StopLeavesMemoryStickRunsAlone)
{
    auto service = serviceWithExecutor();
    const auto waiting = service->submitUSB(usbRequest(), "claude");
    const auto running = service->submitUSB(usbRequest("11111111111111111111111111111111"), "claude");
    ASSERT_TRUE(waiting && running);
    service->decide("run:" + *running, true);
    const auto call = m_executor.wait();
    service->snapshot(); // the decision has been handled whole
    const int changes = m_changes->load();
    service->stop();
    EXPECT_EQ(m_changes->load(), changes + 1);
    const PSPState state = stateOnDisk();
    EXPECT_EQ(state.runs[*waiting].state, "waiting_approval");
    EXPECT_EQ(state.runs[*running].state, "running");
    call.completion(HarnessRunResult{"ok", std::nullopt, {}, 0, {}});
    EXPECT_TRUE(waitForRunState(*service, *running, "completed"));
}

TEST_F(PSPServiceHost, AtTheLimitOf5000RunsTheRunThatEndedFirstMakesRoom)
{
    PSPState state;
    state.conversations.insert("c", conversation("c", "d1"));
    for (int i = 0; i < 4999; ++i) {
        // Ids are zero-padded to four digits so they sort by number; endedAt rises with i, so
        // run-0000 ended first.
        PSPRun r = run(QString("run-%1").arg(i, 4, 10, QChar('0')), "c", "d1", "completed");
        r.endedAt = PSPDate{1000.0 + i};
        state.runs.insert(r.id, r);
    }
    writeState(state);
    auto service = serviceWithExecutor();
    const auto first = service->submitUSB(usbRequest(), "claude");
    // 4,999 plus the new run is exactly 5,000, so nothing is removed yet.
    ASSERT_TRUE(first.has_value()) << "4,999 stored runs leave room for one";
    EXPECT_EQ(service->snapshot().runs.size(), 5000);
    EXPECT_TRUE(service->snapshot().runs.contains("run-0000"));

    // Declined, the new run is finished too; at 5,000 the oldest finished run goes for the next one.
    service->decide("run:" + *first, false);
    ASSERT_TRUE(waitForRunState(*service, *first, "denied"));
    const auto second = service->submitUSB(usbRequest("22222222222222222222222222222222"), "claude");
    ASSERT_TRUE(second.has_value()) << "a full table never refuses every later prompt";
    const PSPState after = stateOnDisk();
    EXPECT_EQ(after.runs.size(), 5000);
    // run-0000 has the earliest endedAt (1000), so it is the one removed; conversation c stays
    // because other runs still belong to it.
    EXPECT_FALSE(after.runs.contains("run-0000"));
    EXPECT_TRUE(after.runs.contains("run-0001"));
    EXPECT_TRUE(after.runs.contains(*first));
    EXPECT_TRUE(after.conversations.contains("c"));
}

// The 4,999 preloaded conversations are never removed, so the stick run's conversation fills the
// table to 5,000 and nothing else can be freed while that run waits.
TEST_F(PSPServiceHost, AtTheLimitOf5000ConversationsOnlyAFinishedMemoryStickRunMakesRoom)
{
    PSPState state;
    for (int i = 0; i < 4999; ++i) {
        const QString id = QString("conversation-%1").arg(i);
        state.conversations.insert(id, conversation(id, "d1"));
    }
    writeState(state);
    auto service = serviceWithExecutor();
    const auto stickRun = service->submitUSB(usbRequest(), "claude");
    ASSERT_TRUE(stickRun.has_value());
    EXPECT_EQ(service->snapshot().conversations.size(), 5000);
    EXPECT_FALSE(service->submitUSB(usbRequest("22222222222222222222222222222222"), "claude").has_value())
        << "nothing can go while the only memory-stick run waits";

    service->decide("run:" + *stickRun, false);
    ASSERT_TRUE(waitForRunState(*service, *stickRun, "denied"));
    const QString oldConversation = service->snapshot().runs[*stickRun].conversation;
    const auto next = service->submitUSB(usbRequest("22222222222222222222222222222222"), "claude");
    ASSERT_TRUE(next.has_value());
    const PSPState after = service->snapshot();
    EXPECT_EQ(after.conversations.size(), 5000);
    // Once denied, the stick run and its conversation are removed together, keeping the count at
    // 5,000.
    EXPECT_FALSE(after.runs.contains(*stickRun)) << "the finished memory-stick run went, with its conversation";
    EXPECT_FALSE(after.conversations.contains(oldConversation));
}

// Each preloaded run has 20 text events with seq 1 to 20, and endedAt rises with i, so run-000 is
// the oldest of 101 finished runs with long logs.
TEST_F(PSPServiceHost, OnlyTheNewest100FinishedRunsKeepTheirWholeLog)
{
    PSPState state;
    state.conversations.insert("c", conversation("c", "d1"));
    for (int i = 0; i < 101; ++i) {
        PSPRun r = run(QString("run-%1").arg(i, 3, 10, QChar('0')), "c", "d1", "completed");
        for (int e = 0; e < 20; ++e)
            PSPService::appendEvents(r, "text", QString("piece %1 ").arg(e));
        r.endedAt = PSPDate{1000.0 + i};
        state.runs.insert(r.id, r);
    }
    writeState(state);
    auto service = serviceWithExecutor();
    PSPState loaded = service->snapshot();
    // The kept page is seq 13 to 20, and lastSeq still reads 20, so later seq numbers continue
    // from there.
    EXPECT_EQ(loaded.runs["run-000"].events.size(), 8) << "one poll page is left";
    EXPECT_EQ(loaded.runs["run-000"].events.last(), (PSPEvent{20, "text", "piece 19 "}));
    EXPECT_EQ(loaded.runs["run-000"].lastSeq, 20);
    EXPECT_EQ(loaded.runs["run-001"].events.size(), 20);

    // One more run ends: the oldest whole log is cut.
    const auto stickRun = service->submitUSB(usbRequest(), "claude");
    ASSERT_TRUE(stickRun);
    service->decide("run:" + *stickRun, false);
    ASSERT_TRUE(waitForRunState(*service, *stickRun, "denied"));
    loaded = stateOnDisk();
    EXPECT_EQ(loaded.runs["run-001"].events.size(), 20) << "a run whose log fits one page does not count";
    EXPECT_EQ(loaded.runs["run-100"].events.size(), 20);
    // The denied stick run has two events, fewer than one page, so it is not among the newest 100
    // long logs and run-001 keeps its whole log.
    EXPECT_EQ(loaded.runs[*stickRun].events.size(), 2);
}
