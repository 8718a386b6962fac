#include "companion/Keychain.h"

#include "companion/FileKeychain.h"
#include "companion/SecretServiceKeychain.h"

#include <QDir>

#include <map>
#include <tuple>

namespace pindrel {

namespace {

using ItemKey = std::tuple<QString, int, QString, QString>;

// Locks live for the whole process: there are a handful of items, and a lock that outlived its last
// user could otherwise be handed to two users as two different mutexes.
std::mutex& itemMutex(const ItemKey& key)
{
    static std::mutex registryMutex;
    static std::map<ItemKey, std::unique_ptr<std::mutex>> registry;
    const std::lock_guard guard(registryMutex);
    auto& slot = registry[key];
    if (!slot)
        slot = std::make_unique<std::mutex>();
    return *slot;
}

} // namespace

std::unique_lock<std::mutex> Keychain::lockItem(const KeychainItemID& item) const
{
    return std::unique_lock(itemMutex({storageID(), static_cast<int>(item.kind), item.service, item.account}));
}

std::shared_ptr<Keychain> openDefaultKeychain(const QString& supportFolder)
{
    if (auto service = SecretServiceKeychain::connect())
        return service;
    return std::make_shared<FileKeychain>(QDir(supportFolder).filePath(QStringLiteral("keychain")));
}

} // namespace pindrel
