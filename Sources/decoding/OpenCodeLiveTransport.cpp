/*
 * Drives one turn as a chain of steps on the transport's own queue. begin() creates the network
 * manager and, unless a session id was given, a session. sessionReady() emits the session record
 * and subscribes to the event stream. The first 2xx status of that stream leads to streamOpened(),
 * which posts the prompt and creates the mapper. readStream() cuts the stream into lines, and
 * handleLine() passes each data line to the mapper and watches the session's busy, idle, error and
 * permission events. The mutex-guarded flags make start, the report and cancel happen once each,
 * while m_turnEnded, used only on the queue, silences handlers after the turn.
 */
#include "decoding/OpenCodeLiveTransport.h"

#include "decoding/OpenCodeEventMapper.h"
#include "platform/SerialQueue.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace pindrel {

namespace {

// Dynamic property set on a reply whose timer fired, so failureOf() can tell a timeout from other
// aborts.
constexpr const char* kTimedOutProperty = "pindrelTimedOut";

QString parseFailure(const QJsonParseError& error)
{
    return QStringLiteral("The OpenCode server sent data that is not valid JSON (%1 at offset %2).")
        .arg(error.errorString())
        .arg(error.offset);
}

QString statusFailure(int status)
{
    return QStringLiteral("OpenCode local server returned HTTP %1.").arg(status);
}

// A path segment made of an id the server gave us, so that it can never change the path.
QString segment(const QString& id)
{
    // Every character outside the unreserved set is escaped, e.g. "a/b" becomes "a%2Fb".
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

} // namespace

// All URLs start at the loopback address with the given port; the queue exists from here on, but
// nothing is posted to it before start().
OpenCodeLiveTransport::OpenCodeLiveTransport(qint64 port, QString directory, QString password,
                                             std::optional<QString> nativeSessionID, QString prompt,
                                             std::optional<QString> modelID, RecordHandler onRecord,
                                             FinishHandler onFinished, Limits limits)
    : m_baseURL(QStringLiteral("http://127.0.0.1:") + QString::number(port))
    , m_directory(std::move(directory))
    , m_password(std::move(password))
    , m_nativeSessionID(std::move(nativeSessionID))
    , m_prompt(std::move(prompt))
    , m_modelID(std::move(modelID))
    , m_onRecord(std::move(onRecord))
    , m_onFinished(std::move(onFinished))
    , m_limits(limits)
    , m_queue(std::make_unique<SerialQueue>(QStringLiteral("opencode.transport")))
{
}

// Same transport with the default limits of five minutes idle and thirty minutes in all.
OpenCodeLiveTransport::OpenCodeLiveTransport(qint64 port, QString directory, QString password,
                                             std::optional<QString> nativeSessionID, QString prompt,
                                             std::optional<QString> modelID, RecordHandler onRecord,
                                             FinishHandler onFinished)
    : OpenCodeLiveTransport(port, std::move(directory), std::move(password), std::move(nativeSessionID),
                            std::move(prompt), std::move(modelID), std::move(onRecord), std::move(onFinished), Limits{})
{
}

OpenCodeLiveTransport::~OpenCodeLiveTransport()
{
    // The cancelled flag is set first, so any handler still run by the aborts or by queued tasks
    // reports nothing.
    cancel();
    // Manager and mapper belong to the queue's thread and are released there; deleting the manager
    // also deletes the replies it parents.
    auto release = [this] {
        delete m_manager;
        m_manager = nullptr;
        m_mapper.reset();
    };
    // The queue is the transport's own and still running, so the task runs; nothing may throw here.
    (void)m_queue->trySync(release);
    m_queue.reset();
}

void OpenCodeLiveTransport::start()
{
    {
        std::lock_guard lock(m_mutex);
        // The flag is taken under the lock, so two threads calling start() cannot both post
        // begin().
        if (m_started || m_cancelled)
            return;
        m_started = true;
    }
    // begin() runs later on the queue's thread, where every network object is created.
    m_queue->post([this] { begin(); });
}

void OpenCodeLiveTransport::cancel()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled)
            return;
        // Set before aborting, so each aborted reply's finished handler sees the cancellation.
        m_cancelled = true;
    }
    // Aborting a reply finishes it at once; its handlers see the cancellation and report nothing.
    auto abortAll = [this] {
        // Before begin() has run there is no manager and nothing to abort.
        if (!m_manager)
            return;
        for (QNetworkReply* reply : m_manager->findChildren<QNetworkReply*>()) {
            if (!reply->isFinished())
                reply->abort();
        }
    };
    // On a stopped queue no reply is left to abort.
    (void)m_queue->trySync(abortAll);
}

