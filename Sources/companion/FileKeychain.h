#pragma once

#include "companion/Keychain.h"

namespace pindrel {

// A keychain kept as files: one owner-only (0600) file per item in an owner-only (0700) folder, named
// by the SHA-256 of the item's kind, service and account, holding the item's data as it is. Files are
// replaced atomically and are never readable by others, not even while being written. For machines
// without a Secret Service, and for tests.
class FileKeychain final : public Keychain {
public:
    // `folder` is created (0700) on the first write.
    explicit FileKeychain(QString folder);

    std::expected<std::optional<QByteArray>, KeychainError> read(const KeychainItemID& item) override;
    std::expected<void, KeychainError> write(const KeychainItemID& item, const QByteArray& data) override;
    std::expected<void, KeychainError> remove(const KeychainItemID& item) override;
    QString storageID() const override;

    const QString& folder() const { return m_folder; }
    // The file that holds `item` (which may not exist).
    QString itemPath(const KeychainItemID& item) const;

private:
    QString m_folder;
};

} // namespace pindrel
