// The published coding-agent server SDK (@opencode-ai/sdk, v1 and v2 clients, under node) against the
// agent-session API on 127.0.0.1, with the stand-in harness behind it.

#include "companion/runtime/AgentSessionFixture.h"

#include "support/ChildProcessGuard.h"
#include "support/CompanionHTTPBridge.h"
#include "support/JsonLinePeer.h"

#include <algorithm>

using namespace pindrel;
using namespace std::chrono_literals;
using test::AgentSessionFixture;

namespace {

// Adds a loopback HTTP bridge that routes to the actor, and a JsonLinePeer child running
// agent-sdk-client.mjs. Tests send it JSON commands and read its JSON answers, so they drive the
// SDK only through those commands.
class AgentSessionSDK : public AgentSessionFixture {
protected:
    void SetUp() override
    {
        // The base SetUp makes the support folder. start() must follow before the bridge exists,
        // since the bridge's handler calls m_agents on any request.
        AgentSessionFixture::SetUp();
        start();
        m_bridge = std::make_unique<test::CompanionHTTPBridge>([this](const CompanionHTTPRequest& request) {
            // Drops the query string, so a path routes by its part before '?'. Paths outside the
            // agent prefix get 404 route_not_supported without ever reaching the actor.
            const QString path = request.path.section(u'?', 0, 0);
            if (!path.startsWith("/opencode/"))
                return CompanionHTTPResponse::json(404, QJsonObject{{"error", "route_not_supported"}});
            return m_agents->handle(request, path);
        });
        ASSERT_TRUE(m_bridge->isListening());
        // The SDK's base URL ends in the agent prefix, so its routes land under the prefix the
        // handler accepts.
        m_sdk = std::make_unique<test::JsonLinePeer>("agent-sdk-client.mjs",
                                                     QStringList{"AGENT_BASE_URL=" + m_bridge->baseURL() + "/opencode"});
        ASSERT_TRUE(m_sdk->isRunning()) << "node and the npm test peers are needed (scripts/setup installs them)";
    }

    void TearDown() override
    {
        // The peer goes first so no request is in flight. The bridge, whose handler uses m_agents,
        // goes next, and only then does the base TearDown release the actor.
        m_sdk.reset();
        m_bridge.reset();
        AgentSessionFixture::TearDown();
    }

    QJsonObject sdk(const QString& client, const QString& method, const QJsonObject& args = {}, const QString& op = "call")
    {
        // op "call" waits for the SDK method's result. "start" answers at once with a pending
        // number that a later "await" op redeems, as the second test does.
        return m_sdk->send(QJsonObject{{"op", op}, {"client", client}, {"method", method}, {"args", args}});
    }
    static QJsonArray textParts(const QString& text)
    {
        return QJsonArray{QJsonObject{{"type", "text"}, {"text", text}}};
    }
    // The events of the subscription until one of `type` for the session has come.
    QJsonArray waitEvent(const QString& type, const QString& session)
    {
        return m_sdk->send(QJsonObject{{"op", "waitEvent"}, {"type", type}, {"sessionID", session}}).value("events").toArray();
    }
    // True once no process but the SDK's node is left (the harness of an aborted turn has ended).
    bool onlyTheClientRuns()
    {
        // Polls for up to the default 20 s. An empty list of live children also counts, since
        // all_of over no elements is true.
        return eventually([this] {
            const std::vector<pid_t> live = test::liveChildren();
            return std::all_of(live.begin(), live.end(), [this](pid_t pid) { return pid == m_sdk->pid(); });
        });
    }
    QString assistantText(const QString& id)
    {
        const QJsonArray listed = messages(id);
        // The text of the first part of the last message, or empty when there are no messages.
        // Tests poll it to see a slow turn's partial answer.
        return listed.isEmpty() ? QString()
                                : listed.last().toObject().value("parts").toArray().at(0).toObject().value("text").toString();
    }

    std::unique_ptr<test::CompanionHTTPBridge> m_bridge;
    std::unique_ptr<test::JsonLinePeer> m_sdk;
};

} // namespace