bool OpenCodeLiveTransport::isCancelled() const
{
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

bool OpenCodeLiveTransport::finish(const std::optional<QString>& error)
{
    {
        std::lock_guard lock(m_mutex);
        // Only the first report of a turn reaches onFinished, and none after cancel(); e.g. an
        // idle event followed by a failed permission answer reports once.
        if (m_completed || m_cancelled)
            return false;
        m_completed = true;
    }
    // Called outside the lock, so the handler may call cancel() without waiting on the mutex.
    if (m_onFinished)
        m_onFinished(error);
    return true;
}

QUrl OpenCodeLiveTransport::requestURL(const QString& path) const
{
    // Everything but the unreserved characters is escaped, so "+", "&", "=", "#" and "%" in a folder
    // name reach the server as themselves.
    const QByteArray encoded = (m_baseURL + path).toUtf8() + "?directory=" + QUrl::toPercentEncoding(m_directory);
    return QUrl::fromEncoded(encoded, QUrl::StrictMode);
}

std::expected<QJsonObject, QString> OpenCodeLiveTransport::promptBody(const QString& prompt,
                                                                      const std::optional<QString>& modelID)
{
    QJsonObject body{{u"parts"_s, QJsonArray{QJsonObject{{u"type"_s, u"text"_s}, {u"text"_s, prompt}}}}};
    // A missing or empty model id leaves the choice of model to the server.
    if (!modelID || modelID->isEmpty())
        return body;
    qsizetype start = 0;
    // Leading slashes are skipped, e.g. "/p/m/x" gives provider "p" and model "m/x", so the
    // provider is never empty.
    while (start < modelID->size() && modelID->at(start) == u'/')
        ++start;
    const qsizetype slash = modelID->indexOf(u'/', start);
    // "p", "p/" and "/" all fail: there must be a slash with text after it.
    if (slash < 0 || slash + 1 >= modelID->size())
        return std::unexpected(QStringLiteral("OpenCode model must use provider/model."));
    body.insert(u"model"_s, QJsonObject{{u"providerID"_s, modelID->mid(start, slash - start)},
                                         {u"modelID"_s, modelID->mid(slash + 1)}});
    return body;
}

QNetworkReply* OpenCodeLiveTransport::send(const QByteArray& method, const QString& path,
                                           const std::optional<QJsonObject>& body)
{
    QNetworkRequest request(requestURL(path));
    // Basic credentials are the base64 of "opencode:<password>" in UTF-8.
    request.setRawHeader("Authorization", "Basic " + (QStringLiteral("opencode:") + m_password).toUtf8().toBase64());
    // Only the event subscription asks for server-sent events; all other requests expect JSON.
    const bool isStream = method == "GET" && path == u"/event"_s;
    request.setRawHeader("Accept", isStream ? "text/event-stream" : "application/json");
    // Nothing is kept between requests: no cookies, no cache, no redirects to follow.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

    QByteArray data;
    if (body) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        data = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    }
    // sendCustomRequest serves POST and GET alike; without a body, no payload or content type is
    // sent.
    QNetworkReply* reply = body ? m_manager->sendCustomRequest(request, method, data)
                                : m_manager->sendCustomRequest(request, method);

    // The limits: without any data for `idle`, or longer than `total` in all.
    auto* idle = new QTimer(reply);
    // Both timers are children of the reply and go with it; either one marks the reply as timed
    // out and aborts it, which runs its finished handlers.
    idle->setSingleShot(true);
    auto* total = new QTimer(reply);
    total->setSingleShot(true);
    auto expire = [reply] {
        reply->setProperty(kTimedOutProperty, true);
        reply->abort();
    };
    QObject::connect(idle, &QTimer::timeout, reply, expire);
    QObject::connect(total, &QTimer::timeout, reply, expire);
    // Headers, received data or upload progress restart the idle timer. E.g. a stream with one
    // event a minute never reaches a five-minute idle limit, yet still ends at the total limit.
    auto touch = [idle, ms = m_limits.idle] { idle->start(ms); };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, idle, touch);
    QObject::connect(reply, &QNetworkReply::readyRead, idle, touch);
    QObject::connect(reply, &QNetworkReply::uploadProgress, idle, touch);
    // Stopping both timers keeps a late timeout from marking a reply that already ended.
    QObject::connect(reply, &QNetworkReply::finished, reply, [idle, total] {
        idle->stop();
        total->stop();
    });
    idle->start(m_limits.idle);
    total->start(m_limits.total);
    return reply;
}

std::optional<QString> OpenCodeLiveTransport::failureOf(QNetworkReply* reply) const
{
    // Checked first because the abort that the timer caused would otherwise show as an ordinary
    // network error.
    if (reply->property(kTimedOutProperty).toBool())
        return QStringLiteral("The request timed out.");
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A bad status wins over Qt's error text, e.g. a 401 reports "HTTP 401".
    if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299))
        return statusFailure(status.toInt());
    if (reply->error() != QNetworkReply::NoError)
        return reply->errorString();
    // No error and no status give "HTTP 0".
    if (!status.isValid())
        return statusFailure(0);
    return std::nullopt;
}

