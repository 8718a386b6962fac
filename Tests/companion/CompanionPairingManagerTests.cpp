/*
 * Exercises the pairing flow. An invitation holds one random token for a route and display name;
 * it expires after 120 seconds on a manual clock, is replaced by the next invitation, and can be
 * claimed once to mint an API key in a keychain-backed store. The fixture builds the manager on
 * that store and clock, and the tests read the token and name back out of the invitation URI. They
 * check the typed claim errors and the HTTP status and body of the claim endpoint, as well as
 * concurrent claims, key-store failure and parsing of the machine's display name.
 */
#include "companion/CompanionPairingManager.h"
#include "companion/MachineFacts.h"

#include "companion/CompanionTestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>

#include <set>
#include <thread>

using namespace pindrel;
using namespace pindrel::test;
using namespace std::chrono_literals;

namespace {

// A well-formed route: "pindrel_" and 22 base-62 digits, 30 characters in all, which the malformed
// variants below shorten, lengthen or alter.
const QString route = QStringLiteral("pindrel_0123456789ABCDEFGHIJkl");

using Kind = CompanionPairingError::Kind;

// Members are declared in dependency order: the keychain exists before the key store, and the
// store and the clock exist before the manager built from them.
class CompanionPairingManagerTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::shared_ptr<InstrumentedKeychain> keychain = std::make_shared<InstrumentedKeychain>(dir.filePath(QStringLiteral("keychain")));
    std::shared_ptr<CompanionApiKeyStore> keys = std::make_shared<CompanionApiKeyStore>(keychain);
    // A fixed start time that only the tests advance makes expiry exact to the second.
    std::shared_ptr<ManualWallClock> clock = std::make_shared<ManualWallClock>(WallClock::TimePoint(std::chrono::seconds(1'700'000'000)));
    CompanionPairingManager manager{keys, clock};

    // Creates an invitation for the fixed route. On failure it records a test failure and returns
    // an empty invitation, so the calling test can carry on.
    CompanionPairingInvitation invite(const QString& name = QStringLiteral("Studio"))
    {
        auto invitation = manager.createInvitation(route, name);
        EXPECT_TRUE(invitation.has_value());
        return invitation.value_or(CompanionPairingInvitation{});
    }
    static QUrlQuery queryOf(const CompanionPairingInvitation& invitation) { return QUrlQuery(QUrl(invitation.uri)); }
    static QString tokenOf(const CompanionPairingInvitation& invitation)
    {
        // FullyDecoded undoes the percent-encoding, so the value compares equal to the raw token.
        return queryOf(invitation).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    }
    // The pairing error of a failed claim, or nullopt for a success or a key store error.
    std::optional<Kind> claimError(const QString& token)
    {
        const auto result = manager.claim(token);
        if (result)
            return std::nullopt;
        if (const auto* error = std::get_if<CompanionPairingError>(&result.error()))
            return error->kind;
        return std::nullopt;
    }
};

} // namespace

// Checks the URI's scheme, host, path, parameter order and encoding, the 120-second expiry, and
// that each invitation gets a new token.
TEST_F(CompanionPairingManagerTest, InvitationLinkCarriesRouteTokenAndNameInOrder)
{
    const auto first = invite(QStringLiteral("  Studio  Mac \n"));
    EXPECT_EQ(first.expiresAt, clock->now() + 120s);

    const QUrl url(first.uri);
    ASSERT_TRUE(url.isValid());
    EXPECT_EQ(url.scheme(), QStringLiteral("pindrel"));
    EXPECT_EQ(url.host(), QStringLiteral("machine"));
    EXPECT_EQ(url.path(), QStringLiteral("/relay/v1"));
    const QString token = tokenOf(first);
    // 43 unpadded URL-safe characters carry 258 bits. The \A and \z anchors reject any leading or
    // trailing extra, including a newline.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A[A-Za-z0-9_-]{43}\\z")).match(token).hasMatch()) << token.toStdString();
    // The given name is trimmed at both ends, including the trailing newline, but keeps its inner
    // double space, which the URI writes as %20%20.
    EXPECT_EQ(first.uri, QStringLiteral("pindrel://machine/relay/v1?route=") + route + QStringLiteral("&token=") + token
                             + QStringLiteral("&name=Studio%20%20Mac"));

    // A second invitation for the same route and name gets a different token.
    EXPECT_NE(tokenOf(invite()), token);
}

// Each case invites and then claims, so the name shown in the link must equal the name the claim
// returns.
TEST_F(CompanionPairingManagerTest, NameIsTrimmedCutToEightyCharactersAndDefaulted)
{
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"); // one character, eight UTF-16 units
    // 79 'e' plus the family emoji make 80 characters but 87 UTF-16 units; the cut counts
    // characters and keeps the emoji whole instead of splitting it.
    const struct {
        QString given;
        QString shown;
    } cases[] = {
        {QStringLiteral("  Two Words  "), QStringLiteral("Two Words")},
        {QStringLiteral("    "), QStringLiteral("Pindrel Mac")},
        {QString(), QStringLiteral("Pindrel Mac")},
        {QString(100, u'n'), QString(80, u'n')},
        {QString(79, u'e') + family + QStringLiteral("tail"), QString(79, u'e') + family},
        {QStringLiteral("Ünïcödé & more?/#"), QStringLiteral("Ünïcödé & more?/#")},
    };
    for (const auto& c : cases) {
        const auto invitation = invite(c.given);
        EXPECT_EQ(queryOf(invitation).queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded), c.shown) << c.given.toStdString();
        // No raw space and no '+' means every space is written as %20.
        EXPECT_FALSE(invitation.uri.contains(u' '));
        EXPECT_FALSE(invitation.uri.contains(u'+'));
        const auto claimed = manager.claim(tokenOf(invitation));
        ASSERT_TRUE(claimed.has_value());
        EXPECT_EQ(claimed->value(QStringLiteral("name")).toString(), c.shown);
    }
}

// Each bad route is empty, one character short or long, ends in a newline, uses the wrong
// separator or letter case, or ends in a non-base-62 character. Refusing them must not disturb the
// earlier invitation.
TEST_F(CompanionPairingManagerTest, MalformedRoutesAreRefusedAndKeepThePendingInvitation)
{
    const QString pending = tokenOf(invite());
    for (const QString& bad : {QString(), route.left(29), route + u'x', route + u'\n', QStringLiteral("pindrel-") + route.mid(8),
                               QStringLiteral("Pindrel_") + route.mid(8), route.left(29) + u'-'}) {
        const auto refused = manager.createInvitation(bad, QStringLiteral("Studio"));
        ASSERT_FALSE(refused.has_value()) << bad.toStdString();
        EXPECT_EQ(refused.error().message(), QStringLiteral("Invalid companion pairing request."));
    }
    EXPECT_TRUE(manager.claim(pending).has_value());
}

// Walks one manager through its states: no invitation, a replaced invitation, a wrong token and a
// spent invitation.
TEST_F(CompanionPairingManagerTest, ClaimOutcomes)
{
    // No invitation yet.
    EXPECT_EQ(claimError(QString(43, u'a')), Kind::invalidRequest);

    // A new invitation replaces the old one: the old token no longer claims.
    const QString old = tokenOf(invite());
    const QString current = tokenOf(invite());
    EXPECT_EQ(claimError(old), Kind::invalidRequest);

    // A wrong token leaves the invitation pending; the right one claims once.
    EXPECT_EQ(claimError(QString(43, u'w')), Kind::invalidRequest);
    EXPECT_TRUE(manager.claim(current).has_value());
    EXPECT_EQ(claimError(current), Kind::alreadyUsed);
    // Once the invitation is claimed, even a token that never matched gets alreadyUsed, so the
    // spent state answers any well-formed token.
    EXPECT_EQ(claimError(QString(43, u'w')), Kind::alreadyUsed);
    EXPECT_EQ(CompanionPairingError{Kind::alreadyUsed}.message(), QStringLiteral("Companion pairing code was already used."));
}

// The clock is past expiry, yet every malformed token still gets invalidRequest, so the shape
// check comes before the invitation is consulted. The cases are one short, one long, a '+' or '='
// outside the URL-safe alphabet, a trailing newline, and non-ASCII letters.
TEST_F(CompanionPairingManagerTest, MalformedTokensAreRefusedWithoutLookingAtTheInvitation)
{
    const QString token = tokenOf(invite());
    clock->advance(121s);
    for (const QString& bad : {token.left(42), token + u'a', token.left(42) + u'+', token.left(42) + u'=', token + u'\n',
                               QString(43, QChar(0xE9))})
        EXPECT_EQ(claimError(bad), Kind::invalidRequest) << bad.toStdString();
    // Still pending: only now does a well-formed claim find it expired.
    EXPECT_EQ(claimError(token), Kind::expired);
}

// Each row starts a fresh invitation at the current time, so earlier advances do not add up: 120
// seconds after creation is still valid, and 121 is not.
TEST_F(CompanionPairingManagerTest, InvitationsExpireAfterOneHundredTwentySeconds)
{
    const struct {
        std::chrono::seconds after;
        std::optional<Kind> outcome;
    } cases[] = {{0s, std::nullopt}, {120s, std::nullopt}, {121s, Kind::expired}};
    for (const auto& c : cases) {
        const QString token = tokenOf(invite());
        clock->advance(c.after);
        EXPECT_EQ(claimError(token), c.outcome) << c.after.count();
        if (c.outcome == Kind::expired) {
            EXPECT_EQ(CompanionPairingError{Kind::expired}.message(), QStringLiteral("Companion pairing code expired."));
            EXPECT_EQ(claimError(token), Kind::invalidRequest); // forgotten
        }
    }
}

// A successful claim returns one JSON object that describes this computer and carries a new API
// key.
TEST_F(CompanionPairingManagerTest, ClaimResultDescribesThisComputerAndCarriesAWorkingKey)
{
    const auto result = manager.claim(tokenOf(invite(QStringLiteral("Studio"))));
    ASSERT_TRUE(result.has_value());
    // QJsonObject::keys returns its keys sorted, so this list states the exact set of fields in
    // alphabetical order, not in insertion order.
    EXPECT_EQ(result->keys(), (QStringList{QStringLiteral("apiKey"), QStringLiteral("architecture"), QStringLiteral("keyId"),
                                           QStringLiteral("models"), QStringLiteral("name"), QStringLiteral("os"),
                                           QStringLiteral("platform"), QStringLiteral("route")}));
    EXPECT_EQ(result->value(QStringLiteral("route")).toString(), route);
    EXPECT_EQ(result->value(QStringLiteral("name")).toString(), QStringLiteral("Studio"));
    EXPECT_EQ(result->value(QStringLiteral("platform")).toString(), QStringLiteral("macos"));
    // The facts are this machine's own.
    EXPECT_EQ(result->value(QStringLiteral("architecture")).toString(), QSysInfo::currentCpuArchitecture());
    EXPECT_EQ(result->value(QStringLiteral("os")).toString(), QSysInfo::prettyProductName());
    EXPECT_EQ(result->value(QStringLiteral("models")).toArray(),
              (QJsonArray{QStringLiteral("o-vrane-auto"), QStringLiteral("pi"), QStringLiteral("opencode"), QStringLiteral("qwen3:4b-tool")}));

    // The key verifies with another store on the same keychain, as the request router's does.
    const QString apiKey = result->value(QStringLiteral("apiKey")).toString();
    // A separate store on a new file keychain over the same folder must accept the key, which
    // shows the claim wrote it to the keychain.
    const CompanionApiKeyStore router(std::make_shared<FileKeychain>(keychain->files().folder()));
    EXPECT_TRUE(router.verify({{QStringLiteral("x-api-key"), apiKey}}));
    // keyId names the key just created, which is the store's latest.
    EXPECT_EQ(result->value(QStringLiteral("keyId")).toString(), router.latestKeyID());
}

// Makes the key store's write fail during a claim. The error comes back as the key-store
// alternative of the variant, and the token cannot then be claimed again.
TEST_F(CompanionPairingManagerTest, AFailedKeySpendsTheInvitation)
{
    const QString token = tokenOf(invite());
    keychain->failWrites = KeychainStatus::ioFailure;
    const auto failed = manager.claim(token);
    ASSERT_FALSE(failed.has_value());
    ASSERT_TRUE(std::holds_alternative<CompanionApiKeyError>(failed.error()));
    // The static message helper formats either alternative of the error variant; here it yields
    // the key store's own text and status.
    EXPECT_EQ(CompanionPairingManager::message(failed.error()), QStringLiteral("Could not access O-Vrane credentials in Keychain (-36)."));
    keychain->failWrites.reset();
    EXPECT_EQ(claimError(token), Kind::alreadyUsed);
}

// Eight threads claim the same token at once: exactly one succeeds, the other seven see
// alreadyUsed, and the store ends up with one API key.
TEST_F(CompanionPairingManagerTest, ConcurrentClaimsOfOneTokenSucceedOnce)
{
    const QString token = tokenOf(invite());
    constexpr int claimants = 8;
    std::atomic<int> successes{0};
    std::atomic<int> alreadyUsed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < claimants; ++i) {
        threads.emplace_back([&] {
            const auto result = manager.claim(token);
            // Any other failure counts toward neither total, so the two totals together account
            // for every thread's outcome.
            if (result)
                ++successes;
            else if (std::get_if<CompanionPairingError>(&result.error())
                     && std::get<CompanionPairingError>(result.error()).kind == Kind::alreadyUsed)
                ++alreadyUsed;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(alreadyUsed, claimants - 1);
    EXPECT_EQ(keys->keyIDs().size(), 1);
}

// Each case rewrites the same machine-info file. Double quotes are removed and their backslash
// escapes undone; single quotes are removed with their content kept literally. An empty or missing
// PRETTY_HOSTNAME, or a missing file, falls back to the host name.
TEST(MachineFacts, DisplayNameComesFromMachineInfoElseTheHostName)
{
    QTemporaryDir dir;
    const QString info = dir.filePath(QStringLiteral("machine-info"));
    const struct {
        QByteArray contents;
        QString name;
    } cases[] = {
        {"PRETTY_HOSTNAME=\"Studio \\\"Blue\\\" Desk\"\nCHASSIS=desktop\n", QStringLiteral("Studio \"Blue\" Desk")},
        {"CHASSIS=laptop\nPRETTY_HOSTNAME='Ada''s laptop'\n", QStringLiteral("Ada''s laptop")},
        {"PRETTY_HOSTNAME=Plain\n", QStringLiteral("Plain")},
        {"PRETTY_HOSTNAME=\"\"\n", QSysInfo::machineHostName()},
        {"CHASSIS=server\n", QSysInfo::machineHostName()},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(writeBytes(info, c.contents));
        EXPECT_EQ(MachineFacts::displayName(info), c.name) << c.contents.constData();
    }
    EXPECT_EQ(MachineFacts::displayName(dir.filePath(QStringLiteral("absent"))), QSysInfo::machineHostName());
}

// Maps claim outcomes to HTTP: 405 for a method other than POST, and 400 when the body is not a
// JSON object with a non-empty string token. A token that is unknown, malformed or spent gets 401,
// an expired one gets 410, and a success gets 200 with the claim object.
TEST_F(CompanionPairingManagerTest, ClaimRequestsAreAnsweredWithTheirStatusAndCode)
{
    const auto request = [](const char* method, const QString& body) {
        return CompanionHTTPRequest{QString::fromLatin1(method), QStringLiteral("/pair/v1/claim"), {}, body};
    };
    const auto tokenBody = [](const QString& token) {
        return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("token"), token}}).toJson(QJsonDocument::Compact));
    };
    // The expired response is taken before the next invitation, because that invitation would
    // replace this one and the claim would then be unknown rather than expired.
    const QString expiring = tokenOf(invite());
    clock->advance(121s);
    const CompanionHTTPResponse expired = manager.claimResponse(request("POST", tokenBody(expiring)));

    const QString token = tokenOf(invite());
    const struct {
        const char* name;
        CompanionHTTPRequest request;
        int status;
        const char* code;
    } refusals[] = {
        {"GET", request("GET", tokenBody(token)), 405, "method_not_allowed"},
        {"empty object", request("POST", QStringLiteral("{}")), 400, "invalid_pairing_request"},
        {"empty token", request("POST", tokenBody(QString())), 400, "invalid_pairing_request"},
        {"numeric token", request("POST", QStringLiteral("{\"token\":5}")), 400, "invalid_pairing_request"},
        {"array body", request("POST", QStringLiteral("[]")), 400, "invalid_pairing_request"},
        {"not JSON", request("POST", QStringLiteral("token=abc")), 400, "invalid_pairing_request"},
        {"unknown token", request("POST", tokenBody(QString(43, u'u'))), 401, "pairing_invalid"},
        {"malformed token", request("POST", tokenBody(QStringLiteral("short"))), 401, "pairing_invalid"},
    };
    // None of these refusals spends the token: even the GET carrying the valid token leaves it
    // claimable below.
    for (const auto& c : refusals) {
        const CompanionHTTPResponse response = manager.claimResponse(c.request);
        EXPECT_EQ(response.status, c.status) << c.name;
        // Every refusal body has the same shape, with the error code as its message.
        EXPECT_EQ(response.body, QStringLiteral("{\"error\":{\"message\":\"%1\"}}").arg(QLatin1StringView(c.code))) << c.name;
    }
    EXPECT_EQ(expired.status, 410);
    EXPECT_EQ(expired.body, QStringLiteral("{\"error\":{\"message\":\"pairing_expired\"}}"));

    // "post" in lower case is a POST; the answer is the claim's object, as JSON that is not cached.
    const CompanionHTTPResponse claimed = manager.claimResponse(request("post", tokenBody(token)));
    EXPECT_EQ(claimed.status, 200);
    EXPECT_EQ(claimed.headers.value(QStringLiteral("Cache-Control")), QStringLiteral("no-store"));
    const QJsonObject result = QJsonDocument::fromJson(claimed.body.toUtf8()).object();
    EXPECT_TRUE(keys->verify({{QStringLiteral("x-api-key"), result.value(QStringLiteral("apiKey")).toString()}}));

    // A spent token gets 401 and pairing_invalid, the same answer as an unknown one; only expiry
    // has a status of its own.
    const CompanionHTTPResponse again = manager.claimResponse(request("POST", tokenBody(token)));
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(again.body, QStringLiteral("{\"error\":{\"message\":\"pairing_invalid\"}}"));
}
