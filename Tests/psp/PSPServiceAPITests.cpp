// The handheld API behind the service's entry: routing, the open documents, pairing, listings,
// conversations, prompts and runs. Runs are carried out by an executor the test completes.
#include "PSPServiceFixture.h"

#include "psp/PSPText.h"

#include <QJsonArray>

#include <condition_variable>
#include <mutex>

using namespace pindrel;
using namespace std::chrono_literals;
using test::PSPServiceFixture;

namespace {

// The fixture replaces the harness with an executor that records each prompt with its session and
// keeps each completion. No run ends until a test calls the completion returned by launched(n)
// with a result. The mutex and m_launched let a test wait for the executor's call.
class PSPServiceAPI : public PSPServiceFixture {
protected:
    void SetUp() override
    {
        PSPServiceFixture::SetUp();
        auto o = options();
        o.executor = [this](const QUuid&, const AIModelOption&, const QString& prompt, const std::optional<QString>& session,
                            PSPService::RunCompletion completion) {
            std::lock_guard lock(m_mutex);
            m_prompts.append({prompt, session});
            m_completions.append(std::move(completion));
            m_launched.notify_all();
        };
        m_service = makeService(o);
    }

    // Waits for the n-th run handed to the executor; returns its completion.
    PSPService::RunCompletion launched(qsizetype n = 1)
    {
        // n counts from 1: launched(3) waits up to 20 seconds for a third recorded completion and
        // returns it. On a timeout the EXPECT fails and an empty RunCompletion comes back.
        std::unique_lock lock(m_mutex);
        EXPECT_TRUE(m_launched.wait_for(lock, 20s, [&] { return m_completions.size() >= n; }));
        return m_completions.size() >= n ? m_completions[n - 1] : PSPService::RunCompletion();
    }

    CompanionHTTPResponse get(const QString& path, const QString& token) { return call(*m_service, "GET", path, {}, token); }
    CompanionHTTPResponse post(const QString& path, const QJsonObject& object, const QString& token)
    {
        return call(*m_service, "POST", path, body(object), token);
    }
    QString createConversation(const QString& token, const QString& requestID = "conversation-request-1",
                               const QString& route = "claude")
    {
        // Fails an EXPECT unless the answer is 201. Two calls in one test with the same token and
        // request id would therefore fail on the 200 of the repeat.
        const auto made = post("/psp/v1/conversations", {{"routeId", route}, {"requestId", requestID}}, token);
        EXPECT_EQ(made.status, 201) << made.body.toStdString();
        return json(made)["id"].toString();
    }
    CompanionHTTPResponse prompt(const QString& token, const QString& conversation, const QString& text,
                                 const QString& requestID = "prompt-request-0001")
    {
        // Every prompt defaults to request id prompt-request-0001. A second prompt in one
        // conversation needs its own id, or it counts as a repeat of the first.
        return post("/psp/v1/conversations/" + conversation + "/messages", {{"text", text}, {"requestId", requestID}}, token);
    }

    std::shared_ptr<PSPService> m_service;
    std::mutex m_mutex;
    std::condition_variable m_launched;
    QList<std::pair<QString, std::optional<QString>>> m_prompts;
    QList<PSPService::RunCompletion> m_completions;
};

} // namespace

TEST_F(PSPServiceAPI, StatusAndCapabilitiesAreFixedDocuments)
{
    // Status and capabilities need no token and answer with fixed bodies, a JSON content type and
    // no-store caching.
    const auto status = get("/psp/v1/status", {});
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(json(status), QJsonObject({{"status", "ok"}, {"protocol", 1}, {"platform", "macos"}, {"label", "Pindrel Mac"}, {"secure", true}}));
    EXPECT_EQ(status.headers.value("Content-Type"), "application/json");
    EXPECT_EQ(status.headers.value("Cache-Control"), "no-store");
    const auto capabilities = get("/psp/v1/capabilities", {});
    EXPECT_EQ(capabilities.status, 200);
    EXPECT_EQ(json(capabilities), QJsonObject({{"protocol", 1}, {"tlsRequired", true}, {"hostApprovalRequired", true},
                                               {"chat", true}, {"apps", true}, {"shell", false}, {"maxPromptBytes", 2048},
                                               {"maxPageItems", 12}, {"pollIntervalMs", 2000}, {"liveEvents", true}}));
    // The query string is split off before routing, so /psp/v1/status?probe=1 still matches the
    // status route.
    EXPECT_EQ(json(get("/psp/v1/status?probe=1", {}))["status"], "ok") << "the query is not part of the path";
}

TEST_F(PSPServiceAPI, UnusableStorageRefusesEveryRoute)
{
    m_service.reset();
    writeStateBytes("{}");
    // Every name the file could be moved to is taken, so storage stays unusable.
    QFile(stateFile() + ".unreadable-20240501T120000Z").open(QIODevice::WriteOnly);
    // The "{}" state is unusable, and every name it could be set aside under is taken: the base
    // name and the suffixes 1 to 99. So even the public status route answers 503
    // STORAGE_UNAVAILABLE.
    for (int i = 1; i < 100; ++i)
        QFile(stateFile() + QString(".unreadable-20240501T120000Z-%1").arg(i)).open(QIODevice::WriteOnly);
    auto service = makeService();
    const auto answer = call(*service, "GET", "/psp/v1/status");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(json(answer), errorBody("STORAGE_UNAVAILABLE"));
}

// Authentication comes before path matching. Without a token, an unknown path, a wrong method on a
// public path and a public path with a trailing slash all answer 401; with a token, the same
// requests answer 404. Paths are percent-decoded, methods match in any case, and a doubled slash
// before an id still finds the conversation.
TEST_F(PSPServiceAPI, TheRouterAnswersByPathMethodAndToken)
{
    const auto [device, token] = pairDevice(*m_service);
    const QString conversation = createConversation(token);
    struct Case {
        const char* name;
        QString method;
        QString path;
        bool withToken;
        int status;
        QString code; // empty: a success
    };
    // A cursor must be a non-negative integer no larger than the listing's size. -1, letters, an
    // empty value and any cursor on a POST route answer INVALID_CURSOR; "+1" is read as 1; and 2
    // exceeds the one machine.
    const QList<Case> cases = {
        {"outside the API", "GET", "/psp/v2/status", true, 400, "INVALID_REQUEST"},
        {"not a URL", "GET", "/psp/v1/st atus", true, 400, "INVALID_REQUEST"},
        {"status with a trailing slash, no token", "GET", "/psp/v1/status/", false, 401, "UNPAIRED"},
        {"status with a trailing slash", "GET", "/psp/v1/status/", true, 404, "NOT_FOUND"},
        {"pair start by GET, no token", "GET", "/psp/v1/pair/start", false, 401, "UNPAIRED"},
        {"pair start by GET", "GET", "/psp/v1/pair/start", true, 404, "NOT_FOUND"},
        {"unknown path, no token", "GET", "/psp/v1/secrets", false, 401, "UNPAIRED"},
        {"unknown path", "GET", "/psp/v1/secrets", true, 404, "NOT_FOUND"},
        {"a method in lower case", "get", "/psp/v1/machines", true, 200, ""},
        {"percent-encoded path", "GET", "/psp/v1/mach%69nes", true, 200, ""},
        {"doubled slash before an id", "GET", "/psp/v1/conversations//" + conversation, true, 200, ""},
        {"run listing with a trailing slash", "GET", "/psp/v1/runs/", true, 404, "NOT_FOUND"},
        {"conversation by DELETE", "DELETE", "/psp/v1/conversations/" + conversation, true, 404, "NOT_FOUND"},
        {"conversation with a sixth segment", "GET", "/psp/v1/conversations/" + conversation + "/messages/x", true, 404, "NOT_FOUND"},
        {"cursor -1", "GET", "/psp/v1/models?cursor=-1", true, 400, "INVALID_CURSOR"},
        {"cursor of letters", "GET", "/psp/v1/models?cursor=abc", true, 400, "INVALID_CURSOR"},
        {"empty cursor", "GET", "/psp/v1/models?cursor=", true, 400, "INVALID_CURSOR"},
        {"cursor on a POST route", "POST", "/psp/v1/conversations?cursor=x", true, 400, "INVALID_CURSOR"},
        {"cursor +1", "GET", "/psp/v1/machines?cursor=+1", true, 200, ""},
        {"cursor 2 of one machine", "GET", "/psp/v1/machines?cursor=2", true, 400, "INVALID_CURSOR"},
    };
    for (const Case& c : cases) {
        const auto answer = call(*m_service, c.method, c.path, {}, c.withToken ? token : QString());
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body.toStdString();
        if (!c.code.isEmpty()) {
            EXPECT_EQ(json(answer), errorBody(c.code)) << c.name;
        }
    }
    // The machine listing holds one entry, so cursor +1 is its end: no items, cursor 1 and more
    // false.
    EXPECT_EQ(json(get("/psp/v1/machines?cursor=+1", token)), QJsonObject({{"items", QJsonArray()}, {"cursor", 1}, {"more", false}}));
}