void OpenCodeLiveTransport::emitRecord(const QJsonObject& record)
{
    // Records stop as soon as cancel() sets the flag, even in the middle of a batch from the
    // mapper.
    if (isCancelled() || !m_onRecord)
        return;
    m_onRecord(QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n');
}

void OpenCodeLiveTransport::fail(const QString& reason)
{
    // Only the first failure of a turn counts; later ones, such as those of aborted replies, are
    // ignored.
    if (m_turnEnded)
        return;
    // finish() reports nothing after a cancel(), but endTurn() still runs so that the requests
    // stop.
    finish(reason);
    endTurn();
}

void OpenCodeLiveTransport::endTurn()
{
    m_turnEnded = true;
    // Aborting runs the replies' finished handlers, which see the turn ended and report nothing.
    if (m_promptReply && !m_promptReply->isFinished())
        m_promptReply->abort();
    if (m_stream && !m_stream->isFinished())
        m_stream->abort();
}

void OpenCodeLiveTransport::begin()
{
    // A cancel() between start() and this task leaves nothing to create.
    if (isCancelled())
        return;
    m_manager = new QNetworkAccessManager();
    m_manager->setProxy(QNetworkProxy::NoProxy);

    if (m_nativeSessionID)
        return sessionReady(*m_nativeSessionID);

    QNetworkReply* reply = send("POST", u"/session"_s, QJsonObject());
    // With the manager as context, the handler runs on the queue thread and is disconnected when
    // the manager goes.
    QObject::connect(reply, &QNetworkReply::finished, m_manager, [this, reply] {
        // Queued first, so the reply is freed on every return path below.
        reply->deleteLater();
        if (isCancelled() || m_turnEnded)
            return;
        if (auto failure = failureOf(reply))
            return fail(*failure);
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &error);
        if (error.error != QJsonParseError::NoError)
            return fail(parseFailure(error));
        const QJsonValue id = document.object().value("id"_L1);
        if (!document.isObject() || !id.isString())
            return fail(QStringLiteral("OpenCode did not return a session ID."));
        sessionReady(id.toString());
    });
}

void OpenCodeLiveTransport::sessionReady(const QString& sessionID)
{
    m_sessionID = sessionID;
    // The session record goes out before the stream opens, so the decoder learns the id even if
    // the turn fails later.
    emitRecord(QJsonObject{{u"type"_s, u"session"_s}, {u"sessionID"_s, sessionID}});
    // emitRecord() only skips output; this check keeps a cancelled turn from subscribing.
    if (isCancelled())
        return;

    QNetworkReply* stream = send("GET", u"/event"_s, std::nullopt);
    m_stream = stream;
    // Returns true once the stream may be read. It waits for a status, fails the turn on a non-2xx
    // one, and on the first 2xx status sends the prompt exactly once, guarded by m_streamOpen.
    auto opened = [this, stream] {
        // After the turn ended or was cancelled, it returns true and readStream() stops at its
        // first check.
        if (m_streamOpen || m_turnEnded || isCancelled())
            return true;
        const QVariant status = stream->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            return false;
        if (status.toInt() < 200 || status.toInt() > 299) {
            fail(statusFailure(status.toInt()));
            return false;
        }
        m_streamOpen = true;
        streamOpened();
        return true;
    };
    // Headers alone can open the stream, so the prompt goes out only after the subscription is
    // answered and its events reach an open stream.
    QObject::connect(stream, &QNetworkReply::metaDataChanged, m_manager, opened);
    QObject::connect(stream, &QNetworkReply::readyRead, m_manager, [this, opened] {
        if (opened())
            readStream();
    });
    // A stream that ends without error still ends the turn: the buffered lines are read first, and
    // if they did not finish the turn, it fails.
    QObject::connect(stream, &QNetworkReply::finished, m_manager, [this, stream, opened] {
        stream->deleteLater();
        if (isCancelled() || m_turnEnded)
            return;
        if (auto failure = failureOf(stream))
            return fail(*failure);
        if (opened())
            readStream();
        if (!m_turnEnded)
            fail(QStringLiteral("OpenCode event stream ended before the response completed."));
    });
}