TEST_F(AgentSessionSDK, TheV1ClientHoldsAConversationAndFollowsItsEvents)
{
    const QJsonObject providers = sdk("v1", "config.providers");
    ASSERT_EQ(providers.value("status").toInt(), 200) << QJsonDocument(providers).toJson().toStdString();
    // The default model is looked up under the provider's id, which is also the id of the first
    // entry in the provider list.
    EXPECT_EQ(providers.value("data").toObject().value("default").toObject().value("pindrel").toString(), "o-vrane-auto");
    EXPECT_EQ(providers.value("data").toObject().value("all").toArray().at(0).toObject().value("id").toString(), "pindrel");

    const QJsonObject created = sdk("v1", "session.create", {{"body", QJsonObject{{"title", "From v1"}}}});
    ASSERT_EQ(created.value("status").toInt(), 200);
    const QString id = created.value("data").toObject().value("id").toString();
    EXPECT_EQ(created.value("data").toObject().value("title").toString(), "From v1");

    // Subscribing before the prompt lets the stream collect every event of the run.
    ASSERT_TRUE(m_sdk->send({{"op", "subscribe"}, {"client", "v1"}}).value("subscribed").toBool());
    const QJsonObject answer =
        sdk("v1", "session.prompt",
            {{"path", QJsonObject{{"id", id}}},
             {"body", QJsonObject{{"parts", textParts("Hello from v1")},
                                  {"model", QJsonObject{{"providerID", "pindrel"}, {"modelID", "o-vrane-auto"}}}}}});
    ASSERT_EQ(answer.value("status").toInt(), 200) << QJsonDocument(answer).toJson().toStdString();
    const QJsonObject reply = answer.value("data").toObject();
    EXPECT_EQ(reply.value("info").toObject().value("role").toString(), "assistant");
    EXPECT_EQ(reply.value("info").toObject().value("finish").toString(), "stop");
    EXPECT_EQ(reply.value("parts").toArray().at(0).toObject().value("text").toString(), "Done.");
    EXPECT_EQ(reply.value("parts").toArray().at(1).toObject().value("type").toString(), "reasoning");

    // The stream carried the answer as it grew and the end of the run.
    const QJsonArray events = waitEvent("session.idle", id);
    QStringList texts;
    for (const QJsonValue& event : events) {
        const QJsonObject part = event.toObject().value("properties").toObject().value("part").toObject();
        if (event.toObject().value("type") == "message.part.updated" && part.value("type") == "text")
            texts.append(part.value("text").toString());
    }
    // Text part updates arrive in order: first the user's own part, then the assistant part's
    // partial "Do" and its full "Done.".
    EXPECT_EQ(texts, (QStringList{"Hello from v1", "Do", "Done."}));

    const QJsonArray listed = sdk("v1", "session.messages", {{"path", QJsonObject{{"id", id}}}}).value("data").toArray();
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(listed.at(0).toObject().value("parts").toArray().at(0).toObject().value("text").toString(), "Hello from v1");
    // The listed assistant message equals the prompt's reply object, member for member.
    EXPECT_EQ(listed.at(1).toObject(), reply);
    EXPECT_EQ(sdk("v1", "session.status").value("data").toObject().value(id).toObject().value("type").toString(), "idle");

    EXPECT_EQ(sdk("v1", "session.update", {{"path", QJsonObject{{"id", id}}}, {"body", QJsonObject{{"title", "Renamed"}}}})
                  .value("data").toObject().value("title").toString(),
              "Renamed");
    EXPECT_EQ(sdk("v1", "session.list").value("data").toArray().at(0).toObject().value("id").toString(), id);
    // Aborting an idle session answers false. The delete that follows answers true, after which
    // get gives 404 with session_not_found.
    EXPECT_EQ(sdk("v1", "session.abort", {{"path", QJsonObject{{"id", id}}}}).value("data"), QJsonValue(false));
    EXPECT_EQ(sdk("v1", "session.delete", {{"path", QJsonObject{{"id", id}}}}).value("data"), QJsonValue(true));
    const QJsonObject gone = sdk("v1", "session.get", {{"path", QJsonObject{{"id", id}}}});
    EXPECT_EQ(gone.value("status").toInt(), 404);
    EXPECT_EQ(gone.value("error").toObject(), (QJsonObject{{"error", "session_not_found"}}));
    m_sdk->send({{"op", "unsubscribe"}});
}