TEST_F(PSPServiceAPI, BodiesAreLimitedTo8192BytesOnEveryRoute)
{
    // "{}" plus 8190 spaces is exactly 8192 bytes and is read even by GET status. One more space
    // brings a refusal with INVALID_REQUEST, where the status route would otherwise answer 200.
    const QString padded = "{}" + QString(8190, ' ');
    EXPECT_EQ(call(*m_service, "GET", "/psp/v1/status", padded).status, 200);
    const auto refused = call(*m_service, "GET", "/psp/v1/status", padded + " ");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json(refused), errorBody("INVALID_REQUEST"));
    // This body is 8193 characters but 8194 bytes in UTF-8.
    EXPECT_EQ(call(*m_service, "POST", "/psp/v1/pair/start", "{}" + QString(8190, 'x') + "é").status, 400) << "counted in bytes";
}

TEST_F(PSPServiceAPI, OnlyABearerTokenOfALiveDeviceAuthenticates)
{
    const auto [device, token] = pairDevice(*m_service);
    // Only the exact prefix "Bearer ", with one space, followed by the token as issued
    // authenticates. The header name matches in any case; the prefix and the token do not.
    auto withHeader = [&](const QString& name, const QString& value) {
        return call(*m_service, CompanionHTTPRequest{"GET", "/psp/v1/machines", {{name, value}}, {}}).status;
    };
    EXPECT_EQ(withHeader("Authorization", "Bearer " + token), 200) << "the header name in any case";
    EXPECT_EQ(withHeader("AUTHORIZATION", "Bearer " + token), 200);
    EXPECT_EQ(withHeader("authorization", "bearer " + token), 401) << "the prefix exactly";
    EXPECT_EQ(withHeader("authorization", "Bearer  " + token), 401);
    EXPECT_EQ(withHeader("authorization", "Bearer " + token.toUpper()), 401);
    EXPECT_EQ(withHeader("authorization", token), 401);
    EXPECT_EQ(stateOnDisk().devices[device].tokenHash.size(), 64);
    QFile file(stateFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains(token.toUtf8())) << "only the token's digest is kept";

    // 2,592,000 seconds is 30 days, the expiresIn given at pairing. At that instant the token is
    // refused and devices() drops the device, though snapshot() still holds its record.
    advance(std::chrono::seconds(2'592'000));
    EXPECT_EQ(withHeader("authorization", "Bearer " + token), 401) << "a device lives 30 days";
    EXPECT_TRUE(m_service->devices().isEmpty());
    EXPECT_TRUE(m_service->snapshot().devices.contains(device)) << "but its record stays";
}

TEST_F(PSPServiceAPI, PairingWaitsForTheHostAndHandsTheTokenOutOnce)
{
    const QString secret = "secret-0123456789";
    // A pairing start needs no token. It answers 202 with a six-character code, a lower-case UUID
    // id and a 120-second lifetime, and counts one change for the host.
    const auto started = post("/psp/v1/pair/start", {{"name", "Lounge PSP"}, {"secret", secret}}, {});
    ASSERT_EQ(started.status, 202);
    const QJsonObject pair = json(started);
    EXPECT_EQ(pair["label"], "Approve pairing on the Mac");
    EXPECT_EQ(pair["expiresIn"], 120);
    EXPECT_EQ(pair["code"].toString().size(), 6);
    EXPECT_EQ(m_changes->load(), 1) << "the host is told";
    const QString id = pair["id"].toString();
    EXPECT_TRUE(QUuid::fromString(id).toString(QUuid::WithoutBraces) == id) << "a lower-case UUID";

    struct Confirm {
        const char* name;
        QJsonObject body;
        int status;
    };
    const QList<Confirm> refusals = {
        {"no secret", {{"id", id}}, 401},
        {"secret not a string", {{"id", id}, {"secret", 5}}, 401},
        {"wrong secret", {{"id", id}, {"secret", "secret-9876543210"}}, 401},
        {"unknown pairing", {{"id", "3f1e7c55-0b7d-4b4e-9d0c-3a1f2b3c4d5e"}, {"secret", secret}}, 401},
    };
    // Every failed confirmation gets the same 401 PAIR_EXPIRED, whether the secret is missing, not
    // a string or wrong, or the id is unknown, so the answer does not tell these apart.
    for (const Confirm& c : refusals) {
        const auto answer = post("/psp/v1/pair/confirm", c.body, {});
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(json(answer), errorBody("PAIR_EXPIRED")) << c.name;
    }
    const auto waiting = post("/psp/v1/pair/confirm", {{"id", id}, {"secret", secret}}, {});
    EXPECT_EQ(waiting.status, 202);
    EXPECT_EQ(json(waiting), QJsonObject({{"state", "waiting_approval"}, {"label", "Approve pairing on the Mac"}}));
    EXPECT_TRUE(m_service->snapshot().devices.isEmpty());

    // Approval alone creates no device. The next confirmation returns the token and writes the
    // device, storing the token's SHA-256 hex and an expiry 30 days from now; the pairing is then
    // gone.
    m_service->decide("pair:" + id, true);
    EXPECT_TRUE(m_service->notices().isEmpty()) << "an approved pairing is no longer listed";
    const auto paired = post("/psp/v1/pair/confirm", {{"id", id}, {"secret", secret}}, {});
    ASSERT_EQ(paired.status, 200);
    EXPECT_EQ(json(paired)["id"], id);
    EXPECT_EQ(json(paired)["label"], "Paired");
    EXPECT_EQ(json(paired)["expiresIn"], 2592000);
    const PSPDevice device = stateOnDisk().devices[id];
    EXPECT_EQ(device.name, "Lounge PSP");
    EXPECT_EQ(device.tokenHash, PSPText::sha256Hex(json(paired)["token"].toString()));
    EXPECT_EQ(device.expiresAt, now().adding(2592000));
    EXPECT_EQ(post("/psp/v1/pair/confirm", {{"id", id}, {"secret", secret}}, {}).status, 401) << "the pairing is gone";
}

