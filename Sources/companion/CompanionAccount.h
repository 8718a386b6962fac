#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace pindrel {

// The account this machine is signed in with at the maker's account service.
struct CompanionAccount {
    QString accountID;
    QString username;
    QString email;

    // The stored form: {"accountID", "username", "email"}, all text.
    QJsonObject toJSON() const;
    // Reads the stored form; nothing unless all three members are text. Other members are ignored.
    static std::optional<CompanionAccount> fromJSON(const QJsonValue& value);

    bool operator==(const CompanionAccount&) const = default;
};

} // namespace pindrel
