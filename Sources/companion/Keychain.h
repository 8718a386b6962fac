#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

namespace pindrel {

// Result codes of keychain operations. They follow the classic keychain numbering, so a code shown in
// a message ("Could not access ... in Keychain (-36).") means the same whichever store produced it.
namespace KeychainStatus {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t ioFailure = -36;            // the store could not be read or written
inline constexpr std::int32_t notAvailable = -25291;      // no keychain service could be reached
inline constexpr std::int32_t interactionNotAllowed = -25308; // the store is locked and stays locked
inline constexpr std::int32_t itemNotFound = -25300;      // told apart from every other failure
inline constexpr std::int32_t decodeFailure = -26275;     // an item's data has an unexpected form
} // namespace KeychainStatus

struct KeychainError {
    std::int32_t status = KeychainStatus::ioFailure;
    bool operator==(const KeychainError&) const = default;
};

// Names one keychain item. Two kinds exist: generic passwords, addressed by service and account, and
// private keys, addressed by their application tag.
struct KeychainItemID {
    enum class Kind { genericPassword, privateKey };

    Kind kind = Kind::genericPassword;
    QString service; // empty for private keys
    QString account; // the application tag for private keys

    static KeychainItemID genericPassword(const QString& service, const QString& account)
    {
        return {Kind::genericPassword, service, account};
    }
    static KeychainItemID privateKey(const QString& tag) { return {Kind::privateKey, QString(), tag}; }

    bool operator==(const KeychainItemID&) const = default;
};

// A store of secret items that lives on this device only and survives restarts: the user's Secret
// Service where the session bus offers one, otherwise an owner-only file store in the support folder.
// Operations may be called from any thread; each one is a whole read, replacement or deletion of one
// item. Callers that read, change and write an item back hold that item's lock (`lockItem`) around the
// whole sequence.
class Keychain {
public:
    virtual ~Keychain() = default;

    // The item's data; nullopt when there is no such item. Any other failure is an error.
    virtual std::expected<std::optional<QByteArray>, KeychainError> read(const KeychainItemID& item) = 0;
    // Replaces the item's data, adding the item when it does not exist.
    virtual std::expected<void, KeychainError> write(const KeychainItemID& item, const QByteArray& data) = 0;
    // Deletes the item; an absent item is not an error.
    virtual std::expected<void, KeychainError> remove(const KeychainItemID& item) = 0;

    // Names the storage behind this object ("secret-service", or the file store's folder), so that
    // every object on the same storage shares one lock per item.
    virtual QString storageID() const = 0;

    // The process-wide lock of one item of this storage: every keychain object on the same storage,
    // and so every store or identity built on them, serialises on it. Not recursive.
    std::unique_lock<std::mutex> lockItem(const KeychainItemID& item) const;
};

// The keychain of the running program: the Secret Service when the session bus offers one, else the
// file store in "keychain" under `supportFolder`.
std::shared_ptr<Keychain> openDefaultKeychain(const QString& supportFolder);

} // namespace pindrel
