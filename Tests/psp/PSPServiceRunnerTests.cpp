// Approved runs on the real harness runner, process builder and sandbox helper, with a stand-in
// harness program.
#include "PSPServiceFixture.h"

#include "harness/HarnessRunner.h"
#include "support/TestPaths.h"
#include "support/TurnRecorder.h"
#include "workspace/WorkspaceLayout.h"
#include "workspace/WorkspaceWriterCoordinator.h"

using namespace pindrel;
using namespace std::chrono_literals;
using test::PSPServiceFixture;

namespace {

// Default memory-stick device id of 32 hex characters; the one test that needs a second stick
// request passes its own id instead.
const QString usbID = "0123456789abcdef0123456789abcdef";

// Runs PSP service requests through a real HarnessRunner built in SetUp; the service, its options,
// the wait helpers and m_runner come from PSPServiceFixture.
class PSPServiceRunner : public PSPServiceFixture {
protected:
    void SetUp() override
    {
        // The base SetUp runs first because runnerOptions reads fixture members such as
        // m_supportPath.
        PSPServiceFixture::SetUp();
        m_runner = HarnessRunner::create(runnerOptions());
    }

    HarnessRunner::Options runnerOptions()
    {
        HarnessRunner::Options options;
        // The runner shares the test's coordinator, so a second runner made in a test competes
        // with it for the same workspace.
        options.coordinator = &m_coordinator;
        // The runner gets a 300 ms kill grace for the processes it stops.
        options.killGrace = 300ms;
        const QString harness = test::fixturePath("psp/psp-harness");
        // Every harness kind resolves to the same fixture program, so the prompt text
        // (PSP-REPLAY-CLAUDE, PSP-FAIL, PSP-SLOW) picks its behaviour, not the route.
        options.builder.executableOverride = [harness](HarnessKind) { return std::optional<QString>(harness); };
        // The sandbox helper is the built program, so each run goes through the real sandbox.
        options.builder.sandboxExecutable = test::builtProgram("pindrel-sandbox");
        options.builder.homeFolder = m_supportPath;
        return options;
    }

    // Three routes. Tests select them as "claude", "hermes" and, for the one with a model,
    // "ollama/qwen3:4b-tool".
    static QList<AIModelOption> routes()
    {
        return {AIModelOption{HarnessKind::claude, std::nullopt, "Harness default", "anthropic", "", true},
                AIModelOption{HarnessKind::hermes, std::nullopt, "Harness default", "hermes", "", true},
                AIModelOption{HarnessKind::ollama, QString("qwen3:4b-tool"), "Local model", "ollama", "", true}};
    }

    // A memory-stick prompt, approved at once; returns its run id.
    QString approvedRun(PSPService& service, const QString& prompt, const QString& route, const QString& id = usbID)
    {
        // Sends a version 1 request with the device id, a model name and the prompt. The result is
        // empty when the service refuses, for example while storage is unhealthy.
        const auto runID = service.submitUSB(PSPUSBExchange::Request{1, id, "PSP-2000", prompt}, route);
        EXPECT_TRUE(runID.has_value());
        // An empty id makes the caller's later wait fail instead of dereferencing a missing value.
        if (!runID)
            return {};
        // Approvals are keyed "run:" plus the run id, the same key the host notices use.
        service.decide("run:" + *runID, true);
        return *runID;
    }

    // Flattens each event to "kind: text" so that lists compare easily and print readably when a
    // check fails.
    static QStringList eventTexts(const PSPRun& run)
    {
        QStringList texts;
        for (const PSPEvent& event : run.events)
            texts.append(event.kind + ": " + event.text);
        return texts;
    }

    // One coordinator holds the writer lease for every runner a test creates.
    WorkspaceWriterCoordinator m_coordinator;
};

} // namespace

