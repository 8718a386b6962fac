// The gateway's TLS listener with real clients: curl, openssl s_client and OpenSSL in process, on
// addresses of this program's own network namespace.
#include "NetworkTestSupport.h"
#include "psp/PSPTransport.h"
#include "psp/PSPTransportIdentity.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <mutex>
#include <thread>

using namespace pindrel;
using namespace pindrel::test;

namespace {

const QString loopback = QStringLiteral("127.0.0.1");
// Every Gateway test listens on this port. Each test's transport is a local unique_ptr destroyed
// at the test's end, which lets the next test bind the port again.
constexpr int port = 8765;

// What the handler saw, and how it answers.
struct Handling {
    // Guards every field below. The handler locks it before touching them, and the test thread
    // locks it before reading them or swapping the answer.
    std::mutex mutex;
    // Each request the handler received, paired with the peer text the transport passed, in
    // arrival order; count() is its size.
    QList<std::pair<CompanionHTTPRequest, QString>> seen;
    QList<PSPTransport::Responder> held;
    // While true, the handler stores the responder in held and sends nothing, so a test can answer
    // late or never.
    bool hold = false; // keep the responders instead of answering
    // By default the handler echoes the request's path and body as a 200 JSON object, so a client
    // can check what reached the handler from the answer alone.
    std::function<CompanionHTTPResponse(const CompanionHTTPRequest&)> answer = [](const CompanionHTTPRequest& request) {
        return CompanionHTTPResponse::json(200, QJsonObject{{QStringLiteral("path"), request.path}, {QStringLiteral("body"), request.body}});
    };

    // Takes the lock so tests can poll it from eventually() while the handler may be appending.
    int count()
    {
        std::lock_guard lock(mutex);
        return int(seen.size());
    }
};

// Each test gets a fresh support folder holding a copy of one shared identity, plus fresh Handling
// and States. The transport's callbacks capture these by shared_ptr, which keeps them alive for as
// long as the callbacks are held.
class Gateway : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One identity for the whole program, copied into each test's support folder: making an RSA
        // key for every test would only cost time.
        identitySource = new QTemporaryDir;
        // load() must leave host-ca.pem, identity.p12 and password in this folder, because SetUp
        // copies exactly those three files from it. A failure stops the suite with the error's
        // text.
        const auto made = PSPTransportIdentity(identitySource->filePath(QStringLiteral("psp/tls"))).load();
        ASSERT_TRUE(made.has_value()) << errorMessage(made.error()).toStdString();
    }
    static void TearDownTestSuite()
    {
        delete identitySource;
        identitySource = nullptr;
    }

    void SetUp() override
    {
        const QString folder = support.filePath(QStringLiteral("psp/tls"));
        ASSERT_TRUE(QDir().mkpath(folder));
        // The folder is limited to its owner (read, write, search) before the identity files are
        // copied into it.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // A failed copy aborts the test, so no transport starts without all three identity files.
        for (const char* name : {"host-ca.pem", "identity.p12", "password"})
            ASSERT_TRUE(QFile::copy(identitySource->filePath(QStringLiteral("psp/tls/") + QLatin1String(name)),
                                    folder + QLatin1Char('/') + QLatin1String(name)));
    }

    // The clock is handed to the transport options unchanged, null included; tests that move time
    // pass a ManualClock. tool is the OpenSSL path placed in the options, and one test points it
    // at a file that does not exist.
    std::unique_ptr<PSPTransport> makeTransport(std::shared_ptr<Clock> clock = nullptr, QString tool = QStringLiteral("/usr/bin/openssl"))
    {
        auto transport = std::make_unique<PSPTransport>(
            support.path(),
            [handling = handling](const CompanionHTTPRequest& request, const QString& peer, PSPTransport::Responder respond) {
                // unique_lock rather than lock_guard, because the lock must be released early on
                // the answering path below.
                std::unique_lock lock(handling->mutex);
                handling->seen.append({request, peer});
                // Holding: the responder is stored and the handler returns, so nothing is sent
                // until a test calls it.
                if (handling->hold) {
                    handling->held.append(std::move(respond));
                    return;
                }
                // The answer function is copied under the lock and then called with the lock
                // released, so neither it nor respond runs while a test waits to swap the answer.
                auto answer = handling->answer;
                lock.unlock();
                respond(answer(request));
            },
            PSPTransportOptions{tool, std::move(clock)});
        // Every state text is appended in order, and tests compare the whole sequence, including
        // each "Disabled" in it.
        transport->setOnState([states = states](const QString& text) {
            std::lock_guard lock(states->mutex);
            states->texts << text;
        });
        return transport;
    }

    // Returns a copy taken under the lock, so callers may use it while the transport keeps
    // reporting.
    QStringList stateTexts()
    {
        std::lock_guard lock(states->mutex);
        return states->texts;
    }

    // The CA certificate clients are told to trust; certificatePath() is expected to return this
    // same path.
    QString caFile() const { return support.filePath(QStringLiteral("psp/tls/host-ca.pem")); }

    struct States {
        std::mutex mutex;
        QStringList texts;
    };

    // Shared by the whole suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
    static inline QTemporaryDir* identitySource = nullptr;
    QTemporaryDir support;
    // The handler lambda copies these pointers, so the test and the transport see the same
    // objects.
    std::shared_ptr<Handling> handling = std::make_shared<Handling>();
    std::shared_ptr<States> states = std::make_shared<States>();
};

