#pragma once

// Helpers of the PSP gateway's network tests. The program runs in a network namespace of its own
// (see TestMain.cpp), where these tests add virtual interfaces and addresses with `ip`; nothing here
// reaches a real network.

#include "platform/Subprocess.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace pindrel::test {

// Runs `ip` with the arguments; the text of its failure, or nothing.
std::optional<QString> ip(const QStringList& arguments);

// Runs each `ip` command in order; the first failure's text, or nothing.
std::optional<QString> ipAll(const QList<QStringList>& commands);

// Builds the test's network with ipAll(), or skips the test where this machine cannot.
#define REQUIRE_NETWORK(commands)                                                                  \
    do {                                                                                           \
        if (auto failure = ::pindrel::test::ipAll(commands))                                       \
            GTEST_SKIP() << "cannot build the test network here: " << failure->toStdString();     \
    } while (false)

// Runs a program to its end with `input` on its standard input; its exit status and output.
struct ToolRun {
    ExitStatus status;
    QByteArray output;
    QByteArray errors;
};
ToolRun runTool(const QString& program, const QStringList& arguments, const QByteArray& input = {});

// Polls `condition` until it holds (true) or a generous bound passes (false); the bound only keeps a
// broken test from hanging.
bool eventually(const std::function<bool()>& condition);

// A blocking TCP client socket (closed on destruction). Reads give up after 30 seconds so that a
// broken test fails instead of hanging.
class TcpClient {
public:
    // Connects to host:port, from `source` when given. isConnected() tells whether it worked.
    TcpClient(const QString& host, int port, const QString& source = {});
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool isConnected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    bool send(const QByteArray& bytes);
    // Everything until the peer closes; `reset` tells whether it ended with a reset instead of an
    // orderly close.
    QByteArray readToEnd(bool* reset = nullptr);
    void close();

private:
    int m_fd = -1;
};

// A socket listening on host:port (address reuse on, as servers have it), held while it lives.
class TakenPort {
public:
    TakenPort(const char* host, int port);
    ~TakenPort();
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;
    bool ok() const { return m_ok; }

private:
    int m_fd = -1;
    bool m_ok = false;
};

// One exchange over TLS with OpenSSL as the client: connects (from `source` when given), checks the
// gateway's certificate against `caFile` for the name pindrel.local, sends each piece in its own
// write, ends its own stream when `endStream` is set, and reads until the server closes.
struct TlsExchange {
    bool handshake = false;
    QByteArray received;
};
TlsExchange tlsExchange(const QString& host, int port, const QString& caFile, const QList<QByteArray>& pieces,
                        bool endStream = false, const QString& source = {});

// An answer as the gateway writes it.
struct HttpAnswer {
    QByteArray statusLine;
    QList<QByteArray> headerLines;
    QByteArray body;
};
std::optional<HttpAnswer> splitAnswer(const QByteArray& bytes);

} // namespace pindrel::test
