/*
 * Serves HTTP/1.1 on a loopback port with one thread per connection. The constructor binds port 0
 * and reads back the port the kernel chose, then an acceptor thread polls the listener and the
 * stop pipe and starts a serving thread for each accepted socket. Each serving thread parses one
 * request, calls the handler, and writes a Content-Length body, a head alone for 204 or 304, or
 * chunks relayed from the response's stream. The acceptor and every relay watch the stop pipe's
 * read end, and none of them reads it, so the one byte the destructor writes wakes them all. The
 * mutex guards the lists of threads and open sockets that the destructor shuts down and joins.
 */
#include "support/CompanionHTTPBridge.h"

#include <QByteArray>
#include <QList>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pindrel::test {

namespace {

// Caps the bytes buffered while searching for the blank line that ends the headers; the check runs
// before each read, so the buffer can pass it by at most one 16384-byte read.
constexpr qsizetype maximumHeaderBytes = 64 * 1024;
// Bound on a declared Content-Length and on the running total of decoded chunks; a request above
// it gets no answer, because readRequest returns nothing and serve just closes the socket.
constexpr qsizetype maximumBodyBytes = 64 * 1024 * 1024;

// Loops because send may take only part of the buffer, and MSG_NOSIGNAL makes a write to a closed
// peer fail with EPIPE instead of raising SIGPIPE. Interrupted calls are retried, and any other
// error or a zero return gives false.
bool sendAll(int fd, const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// Reason phrase for the status line; any code not listed gets "Status".
QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Reads from the connection into `buffer` until it holds `wanted` bytes; false on end or error.
bool readAtLeast(int fd, QByteArray& buffer, qsizetype wanted)
{
    // One recv may bring more than was asked for, so the buffer can pass `wanted`; callers keep
    // the surplus as the start of what follows.
    char chunk[16384];
    while (buffer.size() < wanted) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer.append(chunk, n);
    }
    return true;
}

// Reads one request; nothing when the connection ends first or the request is malformed.
std::optional<CompanionHTTPRequest> readRequest(int fd)
{
    QByteArray buffer;
    qsizetype headerEnd = -1;
    // Asking for size + 1 bytes means one more recv per round, and the blank line is searched for
    // again after each one.
    while ((headerEnd = buffer.indexOf("\r\n\r\n")) < 0) {
        if (buffer.size() > maximumHeaderBytes || !readAtLeast(fd, buffer, buffer.size() + 1))
            return std::nullopt;
    }
    // Splits on '\n' alone; the trimming below removes the '\r' that each line keeps.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    // The request line must split into exactly method, target and version: "GET /a b HTTP/1.1"
    // gives four parts and is rejected.
    if (requestLine.size() != 3)
        return std::nullopt;
    CompanionHTTPRequest request;
    request.method = QString::fromLatin1(requestLine[0]);
    request.path = QString::fromUtf8(requestLine[1]);
    qsizetype contentLength = 0;
    bool chunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QString name = QString::fromLatin1(line.left(colon).trimmed());
        const QString value = QString::fromUtf8(line.mid(colon + 1).trimmed());
        request.headers.insert(name, value);
        // toLongLong gives 0 for a value that is not a number, so a bad Content-Length reads as an
        // empty body; a negative one is rejected below.
        if (name.compare(QLatin1String("content-length"), Qt::CaseInsensitive) == 0)
            contentLength = value.toLongLong();
        if (name.compare(QLatin1String("transfer-encoding"), Qt::CaseInsensitive) == 0
            && value.contains(QLatin1String("chunked"), Qt::CaseInsensitive))
            chunked = true;
    }
    // Bytes already read past the headers are the start of the body.
    QByteArray rest = buffer.mid(headerEnd + 4);
    QByteArray body;
    if (chunked) {
        for (;;) {
            qsizetype lineEnd;
            while ((lineEnd = rest.indexOf("\r\n")) < 0) {
                if (!readAtLeast(fd, rest, rest.size() + 1))
                    return std::nullopt;
            }
            bool ok = false;
            // The chunk size is the hex number before any ';' extension, so "1a;x=y" gives 26.
            const qsizetype size = rest.left(lineEnd).split(';').value(0).trimmed().toLongLong(&ok, 16);
            // The cap applies to the decoded total and is checked before the chunk's data is read.
            if (!ok || size < 0 || body.size() + size > maximumBodyBytes)
                return std::nullopt;
            // Needs the size line, its CRLF, the data and the CRLF after it: for "1a\r\n", where
            // lineEnd is 2, that is 2 + 2 + 26 + 2 = 32 bytes.
            if (!readAtLeast(fd, rest, lineEnd + 2 + size + 2))
                return std::nullopt;
            body.append(rest.mid(lineEnd + 2, size));
            rest.remove(0, lineEnd + 2 + size + 2);
            // The zero-size chunk ends the body; its line and the CRLF after it were consumed like
            // those of any other chunk.
            if (size == 0)
                break;
        }
    } else {
        // Without the header, contentLength stays 0 and readAtLeast returns at once; extra bytes
        // beyond the length are cut off by left().
        if (contentLength < 0 || contentLength > maximumBodyBytes || !readAtLeast(fd, rest, contentLength))
            return std::nullopt;
        body = rest.left(contentLength);
    }
    request.body = QString::fromUtf8(body);
    return request;
}

