// Installing the handheld client's files into a game folder laid out as on a memory stick.
#include "psp/PSPSetup.h"
#include "support/FolderFixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace pindrel;
using test::readFile;
using test::writeFile;

namespace {

// Makes a fake client build: a zero byte, "PBP", then x characters up to size. The size must be at
// least 4.
QByteArray clientBuild(qsizetype size = 64)
{
    QByteArray build("\0PBP", 4);
    build.append(QByteArray(size - 4, 'x'));
    return build;
}

// Uses one temporary folder as the memory stick and another as this computer's files.
class Installer : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_stick.isValid() && m_host.isValid());
        // The game folder is only a path here; install has to create it.
        m_folder = m_stick.filePath("PSP/GAME/PINDREL");
        m_build = m_host.filePath("EBOOT.PBP");
        m_certificate = m_host.filePath("host-ca.pem");
        writeFile(m_build, clientBuild());
        writeFile(m_certificate, "-----BEGIN CERTIFICATE-----\nthis computer\n-----END CERTIFICATE-----\n");
    }

    std::expected<void, PSPSetupFailure> install(const QString& host = "192.168.1.20", uint16_t port = 8765)
    {
        return PSPSetup::install(m_build, m_certificate, m_folder, host, port);
    }
    QString file(const QString& name) const { return m_folder + "/" + name; }
    // Uses lstat, so a link reports its own mode. Returns only the permission bits, or -1 when the
    // path is missing.
    static int modeOf(const QString& path)
    {
        struct stat info{};
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
    }
    static std::string describe(const PSPSetupFailure& error) { return errorMessage(error).toStdString(); }

    QTemporaryDir m_stick;
    QTemporaryDir m_host;
    QString m_folder;
    QString m_build;
    QString m_certificate;
};

} // namespace

TEST_F(Installer, AFreshFolderGetsEveryFileAndIsCreatedOwnerOnly)
{
    const auto installed = install();
    ASSERT_TRUE(installed.has_value()) << describe(installed.error());

    EXPECT_EQ(readFile(file("EBOOT.PBP")), clientBuild());
    EXPECT_EQ(readFile(file("host-ca.pem")), readFile(m_certificate));
    EXPECT_EQ(readFile(file("config.txt")), "host=192.168.1.20\nport=8765\nprofile=1\n");
    EXPECT_EQ(readFile(file("config.txt")).size(), 38);
    // 10 + 16 + 10 + 30 bytes over the four lines.
    EXPECT_EQ(readFile(file("ppsspp-setup.ini")), "[Network]\nEnableWlan=True\n[General]\nRemoteDebuggerOnStartup=False\n");
    EXPECT_EQ(readFile(file("ppsspp-setup.ini")).size(), 66);
    // The seed is 64 bytes and readable only by its owner.
    EXPECT_EQ(readFile(file("rng.seed")).size(), 64);
    EXPECT_EQ(modeOf(file("rng.seed")), 0600);
    // Every folder install creates is owner-only.
    for (const char* folder : {"PSP", "PSP/GAME", "PSP/GAME/PINDREL"})
        EXPECT_EQ(modeOf(m_stick.filePath(folder)), 0700) << folder;
    // Exactly five visible files are installed.
    EXPECT_EQ(test::visibleFiles(m_stick.path()),
              (QStringList{"PSP/GAME/PINDREL/EBOOT.PBP", "PSP/GAME/PINDREL/config.txt", "PSP/GAME/PINDREL/host-ca.pem",
                           "PSP/GAME/PINDREL/ppsspp-setup.ini", "PSP/GAME/PINDREL/rng.seed"}));
    EXPECT_TRUE(QDir(m_folder).entryList({".*"}, QDir::Files | QDir::Hidden).isEmpty()) << "no temporary file is left";
}

