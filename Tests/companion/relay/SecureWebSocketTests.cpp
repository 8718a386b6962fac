// The relay's WebSocket client against a TLS server that writes frames byte by byte as each test
// says (Tests/peers/websocket-wire.mjs): what it makes of well-formed, faulty and oversized frames, the
// upgrade, the frames it sends, and how it closes.

#include "companion/relay/RelayTestSupport.h"

#include "companion/SecureWebSocket.h"
#include "platform/SerialQueue.h"
#include "support/EventWait.h"

#include <QJsonArray>
#include <QPointer>

using namespace pindrel;
using namespace std::chrono_literals;
using test::Recorder;

namespace {

// The message limit handed to every socket under test; the `tooLarge` text names the same 4096,
// and the limit cases build payloads of exactly this many bytes.
constexpr qint64 testLimit = 4096;

// One frame as a server would write it; `announced` puts another length in the header than the
// payload has.
struct Frame {
    // The defaults describe one final, unmasked frame with no reserved bits whose header gives the
    // payload's own length, so a case spells out only what differs; {0x1, "a", false} is a first
    // text fragment that continuations must follow.
    Frame(quint8 opcode, QByteArray payload, bool fin = true, quint8 rsv = 0, bool masked = false,
          std::optional<quint64> announced = std::nullopt)
        : opcode(opcode), payload(std::move(payload)), fin(fin), rsv(rsv), masked(masked), announced(announced)
    {
    }
    quint8 opcode;
    QByteArray payload;
    bool fin;
    // Shifted left by 4 into the first byte, so rsv 4 sets 0x40, the first reserved bit.
    quint8 rsv;
    bool masked;
    // When set, only the header carries this length; the payload written stays as given, so the
    // header can claim far more than follows.
    std::optional<quint64> announced;
};

// Lays a frame out as RFC 6455 puts it on the wire: FIN, reserved bits and opcode in one byte,
// then the mask bit with a 7-bit length, or 126 plus 16 bits, or 127 plus 64 bits, all big-endian.
// A 200-byte unmasked payload gets the length bytes 0x7E 0x00 0xC8.
QByteArray bytesOf(const Frame& frame)
{
    QByteArray out;
    // A final text frame gives 0x81; a non-final continuation gives 0x00.
    out.append(char((frame.fin ? 0x80 : 0) | (frame.rsv << 4) | frame.opcode));
    const quint64 length = frame.announced.value_or(quint64(frame.payload.size()));
    const char maskBit = frame.masked ? char(0x80) : 0;
    if (length <= 125) {
        out.append(char(maskBit | char(length)));
    } else if (length <= 0xFFFF) {
        out.append(char(maskBit | 126));
        // 65535 gives 0xFF 0xFF after the 126 marker.
        out.append(char(length >> 8)).append(char(length));
    } else {
        out.append(char(maskBit | 127));
        // Eight bytes, most significant first; 1 << 40 comes out as 00 00 01 00 00 00 00 00.
        for (int i = 7; i >= 0; --i)
            out.append(char(length >> (8 * i)));
    }
    QByteArray payload = frame.payload;
    // Only a client may mask, so a masked frame from the server is a case the client must refuse;
    // each payload byte is XORed with mask byte i mod 4 after the four mask bytes.
    if (frame.masked) {
        const QByteArray mask("\x11\x22\x33\x44", 4);
        out.append(mask);
        for (qsizetype i = 0; i < payload.size(); ++i)
            payload[i] = char(payload[i] ^ mask[i & 3]);
    }
    return out.append(payload);
}

QByteArray bytesOf(const std::vector<Frame>& frames)
{
    QByteArray out;
    for (const Frame& frame : frames)
        out.append(bytesOf(frame));
    return out;
}

// A close payload is the code as two big-endian bytes followed by the reason; 1000 becomes 0x03
// 0xE8 and 4000 becomes 0x0F 0xA0.
QByteArray closePayload(quint16 code, const QByteArray& reason = {})
{
    return QByteArray(1, char(code >> 8)).append(char(code & 0xFF)).append(reason);
}

// A client frame as the server read it: "text <payload>", "pong <payload>", "close <code>" or "close".
QString describe(const QJsonObject& frame)
{
    // The peer reports each frame it read with its payload in base64.
    const QByteArray payload = QByteArray::fromBase64(frame.value("payload").toString().toLatin1());
    QString text;
    switch (frame.value("opcode").toInt()) {
    case 0x1:
        text = "text " + QString::fromUtf8(payload);
        break;
    case 0xA:
        text = "pong " + QString::fromUtf8(payload);
        break;
    case 0x8:
        // Only a close whose payload holds a code is reported with one, so an empty close reads as
        // plain "close".
        text = frame.contains("code") ? QString("close %1").arg(frame.value("code").toInt()) : QString("close");
        break;
    default:
        text = QString("opcode %1").arg(frame.value("opcode").toInt());
    }
    // Client frames must be masked, final and free of reserved bits; anything else gets this
    // suffix so the comparison with the expected list fails.
    if (!frame.value("masked").toBool() || !frame.value("fin").toBool() || frame.value("rsv").toInt() != 0)
        text += " (not a single masked frame)";
    return text;
}

QStringList describe(const QJsonArray& frames)
{
    QStringList texts;
    for (const QJsonValue& frame : frames)
        texts.append(describe(frame.toObject()));
    return texts;
}

// The exact `ended` messages, with the prefix the recorder adds in open().
const QString outsideTheProtocol = "ended The server sent a frame outside the WebSocket protocol.";
const QString tooLarge = "ended The server sent a message larger than 4096 bytes.";
const QString notUtf8 = "ended The server sent text that is not UTF-8.";

class SecureWebSocketTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        const auto authority = test::TestCertificateAuthority::make(m_dir.filePath("tls"));
        ASSERT_TRUE(authority);
        const auto server = authority->issue("wire", {"IP:127.0.0.1"});
        ASSERT_TRUE(server);
        m_peer = std::make_unique<test::JsonLinePeer>("websocket-wire.mjs",
                                                      QStringList{"WIRE_CERT=" + server->certificateFile, "WIRE_KEY=" + server->keyFile});
        ASSERT_TRUE(m_peer->isRunning()) << "node is needed (scripts/setup installs it)";
        m_url = QUrl(m_peer->send({{"op", "info"}}).value("url").toString());
        // The test authority is added to the default roots and peer verification is required, so a
        // certificate that does not chain to it would end the connection.
        m_tls = QSslConfiguration::defaultConfiguration();
        m_tls.addCaCertificates(authority->certificateFile());
        m_tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        (void)m_queue.trySync([&] { m_owner = new QObject(); });
    }

    // The owner is deleted on the queue's thread, where its sockets live, taking any socket still
    // parented to it along, before the peer process is stopped.
    void TearDown() override
    {
        (void)m_queue.trySync([&] { delete m_owner; });
        m_peer.reset();
    }

    // Opens a socket on the queue. Like the relay client, the test retires it once it has ended,
    // unless told not to.
    void open(bool retireWhenEnded = true)
    {
        (void)m_queue.trySync([&] {
            // Parented to the owner so TearDown reaches it; m_socket is a QPointer and turns null
            // once the socket deletes itself, which the closing tests wait for.
            m_socket = new SecureWebSocket(m_tls, testLimit, m_owner);
            // The lambdas capture this pointer, not m_socket, because a later open() replaces
            // m_socket while this socket may still report.
            SecureWebSocket* socket = m_socket;
            // With the socket as context, the handlers run on its thread and go away with it.
            QObject::connect(socket, &SecureWebSocket::textReceived, socket, [this](const QString& text) { m_events.add("text " + text); });
            QObject::connect(socket, &SecureWebSocket::binaryReceived, socket, [this](const QByteArray& bytes) {
                // Up to 16 bytes are shown in hex ("binary 00ff"); longer messages by size only
                // ("binary 4096 bytes").
                m_events.add(bytes.size() <= 16 ? "binary " + QString::fromLatin1(bytes.toHex())
                                                : QString("binary %1 bytes").arg(bytes.size()));
            });
            // Retiring with a 200 ms grace once ended is what lets the socket finish the closing
            // handshake and delete itself.
            QObject::connect(socket, &SecureWebSocket::ended, socket, [this, socket, retireWhenEnded](const QString& message) {
                m_events.add("ended " + message);
                if (retireWhenEnded)
                    socket->retire(SecureWebSocket::closeGoingAway, 200ms);
            });
            socket->open(m_url);
        });
    }

    bool sendText(const QByteArray& text)
    {
        // An empty result from trySync, a socket already gone, or a refused send all count as
        // false.
        return m_queue.trySync([&] { return m_socket && m_socket->sendText(text); }).value_or(false);
    }

    // The peer writes these bytes to the TLS connection as they are, so any frame, well formed or
    // not, can be sent.
    void write(const QByteArray& bytes) { m_peer->send({{"op", "write"}, {"bytes", QString::fromLatin1(bytes.toBase64())}}); }

    // Returns every event seen so far, which may be more than `count`; comparing the whole list
    // catches extra ones.
    QStringList eventsOnceThereAre(size_t count)
    {
        m_events.waitFor(count);
        QStringList texts;
        for (const QString& event : m_events.all())
            texts.append(event);
        return texts;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<test::JsonLinePeer> m_peer;
    QUrl m_url;
    QSslConfiguration m_tls;
    SerialQueue m_queue{"test.websocket"};
    QObject* m_owner = nullptr;
    QPointer<SecureWebSocket> m_socket;
    Recorder<QString> m_events;
};

