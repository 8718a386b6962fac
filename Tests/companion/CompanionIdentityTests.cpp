/*
 * Checks the device identity kept in a keychain: its base-62 encoding of byte strings, and that
 * the first use creates a single private key which later objects, and new keychain objects on the
 * same folder, reuse. It also checks that the route, fingerprint, public key and signatures agree
 * with SHA-256, openssl and Node. Every test shares a fixture whose instrumented keychain can
 * force read or write failures, and the tests count stored keys by listing files in the keychain
 * folder. The last tests cover strict challenge parsing, eight concurrent first uses, and keychain
 * errors that must be reported without replacing a stored item.
 */
#include "companion/CompanionIdentity.h"

#include "companion/CompanionTestSupport.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <set>
#include <thread>

using namespace pindrel;
using namespace pindrel::test;

namespace {

// Gives every test its own empty temporary folder holding a file keychain, so a key created by one
// test is never seen by another.
class CompanionIdentityTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Built after dir, whose path it needs; members are initialised in declaration order, so
    // moving this above dir would read an unbuilt directory.
    std::shared_ptr<InstrumentedKeychain> keychain = std::make_shared<InstrumentedKeychain>(dir.filePath(QStringLiteral("keychain")));

    // Lists regular, non-hidden files of the keychain folder; the tests read its size as the
    // number of stored keys.
    QStringList keyFiles() const { return QDir(keychain->files().folder()).entryList(QDir::Files); }
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
};

// The 26 bytes that every published public key must start with once decoded from base64; the test
// compares them byte for byte.
const QByteArray spkiPrefix = QByteArray::fromHex("3059301306072A8648CE3D020106082A8648CE3D030107034200");

} // namespace

// Leading zero bytes add no digits, and empty or all-zero input gives "0". For example, 0x3E is 62
// = 1·62+0, so "10"; 0xFF is 255 = 4·62+7, so "47"; and 0x0100 is 256 = 4·62+8, so "48", despite
// its three leading zero bytes.
TEST(CompanionIdentityBase62, WritesBytesAsOneBigEndianNumber)
{
    const struct {
        QByteArray bytes;
        const char* digits;
    } cases[] = {
        {QByteArray(), "0"},
        {QByteArray(3, '\0'), "0"},
        {QByteArray::fromHex("000001"), "1"},
        {QByteArray::fromHex("003E"), "10"},
        {QByteArray::fromHex("FF"), "47"},
        {QByteArray::fromHex("0000000100"), "48"},
        {QByteArray::fromHex("0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20"),
         "Eoh211G4c8wtVWM00my5rsNSFlKgaWqQ4mb8gdEqno"},
        {QByteArray(32, '\xFF'), "yhjskwdA6OZ1AL1YmHWZWm8LLG7HjnuCA2j5rOw8Xp1"},
    };
    // The input is streamed as hex so that a failing case can be told apart.
    for (const auto& c : cases)
        EXPECT_EQ(CompanionIdentity::base62(c.bytes), QString::fromLatin1(c.digits)) << c.bytes.toHex().constData();
}

// Checks that the key is created once, survives a restart, and determines the route and
// fingerprint, and that a different tag gets its own key.
TEST_F(CompanionIdentityTest, FirstUseCreatesOneKeyThatLaterObjectsFind)
{
    const CompanionIdentity first(keychain);
    const auto route = first.route();
    ASSERT_TRUE(route.has_value()) << route.error().message().toStdString();
    EXPECT_EQ(keyFiles().size(), 1);

    // A new object, and a new keychain object on the same folder (a restart), address the same key.
    const CompanionIdentity again(std::make_shared<FileKeychain>(keychain->files().folder()));
    // value() throws when the result holds an error, so these lines also require the second object
    // to succeed.
    EXPECT_EQ(again.route().value(), *route);
    EXPECT_EQ(again.publicKeyBase64().value(), first.publicKeyBase64().value());
    EXPECT_EQ(keyFiles().size(), 1);

    // The route is "pindrel_" and the leading 22 base-62 digits of the SHA-256 of the public key.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\Apindrel_[0-9A-Za-z]{22}\\z")).match(*route).hasMatch()) << route->toStdString();
    // Recomputes the route from the published key. mid(8) skips "pindrel_", and startsWith holds
    // because the route keeps only the leading 22 of the digest's base-62 digits, while a 32-byte
    // digest can need up to 43.
    const QByteArray spki = QByteArray::fromBase64(first.publicKeyBase64()->toLatin1());
    const QByteArray digest = QCryptographicHash::hash(spki, QCryptographicHash::Sha256);
    EXPECT_TRUE(CompanionIdentity::base62(digest).startsWith(route->mid(8)));
    // Unlike the route, the fingerprint is the whole digest as lowercase hex, 64 characters.
    EXPECT_EQ(first.workspaceFingerprint().value(), QString::fromLatin1(digest.toHex()));

    // Another tag is another key.
    const CompanionIdentity other(keychain, QStringLiteral("com.pindrel.test.other"));
    // Same keychain object but another tag, so the second file in the folder comes from the tag
    // alone.
    EXPECT_NE(other.route().value(), *route);
    EXPECT_EQ(keyFiles().size(), 2);
}

