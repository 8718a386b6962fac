/*
 * Converts the signed-in account to and from its JSON object form.
 */
#include "companion/CompanionAccount.h"

namespace pindrel {

QJsonObject CompanionAccount::toJSON() const
{
    return {{QStringLiteral("accountID"), accountID}, {QStringLiteral("username"), username}, {QStringLiteral("email"), email}};
}

std::optional<CompanionAccount> CompanionAccount::fromJSON(const QJsonValue& value)
{
    const QJsonObject object = value.toObject();
    const QJsonValue id = object.value(QStringLiteral("accountID"));
    const QJsonValue username = object.value(QStringLiteral("username"));
    const QJsonValue email = object.value(QStringLiteral("email"));
    // A value that is not an object reads as an empty object, so any missing or non-string member
    // yields nullopt.
    if (!id.isString() || !username.isString() || !email.isString())
        return std::nullopt;
    return CompanionAccount{id.toString(), username.toString(), email.toString()};
}

} // namespace pindrel