// A declined pairing is dropped at once. The other expires after 120 seconds: at 90 seconds it is
// still listed, at 121 it is gone, and a late approval leaves its confirmation refused.
TEST_F(PSPServiceAPI, DeclinedOrExpiredPairingsAreDropped)
{
    const QString secret = "secret-0123456789";
    const QString declined = json(post("/psp/v1/pair/start", {{"name", "A"}, {"secret", secret}}, {}))["id"].toString();
    const QString late = json(post("/psp/v1/pair/start", {{"name", "B"}, {"secret", secret}}, {}))["id"].toString();
    EXPECT_EQ(m_service->notices().size(), 2);
    m_service->decide("pair:" + declined, false);
    EXPECT_EQ(post("/psp/v1/pair/confirm", {{"id", declined}, {"secret", secret}}, {}).status, 401);

    advance(90s);
    EXPECT_EQ(m_service->notices().size(), 1) << "30 seconds left: still listed";
    advance(31s);
    EXPECT_TRUE(m_service->notices().isEmpty()) << "expired: no longer listed";
    m_service->decide("pair:" + late, true); // too late: removed
    EXPECT_EQ(post("/psp/v1/pair/confirm", {{"id", late}, {"secret", secret}}, {}).status, 401);
}

// Invalid starts get exactly the rate-limit answer, 429 PAIR_RATE_LIMIT. Names count UTF-8 bytes:
// 62 n plus é is 64 bytes and passes, 63 plus é is 65 and fails. A blank name passes, but an empty
// one, one of control characters only, or a number fails. Secrets of 15 or 65 characters or with
// an underscore fail; the 17-character one passes.
TEST_F(PSPServiceAPI, PairingStartsAreRefusedAsOneCode)
{
    struct Case {
        const char* name;
        QJsonObject body;
        int status;
    };
    const QList<Case> cases = {
        {"name of 64 bytes", {{"name", QString(62, 'n') + "é"}, {"secret", "secret-0123456789"}}, 202},
        {"name of 65 bytes", {{"name", QString(63, 'n') + "é"}, {"secret", "secret-0123456789"}}, 429},
        {"blank name", {{"name", "   "}, {"secret", "secret-0123456789"}}, 202},
        {"empty name", {{"name", ""}, {"secret", "secret-0123456789"}}, 429},
        {"name of control characters only", {{"name", "\x1b\u202e"}, {"secret", "secret-0123456789"}}, 429},
        {"name a number", {{"name", 5}, {"secret", "secret-0123456789"}}, 429},
        {"secret of 15 characters", {{"name", "PSP"}, {"secret", "secret-01234567"}}, 429},
        {"secret with an underscore", {{"name", "PSP"}, {"secret", "secret_0123456789"}}, 429},
        {"secret of 65 characters", {{"name", "PSP"}, {"secret", QString(65, 's')}}, 429},
    };
    int peer = 0;
    for (const Case& c : cases) {
        // Each from an address of its own, so the attempt limit stays out of the way.
        const auto answer = call(*m_service, "POST", "/psp/v1/pair/start", body(c.body), {}, QString("10.0.0.%1").arg(++peer));
        EXPECT_EQ(answer.status, c.status) << c.name;
        if (c.status == 429) {
            EXPECT_EQ(json(answer), errorBody("PAIR_RATE_LIMIT")) << c.name;
        }
    }
}

// In the host's notice title, the right-to-left override, the line break and the zero-width space
// are gone. The name reads "PSP 123456Kid", and the real code follows after " · ".
TEST_F(PSPServiceAPI, TheHandheldsNameCannotHideOrImitateTheCode)
{
    // A right-to-left override and a line break would let the name pose as the code on the host.
    const QString name = QString::fromUtf8("PSP\u202e 123456\n\u200bKid");
    const auto started = post("/psp/v1/pair/start", {{"name", name}, {"secret", "secret-0123456789"}}, {});
    ASSERT_EQ(started.status, 202);
    const QString code = json(started)["code"].toString();
    EXPECT_EQ(m_service->notices().first().title, "Pair PSP 123456Kid · " + code);
}

TEST_F(PSPServiceAPI, PairingAttemptsAreLimitedPerAddressAndInNumber)
{
    const QJsonObject valid{{"name", "PSP"}, {"secret", "secret-0123456789"}};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(call(*m_service, "POST", "/psp/v1/pair/start", body(valid), {}, "192.168.1.9").status, 202) << i;
    EXPECT_EQ(call(*m_service, "POST", "/psp/v1/pair/start", body(valid), {}, "192.168.1.9").status, 429) << "the sixth within 60 s";
    EXPECT_EQ(call(*m_service, "POST", "/psp/v1/pair/start", "not json", {}, "192.168.1.9").status, 429);
    EXPECT_EQ(call(*m_service, "POST", "/psp/v1/pair/start", body(valid), {}, "192.168.1.10").status, 202) << "another address";

    // Eight pairings are in progress at most.
    EXPECT_EQ(call(*m_service, "POST", "/psp/v1/pair/start", body(valid), {}, "192.168.1.11").status, 202);
    EXPECT_EQ(call(*m_service, "POST", "/psp/v1/pair/start", body(valid), {}, "192.168.1.12").status, 202);
    // Five pairings from .9 and one each from .10, .11 and .12 make eight pending; the ninth, from
    // a fresh address, is refused.
    EXPECT_EQ(m_service->notices().size(), 8);
    EXPECT_EQ(call(*m_service, "POST", "/psp/v1/pair/start", body(valid), {}, "192.168.1.13").status, 429) << "a ninth";

    advance(60s);
    EXPECT_EQ(call(*m_service, "POST", "/psp/v1/pair/start", body(valid), {}, "192.168.1.9").status, 429)
        << "the eight pairings still run for a minute";
    // 60 + 61 = 121 seconds after the starts, the pairings have outlived their 120 seconds and
    // .9's window has passed, so this start succeeds.
    advance(61s);
    EXPECT_EQ(call(*m_service, "POST", "/psp/v1/pair/start", body(valid), {}, "192.168.1.9").status, 202)
        << "a new window, and the expired pairings made room";

    // Attempts from 127 other addresses fill the table: every new address is refused.
    for (int i = 0; i < 126; ++i)
        call(*m_service, "POST", "/psp/v1/pair/start", "{}", {}, QString("10.1.%1.%2").arg(i / 200).arg(i % 200));
    EXPECT_EQ(call(*m_service, "POST", "/psp/v1/pair/start", body(valid), {}, "10.9.9.9").status, 429);
}

// A folder at the state file's path makes the save fail. The confirmation answers 503 and adds no
// device in memory. Once the folder is gone, the same id and secret confirm with 200.
TEST_F(PSPServiceAPI, AFailedSaveKeepsThePairingForAnotherConfirmation)
{
    const QString secret = "secret-0123456789";
    const QString id = json(post("/psp/v1/pair/start", {{"name", "PSP"}, {"secret", secret}}, {}))["id"].toString();
    m_service->decide("pair:" + id, true);
    // A folder where the state file belongs makes every save fail.
    QFile::remove(stateFile());
    QDir().mkpath(stateFile() + "/blocked");
    const auto failed = post("/psp/v1/pair/confirm", {{"id", id}, {"secret", secret}}, {});
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(json(failed), errorBody("STORAGE_UNAVAILABLE"));
    EXPECT_TRUE(m_service->snapshot().devices.isEmpty());
    QDir(stateFile()).removeRecursively();
    EXPECT_EQ(post("/psp/v1/pair/confirm", {{"id", id}, {"secret", secret}}, {}).status, 200);
}