// --- What the server sends, and what the client makes of it.

struct WireCase {
    const char* name;
    std::vector<Frame> frames;
    // The first entry ends the case's "text end" or an ended message.
    QStringList events;       // in order; a case that does not end the connection ends with "text end"
    QStringList clientFrames; // what the client sent back, in order
};

// Each case is written in one go; the trailing "end" frame proves that what came before left the
// connection open.
std::vector<WireCase> wireCases()
{
    const Frame end{0x1, "end"};
    // 2048 plus 2049 fragment bytes make 4097, one over the limit, while 1000 plus 3096 make
    // exactly 4096 and are accepted.
    const QByteArray limit(testLimit, 'a');
    // Control frames may arrive between fragments and are capped at 125 bytes and never
    // fragmented; a length with its top bit set is invalid; 1005 may never appear on the wire; the
    // client answers a protocol error with 1002, an oversized message with 1009 and bad UTF-8 with
    // 1007.
    return {
        {"FragmentsWithAPingBetweenThem",
         {{0x1, "Hel", false}, {0x9, "p1"}, {0x0, "lo ", false}, {0x0, "w\xc3\xb6rld"}, {0x2, QByteArray("\x00\xff", 2)}, {0x1, ""}, end},
         {"text Hello w\u00f6rld", "binary 00ff", "text ", "text end"},
         {"pong p1"}},
        {"AMessageOfExactlyTheLimitInTwoFragments",
         {{0x2, limit.left(1000), false}, {0x0, limit.mid(1000)}, end},
         {"binary 4096 bytes", "text end"},
         {}},
        {"AnUnsolicitedPong", {{0xA, "x"}, end}, {"text end"}, {}},
        {"OverTheLimitInFragments", {{0x1, limit.left(2048), false}, {0x0, limit.left(2049)}, end}, {tooLarge}, {"close 1009"}},
        {"AHeaderAnnouncingATerabyteWithoutThePayload", {{0x2, "0123456789", true, 0, false, quint64(1) << 40}}, {tooLarge}, {"close 1009"}},
        {"MaskedByTheServer", {{0x1, "hi", true, 0, true}, end}, {outsideTheProtocol}, {"close 1002"}},
        {"AReservedBit", {{0x1, "hi", true, 4}, end}, {outsideTheProtocol}, {"close 1002"}},
        {"AReservedDataOpcode", {{0x3, "hi"}, end}, {outsideTheProtocol}, {"close 1002"}},
        {"AReservedControlOpcode", {{0xB, "hi"}, end}, {outsideTheProtocol}, {"close 1002"}},
        {"AContinuationWithoutAStart", {{0x0, "hi"}, end}, {outsideTheProtocol}, {"close 1002"}},
        {"ANewMessageInsideAFragmentedOne", {{0x1, "a", false}, {0x1, "b"}, end}, {outsideTheProtocol}, {"close 1002"}},
        {"APingOf126Bytes", {{0x9, QByteArray(126, 'p')}, end}, {outsideTheProtocol}, {"close 1002"}},
        {"AFragmentedPing", {{0x9, "p", false}, end}, {outsideTheProtocol}, {"close 1002"}},
        {"ACloseOf126Bytes", {{0x8, closePayload(1000, QByteArray(124, 'r'))}, end}, {outsideTheProtocol}, {"close 1002"}},
        {"ALengthWithItsTopBitSet", {{0x2, "", true, 0, false, quint64(1) << 63}}, {outsideTheProtocol}, {"close 1002"}},
        {"TextThatIsNotUTF8", {{0x1, "\xff"}, end}, {notUtf8}, {"close 1007"}},
        {"TextCutInsideACharacter", {{0x1, "a\xc3", false}, {0x0, ""}, end}, {notUtf8}, {"close 1007"}},
        {"CloseWithAReason", {{0x8, closePayload(4000, "bye")}, end}, {"ended bye"}, {"close 4000"}},
        {"CloseWithoutACode", {{0x8, ""}, end}, {"ended "}, {"close"}},
        {"CloseWithOneByte", {{0x8, "x"}, end}, {outsideTheProtocol}, {"close 1002"}},
        {"CloseWithACodeNeverSent", {{0x8, closePayload(1005)}, end}, {outsideTheProtocol}, {"close 1002"}},
        {"CloseWithAReasonNotUTF8", {{0x8, closePayload(1000, "\xc3")}, end}, {notUtf8}, {"close 1007"}},
    };
}

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const WireCase& row, std::ostream* out)
{
    *out << row.name;
}

