#pragma once

#include "companion/CompanionHTTPRequest.h"
#include "companion/Keychain.h"
#include "platform/Clock.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pindrel {

// A key just made by CompanionApiKeyStore::create(): the only place its whole text ever exists.
struct CreatedCompanionApiKey {
    QString id;    // the first 16 characters of the key's hash; names the key in lists
    QString token; // the key itself, 46 characters; shown or copied once, never stored
};

struct CompanionApiKeyError {
    enum class Kind { keychain, randomGeneration, encoding };

    Kind kind = Kind::keychain;
    std::int32_t status = 0; // the keychain status, for `keychain`

    QString message() const;
    bool operator==(const CompanionApiKeyError&) const = default;
};

// Issues and verifies the API keys with which remote clients reach this computer. A key is the prefix
// "ov_" followed by the base64url text of 32 random bytes; the store keeps only the base64url SHA-256
// of each key, as a JSON list of {"id", "hash", "createdAt"} records in one keychain item, and judges a
// presented key by hashing it and comparing the hash with the stored ones in constant time. It also
// takes over the one plain key that older versions kept in a second item, and deletes that item.
//
// Nothing is cached: every call reads the keychain, so a key made through one store is seen by every
// other store on the same keychain at its next call. Every operation that reads the records holds the
// records item's process-wide lock (Keychain::lockItem) for its whole read-change-write, so stores on
// the same keychain never lose each other's records. Callable from any thread.
class CompanionApiKeyStore {
public:
    using Headers = CompanionHTTPHeaders;

    static constexpr const char* keyPrefix = "ov_";
    static constexpr const char* defaultService = "com.pindrel.macos.ovrane";
    static constexpr const char* defaultRecordsAccount = "api-key-hashes-v2";
    static constexpr const char* defaultLegacyAccount = "default-api-key";

    // `clock` stamps new records (null: the system's calendar).
    explicit CompanionApiKeyStore(std::shared_ptr<Keychain> keychain, std::shared_ptr<WallClock> clock = {},
                                  QString service = QString::fromLatin1(defaultService),
                                  QString recordsAccount = QString::fromLatin1(defaultRecordsAccount),
                                  QString legacyAccount = QString::fromLatin1(defaultLegacyAccount));

    // Mints, records and returns a new key.
    std::expected<CreatedCompanionApiKey, CompanionApiKeyError> create();
    // The ids of all stored keys, newest first; empty on any failure.
    QStringList keyIDs() const;
    // The newest key's id, or "".
    QString latestKeyID() const;
    // Whether the request headers carry a stored key: the "x-api-key" header when there is one (any
    // letter case), else an "Authorization: Bearer <key>" header. Never fails: a missing or malformed
    // key and every keychain failure answer false. A malformed candidate costs no keychain read.
    bool verify(const Headers& headers) const;
    // Removes the record with `id` (none removed is not an error).
    std::expected<void, CompanionApiKeyError> revoke(const QString& id);
    // Removes every record, leaving an empty list.
    std::expected<void, CompanionApiKeyError> revokeAll();

    // The base64url SHA-256 of the text's UTF-8 bytes, 43 characters.
    static QString hashString(const QString& text);
    // The key a request presents, trimmed, when it is well formed (prefix, 20 to 200 characters).
    static std::optional<QString> candidateToken(const Headers& headers);

private:
    struct Record;

    std::expected<std::vector<Record>, CompanionApiKeyError> recordsLocked() const;
    std::expected<std::vector<Record>, CompanionApiKeyError> decodeRecords(const QByteArray& data) const;
    std::expected<void, CompanionApiKeyError> migrateLegacyLocked(const std::vector<Record>& records) const;
    std::expected<void, CompanionApiKeyError> saveRecordsLocked(const std::vector<Record>& records) const;
    std::expected<std::optional<QString>, CompanionApiKeyError> readString(const KeychainItemID& item) const;
    double nowSeconds() const;

    std::shared_ptr<Keychain> m_keychain;
    std::shared_ptr<WallClock> m_clock;
    KeychainItemID m_recordsItem;
    KeychainItemID m_legacyItem;
};

} // namespace pindrel