TEST_F(AgentSessionSDK, TheV2ClientPromptsWithoutWaitingAndAborts)
{
    ASSERT_EQ(sdk("v2", "config.providers", QJsonObject{}).value("status").toInt(), 200);
    // The v2 client takes flat arguments (title, sessionID) where v1 wraps them in path and body.
    const QJsonObject created = sdk("v2", "session.create", {{"title", "From v2"}});
    ASSERT_EQ(created.value("status").toInt(), 200) << QJsonDocument(created).toJson().toStdString();
    const QString id = created.value("data").toObject().value("id").toString();
    ASSERT_TRUE(m_sdk->send({{"op", "subscribe"}, {"client", "v2"}}).value("subscribed").toBool());

    const QJsonObject accepted = sdk("v2", "session.promptAsync", {{"sessionID", id}, {"parts", textParts("Hello from v2")}});
    EXPECT_EQ(accepted.value("status").toInt(), 204) << QJsonDocument(accepted).toJson().toStdString();
    // The 204 comes before the run ends, so the listing waits for the session.idle event first.
    waitEvent("session.idle", id);
    const QJsonArray listed = sdk("v2", "session.messages", {{"sessionID", id}}).value("data").toArray();
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(listed.at(1).toObject().value("parts").toArray().at(0).toObject().value("text").toString(), "Done.");

    // A turn that keeps running, aborted by the client: the event stream tells why it ended.
    ASSERT_EQ(sdk("v2", "session.promptAsync", {{"sessionID", id}, {"parts", textParts("AGENT-SLOW")}}).value("status").toInt(), 204);
    // Waiting for the partial "Working" text makes sure the run is under way before the status
    // check and the second prompt are tried.
    ASSERT_TRUE(eventually([&] { return assistantText(id) == "Working"; }));
    EXPECT_EQ(sdk("v2", "session.status", QJsonObject{}).value("data").toObject().value(id).toObject().value("type").toString(), "busy");
    const QJsonObject busy = sdk("v2", "session.promptAsync", {{"sessionID", id}, {"parts", textParts("more")}});
    EXPECT_EQ(busy.value("status").toInt(), 409);
    EXPECT_EQ(busy.value("error").toObject(), (QJsonObject{{"error", "session_busy"}}));
    // Aborting a running turn answers true, unlike the false for the idle session in the v1 test.
    EXPECT_EQ(sdk("v2", "session.abort", {{"sessionID", id}}).value("data"), QJsonValue(true));
    QString reason;
    // reason keeps the error name of the last session.error event among those the wait returned.
    for (const QJsonValue& event : waitEvent("session.error", id)) {
        if (event.toObject().value("type") == "session.error")
            reason = event.toObject().value("properties").toObject().value("error").toObject().value("name").toString();
    }
    EXPECT_EQ(reason, "harness_cancelled");
    EXPECT_TRUE(onlyTheClientRuns()) << "the aborted harness is stopped";

    // A v1 request waiting for its answer learns that the run was aborted.
    const int pending = sdk("v1", "session.prompt", {{"path", QJsonObject{{"id", id}}}, {"body", QJsonObject{{"parts", textParts("AGENT-SLOW again")}}}},
                            "start")
                            .value("pending").toInt();
    // Status is read through the fixture's direct call, not the SDK. Both conditions must hold, so
    // the abort hits a run that has already begun.
    ASSERT_TRUE(eventually([&] { return status(id).value("type") == "busy" && assistantText(id) == "Working"; }));
    EXPECT_EQ(sdk("v2", "session.abort", {{"sessionID", id}}).value("data"), QJsonValue(true));
    // await hands back the v1 prompt's result: the aborted run ends it with 409 and
    // harness_cancelled.
    const QJsonObject aborted = m_sdk->send({{"op", "await"}, {"pending", pending}});
    EXPECT_EQ(aborted.value("status").toInt(), 409);
    EXPECT_EQ(aborted.value("error").toObject(), (QJsonObject{{"error", "harness_cancelled"}}));
    EXPECT_TRUE(onlyTheClientRuns());

    EXPECT_EQ(sdk("v2", "session.delete", {{"sessionID", id}}).value("data"), QJsonValue(true));
    m_sdk->send({{"op", "unsubscribe"}});
}
