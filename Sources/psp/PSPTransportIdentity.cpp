/*
 * Creates the gateway's TLS identity on first use and imports it on every load. load prepares the
 * owner-only folder, calls make only when identity.p12 is absent, then reads the pass phrase and
 * the PKCS#12 file without following links and imports them with Qt. make drives two openssl runs
 * through invoke: a self-signed CA certificate with a fresh RSA key, then a PKCS#12 export
 * protected by a random pass phrase held in a file. Afterwards the separate key.pem is deleted, so
 * the key remains only inside identity.p12.
 */
#include "psp/PSPTransportIdentity.h"

#include "platform/AtomicFile.h"
#include "platform/FileTree.h"
#include "platform/SecureRandom.h"
#include "platform/Subprocess.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pindrel {

namespace {

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

// The default argument reads errno at the call, so callers must call this right after the failing
// system call, before anything else can change errno.
SystemError failure(const QString& action, const QString& path, int code = errno)
{
    return SystemError::fromErrno(code, action, path);
}

// Reads a whole regular file without following a link in its place.
std::expected<QByteArray, SystemError> readWithoutLinks(const QString& path)
{
    // O_NOFOLLOW makes open fail with ELOOP when the final path part is a symbolic link.
    const UniqueFd fd(::open(encoded(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return std::unexpected(failure(QStringLiteral("read"), path));
    auto contents = readAllFd(fd.get());
    if (!contents)
        return std::unexpected(contents.error().describedAs(QStringLiteral("read"), path));
    return *contents;
}

// Removes a file (or a link in its place); one that is already gone is fine.
std::expected<void, SystemError> removeFile(const QString& path)
{
    // unlink removes a link itself, never its target; ENOENT counts as success, so this also works
    // on a clean folder.
    if (::unlink(encoded(path).constData()) != 0 && errno != ENOENT)
        return std::unexpected(failure(QStringLiteral("remove"), path));
    return {};
}

// Creates an empty owner-only file that must not exist yet, so that the tool writing into it later
// keeps these permissions.
std::expected<void, SystemError> createOwnerOnly(const QString& path)
{
    // O_CREAT with O_EXCL fails with EEXIST when anything already has the name, even a dangling
    // link, so the file is always new. The umask can only narrow its 0600 mode.
    const UniqueFd fd(::open(encoded(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return std::unexpected(failure(QStringLiteral("create"), path));
    return {};
}

std::expected<void, SystemError> makeOwnerOnly(const QString& path)
{
    // Runs after the tool has written, so the final mode is 0600 whatever mode the tool left.
    if (::chmod(encoded(path).constData(), 0600) != 0)
        return std::unexpected(failure(QStringLiteral("set the permissions of"), path));
    return {};
}

} // namespace

// cleanPath drops a trailing slash and doubled separators, so the paths built below get exactly
// one slash: "a/tls/" gives "a/tls/password".
PSPTransportIdentity::PSPTransportIdentity(QString folder, QString tool)
    : m_folder(QDir::cleanPath(folder))
    , m_tool(std::move(tool))
{
}

QString PSPTransportIdentity::certificatePath() const { return m_folder + QStringLiteral("/host-ca.pem"); }
QString PSPTransportIdentity::identityPath() const { return m_folder + QStringLiteral("/identity.p12"); }
QString PSPTransportIdentity::passwordPath() const { return m_folder + QStringLiteral("/password"); }
QString PSPTransportIdentity::keyPath() const { return m_folder + QStringLiteral("/key.pem"); }

std::expected<void, PSPTransportError> PSPTransportIdentity::prepareFolder() const
{
    // The parent is made first because mkdir below creates only the last level.
    if (auto parent = createFolder(QFileInfo(m_folder).absolutePath()); !parent)
        return std::unexpected(parent.error());
    const QByteArray path = encoded(m_folder);
    // A newly made folder is 0700 or narrower, so nothing more needs checking on this path.
    if (::mkdir(path.constData(), 0700) == 0)
        return {};
    if (errno != EEXIST)
        return std::unexpected(failure(QStringLiteral("create the folder"), m_folder));
    struct stat info;
    // lstat, not stat, so a symbolic link is seen as a link rather than as the folder it points
    // to.
    if (::lstat(path.constData(), &info) != 0)
        return std::unexpected(failure(QStringLiteral("create the folder"), m_folder));
    // The folder holds a private key: a link in its place is not followed, and an existing folder
    // that others could enter is closed to them.
    if (S_ISLNK(info.st_mode))
        return std::unexpected(failure(QStringLiteral("use the folder"), m_folder, ELOOP));
    if (!S_ISDIR(info.st_mode))
        return std::unexpected(failure(QStringLiteral("use the folder"), m_folder, ENOTDIR));
    // Any group or other bit (mask 077) triggers a reset to 0700; a folder that is already
    // owner-only is left untouched.
    if ((info.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0)
        return std::unexpected(failure(QStringLiteral("set the permissions of"), m_folder));
    return {};
}

std::expected<void, PSPTransportError> PSPTransportIdentity::invoke(const QStringList& arguments) const
{
    SubprocessSpec spec;
    // Each argument becomes its own entry, encoded like a file name.
    spec.executable = encoded(m_tool).toStdString();
    for (const QString& argument : arguments)
        spec.arguments.push_back(encoded(argument).toStdString());
    spec.captureStdout = false;
    spec.captureStderr = false;
    auto process = Subprocess::spawn(spec);
    // A launch failure keeps the launcher's error code, with its text prefixed; a tool that starts
    // but does not succeed gives the gateway's identity error.
    if (!process)
        return std::unexpected(SystemError{process.error().code, QStringLiteral("Could not start %1").arg(process.error().text)});
    if (!(*process)->wait().success())
        return std::unexpected(PSPGatewayError::identity());
    return {};
}

// Expects prepareFolder to have run and identity.p12 to be absent. On success the folder holds
// host-ca.pem, identity.p12 and password, and no key.pem.
std::expected<void, PSPTransportError> PSPTransportIdentity::make() const
{
    // Leftovers of an earlier making that failed go first: the tool keeps the permissions of a file
    // it overwrites and follows a link in its place.
    for (const QString& path : {keyPath(), certificatePath(), passwordPath()}) {
        if (auto removed = removeFile(path); !removed)
            return std::unexpected(removed.error());
    }

    // From here on a failure takes the private key and any half-written PKCS#12 file with it.
    auto fail = [this](PSPTransportError error) -> std::expected<void, PSPTransportError> {
        ::unlink(encoded(keyPath()).constData());
        ::unlink(encoded(identityPath()).constData());
        // The unlink results are ignored, so the caller sees the first failure.
        return std::unexpected(std::move(error));
    };

    // Only the key and the certificate are created in advance; the password file gets its own 0600
    // mode below, and identity.p12 is created by the tool.
    for (const QString& path : {keyPath(), certificatePath()}) {
        if (auto created = createOwnerOnly(path); !created)
            return fail(created.error());
    }

    const QString name = gatewayHostName();
    // Makes a self-signed certificate valid for 3650 days with basicConstraints CA:TRUE, so
    // clients can trust it as its own authority. -nodes leaves key.pem unencrypted; that file is
    // removed at the end.
    if (auto made = invoke({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                            QStringLiteral("-nodes"), QStringLiteral("-sha256"), QStringLiteral("-days"), QStringLiteral("3650"),
                            QStringLiteral("-subj"), QStringLiteral("/CN=") + name, QStringLiteral("-keyout"), keyPath(),
                            QStringLiteral("-out"), certificatePath(), QStringLiteral("-addext"),
                            QStringLiteral("subjectAltName=DNS:") + name, QStringLiteral("-addext"),
                            QStringLiteral("basicConstraints=critical,CA:TRUE")});
        !made)
        return fail(made.error());

    // Two random UUIDs, 72 characters; the tool reads it from the file, never from its arguments.
    const QString passPhrase = secureRandomUUIDText() + secureRandomUUIDText();
    // A write error is rewrapped so its text names the password path.
    if (auto written = writeFileAtomically(passwordPath(), passPhrase.toUtf8(), 0600); !written)
        return fail(SystemError{written.error().code,
                                QStringLiteral("Could not write \"%1\": %2").arg(passwordPath(), written.error().text)});

    // -inkey and -in read the two files just made, and -out creates identity.p12, which fail
    // removes on any later error.
    if (auto packed = invoke({QStringLiteral("pkcs12"), QStringLiteral("-export"), QStringLiteral("-inkey"), keyPath(),
                              QStringLiteral("-in"), certificatePath(), QStringLiteral("-out"), identityPath(),
                              QStringLiteral("-passout"), QStringLiteral("file:") + passwordPath()});
        !packed)
        return fail(packed.error());

    // The certificate is not in this list; the key, the bundle and the pass phrase are forced to
    // 0600 whatever mode the tool gave them.
    for (const QString& path : {keyPath(), identityPath(), passwordPath()}) {
        if (auto restricted = makeOwnerOnly(path); !restricted)
            return fail(restricted.error());
    }
    // Deleting key.pem last leaves the private key only inside the protected identity.p12. If the
    // delete fails, fail removes both files and the whole making counts as failed.
    if (::unlink(encoded(keyPath()).constData()) != 0)
        return fail(failure(QStringLiteral("remove"), keyPath()));
    return {};
}

std::expected<PSPTLSIdentity, PSPTransportError> PSPTransportIdentity::load() const
{
    if (auto prepared = prepareFolder(); !prepared)
        return std::unexpected(prepared.error());

    struct stat info;
    // Any existing entry, even a link, skips making, and readWithoutLinks then refuses a link.
    // Errors other than ENOENT are reported rather than treated as absence.
    if (::lstat(encoded(identityPath()).constData(), &info) != 0) {
        if (errno != ENOENT)
            return std::unexpected(failure(QStringLiteral("read"), identityPath()));
        if (auto made = make(); !made)
            return std::unexpected(made.error());
    }

    // The pass phrase is read before the bundle; a failed read of either returns the file-system
    // error unchanged.
    const auto passPhrase = readWithoutLinks(passwordPath());
    if (!passPhrase)
        return std::unexpected(passPhrase.error());
    auto bundle = readWithoutLinks(identityPath());
    if (!bundle)
        return std::unexpected(bundle.error());

    QBuffer device(&*bundle);
    if (!device.open(QIODevice::ReadOnly))
        return std::unexpected(PSPGatewayError::identity());
    PSPTLSIdentity identity;
    // Receives any extra certificates in the bundle; they are not used.
    QList<QSslCertificate> authorities;
    // The pass phrase is the file's text exactly as stored.
    if (!QSslCertificate::importPkcs12(&device, &identity.privateKey, &identity.certificate, &authorities, *passPhrase)
        || identity.privateKey.isNull() || identity.certificate.isNull())
        return std::unexpected(PSPGatewayError::identity());
    return identity;
}

} // namespace pindrel