// A minimal HTTP/1.1 GET with only a Host header and no body; the default target is the status
// path.
QByteArray get(const QByteArray& path = "/psp/v1/status")
{
    // The empty line after the Host line ends the head.
    return "GET " + path + " HTTP/1.1\r\nHost: pindrel.local\r\n\r\n";
}

QJsonObject jsonOf(const QByteArray& body)
{
    // Invalid or non-object JSON yields an empty object, so a comparison against an expected
    // object fails instead of crashing.
    return QJsonDocument::fromJson(body).object();
}

// The exact header lines, in order, that every answer carries. Content-Length comes from the body
// actually received, and whole lists are compared, so any extra header a handler sets makes the
// check fail.
const QList<QByteArray> fixedHeaderLines(qsizetype length)
{
    return {"Content-Type: application/json", "Content-Length: " + QByteArray::number(length), "Cache-Control: no-store",
            "X-Content-Type-Options: nosniff", "Connection: close"};
}

TEST_F(Gateway, CurlTrustingTheGatewayCertificateGetsTheHandlersAnswer)
{
    auto transport = makeTransport();
    ASSERT_TRUE(transport->start(loopback, port).has_value());
    EXPECT_EQ(stateTexts(), QStringList{QString::fromUtf8("Ready · 127.0.0.1:8765 · TLS")});
    EXPECT_EQ(transport->certificatePath(), caFile());

    // curl's --resolve maps pindrel.local to the loopback address, so the certificate is checked
    // against that name without any DNS lookup.
    const QString resolve = QStringLiteral("pindrel.local:%1:127.0.0.1").arg(port);
    const QString url = QStringLiteral("https://pindrel.local:%1/psp/v1/pair?x=1").arg(port);
    const ToolRun got = runTool(QStringLiteral("curl"), {"--silent", "--show-error", "--include", "--cacert", caFile(),
                                                         "--resolve", resolve, "--http1.1", url});
    ASSERT_TRUE(got.status.success()) << got.errors.toStdString();
    const auto answer = splitAnswer(got.output);
    ASSERT_TRUE(answer.has_value()) << got.output.toStdString();
    // The reason phrase is "Response" for every status seen in these tests: 200, 400, 404 and 500.
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 Response");
    EXPECT_EQ(answer->headerLines, fixedHeaderLines(answer->body.size()));
    EXPECT_EQ(jsonOf(answer->body).value(QStringLiteral("path")).toString(), QStringLiteral("/psp/v1/pair?x=1"));

    // The body holds é as its two UTF-8 bytes, to show the body passes through as bytes and is not
    // re-encoded.
    const ToolRun posted = runTool(QStringLiteral("curl"), {"--silent", "--show-error", "--cacert", caFile(), "--resolve", resolve,
                                                            "--http1.1", "--data-binary", "{\"code\":\"\xC3\xA9\"}", "-H",
                                                            "Content-Type: application/json", url});
    ASSERT_TRUE(posted.status.success()) << posted.errors.toStdString();
    // The echoed body, decoded as UTF-8, matches what was sent.
    EXPECT_EQ(jsonOf(posted.output).value(QStringLiteral("body")).toString(), QString::fromUtf8("{\"code\":\"\xC3\xA9\"}"));

    std::lock_guard lock(handling->mutex);
    ASSERT_EQ(handling->seen.size(), 2);
    // Index 1 is the POST, the second request of this test.
    const auto& [request, peer] = handling->seen[1];
    EXPECT_EQ(peer, loopback);
    EXPECT_EQ(request.method, QStringLiteral("POST"));
    // Header names are looked up in lower case, whatever case curl used when it sent them.
    EXPECT_EQ(request.headers.value(QStringLiteral("host")), QStringLiteral("pindrel.local:%1").arg(port));
    EXPECT_EQ(request.headers.value(QStringLiteral("content-type")), QStringLiteral("application/json"));
    // 13 bytes: {"code":""} counts 11, and é adds 2.
    EXPECT_EQ(request.headers.value(QStringLiteral("content-length")), QStringLiteral("13"));
}

