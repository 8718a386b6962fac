/*
 * Tests for a key store that issues prefixed random tokens, keeps only a JSON list of their
 * SHA-256 hash records in a keychain item, and checks tokens taken from request headers. A fixture
 * builds the store on an instrumented file keychain and a hand-driven clock. This lets tests count
 * reads and writes, inject failures and predict timestamps exactly. The cases cover creation,
 * header parsing, the length gate, ordering and revocation, takeover of a legacy single-key item,
 * and refusal to overwrite unreadable records. They also cover error messages, concurrent creation
 * from two stores on one folder, and persistence with file permissions.
 */
#include "companion/CompanionApiKeyStore.h"

#include "companion/CompanionTestSupport.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <set>
#include <sys/stat.h>
#include <thread>

using namespace pindrel;
using namespace pindrel::test;
using namespace std::chrono_literals;

namespace {

// The item holding the JSON array of key records; tests read and seed it directly, bypassing the
// store.
const KeychainItemID recordsItem = KeychainItemID::genericPassword(QStringLiteral("com.pindrel.macos.ovrane"),
                                                                    QStringLiteral("api-key-hashes-v2"));
// The older item that held one plain key, which the store folds into the records item.
const KeychainItemID legacyItem = KeychainItemID::genericPassword(QStringLiteral("com.pindrel.macos.ovrane"),
                                                                   QStringLiteral("default-api-key"));

// Recomputes the hash the store is expected to keep: SHA-256 of the UTF-8 token, base64url without
// padding, so the 32-byte digest gives 43 characters.
QString base64URLSha256(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Members initialise in declaration order, so dir exists before the keychain takes a path inside
// it, and the store is built last from both.
class CompanionApiKeyStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::shared_ptr<InstrumentedKeychain> keychain = std::make_shared<InstrumentedKeychain>(dir.filePath(QStringLiteral("keychain")));
    // A fixed start time lets createdAt be compared exactly; tests move it forward by hand.
    std::shared_ptr<ManualWallClock> clock = std::make_shared<ManualWallClock>(WallClock::TimePoint(std::chrono::seconds(1'700'000'000)));
    CompanionApiKeyStore store{keychain, clock};

    // The records item as JSON; null when it does not exist.
    QJsonDocument storedRecords()
    {
        const auto data = keychain->files().read(recordsItem);
        // The read result must succeed and must also hold bytes, since an absent item is a
        // successful read with no value.
        return data && data->has_value() ? QJsonDocument::fromJson(**data) : QJsonDocument();
    }
    // Sends the token as the only header, under x-api-key.
    bool verifies(const QString& token) const { return store.verify({{QStringLiteral("x-api-key"), token}}); }
};

} // namespace

TEST_F(CompanionApiKeyStoreTest, AnEmptyKeychainHasNoKeysAndStaysEmpty)
{
    EXPECT_TRUE(store.keyIDs().isEmpty());
    EXPECT_EQ(store.latestKeyID(), QString());
    EXPECT_FALSE(verifies(QStringLiteral("ov_") + QString(43, u'a')));
    // Reading an empty keychain must neither write nor create the keychain folder.
    EXPECT_EQ(keychain->writes, 0);
    EXPECT_FALSE(QDir(keychain->files().folder()).exists());
}

TEST_F(CompanionApiKeyStoreTest, CreateStoresOnlyTheHashOfAKeyShownOnce)
{
    const auto key = store.create();
    ASSERT_TRUE(key.has_value()) << key.error().message().toStdString();
    // Three prefix characters plus 43 base64url characters give 46.
    EXPECT_EQ(key->token.size(), 46);
    EXPECT_TRUE(key->token.startsWith(QStringLiteral("ov_")));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A[A-Za-z0-9_-]{43}\\z")).match(key->token.mid(3)).hasMatch());
    const QString hash = base64URLSha256(key->token);
    // The id is the first 16 characters of the stored hash, so it can be derived from a token but
    // the hash cannot be derived from the id.
    EXPECT_EQ(key->id, hash.left(16));

    const QJsonArray records = storedRecords().array();
    ASSERT_EQ(records.size(), 1);
    const QJsonObject record = records.first().toObject();
    EXPECT_EQ(record.value(QStringLiteral("id")).toString(), key->id);
    EXPECT_EQ(record.value(QStringLiteral("hash")).toString(), hash);
    // createdAt is seconds since the epoch as a double, here 1700000000 from the fixture clock.
    EXPECT_EQ(record.value(QStringLiteral("createdAt")).toDouble(),
              std::chrono::duration<double>(clock->now().time_since_epoch()).count());

    // The key itself is nowhere in the keychain's files.
    const QByteArray tokenBytes = key->token.toLatin1();
    // Scans every file, hidden ones included, for the 43-character secret part; the prefix alone
    // is not searched for, since it is not secret.
    for (const QString& name : QDir(keychain->files().folder()).entryList(QDir::Files | QDir::Hidden))
        EXPECT_FALSE(readBytes(keychain->files().folder() + u'/' + name).contains(tokenBytes.mid(3)));

    EXPECT_TRUE(verifies(key->token));
    EXPECT_EQ(store.latestKeyID(), key->id);
    // Two keys never share a token.
    EXPECT_NE(store.create()->token, key->token);
}

TEST_F(CompanionApiKeyStoreTest, KeyIsTakenFromXApiKeyOrBearerAuthorization)
{
    const QString token = store.create()->token;
    const QString wrong = QStringLiteral("ov_") + QString(43, u'x');
    const QString key = QStringLiteral("x-api-key");
    const QString authorization = QStringLiteral("Authorization");
    const struct {
        const char* name;
        CompanionApiKeyStore::Headers headers;
        bool accepted;
    } cases[] = {
        {"x-api-key", {{key, token}}, true},
        {"X-API-Key", {{QStringLiteral("X-API-Key"), token}}, true},
        {"x-api-key with blanks and a line break", {{key, QStringLiteral("  ") + token + QStringLiteral("\n")}}, true},
        {"bearer in lower case", {{authorization, QStringLiteral("bearer ") + token}}, true},
        {"several blanks and trailing blanks", {{authorization, QStringLiteral("Bearer    ") + token + QStringLiteral("  ")}}, true},
        {"blank before the scheme", {{authorization, QStringLiteral(" Bearer ") + token}}, true},
        {"authorization in lower case", {{QStringLiteral("authorization"), QStringLiteral("BEARER ") + token}}, true},
        {"basic scheme", {{authorization, QStringLiteral("Basic ") + token}}, false},
        {"bearer alone", {{authorization, QStringLiteral("Bearer")}}, false},
        {"bearer and one blank", {{authorization, QStringLiteral("Bearer ")}}, false},
        {"token without scheme", {{authorization, token}}, false},
        {"wrong x-api-key wins over a valid bearer", {{key, wrong}, {authorization, QStringLiteral("Bearer ") + token}}, false},
        {"empty x-api-key wins over a valid bearer", {{key, QString()}, {authorization, QStringLiteral("Bearer ") + token}}, false},
        {"valid x-api-key beside a wrong bearer", {{key, token}, {authorization, QStringLiteral("Bearer ") + wrong}}, true},
        {"a key without the prefix", {{key, token.mid(3)}}, false},
        {"another header", {{QStringLiteral("x-api-keys"), token}}, false},
        {"no headers", {}, false},
    };
    // An x-api-key header decides alone whenever present, even empty or wrong. Otherwise
    // Authorization needs a case-insensitive Bearer scheme, then the token, with surrounding
    // blanks trimmed.
    for (const auto& c : cases)
        EXPECT_EQ(store.verify(c.headers), c.accepted) << c.name;
}

// Candidates shorter than 20 or longer than 200 characters are rejected before any keychain read;
// both bounds are inclusive.
TEST_F(CompanionApiKeyStoreTest, CandidatesOutsideTwentyToTwoHundredCharactersCostNoKeychainRead)
{
    ASSERT_TRUE(store.create().has_value());
    const struct {
        int length;
        bool readsKeychain;
    } cases[] = {{19, false}, {20, true}, {200, true}, {201, false}};
    for (const auto& c : cases) {
        // The prefix counts toward the length, so length 20 is "ov_" plus 17 letters.
        const QString candidate = QStringLiteral("ov_") + QString(c.length - 3, u'k');
        keychain->reads = 0;
        EXPECT_FALSE(store.verify({{QStringLiteral("x-api-key"), candidate}})) << c.length;
        EXPECT_EQ(keychain->reads > 0, c.readsKeychain) << c.length;
    }
    // Characters are counted as a reader sees them: 197 accented letters after the prefix are 200.
    keychain->reads = 0;
    // 3 plus 197 is exactly 200 characters; the UTF-8 form is longer, so the gate must count
    // characters rather than bytes.
    EXPECT_FALSE(store.verify({{QStringLiteral("x-api-key"), QStringLiteral("ov_") + QString(197, QChar(0xE9))}}));
    EXPECT_GT(keychain->reads, 0);
}

TEST_F(CompanionApiKeyStoreTest, KeysAreListedNewestFirstAndRevoked)
{
    std::vector<CreatedCompanionApiKey> keys;
    for (int i = 0; i < 3; ++i) {
        keys.push_back(store.create().value());
        // Spacing creates 1.5 s apart gives distinct createdAt values, which set the newest-first
        // order.
        clock->advance(1500ms);
    }
    EXPECT_EQ(store.keyIDs(), (QStringList{keys[2].id, keys[1].id, keys[0].id}));
    EXPECT_EQ(store.latestKeyID(), keys[2].id);

    // Revoking an unknown id rewrites the same list.
    const QJsonDocument before = storedRecords();
    // Revoking an unknown id still succeeds and leaves the stored records byte-for-byte equal.
    ASSERT_TRUE(store.revoke(QStringLiteral("no-such-id")).has_value());
    EXPECT_EQ(storedRecords(), before);

    ASSERT_TRUE(store.revoke(keys[2].id).has_value());
    EXPECT_FALSE(verifies(keys[2].token));
    EXPECT_TRUE(verifies(keys[0].token));
    // The latest id follows the newest record that remains.
    EXPECT_EQ(store.latestKeyID(), keys[1].id);

    ASSERT_TRUE(store.revokeAll().has_value());
    // revokeAll writes an empty array instead of deleting the item.
    EXPECT_EQ(keychain->files().read(recordsItem).value(), std::optional<QByteArray>("[]"));
    EXPECT_EQ(store.latestKeyID(), QString());
    EXPECT_FALSE(verifies(keys[0].token));
}

TEST_F(CompanionApiKeyStoreTest, ALegacyKeyIsTakenOverOnceAndItsItemDeleted)
{
    const QString legacy = QStringLiteral("ov_") + QString(43, u'L');
    // The legacy key's id is derived like any other, so it matches the record made from it.
    const QString legacyID = base64URLSha256(legacy).left(16);

    // Only the legacy item: the first read makes the records item and deletes the legacy one.
    ASSERT_TRUE(keychain->write(legacyItem, legacy.toUtf8()).has_value());
    // Merely listing keys triggers the takeover, stamping the record with the current time.
    EXPECT_EQ(store.keyIDs(), QStringList{legacyID});
    EXPECT_FALSE(keychain->files().read(legacyItem)->has_value());
    EXPECT_EQ(storedRecords().array().first().toObject().value(QStringLiteral("createdAt")).toDouble(),
              std::chrono::duration<double>(clock->now().time_since_epoch()).count());
    EXPECT_TRUE(verifies(legacy));

    // It comes back while records exist: a known key adds no second record, a new one is appended.
    ASSERT_TRUE(keychain->write(legacyItem, legacy.toUtf8()).has_value());
    EXPECT_EQ(store.keyIDs(), QStringList{legacyID});
    EXPECT_FALSE(keychain->files().read(legacyItem)->has_value());

    const QString another = QStringLiteral("ov_") + QString(43, u'M');
    // Moving the clock 5 s makes the second legacy key newer, so it lists first.
    clock->advance(5s);
    ASSERT_TRUE(keychain->write(legacyItem, another.toUtf8()).has_value());
    EXPECT_TRUE(verifies(another));
    EXPECT_EQ(store.keyIDs(), (QStringList{base64URLSha256(another).left(16), legacyID}));
}

TEST_F(CompanionApiKeyStoreTest, ALegacyTextWithoutThePrefixIsNeverAKey)
{
    // Legacy text lacking the "ov_" prefix is ignored: no record is made and the legacy item stays
    // as it was.
    const QString plain = QStringLiteral("sk-") + QString(43, u'P');
    ASSERT_TRUE(keychain->write(legacyItem, plain.toUtf8()).has_value());
    EXPECT_TRUE(store.keyIDs().isEmpty());
    EXPECT_FALSE(store.verify({{QStringLiteral("x-api-key"), plain}}));
    EXPECT_EQ(keychain->files().read(legacyItem).value(), std::optional<QByteArray>(plain.toUtf8()));
    EXPECT_FALSE(keychain->files().read(recordsItem)->has_value());
}

TEST_F(CompanionApiKeyStoreTest, UnreadableRecordsBlockCreationUntilRevokeAll)
{
    const CompanionApiKeyError encoding{CompanionApiKeyError::Kind::encoding};
    // Each value is unusable in a different way: not JSON, an object rather than an array, a
    // record without createdAt, createdAt as a string, and a non-object element.
    for (const QByteArray& stored : {QByteArray("not json"), QByteArray("{}"), QByteArray("[{\"id\":\"a\",\"hash\":\"b\"}]"),
                                     QByteArray("[{\"id\":\"a\",\"hash\":\"b\",\"createdAt\":\"now\"}]"), QByteArray("[1]")}) {
        ASSERT_TRUE(keychain->write(recordsItem, stored).has_value());
        const auto key = store.create();
        ASSERT_FALSE(key.has_value()) << stored.constData();
        EXPECT_EQ(key.error(), encoding);
        EXPECT_EQ(key.error().message(), QStringLiteral("Could not encode O-Vrane credential metadata."));
        // create and revoke both refuse to rewrite unreadable records, while reads fail closed, so
        // no key is lost or accepted until revokeAll replaces the list.
        EXPECT_EQ(store.revoke(QStringLiteral("a")).error(), encoding);
        EXPECT_EQ(store.latestKeyID(), QString());
        EXPECT_FALSE(verifies(QStringLiteral("ov_") + QString(43, u'a')));
        EXPECT_EQ(keychain->files().read(recordsItem).value(), std::optional<QByteArray>(stored));
    }
    ASSERT_TRUE(store.revokeAll().has_value());
    EXPECT_TRUE(store.create().has_value());
}

TEST_F(CompanionApiKeyStoreTest, KeychainFailuresCarryTheirStatus)
{
    const auto key = store.create().value();

    // With reads failing, create reports the keychain status in its message, verification fails
    // and listing yields nothing.
    keychain->failReads = KeychainStatus::interactionNotAllowed;
    EXPECT_EQ(store.create().error().message(), QStringLiteral("Could not access O-Vrane credentials in Keychain (-25308)."));
    EXPECT_FALSE(verifies(key.token));
    EXPECT_TRUE(store.keyIDs().isEmpty());
    keychain->failReads.reset();

    // A failed save keeps the list as it was and hands out no key.
    keychain->failWrites = KeychainStatus::ioFailure;
    const QJsonDocument before = storedRecords();
    EXPECT_EQ(store.create().error().message(), QStringLiteral("Could not access O-Vrane credentials in Keychain (-36)."));
    EXPECT_EQ(store.revokeAll().error().status, KeychainStatus::ioFailure);
    keychain->failWrites.reset();
    // Failed writes leave the stored list unchanged, so the earlier key still verifies.
    EXPECT_EQ(storedRecords(), before);
    EXPECT_TRUE(verifies(key.token));
}

// Two store objects on separate keychain objects share one folder, so each create's
// read-modify-write must be serialised across objects, not only within one.
TEST_F(CompanionApiKeyStoreTest, StoresOnOneKeychainCreatingAtOnceLoseNoKey)
{
    // The application's store and the pairing claims' store, each on its own keychain object, as in
    // the running program; both create keys from several threads at the same time.
    CompanionApiKeyStore other(std::make_shared<FileKeychain>(keychain->files().folder()));
    constexpr int threadsPerStore = 4;
    constexpr int keysPerThread = 10;
    std::mutex mutex;
    std::vector<CreatedCompanionApiKey> created;
    std::vector<std::thread> threads;
    // Eight threads, alternating between the two stores, each create 10 keys, 80 in all.
    for (int i = 0; i < 2 * threadsPerStore; ++i) {
        threads.emplace_back([&, i] {
            CompanionApiKeyStore& target = i % 2 ? other : store;
            for (int k = 0; k < keysPerThread; ++k) {
                if (auto key = target.create()) {
                    const std::lock_guard guard(mutex);
                    created.push_back(*key);
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    // Every create must succeed under contention, and every id must appear once in the final list.
    ASSERT_EQ(created.size(), static_cast<size_t>(2 * threadsPerStore * keysPerThread));
    const QStringList ids = store.keyIDs();
    EXPECT_EQ(ids.size(), static_cast<qsizetype>(created.size()));
    for (const auto& key : created) {
        EXPECT_TRUE(ids.contains(key.id));
        // Each key is checked through the other store with a lower-case bearer header, so keys
        // from either store are seen by both.
        EXPECT_TRUE(other.verify({{QStringLiteral("authorization"), QStringLiteral("Bearer ") + key.token}}));
    }
}

TEST_F(CompanionApiKeyStoreTest, KeysSurviveARestart)
{
    const auto key = store.create().value();
    // A new keychain object and a new store on the same support folder, as after a restart.
    const CompanionApiKeyStore restarted(std::make_shared<FileKeychain>(keychain->files().folder()));
    EXPECT_TRUE(restarted.verify({{QStringLiteral("x-api-key"), key.token}}));
    EXPECT_EQ(restarted.latestKeyID(), key.id);

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(keychain->files().itemPath(recordsItem)).constData(), &st), 0);
    // The records file must be readable and writable by its owner only: the permission bits masked
    // with 07777 equal 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}
