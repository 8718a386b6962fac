#pragma once

// The relay stand-in (Tests/peers/relay-service.mjs, under node, serving TLS with a certificate of a
// test authority) and what the tests of the relay client and the companion controller share.

#include "companion/CompanionIdentity.h"
#include "companion/CompanionRelayState.h"
#include "companion/CompanionSettings.h"
#include "companion/FileKeychain.h"
#include "support/JsonLinePeer.h"
#include "support/TestCertificateAuthority.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace pindrel {

inline void PrintTo(const CompanionRelayState& state, std::ostream* out)
{
    *out << state.label().toStdString();
}

} // namespace pindrel

namespace pindrel::test {

using namespace std::chrono_literals;

// Settings in a file of the test, never the user's.
inline std::shared_ptr<CompanionSettings> settingsIn(const QString& file)
{
    return std::make_shared<CompanionSettings>(std::make_shared<QSettings>(file, QSettings::IniFormat));
}

// What a state callback was given, in order; waited for from the test's thread.
template <class Entry>
class Recorder {
public:
    void add(Entry entry)
    {
        {
            std::lock_guard lock(m_mutex);
            m_entries.push_back(std::move(entry));
        }
        m_changed.notify_all();
    }
    // Waits (generously) until `count` entries have come; a test failure when they do not.
    bool waitFor(size_t count, std::chrono::seconds limit = 30s)
    {
        std::unique_lock lock(m_mutex);
        const bool came = m_changed.wait_for(lock, limit, [&] { return m_entries.size() >= count; });
        if (!came)
            ADD_FAILURE() << "only " << m_entries.size() << " of " << count << " reports came";
        return came;
    }
    std::vector<Entry> all() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries.size();
    }
    Entry at(size_t index) const
    {
        std::lock_guard lock(m_mutex);
        return index < m_entries.size() ? m_entries[index] : Entry();
    }
    Entry last() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries.empty() ? Entry() : m_entries.back();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Entry> m_entries;
};

inline QStringList labels(const std::vector<CompanionRelayState>& states)
{
    QStringList texts;
    for (const CompanionRelayState& state : states)
        texts.append(state.label());
    return texts;
}

// The relay stand-in with its TLS identity, a device identity on a file keychain, and the test's
// settings that trust the test's authority.
class RelayServiceFixture : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_authority = TestCertificateAuthority::make(m_dir.filePath(QStringLiteral("tls")));
        ASSERT_TRUE(m_authority);
        const auto server = m_authority->issue(QStringLiteral("relay"), {QStringLiteral("IP:127.0.0.1"), QStringLiteral("DNS:localhost")});
        ASSERT_TRUE(server);
        m_relay = startRelay(*server);
        ASSERT_TRUE(m_relay->isRunning()) << "node and the npm test peers are needed (scripts/setup installs them)";
        const QJsonObject info = relay({{"op", "info"}});
        m_relayURL = QUrl(info.value("relay").toString());
        m_bridgeURL = info.value("http").toString();
        ASSERT_TRUE(m_relayURL.isValid());

        m_keychain = std::make_shared<FileKeychain>(m_dir.filePath(QStringLiteral("keychain")));
        m_identity = std::make_shared<CompanionIdentity>(m_keychain);
        m_settings = settingsIn(m_dir.filePath(QStringLiteral("settings.ini")));
        m_settings->setValue(QLatin1String(CompanionSettings::extraCertificateAuthoritiesKey), m_authority->certificateFile());
        m_settings->setValue(QLatin1String(CompanionSettings::relayURLKey), m_relayURL.toString());
    }

    std::unique_ptr<JsonLinePeer> startRelay(const TestCertificateAuthority::Server& server)
    {
        return std::make_unique<JsonLinePeer>(QStringLiteral("relay-service.mjs"),
                                              QStringList{"RELAY_CERT=" + server.certificateFile, "RELAY_KEY=" + server.keyFile});
    }

    // The account service stand-in on a certificate of the test's authority; the settings point at it.
    std::unique_ptr<JsonLinePeer> startAccountService()
    {
        const auto server = m_authority->issue(QStringLiteral("account"), {QStringLiteral("IP:127.0.0.1"), QStringLiteral("DNS:localhost")});
        EXPECT_TRUE(server);
        if (!server)
            return nullptr;
        auto service = std::make_unique<JsonLinePeer>(QStringLiteral("account-service.mjs"),
                                                      QStringList{"ACCOUNT_CERT=" + server->certificateFile, "ACCOUNT_KEY=" + server->keyFile});
        EXPECT_TRUE(service->isRunning());
        m_settings->setValue(QLatin1String(CompanionSettings::accountServiceURLKey),
                             service->send({{"op", "info"}}).value(QStringLiteral("base")).toString());
        return service;
    }

    QJsonObject relay(const QJsonObject& command) { return m_relay->send(command); }

    // Sends frames on the relay's newest connection (objects, {"raw": text} or {"binary": base64}).
    void relaySends(const QJsonArray& frames) { relay({{"op", "send"}, {"frames", frames}}); }

    // The frames the device sent, once `count` of `type` have come.
    QJsonArray framesFromDevice(int count, const QString& type = {})
    {
        QJsonObject command{{"op", "waitFrames"}, {"count", count}};
        if (!type.isEmpty())
            command.insert("type", type);
        return relay(command).value("frames").toArray();
    }

    // The close code and reason the relay saw for connection `index`.
    QJsonObject closed(int index) { return relay({{"op", "waitClosed"}, {"index", index}}); }

    int connectionsSeen() { return int(relay({{"op", "state"}}).value("connections").toArray().size()); }

    QTemporaryDir m_dir;
    std::optional<TestCertificateAuthority> m_authority;
    std::unique_ptr<JsonLinePeer> m_relay;
    QUrl m_relayURL;
    QString m_bridgeURL;
    std::shared_ptr<FileKeychain> m_keychain;
    std::shared_ptr<CompanionIdentity> m_identity;
    std::shared_ptr<CompanionSettings> m_settings;
};

} // namespace pindrel::test
