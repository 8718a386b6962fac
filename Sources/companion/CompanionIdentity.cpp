/*
 * Derives this computer's relay identity from a single P-256 private key kept in the keychain
 * under a tag, creating the key on first use. Each public method fetches the key again through
 * privateKey(), which holds the item's lock while it reads the key and, when none is stored,
 * generates and writes one; no key is cached between calls. publicKeyDER() builds the
 * SubjectPublicKeyInfo from a fixed prefix and the raw point. The Base64 form, the SHA-256 hex
 * fingerprint and the base62 route all come from those bytes, and signBase64() signs a strictly
 * decoded challenge with ECDSA over SHA-256.
 */
#include "companion/CompanionIdentity.h"

#include <QCryptographicHash>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace pindrel {

namespace {

// The DER header of a P-256 SubjectPublicKeyInfo: id-ecPublicKey with the named curve prime256v1,
// then the BIT STRING of the 65-byte uncompressed point.
constexpr unsigned char spkiPrefix[26] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                                          0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// A failed creation reports this fixed status; the cause is not carried further.
constexpr std::int32_t keyCreationStatus = -67671;

// Deleter, so a Key frees the OpenSSL key on every return path.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A private key read from the keychain, when it is a P-256 key.
Key decodeKey(const QByteArray& der)
{
    // d2i advances the pointer it is given, so a separate cursor is passed.
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    Key key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())));
    // Bytes that do not parse as a private key, or a key that is not EC, give null.
    if (!key || !EVP_PKEY_is_a(key.get(), "EC"))
        return nullptr;
    // A failed group query, or any curve other than prime256v1, also gives null.
    char group[64] = {};
    size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1
        || QByteArrayView(group, static_cast<qsizetype>(length)) != "prime256v1")
        return nullptr;
    return key;
}

// The key in PKCS#8 (PrivateKeyInfo) DER, the form kept in the keychain.
std::optional<QByteArray> encodeKey(EVP_PKEY* key)
{
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    if (!info)
        return std::nullopt;
    unsigned char* bytes = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &bytes);
    // The intermediate structure is freed right after it is serialized, before the length is
    // checked.
    PKCS8_PRIV_KEY_INFO_free(info);
    if (length <= 0)
        return std::nullopt;
    QByteArray der(reinterpret_cast<const char*>(bytes), length);
    // The DER buffer holds the private key, so it is wiped before it is freed.
    OPENSSL_clear_free(bytes, static_cast<size_t>(length));
    return der;
}

// Strict standard base64: the RFC 4648 alphabet, "=" padding to a multiple of four, nothing else
// (no white space, no line breaks). "" is zero bytes.
std::optional<QByteArray> decodeStrictBase64(const QString& text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    // Example: "QQ==" has four characters and padding 2, so only "QQ" is checked by the loop, and
    // it decodes to one byte.
    const qsizetype padding = text.endsWith(QLatin1String("==")) ? 2 : text.endsWith(u'=') ? 1 : 0;
    // An "=" anywhere before the trailing padding fails this check.
    for (qsizetype i = 0; i < text.size() - padding; ++i) {
        const char16_t c = text.at(i).unicode();
        const bool valid = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+'
                           || c == u'/';
        if (!valid)
            return std::nullopt;
    }
    // Qt decodes with abort on error; any failure there also rejects the text.
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

} // namespace

// Only the two keychain kinds put their status number into the text.
QString CompanionIdentityError::message() const
{
    switch (kind) {
    case Kind::keyCreation:
        return QStringLiteral("Could not create companion identity (%1).").arg(status);
    case Kind::keyLookup:
        return QStringLiteral("Could not read companion identity (%1).").arg(status);
    case Kind::publicKeyUnavailable:
        return QStringLiteral("Companion public key is unavailable.");
    case Kind::publicKeyEncoding:
        return QStringLiteral("Companion public key could not be encoded.");
    case Kind::signatureFailed:
        return QStringLiteral("Companion challenge signing failed.");
    case Kind::invalidChallenge:
        return QStringLiteral("Relay challenge is invalid.");
    }
    // Gives "" for a value outside the listed kinds.
    return {};
}

// The tag is kept as UTF-8 bytes and turned back into a string for each keychain lookup.
CompanionIdentity::CompanionIdentity(std::shared_ptr<Keychain> keychain, const QString& tag)
    : m_keychain(std::move(keychain))
    , m_tag(tag.toUtf8())
{
}

namespace {

// Finds the key with `tag`, creating it when there is none. Runs under the item's process-wide lock,
// so two callers that both find no key never make two.
std::expected<Key, CompanionIdentityError> privateKey(Keychain& keychain, const QByteArray& tag)
{
    using Kind = CompanionIdentityError::Kind;
    const KeychainItemID item = KeychainItemID::privateKey(QString::fromUtf8(tag));
    // Held until return, so it covers both the read and any write.
    const auto lock = keychain.lockItem(item);

    const auto stored = keychain.read(item);
    // A failed keychain read carries the keychain's own status.
    if (!stored)
        return std::unexpected(CompanionIdentityError{Kind::keyLookup, stored.error().status});
    if (stored->has_value()) {
        Key key = decodeKey(**stored);
        if (!key) // found, but not a usable key: never replaced by a second one
            return std::unexpected(CompanionIdentityError{Kind::keyLookup, KeychainStatus::success});
        return key;
    }

    // A failed generation, a failed encoding and a failed write all report keyCreation with the
    // same fixed status.
    Key key(EVP_EC_gen("P-256"));
    const std::optional<QByteArray> der = key ? encodeKey(key.get()) : std::nullopt;
    // The new key is returned only after it is stored, so later calls find the same key.
    if (!der || !keychain.write(item, *der))
        return std::unexpected(CompanionIdentityError{Kind::keyCreation, keyCreationStatus});
    return key;
}

} // namespace

