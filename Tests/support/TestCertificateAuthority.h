#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace pindrel::test {

// A certificate authority of a test, made with the openssl command in a folder of the test, and the
// server certificates it signs. Peers of the tests serve TLS with these; the code under test trusts
// the authority through its extra-authorities setting, never by switching checks off.
class TestCertificateAuthority {
public:
    struct Server {
        QString certificateFile; // PEM
        QString keyFile;         // PEM, unencrypted
    };

    // A new P-256 authority in `folder`; nothing when openssl failed (a test failure is added).
    static std::optional<TestCertificateAuthority> make(const QString& folder);

    // The authority's certificate (PEM).
    const QString& certificateFile() const { return m_certificate; }

    // A server certificate for the subject alternative names `names` ("IP:127.0.0.1",
    // "DNS:localhost"), signed by this authority, or self-signed when `selfSigned`.
    std::optional<Server> issue(const QString& name, const QStringList& names, bool selfSigned = false) const;

private:
    QString m_folder;
    QString m_certificate;
    QString m_key;
};

} // namespace pindrel::test
