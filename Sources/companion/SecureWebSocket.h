#pragma once

#include <QByteArray>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <chrono>

class QSslSocket;

namespace pindrel {

// One client WebSocket connection (RFC 6455) over TLS to a server that is trusted with nothing: its
// frames are read with a bounded reader, one step at a time, straight from the TLS socket.
//
// - A message, all its fragments together, may hold at most `maximumMessage` bytes. A frame whose
//   header announces more is refused as soon as its header is read: the connection is failed with
//   close code 1009, and the payload that follows is read past, never held.
// - A frame outside the protocol (masked by the server, reserved bits or opcodes, a continuation
//   without a start, a fragmented or long control frame, a bad close code) fails the connection with
//   1002; text that is not UTF-8 with 1007.
// - Pings are answered with pongs. No extension or subprotocol is offered, and a server that names one
//   is refused.
// - The server's certificate is checked as the TLS configuration says; the host name is the URL's.
//
// Signals: one of textReceived/binaryReceived per whole message while the connection is open; ended
// once, when the connection is over or going: a socket or TLS error, a refused handshake, the server's
// close (its reason, possibly empty) or a fault in what the server sent. After ended, and after
// retire(), nothing more is signalled.
//
// Lives on the thread that made it and is used there only. Its signals may be handled by calling
// retire() (or sendText) directly; incoming data is never processed re-entrantly.
class SecureWebSocket : public QObject {
    Q_OBJECT
public:
    SecureWebSocket(const QSslConfiguration& tls, qint64 maximumMessage, QObject* parent = nullptr);
    ~SecureWebSocket() override;

    // Connects to a "wss" URL (port 443 unless it names one) and asks for the WebSocket upgrade.
    void open(const QUrl& url);

    // The upgrade was accepted and no close frame has been sent or received.
    bool isOpen() const;

    // Sends one text message (UTF-8) as a single frame; false when the connection is not open.
    bool sendText(const QByteArray& utf8);

    // Done with the connection: no more signals; closes it with `code` (unless a close frame has
    // already gone out), lets the server answer the closing handshake for at most `grace`, and then
    // deletes itself.
    void retire(quint16 code, std::chrono::milliseconds grace);

    static constexpr quint16 closeNormal = 1000;
    static constexpr quint16 closeGoingAway = 1001;
    static constexpr quint16 closeProtocolError = 1002;
    static constexpr quint16 closeInvalidText = 1007;
    static constexpr quint16 closeTooLarge = 1009;
    static constexpr quint16 closeInternalError = 1011;

Q_SIGNALS:
    void textReceived(const QString& text);
    void binaryReceived(const QByteArray& bytes);
    void ended(const QString& message);

private:
    enum class Phase { connecting, upgrading, open, closing, gone };

    void encrypted();
    void readable();
    void socketError();
    void disconnected();

    bool readUpgradeAnswer();
    // Reads what is buffered, frame by frame; false once there is no more to do for now.
    bool readFrameStep();
    void frameComplete();
    void controlFrame(quint8 opcode, const QByteArray& payload);
    void messageComplete();

    void writeFrame(quint8 opcode, const QByteArray& payload);
    void sendClose(quint16 code);
    // The server broke the protocol: closes with `code` and reports `message`.
    void fail(quint16 code, const QString& message);
    void endWith(const QString& message);
    void finishIfGone();

    QSslSocket* m_tls = nullptr;
    qint64 m_maximumMessage = 0;
    QUrl m_url;
    QByteArray m_key;    // Sec-WebSocket-Key
    QByteArray m_answer; // the upgrade answer so far, up to the blank line that ends it
    Phase m_phase = Phase::connecting;
    bool m_endedSignalled = false;
    bool m_retired = false;
    bool m_reading = false;
    bool m_readAgain = false;
    bool m_closeReceived = false;

    // The frame being read.
    bool m_inPayload = false;
    bool m_final = false;
    quint8 m_opcode = 0;
    quint64 m_remaining = 0;
    QByteArray m_control;

    // The message being put together from its fragments.
    bool m_inMessage = false;
    bool m_messageIsText = false;
    QByteArray m_message;
};

} // namespace pindrel
