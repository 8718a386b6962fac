/*
 * Serves HTTP/1.1 on a loopback port with Qt sockets that live on a SerialQueue, and runs each
 * parsed request's handler on a detached thread. Socket work, meaning parsing, writing answers and
 * pumping streamed chunks, happens only on the queue; handler threads hand back their result by
 * posting respond, and a stream's ready handler posts pump. The bridge, the queued lambdas and the
 * handler threads share State through shared_ptr, and its mutex and condition variable carry the
 * counters that tests wait on. Callbacks hold the queue only weakly, so once the bridge drops it
 * they can no longer lock it and post nothing.
 */
#include "support/CompanionHttpBridge.h"

#include "platform/SerialQueue.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>

namespace pindrel::test {

// One connection of the bridge; touched on the bridge's queue only.
struct BridgeConnection {
    // Becomes null once the socket is deleted (deleteLater after disconnect), which respond and
    // pump check.
    QPointer<QTcpSocket> socket;
    QByteArray input;
    // Set once the request is complete; bytes that arrive later are appended to input but never
    // parsed.
    bool dispatched = false;
    bool ended = false; // the whole answer was written
    // Its token goes to the handler, and it is cancelled when the client leaves before the answer
    // has ended.
    CancellationSource cancellation;
    // Kept so that pump can read from it and a disconnect can cancel it; reset on disconnect.
    std::optional<CompanionChunkStream> stream;
};

struct CompanionHttpBridge::State {
    Handler handler;
    std::mutex mutex;
    std::condition_variable changed;
    // The destructor waits for this to reach zero. Each dispatch raises it under the mutex before
    // the thread starts, and the thread lowers it after posting its answer.
    int running = 0; // handler threads still running
    int requests = 0;
    int clientClosures = 0;
    // Weak, so a closed connection is freed once its callbacks are gone; the destructor locks each
    // one to abort sockets that are still open.
    std::vector<std::weak_ptr<BridgeConnection>> connections; // touched on the queue only
};

namespace {

QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    default:
        return "Status";
    }
}

