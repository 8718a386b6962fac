#pragma once

#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <memory>
#include <mutex>

class QSettings;

namespace pindrel {

// The companion link's share of the user's settings: the stored sign-in (device id and account), where
// the maker's relay and account services are, and which extra certificate authorities vouch for them.
// One object is shared by everything of the companion link that reads or writes these keys; it is
// thread-safe (a QSettings object alone is not).
class CompanionSettings {
public:
    // Where the maker's services are. Both must be secure addresses: the relay a "wss" URL with the
    // path "/device", the account service an "https" origin.
    static constexpr const char* relayURLKey = "pindrel.companion.relay-url";
    static constexpr const char* accountServiceURLKey = "pindrel.companion.account-service-url";
    // A PEM file of certificate authorities trusted for those services besides the system's own (for a
    // service behind a private authority, and for tests). Peers are verified whatever it holds.
    static constexpr const char* extraCertificateAuthoritiesKey = "pindrel.companion.extra-ca-file";

    static inline const QUrl defaultRelayURL = QUrl(QStringLiteral("wss://relay.pindrel.app/device"));
    static inline const QUrl defaultAccountServiceURL = QUrl(QStringLiteral("https://account.pindrel.app"));

    // `settings`: null means the application's own settings.
    explicit CompanionSettings(std::shared_ptr<QSettings> settings = {});
    ~CompanionSettings();
    CompanionSettings(const CompanionSettings&) = delete;
    CompanionSettings& operator=(const CompanionSettings&) = delete;

    QVariant value(const QString& key, const QVariant& fallback = {}) const;
    // Written through to the settings file at once.
    void setValue(const QString& key, const QVariant& value);

    // The stored address, or the default when none is stored. Not checked for security here: the
    // clients refuse an address that is not secure.
    QUrl relayURL() const;
    QUrl accountServiceURL() const;
    QString extraCertificateAuthoritiesFile() const;

    // TLS for the maker's services: the system's certificate authorities plus those of the extra file,
    // and the peer always verified.
    QSslConfiguration tlsConfiguration() const;

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<QSettings> m_settings;
};

} // namespace pindrel
