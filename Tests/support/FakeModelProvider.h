#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace pindrel {
class Subprocess;
}

namespace pindrel::test {

// The scripted model provider (Tests/peers/fake-model-provider.mjs) running under node on a free
// port of 127.0.0.1, with its request log in a folder of its own. Stopped when destroyed.
class FakeModelProvider {
public:
    FakeModelProvider();
    ~FakeModelProvider();

    bool isRunning() const { return m_port > 0; }
    int port() const { return m_port; }
    // "http://127.0.0.1:<port>"
    QString baseURL() const;
    // Everything the provider logged (one JSON request per line, every tag), in file-name order.
    QByteArray requestLog() const;
    const QString& logFolder() const { return m_logFolder; }

private:
    std::unique_ptr<Subprocess> m_process;
    QString m_logFolder;
    int m_port = 0;
};

} // namespace pindrel::test