TEST_F(Installer, OnlyAPrivateAddressAndAPortAbove1024AreWrittenAndRefusalsComeFirst)
{
    struct Case {
        const char* host;
        uint16_t port;
        bool accepted;
    };
    // Loopback and private ranges pass when the port is above 1024. Port 1024, public,
    // unspecified, empty and zero-padded addresses are refused.
    const Case cases[] = {
        {"192.168.1.20", 1025, true},
        {"10.0.0.5", 65535, true},
        {"127.0.0.1", 8765, true}, // the emulator's
        {"192.168.1.20", 1024, false},
        {"8.8.8.8", 8765, false},
        {"0.0.0.0", 8765, false},
        {"", 8765, false},
        {"010.0.0.5", 8765, false},
    };
    for (const Case& c : cases) {
        // The stick is cleared for each case so that a refusal can be shown to create nothing.
        QDir(m_stick.filePath("PSP")).removeRecursively();
        const auto installed = install(c.host, c.port);
        if (c.accepted) {
            ASSERT_TRUE(installed.has_value()) << c.host << ":" << c.port << ": " << describe(installed.error());
            EXPECT_EQ(readFile(file("config.txt")), PSPSetup::configuration(c.host, c.port));
        } else {
            ASSERT_FALSE(installed.has_value()) << c.host << ":" << c.port;
            EXPECT_EQ(installed.error(), PSPSetupFailure(PSPGatewayError::invalidAddress())) << c.host << ":" << c.port;
            EXPECT_FALSE(QFile::exists(m_stick.filePath("PSP"))) << c.host << ":" << c.port;
        }
    }
    // Refused before the build is even read.
    EXPECT_EQ(PSPSetup::install(m_host.filePath("missing.pbp"), m_certificate, m_folder, "8.8.8.8", 8765).error(),
              PSPSetupFailure(PSPGatewayError::invalidAddress()));
}

TEST_F(Installer, OnlyAClientBuildIsInstalled)
{
    struct Case {
        const char* name;
        QByteArray build;
        bool accepted;
    };
    // A build needs the leading zero byte and "PBP", and more than 40 bytes: 41 passes and 40
    // fails.
    const Case cases[] = {
        {"41 bytes with the signature", clientBuild(41), true},
        {"40 bytes with the signature", clientBuild(40), false},
        {"PBP without the leading zero byte", QByteArray("PBP") + QByteArray(60, 'x'), false},
        {"a text file", QByteArray(100, 'a'), false},
    };
    for (const Case& c : cases) {
        writeFile(m_build, c.build);
        const auto installed = install();
        if (c.accepted) {
            EXPECT_TRUE(installed.has_value()) << c.name;
        } else {
            ASSERT_FALSE(installed.has_value()) << c.name;
            EXPECT_EQ(installed.error(), PSPSetupFailure(PSPSetupError::missingBuild())) << c.name;
            EXPECT_EQ(describe(installed.error()), "Select Pindrel's EBOOT.PBP from the downloaded PSP package.");
        }
    }

    // A build that cannot be read at all gives a system error with the file's errno, not
    // missingBuild.
    const auto missing = PSPSetup::install(m_host.filePath("gone.pbp"), m_certificate, m_folder, "192.168.1.20", 8765);
    ASSERT_FALSE(missing.has_value());
    ASSERT_TRUE(std::holds_alternative<SystemError>(missing.error()));
    EXPECT_EQ(std::get<SystemError>(missing.error()).code, ENOENT);
}