TEST_F(PSPServiceRunner, RecordedTurnIsLoggedAndItsSessionKept)
{
    auto service = makeService(options(routes()));
    const QString runID = approvedRun(*service, "PSP-REPLAY-CLAUDE", "claude");
    ASSERT_TRUE(waitForRunState(*service, runID, "completed"));
    const PSPState state = stateOnDisk();
    const PSPRun& run = state.runs[runID];
    const QStringList events = eventTexts(run);
    // The run begins with the approval phase and then names the harness in its first thinking
    // phase.
    EXPECT_EQ(events.first(), "phase: Waiting for USB prompt approval on Mac");
    EXPECT_EQ(events[1], "phase: Thinking · Claude Code");
    EXPECT_TRUE(events.contains("phase: Thinking")) << events.join("\n").toStdString();
    EXPECT_TRUE(events.contains("tool: Write · completed")) << events.join("\n").toStdString();
    EXPECT_EQ(events.last(), "phase: Completed");
    // Joins the text events. If any event repeated earlier text, the joined result would be longer
    // than the final output.
    QString streamed;
    for (const PSPEvent& event : run.events) {
        if (event.kind == "text")
            streamed += event.text;
    }
    EXPECT_EQ(streamed, "Done.") << "each text event holds only what was new";
    EXPECT_EQ(run.output, "Done.");
    const PSPConversation& conversation = state.conversations[run.conversation];
    // The recorded turn's session id is stored on the conversation; a later prompt resumes it, as
    // the last test shows.
    EXPECT_EQ(conversation.nativeID, QString("bbbbbbbb-0000-4000-8000-00000000000b"));
    // The transcript holds the prompt and the reply, and the label is taken from the prompt.
    EXPECT_EQ(conversation.messages, (QList<PSPMessage>{{"user", "PSP-REPLAY-CLAUDE"}, {"assistant", "Done."}}));
    EXPECT_EQ(conversation.label, "PSP-REPLAY-CLAUDE");
}

TEST_F(PSPServiceRunner, TheSandboxedHarnessGetsTheTranscriptInTheConversationsFolder)
{
    auto service = makeService(options(routes()));
    const QString runID = approvedRun(*service, "hello from the handheld", "hermes");
    ASSERT_TRUE(waitForRunState(*service, runID, "completed"));
    const PSPRun run = service->snapshot().runs[runID];
    EXPECT_EQ(run.output.trimmed(), "Answer for the PSP");
    // The conversation's id is the chat id: its folder is where the harness ran.
    QFile arguments(WorkspaceLayout::chatFolderIn(m_workspacePath, QUuid::fromString(run.conversation)) + "/psp-arguments");
    ASSERT_TRUE(arguments.open(QIODevice::ReadOnly));
    // The fixture harness writes its arguments separated by NUL. A first turn gets a single
    // argument: -q followed by the transcript, which ends in a User line.
    EXPECT_TRUE(arguments.readAll().split('\0').contains("-q\n\nUser: hello from the handheld"));
}

TEST_F(PSPServiceRunner, AFailureThatMentionsCancellingEndsFailed)
{
    auto service = makeService(options(routes()));
    const QString runID = approvedRun(*service, "PSP-FAIL", "hermes");
    // Waits for any settled state, not a particular one, so the check below sees whichever state
    // the run ends in.
    ASSERT_TRUE(waitFor(*service, [&](const PSPState& s) { return !PSPRunState::isLive(s.runs[runID].state) && s.runs[runID].state != ""; }));
    const PSPRun run = service->snapshot().runs[runID];
    // The error text mentions cancelling, but only the runner's own cancellation makes a run
    // "cancelled".
    EXPECT_EQ(run.state, "failed");
    EXPECT_TRUE(run.events.last().text.contains("cancelled upstream")) << run.events.last().text.toStdString();
    EXPECT_EQ(run.events.last().kind, "error");
}