std::expected<QByteArray, CompanionIdentityError> CompanionIdentity::publicKeyDER() const
{
    using Kind = CompanionIdentityError::Kind;
    // Each call goes through the keychain again and may create the key on first use.
    auto key = privateKey(*m_keychain, m_tag);
    if (!key)
        return std::unexpected(key.error());
    unsigned char point[65];
    size_t length = 0;
    // The first call passes no buffer and only asks for the point's length.
    if (EVP_PKEY_get_octet_string_param(key->get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length) != 1)
        return std::unexpected(CompanionIdentityError{Kind::publicKeyUnavailable});
    // The point must be 65 bytes and start with 0x04, the uncompressed form, because the prefix
    // announces exactly that layout.
    if (length != sizeof point
        || EVP_PKEY_get_octet_string_param(key->get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &length) != 1
        || length != sizeof point || point[0] != 0x04)
        return std::unexpected(CompanionIdentityError{Kind::publicKeyEncoding});
    // The result is the fixed 26-byte prefix followed by the 65-byte point.
    QByteArray spki(reinterpret_cast<const char*>(spkiPrefix), sizeof spkiPrefix);
    spki.append(reinterpret_cast<const char*>(point), sizeof point);
    return spki;
}

std::expected<QString, CompanionIdentityError> CompanionIdentity::publicKeyBase64() const
{
    const auto spki = publicKeyDER();
    if (!spki)
        return std::unexpected(spki.error());
    return QString::fromLatin1(spki->toBase64());
}

std::expected<QString, CompanionIdentityError> CompanionIdentity::workspaceFingerprint() const
{
    const auto spki = publicKeyDER();
    if (!spki)
        return std::unexpected(spki.error());
    // Lower-case hex of the SHA-256 digest: always 64 characters.
    return QString::fromLatin1(QCryptographicHash::hash(*spki, QCryptographicHash::Sha256).toHex());
}

std::expected<QString, CompanionIdentityError> CompanionIdentity::route() const
{
    const auto spki = publicKeyDER();
    if (!spki)
        return std::unexpected(spki.error());
    // A 32-byte digest has at most 43 base62 digits, so the cut below keeps about half of them.
    const QString digits = base62(QCryptographicHash::hash(*spki, QCryptographicHash::Sha256));
    // 22 digits are kept, the most significant ones; a shorter text is padded with "0" on the left.
    const QString kept = digits.size() < 23 ? digits.rightJustified(22, u'0') : digits.left(22);
    // A route is always "pindrel_" followed by 22 characters.
    return QStringLiteral("pindrel_") + kept;
}

std::expected<QString, CompanionIdentityError> CompanionIdentity::signBase64(const QString& challengeBase64) const
{
    using Kind = CompanionIdentityError::Kind;
    // The challenge is checked before the key is touched, so a malformed challenge never creates a
    // key.
    const std::optional<QByteArray> message = decodeStrictBase64(challengeBase64);
    if (!message)
        return std::unexpected(CompanionIdentityError{Kind::invalidChallenge});
    auto key = privateKey(*m_keychain, m_tag);
    if (!key)
        return std::unexpected(key.error());

    const std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    size_t length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(message->constData());
    // The first DigestSign, with no output buffer, gives an upper bound on the signature length.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1
        || EVP_DigestSign(context.get(), nullptr, &length, bytes, static_cast<size_t>(message->size())) != 1)
        return std::unexpected(CompanionIdentityError{Kind::signatureFailed});
    QByteArray signature(static_cast<qsizetype>(length), Qt::Uninitialized);
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes,
                       static_cast<size_t>(message->size()))
        != 1)
        return std::unexpected(CompanionIdentityError{Kind::signatureFailed});
    // The second call sets length to the actual size; a DER ECDSA signature can be shorter than
    // the bound.
    signature.truncate(static_cast<qsizetype>(length));
    return QString::fromLatin1(signature.toBase64());
}

// Writes the bytes, read as one big-endian number, in base62 digits from the most significant one,
// with no leading zeros.
QString CompanionIdentity::base62(const QByteArray& bytes)
{
    static constexpr char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::vector<unsigned char> number(bytes.begin(), bytes.end());
    // Leading zero bytes are dropped; empty or all-zero input leaves nothing to divide and gives
    // "0".
    number.erase(number.begin(), std::find_if(number.begin(), number.end(), [](unsigned char b) { return b != 0; }));
    QString digits;
    // Long division by 62, most significant byte first; each remainder is the next digit, least
    // significant first.
    while (!number.empty()) {
        std::vector<unsigned char> quotient;
        unsigned carry = 0;
        for (const unsigned char byte : number) {
            // Example with bytes 01 00 (256): the first pass gives quotient [4] and remainder 8,
            // the second gives an empty quotient and remainder 4, so the digits "84" are reversed
            // to "48", and 4*62+8 = 256. carry stays below 62*256, so it never overflows.
            carry = carry * 256 + byte;
            const unsigned digit = carry / 62;
            carry %= 62;
            // Leading zero digits of the quotient are skipped, so the number shrinks and the loop
            // ends.
            if (!quotient.empty() || digit != 0)
                quotient.push_back(static_cast<unsigned char>(digit));
        }
        digits.append(QChar::fromLatin1(alphabet[carry]));
        number = std::move(quotient);
    }
    if (digits.isEmpty())
        return QStringLiteral("0");
    std::reverse(digits.begin(), digits.end());
    return digits;
}

} // namespace pindrel
