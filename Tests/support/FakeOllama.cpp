/*
 * Imitates an HTTP server on a loopback port whose answers come from a table of routes keyed by
 * method and path; unlisted ones get a plain-text 404. Sockets live on a SerialQueue, and each
 * connection parses one request, records it under the shared mutex, and writes the route's answer
 * either with Content-Length or in chunks, which may be cut short or held open. Tests set routes
 * and read received requests from their own thread through the mutex, while the request and
 * closure counters are reached from the queue's callbacks through the copies taken in the
 * constructor.
 */
#include "support/FakeOllama.h"

#include "platform/SerialQueue.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace pindrel::test {

struct FakeOllama::Shared {
    std::mutex mutex;
    QMap<QByteArray, Route> routes;
    QList<Request> received;
};

namespace {

struct Connection {
    QByteArray input;
    bool answered = false;
    // The whole answer was handed to the socket; `queued` bytes of it, `flushed` of them sent.
    bool complete = false;
    qint64 queued = 0;
    qint64 flushed = 0;
};

QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    default:
        return "Status";
    }
}

void answer(QTcpSocket* socket, const FakeOllama::Route& route, const std::shared_ptr<Connection>& connection)
{
    // Adds what write accepted to queued, to be compared on disconnect with the total reported by
    // bytesWritten.
    const auto write = [&](const QByteArray& data) { connection->queued += socket->write(data); };
    QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + ' ' + reason(route.status) + "\r\n";
    if (!route.contentType.isEmpty())
        head += "Content-Type: " + route.contentType + "\r\n";
    head += "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n";
    // A non-negative cutAfter keeps only that many body bytes: with cutAfter 5, a 12-byte body
    // sends 5.
    const QByteArray body = route.cutAfter >= 0 ? route.body.left(route.cutAfter) : route.body;
    if (route.chunkSize > 0) {
        head += "Transfer-Encoding: chunked\r\n\r\n";
        write(head);
        // Splits into pieces of chunkSize: a 10-byte body with chunkSize 4 gives chunks of 4, 4
        // and 2.
        for (qsizetype at = 0; at < body.size(); at += route.chunkSize) {
            const QByteArray piece = body.mid(at, route.chunkSize);
            write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        }
        // Returns before complete is set and without disconnecting, so the client keeps waiting
        // and its later close counts as a client closure.
        if (route.holdOpen)
            return;
        // A cut body leaves out the final chunk, so the client sees an unfinished stream; the
        // socket is still closed below.
        if (route.cutAfter < 0)
            write("0\r\n\r\n");
    } else {
        head += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\nConnection: close\r\n\r\n";
        write(head + body);
    }
    connection->complete = true;
    socket->disconnectFromHost();
}

} // namespace

FakeOllama::FakeOllama() : m_queue(std::make_unique<SerialQueue>(QStringLiteral("test.fake-ollama"))), m_shared(std::make_shared<Shared>())
{
    auto shared = m_shared;
    auto requests = m_requests;
    auto closures = m_clientClosures;
    m_port = m_queue->sync([&]() -> quint16 {
        m_server = new QTcpServer(m_queue->context());
        if (!m_server->listen(QHostAddress::LocalHost, 0))
            return 0;
        QObject::connect(m_server, &QTcpServer::newConnection, m_server, [server = m_server, shared, requests, closures] {
            while (QTcpSocket* socket = server->nextPendingConnection()) {
                auto connection = std::make_shared<Connection>();
                QObject::connect(socket, &QTcpSocket::bytesWritten, socket,
                                 [connection](qint64 bytes) { connection->flushed += bytes; });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, connection, closures] {
                    // Counts a closure when a request was answered but its answer was not wholly
                    // handed to the socket and sent; a fully flushed answer does not count,
                    // whichever side closes.
                    if (connection->answered && !(connection->complete && connection->flushed == connection->queued))
                        ++*closures;
                    socket->deleteLater();
                });
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, connection, shared, requests] {
                    connection->input.append(socket->readAll());
                    if (connection->answered)
                        return;
                    const qsizetype headEnd = connection->input.indexOf("\r\n\r\n");
                    if (headEnd < 0)
                        return;
                    const QList<QByteArray> lines = connection->input.left(headEnd).split('\n');
                    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
                    Request request;
                    request.method = requestLine.value(0);
                    // The query string is dropped, so routes match on the path alone.
                    request.path = requestLine.value(1).split('?').value(0);
                    // Header names are lowercased, so the content-length lookup below matches any
                    // case.
                    for (qsizetype i = 1; i < lines.size(); ++i) {
                        const qsizetype colon = lines[i].indexOf(':');
                        if (colon > 0)
                            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
                    }
                    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
                    if (connection->input.size() - headEnd - 4 < length)
                        return; // the rest of the body follows
                    connection->answered = true;
                    // Counted before the route is looked up, silent routes included.
                    ++*requests;
                    request.body = connection->input.mid(headEnd + 4, length);
                    Route route;
                    {
                        std::lock_guard guard(shared->mutex);
                        shared->received.append(request);
                        route = shared->routes.value(request.method + ' ' + request.path,
                                                     Route::json("404 page not found", 404).withContentType("text/plain; charset=utf-8"));
                    }
                    // A silent route leaves the request unanswered and the connection open.
                    if (route.silent)
                        return;
                    answer(socket, route, connection);
                });
            }
        });
        return m_server->serverPort();
    });
}

// Delegates to the default constructor, then routes GET /api/tags to the given answer.
FakeOllama::FakeOllama(Answer tags) : FakeOllama()
{
    Route route;
    route.status = tags.status;
    route.body = tags.body;
    route.silent = tags.silent;
    setRoute("GET /api/tags", route);
}

FakeOllama::~FakeOllama()
{
    // The server is deleted on the queue's thread, where it lives.
    m_queue->sync([this] { delete m_server; });
}

// Replaces any route with the same key; requests parsed afterwards use it.
void FakeOllama::setRoute(const QByteArray& methodAndPath, Route route)
{
    std::lock_guard guard(m_shared->mutex);
    m_shared->routes.insert(methodAndPath, std::move(route));
}

QUrl FakeOllama::baseURL() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port));
}

QUrl FakeOllama::tagsURL() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/api/tags").arg(m_port));
}

// Returns a copy taken under the mutex.
QList<FakeOllama::Request> FakeOllama::received() const
{
    std::lock_guard guard(m_shared->mutex);
    return m_shared->received;
}

} // namespace pindrel::test