// With 25 routes and pages of 12: cursor 0 gives 12 items and cursor 12; cursor 12 gives cursor
// 24; cursor 24 gives the last item, cursor 25 and more false; cursor 25 gives an empty page; and
// 26 is INVALID_CURSOR.
TEST_F(PSPServiceAPI, ListingsArePagedByTwelve)
{
    m_service.reset();
    QList<AIModelOption> routes;
    for (int i = 0; i < 25; ++i)
        routes.append(AIModelOption{HarnessKind::ollama, QString("model-%1").arg(i, 2, 10, QChar('0')), "Model", "ollama", "", true});
    auto service = makeService(options(routes));
    const QString token = pairDevice(*service).second;
    struct Case {
        qint64 cursor;
        int items;
        qint64 next;
        bool more;
    };
    for (const Case& c : {Case{0, 12, 12, true}, Case{12, 12, 24, true}, Case{24, 1, 25, false}, Case{25, 0, 25, false}}) {
        const QJsonObject page = json(call(*service, "GET", QString("/psp/v1/models?cursor=%1").arg(c.cursor), {}, token));
        EXPECT_EQ(page["items"].toArray().size(), c.items) << c.cursor;
        EXPECT_EQ(page["cursor"], c.next) << c.cursor;
        EXPECT_EQ(page["more"], c.more) << c.cursor;
    }
    // With a model, a route's id is harness/model, here ollama/model-12 from the two-digit padded
    // name. Item 0 of the page at cursor 12 is the thirteenth route.
    EXPECT_EQ(json(call(*service, "GET", "/psp/v1/models?cursor=12", {}, token))["items"][0]["id"], "ollama/model-12");
    EXPECT_EQ(json(call(*service, "GET", "/psp/v1/models?cursor=26", {}, token)), errorBody("INVALID_CURSOR"));
    EXPECT_EQ(json(call(*service, "GET", "/psp/v1/conversations", {}, token)),
              QJsonObject({{"items", QJsonArray()}, {"cursor", 0}, {"more", false}}));
}

// A route without a model takes the harness name alone as its id. The label joins the harness
// display name and the option name with " · " and is cut to 96 characters: "Codex · " is 8, which
// leaves 88 of the 100 é.
TEST_F(PSPServiceAPI, ModelsAndMachinesDescribeTheRoutesOfThisComputer)
{
    m_service.reset();
    const QString longName = QString::fromUtf8("é").repeated(100);
    auto service = makeService(options({AIModelOption{HarnessKind::claude, std::nullopt, "Harness default", "anthropic", "", true},
                                        AIModelOption{HarnessKind::codex, QString("gpt-5"), longName, "openai", "", true}}));
    const QString token = pairDevice(*service).second;
    const QJsonArray models = json(call(*service, "GET", "/psp/v1/models", {}, token))["items"].toArray();
    ASSERT_EQ(models.size(), 2);
    EXPECT_EQ(models[0].toObject(), QJsonObject({{"id", "claude"}, {"label", "Claude Code · Harness default"}, {"harnessId", "claude"},
                                                 {"providerId", "anthropic"}, {"modelId", ""}, {"machineId", "local-mac"},
                                                 {"connectionId", "local"}, {"variantId", ""}}));
    EXPECT_EQ(models[1]["id"], "codex/gpt-5");
    EXPECT_EQ(models[1]["label"], "Codex · " + longName.left(96 - 8)) << "cut after 96 characters";
    EXPECT_EQ(json(call(*service, "GET", "/psp/v1/machines", {}, token)),
              QJsonObject({{"items", QJsonArray{QJsonObject{{"id", "local-mac"}, {"label", "This Mac"}, {"platform", "macos"}, {"state", "online"}}}},
                           {"cursor", 1}, {"more", false}}));
}

// Only visible folders under apps/ are listed, sorted by name, so the 70-letter name comes first;
// plain files, the hidden folder and the link to snake are left out. Snake, whose index.html is a
// regular file, is source_available. Draft, which has none, and broken, whose index.html links to
// nothing, are workspace. Labels are cut to 64 characters.
TEST_F(PSPServiceAPI, AppsAreTheRealFoldersOfTheWorkspace)
{
    const QString apps = m_workspacePath + "/apps";
    const QString longName = QString(70, 'a');
    QDir().mkpath(apps + "/snake");
    QFile(apps + "/snake/index.html").open(QIODevice::WriteOnly);
    QDir().mkpath(apps + "/draft");
    QDir().mkpath(apps + "/" + longName);
    QDir().mkpath(apps + "/.hidden");
    QFile(apps + "/plain-file").open(QIODevice::WriteOnly);
    QFile::link(apps + "/snake", apps + "/linked");
    QDir().mkpath(apps + "/broken");
    QFile::link(apps + "/missing.html", apps + "/broken/index.html");
    const QString token = pairDevice(*m_service).second;
    EXPECT_EQ(json(get("/psp/v1/apps", token))["items"].toArray(),
              (QJsonArray{QJsonObject{{"id", longName}, {"label", longName.left(64)}, {"state", "workspace"}},
                          QJsonObject{{"id", "broken"}, {"label", "broken"}, {"state", "workspace"}},
                          QJsonObject{{"id", "draft"}, {"label", "draft"}, {"state", "workspace"}},
                          QJsonObject{{"id", "snake"}, {"label", "snake"}, {"state", "source_available"}}}));
    QDir(apps).removeRecursively();
    EXPECT_EQ(json(get("/psp/v1/apps", token))["items"].toArray(), QJsonArray()) << "no folder: an empty listing";
}

// Conversations are keyed by device and request id in creations. A repeat answers 200 with the
// same id, the same id with another route answers 409, and another device's equal request id makes
// a new conversation.
TEST_F(PSPServiceAPI, ConversationsAreMadeOncePerRequestID)
{
    const auto [device, token] = pairDevice(*m_service);
    const QJsonObject request{{"routeId", "claude"}, {"requestId", "conversation-request-1"}, {"label", "Snake game"}};
    const auto made = post("/psp/v1/conversations", request, token);
    ASSERT_EQ(made.status, 201);
    const QString id = json(made)["id"].toString();
    EXPECT_EQ(json(made), QJsonObject({{"id", id}, {"label", "Snake game"}, {"routeId", "claude"}}));
    EXPECT_EQ(m_changes->load(), 3) << "pairing, approval and confirmation only; the host is not told of conversations";
    const auto again = post("/psp/v1/conversations", request, token);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(json(again)["id"], id);
    EXPECT_EQ(post("/psp/v1/conversations", {{"routeId", "ollama/qwen3:4b-tool"}, {"requestId", "conversation-request-1"}}, token).status, 409);
    EXPECT_EQ(stateOnDisk().creations.value(device + ":conversation-request-1"), id);

    const QString other = pairDevice(*m_service, "Second PSP", "192.168.1.30").second;
    const auto theirs = post("/psp/v1/conversations", request, other);
    EXPECT_EQ(theirs.status, 201) << "the same request id of another device";
    EXPECT_NE(json(theirs)["id"], id);

    struct Label {
        QJsonObject request;
        QString label;
    };
    // A label that is missing or not a string becomes "PSP Chat", an empty string stays empty, and
    // 70 characters are cut to 64.
    int n = 0;
    for (const Label& c : {Label{{{"routeId", "claude"}}, "PSP Chat"}, Label{{{"routeId", "claude"}, {"label", 7}}, "PSP Chat"},
                           Label{{{"routeId", "claude"}, {"label", ""}}, ""}, Label{{{"routeId", "claude"}, {"label", QString(70, 'x')}}, QString(64, 'x')}}) {
        QJsonObject body = c.request;
        body["requestId"] = QString("label-request-%1-abc").arg(++n);
        EXPECT_EQ(json(post("/psp/v1/conversations", body, token))["label"], c.label);
    }
    struct Refusal {
        const char* name;
        QString body;
        int status;
        QString code;
    };
    // A request id as short as "short" is INVALID_REQUEST, while a route that is not offered
    // answers 409 ROUTE_UNAVAILABLE.
    const QList<Refusal> refusals = {
        {"no body", "", 400, "INVALID_REQUEST"},
        {"no route", body({{"requestId", "conversation-request-2"}}), 400, "INVALID_REQUEST"},
        {"route not a string", body({{"routeId", 3}, {"requestId", "conversation-request-2"}}), 400, "INVALID_REQUEST"},
        {"short request id", body({{"routeId", "claude"}, {"requestId", "short"}}), 400, "INVALID_REQUEST"},
        {"route not offered", body({{"routeId", "gemini"}, {"requestId", "conversation-request-2"}}), 409, "ROUTE_UNAVAILABLE"},
    };
    for (const Refusal& r : refusals) {
        const auto answer = call(*m_service, "POST", "/psp/v1/conversations", r.body, token);
        EXPECT_EQ(answer.status, r.status) << r.name;
        EXPECT_EQ(json(answer), errorBody(r.code)) << r.name;
    }
}

