#include "companion/CompanionApiKeyStore.h"
#include "companion/CompanionIdentity.h"
#include "companion/FileKeychain.h"
#include "companion/SecretServiceKeychain.h"

#include "companion/CompanionTestSupport.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace pindrel;
using namespace pindrel::test;

namespace {

mode_t modeOf(const QString& path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

const KeychainItemID records = KeychainItemID::genericPassword(QStringLiteral("com.pindrel.macos.ovrane"),
                                                                QStringLiteral("api-key-hashes-v2"));

// What every keychain must do with items, whatever keeps them.
void checkItemBehaviour(Keychain& keychain)
{
    const KeychainItemID legacy = KeychainItemID::genericPassword(records.service, QStringLiteral("default-api-key"));
    const KeychainItemID otherService = KeychainItemID::genericPassword(QStringLiteral("other"), records.account);
    const KeychainItemID key = KeychainItemID::privateKey(records.account);

    for (const KeychainItemID& item : {records, legacy, otherService, key}) {
        auto absent = keychain.read(item);
        ASSERT_TRUE(absent.has_value());
        EXPECT_FALSE(absent->has_value());
    }
    // Removing what is not there is no failure.
    EXPECT_TRUE(keychain.remove(records).has_value());

    ASSERT_TRUE(keychain.write(records, "[]").has_value());
    ASSERT_TRUE(keychain.write(records, QByteArray("[{\"id\":\"x\"}]\0\xff", 14)).has_value()); // replaced, binary kept
    ASSERT_TRUE(keychain.write(key, "key bytes").has_value());

    EXPECT_EQ(keychain.read(records).value(), std::optional<QByteArray>(QByteArray("[{\"id\":\"x\"}]\0\xff", 14)));
    EXPECT_EQ(keychain.read(key).value(), std::optional<QByteArray>("key bytes"));
    // Items differ by kind, service and account alike.
    EXPECT_FALSE(keychain.read(legacy).value().has_value());
    EXPECT_FALSE(keychain.read(otherService).value().has_value());

    ASSERT_TRUE(keychain.remove(records).has_value());
    EXPECT_FALSE(keychain.read(records).value().has_value());
    EXPECT_EQ(keychain.read(key).value(), std::optional<QByteArray>("key bytes"));
    ASSERT_TRUE(keychain.remove(key).has_value());
}

} // namespace

TEST(FileKeychain, KeepsItemsApartByKindServiceAndAccount)
{
    QTemporaryDir dir;
    FileKeychain keychain(dir.filePath(QStringLiteral("keychain")));
    checkItemBehaviour(keychain);
}

TEST(FileKeychain, FilesAreOwnerOnlyWhateverTheUmask)
{
    QTemporaryDir dir;
    const mode_t previous = ::umask(0);
    FileKeychain keychain(dir.filePath(QStringLiteral("support/keychain")));
    const bool written = keychain.write(records, "secret").has_value();
    ::umask(previous);
    ASSERT_TRUE(written);

    EXPECT_EQ(modeOf(keychain.folder()), 0700u);
    EXPECT_EQ(modeOf(keychain.itemPath(records)), 0600u);
    // Only the item itself is left in the folder, under a name that says nothing of its service.
    const QStringList names = QDir(keychain.folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    ASSERT_EQ(names.size(), 1);
    EXPECT_FALSE(names.first().contains(QStringLiteral("ovrane")));
}

TEST(FileKeychain, AnotherObjectOnTheSameFolderSeesTheItems)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("keychain"));
    ASSERT_TRUE(FileKeychain(folder).write(records, "kept").has_value());
    EXPECT_EQ(FileKeychain(folder + QStringLiteral("/../keychain")).read(records).value(), std::optional<QByteArray>("kept"));
}

TEST(FileKeychain, AnUnusableFolderFailsEveryOperationWithTheIOStatus)
{
    // The folder's place is taken by a regular file: nothing can be read, written or removed.
    QTemporaryDir dir;
    const QString blocked = dir.filePath(QStringLiteral("keychain"));
    ASSERT_TRUE(writeBytes(blocked, "not a folder"));
    FileKeychain keychain(blocked);

    const KeychainError io{KeychainStatus::ioFailure};
    EXPECT_EQ(keychain.read(records).error(), io);
    EXPECT_EQ(keychain.write(records, "x").error(), io);
    EXPECT_EQ(keychain.remove(records).error(), io);
    EXPECT_EQ(readBytes(blocked), "not a folder");
}

// A real Secret Service: GNOME Keyring on a private session bus. The test program runs itself again
// inside that session, where the environment variable below selects the half that talks to it.
TEST(SecretServiceKeychain, KeepsItemsKeysAndApiKeysInARealSecretService)
{
    if (qEnvironmentVariableIsSet("PINDREL_INSIDE_SECRET_SERVICE")) {
        auto keychain = SecretServiceKeychain::connect();
        ASSERT_TRUE(keychain) << "no Secret Service on the session bus";
        checkItemBehaviour(*keychain);
        // The program's keychain is this one, not the file store, while the service is there.
        QTemporaryDir support;
        EXPECT_EQ(openDefaultKeychain(support.path())->storageID(), QStringLiteral("secret-service"));

        // The device key and the API key records live there as well, and a new connection (as after a
        // restart) finds them.
        const auto route = CompanionIdentity(keychain).route();
        ASSERT_TRUE(route.has_value()) << route.error().message().toStdString();
        const auto key = CompanionApiKeyStore(keychain).create();
        ASSERT_TRUE(key.has_value()) << key.error().message().toStdString();

        auto reconnected = SecretServiceKeychain::connect();
        ASSERT_TRUE(reconnected);
        EXPECT_EQ(CompanionIdentity(reconnected).route().value(), *route);
        EXPECT_TRUE(CompanionApiKeyStore(reconnected).verify({{QStringLiteral("x-api-key"), key->token}}));
        EXPECT_EQ(CompanionApiKeyStore(reconnected).latestKeyID(), key->id);
        return;
    }

    const QString dbusRunSession = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
    const QString keyringDaemon = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    if (dbusRunSession.isEmpty() || keyringDaemon.isEmpty())
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed (scripts/setup installs them)";

    QTemporaryDir home;
    std::vector<std::string> environment;
    for (const QString& entry : QProcessEnvironment::systemEnvironment().toStringList()) {
        if (!entry.startsWith(QStringLiteral("DBUS_SESSION_BUS_ADDRESS=")))
            environment.push_back(entry.toStdString());
    }
    environment.push_back("PINDREL_INSIDE_SECRET_SERVICE=1");
    environment.push_back("PINDREL_KEYRING_HOME=" + home.path().toStdString());

    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const ProgramRun run = runProgram(
        dbusRunSession.toStdString(),
        {"--", fixturePath(QStringLiteral("keychain/with-secret-service.sh")).toStdString(),
         QCoreApplication::applicationFilePath().toStdString(), filter},
        environment);
    if (!run.status.signaled && run.status.code == 77)
        GTEST_SKIP() << "the Secret Service could not be started here:\n" << run.output;
    EXPECT_TRUE(run.status.success()) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}
