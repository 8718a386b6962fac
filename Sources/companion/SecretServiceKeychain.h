#pragma once

#include "companion/Keychain.h"

namespace pindrel {

// The keychain kept by the desktop's Secret Service (GNOME Keyring, KWallet...) through libsecret,
// in its default collection. Items carry the attributes "kind" ("generic-password" or "key"),
// "service" and "account" under the schema "com.pindrel.Keychain"; their data is stored as it is.
// Calls block until the service answers (and, for a locked collection, until the user unlocks it).
class SecretServiceKeychain final : public Keychain {
public:
    // The Secret Service of the session bus, or null when there is no session bus or no service on it.
    static std::shared_ptr<SecretServiceKeychain> connect();

    std::expected<std::optional<QByteArray>, KeychainError> read(const KeychainItemID& item) override;
    std::expected<void, KeychainError> write(const KeychainItemID& item, const QByteArray& data) override;
    std::expected<void, KeychainError> remove(const KeychainItemID& item) override;
    QString storageID() const override { return QStringLiteral("secret-service"); }

private:
    SecretServiceKeychain() = default;
};

} // namespace pindrel
