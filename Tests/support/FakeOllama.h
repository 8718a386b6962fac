#pragma once

#include <QByteArray>
#include <QUrl>

#include <atomic>
#include <memory>

namespace pindrel {
class SerialQueue;
}

class QTcpServer;

namespace pindrel::test {

// A stand-in for the local Ollama server on a free port of 127.0.0.1: answers GET /api/tags with a
// fixed status and body (404 for any other path), or never answers when `silent`. Runs on a queue
// of its own, so a test may block its own thread while the server answers.
class FakeOllama {
public:
    struct Answer {
        int status = 200;
        QByteArray body;
        bool silent = false;
    };

    explicit FakeOllama(Answer answer);
    ~FakeOllama();

    // "http://127.0.0.1:<port>/api/tags"
    QUrl tagsURL() const;
    // How many requests arrived.
    int requests() const { return m_requests->load(); }

private:
    std::unique_ptr<SerialQueue> m_queue;
    QTcpServer* m_server = nullptr;
    std::shared_ptr<std::atomic<int>> m_requests = std::make_shared<std::atomic<int>>(0);
    quint16 m_port = 0;
};

} // namespace pindrel::test
