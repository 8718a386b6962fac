/*
 * Tests what CompanionRuntime keeps from its options, its fixed refusals, and how it chooses an
 * inference model for a request. The RuntimeTest fixture builds a runtime over a temporary folder,
 * a runner with chosen harnesses and a shared StandInWebGateway. It also computes the key the
 * runtime pins under: the SHA-256 hex of the authorization header, a '|' and the session id. Tests
 * cover construction, pairing through a shared key store, gateway configuration, refusal bodies
 * and JSON object parsing. Others cover rawModel for named and auto models, session id limits,
 * pins per authorization, the 512-entry pin table and concurrent first pins.
 */
#include "companion/CompanionPairingManager.h"
#include "companion/runtime/CompanionRuntime.h"
#include "companion/runtime/CompanionWebGateway.h"
#include "companion/runtime/CompanionWorkspaceHost.h"
#include "companion/runtime/RuntimeTestSupport.h"
#include "support/ChildProcessGuard.h"
#include "support/FakeOllama.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QUrlQuery>
#include <QTemporaryDir>

#include <thread>

using namespace pindrel;

namespace {

const QByteArray twoModels = R"({"models":[{"name":"llama3.2:latest"},{"name":"qwen3:4b-tool"}]})";

class RuntimeTest : public testing::Test {
protected:
    // Replaces any earlier runtime; the returned reference stays valid until the next call or the
    // end of the fixture.
    CompanionRuntime& runtime(const QUrl& ollama, QList<HarnessKind> installed = {})
    {
        CompanionRuntime::Options options;
        options.supportFolder = m_folder.path();
        options.workspaceFolder = m_folder.filePath(QStringLiteral("workspace"));
        options.runner = test::runnerWith(installed);
        options.apiKeyStore = test::unusedKeyStore();
        options.ollamaBaseURL = ollama;
        options.webGateway = m_gateway;
        m_runtime = std::make_unique<CompanionRuntime>(std::move(options));
        return *m_runtime;
    }

    static CompanionHTTPRequest request(CompanionHTTPHeaders headers)
    {
        // The body is empty; only the headers affect model choice.
        return {QStringLiteral("POST"), QStringLiteral("/v1/chat/completions"), std::move(headers), QString()};
    }

    // Rebuilds the runtime's pin key so tests can look pins up; a request without authorization
    // hashes with an empty string, as ASessionKeepsItsModelUnderItsAuthorization shows.
    static QString sessionKey(const QString& authorization, const QString& session)
    {
        return QString::fromLatin1(
            QCryptographicHash::hash((authorization + u'|' + session).toUtf8(), QCryptographicHash::Sha256).toHex());
    }

