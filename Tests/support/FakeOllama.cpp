#include "support/FakeOllama.h"

#include "platform/SerialQueue.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace pindrel::test {

FakeOllama::FakeOllama(Answer answer) : m_queue(std::make_unique<SerialQueue>(QStringLiteral("test.fake-ollama")))
{
    auto requests = m_requests;
    m_port = m_queue->sync([&]() -> quint16 {
        m_server = new QTcpServer(m_queue->context());
        if (!m_server->listen(QHostAddress::LocalHost, 0))
            return 0;
        QObject::connect(m_server, &QTcpServer::newConnection, m_server, [server = m_server, answer, requests] {
            while (QTcpSocket* socket = server->nextPendingConnection()) {
                auto received = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, received, answer, requests] {
                    received->append(socket->readAll());
                    if (!received->contains("\r\n\r\n"))
                        return;
                    ++*requests;
                    if (answer.silent)
                        return;
                    const QByteArray requestLine = received->left(received->indexOf("\r\n"));
                    const bool tags = requestLine.startsWith("GET /api/tags ");
                    const int status = tags ? answer.status : 404;
                    const QByteArray body = tags ? answer.body : QByteArray("404 page not found");
                    socket->write("HTTP/1.1 " + QByteArray::number(status) + " Status\r\n"
                                  "Content-Type: application/json; charset=utf-8\r\n"
                                  "Content-Length: " + QByteArray::number(body.size()) + "\r\n"
                                  "Connection: close\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
            }
        });
        return m_server->serverPort();
    });
}

FakeOllama::~FakeOllama()
{
    m_queue->sync([this] { delete m_server; });
}

QUrl FakeOllama::tagsURL() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/api/tags").arg(m_port));
}

} // namespace pindrel::test