// Request ids 000 to 099 make 100 conversations. The 101st is refused with the same 409
// ROUTE_UNAVAILABLE as an absent route, yet a repeat of request 007 still answers 200, and another
// device is unaffected.
TEST_F(PSPServiceAPI, ADeviceOwnsAtMost100ConversationsAndRepeatsAreAnsweredFirst)
{
    const QString token = pairDevice(*m_service).second;
    for (int i = 0; i < 100; ++i)
        createConversation(token, QString("conversation-request-%1").arg(i, 3, 10, QChar('0')));
    const auto refused = post("/psp/v1/conversations", {{"routeId", "claude"}, {"requestId", "conversation-request-100"}}, token);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(json(refused), errorBody("ROUTE_UNAVAILABLE"));
    EXPECT_EQ(post("/psp/v1/conversations", {{"routeId", "claude"}, {"requestId", "conversation-request-007"}}, token).status, 200)
        << "a repeat is answered before the limit";
    const QString other = pairDevice(*m_service, "Second PSP", "192.168.1.30").second;
    EXPECT_EQ(post("/psp/v1/conversations", {{"routeId", "claude"}, {"requestId", "conversation-request-100"}}, other).status, 201);
}

// After a failed save, the whole in-memory state is as it was before the request, so no
// conversation is kept that storage lacks.
TEST_F(PSPServiceAPI, AFailedSaveTakesTheConversationBack)
{
    const QString token = pairDevice(*m_service).second;
    const PSPState before = m_service->snapshot();
    QFile::remove(stateFile());
    QDir().mkpath(stateFile() + "/blocked");
    const auto failed = post("/psp/v1/conversations", {{"routeId", "claude"}, {"requestId", "conversation-request-1"}}, token);
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(m_service->snapshot(), before);
}

// The listing is newest first, and the two made in the same instant come in ascending id order.
// Only this device's three conversations appear; the other device's and the USB submission's are
// left out. The first shows busy while its prompt waits, and the others show idle.
TEST_F(PSPServiceAPI, ConversationsAreListedNewestFirstAndOnlyToTheirOwner)
{
    const auto [device, token] = pairDevice(*m_service);
    const QString first = createConversation(token, "conversation-request-1");
    advance(1s);
    const QString second = createConversation(token, "conversation-request-2");
    const QString third = createConversation(token, "conversation-request-3"); // made at the same instant
    const QString other = pairDevice(*m_service, "Second PSP", "192.168.1.30").second;
    createConversation(other, "conversation-request-4");
    ASSERT_TRUE(m_service->submitUSB({1, "0123456789abcdef0123456789abcdef", "PSP Go", "hi"}, "claude"));
    ASSERT_EQ(prompt(token, first, "make a game").status, 202);

    const QJsonArray items = json(get("/psp/v1/conversations", token))["items"].toArray();
    ASSERT_EQ(items.size(), 3);
    const QStringList sameInstant = QStringList{second, third};
    EXPECT_EQ(items[0]["id"], std::min(second, third));
    EXPECT_EQ(items[1]["id"], std::max(second, third));
    EXPECT_EQ(items[2].toObject(), QJsonObject({{"id", first}, {"label", "PSP Chat"}, {"routeId", "claude"}, {"state", "busy"}}));
    EXPECT_EQ(items[0]["state"], "idle");
}

TEST_F(PSPServiceAPI, APromptIsStoredWaitingAndRepeatsAreAnsweredFromIt)
{
    const auto [device, token] = pairDevice(*m_service);
    const QString conversation = createConversation(token);
    const int changes = m_changes->load();
    // 2045 p, é (two bytes) and a space come to 2048 bytes, the largest prompt allowed. Accepting
    // it saves a run owned by the device, makes it the conversation's active run and counts one
    // change for the host, but adds no message yet.
    const QString text = QString(2045, 'p') + "é ";
    const auto accepted = prompt(token, conversation, text);
    ASSERT_EQ(accepted.status, 202);
    const QString runID = json(accepted)["id"].toString();
    EXPECT_EQ(json(accepted), QJsonObject({{"id", runID}, {"state", "waiting_approval"}, {"label", "Waiting for host approval"}}));
    EXPECT_EQ(m_changes->load(), changes + 1);
    const PSPState state = stateOnDisk();
    EXPECT_EQ(state.runs[runID].prompt, text) << "kept with its trailing blank";
    EXPECT_EQ(state.runs[runID].owner, device);
    EXPECT_EQ(state.conversations[conversation].activeRun, runID);
    EXPECT_TRUE(state.conversations[conversation].messages.isEmpty()) << "the prompt joins the transcript when it starts";

    // Repeats are matched by request id within one conversation. The same text gets the stored run
    // with "Operation already accepted", other text gets IDEMPOTENCY_CONFLICT, and a new id gets
    // RUN_BUSY while a run is active.
    const auto repeat = prompt(token, conversation, text);
    EXPECT_EQ(repeat.status, 202);
    EXPECT_EQ(json(repeat), QJsonObject({{"id", runID}, {"state", "waiting_approval"}, {"label", "Operation already accepted"}}));
    EXPECT_EQ(json(prompt(token, conversation, "other text")), errorBody("IDEMPOTENCY_CONFLICT"));
    EXPECT_EQ(json(prompt(token, conversation, "next", "prompt-request-0002")), errorBody("RUN_BUSY"));
    const QString elsewhere = createConversation(token, "conversation-request-2");
    EXPECT_EQ(prompt(token, elsewhere, text).status, 202) << "the same request id in another conversation is new";

    struct Refusal {
        const char* name;
        QJsonObject body;
    };
    // 2047 p plus é is 2049 bytes, one over the limit. A text of only whitespace, a missing text
    // and a request id with blanks are refused the same way.
    for (const Refusal& r : {Refusal{"blank", {{"text", " \n\t "}, {"requestId", "prompt-request-0009"}}},
                             Refusal{"2,049 bytes", {{"text", QString(2047, 'p') + "é"}, {"requestId", "prompt-request-0009"}}},
                             Refusal{"no text", {{"requestId", "prompt-request-0009"}}},
                             Refusal{"bad request id", {{"text", "hi"}, {"requestId", "prompt request 9 with blanks"}}}}) {
        EXPECT_EQ(json(post("/psp/v1/conversations/" + elsewhere + "/messages", r.body, token)), errorBody("INVALID_REQUEST")) << r.name;
    }

    // Once the run has ended, the conversation takes a new prompt; a repeat then shows the end state.
    m_service->decide("run:" + runID, false);
    // The denial ended the run: the repeat now reports state denied, and the freed conversation
    // accepts request 0002.
    EXPECT_EQ(json(prompt(token, conversation, text))["state"], "denied");
    EXPECT_EQ(prompt(token, conversation, "next", "prompt-request-0002").status, 202);
}