TEST_F(Gateway, TlsOneZeroIsRefusedAndOneTwoAccepted)
{
    auto transport = makeTransport();
    ASSERT_TRUE(transport->start(loopback, port).has_value());
    const QString connect = QStringLiteral("127.0.0.1:%1").arg(port);

    // The client is willing to speak TLS 1.0 (its own security level would forbid it otherwise).
    const ToolRun old = runTool(QStringLiteral("openssl"), {"s_client", "-connect", connect, "-tls1", "-cipher", "DEFAULT@SECLEVEL=0",
                                                            "-CAfile", caFile(), "-servername", "pindrel.local"},
                                get());
    // The TLS 1.0 handshake fails, so the request never reaches the handler.
    EXPECT_FALSE(old.status.success());
    EXPECT_FALSE(old.output.contains("HTTP/1.1")) << old.output.toStdString();

    // -ign_eof keeps s_client reading after its input (the request) runs out, so it waits for the
    // gateway's answer.
    const ToolRun current = runTool(QStringLiteral("openssl"), {"s_client", "-connect", connect, "-tls1_2", "-CAfile", caFile(),
                                                                "-verify_return_error", "-verify_hostname", "pindrel.local",
                                                                "-servername", "pindrel.local", "-ign_eof"},
                                    get());
    EXPECT_TRUE(current.status.success()) << current.errors.toStdString();
    EXPECT_TRUE(current.output.contains("Protocol  : TLSv1.2")) << current.output.toStdString();
    EXPECT_TRUE(current.output.contains("Verify return code: 0 (ok)"));
    EXPECT_TRUE(current.output.contains("HTTP/1.1 200 Response\r\n"));
    // Only the TLS 1.2 client's request reached the handler.
    EXPECT_EQ(handling->count(), 1);
}