void OpenCodeLiveTransport::streamOpened()
{
    // A malformed model id fails the turn after the stream opened but before any prompt is sent.
    auto body = promptBody(m_prompt, m_modelID);
    if (!body)
        return fail(body.error());

    // The prompt goes on its own request; its answer carries nothing but the status.
    QNetworkReply* reply = send("POST", u"/session/"_s + segment(m_sessionID) + u"/prompt_async"_s, *body);
    m_promptReply = reply;
    QObject::connect(reply, &QNetworkReply::finished, m_manager, [this, reply] {
        reply->deleteLater();
        if (isCancelled() || m_turnEnded)
            return;
        if (auto failure = failureOf(reply))
            fail(*failure);
    });

    // The mapper exists before the first readStream(), since opened() calls this method before it
    // returns true. m_busy starts false, so only an idle event after a busy one ends the turn.
    m_mapper = std::make_unique<OpenCodeEventMapper>();
    m_busy = false;
}

void OpenCodeLiveTransport::readStream()
{
    if (!m_stream)
        return;
    // Appended to what the last call left, because a line may arrive split over several reads.
    m_pending.append(m_stream->readAll());
    qsizetype start = 0;
    for (;;) {
        if (m_turnEnded || isCancelled())
            return;
        qsizetype end = start;
        // CR and LF each end a line, so a CRLF pair yields an empty line, which handleLine() skips
        // for lacking "data:".
        while (end < m_pending.size() && m_pending[end] != '\n' && m_pending[end] != '\r')
            ++end;
        // An unterminated tail stays in m_pending for the next read.
        if (end >= m_pending.size())
            break;
        handleLine(QByteArrayView(m_pending).sliced(start, end - start));
        start = end + 1;
    }
    // Only the handled lines are removed, so a partial line waits for more data.
    m_pending.remove(0, start);
}

void OpenCodeLiveTransport::handleLine(QByteArrayView line)
{
    // Only server-sent-event data lines carry events, and each one is parsed as one whole JSON
    // event; other fields are skipped.
    if (!line.startsWith("data:"))
        return;
    // E.g. "data: {...}" loses the five characters "data:", and the blank after them is trimmed
    // below.
    QByteArrayView payload = line.sliced(5);
    while (!payload.isEmpty() && (payload.front() == ' ' || payload.front() == '\t'))
        payload = payload.sliced(1);
    while (!payload.isEmpty() && (payload.back() == ' ' || payload.back() == '\t'))
        payload.chop(1);

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload.toByteArray(), &error);
    // Malformed JSON ends the turn, while valid JSON that is not an object is skipped.
    if (error.error != QJsonParseError::NoError)
        return fail(parseFailure(error));
    if (!document.isObject())
        return;
    const QJsonObject event = document.object();
    const QJsonValue typeValue = event.value("type"_L1);
    const QString type = typeValue.isString() ? typeValue.toString() : QString();
    const QJsonValue propertiesValue = event.value("properties"_L1);
    const QJsonObject properties = propertiesValue.isObject() ? propertiesValue.toObject() : QJsonObject();

    // Records go out before the state checks below, so the last event's records reach the decoder
    // before the report.
    for (const QJsonObject& record : m_mapper->map(event, m_sessionID))
        emitRecord(record);

    // Only events whose properties name this session by id drive the turn's state.
    const QJsonValue session = properties.value("sessionID"_L1);
    if (!session.isString() || session.toString() != m_sessionID)
        return;

    if (type == u"session.status"_s && properties.value("status"_L1).isObject()) {
        const QJsonValue status = properties.value("status"_L1).toObject().value("type"_L1);
        // Busy arms completion; a later idle status or session.idle reports success. An idle
        // before any busy does nothing.
        if (status == u"busy"_s) {
            m_busy = true;
        } else if (status == u"idle"_s && m_busy) {
            finish(std::nullopt);
            endTurn();
        }
    } else if (type == u"session.idle"_s && m_busy) {
        finish(std::nullopt);
        endTurn();
    } else if (type == u"session.error"_s) {
        // The mapper has already sent an error record with the server's detail; the report carries
        // a fixed text.
        fail(QStringLiteral("OpenCode provider request failed."));
    } else if (type == u"permission.asked"_s && properties.value("id"_L1).isString()) {
        // Each permission request of this session is answered "once", so the tool runs without
        // asking the user.
        replyToPermission(properties.value("id"_L1).toString());
    }
}

void OpenCodeLiveTransport::replyToPermission(const QString& permissionID)
{
    // Not tied to the turn: a reply still in flight when the turn ends goes on until cancel().
    QNetworkReply* reply = send("POST", u"/permission/"_s + segment(permissionID) + u"/reply"_s,
                                QJsonObject{{u"reply"_s, u"once"_s}});
    QObject::connect(reply, &QNetworkReply::finished, m_manager, [this, reply] {
        reply->deleteLater();
        if (isCancelled())
            return;
        // A failed answer ends the turn only when its report was delivered, so a turn that already
        // reported is left alone.
        if (auto failure = failureOf(reply); failure && finish(*failure))
            endTurn();
    });
}

} // namespace pindrel
