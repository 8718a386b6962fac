/*
 * Stores keychain items in the desktop Secret Service through libsecret's synchronous calls.
 * attributesOf turns an item into its kind/service/account attribute table, and read, write and
 * remove hand that table to libsecret's lookup, store and clear calls under one fixed schema. Each
 * GError is held by a unique_ptr, so it is freed on every return path, and errorOf maps it to a
 * KeychainStatus. The object keeps no state of its own; connect only checks that a session can be
 * opened before creating one.
 */
#include "companion/SecretServiceKeychain.h"

#include <libsecret/secret.h>

#include <memory>

namespace pindrel {

namespace {

// Built once, on first call. The entry with a null name ends the attribute list, and the trailing
// zeros fill SecretSchema's reserved fields.
const SecretSchema* schema()
{
    static const SecretSchema value = {
        "com.pindrel.Keychain",
        SECRET_SCHEMA_NONE,
        {
            {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

// Deleters that let unique_ptr release the GLib and libsecret objects when they go out of scope,
// however the function returns.
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;

// The attribute table that names `item`; it owns copies of its strings.
Attributes attributesOf(const KeychainItemID& item)
{
    // The table frees both keys and values with g_free, so each insert hands it g_strdup copies.
    // The UTF-8 QByteArray is a temporary, and its bytes must be copied before the statement ends.
    Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    auto insert = [&](const char* name, const QString& value) {
        g_hash_table_insert(table.get(), g_strdup(name), g_strdup(value.toUtf8().constData()));
    };
    // Any kind other than privateKey is stored as "generic-password".
    insert("kind", item.kind == KeychainItemID::Kind::privateKey ? QStringLiteral("key") : QStringLiteral("generic-password"));
    insert("service", item.service);
    insert("account", item.account);
    return table;
}

// A locked collection maps to interactionNotAllowed, and a missing bus name or service maps to
// notAvailable. Every other error maps to ioFailure, and so does a null error.
KeychainError errorOf(const GError* error)
{
    if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        return {KeychainStatus::interactionNotAllowed};
    if (error && error->domain == G_DBUS_ERROR
        && (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER))
        return {KeychainStatus::notAvailable};
    return {KeychainStatus::ioFailure};
}

} // namespace

std::shared_ptr<SecretServiceKeychain> SecretServiceKeychain::connect()
{
    // Opening a session is a round trip to the service: it fails when there is no bus or no service.
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    // Held only so that it is freed. The caller learns of a failure from the null result, not from
    // its reason.
    const Error error(raw);
    if (!service)
        return nullptr;
    // The service reference served only to prove the service answers, so it is released at once.
    g_object_unref(service);
    // The constructor is private, so std::make_shared cannot reach it, and the object is created
    // here with new.
    return std::shared_ptr<SecretServiceKeychain>(new SecretServiceKeychain);
}

std::expected<std::optional<QByteArray>, KeychainError> SecretServiceKeychain::read(const KeychainItemID& item)
{
    const Attributes attributes = attributesOf(item);
    GError* raw = nullptr;
    const std::unique_ptr<SecretValue, ValueUnref> value(
        secret_password_lookupv_binary_sync(schema(), attributes.get(), nullptr, &raw));
    const Error error(raw);
    if (error)
        return std::unexpected(errorOf(error.get()));
    // No error and no value means nothing is stored under these attributes. That is a success with
    // an empty optional, not an error.
    if (!value)
        return std::optional<QByteArray>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // The bytes are copied into the QByteArray before the SecretValue is unreferenced at the end
    // of the scope.
    return std::optional<QByteArray>(QByteArray(bytes, static_cast<qsizetype>(length)));
}

std::expected<void, KeychainError> SecretServiceKeychain::write(const KeychainItemID& item, const QByteArray& data)
{
    const Attributes attributes = attributesOf(item);
    // The label is only what the keyring shows; items are found by their attributes. For example,
    // service "api" and account "alice" give "Pindrel: api alice", and an empty service gives
    // "Pindrel: alice".
    const QByteArray label = (QStringLiteral("Pindrel: ")
                              + (item.service.isEmpty() ? item.account : item.service + u' ' + item.account))
                                 .toUtf8();
    const std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(data.constData(), data.size(), "application/octet-stream"));
    GError* raw = nullptr;
    // Storing replaces an item with the same attributes.
    const bool stored = secret_password_storev_binary_sync(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                           label.constData(), value.get(), nullptr, &raw);
    const Error error(raw);
    // A false result without a GError reaches errorOf as null and is reported as ioFailure.
    if (!stored || error)
        return std::unexpected(errorOf(error.get()));
    return {};
}

// Removing an item that does not exist counts as success, so remove may be called more than once.
std::expected<void, KeychainError> SecretServiceKeychain::remove(const KeychainItemID& item)
{
    const Attributes attributes = attributesOf(item);
    GError* raw = nullptr;
    secret_password_clearv_sync(schema(), attributes.get(), nullptr, &raw); // false without error: nothing to remove
    const Error error(raw);
    if (error)
        return std::unexpected(errorOf(error.get()));
    return {};
}

} // namespace pindrel