// Writes what the stream has ready; ends or cuts the answer with the stream.
void pump(const std::shared_ptr<BridgeConnection>& connection)
{
    QTcpSocket* socket = connection->socket;
    if (!socket || connection->ended || !connection->stream)
        return;
    // Keeps writing until nothing more is ready; QTcpSocket buffers the writes and sends them from
    // the queue's event loop.
    while (const std::optional<CompanionChunkStream::Next> next = connection->stream->tryNext()) {
        switch (next->kind) {
        case CompanionChunkStream::Next::Kind::chunk: {
            const QByteArray bytes = next->chunk.toUtf8();
            // An empty chunk is skipped, since a zero-size chunk would end the body.
            if (!bytes.isEmpty())
                socket->write(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
            break;
        }
        case CompanionChunkStream::Next::Kind::end:
            connection->ended = true;
            socket->write("0\r\n\r\n");
            // disconnectFromHost waits until buffered bytes are written before closing.
            socket->disconnectFromHost();
            return;
        case CompanionChunkStream::Next::Kind::failure:
            connection->ended = true;
            // abort drops unsent data and closes at once, so the client sees the body cut off.
            socket->abort();
            return;
        }
    }
}

void respond(const std::shared_ptr<BridgeConnection>& connection, const CompanionHTTPResponse& response,
             const std::weak_ptr<SerialQueue>& queue)
{
    QTcpSocket* socket = connection->socket;
    // The socket is gone when the client closed it or the bridge aborted it; the stream is
    // cancelled, since nothing will read it.
    if (!socket) {
        if (response.bodyChunks)
            response.bodyChunks->cancel();
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    for (auto it = response.headers.constBegin(); it != response.headers.constEnd(); ++it)
        head += it.key().toUtf8() + ": " + it.value().toUtf8() + "\r\n";
    head += "Connection: close\r\n";
    if (!response.bodyChunks) {
        const QByteArray body = response.body.toUtf8();
        socket->write(head + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        connection->ended = true;
        socket->disconnectFromHost();
        return;
    }
    // Only the head is sent now; the chunks follow as the stream reports them ready.
    socket->write(head + "Transfer-Encoding: chunked\r\n\r\n");
    connection->stream = response.bodyChunks;
    // Captured weakly so that a stream outliving its connection does not keep it alive; pump runs
    // only while the connection still exists.
    std::weak_ptr<BridgeConnection> weak = connection;
    // The ready handler only posts pump to the queue, because the socket must be used there.
    connection->stream->setReadyHandler([weak, queue] {
        if (auto q = queue.lock())
            q->post([weak] {
                if (auto c = weak.lock())
                    pump(c);
            });
    });
}

// The counters rise under the mutex before the thread starts, so the destructor's wait cannot see
// zero while a handler is about to run.
void dispatch(const std::shared_ptr<BridgeConnection>& connection, CompanionHTTPRequest request,
              const std::shared_ptr<CompanionHttpBridge::State>& state, const std::weak_ptr<SerialQueue>& queue)
{
    {
        std::lock_guard guard(state->mutex);
        ++state->running;
        ++state->requests;
    }
    runDetached(QStringLiteral("test.bridge"), [connection, request = std::move(request), state, queue] {
        // Blocks this detached thread, not the queue.
        CompanionHTTPResponse response = state->handler(request, connection->cancellation.token());
        bool posted = false;
        if (auto q = queue.lock())
            posted = q->post([connection, response, queue] { respond(connection, response, queue); });
        // If the answer could not be posted, its stream is cancelled here, since no respond will
        // do it.
        if (!posted && response.bodyChunks)
            response.bodyChunks->cancel();
        {
            std::lock_guard guard(state->mutex);
            // Lowered only after the post, so once the destructor sees zero every answer is
            // already on the queue.
            --state->running;
        }
        state->changed.notify_all();
    });
}

} // namespace

// The server is created inside sync on the queue, so it and every socket it accepts belong to the
// queue's thread; if listen fails the port stays 0.
CompanionHttpBridge::CompanionHttpBridge(Handler handler)
    : m_queue(std::make_shared<SerialQueue>(QStringLiteral("test.bridge")))
    , m_state(std::make_shared<State>())
{
    m_state->handler = std::move(handler);
    const std::weak_ptr<SerialQueue> queue = m_queue;
    m_port = m_queue->sync([&]() -> quint16 {
        // Parented to the queue's context object; the destructor deletes it explicitly on the
        // queue.
        m_server = new QTcpServer(m_queue->context());
        if (!m_server->listen(QHostAddress::LocalHost, 0))
            return 0;
        // Takes every pending connection on each signal.
        QObject::connect(m_server, &QTcpServer::newConnection, m_server, [server = m_server, state = m_state, queue] {
            while (QTcpSocket* socket = server->nextPendingConnection()) {
                auto connection = std::make_shared<BridgeConnection>();
                connection->socket = socket;
                state->connections.push_back(connection);
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, connection, state] {
                    // Counts as a client closure only when a request was handed over and its
                    // answer had not ended; in that case the handler's token and the stream are
                    // both cancelled.
                    if (connection->dispatched && !connection->ended) {
                        {
                            std::lock_guard guard(state->mutex);
                            ++state->clientClosures;
                        }
                        state->changed.notify_all();
                        connection->cancellation.cancel();
                        if (connection->stream)
                            connection->stream->cancel();
                    }
                    // Dropping the stream releases it even when it finished normally.
                    connection->stream.reset();
                    // Deleting the socket later nulls the QPointer in the connection, which
                    // respond and pump then see.
                    socket->deleteLater();
                });
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, connection, state, queue] {
                    connection->input.append(socket->readAll());
                    if (connection->dispatched)
                        return;
                    const qsizetype headEnd = connection->input.indexOf("\r\n\r\n");
                    if (headEnd < 0)
                        return;
                    const QList<QByteArray> lines = connection->input.left(headEnd).split('\n');
                    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
                    CompanionHTTPRequest request;
                    // Missing parts of the request line read as empty strings instead of rejecting
                    // the request.
                    request.method = QString::fromUtf8(requestLine.value(0));
                    request.path = QString::fromUtf8(requestLine.value(1));
                    qsizetype length = 0;
                    for (qsizetype i = 1; i < lines.size(); ++i) {
                        const qsizetype colon = lines[i].indexOf(':');
                        if (colon <= 0)
                            continue;
                        const QString name = QString::fromUtf8(lines[i].left(colon).trimmed());
                        const QString value = QString::fromUtf8(lines[i].mid(colon + 1).trimmed());
                        request.headers.insert(name, value);
                        if (name.compare(QLatin1String("content-length"), Qt::CaseInsensitive) == 0)
                            length = value.toLongLong();
                    }
                    // A head ending at offset 100 with Content-Length 10 needs at least 114 bytes
                    // of input (100 + 4 + 10).
                    if (connection->input.size() - headEnd - 4 < length)
                        return; // the rest of the body follows
                    // Set before dispatch, so later readyRead calls return early.
                    connection->dispatched = true;
                    request.body = QString::fromUtf8(connection->input.mid(headEnd + 4, length));
                    dispatch(connection, std::move(request), state, queue);
                });
            }
        });
        return m_server->serverPort();
    });
}

CompanionHttpBridge::~CompanionHttpBridge()
{
    // Closing the connections cancels what still runs; the handlers then return.
    m_queue->sync([this] {
        for (const auto& weak : m_state->connections) {
            if (auto connection = weak.lock(); connection && connection->socket)
                connection->socket->abort();
        }
        // Deleting the server on the queue stops new connections before the wait.
        delete m_server;
    });
    {
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait(lock, [&] { return m_state->running == 0; });
    }
    // Answers posted by the last handlers find their connections closed and abandon their streams.
    m_queue->sync([] {});
    // Drops the bridge's strong reference; callbacks that hold only weak references can no longer
    // lock the queue.
    m_queue.reset();
}

QString CompanionHttpBridge::baseURL() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

int CompanionHttpBridge::requests() const
{
    std::lock_guard guard(m_state->mutex);
    return m_state->requests;
}

int CompanionHttpBridge::clientClosures() const
{
    std::lock_guard guard(m_state->mutex);
    return m_state->clientClosures;
}

// Returns false if `count` is not reached in time; the predicate is checked first, so closures
// counted before the call satisfy it at once.
bool CompanionHttpBridge::waitForClientClosures(int count, int seconds) const
{
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_state->clientClosures >= count; });
}

} // namespace pindrel::test