class SecureWebSocketFrames : public SecureWebSocketTest, public testing::WithParamInterface<WireCase> {};

} // namespace

TEST_P(SecureWebSocketFrames, EachFrameHasItsEffect)
{
    const WireCase& row = GetParam();
    open();
    // All frames of the case go out in one write, so the client may read several frames from one
    // buffer.
    write(bytesOf(row.frames));
    EXPECT_EQ(eventsOnceThereAre(size_t(row.events.size())), row.events);
    // A case whose last event is an ended message has closed the connection; any other case must
    // still be open.
    if (row.events.last().startsWith("ended ")) {
        // The connection is over: the client let it go (after the closing handshake or its grace),
        // and a close frame it sent was its only one.
        const QJsonObject ended = m_peer->send({{"op", "waitEnded"}});
        // Waiting for the end means the whole list of client frames is in, so a second close frame
        // would show.
        EXPECT_EQ(describe(ended.value("frames").toArray()), row.clientFrames);
    } else {
        // A count of 0 returns at once; otherwise this waits for replies such as the pong.
        const QJsonObject sent = m_peer->send({{"op", "waitFrames"}, {"count", int(row.clientFrames.size())}});
        EXPECT_EQ(describe(sent.value("frames").toArray()), row.clientFrames);
        // Sending still works, so no fault silently broke the connection.
        EXPECT_TRUE(sendText("still open"));
    }
    // Checked again after the waits above, so an event arriving late is caught.
    EXPECT_EQ(m_events.size(), size_t(row.events.size())) << "nothing after the expected events";
}

