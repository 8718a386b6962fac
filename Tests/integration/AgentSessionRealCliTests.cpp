// An agent session held by the published coding-agent server SDK (@opencode-ai/sdk, under node)
// whose prompts run the published Pi CLI (an npm test peer) through the real runner, process builder
// and sandbox helper, against the scripted model provider on 127.0.0.1.

#include "companion/runtime/CompanionAgentRuntime.h"
#include "support/CompanionHTTPBridge.h"
#include "support/JsonLinePeer.h"
#include "support/RealCliHome.h"
#include "workspace/WorkspaceLayout.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

using namespace pindrel;

// Sends two prompts from the SDK client through the HTTP bridge into the runtime. The second must
// continue the CLI's own session rather than resend the conversation.
TEST(AgentSessionRealCli, TwoPromptsOfASessionRunThePiCliAndTheSecondResumesIt)
{
    test::RealCliHome cli;
    ASSERT_TRUE(cli.ready({"pi"}));
    const WorkspaceLayout layout(cli.supportFolder());
    auto agents = CompanionAgentRuntime::create(
        {HarnessRunner::create(cli.runnerOptions()), layout.workspaceFolder(), cli.supportFolder(), nullptr, nullptr});
    test::CompanionHTTPBridge bridge([&](const CompanionHTTPRequest& request) {
        // The query string is cut off so the runtime routes on the path alone; for example,
        // a/b?x=1 is handled as a/b.
        return agents->handle(request, request.path.section(u'?', 0, 0));
    });
    // The SDK reaches the bridge under the /opencode prefix, given to it through its environment.
    test::JsonLinePeer sdk("agent-sdk-client.mjs", {"AGENT_BASE_URL=" + bridge.baseURL() + "/opencode"});
    ASSERT_TRUE(sdk.isRunning());
    const auto call = [&sdk](const QString& method, const QJsonObject& args) {
        // Each call may wait up to 300 s, since a prompt answers only after the real CLI's turn
        // has ended.
        return sdk.send(QJsonObject{{"op", "call"}, {"client", "v1"}, {"method", method}, {"args", args}}, std::chrono::seconds(300));
    };
    const auto prompt = [&](const QString& id, const QString& text) {
        return call("session.prompt",
                    {{"path", QJsonObject{{"id", id}}},
                     {"body", QJsonObject{{"parts", QJsonArray{QJsonObject{{"type", "text"}, {"text", text}}}},
                                          {"model", QJsonObject{{"providerID", "pindrel"}, {"modelID", "pi"}}}}}});
    };

    // The returned id serves as the URL path id and, parsed as a UUID, locates the chat folder.
    const QString id = call("session.create", {{"body", QJsonObject{{"title", "Pi page"}}}}).value("data").toObject().value("id").toString();
    ASSERT_FALSE(id.isEmpty());

    const QJsonObject first = prompt(id, "Create a tiny HTML page in index.html. (PROMPT-TURN-1)");
    ASSERT_EQ(first.value("status").toInt(), 200) << QJsonDocument(first).toJson().toStdString();
    const QJsonArray parts = first.value("data").toObject().value("parts").toArray();
    EXPECT_EQ(parts.at(0).toObject().value("text").toString().trimmed(), "Done.");
    // Set if any part is a write tool whose state is completed.
    bool wrote = false;
    for (const QJsonValue& part : parts) {
        const QJsonObject object = part.toObject();
        wrote = wrote || (object.value("type") == "tool" && object.value("tool") == "write"
                          && object.value("state").toObject().value("status") == "completed");
    }
    EXPECT_TRUE(wrote) << QJsonDocument(parts).toJson().toStdString();
    EXPECT_TRUE(QFileInfo(layout.chatFolder(QUuid::fromString(id)) + "/index.html").isFile()) << "the turn ran in the session's folder";
    const QList<CompanionAgentSession> afterFirst = agents->sessions();
    ASSERT_EQ(afterFirst.size(), 1);
    // The second turn can resume only if the first stored the CLI's session id.
    ASSERT_TRUE(afterFirst.first().nativeSessionID.has_value());

    const QJsonObject second = prompt(id, "Now change the heading of index.html. (PROMPT-TURN-2)");
    ASSERT_EQ(second.value("status").toInt(), 200) << QJsonDocument(second).toJson().toStdString();
    EXPECT_EQ(agents->sessions().first().nativeSessionID, afterFirst.first().nativeSessionID) << "the same Pi session went on";
    // Resumed, Pi itself sent the earlier turn to the model: the second prompt carried no transcript.
    const QByteArray log = cli.provider().requestLog();
    EXPECT_FALSE(log.contains("User: Create a tiny HTML page")) << "no transcript was needed";
    EXPECT_TRUE(log.contains("PROMPT-TURN-2"));

    const QJsonArray listed = call("session.messages", {{"path", QJsonObject{{"id", id}}}}).value("data").toArray();
    // Two prompts give four messages: each prompt and its reply.
    EXPECT_EQ(listed.size(), 4);
}
