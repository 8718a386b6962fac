#pragma once

#include "companion/Keychain.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <expected>
#include <memory>

namespace pindrel {

struct CompanionIdentityError {
    enum class Kind { keyCreation, keyLookup, publicKeyUnavailable, publicKeyEncoding, signatureFailed, invalidChallenge };

    Kind kind = Kind::keyLookup;
    std::int32_t status = 0; // the keychain status, for keyCreation and keyLookup

    // The user-facing text ("Could not read companion identity (-36).").
    QString message() const;
    bool operator==(const CompanionIdentityError&) const = default;
};

// This computer's long-lived device identity: one P-256 key pair kept in the keychain under an
// application tag, created the first time it is needed and never rotated. From it come the relay route
// id ("pindrel_" and 22 base-62 characters), the public key as a DER SubjectPublicKeyInfo (91 bytes) and
// DER ECDSA-SHA256 signatures. The object keeps nothing but its tag: every call reads the keychain
// (creating the key when it is missing), so identities with the same tag on the same keychain always
// address the same key. Callable from any thread; looking the key up or creating it is atomic across
// the process, so exactly one key exists per tag.
class CompanionIdentity {
public:
    static constexpr const char* defaultTag = "com.pindrel.macos.relay-identity.v1";

    explicit CompanionIdentity(std::shared_ptr<Keychain> keychain, const QString& tag = QString::fromLatin1(defaultTag));

    // "pindrel_" followed by the first 22 base-62 digits of the SHA-256 of the public key.
    std::expected<QString, CompanionIdentityError> route() const;
    // The SubjectPublicKeyInfo, always 91 bytes: the P-256 header and the uncompressed point.
    std::expected<QByteArray, CompanionIdentityError> publicKeyDER() const;
    // The SubjectPublicKeyInfo in standard base64 (124 characters).
    std::expected<QString, CompanionIdentityError> publicKeyBase64() const;
    // Signs the bytes that `challengeBase64` (strict standard base64; "" is zero bytes) decodes to and
    // returns the DER ECDSA-SHA256 signature in standard base64. Any bytes are signed: callers that
    // must not sign some texts check before they ask.
    std::expected<QString, CompanionIdentityError> signBase64(const QString& challengeBase64) const;
    // The SHA-256 of the SubjectPublicKeyInfo as 64 lower-case hexadecimal digits.
    std::expected<QString, CompanionIdentityError> workspaceFingerprint() const;

    const QByteArray& tag() const { return m_tag; }

    // `bytes` as one big-endian number in base 62 (0-9, A-Z, a-z), most significant digit first;
    // "0" for no bytes or only zero bytes.
    static QString base62(const QByteArray& bytes);

private:
    std::shared_ptr<Keychain> m_keychain;
    QByteArray m_tag;
};

} // namespace pindrel
