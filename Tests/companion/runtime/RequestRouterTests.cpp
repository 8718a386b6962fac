// Which route a relayed request reaches, and every refusal on the way: the OAuth endpoints, the
// pairing claim, the web-client surface with its scopes and rewrites, the API-key surface, and paths
// outside every family. The runtime is real; the web gateway grants the scopes a test header names
// and the workspace host records what it is asked.

#include "companion/runtime/ExecutionTestSupport.h"
#include "companion/runtime/RuntimeTestSupport.h"

#include "companion/CompanionApiKeyStore.h"
#include "companion/CompanionPairingManager.h"
#include "companion/FileKeychain.h"
#include "companion/runtime/CompanionAgentRuntime.h"
#include "companion/runtime/CompanionRuntime.h"
#include "workspace/WorkspaceLayout.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>
#include <QUrlQuery>

using namespace pindrel;

namespace {

// The header the fake gateway reads scopes from. It is looked up lower-cased below, so its case in
// a request does not matter.
const QString scopesHeader = QStringLiteral("X-Test-Scopes");

// Grants the scopes listed (comma-separated) in the request's test header; answers the OAuth
// endpoints with the path it was given, and each document with a marker.
class ScopedWebGateway final : public CompanionWebGateway {
public:
    void configure(const CompanionAccount&, const QString&) override {}
    bool handlesOAuth(const QString& path) const override { return isOAuthPath(path); }
    CompanionHTTPResponse handleOAuth(const CompanionHTTPRequest& request) override
    {
        // 299 is not a status the router produces, so a 299 in a test shows the answer came from
        // this gateway.
        return CompanionHTTPResponse::json(299, QJsonObject{{"oauth", request.path}});
    }
    bool authenticate(const CompanionHTTPHeaders& headers, const QString& scope) override
    {
        // A request without the header yields an empty string and so grants no scope.
        const QString granted = CompanionHTTPRequest::header(headers, scopesHeader.toLower()).value_or(QString());
        // Scopes are compared as whole items: "web.read" does not grant "web.readx", and
        // SkipEmptyParts drops the empty item in "a,,b".
        return granted.split(u',', Qt::SkipEmptyParts).contains(scope);
    }
    QJsonObject statusJSON() const override { return {{"platform", "linux"}}; }
    QJsonArray appsJSON() const override { return {QJsonObject{{"appId", "a"}}}; }
    QJsonArray capabilitiesJSON() const override { return {QJsonObject{{"key", "k"}}}; }
    QJsonArray machinesJSON(const QStringList& harnesses, const QStringList& models) const override
    {
        // Harnesses and models are echoed back as given, so the machine-list test can compare them
        // with the runner and the catalog.
        return {QJsonObject{{"machineId", "builtin"},
                            {"harnesses", QJsonArray::fromStringList(harnesses)},
                            {"models", QJsonArray::fromStringList(models)}}};
    }
};

QJsonValue bodyOf(const CompanionHTTPResponse& response)
{
    // A body that is not JSON gives a null document, and object() of it is an empty object, so the
    // comparison fails visibly instead of crashing.
    const QJsonDocument document = QJsonDocument::fromJson(response.body.toUtf8());
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

QJsonObject flat(const char* code)
{
    // Error shape of the web surface: the code as a bare string.
    return {{"error", code}};
}

QJsonObject typed(const char* code, const char* type)
{
    // Error shape of the API surface: an object with the code as message and a type.
    return {{"error", QJsonObject{{"message", code}, {"type", type}}}};
}

QJsonObject message(const char* code)
{
    // Error shape of the pairing claim: an object with a message only.
    return {{"error", QJsonObject{{"message", code}}}};
}

// A real CompanionRuntime on a temporary support folder, with a file keychain holding one API key,
// a runner offering only codex, the scope gateway above and the scripted workspace host.
class RequestRouter : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        const QString support = m_dir.filePath("support");
        ASSERT_TRUE(QDir().mkpath(WorkspaceLayout(support).workspaceFolder()));
        m_keys = std::make_shared<CompanionApiKeyStore>(std::make_shared<FileKeychain>(m_dir.filePath("keychain")));
        // The created key's token is the one valid key; withKey() sends it as X-Api-Key.
        const auto created = m_keys->create();
        ASSERT_TRUE(created);
        m_key = created->token;

        CompanionRuntime::Options options;
        options.supportFolder = support;
        options.workspaceFolder = WorkspaceLayout(support).workspaceFolder();
        options.apiKeyStore = m_keys;
        options.runner = test::runnerWith({HarnessKind::codex});
        // A loopback port nothing is expected to answer on, so no local Ollama server takes part
        // in routing.
        options.ollamaBaseURL = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort()));
        options.webGateway = std::make_shared<ScopedWebGateway>();
        options.workspaceHost = m_host;
        m_runtime = std::make_unique<CompanionRuntime>(std::move(options));
    }

    CompanionHTTPResponse send(const QString& method, const QString& path, CompanionHTTPHeaders headers = {}, const QString& body = {})
    {
        // The full path, query included, goes in; stripping the query is the router's job.
        return m_runtime->handle({method, path, std::move(headers), body});
    }
    CompanionHTTPHeaders withKey() const { return {{"X-Api-Key", m_key}}; }
    static CompanionHTTPHeaders scopes(const QString& list) { return {{scopesHeader, list}}; }

    QTemporaryDir m_dir;
    std::shared_ptr<CompanionApiKeyStore> m_keys;
    QString m_key;
    // Created with the fixture, so SetUp can pass it to the runtime while the tests keep their own
    // pointer to read its calls.
    std::shared_ptr<test::ScriptedWorkspaceHost> m_host = std::make_shared<test::ScriptedWorkspaceHost>();
    std::unique_ptr<CompanionRuntime> m_runtime;
};

} // namespace