    QTemporaryDir m_folder;
    // Shared with the runtime so tests can inspect what it passes to the gateway.
    std::shared_ptr<StandInWebGateway> m_gateway = std::make_shared<StandInWebGateway>();
    std::unique_ptr<CompanionRuntime> m_runtime;
};

TEST_F(RuntimeTest, ConstructionStartsNothingAndKeepsWhatItIsGiven)
{
    test::FakeOllama ollama;
    const auto runner = test::runnerWith({HarnessKind::pi});
    CompanionRuntime::Options given;
    given.supportFolder = m_folder.path();
    given.workspaceFolder = m_folder.filePath(QStringLiteral("workspace"));
    given.runner = runner;
    given.apiKeyStore = test::unusedKeyStore();
    given.ollamaBaseURL = ollama.baseURL();
    const CompanionRuntime runtime(given);
    EXPECT_EQ(runtime.runner(), runner);
    EXPECT_EQ(runtime.ollamaBaseURL(), ollama.baseURL());
    EXPECT_EQ(runtime.supportFolder(), m_folder.path());
    // Construction alone neither queries Ollama nor starts child processes.
    EXPECT_EQ(ollama.requests(), 0);
    EXPECT_TRUE(test::liveChildren().empty());
    // Until the web client bridge exists, stand-ins refuse every token and have no workspace host.
    EXPECT_FALSE(runtime.webGateway().authenticate({{QStringLiteral("Authorization"), QStringLiteral("Bearer x")}},
                                                   QStringLiteral("web.read")));
    EXPECT_EQ(runtime.workspaceHost().request(QStringLiteral("catalog"), {}, {}, false, false, false).status, 403);
    EXPECT_EQ(runtime.workspaceHost().request(QStringLiteral("catalog"), {}, {}, true, false, false).body,
              QStringLiteral(R"({"error":"workspace_host_unavailable"})"));
    // The default Ollama address is the loopback one.
    CompanionRuntime::Options defaults;
    defaults.runner = runner;
    defaults.apiKeyStore = test::unusedKeyStore();
    EXPECT_EQ(CompanionRuntime(defaults).ollamaBaseURL(), QUrl(QStringLiteral("http://127.0.0.1:11434")));
}

TEST_F(RuntimeTest, PairingClaimsMintKeysInTheSharedKeyStore)
{
    // Keys are kept in a file keychain inside the temporary folder.
    const auto store = std::make_shared<CompanionApiKeyStore>(std::make_shared<FileKeychain>(m_folder.filePath(QStringLiteral("keychain"))));
    // Pulls the token query item out of the invitation's URI; that token is what claim takes.
    const auto tokenOf = [](const CompanionPairingInvitation& invitation) {
        return QUrlQuery(QUrl(invitation.uri)).queryItemValue(QStringLiteral("token"));
    };
    CompanionRuntime::Options options;
    options.runner = test::runnerWith({});
    options.apiKeyStore = store;
    {
        // Without a pairing manager the runtime makes one on the store it is given.
        const CompanionRuntime runtime(options);
        EXPECT_EQ(runtime.apiKeyStore(), store);
        const auto invitation = runtime.pairingManager()->createInvitation(QStringLiteral("pindrel_abcdefghijklmnopqrstuv"), QStringLiteral("Desk"));
        ASSERT_TRUE(invitation);
        const auto claimed = runtime.pairingManager()->claim(tokenOf(*invitation));
        ASSERT_TRUE(claimed);
        // The key minted by the claim is the only one in the store.
        EXPECT_EQ(store->keyIDs(), QStringList{claimed->value("keyId").toString()});
    }
    // With one, the controller's, the runtime redeems the invitation the controller made.
    const auto shared = std::make_shared<CompanionPairingManager>(store);
    options.pairingManager = shared;
    const CompanionRuntime runtime(options);
    EXPECT_EQ(runtime.pairingManager(), shared);
    const auto invitation = shared->createInvitation(QStringLiteral("pindrel_abcdefghijklmnopqrstuv"), QStringLiteral("Desk"));
    ASSERT_TRUE(invitation);
    EXPECT_TRUE(runtime.pairingManager()->claim(tokenOf(*invitation)));
    // Both runtimes wrote to the one store: a key from each claim.
    EXPECT_EQ(store->keyIDs().size(), 2);
}

TEST_F(RuntimeTest, ConfiguringTheWebGatewayPassesAccountAndRouteThrough)
{
    CompanionRuntime& r = runtime(QUrl(QStringLiteral("http://127.0.0.1:1")));
    // The gateway has no configuration until configureWebGateway is called.
    EXPECT_EQ(m_gateway->configuration(), std::nullopt);
    const CompanionAccount account{QStringLiteral("acct_1"), QStringLiteral("ada"), QStringLiteral("ada@example.com")};
    r.configureWebGateway(account, QStringLiteral("route-1"));
    EXPECT_EQ(m_gateway->configuration(), std::pair(account, QStringLiteral("route-1")));
    EXPECT_EQ(m_gateway->handleOAuth({}).status, 503);
    EXPECT_TRUE(m_gateway->handlesOAuth(QStringLiteral("/oauth/token?x=1")));
    EXPECT_FALSE(m_gateway->handlesOAuth(QStringLiteral("/oauth/tokens")));
}

TEST(CompanionRuntimeAnswers, FixedRefusalsCarryTheirLiteralBodiesAndThreeHeaders)
{
    const CompanionHTTPHeaders headers = {{QStringLiteral("Content-Type"), QStringLiteral("application/json")},
                                          {QStringLiteral("Cache-Control"), QStringLiteral("no-store")},
                                          {QStringLiteral("WWW-Authenticate"), QStringLiteral("Bearer")}};
    const CompanionHTTPResponse web = CompanionRuntime::webUnauthorized();
    EXPECT_EQ(web.status, 401);
    EXPECT_EQ(web.headers, headers);
    EXPECT_EQ(web.body, QStringLiteral(R"({"error":"unauthorized"})"));
    const CompanionHTTPResponse key = CompanionRuntime::apiKeyUnauthorized();
    EXPECT_EQ(key.status, 401);
    EXPECT_EQ(key.headers, headers);
    // The web refusal has a flat error string, while the API key refusal uses the nested message
    // and type shape.
    EXPECT_EQ(key.body, QStringLiteral(R"({"error":{"message":"invalid_api_key","type":"invalid_api_key"}})"));
}

TEST(CompanionRuntimeAnswers, ObjectReadsOnlyTopLevelObjects)
{
    // Arrays, scalars, non-JSON, empty text and text trailing after an object all give nullopt;
    // escaped slashes are unescaped in values.
    EXPECT_EQ(CompanionRuntime::object(QStringLiteral("[1,2]")), std::nullopt);
    EXPECT_EQ(CompanionRuntime::object(QStringLiteral("3")), std::nullopt);
    EXPECT_EQ(CompanionRuntime::object(QStringLiteral("not json")), std::nullopt);
    EXPECT_EQ(CompanionRuntime::object(QString()), std::nullopt);
    EXPECT_EQ(CompanionRuntime::object(QStringLiteral(R"({"a":1} trailing)")), std::nullopt);
    EXPECT_EQ(CompanionRuntime::object(QStringLiteral("{}")), QJsonObject());
    EXPECT_EQ(CompanionRuntime::object(QStringLiteral(R"({"token":"t\/1"})")), (QJsonObject{{"token", "t/1"}}));
}

// expected holds the resolved model, nullopt for texts rawModel does not resolve to an inference
// model, or an error.
struct RawModelCase {
    const char* name;
    QString model;
    std::expected<std::optional<QString>, CompanionExecutionError> expected;
};

class RawModel : public testing::TestWithParam<RawModelCase> {};

TEST_P(RawModel, NamesInferenceModelsWithoutAskingOllama)
{
    test::FakeOllama ollama({200, twoModels, false});
    CompanionRuntime::Options options;
    options.runner = test::runnerWith({});
    options.apiKeyStore = test::unusedKeyStore();
    options.ollamaBaseURL = ollama.baseURL();
    const CompanionRuntime runtime(options);
    EXPECT_EQ(runtime.rawModel(GetParam().model, {}), GetParam().expected);
    // Named models resolve without a tags request, even though this Ollama has models to list.
    EXPECT_EQ(ollama.requests(), 0);
}

const auto invalidModel = std::unexpected(CompanionExecutionError::invalid(QStringLiteral("invalid_model")));

// Any text after "ollama/" passes unchanged, even none. Line feeds and invisible format characters
// are refused. The prefix is case-sensitive, and agent ids and agent auto give nullopt.
INSTANTIATE_TEST_SUITE_P(
    Texts, RawModel,
    testing::Values(RawModelCase{"OllamaPrefixed", "ollama/anything at all", QStringLiteral("ollama/anything at all")},
                    RawModelCase{"OllamaAlone", "ollama/", QStringLiteral("ollama/")},
                    RawModelCase{"PreferredBareName", "qwen3:4b-tool", QStringLiteral("qwen3:4b-tool")},
                    RawModelCase{"LineFeed", "ollama/a\nb", invalidModel},
                    RawModelCase{"FormatCharacter", QStringLiteral("ollama/a\u200Bb"), invalidModel},
                    RawModelCase{"AgentModel", "pi/anthropic/claude", std::nullopt},
                    RawModelCase{"CapitalPrefix", "Ollama/x", std::nullopt},
                    RawModelCase{"AgentAuto", "p-agent-auto", std::nullopt}),
    [](const testing::TestParamInfo<RawModelCase>& info) { return std::string(info.param.name); });

TEST_F(RuntimeTest, InferenceAutoPrefersQwenElseTheFirstModelAndPinsNothingWithoutASession)
{
    test::FakeOllama ollama({200, twoModels, false});
    CompanionRuntime& r = runtime(ollama.baseURL(), {HarnessKind::pi});
    const QString autoModel = QStringLiteral("o-vrane-auto");
    // The qwen model wins although it is listed second.
    EXPECT_EQ(r.rawModel(autoModel, request({})), QStringLiteral("ollama/qwen3:4b-tool"));
    ollama.setRoute("GET /api/tags", test::FakeOllama::Route::json(R"({"models":[{"name":"b"},{"name":"a"}]})"));
    // Without a qwen model, the first in Ollama's order wins ("b"), not the alphabetical first.
    EXPECT_EQ(r.rawModel(autoModel, request({})), QStringLiteral("ollama/b"));
    ollama.setRoute("GET /api/tags", test::FakeOllama::Route::json(R"({"models":[]})"));
    // An empty model list makes auto unavailable.
    EXPECT_EQ(r.rawModel(autoModel, request({})), std::unexpected(CompanionExecutionError::unavailable()));
    // Agents are installed but are never candidates.
    EXPECT_EQ(ollama.requests(), 3);
}

TEST_F(RuntimeTest, InferenceAutoWithoutOllamaIsUnavailable)
{
    // Agents being installed doesn't rescue auto when Ollama can't be reached.
    CompanionRuntime& r = runtime(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort())), {HarnessKind::pi});
    EXPECT_EQ(r.rawModel(QStringLiteral("o-vrane-auto"), request({})), std::unexpected(CompanionExecutionError::unavailable()));
}