// Checks the published key's exact encoded form, and uses openssl to confirm that it belongs to
// the stored private key and to the P-256 curve.
TEST_F(CompanionIdentityTest, PublicKeyIsTheStandardSubjectPublicKeyInfo)
{
    const CompanionIdentity identity(keychain);
    const auto text = identity.publicKeyBase64();
    ASSERT_TRUE(text.has_value());
    // 91 bytes take 31 base64 groups of four, which is 124 characters. Since 91 leaves a remainder
    // of 1 when divided by 3, the last group ends in two padding characters.
    EXPECT_EQ(text->size(), 124);
    EXPECT_TRUE(text->endsWith(QStringLiteral("==")));
    const QByteArray spki = QByteArray::fromBase64(text->toLatin1());
    ASSERT_EQ(spki.size(), 91);
    EXPECT_EQ(spki.left(26), spkiPrefix);
    EXPECT_EQ(spki.at(26), '\x04');

    // openssl derives the same SubjectPublicKeyInfo from the stored private key.
    const QString keyFile = keychain->files().itemPath(KeychainItemID::privateKey(QString::fromLatin1(CompanionIdentity::defaultTag)));
    const ProgramRun derived = runProgram("openssl", {"pkey", "-inform", "DER", "-in", keyFile.toStdString(), "-pubout",
                                                      "-outform", "DER", "-out", path("derived.der").toStdString()});
    ASSERT_TRUE(derived.status.success()) << derived.output;
    EXPECT_EQ(readBytes(path("derived.der")), spki);
    const ProgramRun text2 = runProgram("openssl", {"pkey", "-inform", "DER", "-in", keyFile.toStdString(), "-noout", "-text"});
    // prime256v1 is openssl's name for the P-256 curve.
    EXPECT_NE(text2.output.find("prime256v1"), std::string::npos) << text2.output;
}

// Signs a binary challenge twice and verifies both signatures with openssl against the published
// key, including a failing altered message. It then checks the empty challenge and a verification
// in Node.
TEST_F(CompanionIdentityTest, SignaturesVerifyWithOpensslAndNode)
{
    const CompanionIdentity identity(keychain);
    const QByteArray spki = QByteArray::fromBase64(identity.publicKeyBase64()->toLatin1());
    ASSERT_TRUE(writeBytes(path("public.der"), spki));

    // The leading bytes 00, FF and 10 make the challenge binary, so base64 handling of non-text
    // bytes is exercised.
    const QByteArray challenge = QByteArray::fromHex("00FF10") + "relay challenge";
    const auto first = identity.signBase64(QString::fromLatin1(challenge.toBase64()));
    const auto second = identity.signBase64(QString::fromLatin1(challenge.toBase64()));
    ASSERT_TRUE(first.has_value()) << first.error().message().toStdString();
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*first, *second); // a fresh nonce every time

    ASSERT_TRUE(writeBytes(path("message"), challenge));
    ASSERT_TRUE(writeBytes(path("tampered"), challenge + "!"));
    // signature.der is overwritten on each pass, and the lambda captures by reference, so every
    // verify reads the current iteration's signature.
    for (const QString& signature : {*first, *second}) {
        ASSERT_TRUE(writeBytes(path("signature.der"), QByteArray::fromBase64(signature.toLatin1())));
        const auto verify = [&](const char* message) {
            return runProgram("openssl", {"dgst", "-sha256", "-verify", path("public.der").toStdString(), "-keyform", "DER",
                                          "-signature", path("signature.der").toStdString(), path(message).toStdString()});
        };
        const ProgramRun good = verify("message");
        EXPECT_TRUE(good.status.success()) << good.output;
        EXPECT_NE(good.output.find("Verified OK"), std::string::npos) << good.output;
        // Appending one byte must make the same signature fail; a verifier that accepted anything
        // would not pass this line.
        EXPECT_FALSE(verify("tampered").status.success());
    }

    // An empty challenge signs the empty message.
    const auto empty = identity.signBase64(QString());
    ASSERT_TRUE(empty.has_value());
    ASSERT_TRUE(writeBytes(path("empty"), QByteArray()));
    ASSERT_TRUE(writeBytes(path("signature.der"), QByteArray::fromBase64(empty->toLatin1())));
    EXPECT_TRUE(runProgram("openssl", {"dgst", "-sha256", "-verify", path("public.der").toStdString(), "-keyform", "DER",
                                       "-signature", path("signature.der").toStdString(), path("empty").toStdString()})
                    .status.success());

    // Node's crypto reads the base64 public key and the DER signature as they are sent.
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    // Fails rather than skips when node is absent, so this test requires node to be installed.
    ASSERT_FALSE(node.isEmpty()) << "node is needed for this test";
    // With node -e, process.argv starts with the node executable and is followed by the three
    // extra arguments, hence slice(1). Prefixing 'x' to the base64 text shifts every decoded byte,
    // giving a different message that must not verify.
    const std::string script = R"(
        const crypto = require('crypto');
        const [spki, message, signature] = process.argv.slice(1);
        const key = crypto.createPublicKey({ key: Buffer.from(spki, 'base64'), format: 'der', type: 'spki' });
        const ok = crypto.verify('sha256', Buffer.from(message, 'base64'), key, Buffer.from(signature, 'base64'));
        const tampered = crypto.verify('sha256', Buffer.from('x' + message, 'base64'), key, Buffer.from(signature, 'base64'));
        process.stdout.write(key.asymmetricKeyDetails.namedCurve + ' ' + ok + ' ' + tampered);
    )";
    const ProgramRun checked = runProgram(node.toStdString(), {"-e", script, identity.publicKeyBase64()->toStdString(),
                                                               challenge.toBase64().toStdString(), first->toStdString()});
    EXPECT_TRUE(checked.status.success()) << checked.output;
    // The output is the curve name, the verdict on the real message and the verdict on the altered
    // one.
    EXPECT_EQ(checked.output, "prime256v1 true false");
}

