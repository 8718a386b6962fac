// A handheld's prompt run by the published Pi CLI (an npm test peer) through the PSP service's own
// runner, the real process builder and the sandbox helper, against the scripted model provider on
// 127.0.0.1.

#include "psp/PSPService.h"
#include "support/RealCliHome.h"
#include "workspace/WorkspaceLayout.h"

#include <gtest/gtest.h>

#include <QFileInfo>

#include <thread>

using namespace pindrel;

TEST(PSPRealHarness, AnApprovedPromptRunsThePiCliAndKeepsItsSession)
{
    test::RealCliHome cli;
    ASSERT_TRUE(cli.ready({"pi"}));
    PSPService::Options options;
    options.runner = HarnessRunner::create(cli.runnerOptions());
    options.initialOptions = {AIModelOption{HarnessKind::pi, std::nullopt, "Harness default", "pi", "", true}};
    auto service = PSPService::create(cli.supportFolder(), cli.workspaceFolder(), options);

    // A value is returned only if the submission is accepted. The run then still needs the
    // approval below.
    const auto runID = service->submitUSB({1, "0123456789abcdef0123456789abcdef", "PSP-3000",
                                           "Create a tiny HTML page in index.html. (PROMPT-TURN-1)"}, "pi");
    ASSERT_TRUE(runID.has_value());
    // The run is approved through the decision keyed `run:` followed by its ID.
    service->decide("run:" + *runID, true);
    // Until the run ends (at most four minutes).
    PSPRun run = service->snapshot().runs.value(*runID);
    // 2400 polls of 100 ms give the four-minute limit. The snapshot is fetched again each time
    // because `run` is a copy.
    for (int i = 0; i < 2400 && PSPRunState::isLive(run.state); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        run = service->snapshot().runs.value(*runID);
    }
    // On failure the last event's text is printed, to show where the run stopped.
    ASSERT_EQ(run.state, "completed") << (run.events.isEmpty() ? "" : run.events.last().text.toStdString());
    EXPECT_EQ(run.output.trimmed(), "Done.");
    QStringList events;
    for (const PSPEvent& event : run.events)
        events.append(event.kind + ": " + event.text);
    EXPECT_TRUE(events.contains("phase: Thinking · Pi")) << events.join("\n").toStdString();
    EXPECT_TRUE(events.contains("tool: write · completed")) << events.join("\n").toStdString();
    const PSPConversation conversation = service->snapshot().conversations.value(run.conversation);
    EXPECT_TRUE(conversation.nativeID.has_value()) << "the harness's session is kept for the next prompt";
    // The conversation ID is parsed as the chat UUID, so the page must be in that chat's folder.
    EXPECT_TRUE(QFileInfo(WorkspaceLayout(cli.supportFolder()).chatFolder(QUuid::fromString(run.conversation)) + "/index.html").isFile());
    // The provider's log shows the prompt as a `User:` line of the transcript it received.
    EXPECT_TRUE(cli.provider().requestLog().contains("User: Create a tiny HTML page")) << "the model saw the transcript";
}