TEST_F(RuntimeTest, SessionIDsAreOneTo512Bytes)
{
    test::FakeOllama ollama({200, twoModels, false});
    CompanionRuntime& r = runtime(ollama.baseURL());
    // The header is given in mixed case here and lowercase in later tests; both spellings are
    // read.
    const auto ask = [&](const QString& session) {
        return r.rawModel(QStringLiteral("o-vrane-auto"), request({{QStringLiteral("X-Ovrane-Session-Id"), session}}));
    };
    const auto invalidSession = std::unexpected(CompanionExecutionError::invalid(QStringLiteral("invalid_session_id")));
    // An empty id and a 513-byte id are refused; exactly 512 bytes resolves normally.
    EXPECT_EQ(ask(QString()), invalidSession);
    EXPECT_EQ(ask(QString(513, u'a')), invalidSession);
    EXPECT_EQ(ask(QString(512, u'a')), QStringLiteral("ollama/qwen3:4b-tool"));
    // Counted in UTF-8 bytes: 256 two-byte characters fit, 257 do not.
    EXPECT_EQ(ask(QString(256, QChar(0x00E9))), QStringLiteral("ollama/qwen3:4b-tool"));
    EXPECT_EQ(ask(QString(257, QChar(0x00E9))), invalidSession);
}