TEST_F(PSPServiceRunner, WhileTheDesktopHoldsTheWorkspaceOnlyOllamaRuns)
{
    // Registering the workspace lets the coordinator hand out writer leases on it.
    m_coordinator.registerWorkspace(WorkspaceLayout(m_supportPath).appsFolder(), WorkspaceLayout(m_supportPath).leaseStateFile());
    // The desktop's own runner is in the middle of a turn.
    HarnessRunner::Options desktopOptions;
    desktopOptions.coordinator = &m_coordinator;
    desktopOptions.killGrace = 300ms;
    // This runner skips the process builder. The fake harness prints and then stays silent, so its
    // turn holds the lease until it is cancelled.
    desktopOptions.processFactory = [](const HarnessRunRequest&) -> std::expected<HarnessProcess, HarnessRunFailure> {
        HarnessProcess process;
        process.executable = test::fixturePath("harness/fake-harness");
        process.arguments = {"print-then-silent", "busy"};
        return process;
    };
    auto desktop = HarnessRunner::create(desktopOptions);
    const QUuid desktopChat = QUuid::createUuid();
    HarnessRunRequest request;
    request.chatID = desktopChat;
    request.harness = HarnessKind::codex;
    request.prompt = "a desktop turn";
    request.workspaceFolder = m_workspacePath;
    request.supportFolder = m_supportPath;
    test::TurnRecorder desktopTurn;
    desktop->run(request, desktopTurn.events(), desktopTurn.completion());
    // Waiting for Thinking ensures the desktop turn holds the lease before any PSP run starts.
    ASSERT_TRUE(desktopTurn.waitForEvent(HarnessEvent::Kind::phase, "Thinking"));

    auto service = makeService(options(routes()));
    const QString refused = approvedRun(*service, "make a page", "claude");
    // The Claude route needs the workspace lease, so it fails.
    ASSERT_TRUE(waitForRunState(*service, refused, "failed"));
    const auto busy = WorkspaceWriterCoordinator::WriterError::busy();
    // The refusal is the run's third event and carries the coordinator's busy message word for
    // word.
    EXPECT_EQ(service->snapshot().runs[refused].events.last(), (PSPEvent{3, "error", busy.message()}));

    // The Ollama route still runs while the desktop holds the lease. It uses its own stick id so
    // that it is a separate request from the first.
    const QString local = approvedRun(*service, "make a page", "ollama/qwen3:4b-tool", "11111111111111111111111111111111");
    ASSERT_TRUE(waitForRunState(*service, local, "completed"));
    EXPECT_EQ(service->snapshot().runs[local].output, "Local answer");

    // The outcome is checked right after cancel, so it shows that cancel does not deliver the
    // outcome at once.
    desktop->cancel(desktopChat);
    EXPECT_FALSE(desktopTurn.outcome().has_value());
}

TEST_F(PSPServiceRunner, StopSparesARunningMemoryStickRunAndItsCancellationLeavesNoProcess)
{
    auto service = makeService(options(routes()));
    const QString runID = approvedRun(*service, "PSP-SLOW", "hermes");
    // The "working" output means the slow harness is mid-run when stop is called.
    ASSERT_TRUE(waitFor(*service, [&](const PSPState& s) { return s.runs[runID].output.trimmed() == "working"; }));
    service->stop();
    PSPRun run = service->snapshot().runs[runID];
    EXPECT_EQ(run.state, "running") << "switching the gateway off leaves memory-stick runs alone";
    EXPECT_EQ(run.events.last().kind, "text");

    // The runner stops the whole process tree; the run ends with the runner's own words.
    m_runner->cancel(QUuid::fromString(run.conversation));
    ASSERT_TRUE(waitForRunState(*service, runID, "cancelled"));
    run = stateOnDisk().runs[runID];
    // The cancellation is the newest event, numbered lastSeq.
    EXPECT_EQ(run.events.last(), (PSPEvent{run.lastSeq, "error", "Harness run cancelled."}));
    EXPECT_EQ(run.output.trimmed(), "working") << "what streamed in before is kept";
    // The stick's pending response carries the same cancellation text.
    EXPECT_EQ(service->usbResponse(usbID)->text, "Harness run cancelled.");
}