TEST(RoutingPath, IsThePathUpToItsFirstQuestionMark)
{
    // Only the first '?' counts: "/v1/models?a?b" routes as "/v1/models". A leading '?' is treated
    // differently: "?only=query" keeps the text after it, and a lone "?" stays as it is.
    const std::vector<std::pair<QString, QString>> table{
        {"/v1/models", "/v1/models"},   {"/v1/models?limit=2", "/v1/models"}, {"/v1/models?a?b", "/v1/models"},
        {"/v1/models?", "/v1/models"},  {"", ""},                              {"?only=query", "only=query"},
        {"?", "?"},
    };
    for (const auto& [path, routed] : table)
        EXPECT_EQ(CompanionRuntime::routingPath(path), routed) << path.toStdString();
}

// Every answer the router gives itself: status and body.
TEST_F(RequestRouter, AnswersEachFamilyByItsRules)
{
    struct Case {
        const char* name;
        QString method;
        QString path;
        CompanionHTTPHeaders headers;
        QString body;
        int status;
        // The expected body, compared after parsing, so key order and spacing do not matter here.
        QJsonValue body_;
    };
    const QJsonObject unauthorized = flat("unauthorized");
    const QJsonObject notSupported = typed("route_not_supported", "not_found");
    const QString all = "web.read,web.execute,workspace.read,workspace.write";
    // The rows pin edge cases. Methods match in any case ("post", "get"), but the machine id does
    // not ("Builtin" is refused). "/opencode" needs its slash. An unknown web path is 405 by POST
    // but 404 by GET. The RPC limit counts UTF-8 bytes: 1,048,577 'x' characters are one byte
    // over, and 524,289 'é' at two bytes each make 1,048,578 bytes, also over.
    const std::vector<Case> cases{
        {"an OAuth path, query and all, goes to the gateway", "POST", "/oauth/token?grant=x", {}, {}, 299, QJsonObject{{"oauth", "/oauth/token?grant=x"}}},
        {"a discovery document", "GET", "/.well-known/oauth-authorization-server", {}, {}, 299,
         QJsonObject{{"oauth", "/.well-known/oauth-authorization-server"}}},
        {"a claim by GET", "GET", "/pair/v1/claim", {}, {}, 405, message("method_not_allowed")},
        {"a claim of nothing, method in lower case", "post", "/pair/v1/claim", {}, "{}", 400, message("invalid_pairing_request")},
        {"a claim with an empty token", "POST", "/pair/v1/claim", {}, R"({"token":""})", 400, message("invalid_pairing_request")},
        {"a claim of an unknown token", "POST", "/pair/v1/claim?x=1", {}, R"({"token":"abc"})", 401, message("pairing_invalid")},
        {"the API without a key", "GET", "/v1/models?limit=2", {}, {}, 401, typed("invalid_api_key", "invalid_api_key")},
        {"the API with a wrong key", "GET", "/v1/models", {{"X-Api-Key", "ovrane_wrongwrongwrongwrongwrong"}}, {}, 401,
         typed("invalid_api_key", "invalid_api_key")},
        {"agent sessions without a key", "GET", "/opencode/session", {}, {}, 401, typed("invalid_api_key", "invalid_api_key")},
        {"a POST of the model list", "POST", "/v1/models", withKey(), {}, 404, notSupported},
        {"an unknown API path", "GET", "/v1/embeddings", withKey(), {}, 404, notSupported},
        {"a path outside every family, without credentials", "GET", "/nowhere", {}, {}, 404, notSupported},
        {"the agent prefix without its slash", "GET", "/opencode", withKey(), {}, 404, notSupported},
        {"workspaces without the scope", "GET", "/web/v1/workspaces", scopes("web.read,web.execute"), {}, 401, unauthorized},
        {"another path below workspaces, without the scope", "GET", "/web/v1/workspaces/x", {}, {}, 401, unauthorized},
        {"another path below workspaces", "GET", "/web/v1/workspaces/x", scopes("workspace.read"), {}, 405, flat("method_not_allowed")},
        {"the catalog by POST", "POST", "/web/v1/workspaces", scopes("workspace.read"), {}, 405, flat("method_not_allowed")},
        {"an RPC by GET", "GET", "/web/v1/workspaces/rpc", scopes("workspace.read"), {}, 405, flat("method_not_allowed")},
        {"an RPC over a mebibyte", "POST", "/web/v1/workspaces/rpc", scopes("workspace.read"), QString(1'048'577, u'x'), 413,
         flat("request_too_large")},
        {"an RPC over a mebibyte in UTF-8 bytes", "POST", "/web/v1/workspaces/rpc", scopes("workspace.read"),
         QString(524'289, QChar(0x00E9)), 413, flat("request_too_large")},
        {"web execution without its scope", "GET", "/web/v1/models", scopes("web.read"), {}, 401, unauthorized},
        {"web execution on an API key alone", "GET", "/web/v1/models", withKey(), {}, 401, unauthorized},
        {"web agents without the scope", "GET", "/web/v1/agent/session", scopes("web.read"), {}, 401, unauthorized},
        {"another machine", "GET", "/web/v1/models", {{scopesHeader, all}, {"X-Pindrel-Machine-Id", "m-2"}}, {}, 404,
         flat("execution_machine_not_found")},
        {"builtin with a capital letter", "GET", "/web/v1/models", {{scopesHeader, all}, {"x-pindrel-machine-id", "Builtin"}}, {},
         404, flat("execution_machine_not_found")},
        {"documents without their scope", "GET", "/web/v1/status", scopes("web.execute"), {}, 401, unauthorized},
        {"a document by POST", "POST", "/web/v1/status", scopes("web.read"), {}, 405, flat("method_not_allowed")},
        {"an unknown path by POST is 405, not 404", "POST", "/web/v1/nothing", scopes("web.read"), {}, 405, flat("method_not_allowed")},
        {"an unknown document", "GET", "/web/v1/nothing", scopes("web.read"), {}, 404, flat("not_found")},
        {"the status", "get", "/web/v1/status?x=1", scopes("web.read"), {}, 200, QJsonObject{{"platform", "linux"}}},
        {"the apps", "GET", "/web/v1/apps", scopes("web.read"), {}, 200, QJsonObject{{"apps", QJsonArray{QJsonObject{{"appId", "a"}}}}}},
        {"the capabilities", "GET", "/web/v1/capabilities", scopes("web.read"), {}, 200,
         QJsonObject{{"capabilities", QJsonArray{QJsonObject{{"key", "k"}}}}}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const CompanionHTTPResponse response = send(row.method, row.path, row.headers, row.body);
        EXPECT_EQ(response.status, row.status);
        EXPECT_EQ(bodyOf(response), row.body_) << response.body.toStdString();
    }
    // Several rows are refused workspace requests, and none of them may reach the host.
    EXPECT_TRUE(m_host->calls().empty()) << "no refused request reaches the workspace host";
}

TEST_F(RequestRouter, TheTwoRefusalsCarryExactlyTheirThreeHeadersAndLiteralBodies)
{
    // Compared as an exact list, so the refusals carry neither an extra header nor a different
    // order.
    const CompanionHTTPHeaders expected{{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}, {"WWW-Authenticate", "Bearer"}};
    const CompanionHTTPResponse key = send("GET", "/v1/models");
    EXPECT_EQ(key.headers, expected);
    // Literal comparison pins the compact form and key order of the refusal body.
    EXPECT_EQ(key.body, R"({"error":{"message":"invalid_api_key","type":"invalid_api_key"}})");
    const CompanionHTTPResponse web = send("GET", "/web/v1/status");
    EXPECT_EQ(web.headers, expected);
    EXPECT_EQ(web.body, R"({"error":"unauthorized"})");
}

TEST_F(RequestRouter, WorkspaceActionsReachTheHostWithTheirBodyAndScopes)
{
    // The host answers with an unusual status and the action's name, so each response shows it
    // came from the host unchanged.
    m_host->setScript([](const test::ScriptedWorkspaceHost::Call& call) {
        return CompanionHTTPResponse::json(207, QJsonObject{{"action", call.action}});
    });
    struct Case {
        const char* name;
        QString method;
        QString path;
        QString scopes;
        QString body;
        QString action;
        QJsonObject sent;
        bool write;
        bool execute;
    };
    // 1,048,576 one-byte spaces are exactly the limit and are accepted, while one byte more is
    // refused with 413 in the table above.
    const QString exactlyAMebibyte = QString(1'048'576, u' ');
    // Only an object body is passed on: the catalog's GET body and the RPC's "[1]" both arrive as
    // an empty object. write follows workspace.write and execute follows web.execute; read is true
    // in every row because workspace.read is needed to get this far.
    const std::vector<Case> cases{
        {"the catalog ignores its body", "GET", "/web/v1/workspaces?x=1", "workspace.read", R"({"a":1})", "catalog", {}, false, false},
        {"a handshake with every scope", "post", "/web/v1/workspaces/handshake", "workspace.read,workspace.write,web.execute",
         R"({"nonce":"n"})", "handshake", {{"nonce", "n"}}, true, true},
        {"an RPC whose body is not an object", "POST", "/web/v1/workspaces/rpc", "workspace.read,workspace.write", "[1]", "rpc", {},
         true, false},
        {"an RPC of exactly a mebibyte", "POST", "/web/v1/workspaces/rpc", "workspace.read", exactlyAMebibyte, "rpc", {}, false, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The count is taken first, so each request must add exactly one call.
        const size_t before = m_host->calls().size();
        const CompanionHTTPResponse response = send(row.method, row.path, scopes(row.scopes), row.body);
        EXPECT_EQ(response.status, 207) << "the host's answer comes back unchanged";
        EXPECT_EQ(bodyOf(response), QJsonObject({{"action", row.action}}));
        ASSERT_EQ(m_host->calls().size(), before + 1);
        const auto call = m_host->calls().back();
        EXPECT_EQ(call.action, row.action);
        EXPECT_EQ(call.body, row.sent);
        EXPECT_EQ(call.headers, scopes(row.scopes)) << "the headers go on as received";
        EXPECT_TRUE(call.read);
        EXPECT_EQ(call.write, row.write);
        EXPECT_EQ(call.execute, row.execute);
    }
}

TEST_F(RequestRouter, ExecutionRoutesReachTheirHandlersOnAKeyOrOnTheWebScope)
{
    // An unknown model, so the chat and Responses rows compare the handlers' error answers rather
    // than running a turn.
    const QString chatBody = R"({"model":"nope","messages":[]})";
    const CompanionHTTPHeaders webExecute = scopes("web.execute");
    struct Case {
        const char* name;
        CompanionHTTPRequest request;
        CompanionHTTPResponse expected;
    };
    const CompanionHTTPRequest chat{"POST", "/v1/chat/completions", withKey(), chatBody};
    const CompanionHTTPRequest responses{"POST", "/v1/responses", withKey(), R"({"model":"nope","input":"hi"})"};
    const CompanionHTTPRequest sessions{"GET", "/opencode/session", withKey(), {}};
    // Each expected answer is the handler's own, called directly. The web rows show the prefix
    // mapping: "/web/v1/agent/..." goes to "/opencode/...", and "?q=1" is dropped. A machine id of
    // "builtin" or an empty one is treated as no id.
    const std::vector<Case> cases{
        {"the model list", {"GET", "/v1/models?limit=1", withKey(), {}}, m_runtime->modelList()},
        {"chat completions", chat, m_runtime->chatCompletion(chat)},
        {"Responses", responses, m_runtime->responses(responses)},
        {"agent sessions", sessions, m_runtime->agents().handle(sessions, "/opencode/session")},
        {"the web's model list", {"GET", "/web/v1/models", webExecute, {}}, m_runtime->modelList()},
        {"the web's model list on builtin", {"GET", "/web/v1/models", {{scopesHeader, "web.execute"}, {"X-Pindrel-Machine-Id", "builtin"}}, {}},
         m_runtime->modelList()},
        {"the web's model list on an empty machine id", {"GET", "/web/v1/models", {{scopesHeader, "web.execute"}, {"X-Pindrel-Machine-Id", ""}}, {}},
         m_runtime->modelList()},
        {"the web's chat completions", {"POST", "/web/v1/chat/completions?q=1", webExecute, chatBody}, m_runtime->chatCompletion(chat)},
        {"the web's Responses", {"POST", "/web/v1/responses", webExecute, responses.body}, m_runtime->responses(responses)},
        {"the web's agent sessions", {"GET", "/web/v1/agent/session", webExecute, {}}, m_runtime->agents().handle(sessions, "/opencode/session")},
        {"the web's agent root", {"GET", "/web/v1/agent/", webExecute, {}},
         m_runtime->agents().handle({"GET", "/opencode/", {}, {}}, "/opencode/")},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const CompanionHTTPResponse response = m_runtime->handle(row.request);
        EXPECT_EQ(response.status, row.expected.status);
        // Only status and body are compared; headers may differ between the routed and the direct
        // answer.
        EXPECT_EQ(response.body, row.expected.body);
    }
}

TEST_F(RequestRouter, TheMachineListNamesTheRunnersHarnessesAndTheCatalogsModels)
{
    const CompanionHTTPResponse response = send("GET", "/web/v1/machines", scopes("web.read"));
    ASSERT_EQ(response.status, 200);
    const QJsonObject machine = bodyOf(response).toObject().value("machines").toArray().at(0).toObject();
    // The runner was built with codex alone, so the list has exactly that harness.
    EXPECT_EQ(machine.value("harnesses").toArray(), QJsonArray{"codex"});
    QJsonArray ids;
    for (const QJsonValue& model : m_runtime->modelCatalog())
        ids.append(model.toObject().value("id"));
    EXPECT_FALSE(ids.isEmpty());
    // The models are the catalog's ids in catalog order.
    EXPECT_EQ(machine.value("models").toArray(), ids);
}

TEST_F(RequestRouter, APairingClaimRedeemsTheInvitationOnceForAKeyThatOpensTheAPI)
{
    const auto invitation = m_runtime->pairingManager()->createInvitation("pindrel_0000000000000000000000", "Desk");
    ASSERT_TRUE(invitation);
    // The one-time token travels in the invitation URI's query.
    const QString token = QUrlQuery(QUrl(invitation->uri)).queryItemValue("token");
    const QString body = QString::fromUtf8(QJsonDocument(QJsonObject{{"token", token}}).toJson(QJsonDocument::Compact));
    const CompanionHTTPResponse claimed = send("POST", "/pair/v1/claim", {}, body);
    ASSERT_EQ(claimed.status, 200) << claimed.body.toStdString();
    const QString key = bodyOf(claimed).toObject().value("apiKey").toString();
    // The issued key also works as a bearer token in Authorization, not only as X-Api-Key.
    EXPECT_EQ(send("GET", "/v1/models", {{"Authorization", "Bearer " + key}}).status, 200);

    // The same token a second time is refused, so an invitation can be redeemed only once.
    const CompanionHTTPResponse again = send("POST", "/pair/v1/claim", {}, body);
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(bodyOf(again), message("pairing_invalid"));
}
