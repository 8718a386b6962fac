/*
 * Tests PSPTransportIdentity, which keeps the gateway's TLS identity in an owner-only folder and
 * makes it with the openssl tool when the bundle is missing. The identity consists of a
 * certificate, a PKCS#12 bundle and the bundle's pass phrase. Tool writes a shell script that logs
 * each run's arguments and the permissions of the folder's files, runs /usr/bin/openssl, and can
 * fail after a chosen subcommand. Tests read that log to check the exact commands, that later
 * loads run nothing, and that no file is ever open to others. modeOf uses lstat, so a link is
 * judged as the link itself.
 */
#include "psp/PSPTransportIdentity.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSslCertificateExtension>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace pindrel;

namespace {

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file reads as empty bytes.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& data, mode_t mode = 0644)
{
    QFile file(path);
    // An ASSERT inside a void helper leaves only the helper, and the calling test carries on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    file.write(data);
    file.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
}

// The permission bits of a path itself (a link is not followed); -1 when it is absent.
int modeOf(const QString& path)
{
    struct stat info{};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // The 07777 mask drops the file-type bits but keeps the setuid, setgid and sticky bits, so an
    // exact comparison with 0700 or 0600 also rules those out.
    return int(info.st_mode & 07777);
}

bool exists(const QString& path)
{
    return modeOf(path) >= 0;
}

// A stand-in for the openssl tool: it records each run (its arguments, one per line, then the
// permissions of every file in the identity folder once the real tool has written them) and runs the
// real tool, or fails at the step named by `failAt` after the real tool wrote its files.
class Tool {
public:
    Tool(const QString& folder, const QString& identityFolder, const QString& failAt = {})
        : m_path(folder + QStringLiteral("/openssl")), m_log(folder + QStringLiteral("/tool.log"))
    {
        // Each argument is logged on its own "arg" line. The real tool's stderr is discarded and
        // its exit status kept. Then every existing file in the identity folder is logged as "mode
        // <octal> <path>" using GNU stat, and "end" closes the run. Paths are wrapped in single
        // quotes, so they must not contain one.
        QString script = QStringLiteral(
                             "#!/bin/sh\n"
                             "{ for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done; } >> '%1'\n"
                             "/usr/bin/openssl \"$@\" 2>/dev/null; status=$?\n"
                             "for f in '%2'/*; do [ -e \"$f\" ] && stat -c 'mode %a %n' \"$f\"; done >> '%1'\n"
                             "echo end >> '%1'\n")
                             .arg(m_log, identityFolder);
        if (!failAt.isEmpty())
            script += QStringLiteral("[ \"$1\" = '%1' ] && exit 1\n").arg(failAt);
        script += QStringLiteral("exit $status\n");
        // Mode 0755 lets the script be run as the tool.
        writeFile(m_path, script.toUtf8(), 0755);
    }

    const QString& path() const { return m_path; }