// The route is checked again at prompt time. After the service restarts without the ollama route,
// a prompt in a conversation made on that route is refused with ROUTE_UNAVAILABLE.
TEST_F(PSPServiceAPI, APromptOnARouteNoLongerOfferedOrAFailedSaveIsRefused)
{
    const QString token = pairDevice(*m_service).second;
    const QString conversation = createConversation(token, "conversation-request-1", "ollama/qwen3:4b-tool");
    // The model went away after the conversation was made.
    m_service.reset();
    auto service = makeService(options({AIModelOption{HarnessKind::claude, std::nullopt, "Harness default", "anthropic", "", true}}));
    EXPECT_EQ(json(call(*service, "POST", "/psp/v1/conversations/" + conversation + "/messages",
                        body({{"text", "hi"}, {"requestId", "prompt-request-0001"}}), token)),
              errorBody("ROUTE_UNAVAILABLE"));

    const QString other = json(call(*service, "POST", "/psp/v1/conversations", body({{"routeId", "claude"}, {"requestId", "conversation-request-2"}}), token))["id"].toString();
    const PSPState before = service->snapshot();
    QFile::remove(stateFile());
    QDir().mkpath(stateFile() + "/blocked");
    const auto failed = call(*service, "POST", "/psp/v1/conversations/" + other + "/messages", body({{"text", "hi"}, {"requestId", "prompt-request-0001"}}), token);
    EXPECT_EQ(json(failed), errorBody("STORAGE_UNAVAILABLE"));
    EXPECT_EQ(service->snapshot(), before) << "the run and the conversation's active run are taken back";
}

TEST_F(PSPServiceAPI, TheApprovedPromptGetsTheTranscriptOrItsSession)
{
    const QString token = pairDevice(*m_service).second;
    const QString conversation = createConversation(token);
    // Seven prompts run one after another, each approved and then completed through its recorded
    // completion; only the seventh answer carries a session.
    for (int i = 1; i <= 7; ++i) {
        const auto accepted = prompt(token, conversation, QString("question %1").arg(i), QString("prompt-request-%1").arg(i, 4, 10, QChar('0')));
        const QString runID = json(accepted)["id"].toString();
        m_service->decide("run:" + runID, true);
        // The harness gives a session only on the last answer.
        launched(i)(HarnessRunResult{QString("answer %1").arg(i), i == 7 ? std::optional<QString>("session-7") : std::nullopt, {}, 0, {}});
        ASSERT_TRUE(waitForRunState(*m_service, runID, "completed"));
    }
    {
        std::lock_guard lock(m_mutex);
        // Without a session, the executor gets the transcript before the prompt. For the first
        // prompt the transcript is empty, so the text begins with two line breaks and "User: ".
        EXPECT_EQ(m_prompts[0].first, "\n\nUser: question 1");
        QStringList lines;
        for (int i = 1; i <= 6; ++i)
            lines << QString("user: question %1").arg(i) << QString("assistant: answer %1").arg(i);
        // For the seventh, the twelve stored messages (six user and assistant pairs with
        // lower-case roles) are joined by blank lines ahead of "User: question 7". Afterwards
        // fourteen messages have been exchanged, but twelve are kept.
        EXPECT_EQ(m_prompts[6].first, lines.join("\n\n") + "\n\nUser: question 7") << "the last 12 messages";
        EXPECT_FALSE(m_prompts[6].second.has_value());
    }
    const PSPConversation kept = stateOnDisk().conversations[conversation];
    EXPECT_EQ(kept.label, "question 1") << "named by its first prompt";
    EXPECT_EQ(kept.nativeID, QString("session-7"));
    EXPECT_EQ(kept.messages.size(), 12);

    const QString runID = json(prompt(token, conversation, "question 8", "prompt-request-0008"))["id"].toString();
    m_service->decide("run:" + runID, true);
    launched(8);
    std::lock_guard lock(m_mutex);
    EXPECT_EQ(m_prompts[7], (std::pair<QString, std::optional<QString>>{"question 8", QString("session-7")})) << "resumed, the prompt alone";
}

namespace {

// A state with one device whose token is known, for tests that need records the API cannot make
// quickly (long logs, many messages).
const QString knownToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Writes a state file directly before starting the service. It adds device d1, whose stored hash
// is that of knownToken and which expires an hour after the fixture's now; this executor keeps
// only completions.
class PSPServiceAPISeeded : public PSPServiceAPI {
protected:
    void seed(PSPState state)
    {
        m_service.reset();
        state.devices.insert("d1", PSPDevice{"d1", "Lounge PSP", PSPText::sha256Hex(knownToken), now().adding(3600)});
        writeState(state);
        auto o = options();
        o.executor = [this](const QUuid&, const AIModelOption&, const QString&, const std::optional<QString>&,
                            PSPService::RunCompletion completion) {
            std::lock_guard lock(m_mutex);
            m_completions.append(std::move(completion));
            m_launched.notify_all();
        };
        m_service = makeService(o);
    }
    // Builds a completed run of conversation c1, owned by d1, with events first..last whose texts
    // are "event <seq>" unless another text is given. lastSeq is last, so runWithEvents("r300",
    // 45, 300) has no events 1 to 44.
    static PSPRun runWithEvents(const QString& id, int64_t first, int64_t last, const QString& text = "event")
    {
        PSPRun r = run(id, "c1", "d1", "completed");
        for (int64_t seq = first; seq <= last; ++seq)
            r.events.append(PSPEvent{seq, "text", text == "event" ? QString("event %1").arg(seq) : text});
        r.lastSeq = last;
        r.endedAt = PSPDate{1000};
        return r;
    }
};

} // namespace

TEST_F(PSPServiceAPISeeded, TheConversationDetailShowsItsLastEightMessages)
{
    // Of ten messages, only the last eight are shown: messages 3 to 10. Message 10, 88 h and 512
    // t, is shown as its last 512 characters, and no active run shows as an empty runId.
    PSPState state;
    PSPConversation c = conversation("c1", "d1");
    for (int i = 1; i <= 10; ++i)
        c.messages.append(PSPMessage{i % 2 ? "user" : "assistant", i == 10 ? QString(88, 'h') + QString(512, 't') : QString("message %1").arg(i)});
    state.conversations.insert("c1", c);
    seed(state);
    const QJsonObject detail = json(get("/psp/v1/conversations/c1", knownToken));
    EXPECT_EQ(detail["id"], "c1");
    EXPECT_EQ(detail["label"], "PSP Chat");
    EXPECT_EQ(detail["routeId"], "claude");
    EXPECT_EQ(detail["runId"], "");
    const QJsonArray items = detail["items"].toArray();
    ASSERT_EQ(items.size(), 8);
    EXPECT_EQ(items[0].toObject(), QJsonObject({{"role", "user"}, {"text", "message 3"}}));
    EXPECT_EQ(items[7].toObject(), QJsonObject({{"role", "assistant"}, {"text", QString(512, 't')}}));
}