TEST_F(Installer, LinksWhereFilesGoAreRefusedBeforeAnythingIsWritten)
{
    writeFile(m_host.filePath("elsewhere.txt"), "not yours");
    // Each destination name in turn is made a link to a file outside the stick.
    for (const char* name : {"EBOOT.PBP", "host-ca.pem", "config.txt", "rng.seed", "ppsspp-setup.ini"}) {
        QDir(m_stick.filePath("PSP")).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(m_folder));
        test::makeLink(m_host.filePath("elsewhere.txt"), file(name));
        const auto before = test::snapshot(m_stick.path());
        const auto installed = install();
        ASSERT_FALSE(installed.has_value()) << name;
        EXPECT_EQ(installed.error(), PSPSetupFailure(PSPSetupError::unsafeDestination())) << name;
        // The stick is byte-for-byte unchanged, so the check runs before any write.
        EXPECT_EQ(test::snapshot(m_stick.path()), before) << name;
    }
    EXPECT_EQ(readFile(m_host.filePath("elsewhere.txt")), "not yours");

    // The folder itself a link, even to a real folder.
    QDir(m_stick.filePath("PSP")).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(m_host.filePath("real/PINDREL")));
    test::makeLink(m_host.filePath("real/PINDREL"), m_folder);
    const auto installed = install();
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), PSPSetupFailure(PSPSetupError::unsafeDestination()));
    // Nothing reached the folder the link points to.
    EXPECT_TRUE(QDir(m_host.filePath("real/PINDREL")).isEmpty());
}

TEST_F(Installer, AFolderOfAClientPairedWithAnotherComputerIsRefused)
{
    const QByteArray otherCertificate = "-----BEGIN CERTIFICATE-----\nanother computer\n-----END CERTIFICATE-----\n";
    // A blank client state: size zero bytes with "PINDRELS" at the start and 0x7f at byte 71. At
    // 592 bytes with nothing after byte 71, it counts as unpaired.
    const auto blank = [](qsizetype size) {
        QByteArray state(size, '\0');
        state.replace(0, 8, "PINDRELS"); // the client's header, within its first 72 bytes
        state[71] = '\x7f';
        return state;
    };
    // oneMark sets byte 72, the first one after the header; lastMark sets byte 591, the last one.
    QByteArray oneMark = blank(592);
    oneMark[72] = '\1';
    QByteArray lastMark = blank(592);
    lastMark[591] = '\1';

    struct Case {
        const char* name;
        std::optional<QByteArray> clientState;
        bool pending;
        std::optional<QByteArray> presentCertificate; // nothing: none in the folder
        bool accepted;
    };
    // Any byte set after the header, a size other than 592, or pending.state makes the folder
    // paired. A paired folder is accepted only when its certificate matches this computer's.
    const Case cases[] = {
        {"no client files: any certificate", std::nullopt, false, otherCertificate, true},
        {"a blank client: a different certificate is replaced", blank(592), false, otherCertificate, true},
        {"one byte set after the header: paired", oneMark, false, otherCertificate, false},
        {"the last byte set: paired", lastMark, false, otherCertificate, false},
        {"591 bytes: paired", blank(591), false, otherCertificate, false},
        {"593 bytes: paired", blank(593), false, otherCertificate, false},
        {"pairing in progress without a certificate", std::nullopt, true, std::nullopt, false},
        {"pairing in progress with another certificate", blank(592), true, otherCertificate, false},
        {"paired with this computer", oneMark, false, readFile(m_certificate), true},
        {"pairing with this computer", std::nullopt, true, readFile(m_certificate), true},
    };
    for (const Case& c : cases) {
        QDir(m_stick.filePath("PSP")).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(m_folder));
        if (c.clientState)
            writeFile(file("client.state"), *c.clientState);
        if (c.pending)
            writeFile(file("pending.state"), "");
        if (c.presentCertificate)
            writeFile(file("host-ca.pem"), *c.presentCertificate);
        const auto before = test::snapshot(m_stick.path());
        const auto installed = install();
        if (c.accepted) {
            ASSERT_TRUE(installed.has_value()) << c.name << ": " << describe(installed.error());
            EXPECT_EQ(readFile(file("host-ca.pem")), readFile(m_certificate)) << c.name;
            if (c.clientState) {
                EXPECT_EQ(readFile(file("client.state")), *c.clientState) << c.name << ": the client's state is its own";
            }
            // pending.state is neither created nor removed.
            EXPECT_EQ(QFile::exists(file("pending.state")), c.pending) << c.name;
        } else {
            ASSERT_FALSE(installed.has_value()) << c.name;
            EXPECT_EQ(installed.error(), PSPSetupFailure(PSPSetupError::differentHost())) << c.name;
            EXPECT_EQ(describe(installed.error()),
                      "This installation belongs to another computer. Clear its pairing before setting up a different companion.");
            // A refusal leaves the stick exactly as it was.
            EXPECT_EQ(test::snapshot(m_stick.path()), before) << c.name;
        }
    }
}

