/*
 * Support for network tests: running command-line tools with captured output, running ip commands
 * in order, polling a condition for up to 30 seconds, raw-socket TCP clients and port holders, one
 * TLS client exchange through OpenSSL, and splitting an HTTP reply. tlsExchange runs TLS over the
 * socket of a TcpClient. The client's 30-second send and receive timeouts keep a silent peer from
 * blocking a test for good.
 */
#include "NetworkTestSupport.h"

#include <QThread>

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace pindrel::test {

ToolRun runTool(const QString& program, const QStringList& arguments, const QByteArray& input)
{
    SubprocessSpec spec;
    spec.executable = program.toStdString();
    for (const QString& argument : arguments)
        spec.arguments.push_back(argument.toStdString());
    spec.pipeStdin = true;
    ToolRun run;
    auto process = Subprocess::spawn(spec);
    // A program that cannot be spawned is reported like a shell's "command not found": status 127,
    // with the spawn error as its stderr.
    if (!process) {
        run.status.code = 127;
        run.errors = process.error().text.toUtf8();
        return run;
    }
    std::string errors;
    // Stderr is drained on its own thread. A child writing a lot to stderr then cannot stall on a
    // full pipe while this thread waits on stdout.
    std::thread errorReader([&] { errors = Subprocess::readAll((*process)->stderrFd()); });
    (*process)->writeStdin(std::string_view(input.constData(), size_t(input.size())));
    (*process)->closeStdin();
    // Stdin is closed before stdout is read, so a child that reads to end of input can finish.
    run.output = QByteArray::fromStdString(Subprocess::readAll((*process)->stdoutFd()));
    errorReader.join();
    run.errors = QByteArray::fromStdString(errors);
    run.status = (*process)->wait();
    return run;
}

// Gives nothing on success. On failure it gives a message of the form "ip <arguments>: <trimmed
// stderr>".
std::optional<QString> ip(const QStringList& arguments)
{
    const ToolRun run = runTool(QStringLiteral("ip"), arguments);
    if (run.status.success())
        return std::nullopt;
    return QStringLiteral("ip %1: %2").arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(run.errors).trimmed());
}

// Commands run in order. The first failure's message is returned, and the commands after it are
// not run.
std::optional<QString> ipAll(const QList<QStringList>& commands)
{
    for (const QStringList& command : commands) {
        if (auto failure = ip(command))
            return failure;
    }
    return std::nullopt;
}

// Checks every 5 ms and gives false once a failed check comes after the 30-second bound.
bool eventually(const std::function<bool()>& condition)
{
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > bound)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

namespace {

sockaddr_in socketAddress(const QString& host, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, host.toLatin1().constData(), &address.sin_addr);
    return address;
}

// A silent peer makes a read or write fail after 30 seconds instead of blocking forever.
void boundReads(int fd)
{
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

} // namespace

TcpClient::TcpClient(const QString& host, int port, const QString& source)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    boundReads(m_fd);
    // Binding with port 0 picks the local address and leaves the port to the kernel.
    if (!source.isEmpty()) {
        const sockaddr_in from = socketAddress(source, 0);
        if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            // On a bind or connect failure the socket is closed and m_fd is left at -1.
            close();
            return;
        }
    }
    const sockaddr_in to = socketAddress(host, port);
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        close();
}

TcpClient::~TcpClient()
{
    close();
}

// Loops until every byte is sent. MSG_NOSIGNAL makes a write to a closed peer return an error
// instead of raising SIGPIPE.
bool TcpClient::send(const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// Reads until end of stream or an error, retrying after EINTR. reset is true only when the read
// ended with ECONNRESET, so a clean close or a timeout both give false.
QByteArray TcpClient::readToEnd(bool* reset)
{
    QByteArray received;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            received.append(chunk, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (reset)
            *reset = n < 0 && errno == ECONNRESET;
        return received;
    }
}

void TcpClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// Keeps host:port occupied with a listening socket, with a backlog of 4. SO_REUSEADDR lets the
// bind succeed while an earlier socket lingers in TIME_WAIT. m_ok is true only if both bind and
// listen succeed.
TakenPort::TakenPort(const char* host, int port)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = socketAddress(QString::fromLatin1(host), port);
    const int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    m_ok = ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(m_fd, 4) == 0;
}

TakenPort::~TakenPort()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

TlsExchange tlsExchange(const QString& host, int port, const QString& caFile, const QList<QByteArray>& pieces,
                        bool endStream, const QString& source)
{
    TlsExchange result;
    TcpClient tcp(host, port, source);
    if (!tcp.isConnected())
        return result;
    // Only certificates from caFile are trusted. The server must present a certificate valid for
    // pindrel.local, and that name is also sent as SNI.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(context, caFile.toLocal8Bit().constData(), nullptr);
    SSL* ssl = SSL_new(context);
    SSL_set_tlsext_host_name(ssl, "pindrel.local");
    SSL_set1_host(ssl, "pindrel.local");
    SSL_set_fd(ssl, tcp.fd());
    // handshake records only that the handshake succeeded. Each piece is a separate write, and
    // writing stops at the first short write.
    if (SSL_connect(ssl) == 1) {
        result.handshake = true;
        for (const QByteArray& piece : pieces) {
            if (SSL_write(ssl, piece.constData(), int(piece.size())) != int(piece.size()))
                break;
        }
        // Sends close_notify and half-closes the TCP write side, so the server sees end of input
        // while its reply can still be read.
        if (endStream) {
            SSL_shutdown(ssl);
            ::shutdown(tcp.fd(), SHUT_WR);
        }
        char chunk[4096];
        for (;;) {
            const int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0)
                break;
            result.received.append(chunk, n);
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
    // Clearing the thread's OpenSSL error queue keeps this exchange's failures out of later calls.
    // The TcpClient closes the socket once the SSL objects are freed.
    ERR_clear_error();
    return result;
}

// "HTTP/1.1 200 OK\r\nA: b\r\n\r\nx" gives the status line "HTTP/1.1 200 OK", the header "A: b"
// and the body "x". Without a blank line the result is nullopt.
std::optional<HttpAnswer> splitAnswer(const QByteArray& bytes)
{
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    if (end < 0)
        return std::nullopt;
    HttpAnswer answer;
    const QList<QByteArray> lines = bytes.left(end).split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        // Every header line but the last must end in CR; the last one lost its CR to the cut at
        // the blank line. A bare LF earlier gives nullopt.
        if (!line.endsWith('\r') && i + 1 < lines.size())
            return std::nullopt;
        line.chop(line.endsWith('\r') ? 1 : 0);
        if (i == 0)
            answer.statusLine = line;
        else
            answer.headerLines << line;
    }
    answer.body = bytes.mid(end + 4);
    return answer;
}

} // namespace pindrel::test
