#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QUrl>

#include <atomic>
#include <memory>
#include <mutex>

namespace pindrel {
class SerialQueue;
}

class QTcpServer;

namespace pindrel::test {

// A stand-in for the local Ollama server on a free port of 127.0.0.1. Each route ("GET /api/tags",
// "POST /v1/chat/completions", "POST /v1/responses", ...) has a fixed answer, given whole with a
// Content-Length or streamed with chunked transfer encoding; any other request gets 404. It keeps
// every request it received. Runs on a queue of its own, so a test may block its own thread while
// the server answers.
class FakeOllama {
public:
    // The answer of GET /api/tags alone (the catalog's use).
    struct Answer {
        int status = 200;
        QByteArray body;
        bool silent = false;
    };

    struct Route {
        int status = 200;
        // Empty: no Content-Type header at all.
        QByteArray contentType = "application/json; charset=utf-8";
        QByteArray body;
        // Sent in chunked transfer encoding, one HTTP chunk per piece of at most this many bytes (0:
        // with a Content-Length, in one write).
        qsizetype chunkSize = 0;
        // After the body, keep the connection open without ending the answer (chunked only).
        bool holdOpen = false;
        // Close the connection after this many bytes of the body, without ending the answer (-1: send
        // it all).
        qsizetype cutAfter = -1;
        // Never answer.
        bool silent = false;

        static Route json(QByteArray body, int status = 200)
        {
            Route route;
            route.body = std::move(body);
            route.status = status;
            return route;
        }
        static Route events(QByteArray body, qsizetype chunkSize)
        {
            Route route;
            route.contentType = "text/event-stream";
            route.body = std::move(body);
            route.chunkSize = chunkSize;
            return route;
        }
        Route withContentType(QByteArray type) const { Route r = *this; r.contentType = std::move(type); return r; }
        Route inChunks(qsizetype size) const { Route r = *this; r.chunkSize = size; return r; }
        Route keptOpen() const { Route r = *this; r.holdOpen = true; return r; }
        Route cutAt(qsizetype bytes) const { Route r = *this; r.cutAfter = bytes; return r; }
        static Route silence() { Route r; r.silent = true; return r; }
    };

    struct Request {
        QByteArray method;
        QByteArray path;
        QMap<QByteArray, QByteArray> headers; // names lower-cased
        QByteArray body;
    };

    FakeOllama();
    explicit FakeOllama(Answer tags);
    ~FakeOllama();

    // Sets the answer of "METHOD /path" (the path without its query).
    void setRoute(const QByteArray& methodAndPath, Route route);

    // "http://127.0.0.1:<port>"
    QUrl baseURL() const;
    // "http://127.0.0.1:<port>/api/tags"
    QUrl tagsURL() const;
    // How many requests arrived (their head at least).
    int requests() const { return m_requests->load(); }
    // The requests whose body arrived whole, in order.
    QList<Request> received() const;
    // How many connections the client closed before the server ended its answer.
    int clientClosures() const { return m_clientClosures->load(); }

    struct Shared;

private:
    std::unique_ptr<SerialQueue> m_queue;
    QTcpServer* m_server = nullptr;
    std::shared_ptr<Shared> m_shared;
    std::shared_ptr<std::atomic<int>> m_requests = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> m_clientClosures = std::make_shared<std::atomic<int>>(0);
    quint16 m_port = 0;
};

} // namespace pindrel::test
