#include "psp/PSPTransport.h"

#include "platform/SerialQueue.h"
#include "psp/PSPTransportIdentity.h"

#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QUuid>

#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pindrel {

namespace {

// What a connection's socket buffers at most while its request is decided or answered.
constexpr qint64 socketBufferBytes = 16384;

// Hands each accepted socket to the transport before anything is read or written on it.
class GatewayServer final : public QTcpServer {
public:
    GatewayServer(std::function<void(qintptr)> onAccepted, QObject* parent)
        : QTcpServer(parent), m_onAccepted(std::move(onAccepted))
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override { m_onAccepted(descriptor); }

private:
    std::function<void(qintptr)> m_onAccepted;
};

// The dotted-decimal address of the peer of an accepted socket; empty when it is not IPv4.
QString peerAddress(qintptr descriptor)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.ss_family != AF_INET)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof text))
        return {};
    return QString::fromLatin1(text);
}

CompanionHTTPResponse invalidRequestResponse()
{
    const QString code = QStringLiteral("INVALID_REQUEST");
    return CompanionHTTPResponse::json(400, QJsonObject{{QStringLiteral("error"), code}, {QStringLiteral("label"), code}});
}

} // namespace

struct PSPTransport::State : std::enable_shared_from_this<PSPTransport::State> {
    struct Connection {
        QPointer<QSslSocket> socket;
        QString peer;
        QByteArray buffer;
        bool decided = false; // a request was framed or refused: nothing more is read
        TaskHandle limit;
    };

    State(const QString& supportFolder, Handler handler, Options options)
        : identity(supportFolder + QStringLiteral("/psp/tls"), options.tool)
        , handler(std::move(handler))
        , queue(QStringLiteral("com.pindrel.psp.tls"), options.clock ? options.clock : Clock::system())
    {
    }

    const PSPTransportIdentity identity;
    const Handler handler;
    SerialQueue queue;

    // Set before the first start; read on the queue.
    std::mutex callbackMutex;
    StateCallback onState;

    // Queue only.
    GatewayServer* server = nullptr;
    QSslConfiguration tls;
    QHash<QUuid, Connection> connections;

    void report(const QString& text)
    {
        StateCallback callback;
        {
            std::lock_guard lock(callbackMutex);
            callback = onState;
        }
        if (callback)
            callback(text);
    }

    void listen(const QString& host, uint16_t port, const PSPTLSIdentity& made);
    void closeListener();
    void closeAll();
    void accept(qintptr descriptor);
    void receive(const QUuid& id);
    void respond(const QUuid& id, const CompanionHTTPResponse& response);
    void remove(const QUuid& id);
};

void PSPTransport::State::listen(const QString& host, uint16_t port, const PSPTLSIdentity& made)
{
    tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(made.certificate);
    tls.setPrivateKey(made.privateKey);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);

    std::weak_ptr<State> weak = weak_from_this();
    server = new GatewayServer(
        [weak](qintptr descriptor) {
            if (auto self = weak.lock())
                self->accept(descriptor);
            else
                ::close(int(descriptor));
        },
        queue.context());
    // A failed listener stays until the next stop or start, which then reports "Disabled".
    if (!server->listen(QHostAddress(host), port)) {
        report(server->errorString());
        return;
    }
    report(QStringLiteral("Ready · %1:%2 · TLS").arg(host).arg(port));
}

void PSPTransport::State::closeListener()
{
    if (!server)
        return;
    server->close();
    delete server;
    server = nullptr;
    report(QStringLiteral("Disabled"));
}

void PSPTransport::State::closeAll()
{
    const QList<QUuid> ids = connections.keys();
    for (const QUuid& id : ids)
        remove(id);
}

void PSPTransport::State::accept(qintptr descriptor)
{
    // Refused peers are closed before a byte is read or written: the ninth connection at a time,
    // one that is not IPv4, and one whose address is not private.
    const QString peer = peerAddress(descriptor);
    if (connections.size() >= maximumConnections || peer.isEmpty() || !isPrivateIPv4(peer)) {
        ::close(int(descriptor));
        return;
    }

    auto* socket = new QSslSocket(server);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(int(descriptor));
        return;
    }
    // Bounds what the socket buffers while a request is being decided or answered.
    socket->setReadBufferSize(socketBufferBytes);
    socket->setSslConfiguration(tls);

    const QUuid id = QUuid::createUuid();
    std::weak_ptr<State> weak = weak_from_this();
    QObject::connect(socket, &QSslSocket::readyRead, socket, [weak, id] {
        if (auto self = weak.lock())
            self->receive(id);
    });
    // A failed handshake, a reset, the peer's end of the stream before an answer went out: the
    // connection is closed without an answer. Once an answer is being sent, its own disconnection
    // ends it.
    QObject::connect(socket, &QSslSocket::errorOccurred, socket, [weak, id](QAbstractSocket::SocketError) {
        if (auto self = weak.lock())
            self->remove(id);
    });
    QObject::connect(socket, &QSslSocket::disconnected, socket, [weak, id] {
        if (auto self = weak.lock())
            self->remove(id);
    });

    Connection connection;
    connection.socket = socket;
    connection.peer = peer;
    connection.limit = queue.postAfter(connectionLifetime, [weak, id] {
        if (auto self = weak.lock())
            self->remove(id);
    });
    connections.insert(id, std::move(connection));
    socket->startServerEncryption();
}