TEST_F(RuntimeTest, ASessionKeepsItsModelUnderItsAuthorization)
{
    test::FakeOllama ollama({200, twoModels, false});
    CompanionRuntime& r = runtime(ollama.baseURL());
    const auto ask = [&](const char* authorization) {
        CompanionHTTPHeaders headers = {{QStringLiteral("x-ovrane-session-id"), QStringLiteral("chat-1")}};
        if (authorization)
            headers.insert(QStringLiteral("Authorization"), QString::fromLatin1(authorization));
        return r.rawModel(QStringLiteral("o-vrane-auto"), request(headers));
    };
    // The first auto request pins its choice under the session key for this authorization.
    EXPECT_EQ(ask("Bearer key-a"), QStringLiteral("ollama/qwen3:4b-tool"));
    EXPECT_EQ(r.pinnedInference(sessionKey(QStringLiteral("Bearer key-a"), QStringLiteral("chat-1"))),
              QStringLiteral("ollama/qwen3:4b-tool"));
    const int asked = ollama.requests();

    ollama.setRoute("GET /api/tags", test::FakeOllama::Route::json(R"({"models":[{"name":"mistral"}]})"));
    EXPECT_EQ(ask("Bearer key-a"), QStringLiteral("ollama/qwen3:4b-tool")); // pinned: Ollama not asked
    EXPECT_EQ(ollama.requests(), asked);
    EXPECT_EQ(ask("Bearer key-b"), QStringLiteral("ollama/mistral"));       // another client's session
    EXPECT_EQ(ask(nullptr), QStringLiteral("ollama/mistral"));              // no authorization at all
    // Without authorization the pin is stored under the key built from an empty authorization.
    EXPECT_EQ(r.pinnedInference(sessionKey(QString(), QStringLiteral("chat-1"))), QStringLiteral("ollama/mistral"));
}