// Builds the status line and the handler's headers, then the caller's framing header and
// Connection: close; the framing is empty for bodiless statuses.
QByteArray head(const CompanionHTTPResponse& response, const QByteArray& framing)
{
    QByteArray text = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    for (auto it = response.headers.cbegin(); it != response.headers.cend(); ++it)
        text += it.key().toUtf8() + ": " + it.value().toUtf8() + "\r\n";
    return text + framing + "Connection: close\r\n\r\n";
}

// Sends the chunks of a streamed answer as they come, until the stream ends, the client leaves or
// the bridge stops.
void relayStream(int fd, const CompanionChunkStream& stream, int stopFd)
{
    // The pipe turns the stream's ready callback into a descriptor that poll can wait on together
    // with the socket and the stop pipe; it is non-blocking, so neither the one-byte write nor the
    // draining can stall.
    int wake[2];
    // Without the pipe nothing could wake the loop, so the stream is cancelled and the connection
    // ends with no chunks.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        stream.cancel();
        return;
    }
    // Captures only the write end's number; the handler is cleared before the pipe is closed, so a
    // later call does not write to a closed descriptor.
    stream.setReadyHandler([writeEnd = wake[1]] {
        const char byte = 1;
        (void)!::write(writeEnd, &byte, 1);
    });
    bool open = true;
    while (open) {
        // Sends everything that is ready before waiting again, so chunks queued between polls go
        // out at once.
        while (auto next = stream.tryNext()) {
            if (next->kind == CompanionChunkStream::Next::Kind::chunk) {
                const QByteArray bytes = next->chunk.toUtf8();
                // Frames each chunk as its byte length in hex, CRLF, the data, CRLF: "hello" is
                // sent as "5\r\nhello\r\n".
                if (!sendAll(fd, QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n")) {
                    open = false;
                    break;
                }
                continue;
            }
            // Any item that is not a chunk is the last one, so the function returns without
            // cancelling the stream.
            if (next->kind == CompanionChunkStream::Next::Kind::end)
                sendAll(fd, "0\r\n\r\n");
            // A failure ends the connection without the closing chunk.
            stream.setReadyHandler({});
            ::close(wake[0]);
            ::close(wake[1]);
            return;
        }
        if (!open)
            break;
        // Waits with no timeout on three things: data or a hang-up from the client, a ready signal
        // from the stream, and the bridge's stop pipe.
        pollfd fds[3] = {{fd, POLLIN | POLLRDHUP, 0}, {wake[0], POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0 && errno != EINTR)
            break;
        // Readability can mean a close as well as data, and a non-blocking recv tells them apart:
        // 0 is an orderly close and EAGAIN means nothing was there. Bytes the client sent are
        // discarded.
        if (fds[0].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) {
            char probe[256];
            const ssize_t n = ::recv(fd, probe, sizeof probe, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                break; // the client has gone
        }
        // The stop pipe stays readable once written, so every relay sees it.
        if (fds[2].revents)
            break;
        // Empties the pipe so that poll does not return at once again; several ready calls may
        // have left several bytes.
        if (fds[1].revents) {
            char drain[64];
            while (::read(wake[0], drain, sizeof drain) > 0) {
            }
        }
    }
    // Leaving the loop because the client left, the bridge stopped or poll failed cancels the
    // stream, since nothing will read its remaining chunks.
    stream.setReadyHandler({});
    stream.cancel();
    ::close(wake[0]);
    ::close(wake[1]);
}

} // namespace

// On any failure no acceptor thread starts and m_listener stays -1, which isListening reports.
CompanionHTTPBridge::CompanionHTTPBridge(Handler handler) : m_handler(std::move(handler))
{
    if (::pipe2(m_stopPipe, O_CLOEXEC) != 0)
        return;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port, and getsockname afterwards reads back the one it
    // chose.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0)
            ::close(listener);
        return;
    }
    m_listener = listener;
    m_port = ntohs(address.sin_port);
    // Started last, after m_listener and m_port are set, because the loop reads them.
    m_acceptor = std::thread([this] { acceptLoop(); });
}