void PSPTransport::State::receive(const QUuid& id)
{
    auto it = connections.find(id);
    if (it == connections.end() || it->decided || !it->socket)
        return;
    QSslSocket* socket = it->socket;
    // Everything that has arrived is decided at once, so where the network happened to cut the
    // bytes matters as little as it can; one byte past the buffer's limit is enough to refuse.
    while (socket->bytesAvailable() > 0) {
        it->buffer += socket->read(maximumRequestBytes + 1 - it->buffer.size());
        CompanionHTTPRequest request;
        switch (frame(it->buffer, request)) {
        case Framing::needMore:
            continue;
        case Framing::refused:
            it->decided = true;
            respond(id, invalidRequestResponse());
            return;
        case Framing::complete: {
            it->decided = true;
            it->buffer.clear();
            std::weak_ptr<State> weak = weak_from_this();
            handler(request, it->peer, [weak, id](CompanionHTTPResponse response) {
                auto self = weak.lock();
                if (!self)
                    return;
                self->queue.post([weak, id, response = std::move(response)] {
                    if (auto self = weak.lock())
                        self->respond(id, response);
                });
            });
            return;
        }
        }
    }
}

void PSPTransport::State::respond(const QUuid& id, const CompanionHTTPResponse& response)
{
    auto it = connections.find(id);
    if (it == connections.end() || !it->socket)
        return;
    QSslSocket* socket = it->socket;
    socket->write(encode(response));
    // Closes once the answer is written; the disconnection removes the connection.
    socket->disconnectFromHost();
}

void PSPTransport::State::remove(const QUuid& id)
{
    auto it = connections.find(id);
    if (it == connections.end())
        return;
    Connection connection = std::move(*it);
    connections.erase(it);
    connection.limit.cancel();
    if (QSslSocket* socket = connection.socket) {
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
    }
}

PSPTransport::PSPTransport(const QString& supportFolder, Handler handler, Options options)
    : m_state(std::make_shared<State>(supportFolder, std::move(handler), std::move(options)))
{
}

PSPTransport::~PSPTransport()
{
    // The owner is going away: it hears nothing more.
    setOnState({});
    stop();
}

QString PSPTransport::certificatePath() const
{
    return m_state->identity.certificatePath();
}

void PSPTransport::setOnState(StateCallback callback)
{
    std::lock_guard lock(m_state->callbackMutex);
    m_state->onState = std::move(callback);
}

std::expected<void, PSPTransportError> PSPTransport::start(const QString& host, uint16_t port)
{
    if (!isPrivateIPv4(host) || port <= 1024)
        return std::unexpected(PSPGatewayError::invalidAddress());
    stop();
    const auto made = m_state->identity.load();
    if (!made)
        return std::unexpected(made.error());
    if (!QSslSocket::supportsSsl())
        return std::unexpected(PSPGatewayError::identity());
    m_state->queue.sync([state = m_state.get(), &host, port, &made] { state->listen(host, port, *made); });
    return {};
}

void PSPTransport::stop()
{
    m_state->queue.sync([state = m_state.get()] {
        state->closeListener();
        state->closeAll();
    });
}

int PSPTransport::connectionCount() const
{
    return m_state->queue.sync([state = m_state.get()] { return int(state->connections.size()); });
}

std::expected<std::optional<CompanionHTTPRequest>, PSPGatewayError> PSPTransport::parse(QByteArrayView bytes)
{
    CompanionHTTPRequest request;
    switch (frame(bytes, request)) {
    case Framing::complete:
        return std::optional<CompanionHTTPRequest>(std::move(request));
    case Framing::needMore:
        return std::optional<CompanionHTTPRequest>();
    case Framing::refused:
        break;
    }
    return std::unexpected(PSPGatewayError::invalidRequest());
}

QByteArray PSPTransport::encode(const CompanionHTTPResponse& response)
{
    const QByteArray body = response.body.toUtf8();
    if (body.size() > maximumResponseBytes)
        return encode(CompanionHTTPResponse::json(500, QJsonObject{{QStringLiteral("error"), QStringLiteral("RESPONSE_TOO_LARGE")}}));
    return "HTTP/1.1 " + QByteArray::number(response.status) + " Response\r\n"
           "Content-Type: application/json\r\n"
           "Content-Length: " + QByteArray::number(body.size()) + "\r\n"
           "Cache-Control: no-store\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "Connection: close\r\n"
           "\r\n" + body;
}

} // namespace pindrel