TEST_F(RuntimeTest, ThePinTableHolds512SessionsAndKeepsThem)
{
    test::FakeOllama ollama({200, twoModels, false});
    CompanionRuntime& r = runtime(ollama.baseURL());
    // Fills the table with 512 distinct session keys; each first pin returns the model it was
    // given.
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(r.pinInference(QStringLiteral("ollama/m%1").arg(i), sessionKey(QString(), QString::number(i))),
                  QStringLiteral("ollama/m%1").arg(i));
    const auto ask = [&](const QString& session) {
        return r.rawModel(QStringLiteral("o-vrane-auto"), request({{QStringLiteral("x-ovrane-session-id"), session}}));
    };
    // A 513th session is refused instead of evicting an older pin.
    EXPECT_EQ(ask(QStringLiteral("512")), std::unexpected(CompanionExecutionError::invalid(QStringLiteral("session_capacity_reached"))));
    EXPECT_EQ(ask(QStringLiteral("0")), QStringLiteral("ollama/m0"));
    EXPECT_EQ(ask(QStringLiteral("511")), QStringLiteral("ollama/m511"));
    // A pin is never replaced.
    EXPECT_EQ(r.pinInference(QStringLiteral("ollama/other"), sessionKey(QString(), QStringLiteral("7"))), QStringLiteral("ollama/m7"));
}

TEST_F(RuntimeTest, ConcurrentFirstRequestsOfOneSessionAgree)
{
    test::FakeOllama ollama({200, twoModels, false});
    CompanionRuntime& r = runtime(ollama.baseURL());
    // Fifty rounds, each with a new session, so both threads race to make the first pin; whichever
    // wins, both must read the same model.
    for (int round = 0; round < 50; ++round) {
        const QString key = sessionKey(QString(), QString::number(round));
        QString first;
        QString second;
        // value() throws std::bad_expected_access if the pin fails, which would fail the test.
        std::thread a([&] { first = r.pinInference(QStringLiteral("ollama/a"), key).value(); });
        std::thread b([&] { second = r.pinInference(QStringLiteral("ollama/b"), key).value(); });
        a.join();
        b.join();
        ASSERT_EQ(first, second);
    }
}

} // namespace