// A poll returns at most eight events after the cursor, and the new cursor is the last seq
// returned. r300 keeps events 45 to 300: cursor 10 falls before the first kept event, so reset is
// true, while cursor 44 continues without reset. Cursor 500 is past the end, returns nothing and
// stays 500.
TEST_F(PSPServiceAPISeeded, APollFollowsTheCursorAndSaysWhenEventsWereDropped)
{
    PSPState state;
    state.conversations.insert("c1", conversation("c1", "d1"));
    PSPRun twenty = runWithEvents("r20", 1, 20);
    twenty.output = QString("x") + QString(2048, 'o');
    state.runs.insert("r20", twenty);
    state.runs.insert("r300", runWithEvents("r300", 45, 300));
    seed(state);

    struct Case {
        QString run;
        qint64 cursor;
        QList<int64_t> seqs;
        qint64 next;
        bool more;
        bool reset;
    };
    const QList<Case> cases = {
        {"r20", 0, {1, 2, 3, 4, 5, 6, 7, 8}, 8, true, false},
        {"r20", 16, {17, 18, 19, 20}, 20, false, false},
        {"r20", 20, {}, 20, false, false},
        {"r300", 10, {45, 46, 47, 48, 49, 50, 51, 52}, 52, true, true},
        {"r300", 44, {45, 46, 47, 48, 49, 50, 51, 52}, 52, true, false},
        {"r300", 500, {}, 500, false, false},
    };
    for (const Case& c : cases) {
        const QJsonObject poll = json(get(QString("/psp/v1/runs/%1?cursor=%2").arg(c.run).arg(c.cursor), knownToken));
        QList<int64_t> seqs;
        for (const QJsonValue& item : poll["items"].toArray())
            seqs.append(item["seq"].toInteger());
        EXPECT_EQ(seqs, c.seqs) << c.run.toStdString() << " " << c.cursor;
        EXPECT_EQ(poll["cursor"].toInteger(), c.next) << c.run.toStdString() << " " << c.cursor;
        EXPECT_EQ(poll["more"], c.more) << c.run.toStdString() << " " << c.cursor;
        EXPECT_EQ(poll["reset"], c.reset) << c.run.toStdString() << " " << c.cursor;
        EXPECT_EQ(poll["state"], "completed");
        EXPECT_EQ(poll["id"], c.run);
    }
    // Without a cursor the poll starts at 0. Its label is the newest event's text, and its
    // snapshot is the last 2048 characters of the output, dropping the leading x.
    const QJsonObject poll = json(get("/psp/v1/runs/r20", knownToken));
    EXPECT_EQ(poll["label"], "event 20") << "the newest event";
    EXPECT_EQ(poll["snapshot"], QString(2048, 'o')) << "the end of the answer";
    EXPECT_EQ(poll["items"][0].toObject(), QJsonObject({{"seq", 1}, {"kind", "text"}, {"text", "event 1"}}));
}

TEST_F(PSPServiceAPISeeded, APollOfWideCharactersFitsTheGatewaysLimitAndLosesNothing)
{
    // Twenty events of 384 flags (eight bytes each) and an answer of flags: eight events and the
    // snapshot would come to about 41 KB.
    const QString flag = QString::fromUtf8("🇯🇵");
    // Each flag is two code points of four UTF-8 bytes. An event of 384 flags is 3072 bytes and
    // the snapshot is 16384, so a page must hold fewer events to stay within 24576 bytes. The loop
    // checks that every answer fits, that each page holds at least one whole event and that all 20
    // seqs arrive once, in order; 40 polls bound it.
    PSPState state;
    state.conversations.insert("c1", conversation("c1", "d1"));
    PSPRun wide = run("wide", "c1", "d1", "completed");
    for (int64_t seq = 1; seq <= 20; ++seq)
        wide.events.append(PSPEvent{seq, "text", flag.repeated(384)});
    wide.lastSeq = 20;
    wide.output = flag.repeated(2048);
    state.runs.insert("wide", wide);
    seed(state);

    qint64 cursor = 0;
    QList<int64_t> seen;
    for (int polls = 0; polls < 40 && cursor < 20; ++polls) {
        const auto answer = get(QString("/psp/v1/runs/wide?cursor=%1").arg(cursor), knownToken);
        EXPECT_LE(answer.body.toUtf8().size(), 24576);
        const QJsonObject poll = json(answer);
        ASSERT_FALSE(poll["items"].toArray().isEmpty());
        for (const QJsonValue& item : poll["items"].toArray()) {
            seen.append(item["seq"].toInteger());
            EXPECT_EQ(item["text"], flag.repeated(384));
        }
        EXPECT_EQ(poll["snapshot"], flag.repeated(2048));
        cursor = poll["cursor"].toInteger();
    }
    QList<int64_t> all;
    for (int64_t seq = 1; seq <= 20; ++seq)
        all.append(seq);
    EXPECT_EQ(seen, all);
}

// Right after acceptance the run already has event 1, the waiting phase, so a poll at cursor 0
// returns it with cursor 1. Its label differs from the "Waiting for host approval" given in the
// answer to the prompt.
TEST_F(PSPServiceAPI, ANewRunIsPolledFromItsFirstEvent)
{
    const QString token = pairDevice(*m_service).second;
    const QString conversation = createConversation(token);
    const QString runID = json(prompt(token, conversation, "make a game"))["id"].toString();
    EXPECT_EQ(json(get("/psp/v1/runs/" + runID + "?cursor=0", token)),
              QJsonObject({{"id", runID}, {"state", "waiting_approval"}, {"label", "Waiting for approval on the Mac"}, {"cursor", 1},
                           {"more", false}, {"reset", false}, {"snapshot", ""},
                           {"items", QJsonArray{QJsonObject{{"seq", 1}, {"kind", "phase"}, {"text", "Waiting for approval on the Mac"}}}}}));
}

// A waiting run is withdrawn at once: its state becomes cancelled, event 2 is an error, and the
// active run is cleared. A running one only gets a host notice; refusing it clears cancelRequested
// and the run continues. Cancel leaves a finished run untouched.
TEST_F(PSPServiceAPI, CancellingWithdrawsAWaitingRunAndAsksTheHostForARunningOne)
{
    const QString token = pairDevice(*m_service).second;
    const QString first = createConversation(token, "conversation-request-1");
    const QString waiting = json(prompt(token, first, "withdraw me"))["id"].toString();
    const auto withdrawn = post("/psp/v1/runs/" + waiting + "/cancel", {}, token);
    EXPECT_EQ(withdrawn.status, 202);
    EXPECT_EQ(json(withdrawn), QJsonObject({{"id", waiting}, {"label", "Cancellation requested"}, {"state", "cancelled"}}));
    const PSPRun ended = stateOnDisk().runs[waiting];
    EXPECT_EQ(ended.events.last(), (PSPEvent{2, "error", "Prompt withdrawn before execution."}));
    EXPECT_FALSE(stateOnDisk().conversations[first].activeRun.has_value());

    const QString running = json(prompt(token, first, "keep going", "prompt-request-0002"))["id"].toString();
    m_service->decide("run:" + running, true);
    const auto completion = launched();
    EXPECT_EQ(json(post("/psp/v1/runs/" + running + "/cancel", {}, token))["state"], "running");
    EXPECT_EQ(m_service->notices(), (QList<PSPHostNotice>{{"run:" + running, "Cancel PSP run", "keep going"}}));
    m_service->decide("run:" + running, false); // the host refuses: the run goes on
    EXPECT_TRUE(waitFor(*m_service, [&](const PSPState& s) { return !s.runs[running].cancelRequested; }));
    EXPECT_EQ(m_service->snapshot().runs[running].state, "running");
    EXPECT_TRUE(m_service->notices().isEmpty());

    completion(HarnessRunResult{"done", std::nullopt, {}, 0, {}});
    ASSERT_TRUE(waitForRunState(*m_service, running, "completed"));
    const PSPRun before = m_service->snapshot().runs[running];
    EXPECT_EQ(json(post("/psp/v1/runs/" + running + "/cancel", {}, token))["state"], "completed");
    EXPECT_EQ(m_service->snapshot().runs[running], before) << "a finished run is left as it is";
}