TEST_F(Gateway, BrokenFramingIsAnswered400AndRequestsInPiecesOnceComplete)
{
    auto transport = makeTransport();
    ASSERT_TRUE(transport->start(loopback, port).has_value());

    // Content-Length 11 matches {"a":"bcd"} exactly.
    const QByteArray head = "POST /psp/v1/pair HTTP/1.1\r\nContent-Length: 11\r\n\r\n";
    // Heads whose blank line begins at offset 4096; the POST's body would end past 12288 bytes.
    QByteArray headEndingAt4096 = "GET /psp/v1/status HTTP/1.1\r\nX: ";
    // The 'a' fill brings the head to exactly 4096 bytes, so "\r\n\r\n" starts at offset 4096 and
    // the whole head is 4100 bytes.
    headEndingAt4096 += QByteArray(4096 - headEndingAt4096.size(), 'a') + "\r\n\r\n";
    QByteArray longPost = "POST /psp/v1/pair HTTP/1.1\r\nContent-Length: 8192\r\nX: ";
    // Same 4100-byte head; with the declared 8192-byte body the request totals 12292 bytes, past
    // 12288.
    longPost += QByteArray(4096 - longPost.size(), 'a') + "\r\n\r\n";
    struct Case {
        const char* name;
        QList<QByteArray> pieces;
        QByteArray status;
    };
    // Cases: the body split over two writes; 12 bytes sent where 11 are declared; line feeds with
    // no carriage returns; a target containing ".."; the 4096-offset head sent in two pieces; and
    // the oversized POST.
    const QList<Case> cases{
        {"in pieces", {head, "{\"a\":", "\"bcd\"}"}, "HTTP/1.1 200 Response"},
        {"one byte more", {head, "{\"a\":\"bcd\"}x"}, "HTTP/1.1 400 Response"},
        {"line feeds only", {"GET /psp/v1/status HTTP/1.1\n\n" + QByteArray(4096, '\n')}, "HTTP/1.1 400 Response"},
        {"bad target", {get("/psp/v1/../secrets")}, "HTTP/1.1 400 Response"},
        // Reads take at most 4096 bytes, so a head whose blank line begins at 4096 passes when its
        // bytes arrive in pieces that do not fill a read before the blank line.
        {"head end at 4096", {headEndingAt4096.left(4000), headEndingAt4096.mid(4000)}, "HTTP/1.1 200 Response"},
        {"over the buffer limit", {longPost.left(4000), longPost.mid(4000), QByteArray(8192, 'b')}, "HTTP/1.1 400 Response"},
    };
    // Each case uses a new TLS connection, so a refused case cannot affect the next.
    for (const Case& c : cases) {
        const TlsExchange exchange = tlsExchange(loopback, port, caFile(), c.pieces);
        ASSERT_TRUE(exchange.handshake) << c.name;
        const auto answer = splitAnswer(exchange.received);
        ASSERT_TRUE(answer.has_value()) << c.name << ": " << exchange.received.toStdString();
        EXPECT_EQ(answer->statusLine, c.status) << c.name;
        EXPECT_EQ(answer->headerLines, fixedHeaderLines(answer->body.size())) << c.name;
        // Every refused request gets the same fixed JSON body, naming INVALID_REQUEST in both
        // fields.
        if (c.status.contains("400")) {
            EXPECT_EQ(jsonOf(answer->body),
                      (QJsonObject{{"error", "INVALID_REQUEST"}, {"label", "INVALID_REQUEST"}}))
                << c.name;
        }
    }
    // Only the two 200 cases, "in pieces" and "head end at 4096", reached the handler; the four
    // 400s were answered by the transport itself.
    EXPECT_EQ(handling->count(), 2);
    // Each connection closes after its answer, so the count falls back to zero.
    EXPECT_TRUE(eventually([&] { return transport->connectionCount() == 0; }));
}

TEST_F(Gateway, APeerThatEndsBeforeACompleteRequestGetsNoAnswer)
{
    auto transport = makeTransport();
    ASSERT_TRUE(transport->start(loopback, port).has_value());
    // The head has no closing empty line, so no request is ever complete on this connection.
    const TlsExchange exchange = tlsExchange(loopback, port, caFile(), {"GET /psp/v1/status HTTP/1.1\r\n"}, true);
    EXPECT_TRUE(exchange.handshake);
    // Not even a 400: an unfinished request gets no bytes back at all.
    EXPECT_EQ(exchange.received, QByteArray());
    EXPECT_TRUE(eventually([&] { return transport->connectionCount() == 0; }));
    EXPECT_EQ(handling->count(), 0);
}