// Order matters. The flag and the stop byte end the acceptor, and joining it first means no
// sockets or threads are added afterwards. Shutting down the open sockets then makes blocked reads
// and sends in serving threads return, while the stop byte has already released any relay.
CompanionHTTPBridge::~CompanionHTTPBridge()
{
    m_stopping = true;
    if (m_stopPipe[1] >= 0)
        (void)!::write(m_stopPipe[1], "x", 1);
    if (m_acceptor.joinable())
        m_acceptor.join();
    {
        std::lock_guard lock(m_mutex);
        for (int socket : m_sockets)
            ::shutdown(socket, SHUT_RDWR);
    }
    // No new connection starts now; the list only shrinks by this thread.
    for (std::thread& connection : m_connections)
        connection.join();
    // The listener is closed only after the acceptor has stopped polling it.
    if (m_listener >= 0)
        ::close(m_listener);
    for (int fd : m_stopPipe) {
        if (fd >= 0)
            ::close(fd);
    }
}

QString CompanionHTTPBridge::baseURL() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

// If poll fails with anything but an interruption, the loop ends and no more connections are
// accepted.
void CompanionHTTPBridge::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        // When the stop pipe and a pending connection are both ready, stopping wins.
        if (fds[1].revents || m_stopping)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        // Accept errors are ignored and the loop polls again.
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // The socket is recorded under the lock before its thread can take it, so serve's removal
        // under the same mutex always finds it.
        std::lock_guard lock(m_mutex);
        m_sockets.push_back(connection);
        m_connections.emplace_back([this, connection] { serve(connection); });
    }
}

// A request that fails to parse gets no answer; the connection is just closed.
void CompanionHTTPBridge::serve(int connection)
{
    if (auto request = readRequest(connection)) {
        // The handler may block here; the destructor waits for it by joining this thread.
        const CompanionHTTPResponse response = m_handler(*request);
        if (response.bodyChunks) {
            // If the head cannot be sent, the stream is cancelled instead of relayed.
            if (sendAll(connection, head(response, "Transfer-Encoding: chunked\r\n")))
                relayStream(connection, *response.bodyChunks, m_stopPipe[0]);
            else
                response.bodyChunks->cancel();
        } else if (response.status == 204 || response.status == 304) {
            // 204 and 304 carry no body, so only the head goes out, without Content-Length.
            sendAll(connection, head(response, {}));
        } else {
            const QByteArray body = response.body.toUtf8();
            sendAll(connection, head(response, "Content-Length: " + QByteArray::number(body.size()) + "\r\n") + body);
        }
    }
    // The socket is removed under the mutex before it is closed, so the destructor never shuts
    // down a descriptor number that was already closed and reused.
    std::lock_guard lock(m_mutex);
    m_sockets.remove(connection);
    ::shutdown(connection, SHUT_RDWR);
    ::close(connection);
}

} // namespace pindrel::test
