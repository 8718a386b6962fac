#pragma once

#include <QByteArray>
#include <QString>

#include "support/PeerProcess.h"

namespace pindrel::test {

// The scripted model provider (Tests/peers/fake-model-provider.mjs) running under node on a free
// port of 127.0.0.1, with its request log in a folder of its own. Stopped when destroyed.
class FakeModelProvider {
public:
    FakeModelProvider();
    ~FakeModelProvider();

    bool isRunning() const { return m_peer.port > 0; }
    int port() const { return m_peer.port; }
    // "http://127.0.0.1:<port>"
    QString baseURL() const;
    // Everything the provider logged (one JSON request per line, every tag), in file-name order.
    QByteArray requestLog() const;
    const QString& logFolder() const { return m_logFolder; }
    // While on, every model request is refused as an invalid API key (401 in each API's own shape).
    void setRefusingKeys(bool refusing);

private:
    PeerProcess m_peer;
    QString m_logFolder;
};

} // namespace pindrel::test