// The run listing holds only this device's run, with its label cut to 64 characters. The other
// device's run and the USB submission are absent, and fetching another device's run or
// conversation answers 404, as if it did not exist.
TEST_F(PSPServiceAPI, TheRunListingShowsOnlyTheDevicesOwnRuns)
{
    const QString token = pairDevice(*m_service).second;
    const QString conversation = createConversation(token);
    const QString mine = json(prompt(token, conversation, QString(70, 'p')))["id"].toString();
    const QString other = pairDevice(*m_service, "Second PSP", "192.168.1.30").second;
    const QString theirs = createConversation(other, "conversation-request-2");
    const QString theirRun = json(prompt(other, theirs, "theirs"))["id"].toString();
    ASSERT_TRUE(m_service->submitUSB({1, "0123456789abcdef0123456789abcdef", "PSP Go", "stick"}, "claude"));
    EXPECT_EQ(json(get("/psp/v1/runs", token))["items"].toArray(),
              QJsonArray({QJsonObject{{"id", mine}, {"label", QString(64, 'p')}, {"state", "waiting_approval"}, {"conversationId", conversation}}}));
    EXPECT_EQ(get("/psp/v1/runs/" + theirRun, token).status, 404) << "another device's run does not exist for this one";
    EXPECT_EQ(get("/psp/v1/conversations/" + theirs, token).status, 404);
}

// Revocation denies the device's waiting run with the event text "Device revoked.". The completed
// run and both conversations stay in storage, the device is removed, and its token is refused.
TEST_F(PSPServiceAPI, RevokingADeviceDeniesItsWaitingRunsAndKeepsItsHistory)
{
    const auto [device, token] = pairDevice(*m_service);
    const QString first = createConversation(token, "conversation-request-1");
    const QString second = createConversation(token, "conversation-request-2");
    const QString done = json(prompt(token, first, "first"))["id"].toString();
    m_service->decide("run:" + done, true);
    launched()(HarnessRunResult{"ok", std::nullopt, {}, 0, {}});
    ASSERT_TRUE(waitForRunState(*m_service, done, "completed"));
    const QString waiting = json(prompt(token, second, "second"))["id"].toString();

    m_service->revoke(device);
    ASSERT_TRUE(waitForRunState(*m_service, waiting, "denied"));
    const PSPState state = stateOnDisk();
    EXPECT_EQ(state.runs[waiting].events.last().text, "Device revoked.");
    EXPECT_EQ(state.runs[done].state, "completed");
    EXPECT_TRUE(state.conversations.contains(first) && state.conversations.contains(second));
    EXPECT_FALSE(state.devices.contains(device));
    EXPECT_EQ(get("/psp/v1/runs", token).status, 401);
}

// stop() denies prompts from handhelds with "PSP gateway disabled." and drops both pending
// pairings. The USB submission keeps waiting with its notice, and the device stays paired.
TEST_F(PSPServiceAPI, SwitchingTheGatewayOffDeniesWaitingPromptsAndDropsPairings)
{
    const QString token = pairDevice(*m_service).second;
    const QString conversation = createConversation(token);
    const QString waiting = json(prompt(token, conversation, "wait"))["id"].toString();
    post("/psp/v1/pair/start", {{"name", "A"}, {"secret", "secret-0123456789"}}, {});
    post("/psp/v1/pair/start", {{"name", "B"}, {"secret", "secret-0123456789"}}, {});
    const auto stick = m_service->submitUSB({1, "0123456789abcdef0123456789abcdef", "PSP Go", "stick"}, "claude");
    ASSERT_TRUE(stick);
    EXPECT_EQ(m_service->notices().size(), 4);
    m_service->stop();
    const PSPState state = stateOnDisk(); // written before stop() returns
    EXPECT_EQ(state.runs[waiting].state, "denied");
    EXPECT_EQ(state.runs[waiting].events.last().text, "PSP gateway disabled.");
    EXPECT_EQ(state.runs[*stick].state, "waiting_approval");
    EXPECT_EQ(m_service->notices(), (QList<PSPHostNotice>{{"run:" + *stick, "Run PSP prompt", "stick"}}));
    EXPECT_EQ(get("/psp/v1/machines", token).status, 200) << "devices stay paired";
}

TEST_F(PSPServiceAPI, AListingOfLongLabelsIsPagedSoEachAnswerFits)
{
    const QString token = pairDevice(*m_service).second;
    // 64 characters, each a letter with 30 combining marks: about 3.9 KB a label.
    QString label;
    // Each character is e plus 30 combining acute accents: 1 + 30 × 2 = 61 UTF-8 bytes, so a label
    // of 64 of them is 3904 bytes. Twelve such labels, 46848 bytes, cannot share one answer of at
    // most 24576 bytes. Pages hold fewer items, with the cursor advancing by the items returned,
    // until all twelve are listed.
    for (int i = 0; i < 64; ++i)
        label += "e" + QString(30, QChar(0x0301));
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(post("/psp/v1/conversations", {{"routeId", "claude"}, {"requestId", QString("conversation-request-%1").arg(i)}, {"label", label}}, token).status, 201);
    qint64 cursor = 0;
    int listed = 0;
    int pages = 0;
    for (bool more = true; more && pages < 12; ++pages) {
        const auto answer = get(QString("/psp/v1/conversations?cursor=%1").arg(cursor), token);
        EXPECT_LE(answer.body.toUtf8().size(), 24576);
        const QJsonObject page = json(answer);
        listed += page["items"].toArray().size();
        EXPECT_EQ(page["cursor"].toInteger(), cursor + page["items"].toArray().size());
        cursor = page["cursor"].toInteger();
        more = page["more"].toBool();
    }
    EXPECT_EQ(listed, 12);
    EXPECT_GT(pages, 1);
}

// There are eight messages, each a digit and 600 flags. Each shown text keeps its last 512 flags,
// about 4 KB, so not all eight fit in 24576 bytes: the oldest are left out, and the newest
// remains.
TEST_F(PSPServiceAPISeeded, AConversationDetailOfWideCharactersLeavesOutItsOldestMessages)
{
    const QString flag = QString::fromUtf8("🇯🇵");
    PSPState state;
    PSPConversation c = conversation("c1", "d1");
    for (int i = 0; i < 8; ++i)
        c.messages.append(PSPMessage{"assistant", QString::number(i) + flag.repeated(600)});
    state.conversations.insert("c1", c);
    seed(state);
    const auto answer = get("/psp/v1/conversations/c1", knownToken);
    EXPECT_LE(answer.body.toUtf8().size(), 24576);
    const QJsonArray items = json(answer)["items"].toArray();
    ASSERT_GE(items.size(), 1);
    EXPECT_LT(items.size(), 8);
    EXPECT_EQ(items.last()["text"], flag.repeated(512)) << "the newest message stays";
}