TEST_F(Installer, ASeedOf64BytesIsKeptOwnerOnlyAndAnyOtherReplaced)
{
    ASSERT_TRUE(QDir().mkpath(m_folder));
    // A 64-byte seed is kept as it is, and its 0644 mode is tightened to 0600.
    const QByteArray kept(64, '\x5a');
    writeFile(file("rng.seed"), kept);
    ASSERT_EQ(::chmod(QFile::encodeName(file("rng.seed")).constData(), 0644), 0);
    ASSERT_TRUE(install().has_value());
    EXPECT_EQ(readFile(file("rng.seed")), kept);
    EXPECT_EQ(modeOf(file("rng.seed")), 0600);

    // Seeds of 63 or 65 bytes are replaced with a new 64-byte seed.
    for (const qsizetype size : {63, 65}) {
        writeFile(file("rng.seed"), QByteArray(size, '\x5a'));
        ASSERT_TRUE(install().has_value());
        const QByteArray seed = readFile(file("rng.seed"));
        EXPECT_EQ(seed.size(), 64) << size;
        EXPECT_NE(seed, kept) << size;
        EXPECT_EQ(modeOf(file("rng.seed")), 0600) << size;
    }
}

TEST_F(Installer, InstallingAgainReplacesTheClientAndKeepsItsSeed)
{
    ASSERT_TRUE(install("192.168.1.20", 8765).has_value());
    const QByteArray seed = readFile(file("rng.seed"));
    // The 600-byte state counts as paired, but the certificate from the first install matches, so
    // reinstalling is allowed.
    writeFile(file("client.state"), QByteArray(600, '\1'));
    writeFile(m_build, clientBuild(100));
    ASSERT_TRUE(install("10.0.0.5", 8766).has_value());
    EXPECT_EQ(readFile(file("rng.seed")), seed);
    EXPECT_EQ(readFile(file("EBOOT.PBP")), clientBuild(100));
    // The configuration takes the new address and port.
    EXPECT_EQ(readFile(file("config.txt")), "host=10.0.0.5\nport=8766\nprofile=1\n");
    EXPECT_EQ(readFile(file("client.state")), QByteArray(600, '\1'));
}

TEST_F(Installer, TheBundledBuildIsFoundInTheFirstResourceFolderThatHasOne)
{
    const QString first = m_host.filePath("bin/Resources");
    const QString second = m_host.filePath("share/pindrel/Resources");
    // Neither folder has a build yet, so nothing is found.
    EXPECT_EQ(PSPSetup::bundledBuild({first, second}), std::nullopt);
    writeFile(second + "/PSP/PINDREL/EBOOT.PBP", clientBuild());
    EXPECT_EQ(PSPSetup::bundledBuild({first, second}), second + "/PSP/PINDREL/EBOOT.PBP");
    writeFile(first + "/PSP/PINDREL/EBOOT.PBP", clientBuild());
    // Once both folders have a build, the earlier folder in the list wins.
    EXPECT_EQ(PSPSetup::bundledBuild({first, second}), first + "/PSP/PINDREL/EBOOT.PBP");

    // Two default resource folders, the first under the build's bin folder.
    const QStringList defaults = PSPSetup::resourceFolders();
    ASSERT_EQ(defaults.size(), 2);
    EXPECT_EQ(defaults[0], QStringLiteral(PINDREL_BIN_DIR "/Resources"));
}
