#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace pindrel {

class OpenCodeEventMapper;
class SerialQueue;

// The client side of one OpenCode turn against a local OpenCode server (`opencode serve`): opens or
// continues an OpenCode session, subscribes to the server's event stream, posts the prompt, answers
// the server's tool-permission requests with "once", turns the session's events into decoder records
// (one compact JSON object and a line feed per onRecord call; first a {"type":"session","sessionID"}
// record of its own) and reports the end of the turn once: nothing when the session went busy and
// then idle, otherwise an error text.
//
// Every request goes to http://127.0.0.1:<port><path>?directory=<the chat folder, percent-encoded
// completely> with HTTP Basic authentication as "opencode" and the server's password. Each request
// fails after `idle` without any data or after `total` in all, the event stream included; a status
// outside 200...299 fails it with "OpenCode local server returned HTTP <status>.".
//
// Threads: the transport runs on a serial queue of its own (with its own Qt event loop, where its
// network objects live); onRecord and onFinished are called there. start() and cancel() may be called
// from any thread. After cancel() has returned no callback runs any more. The transport must not be
// destroyed from inside its own callbacks.
class OpenCodeLiveTransport {
public:
    using RecordHandler = std::function<void(const QByteArray&)>;
    using FinishHandler = std::function<void(const std::optional<QString>&)>;

    struct Limits {
        std::chrono::milliseconds idle = std::chrono::seconds(300);
        std::chrono::milliseconds total = std::chrono::seconds(1800);
    };

    OpenCodeLiveTransport(qint64 port, QString directory, QString password, std::optional<QString> nativeSessionID,
                          QString prompt, std::optional<QString> modelID, RecordHandler onRecord,
                          FinishHandler onFinished, Limits limits);
    OpenCodeLiveTransport(qint64 port, QString directory, QString password, std::optional<QString> nativeSessionID,
                          QString prompt, std::optional<QString> modelID, RecordHandler onRecord,
                          FinishHandler onFinished);
    // Cancels the turn (no report) and stops the transport's queue.
    ~OpenCodeLiveTransport();
    OpenCodeLiveTransport(const OpenCodeLiveTransport&) = delete;
    OpenCodeLiveTransport& operator=(const OpenCodeLiveTransport&) = delete;

    // Starts the turn; later calls do nothing. Returns at once.
    void start();
    // Stops every request still in flight, the event stream included. Reports nothing.
    void cancel();

    // The body of the prompt request: {"parts":[{"type":"text","text":prompt}]} plus, for a model id
    // of the form provider/model (leading "/" skipped, the model may hold further "/"), "model":
    // {"providerID","modelID"}. Fails with "OpenCode model must use provider/model.".
    static std::expected<QJsonObject, QString> promptBody(const QString& prompt, const std::optional<QString>& modelID);

    // The URL of a request to `path`, with the "directory" query value.
    QUrl requestURL(const QString& path) const;

private:
    enum class Kind { session, stream, prompt, permission };

    QNetworkReply* send(const QByteArray& method, const QString& path, const std::optional<QJsonObject>& body);
    // Why a finished reply failed, or nullopt when it succeeded.
    std::optional<QString> failureOf(QNetworkReply* reply) const;
    void begin();
    void sessionReady(const QString& sessionID);
    void streamOpened();
    void readStream();
    void handleLine(QByteArrayView line);
    void replyToPermission(const QString& permissionID);
    void emitRecord(const QJsonObject& record);
    // Ends the turn with a failure of the turn's own task.
    void fail(const QString& reason);
    // Reports once; true when this call delivered the report.
    bool finish(const std::optional<QString>& error);
    // Stops reading the event stream and cancels the prompt request.
    void endTurn();
    bool isCancelled() const;

    const QString m_baseURL;
    const QString m_directory;
    const QString m_password;
    const std::optional<QString> m_nativeSessionID;
    const QString m_prompt;
    const std::optional<QString> m_modelID;
    const RecordHandler m_onRecord;
    const FinishHandler m_onFinished;
    const Limits m_limits;

    mutable std::mutex m_mutex;
    bool m_started = false;   // guarded
    bool m_completed = false; // guarded
    bool m_cancelled = false; // guarded

    std::unique_ptr<SerialQueue> m_queue;
    // Everything below lives on the queue.
    QNetworkAccessManager* m_manager = nullptr;
    QPointer<QNetworkReply> m_stream;
    QPointer<QNetworkReply> m_promptReply;
    std::unique_ptr<OpenCodeEventMapper> m_mapper;
    QString m_sessionID;
    QByteArray m_pending;
    bool m_streamOpen = false;
    bool m_busy = false;
    bool m_turnEnded = false;
};

} // namespace pindrel