TEST_F(Gateway, AnswersKeepTheFixedHeadWhateverTheHandlerSets)
{
    auto transport = makeTransport();
    ASSERT_TRUE(transport->start(loopback, port).has_value());
    struct Case {
        const char* name;
        CompanionHTTPResponse response;
        QByteArray statusLine;
        QByteArray body; // empty: the response's own body
    };
    const QString e = QString::fromUtf8("\xC3\xA9");
    // The handler sets Content-Type text/html and Set-Cookie. Neither appears in the answer,
    // because the header list must equal the fixed list.
    CompanionHTTPResponse notFound{404, {{"Content-Type", "text/html"}, {"Set-Cookie", "a=b"}}, "{\"error\":\"NOT_FOUND\"}", std::nullopt};
    // The body limit is 24576 bytes: 24576 'a's pass, and so do 12288 é's, since each is two UTF-8
    // bytes. One byte more in either form turns the answer into a 500 RESPONSE_TOO_LARGE.
    const QList<Case> cases{
        {"status 404, own headers dropped", notFound, "HTTP/1.1 404 Response", {}},
        {"body at the limit", {200, {}, QString(24576, QLatin1Char('a')), std::nullopt}, "HTTP/1.1 200 Response", {}},
        {"multi-byte body at the limit", {200, {}, QString(12288, e.at(0)), std::nullopt}, "HTTP/1.1 200 Response", {}},
        {"one byte over", {200, {}, QString(24576, QLatin1Char('a')) + QLatin1Char('b'), std::nullopt}, "HTTP/1.1 500 Response",
         "{\"error\":\"RESPONSE_TOO_LARGE\"}"},
        {"one byte over in two-byte letters", {200, {}, QString(12288, e.at(0)) + QLatin1Char('b'), std::nullopt},
         "HTTP/1.1 500 Response", "{\"error\":\"RESPONSE_TOO_LARGE\"}"},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard lock(handling->mutex);
            // The answer is swapped under the mutex, because the handler copies it under the same
            // lock.
            handling->answer = [response = c.response](const CompanionHTTPRequest&) { return response; };
        }
        const TlsExchange exchange = tlsExchange(loopback, port, caFile(), {get()});
        const auto answer = splitAnswer(exchange.received);
        ASSERT_TRUE(answer.has_value()) << c.name;
        EXPECT_EQ(answer->statusLine, c.statusLine) << c.name;
        EXPECT_EQ(answer->headerLines, fixedHeaderLines(answer->body.size())) << c.name;
        // An empty expected body means the response's own body is what should arrive, as UTF-8.
        if (c.body.isEmpty())
            EXPECT_EQ(answer->body, c.response.body.toUtf8()) << c.name;
        else
            EXPECT_EQ(jsonOf(answer->body), jsonOf(c.body)) << c.name;
    }
}

TEST_F(Gateway, TheNinthConnectionIsClosedWithoutAByte)
{
    auto transport = makeTransport();
    ASSERT_TRUE(transport->start(loopback, port).has_value());
    std::vector<std::unique_ptr<TcpClient>> open;
    // maximumConnections is 8, per the counts checked below.
    for (int i = 0; i < PSPTransport::maximumConnections; ++i) {
        open.push_back(std::make_unique<TcpClient>(loopback, port));
        ASSERT_TRUE(open.back()->isConnected());
    }
    // Plain TCP connections with no handshake already count toward the limit.
    ASSERT_TRUE(eventually([&] { return transport->connectionCount() == 8; }));

    TcpClient ninth(loopback, port);
    ASSERT_TRUE(ninth.isConnected());
    // The kernel accepts the ninth connect, but the transport closes it without sending a byte and
    // without counting it.
    EXPECT_EQ(ninth.readToEnd(), QByteArray());
    EXPECT_EQ(transport->connectionCount(), 8);

    // Once one of the eight has gone, a new connection is served.
    open.front()->close();
    ASSERT_TRUE(eventually([&] { return transport->connectionCount() == 7; }));
    const TlsExchange exchange = tlsExchange(loopback, port, caFile(), {get()});
    EXPECT_TRUE(exchange.received.startsWith("HTTP/1.1 200 Response\r\n")) << exchange.received.toStdString();
}

TEST_F(Gateway, AConnectionLivesFifteenSecondsAnsweredOrNot)
{
    auto clock = std::make_shared<ManualClock>();
    auto transport = makeTransport(clock);
    ASSERT_TRUE(transport->start(loopback, port).has_value());

    // Silent: not even a handshake.
    TcpClient silent(loopback, port);
    ASSERT_TRUE(silent.isConnected());
    ASSERT_TRUE(eventually([&] { return transport->connectionCount() == 1; }));
    // Time comes only from the injected clock, so no real waiting happens. At 14 seconds the
    // connection lives; at 15 it is gone, and the check right after advance, with no eventually,
    // expects the close to have happened by the time advance returns.
    clock->advance(std::chrono::seconds(14));
    EXPECT_EQ(transport->connectionCount(), 1);
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(transport->connectionCount(), 0);
    EXPECT_EQ(silent.readToEnd(), QByteArray());

    // A handler that has not answered within the connection's time answers into nothing.
    {
        std::lock_guard lock(handling->mutex);
        handling->hold = true;
    }
    TlsExchange exchange;
    // tlsExchange blocks until the connection ends, so it runs on its own thread while this thread
    // moves the clock.
    std::thread client([&] { exchange = tlsExchange(loopback, port, caFile(), {get()}); });
    ASSERT_TRUE(eventually([&] { return handling->count() == 1; }));
    // The second connection began when the clock already read 15 seconds; another 15 reaches its
    // own limit.
    clock->advance(std::chrono::seconds(15));
    client.join();
    EXPECT_TRUE(exchange.handshake);
    EXPECT_EQ(exchange.received, QByteArray());
    std::lock_guard lock(handling->mutex);
    ASSERT_EQ(handling->held.size(), 1);
    // The held responder is called after its connection has closed. The test expects the call to
    // return with no effect and the count still at zero.
    handling->held.front()(CompanionHTTPResponse::json(200, QJsonObject{}));
    EXPECT_EQ(transport->connectionCount(), 0);
}

