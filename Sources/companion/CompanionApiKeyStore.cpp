/*
 * Issues, checks and revokes API keys for companion HTTP requests. It keeps only SHA-256 hashes of
 * the keys, as a JSON array of records in one keychain item. Every public operation holds the
 * keychain's lock on that item and goes through recordsLocked. recordsLocked decodes the records
 * and first turns a prefixed key stored as plain text under the legacy item into a record, then
 * deletes that item. create returns a new random token exactly once, and verify hashes the token
 * from the request headers and compares it with every stored hash.
 */
#include "companion/CompanionApiKeyStore.h"

#include "companion/SecretText.h"
#include "platform/SecureRandom.h"
#include "platform/Utf8.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace pindrel {

// One issued key: hash is hashString of the whole token and id is its first idLength characters,
// so the token itself is never stored.
struct CompanionApiKeyStore::Record {
    QString id;
    QString hash;
    double createdAt = 0; // seconds since 1970, with fraction
};

namespace {

// How many fresh tokens create draws before failing when each one's id collides with an existing
// record.
constexpr int mintAttempts = 4;
constexpr qsizetype idLength = 16;
// Bounds on a candidate's length as graphemeCountUpTo counts it, checked before any keychain
// access.
constexpr qsizetype minimumKeyLength = 20;
constexpr qsizetype maximumKeyLength = 200;

CompanionApiKeyError keychainError(const KeychainError& error)
{
    // Keeps only the keychain status, which message shows in parentheses.
    return {CompanionApiKeyError::Kind::keychain, error.status};
}

// The credentials of "Bearer <credentials>": the value split once at the first blank after the scheme
// word (leading blanks skipped), the scheme compared in any letter case.
std::optional<QString> bearerCredentials(const QString& value)
{
    // Only the space character counts as a blank here; a tab is treated as part of the scheme.
    qsizetype start = 0;
    while (start < value.size() && value.at(start) == u' ')
        ++start;
    const qsizetype blank = value.indexOf(u' ', start);
    // Gives nothing when the value is only spaces or has no blank after the scheme, so "Bearer"
    // alone fails here.
    if (start == value.size() || blank < 0)
        return std::nullopt;
    const QString scheme = value.mid(start, blank - start);
    const QString rest = value.mid(blank + 1);
    // Example: "  bearer abc def" gives start 2, blank 8, scheme "bearer" and rest "abc def".
    // "Bearer " fails because rest is empty.
    if (rest.isEmpty() || scheme.compare(QLatin1StringView("Bearer"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    return rest;
}

} // namespace

// Only keychain errors carry a status number into the text.
QString CompanionApiKeyError::message() const
{
    switch (kind) {
    case Kind::keychain:
        return QStringLiteral("Could not access O-Vrane credentials in Keychain (%1).").arg(status);
    case Kind::randomGeneration:
        return QStringLiteral("Could not create a secure O-Vrane credential.");
    case Kind::encoding:
        return QStringLiteral("Could not encode O-Vrane credential metadata.");
    }
    return {};
}

// A null clock falls back to the system wall clock. Both items use the same service and differ
// only by account.
CompanionApiKeyStore::CompanionApiKeyStore(std::shared_ptr<Keychain> keychain, std::shared_ptr<WallClock> clock, QString service,
                                           QString recordsAccount, QString legacyAccount)
    : m_keychain(std::move(keychain))
    , m_clock(clock ? std::move(clock) : WallClock::system())
    , m_recordsItem(KeychainItemID::genericPassword(service, recordsAccount))
    , m_legacyItem(KeychainItemID::genericPassword(service, legacyAccount))
{
}

// Hashes the UTF-8 bytes with SHA-256 and encodes the digest as base64url. This text is what
// records store and what every comparison uses.
QString CompanionApiKeyStore::hashString(const QString& text)
{
    return base64URL(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256));
}

std::optional<QString> CompanionApiKeyStore::candidateToken(const Headers& headers)
{
    // x-api-key wins. authorization is consulted only when x-api-key is absent, and then only its
    // Bearer credentials count.
    std::optional<QString> raw = CompanionHTTPRequest::header(headers, QStringLiteral("x-api-key"));
    if (!raw) {
        if (const auto authorization = CompanionHTTPRequest::header(headers, QStringLiteral("authorization")))
            raw = bearerCredentials(*authorization);
    }
    if (!raw)
        return std::nullopt;
    // The token is trimmed before the prefix and length checks, and the hash is taken of the
    // trimmed form.
    const QString candidate = raw->trimmed();
    if (!candidate.startsWith(QLatin1StringView(keyPrefix)))
        return std::nullopt;
    const qsizetype length = graphemeCountUpTo(candidate, maximumKeyLength);
    if (length < minimumKeyLength || length > maximumKeyLength)
        return std::nullopt;
    return candidate;
}

double CompanionApiKeyStore::nowSeconds() const
{
    const auto now = m_clock->now();
    // Seconds since the clock's epoch as a double with the fraction kept; this becomes a record's
    // createdAt.
    return std::chrono::duration<double>(now.time_since_epoch()).count();
}

std::expected<std::optional<QString>, CompanionApiKeyError> CompanionApiKeyStore::readString(const KeychainItemID& item) const
{
    const auto data = m_keychain->read(item);
    if (!data)
        return std::unexpected(keychainError(data.error()));
    // An absent item is success with no text, which is distinct from a keychain failure. Present
    // bytes are decoded as strict UTF-8 with any leading byte order mark dropped.
    if (!data->has_value())
        return std::optional<QString>();
    return strictUtf8(**data, LeadingBom::dropped);
}

std::expected<std::vector<CompanionApiKeyStore::Record>, CompanionApiKeyError>
CompanionApiKeyStore::decodeRecords(const QByteArray& data) const
{
    const CompanionApiKeyError encoding{CompanionApiKeyError::Kind::encoding};
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    // Anything other than a well-formed JSON array is an encoding error.
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::unexpected(encoding);
    std::vector<Record> records;
    for (const QJsonValue& value : document.array()) {
        const QJsonObject object = value.toObject();
        const QJsonValue id = object.value(QLatin1StringView("id"));
        const QJsonValue hash = object.value(QLatin1StringView("hash"));
        const QJsonValue createdAt = object.value(QLatin1StringView("createdAt"));
        // One malformed entry makes the whole list an encoding error instead of being skipped, and
        // createdAt must be a JSON number.
        if (!value.isObject() || !id.isString() || !hash.isString() || !createdAt.isDouble())
            return std::unexpected(encoding);
        records.push_back({id.toString(), hash.toString(), createdAt.toDouble()});
    }
    return records;
}

// Overwrites the records item with the complete list, so a record left out is deleted. Every
// caller holds the lock on the records item.
std::expected<void, CompanionApiKeyError> CompanionApiKeyStore::saveRecordsLocked(const std::vector<Record>& records) const
{
    QJsonArray array;
    for (const Record& record : records) {
        array.append(QJsonObject{{QStringLiteral("id"), record.id},
                                 {QStringLiteral("hash"), record.hash},
                                 {QStringLiteral("createdAt"), record.createdAt}});
    }
    if (auto saved = m_keychain->write(m_recordsItem, QJsonDocument(array).toJson(QJsonDocument::Compact)); !saved)
        return std::unexpected(keychainError(saved.error()));
    return {};
}

// Used when records already exist. It adds a record for a prefixed legacy key unless that key's
// hash is already stored, then deletes the legacy item. A legacy value without the prefix stays
// where it is.
std::expected<void, CompanionApiKeyError> CompanionApiKeyStore::migrateLegacyLocked(const std::vector<Record>& records) const
{
    const auto legacy = readString(m_legacyItem);
    if (!legacy)
        return std::unexpected(legacy.error());
    if (!legacy->has_value() || !(*legacy)->startsWith(QLatin1StringView(keyPrefix)))
        return {};
    const QString hash = hashString(**legacy);
    const bool known = std::any_of(records.begin(), records.end(),
                                   [&](const Record& record) { return constantTimeEqual(record.hash, hash); });
    if (!known) {
        std::vector<Record> updated = records;
        updated.push_back({hash.left(idLength), hash, nowSeconds()});
        // If the save fails, the method returns before the removal, so the legacy key survives and
        // the next read tries again.
        if (auto saved = saveRecordsLocked(updated); !saved)
            return saved;
    }
    // The item is removed even when its key was already recorded, so later reads find nothing to
    // migrate.
    if (auto removed = m_keychain->remove(m_legacyItem); !removed)
        return std::unexpected(keychainError(removed.error()));
    return {};
}

std::expected<std::vector<CompanionApiKeyStore::Record>, CompanionApiKeyError> CompanionApiKeyStore::recordsLocked() const
{
    const auto stored = m_keychain->read(m_recordsItem);
    if (!stored)
        return std::unexpected(keychainError(stored.error()));

    if (!stored->has_value()) {
        // No records yet: a plain key of an older version becomes the first record. A legacy text
        // without the prefix is never a key and stays where it is.
        const auto legacy = readString(m_legacyItem);
        if (!legacy)
            return std::unexpected(legacy.error());
        if (!legacy->has_value() || !(*legacy)->startsWith(QLatin1StringView(keyPrefix)))
            return std::vector<Record>();
        const QString hash = hashString(**legacy);
        // The migrated record gets its id the same way as a created key. Its createdAt is the
        // migration time, not the moment the key was first issued.
        const std::vector<Record> records{{hash.left(idLength), hash, nowSeconds()}};
        // Saving comes before removal: if saving fails, the plain key is still in place for the
        // next call.
        if (auto saved = saveRecordsLocked(records); !saved)
            return std::unexpected(saved.error());
        if (auto removed = m_keychain->remove(m_legacyItem); !removed)
            return std::unexpected(keychainError(removed.error()));
        return records;
    }

    // Records that fail to decode are returned as that error, and no migration is attempted.
    auto records = decodeRecords(**stored);
    if (!records)
        return records;
    if (auto migrated = migrateLegacyLocked(*records); !migrated)
        return std::unexpected(migrated.error());
    // Reads the item again so the result includes a record that migration may have added. If the
    // item is gone by then, the records decoded before migration are returned.
    const auto reread = m_keychain->read(m_recordsItem);
    if (!reread)
        return std::unexpected(keychainError(reread.error()));
    if (!reread->has_value())
        return records;
    return decodeRecords(**reread);
}

std::expected<CreatedCompanionApiKey, CompanionApiKeyError> CompanionApiKeyStore::create()
{
    // The lock covers the whole read, mint and save sequence on the records item.
    const auto lock = m_keychain->lockItem(m_recordsItem);
    auto records = recordsLocked();
    if (!records)
        return std::unexpected(records.error());
    for (int attempt = 0; attempt < mintAttempts; ++attempt) {
        // 32 secure random bytes in base64url after keyPrefix. Only the hash of this token is
        // kept.
        const QString token = QLatin1StringView(keyPrefix) + base64URL(secureRandomBytes(32));
        const QString hash = hashString(token);
        const QString id = hash.left(idLength);
        // A token whose id matches an existing record is thrown away and another is drawn; after
        // mintAttempts collisions the call fails as randomGeneration.
        if (std::any_of(records->begin(), records->end(), [&](const Record& record) { return record.id == id; }))
            continue;
        records->push_back({id, hash, nowSeconds()});
        if (auto saved = saveRecordsLocked(*records); !saved)
            return std::unexpected(saved.error());
        // The plain token leaves the store only through this return value; keyIDs and later reads
        // see only its id.
        return CreatedCompanionApiKey{id, token};
    }
    return std::unexpected(CompanionApiKeyError{CompanionApiKeyError::Kind::randomGeneration});
}

QStringList CompanionApiKeyStore::keyIDs() const
{
    // The lock is released before sorting. A read failure gives an empty list, the same as having
    // no keys.
    std::vector<Record> records;
    {
        const auto lock = m_keychain->lockItem(m_recordsItem);
        auto stored = recordsLocked();
        if (!stored)
            return {};
        records = std::move(*stored);
    }
    // Newest first; the sort is stable, so equal times keep their stored order. For example,
    // records created at 100, 300 and 200 come out as 300, 200, 100.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.createdAt > b.createdAt; });
    QStringList ids;
    for (const Record& record : records)
        ids.append(record.id);
    return ids;
}

QString CompanionApiKeyStore::latestKeyID() const
{
    const QStringList ids = keyIDs();
    // Empty when there are no keys or the records could not be read.
    return ids.isEmpty() ? QString() : ids.first();
}

bool CompanionApiKeyStore::verify(const Headers& headers) const
{
    const std::optional<QString> candidate = candidateToken(headers);
    if (!candidate)
        return false;
    // The token is hashed before the lock is taken. Any keychain or decoding failure makes
    // verification fail instead of reporting an error.
    const QString hash = hashString(*candidate);
    const auto lock = m_keychain->lockItem(m_recordsItem);
    const auto records = recordsLocked();
    if (!records)
        return false;
    return std::any_of(records->begin(), records->end(),
                       [&](const Record& record) { return constantTimeEqual(record.hash, hash); });
}

std::expected<void, CompanionApiKeyError> CompanionApiKeyStore::revoke(const QString& id)
{
    const auto lock = m_keychain->lockItem(m_recordsItem);
    auto records = recordsLocked();
    if (!records)
        return std::unexpected(records.error());
    // Removes every record with that id. An unknown id still rewrites the unchanged list and
    // succeeds.
    std::erase_if(*records, [&](const Record& record) { return record.id == id; });
    return saveRecordsLocked(*records);
}

std::expected<void, CompanionApiKeyError> CompanionApiKeyStore::revokeAll()
{
    const auto lock = m_keychain->lockItem(m_recordsItem);
    // Writes an empty array without reading first, so even undecodable records are replaced. A
    // legacy item that is still present is untouched and gets migrated on the next read.
    return saveRecordsLocked({});
}

} // namespace pindrel