INSTANTIATE_TEST_SUITE_P(Wire, SecureWebSocketFrames, testing::ValuesIn(wireCases()),
                         [](const testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

// A message far over the limit that has already come in whole, followed by more frames: the client
// refuses it from its header, reads past its payload without holding it, and finishes the closing
// handshake on the server's close that follows.
TEST_F(SecureWebSocketTest, AnOversizedMessageAlreadyBufferedIsReadPastUpToTheServersClose)
{
    // With no retire in the ended handler, only the client's own reply to the server's close can
    // finish this connection.
    open(/*retireWhenEnded=*/false);
    // 8 MiB is about 2048 times the limit, so buffering it would show.
    QByteArray large(8 * 1024 * 1024, 'x');
    large[0] = '\x81'; // what a reader that lost its place would take for frame headers
    large[1] = '\x05';
    // The text after it must not be delivered and the ping must not be answered: the only client
    // frame expected is the 1009 close.
    write(bytesOf({{0x2, large}, {0x1, "after"}, {0x9, "ping"}, {0x8, closePayload(1000)}}));

    const QJsonObject ended = m_peer->send({{"op", "waitEnded"}});
    EXPECT_EQ(describe(ended.value("frames").toArray()), QStringList{"close 1009"});
    EXPECT_EQ(eventsOnceThereAre(1), QStringList{tooLarge});
}

// --- The upgrade.

TEST_F(SecureWebSocketTest, TheUpgradeIsAskedForAndItsAnswerChecked)
{
    open();
    // A delivered message proves the upgrade finished before the request is inspected.
    write(bytesOf(Frame{0x1, "hello"}));
    EXPECT_EQ(eventsOnceThereAre(1), QStringList{"text hello"});
    const QJsonObject request = m_peer->send({{"op", "state"}}).value("request").toObject();
    // Path and query come from the URL the peer reported.
    EXPECT_EQ(request.value("line").toString(), "GET /socket?x=1 HTTP/1.1");
    const QJsonObject headers = request.value("headers").toObject();
    EXPECT_EQ(headers.value("host").toString(), QString("127.0.0.1:%1").arg(m_url.port()));
    EXPECT_EQ(headers.value("upgrade").toString(), "websocket");
    EXPECT_EQ(headers.value("connection").toString(), "Upgrade");
    EXPECT_EQ(headers.value("sec-websocket-version").toString(), "13");
    // The key must be 16 bytes before base64, as the handshake requires.
    EXPECT_EQ(QByteArray::fromBase64(headers.value("sec-websocket-key").toString().toLatin1()).size(), 16);
    // The client asks for no extensions, which is why an answer naming one is refused below.
    EXPECT_FALSE(headers.contains("sec-websocket-extensions"));
}

TEST_F(SecureWebSocketTest, AnUpgradeTheServerDidNotGrantEndsTheConnection)
{
    // Each mode makes the peer answer the next upgrade that way.
    const std::vector<std::pair<QString, QString>> cases{
        {"notFound", "ended The server did not accept the WebSocket connection (HTTP/1.1 404 Not Found)."},
        {"badAccept", "ended The server's answer to the WebSocket upgrade is not valid."},
        {"extension", "ended The server's answer to the WebSocket upgrade is not valid."},
        {"endless", "ended The server's answer to the WebSocket upgrade is too long."},
    };
    for (const auto& [mode, expected] : cases) {
        SCOPED_TRACE(mode.toStdString());
        // Events pile up over the loop in the one recorder, so each mode looks only past what was
        // there before.
        const size_t before = m_events.size();
        m_peer->send({{"op", "answer"}, {"mode", mode}});
        open();
        ASSERT_TRUE(m_events.waitFor(before + 1));
        EXPECT_EQ(m_events.at(before), expected);
        // A socket that has ended refuses to send.
        EXPECT_FALSE(sendText("x"));
        // The previous connection must be over before the next mode is set.
        m_peer->send({{"op", "waitEnded"}});
    }
}

// --- What the client sends.

TEST_F(SecureWebSocketTest, TextGoesOutAsOneMaskedFrameInEveryLengthForm)
{
    open();
    write(bytesOf(Frame{0x1, "ready"}));
    ASSERT_EQ(eventsOnceThereAre(1), QStringList{"text ready"});
    // 0 and 125 use the 7-bit length, 126 and 65535 the 16-bit one, 65536 and 70000 the 64-bit
    // one.
    const std::vector<qsizetype> sizes{0, 125, 126, 65535, 65536, 70000};
    for (qsizetype size : sizes) {
        QByteArray text(size, 'a');
        // A repeating alphabet shows truncation or reordering; for 125 bytes the last is index
        // 124, 124 mod 26 = 20, so 'u'.
        for (qsizetype i = 0; i < size; ++i)
            text[i] = char('a' + i % 26);
        ASSERT_TRUE(sendText(text));
    }
    const QJsonArray frames = m_peer->send({{"op", "waitFrames"}, {"count", int(sizes.size())}}).value("frames").toArray();
    ASSERT_EQ(frames.size(), qsizetype(sizes.size()));
    for (size_t i = 0; i < sizes.size(); ++i) {
        const QJsonObject frame = frames.at(qsizetype(i)).toObject();
        const QByteArray payload = QByteArray::fromBase64(frame.value("payload").toString().toLatin1());
        EXPECT_EQ(payload.size(), sizes[i]);
        EXPECT_TRUE(payload.isEmpty() || (payload.startsWith("abc") && payload.back() == char('a' + (sizes[i] - 1) % 26)));
        EXPECT_TRUE(frame.value("masked").toBool() && frame.value("fin").toBool());
        EXPECT_EQ(frame.value("opcode").toInt(), 1);
    }
}

// --- Closing.

TEST_F(SecureWebSocketTest, RetiringClosesWithItsCodeSignalsNothingMoreAndEndsOnTheServersAnswer)
{
    open();
    write(bytesOf(Frame{0x1, "ready"}));
    ASSERT_EQ(eventsOnceThereAre(1), QStringList{"text ready"});
    (void)m_queue.trySync([&] { m_socket->retire(SecureWebSocket::closeGoingAway, 10min); });
    // 1001 is the going-away code the socket was retired with.
    EXPECT_EQ(describe(m_peer->send({{"op", "waitFrames"}, {"count", 1}}).value("frames").toArray().last().toObject()),
              "close 1001");
    // A retired socket takes nothing more to send.
    EXPECT_FALSE(sendText("late"));
    // A message and the server's close: the message is not delivered, and the close ends the
    // connection long before the grace.
    write(bytesOf({{0x1, "unheard"}, {0x8, closePayload(1001)}}));
    // The long timeout is for the peer's reply; with a grace of ten minutes, ending in time proves
    // the server's close ended it.
    const QJsonObject ended = m_peer->send({{"op", "waitEnded"}}, 30s);
    EXPECT_TRUE(ended.value("ended").toBool());
    // Still one close: the client did not answer the server's close with another.
    EXPECT_EQ(describe(ended.value("frames").toArray()), (QStringList{"close 1001"}));
    EXPECT_TRUE(test::waitUntil([&] { return m_queue.trySync([&] { return m_socket.isNull(); }).value_or(false); }))
        << "the socket deletes itself";
    // Only "text ready": retiring signals no ended, and "unheard" was dropped.
    EXPECT_EQ(m_events.size(), 1u);
}

TEST_F(SecureWebSocketTest, RetiringGivesAServerThatNeverAnswersOnlyTheGrace)
{
    open();
    write(bytesOf(Frame{0x1, "ready"}));
    ASSERT_EQ(eventsOnceThereAre(1), QStringList{"text ready"});
    (void)m_queue.trySync([&] { m_socket->retire(SecureWebSocket::closeGoingAway, 100ms); });
    EXPECT_TRUE(m_peer->send({{"op", "waitEnded"}}, 30s).value("ended").toBool());
    EXPECT_TRUE(test::waitUntil([&] { return m_queue.trySync([&] { return m_socket.isNull(); }).value_or(false); }));
}

TEST_F(SecureWebSocketTest, AServerThatHangsUpWithoutAClosingHandshakeEndsTheConnection)
{
    open();
    write(bytesOf(Frame{0x1, "ready"}));
    ASSERT_EQ(eventsOnceThereAre(1), QStringList{"text ready"});
    // The peer drops the connection without a close frame.
    m_peer->send({{"op", "end"}});
    const QStringList events = eventsOnceThereAre(2);
    ASSERT_EQ(events.size(), 2);
    // The message depends on how the connection was lost, so only its presence is checked.
    EXPECT_TRUE(events.at(1).startsWith("ended ") && events.at(1).size() > 6) << events.at(1).toStdString();
}