// Each refused string breaks one rule: a length not a multiple of four, whitespace anywhere,
// excess, missing or misplaced padding, the URL-safe alphabet, or a foreign character. The
// accepted strings cover empty input, one, two and three encoded bytes, and the standard + and /
// characters.
TEST_F(CompanionIdentityTest, ChallengeMustBeStrictStandardBase64)
{
    const CompanionIdentity identity(keychain);
    for (const char* text : {"abc", "YWJj\n", " YWJj", "YW Jj", "YQ===", "YQ", "=YWJ", "YW=j", "YWJj-_==", "Y*Jj"}) {
        const auto signature = identity.signBase64(QString::fromLatin1(text));
        ASSERT_FALSE(signature.has_value()) << text;
        EXPECT_EQ(signature.error().message(), QStringLiteral("Relay challenge is invalid.")) << text;
    }
    for (const char* text : {"", "YQ==", "YWI=", "YWJj", "+/+/"})
        EXPECT_TRUE(identity.signBase64(QString::fromLatin1(text)).has_value()) << text;
    // A refused challenge touches no key.
    EXPECT_TRUE(identity.signBase64(QStringLiteral("YWJj")).has_value());
}

// Eight threads race to first use an identity on an empty keychain. All must report the same
// route, and only one key file may exist afterwards.
TEST_F(CompanionIdentityTest, ConcurrentFirstUsesCreateExactlyOneKey)
{
    constexpr int callers = 8;
    std::vector<QString> routes(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            // Each caller has its own identity and keychain object, as separate components do.
            const CompanionIdentity identity(std::make_shared<FileKeychain>(keychain->files().folder()));
            // value_or leaves an empty string on failure; if every thread failed, the set check
            // alone would pass, so the isEmpty check below catches that case.
            routes[i] = identity.route().value_or(QString());
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(std::set<QString>(routes.begin(), routes.end()).size(), 1u);
    EXPECT_FALSE(routes.front().isEmpty());
    EXPECT_EQ(keyFiles().size(), 1);
}

// Forces read and write failures through the instrumented keychain, then stores unusable data
// under the key's item, checking the message each case produces.
TEST_F(CompanionIdentityTest, KeychainFailuresAreReportedAndNeverReplaceAKey)
{
    const CompanionIdentity identity(keychain);

    keychain->failReads = KeychainStatus::interactionNotAllowed;
    // The keychain status number appears in parentheses in the message.
    EXPECT_EQ(identity.route().error().message(), QStringLiteral("Could not read companion identity (-25308)."));
    keychain->failReads.reset();

    keychain->failWrites = KeychainStatus::ioFailure;
    const auto created = identity.publicKeyBase64();
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().message(), QStringLiteral("Could not create companion identity (-67671)."));
    // A failed creation leaves the folder without any key file.
    EXPECT_TRUE(keyFiles().isEmpty());
    keychain->failWrites.reset();

    // An item under the tag that holds no usable key is reported, not silently replaced.
    const KeychainItemID item = KeychainItemID::privateKey(QString::fromLatin1(CompanionIdentity::defaultTag));
    // Garbage bytes and an empty item both count as present but unusable: the status shown is 0,
    // and the stored bytes stay exactly as written.
    for (const QByteArray& stored : {QByteArray("not a key"), QByteArray()}) {
        ASSERT_TRUE(keychain->write(item, stored).has_value());
        const auto signature = identity.signBase64(QStringLiteral("YWJj"));
        ASSERT_FALSE(signature.has_value());
        EXPECT_EQ(signature.error().message(), QStringLiteral("Could not read companion identity (0)."));
        EXPECT_EQ(keychain->read(item).value(), std::optional<QByteArray>(stored));
    }

    // A key on another curve is not this identity's key either.
    ASSERT_TRUE(runProgram("openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp384r1", "-outform",
                                       "DER", "-out", path("p384.der").toStdString()})
                    .status.success());
    // A valid EC private key on P-384 is refused with the same message as garbage, so parsing
    // alone is not enough for a stored key to be accepted.
    ASSERT_TRUE(keychain->write(item, readBytes(path("p384.der"))).has_value());
    EXPECT_EQ(identity.route().error().message(), QStringLiteral("Could not read companion identity (0)."));
}
