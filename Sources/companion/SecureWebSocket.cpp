/*
 * Runs the client side of a WebSocket over a QSslSocket. open() starts TLS, encrypted() writes the
 * HTTP upgrade request, and readable() drives readUpgradeAnswer() or readFrameStep() according to
 * m_phase. Frames are parsed in steps, header first and then payload, with the state kept in
 * members between calls. Finished frames pass to frameComplete, which routes control frames to
 * controlFrame and whole messages to messageComplete. m_phase moves from connecting through
 * upgrading, open and closing to gone. fail, socketError, disconnected and controlFrame all report
 * through endWith, so ended is emitted at most once, while retire and finishIfGone decide when the
 * object deletes itself.
 */
#include "companion/SecureWebSocket.h"

#include "platform/SecureRandom.h"
#include "platform/Utf8.h"

#include <QCryptographicHash>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace pindrel {

namespace {

// Opcodes sit in the low four bits of a frame's first byte; any opcode with bit 0x8 set is a
// control frame.
constexpr quint8 opContinuation = 0x0;
constexpr quint8 opText = 0x1;
constexpr quint8 opBinary = 0x2;
constexpr quint8 opClose = 0x8;
constexpr quint8 opPing = 0x9;
constexpr quint8 opPong = 0xA;

// The upgrade answer's lines, and how many of them, are bounded too.
constexpr qint64 maximumAnswerLine = 8192;
// Counted by the newlines collected in m_answer, status line included.
constexpr int maximumAnswerLines = 100;

// Appended to m_key and hashed with SHA-1 to give the Sec-WebSocket-Accept value the server must
// return.
const QByteArray acceptGuid = QByteArrayLiteral("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");

const QString invalidFrameMessage = QStringLiteral("The server sent a frame outside the WebSocket protocol.");
const QString invalidTextMessage = QStringLiteral("The server sent text that is not UTF-8.");

// A close code a peer may send (RFC 6455 section 7.4, with the registered 1012-1014).
bool isValidCloseCode(quint16 code)
{
    // 3000 to 4999 are free for libraries and applications. 1004 is reserved, and 1005 and 1006
    // must never appear in a close frame.
    if (code >= 3000 && code <= 4999)
        return true;
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

} // namespace

// The socket is a child, so it is destroyed with this object. Its four signals drive the phase
// machine.
SecureWebSocket::SecureWebSocket(const QSslConfiguration& tls, qint64 maximumMessage, QObject* parent)
    : QObject(parent)
    , m_tls(new QSslSocket(this))
    , m_maximumMessage(maximumMessage)
{
    m_tls->setSslConfiguration(tls);
    connect(m_tls, &QSslSocket::encrypted, this, &SecureWebSocket::encrypted);
    connect(m_tls, &QSslSocket::readyRead, this, &SecureWebSocket::readable);
    connect(m_tls, &QSslSocket::errorOccurred, this, &SecureWebSocket::socketError);
    connect(m_tls, &QSslSocket::disconnected, this, &SecureWebSocket::disconnected);
}

SecureWebSocket::~SecureWebSocket() = default;

void SecureWebSocket::open(const QUrl& url)
{
    m_url = url;
    // 16 random bytes make a 24-character base64 key. It is kept so the server's accept value can
    // be checked against it.
    m_key = secureRandomBytes(16).toBase64();
    // The URL's host is also the name TLS checks the certificate against. url.port(443) gives 443
    // when the URL names no port.
    m_tls->connectToHostEncrypted(url.host(), quint16(url.port(443)));
}

bool SecureWebSocket::isOpen() const
{
    return m_phase == Phase::open;
}

void SecureWebSocket::encrypted()
{
    // Ignored in any other phase, for example after retire() has already made the socket gone.
    if (m_phase != Phase::connecting)
        return;
    QByteArray target = m_url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (m_url.hasQuery())
        target += '?' + m_url.query(QUrl::FullyEncoded).toLatin1();
    const QByteArray host = m_url.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toLatin1();
    m_tls->write("GET " + target + " HTTP/1.1\r\n"
                 "Host: " + host + "\r\n"
                 "Upgrade: websocket\r\n"
                 "Connection: Upgrade\r\n"
                 "Sec-WebSocket-Key: " + m_key + "\r\n"
                 "Sec-WebSocket-Version: 13\r\n"
                 "\r\n");
    m_phase = Phase::upgrading;
}

void SecureWebSocket::readable()
{
    // A signal handler may write, close or retire; whatever arrives meanwhile waits for this loop.
    if (m_reading) {
        m_readAgain = true;
        return;
    }
    m_reading = true;
    do {
        m_readAgain = false;
        // A continue jumps to the loop condition. If the upgrade answer is not complete, no frames
        // are read. If it has just completed, frames that arrived in the same data are read right
        // away below.
        if (m_phase == Phase::upgrading && !readUpgradeAnswer())
            continue;
        // Frames are still read while closing, so that the server's close frame can be found.
        while ((m_phase == Phase::open || m_phase == Phase::closing) && readFrameStep()) {
        }
    } while (m_readAgain);
    m_reading = false;
}

// Reads the server's answer to the upgrade request, line by line; true once the connection is open.
bool SecureWebSocket::readUpgradeAnswer()
{
    while (m_tls->canReadLine()) {
        const QByteArray line = m_tls->readLine(maximumAnswerLine);
        // A line with no newline was cut at the length limit, so it is treated as too long.
        if (!line.endsWith('\n')) {
            fail(0, QStringLiteral("The server's answer to the WebSocket upgrade is too long."));
            return false;
        }
        m_answer += line;
        // Header lines are collected until the blank line that ends the answer.
        if (line != "\r\n" && line != "\n") {
            if (m_answer.count('\n') > maximumAnswerLines) {
                fail(0, QStringLiteral("The server's answer to the WebSocket upgrade is too long."));
                return false;
            }
            continue;
        }

        const QList<QByteArray> answer = std::exchange(m_answer, {}).trimmed().split('\n');
        const QByteArray status = answer.value(0).trimmed();
        const QList<QByteArray> statusParts = status.split(' ');
        // "HTTP/1.1 101 Switching Protocols" passes. "HTTP/1.1 200 OK" fails, and the status line
        // is put into the message.
        if (statusParts.size() < 2 || !statusParts.at(0).startsWith("HTTP/1.") || statusParts.at(1) != "101") {
            fail(0, QStringLiteral("The server did not accept the WebSocket connection (%1).").arg(QString::fromLatin1(status)));
            return false;
        }
        QByteArray upgrade, connection, accept;
        bool extra = false;
        for (qsizetype i = 1; i < answer.size(); ++i) {
            const QByteArray& header = answer.at(i);
            const qsizetype colon = header.indexOf(':');
            // A line with no name before its colon is skipped.
            if (colon <= 0)
                continue;
            const QByteArray name = header.left(colon).trimmed().toLower();
            const QByteArray value = header.mid(colon + 1).trimmed();
            if (name == "upgrade")
                upgrade = value.toLower();
            else if (name == "connection")
                connection += ',' + value.toLower();
            else if (name == "sec-websocket-accept")
                accept = value;
            else if (name == "sec-websocket-extensions" || name == "sec-websocket-protocol")
                extra = true;
        }
        const QByteArray expected = QCryptographicHash::hash(m_key + acceptGuid, QCryptographicHash::Sha1).toBase64();
        bool upgradeToken = false;
        for (const QByteArray& token : connection.split(','))
            upgradeToken = upgradeToken || token.trimmed() == "upgrade";
        if (upgrade != "websocket" || !upgradeToken || accept != expected || extra) {
            fail(0, QStringLiteral("The server's answer to the WebSocket upgrade is not valid."));
            return false;
        }
        m_phase = Phase::open;
        return true;
    }
    // No complete line yet, but more buffered than one line may hold: that line can never end
    // within the limit.
    if (m_tls->bytesAvailable() > maximumAnswerLine)
        fail(0, QStringLiteral("The server's answer to the WebSocket upgrade is too long."));
    return false;
}

bool SecureWebSocket::readFrameStep()
{
    if (m_phase == Phase::gone)
        return false;
    if (!m_inPayload) {
        std::array<char, 14> header{};
        // Peeked, not read, so an incomplete header stays buffered until all of it has arrived.
        const qint64 seen = m_tls->peek(header.data(), 2);
        if (seen < 2)
            return false;
        const auto b0 = quint8(header[0]);
        const auto b1 = quint8(header[1]);
        const quint8 length7 = b1 & 0x7F;
        // A 7-bit length of 126 means a 16-bit length follows, and 127 means a 64-bit one. A mask
        // adds 4 bytes, so the largest header is 2 + 8 + 4 = 14 bytes, the size of the array.
        const int extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
        const bool masked = (b1 & 0x80) != 0;
        const int headerSize = 2 + extended + (masked ? 4 : 0);
        if (m_tls->bytesAvailable() < headerSize)
            return false;
        m_tls->read(header.data(), headerSize);

        // The length is read big-endian: the bytes 0x01 0x00 give 256.
        quint64 length = length7;
        if (extended) {
            length = 0;
            for (int i = 0; i < extended; ++i)
                length = (length << 8) | quint8(header[2 + i]);
        }
        m_final = (b0 & 0x80) != 0;
        m_opcode = b0 & 0x0F;
        m_remaining = length;
        m_inPayload = true;
        m_control.clear();

        // Once this side has closed, frames are only read past until the server's close comes.
        if (m_phase == Phase::closing) {
            // While closing, an over-long close frame is treated as a continuation. Its payload is
            // then skipped instead of being stored in m_control. Other frames go unchecked, since
            // their payloads are skipped anyway.
            if (m_opcode == opClose && length > 125)
                m_opcode = opContinuation;
        } else {
            const bool control = (m_opcode & 0x8) != 0;
            // A refused frame's payload is read past like any other once this side has closed.
            const auto refuse = [this](quint16 code, const QString& message) {
                m_opcode = opContinuation;
                fail(code, message);
                return true;
            };
            // Reserved bits are refused because no extension was agreed. A server must not mask
            // its frames, and a 64-bit length must have its top bit clear.
            if ((b0 & 0x70) != 0 || masked || (extended == 8 && (length >> 63) != 0))
                return refuse(closeProtocolError, invalidFrameMessage);
            if (control) {
                if (m_opcode != opClose && m_opcode != opPing && m_opcode != opPong)
                    return refuse(closeProtocolError, invalidFrameMessage);
                if (!m_final || length > 125)
                    return refuse(closeProtocolError, invalidFrameMessage);
            } else {
                if (m_opcode != opContinuation && m_opcode != opText && m_opcode != opBinary)
                    return refuse(closeProtocolError, invalidFrameMessage);
                // A continuation is allowed only inside a message, and a text or binary frame only
                // outside one.
                if ((m_opcode == opContinuation) != m_inMessage)
                    return refuse(closeProtocolError, invalidFrameMessage);
                // m_message never exceeds the maximum, so the subtraction cannot wrap. For
                // example, with a maximum of 1000, 600 bytes collected and a 500-byte fragment,
                // 500 > 400, and the frame is refused with 1009.
                if (length > quint64(m_maximumMessage) - quint64(m_message.size()))
                    return refuse(closeTooLarge, QStringLiteral("The server sent a message larger than %1 bytes.").arg(m_maximumMessage));
                if (m_opcode != opContinuation) {
                    m_inMessage = true;
                    m_messageIsText = m_opcode == opText;
                    m_message.clear();
                }
                m_message.reserve(m_message.size() + qsizetype(length));
            }
        }
    }

    // The payload, as far as it has come.
    const qint64 available = std::min<qint64>(m_tls->bytesAvailable(), qint64(std::min<quint64>(m_remaining, quint64(INT32_MAX))));
    if (available > 0) {
        const bool control = (m_opcode & 0x8) != 0;
        if (m_phase == Phase::closing && !(control && m_opcode == opClose)) {
            // While closing, any payload other than a close frame's is thrown away.
            m_tls->skip(available);
        } else {
            QByteArray& target = control ? m_control : m_message;
            const qsizetype start = target.size();
            target.resize(start + available);
            m_tls->read(target.data() + start, available);
        }
        m_remaining -= quint64(available);
    }
    if (m_remaining > 0)
        return false;
    m_inPayload = false;
    frameComplete();
    return true;
}

void SecureWebSocket::frameComplete()
{
    if (m_opcode & 0x8) {
        // Emptied here so the next control frame starts clean. Control frames may arrive between
        // the fragments of a message.
        const QByteArray payload = std::exchange(m_control, {});
        controlFrame(m_opcode, payload);
        return;
    }
    // Fragments are gathered until the frame with the final bit set. Nothing is delivered once
    // closing has begun.
    if (m_phase == Phase::open && m_final)
        messageComplete();
}

void SecureWebSocket::controlFrame(quint8 opcode, const QByteArray& payload)
{
    if (opcode == opPing) {
        // The pong echoes the ping's payload. No pong is sent once this side has closed.
        if (m_phase == Phase::open)
            writeFrame(opPong, payload);
        return;
    }
    if (opcode != opClose)
        return;

    m_closeReceived = true;
    if (m_phase == Phase::closing) {
        // The server answered our close: the handshake is over.
        m_tls->disconnectFromHost();
        return;
    }
    // One byte cannot hold a two-byte code. An empty payload means the server gave no code.
    if (payload.size() == 1) {
        fail(closeProtocolError, invalidFrameMessage);
        return;
    }
    quint16 code = 0;
    QString reason;
    if (payload.size() >= 2) {
        code = quint16((quint8(payload[0]) << 8) | quint8(payload[1]));
        if (!isValidCloseCode(code)) {
            fail(closeProtocolError, invalidFrameMessage);
            return;
        }
        // Any text after the code is the reason and must be strict UTF-8.
        const std::optional<QString> text = strictUtf8(payload.sliced(2), LeadingBom::dropped);
        if (!text) {
            fail(closeInvalidText, invalidTextMessage);
            return;
        }
        reason = *text;
    }
    // The server began the closing handshake: answer it, then let the connection go.
    if (code)
        sendClose(code);
    else
        writeFrame(opClose, {});
    m_phase = Phase::closing;
    endWith(reason);
    m_tls->disconnectFromHost();
}

void SecureWebSocket::messageComplete()
{
    m_inMessage = false;
    const QByteArray message = std::exchange(m_message, {});
    // Binary messages are passed on as they are. Nothing is emitted after ended or after retire().
    if (!m_messageIsText) {
        if (!m_endedSignalled && !m_retired)
            Q_EMIT binaryReceived(message);
        return;
    }
    const std::optional<QString> text = strictUtf8(message, LeadingBom::dropped);
    if (!text) {
        fail(closeInvalidText, invalidTextMessage);
        return;
    }
    if (!m_endedSignalled && !m_retired)
        Q_EMIT textReceived(*text);
}

bool SecureWebSocket::sendText(const QByteArray& utf8)
{
    if (m_phase != Phase::open)
        return false;
    writeFrame(opText, utf8);
    return true;
}

void SecureWebSocket::writeFrame(quint8 opcode, const QByteArray& payload)
{
    const qsizetype length = payload.size();
    // Lengths up to 125 fit in 7 bits. Up to 65535 use 126 plus 2 bytes, and larger use 127 plus 8
    // bytes. A 300-byte text frame starts 0x81 0xFE 0x01 0x2C.
    const int extended = length <= 125 ? 0 : length <= 0xFFFF ? 2 : 8;
    QByteArray frame(2 + extended + 4 + length, Qt::Uninitialized);
    auto* out = reinterpret_cast<quint8*>(frame.data());
    // The final bit is always set, because every message goes out as a single frame. The mask bit
    // is set because client frames must be masked.
    out[0] = quint8(0x80 | opcode);
    out[1] = quint8(0x80 | (extended == 0 ? length : extended == 2 ? 126 : 127));
    for (int i = 0; i < extended; ++i)
        out[2 + i] = quint8(quint64(length) >> (8 * (extended - 1 - i)));
    quint8* mask = out + 2 + extended;
    // Each frame gets a fresh random key, and byte i of the payload is XORed with mask[i mod 4].
    const QByteArray maskBytes = secureRandomBytes(4);
    std::copy_n(maskBytes.constData(), 4, reinterpret_cast<char*>(mask));
    quint8* body = mask + 4;
    const auto* in = reinterpret_cast<const quint8*>(payload.constData());
    for (qsizetype i = 0; i < length; ++i)
        body[i] = in[i] ^ mask[i & 3];
    m_tls->write(frame);
}

void SecureWebSocket::sendClose(quint16 code)
{
    const char payload[2] = {char(code >> 8), char(code & 0xFF)};
    writeFrame(opClose, QByteArray(payload, 2));
}

void SecureWebSocket::fail(quint16 code, const QString& message)
{
    // A partly assembled message is dropped.
    m_inMessage = false;
    m_message.clear();
    // After the upgrade, the socket is kept so the closing handshake can run, with a close sent
    // first if the connection is still open. Before the upgrade, the socket is aborted.
    const bool upgraded = m_phase == Phase::open || m_phase == Phase::closing;
    if (m_phase == Phase::open) {
        sendClose(code);
        m_phase = Phase::closing;
    } else if (!upgraded) {
        m_phase = Phase::gone;
    }
    // Told first: letting the socket go reports its own, less telling, end.
    endWith(message);
    if (!upgraded)
        m_tls->abort(); // no WebSocket yet: there is nobody to say goodbye to
    // Deletes the object only if retire() was already called. Otherwise the owner still holds it.
    finishIfGone();
}

void SecureWebSocket::endWith(const QString& message)
{
    if (m_endedSignalled || m_retired)
        return;
    m_endedSignalled = true;
    Q_EMIT ended(message);
}

void SecureWebSocket::socketError()
{
    const QString message = m_tls->errorString();
    // While closing, the phase is left for disconnected() to set to gone. That call also runs
    // finishIfGone.
    if (m_phase != Phase::closing)
        m_phase = Phase::gone;
    endWith(message);
}

void SecureWebSocket::disconnected()
{
    m_phase = Phase::gone;
    // After the server's close, ended carries an empty message, meaning a normal end. Otherwise it
    // carries the socket's error string.
    endWith(m_closeReceived ? QString() : m_tls->errorString());
    finishIfGone();
}

void SecureWebSocket::finishIfGone()
{
    // Only a retired socket deletes itself; until retire(), its lifetime belongs to whoever made
    // it.
    if (m_retired && (m_phase == Phase::gone || m_tls->state() == QAbstractSocket::UnconnectedState))
        deleteLater();
}

void SecureWebSocket::retire(quint16 code, std::chrono::milliseconds grace)
{
    if (m_retired)
        return;
    m_retired = true;
    // Receivers are cut off from all three signals, besides the m_retired checks before each emit.
    QObject::disconnect(this, &SecureWebSocket::textReceived, nullptr, nullptr);
    QObject::disconnect(this, &SecureWebSocket::binaryReceived, nullptr, nullptr);
    QObject::disconnect(this, &SecureWebSocket::ended, nullptr, nullptr);
    if (m_phase == Phase::open) {
        sendClose(code);
        m_phase = Phase::closing;
        // Out now: whoever retires the socket may be about to stop the thread it lives on.
        m_tls->flush();
    } else if (m_phase == Phase::connecting || m_phase == Phase::upgrading) {
        m_phase = Phase::gone;
        m_tls->abort();
    }
    // The socket may already have dropped, for example when the server closed first.
    if (m_tls->state() == QAbstractSocket::UnconnectedState)
        m_phase = Phase::gone;
    if (m_phase == Phase::gone) {
        deleteLater();
        return;
    }
    // If the server has not finished the closing handshake within `grace`, the socket is aborted
    // and the object deleted. An earlier disconnect reaches finishIfGone instead.
    QTimer::singleShot(grace, this, [this] {
        m_tls->abort();
        deleteLater();
    });
}

} // namespace pindrel
