/*
 * Reads and writes the companion link's keys through one shared QSettings object, with every
 * access serialised by one mutex. The address getters fall back to built-in defaults when the
 * stored text is blank, and the TLS getter builds a peer-verifying configuration from the system's
 * authorities plus an optional PEM file.
 */
#include "companion/CompanionSettings.h"

#include <QSettings>
#include <QSslCertificate>

namespace pindrel {

CompanionSettings::CompanionSettings(std::shared_ptr<QSettings> settings)
    : m_settings(settings ? std::move(settings) : std::make_shared<QSettings>())
{
}

CompanionSettings::~CompanionSettings() = default;

QVariant CompanionSettings::value(const QString& key, const QVariant& fallback) const
{
    std::lock_guard lock(m_mutex);
    return m_settings->value(key, fallback);
}

void CompanionSettings::setValue(const QString& key, const QVariant& value)
{
    std::lock_guard lock(m_mutex);
    m_settings->setValue(key, value);
    // sync() runs before the lock is released, so the change is written out by the time setValue
    // returns.
    m_settings->sync();
}

QUrl CompanionSettings::relayURL() const
{
    const QString stored = value(QLatin1String(relayURLKey)).toString().trimmed();
    // Whitespace-only text counts as none and yields the default; strict parsing turns a malformed
    // address into an invalid QUrl instead of a tolerant correction.
    return stored.isEmpty() ? defaultRelayURL : QUrl(stored, QUrl::StrictMode);
}

QUrl CompanionSettings::accountServiceURL() const
{
    const QString stored = value(QLatin1String(accountServiceURLKey)).toString().trimmed();
    return stored.isEmpty() ? defaultAccountServiceURL : QUrl(stored, QUrl::StrictMode);
}

QString CompanionSettings::extraCertificateAuthoritiesFile() const
{
    return value(QLatin1String(extraCertificateAuthoritiesKey)).toString();
}

QSslConfiguration CompanionSettings::tlsConfiguration() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Set explicitly so the returned configuration verifies the peer whatever the default
    // configuration says.
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QString extra = extraCertificateAuthoritiesFile();
    if (!extra.isEmpty()) {
        // Naming certificates explicitly turns off Qt's loading of the system's on demand, so the
        // system's are named too.
        configuration.setCaCertificates(QSslConfiguration::systemCaCertificates()
                                        + QSslCertificate::fromPath(extra, QSsl::Pem));
    }
    return configuration;
}

} // namespace pindrel