    // The argument lists of the runs so far.
    QList<QStringList> runs() const
    {
        QList<QStringList> runs;
        QStringList current;
        // Argument lines collect into current until an "end" line. std::exchange hands the list
        // over and empties it, so a run that never logged "end" is not counted.
        for (const QString& line : QString::fromUtf8(readFile(m_log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (line.startsWith(QLatin1String("arg ")))
                current << line.mid(4);
            else if (line == QLatin1String("end"))
                runs << std::exchange(current, {});
        }
        return runs;
    }

    // The permissions of the identity files right after each run, as "mode path" lines.
    QStringList modesSeen() const
    {
        QStringList modes;
        // Each "mode 600 /path" line becomes "600 /path".
        for (const QString& line : QString::fromUtf8(readFile(m_log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (line.startsWith(QLatin1String("mode ")))
                modes << line.mid(5);
        }
        return modes;
    }

private:
    QString m_path;
    QString m_log;
};

class IdentityStore : public testing::Test {
protected:
    QTemporaryDir support;
    // support is declared first, so it exists before folder is computed. folder is a nested path
    // that does not exist yet, so load must create it.
    QString folder = support.filePath(QStringLiteral("psp/tls"));
};

TEST_F(IdentityStore, FirstLoadMakesAnOwnerOnlyIdentityThatLaterLoadsOnlyRead)
{
    Tool tool(support.path(), folder);
    // The second argument chooses the tool. Stores built without it, as later tests do, use their
    // own default tool.
    PSPTransportIdentity store(folder, tool.path());
    const auto first = store.load();
    ASSERT_TRUE(first.has_value()) << qPrintable(errorMessage(first.error()));

    EXPECT_EQ(modeOf(folder), 0700);
    // Exactly three files remain, and hidden ones are listed too. The private key file is
    // therefore gone once the bundle has been made.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{"host-ca.pem", "identity.p12", "password"}));
    for (const QString& file : {store.certificatePath(), store.identityPath(), store.passwordPath()})
        EXPECT_EQ(modeOf(file), 0600) << qPrintable(file);
    // Owner-only from the moment each file exists, not only once the making ends.
    for (const QString& seen : tool.modesSeen())
        EXPECT_TRUE(seen.startsWith(QLatin1String("600 "))) << qPrintable(seen);

    const QString passPhrase = QString::fromUtf8(readFile(store.passwordPath()));
    static const QRegularExpression uuid(QStringLiteral("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
    // The pass phrase is two upper-case UUIDs written one after the other.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^(%1){2}$").arg(uuid.pattern())).match(passPhrase).hasMatch())
        << qPrintable(passPhrase);

    const QString key = store.keyPath();
    const QString certificate = store.certificatePath();
    const QList<QStringList> runs = tool.runs();
    // Making takes exactly two runs: req creates the key and the self-signed certificate, and
    // pkcs12 bundles them.
    ASSERT_EQ(runs.size(), 2);
    EXPECT_EQ(runs[0], (QStringList{"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650", "-subj",
                                    "/CN=pindrel.local", "-keyout", key, "-out", certificate, "-addext",
                                    "subjectAltName=DNS:pindrel.local", "-addext", "basicConstraints=critical,CA:TRUE"}));
    EXPECT_EQ(runs[1], (QStringList{"pkcs12", "-export", "-inkey", key, "-in", certificate, "-out", store.identityPath(),
                                    "-passout", "file:" + store.passwordPath()}));
    for (const QStringList& run : runs)
        EXPECT_FALSE(run.join(QLatin1Char(' ')).contains(passPhrase.left(36)));

    // The certificate handhelds trust: its own authority, named for the gateway, RSA 2048, ten years.
    const QSslCertificate& made = first->certificate;
    EXPECT_EQ(made.subjectInfo(QSslCertificate::CommonName), QStringList{"pindrel.local"});
    EXPECT_EQ(made.subjectAlternativeNames().values(QSsl::DnsEntry), QStringList{"pindrel.local"});
    EXPECT_EQ(made.issuerDisplayName(), made.subjectDisplayName());
    EXPECT_EQ(made.publicKey().algorithm(), QSsl::Rsa);
    EXPECT_EQ(made.publicKey().length(), 2048);
    // 3650 days separate the effective date from the expiry date.
    EXPECT_EQ(made.effectiveDate().daysTo(made.expiryDate()), 3650);
    bool authority = false;
    for (const QSslCertificateExtension& extension : made.extensions()) {
        if (extension.name() == QLatin1String("basicConstraints")) {
            // The certificate counts as an authority only if basicConstraints is critical and its
            // value map has "ca" set to true.
            authority = extension.isCritical() && extension.value().toMap().value(QStringLiteral("ca")).toBool();
        }
    }
    EXPECT_TRUE(authority);
    EXPECT_EQ(QSslCertificate::fromData(readFile(certificate), QSsl::Pem).value(0), made);
    EXPECT_EQ(first->privateKey.algorithm(), QSsl::Rsa);
    EXPECT_EQ(first->privateKey.type(), QSsl::PrivateKey);

    // A second load must only read. The run count stays at two, and the same certificate and key
    // come back.
    const auto second = store.load();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(tool.runs().size(), 2) << "a second load runs no tool";
    EXPECT_EQ(second->certificate, made);
    EXPECT_EQ(second->privateKey, first->privateKey);
}

TEST_F(IdentityStore, WithoutThePkcs12FileTheIdentityIsMadeAnew)
{
    PSPTransportIdentity store(folder);
    ASSERT_TRUE(store.load().has_value());
    const QByteArray certificate = readFile(store.certificatePath());
    const QByteArray passPhrase = readFile(store.passwordPath());
    // Only the bundle is removed. The checks below show that a new certificate and a new pass
    // phrase are made, rather than the old certificate being rebundled.
    ASSERT_TRUE(QFile::remove(store.identityPath()));

    const auto again = store.load();
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(readFile(store.certificatePath()), certificate);
    EXPECT_NE(readFile(store.passwordPath()), passPhrase);
    EXPECT_EQ(again->certificate, QSslCertificate::fromData(readFile(store.certificatePath())).value(0));
}

TEST_F(IdentityStore, StoredFilesThatDoNotOpenTheIdentityAreRefusedNotReplaced)
{
    struct Case {
        const char* name;
        std::function<void(const PSPTransportIdentity&)> spoil;
        // spoil damages an identity that has just been made. expected holds either the gateway's
        // identity error or the errno that the system error must carry.
        std::variant<PSPGatewayError, int> expected; // the gateway's error, or the file system's errno
    };
    // The cases are an appended line end, which shows the pass phrase is used byte for byte, a
    // truncated bundle, a deleted pass phrase (ENOENT) and a pass phrase replaced by a link. The
    // link case reports ELOOP, the error an open that refuses links gives.
    const std::vector<Case> cases{
        {"pass phrase with an added line end",
         [](const PSPTransportIdentity& s) { writeFile(s.passwordPath(), readFile(s.passwordPath()) + "\n", 0600); },
         PSPGatewayError::identity()},
        {"damaged PKCS#12", [](const PSPTransportIdentity& s) { writeFile(s.identityPath(), readFile(s.identityPath()).left(200), 0600); },
         PSPGatewayError::identity()},
        {"pass phrase deleted", [](const PSPTransportIdentity& s) { QFile::remove(s.passwordPath()); }, ENOENT},
        {"pass phrase replaced by a link",
         [](const PSPTransportIdentity& s) {
             // The copy outside the folder holds the same pass phrase, so only the link, not the
             // content, can cause the refusal.
             const QString elsewhere = s.folder() + QStringLiteral("/../elsewhere");
             writeFile(elsewhere, readFile(s.passwordPath()), 0600);
             QFile::remove(s.passwordPath());
             QFile::link(elsewhere, s.passwordPath());
         },
         ELOOP},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("psp/tls"));
        // Each case makes a fresh identity with the default tool, spoils it, and then loads it
        // through a logging Tool, so any remaking would show in the log.
        PSPTransportIdentity made(path);
        ASSERT_TRUE(made.load().has_value());
        c.spoil(made);
        const QByteArray certificate = readFile(made.certificatePath());

        Tool tool(dir.path(), path);
        PSPTransportIdentity store(path, tool.path());
        const auto loaded = store.load();
        ASSERT_FALSE(loaded.has_value()) << c.name;
        if (const auto* gateway = std::get_if<PSPGatewayError>(&c.expected)) {
            EXPECT_EQ(loaded.error(), PSPTransportError(*gateway)) << c.name;
            // Every identity error reports this fixed text, whatever the cause.
            EXPECT_EQ(errorMessage(loaded.error()), QStringLiteral("Could not create the PSP TLS identity.")) << c.name;
        } else {
            const auto* fileError = std::get_if<SystemError>(&loaded.error());
            ASSERT_NE(fileError, nullptr) << c.name;
            EXPECT_EQ(fileError->code, std::get<int>(c.expected)) << c.name << ": " << qPrintable(fileError->text);
        }
        // A refusal runs no tool and leaves the stored certificate as it was.
        EXPECT_TRUE(tool.runs().isEmpty()) << c.name << ": nothing is made anew";
        EXPECT_EQ(readFile(made.certificatePath()), certificate) << c.name;
    }
}

TEST_F(IdentityStore, AFailedMakingLeavesNoKeyAndNoPkcs12File)
{
    // The tool fails once after req and once after pkcs12. Either way it has already written files
    // that must be removed.
    for (const char* failAt : {"req", "pkcs12"}) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("psp/tls"));
        Tool failing(dir.path(), path, QString::fromLatin1(failAt));
        PSPTransportIdentity store(path, failing.path());
        const auto loaded = store.load();
        ASSERT_FALSE(loaded.has_value()) << failAt;
        EXPECT_EQ(loaded.error(), PSPTransportError(PSPGatewayError::identity())) << failAt;
        // After a failure neither the private key nor a bundle may remain.
        EXPECT_FALSE(exists(store.keyPath())) << failAt;
        EXPECT_FALSE(exists(store.identityPath())) << failAt;

        // The next start begins again and succeeds.
        EXPECT_TRUE(PSPTransportIdentity(path).load().has_value()) << failAt;
        // The successful load that follows also leaves no separate key file behind.
        EXPECT_FALSE(exists(store.keyPath())) << failAt;
    }
}

TEST_F(IdentityStore, LeftoversOfAnEarlierMakingAreReplacedNotReused)
{
    // A readable key left by an interrupted making, and links in place of the files the tool writes:
    // the tool would keep the key's permissions and write through the links.
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString outside = support.filePath(QStringLiteral("outside.txt"));
    writeFile(outside, "not a certificate", 0644);
    PSPTransportIdentity store(folder);
    // The stale key is readable by everyone, and the certificate and pass-phrase paths are links
    // to a file outside the folder.
    writeFile(store.keyPath(), "old key", 0644);
    ASSERT_TRUE(QFile::link(outside, store.certificatePath()));
    ASSERT_TRUE(QFile::link(outside, store.passwordPath()));

    Tool tool(support.path(), folder);
    ASSERT_TRUE(PSPTransportIdentity(folder, tool.path()).load().has_value());
    // The outside file keeps its content and its mode, so nothing was written through either link.
    // The stale key is gone, and the certificate is a regular owner-only file.
    EXPECT_EQ(readFile(outside), "not a certificate");
    EXPECT_EQ(modeOf(outside), 0644);
    EXPECT_FALSE(exists(store.keyPath()));
    EXPECT_EQ(modeOf(store.certificatePath()), 0600);
    EXPECT_TRUE(QFileInfo(store.certificatePath()).isFile() && !QFileInfo(store.certificatePath()).isSymLink());
    for (const QString& seen : tool.modesSeen())
        EXPECT_TRUE(seen.startsWith(QLatin1String("600 "))) << qPrintable(seen);
}

TEST_F(IdentityStore, TheFolderIsOwnerOnlyAndNeverALink)
{
    // An existing folder that others may enter is closed to them.
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    // An existing folder open to others is narrowed to 0700 rather than refused.
    ASSERT_TRUE(PSPTransportIdentity(folder).load().has_value());
    EXPECT_EQ(modeOf(folder), 0700);

    // A link in the folder's place is not followed.
    QTemporaryDir other;
    const QString linked = other.filePath(QStringLiteral("psp/tls"));
    const QString target = other.filePath(QStringLiteral("target"));
    ASSERT_TRUE(QDir().mkpath(target));
    ASSERT_TRUE(QDir().mkpath(other.filePath(QStringLiteral("psp"))));
    // psp/tls is a link to an empty folder. Loading fails with ELOOP and creates nothing inside
    // the link's target.
    ASSERT_TRUE(QFile::link(target, linked));
    const auto loaded = PSPTransportIdentity(linked).load();
    ASSERT_FALSE(loaded.has_value());
    ASSERT_TRUE(std::holds_alternative<SystemError>(loaded.error()));
    EXPECT_EQ(std::get<SystemError>(loaded.error()).code, ELOOP);
    EXPECT_TRUE(QDir(target).isEmpty());
}

TEST_F(IdentityStore, AToolThatCannotStartIsTheLaunchersError)
{
    // The tool path does not exist. The failure is a SystemError whose message names that path,
    // and neither a bundle nor a key is left behind.
    PSPTransportIdentity store(folder, support.filePath(QStringLiteral("no-such-openssl")));
    const auto loaded = store.load();
    ASSERT_FALSE(loaded.has_value());
    ASSERT_TRUE(std::holds_alternative<SystemError>(loaded.error()));
    EXPECT_TRUE(errorMessage(loaded.error()).contains(QLatin1String("no-such-openssl"))) << qPrintable(errorMessage(loaded.error()));
    EXPECT_FALSE(exists(store.identityPath()));
    EXPECT_FALSE(exists(store.keyPath()));
}

} // namespace
