#pragma once

#include "psp/PSPGatewayError.h"

#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>

#include <expected>

namespace pindrel {

// The gateway's TLS identity: its private key and its self-signed certificate.
struct PSPTLSIdentity {
    QSslCertificate certificate;
    QSslKey privateKey;
};

// Keeps the gateway's TLS identity in one owner-only folder: a self-signed certificate that is its
// own authority ("host-ca.pem", the file handhelds are given to trust the gateway), the PKCS#12 file
// with key and certificate ("identity.p12") and its random pass phrase ("password"). The first load
// makes them with the `openssl` tool; every later load only reads them back.
//
// Every file in the folder is owner-only from its creation, links in it are never followed, and a
// making that fails leaves no private key and no PKCS#12 file behind. Loading runs on the caller's
// thread and blocks while the tool runs (an RSA key: a fraction of a second to a few seconds).
class PSPTransportIdentity {
public:
    // The name in the certificate (common name and DNS alternative name); clients reach the gateway
    // under it.
    static QString gatewayHostName() { return QStringLiteral("pindrel.local"); }
    static QString defaultTool() { return QStringLiteral("/usr/bin/openssl"); }

    // `folder` is "psp/tls" under the support folder; `tool` the openssl program to run.
    explicit PSPTransportIdentity(QString folder, QString tool = defaultTool());

    const QString& folder() const { return m_folder; }
    QString certificatePath() const;
    QString identityPath() const;
    QString passwordPath() const;
    QString keyPath() const;

    // Makes the identity when "identity.p12" is absent, then reads and imports it. Errors: the
    // gateway's `identity` when a tool run fails or the import yields no key and certificate (a wrong
    // pass phrase, a damaged file); otherwise the file system's or the launcher's own error.
    std::expected<PSPTLSIdentity, PSPTransportError> load() const;

private:
    std::expected<void, PSPTransportError> prepareFolder() const;
    std::expected<void, PSPTransportError> make() const;
    std::expected<void, PSPTransportError> invoke(const QStringList& arguments) const;

    QString m_folder;
    QString m_tool;
};

} // namespace pindrel
