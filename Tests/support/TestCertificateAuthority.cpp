/*
 * A test certificate authority and its server certificates are made by running the openssl
 * command. A helper runs each command and turns a failed start or a nonzero exit into a test
 * failure that carries openssl's output. make creates the folder and a self-signed CA key and
 * certificate. issue writes an extensions file, then a key and a signing request, and signs the
 * request with the authority or with its own key. Every file sits in the authority's folder, named
 * after `name`, so issuing the same name twice overwrites the earlier files.
 */
#include "support/TestCertificateAuthority.h"

#include "platform/Subprocess.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

namespace pindrel::test {

namespace {

bool openssl(const QStringList& arguments)
{
    SubprocessSpec spec;
    spec.executable = "openssl";
    for (const QString& argument : arguments)
        spec.arguments.push_back(argument.toStdString());
    // Merging stderr lets the failure message show openssl's own diagnostics.
    spec.mergeStderrIntoStdout = true;
    auto process = Subprocess::spawn(spec);
    if (!process) {
        ADD_FAILURE() << "openssl: " << process.error().message().toStdString();
        return false;
    }
    // The output is read to its end before waiting, so a child that fills the pipe cannot block
    // while the parent waits for it to exit.
    const std::string output = Subprocess::readAll((*process)->stdoutFd());
    const ExitStatus status = (*process)->wait();
    if (!status.success())
        ADD_FAILURE() << "openssl " << arguments.join(u' ').toStdString() << ": " << output;
    return status.success();
}

} // namespace

std::optional<TestCertificateAuthority> TestCertificateAuthority::make(const QString& folder)
{
    if (!QDir().mkpath(folder))
        return std::nullopt;
    TestCertificateAuthority authority;
    authority.m_folder = folder;
    authority.m_certificate = folder + QStringLiteral("/ca.pem");
    authority.m_key = folder + QStringLiteral("/ca.key");
    // A P-256 key with no passphrase, a certificate valid for two days, and critical CA and
    // key-signing constraints that let it sign the server certificates.
    if (!openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  authority.m_key, "-out", authority.m_certificate, "-days", "2", "-subj", "/CN=Pindrel Test Authority",
                  "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}))
        return std::nullopt;
    return authority;
}

std::optional<TestCertificateAuthority::Server> TestCertificateAuthority::issue(const QString& name, const QStringList& names,
                                                                               bool selfSigned) const
{
    // For a name of "peer", the files are <folder>/peer.pem, peer.key, peer.csr and peer.ext.
    Server server{m_folder + u'/' + name + QStringLiteral(".pem"), m_folder + u'/' + name + QStringLiteral(".key")};
    const QString request = m_folder + u'/' + name + QStringLiteral(".csr");
    const QString extensions = m_folder + u'/' + name + QStringLiteral(".ext");
    QFile file(extensions);
    if (!file.open(QIODevice::WriteOnly))
        return std::nullopt;
    file.write(("subjectAltName=" + names.join(u',') + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n").toUtf8());
    file.close();
    if (!openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", server.keyFile,
                  "-out", request, "-subj", "/CN=" + name}))
        return std::nullopt;
    QStringList signing{"x509", "-req", "-in", request, "-out", server.certificateFile, "-days", "2", "-extfile", extensions};
    // A self-signed server certificate names itself as issuer, so a client that trusts only the
    // authority rejects it.
    if (selfSigned)
        signing << "-key" << server.keyFile;
    else
        signing << "-CA" << m_certificate << "-CAkey" << m_key << "-CAcreateserial";
    if (!openssl(signing))
        return std::nullopt;
    return server;
}

} // namespace pindrel::test