TEST_F(PSPServiceRunner, StopCancelsRunningNetworkRunsDeniesWaitingOnesAndSparesTheStick)
{
    auto service = makeService(options(routes()));
    const QString token = pairDevice(*service).second;
    // Each conversation needs its own request id. Prompts reuse one request id across different
    // conversations and still yield separate runs.
    auto conversation = [&](const QString& requestID) {
        return json(call(*service, "POST", "/psp/v1/conversations", body({{"routeId", "hermes"}, {"requestId", requestID}}), token))["id"].toString();
    };
    auto prompt = [&](const QString& conversationID, const QString& text) {
        return json(call(*service, "POST", "/psp/v1/conversations/" + conversationID + "/messages",
                         body({{"text", text}, {"requestId", "prompt-request-0001"}}), token))["id"].toString();
    };
    const QString running = prompt(conversation("conversation-request-1"), "PSP-SLOW");
    // Only the first prompt is approved; the second stays waiting for approval.
    service->decide("run:" + running, true);
    ASSERT_TRUE(waitFor(*service, [&](const PSPState& s) { return s.runs[running].output.trimmed() == "working"; }));
    const QString waiting = prompt(conversation("conversation-request-2"), "later");
    const auto stick = service->submitUSB(PSPUSBExchange::Request{1, usbID, "PSP Go", "from the stick"}, "hermes");
    ASSERT_TRUE(stick);
    // A second device starts pairing from a network address, leaving a pending pairing when stop
    // is called.
    call(*service, "POST", "/psp/v1/pair/start", body({{"name", "Another"}, {"secret", "secret-0123456789"}}), {}, "192.168.1.40");

    service->stop();
    // Stop denies the waiting network run with the gateway-disabled text.
    EXPECT_EQ(stateOnDisk().runs[waiting].events.last().text, "PSP gateway disabled.");
    // After stop only the stick's approval notice remains; the denied run and the pairing request
    // are gone.
    EXPECT_EQ(service->notices(), (QList<PSPHostNotice>{{"run:" + *stick, "Run PSP prompt", "from the stick"}}));
    ASSERT_TRUE(waitForRunState(*service, running, "cancelled"));
    EXPECT_EQ(service->snapshot().runs[running].events.last().text, "Harness run cancelled.");
    // The child-process guard fails the test if the harness or its children were left running.
}

TEST_F(PSPServiceRunner, RevokingADeviceCancelsItsRunningRun)
{
    auto service = makeService(options(routes()));
    // pairDevice returns the paired device's id and its token.
    const auto [device, token] = pairDevice(*service);
    const QString conversation = json(call(*service, "POST", "/psp/v1/conversations",
                                           body({{"routeId", "hermes"}, {"requestId", "conversation-request-1"}}), token))["id"].toString();
    const QString running = json(call(*service, "POST", "/psp/v1/conversations/" + conversation + "/messages",
                                      body({{"text", "PSP-SLOW"}, {"requestId", "prompt-request-0001"}}), token))["id"].toString();
    service->decide("run:" + running, true);
    // Revoking only after the run is running means the revoke has to cancel a live process.
    ASSERT_TRUE(waitForRunState(*service, running, "running"));
    service->revoke(device);
    ASSERT_TRUE(waitForRunState(*service, running, "cancelled"));
    // The revoked device is removed from the list.
    EXPECT_TRUE(service->devices().isEmpty());
}

TEST_F(PSPServiceRunner, TheNextPromptResumesTheHarnessSession)
{
    auto service = makeService(options(routes()));
    const QString token = pairDevice(*service).second;
    const QString conversation = json(call(*service, "POST", "/psp/v1/conversations",
                                           body({{"routeId", "hermes"}, {"requestId", "conversation-request-1"}}), token))["id"].toString();
    QString session;
    // Two turns in one conversation; the second must resume the session kept by the first.
    for (const QString& text : {QString("first question"), QString("second question")}) {
        const QString runID = json(call(*service, "POST", "/psp/v1/conversations/" + conversation + "/messages",
                                        body({{"text", text}, {"requestId", "prompt-" + QString(text).replace(' ', '-') + "-00"}}), token))["id"].toString();
        service->decide("run:" + runID, true);
        ASSERT_TRUE(waitForRunState(*service, runID, "completed"));
        // Both turns run in the same chat folder, so the second run's arguments overwrite the
        // first's.
        QFile arguments(WorkspaceLayout::chatFolderIn(m_workspacePath, QUuid::fromString(conversation)) + "/psp-arguments");
        ASSERT_TRUE(arguments.open(QIODevice::ReadOnly));
        const QList<QByteArray> received = arguments.readAll().split('\0');
        // The session is empty only on the first pass.
        if (session.isEmpty()) {
            EXPECT_TRUE(received.contains("-q\n\nUser: first question"));
            session = service->snapshot().conversations[conversation].nativeID.value_or(QString());
            EXPECT_FALSE(session.isEmpty()) << "the harness's session is kept";
        } else {
            // A resumed turn gets -q joined to the bare prompt, and the kept session id as a
            // separate argument.
            EXPECT_TRUE(received.contains("-qsecond question")) << "a resumed session gets the prompt alone";
            EXPECT_TRUE(received.contains(session.toUtf8()));
        }
    }
}