TEST_F(Gateway, AnAnswerAfterTheTransportIsGoneIsDropped)
{
    auto transport = makeTransport();
    ASSERT_TRUE(transport->start(loopback, port).has_value());
    {
        std::lock_guard lock(handling->mutex);
        handling->hold = true;
    }
    TlsExchange exchange;
    std::thread client([&] { exchange = tlsExchange(loopback, port, caFile(), {get()}); });
    ASSERT_TRUE(eventually([&] { return handling->count() == 1; }));
    // The transport is destroyed while the handler still holds a responder for the open
    // connection.
    transport.reset();
    client.join();
    EXPECT_EQ(exchange.received, QByteArray());
    // Only the first ready text: destroying a transport adds no "Disabled".
    EXPECT_EQ(stateTexts(), QStringList{QString::fromUtf8("Ready · 127.0.0.1:8765 · TLS")}) << "a transport being destroyed reports nothing";
    std::lock_guard lock(handling->mutex);
    ASSERT_EQ(handling->held.size(), 1);
    // The responder outlives its transport; the test expects this late call to return without
    // effect.
    handling->held.front()(CompanionHTTPResponse::json(200, QJsonObject{}));
}

TEST_F(Gateway, StartRefusesBadAddressesAndLeavesTheRunningListener)
{
    auto transport = makeTransport();
    ASSERT_TRUE(transport->start(loopback, port).has_value());
    // Refused: the wildcard address, a public address, IPv6 loopback, a second loopback address,
    // and the right address with port 1024.
    for (const auto& [host, badPort] : std::vector<std::pair<const char*, int>>{
             {"0.0.0.0", port}, {"8.8.8.8", port}, {"::1", port}, {"127.0.0.2", port}, {"127.0.0.1", 1024}}) {
        EXPECT_EQ(transport->start(QString::fromLatin1(host), uint16_t(badPort)),
                  std::unexpected(PSPTransportError(PSPGatewayError::invalidAddress())))
            << host << ":" << badPort;
    }
    // A refused start adds no state text and leaves the running listener serving.
    EXPECT_EQ(stateTexts().size(), 1);
    EXPECT_TRUE(tlsExchange(loopback, port, caFile(), {get()}).received.startsWith("HTTP/1.1 200"));

    // A new start replaces the listener: the old one reports "Disabled", the new one its readiness.
    ASSERT_TRUE(transport->start(loopback, 8766).has_value());
    EXPECT_EQ(stateTexts(), (QStringList{QString::fromUtf8("Ready · 127.0.0.1:8765 · TLS"), "Disabled",
                                         QString::fromUtf8("Ready · 127.0.0.1:8766 · TLS")}));
    // The old port no longer accepts even a plain TCP connection.
    EXPECT_FALSE(TcpClient(loopback, port).isConnected());
    EXPECT_TRUE(tlsExchange(loopback, 8766, caFile(), {get()}).received.startsWith("HTTP/1.1 200"));

    // Stopping closes the open connections too.
    TcpClient open(loopback, 8766);
    ASSERT_TRUE(eventually([&] { return transport->connectionCount() == 1; }));
    // stop() closes open connections at once, so the count is zero with no waiting.
    transport->stop();
    EXPECT_EQ(transport->connectionCount(), 0);
    EXPECT_EQ(open.readToEnd(), QByteArray());
    EXPECT_EQ(stateTexts().last(), QStringLiteral("Disabled"));
}

TEST_F(Gateway, AnAddressThatCannotBeBoundIsReportedAsTheListenersFailure)
{
    auto transport = makeTransport();
    // Not an address of this computer.
    ASSERT_TRUE(transport->start(QStringLiteral("10.99.0.1"), port).has_value());
    ASSERT_EQ(stateTexts().size(), 1);
    EXPECT_FALSE(stateTexts().first().startsWith(QLatin1String("Ready"))) << stateTexts().first().toStdString();

    // A port that another server holds.
    {
        TakenPort taken("127.0.0.1", port);
        ASSERT_TRUE(taken.ok());
        ASSERT_TRUE(transport->start(loopback, port).has_value());
    }
    // Second text: "Disabled" from replacing the failed listener, followed by the new listener's
    // failure text.
    EXPECT_EQ(stateTexts().mid(1).first(), QStringLiteral("Disabled"));
    EXPECT_FALSE(stateTexts().last().startsWith(QLatin1String("Ready"))) << stateTexts().last().toStdString();
    transport->stop();
    EXPECT_EQ(stateTexts().last(), QStringLiteral("Disabled"));
}

TEST_F(Gateway, AnIdentityThatCannotBeMadeStopsTheTransport)
{
    // The copied identity is in place, so the first start works even though the tool path points
    // at nothing.
    auto transport = makeTransport(nullptr, support.filePath(QStringLiteral("no-such-openssl")));
    ASSERT_TRUE(transport->start(loopback, port).has_value());
    ASSERT_TRUE(QFile::remove(support.filePath(QStringLiteral("psp/tls/identity.p12"))));
    // With identity.p12 gone, the copied identity cannot be used and no tool exists to make a new
    // one, so this start fails with a SystemError and the listener stops.
    const auto failed = transport->start(loopback, port);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(std::holds_alternative<SystemError>(failed.error()));
    EXPECT_EQ(stateTexts().last(), QStringLiteral("Disabled"));
    EXPECT_FALSE(TcpClient(loopback, port).isConnected());
}

TEST_F(Gateway, OnlyPrivatePeersAreAdmitted)
{
    // Both addresses are put on lo. "replace" tolerates addresses left by an earlier run; without
    // permission to change addresses the test is skipped.
    if (auto failure = ipAll({{"addr", "replace", "10.20.0.1/32", "dev", "lo"}, {"addr", "replace", "203.0.113.7/32", "dev", "lo"}}))
        GTEST_SKIP() << "cannot add addresses here: " << failure->toStdString();
    auto transport = makeTransport();
    ASSERT_TRUE(transport->start(QStringLiteral("10.20.0.1"), port).has_value());

    // A public peer, even on a private listener, and another loopback address.
    TcpClient publicPeer(QStringLiteral("10.20.0.1"), port, QStringLiteral("203.0.113.7"));
    ASSERT_TRUE(publicPeer.isConnected());
    EXPECT_EQ(publicPeer.readToEnd(), QByteArray());
    transport->stop();
    ASSERT_TRUE(transport->start(loopback, port).has_value());
    TcpClient otherLoopback(loopback, port, QStringLiteral("127.0.0.2"));
    ASSERT_TRUE(otherLoopback.isConnected());
    EXPECT_EQ(otherLoopback.readToEnd(), QByteArray());
    EXPECT_EQ(transport->connectionCount(), 0);
    EXPECT_EQ(handling->count(), 0);

    // A private peer is served and named by its address.
    transport->stop();
    ASSERT_TRUE(transport->start(QStringLiteral("10.20.0.1"), port).has_value());
    const TlsExchange served = tlsExchange(QStringLiteral("10.20.0.1"), port, caFile(), {get()}, false, QStringLiteral("10.20.0.1"));
    EXPECT_TRUE(served.received.startsWith("HTTP/1.1 200 Response\r\n"));
    std::lock_guard lock(handling->mutex);
    ASSERT_EQ(handling->seen.size(), 1);
    // The peer is passed to the handler as the bare address text, with no port.
    EXPECT_EQ(handling->seen.front().second, QStringLiteral("10.20.0.1"));
}

} // namespace
