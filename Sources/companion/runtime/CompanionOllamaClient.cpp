/*
 * Forwards requests to a local Ollama server through Qt networking on a dedicated serial queue,
 * while the calling thread blocks on a future. post builds an Exchange whose reply-signal slots
 * keep it alive. The Exchange moves from waiting to either buffered or streamed, then to done, and
 * its promise is fulfilled once: with the whole body, or with the head plus a chunk stream that is
 * fed line by line and paused when the consumer falls behind. Cancellations from the caller and
 * from the stream's consumer are posted back onto the queue through weak pointers. modelNames runs
 * a time-limited GET of the tag list and extracts the model names.
 */
#include "companion/runtime/CompanionOllamaClient.h"

#include "platform/SerialQueue.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <future>

namespace pindrel {

namespace {

using Outcome = std::expected<CompanionHTTPResponse, CompanionFailure>;

// Failure codes handed to the chunk writer once streaming has started; by then the response has
// already gone to the caller.
const QString streamFrameTooLarge = QStringLiteral("stream_frame_too_large");
const QString upstreamReadFailed = QStringLiteral("upstream_read_failed");

// A network manager for one exchange, made on the queue. Each exchange has its own because aborting
// a reply leaves its connection open in the manager's pool; only deleting the manager closes it, and
// the server must see a client that went away.
QNetworkAccessManager* newManager(SerialQueue& queue)
{
    // The manager is parented to the queue's context object; discard deletes it later.
    auto* manager = new QNetworkAccessManager(queue.context());
    // Ollama is on this machine; no proxy may see its traffic.
    manager->setProxy(QNetworkProxy::NoProxy);
    return manager;
}

// Stops a reply and closes its connection (its manager, the reply's parent, goes with it).
void discard(QNetworkReply* reply)
{
    // Disconnecting first means no slot runs for signals the abort raises. It also drops the slot
    // functors, which releases the exchange references they hold.
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    reply->abort();
    // The reply is a child of its manager, so both are deleted together.
    reply->manager()->deleteLater();
}

QNetworkRequest plainRequest(const QUrl& url)
{
    QNetworkRequest request(url);
    // A redirect would take the client's request body to another address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

// Whether the reply's error only reports its HTTP status (an answer, not a failure of the exchange).
bool isStatusError(const QNetworkReply& reply)
{
    // Without an HTTP status, no answer arrived, so this is a failure of the exchange.
    if (!reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return false;
    // Qt reports HTTP 4xx and 5xx answers through these codes. For example, a 404 answer sets
    // ContentNotFoundError (203) and still counts as an answer whose body is forwarded; 400 and
    // 407 map to the two named codes.
    const int code = reply.error();
    return code == QNetworkReply::NoError || (code >= 201 && code <= 299) || (code >= 401 && code <= 499)
        || code == QNetworkReply::ProtocolInvalidOperationError
        || code == QNetworkReply::ProxyAuthenticationRequiredError;
}

// One forwarded request, owned by the connections of its reply; everything runs on the client's queue.
struct Exchange : std::enable_shared_from_this<Exchange> {
    // waiting: no status yet. buffered: collecting the body. streamed: relaying lines. done: the
    // network side is closed.
    enum class Mode { waiting, buffered, streamed, done };

    // Held weakly so a pending exchange does not keep the client's queue alive.
    std::weak_ptr<SerialQueue> queue;
    CompanionOllamaClient::Limits limits;
    CancellationToken callerCancellation;
    // Fulfilled exactly once: every path that resolves it first moves the mode away from waiting
    // or buffered.
    std::promise<Outcome> head;
    QNetworkReply* reply = nullptr;
    Mode mode = Mode::waiting;
    int status = 0;
    QString contentType;
    QByteArray body;
    // Holds the bytes of an unfinished line between reads.
    QByteArray line;
    std::optional<CompanionChunkWriter> writer;
    // Ensures only one whenReady callback is pending at a time.
    bool waitingForRoom = false;
    CancellationRegistration consumerGone;

    CompanionHTTPHeaders headers() const
    {
        // Only the content type and a no-store directive are passed on; every other upstream
        // header is dropped.
        return {{QStringLiteral("Content-Type"), contentType}, {QStringLiteral("Cache-Control"), QStringLiteral("no-store")}};
    }

    // Runs `step` on the queue for this exchange, if both are still there.
    static void post(const std::weak_ptr<Exchange>& weak, const std::weak_ptr<SerialQueue>& queue,
                     void (Exchange::*step)())
    {
        // The step is silently dropped if either the queue or the exchange is gone by then.
        if (auto q = queue.lock())
            q->post([weak, step] {
                if (auto exchange = weak.lock())
                    (exchange.get()->*step)();
            });
    }

    // Ends the network side for good: nothing arrives afterwards.
    void close()
    {
        // Safe to call repeatedly; only the first call discards the reply.
        if (!reply)
            return;
        discard(std::exchange(reply, nullptr));
    }

    void resolve(Outcome outcome)
    {
        head.set_value(std::move(outcome));
    }

    void fail(CompanionFailure failure)
    {
        // From streamed or done mode, this only closes the network side; the caller already has
        // its answer.
        const Mode before = std::exchange(mode, Mode::done);
        close();
        if (before == Mode::waiting || before == Mode::buffered)
            resolve(std::unexpected(std::move(failure)));
    }

    void failStream(const QString& code)
    {
        // The consumer learns of the failure through the stream, because the head has already been
        // resolved.
        mode = Mode::done;
        close();
        writer->fail(code);
    }

    void callerCancelled()
    {
        // Once streaming has begun, the caller's token is ignored; only the consumer's
        // cancellation stops the relay.
        if (mode == Mode::waiting || mode == Mode::buffered)
            fail(CancellationError());
    }

    void consumerCancelled()
    {
        // Closing the connection lets the server see that the client has gone. The writer is
        // neither finished nor failed.
        if (mode == Mode::streamed) {
            mode = Mode::done;
            close();
        }
    }

    void headArrived()
    {
        // metaDataChanged can fire more than once; only the first one seen while waiting counts.
        if (mode != Mode::waiting || !reply)
            return;
        const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!code.isValid())
            return; // not an answer yet: finished() decides
        // Checked before answering, so a caller who cancelled never receives a response.
        if (callerCancellation.isCancelled())
            return fail(CancellationError());
        status = code.toInt();
        const QByteArray type = reply->rawHeader("Content-Type");
        contentType = type.isEmpty() ? QStringLiteral("application/json") : QString::fromLatin1(type);
        // For example, "text/event-stream; charset=utf-8" is streamed, while "application/json" is
        // buffered.
        if (!contentType.startsWith(QLatin1String("text/event-stream"))) {
            mode = Mode::buffered;
            return readBuffered();
        }
        mode = Mode::streamed;
        auto [stream, w] = CompanionChunkStream::open(limits.streamHighWater);
        writer = w;
        std::weak_ptr<Exchange> weak = weak_from_this();
        // The consumer's cancellation can fire on any thread, so it only posts a step to the
        // queue.
        consumerGone = writer->cancellation().onCancel([weak, q = queue] { post(weak, q, &Exchange::consumerCancelled); });
        // The caller gets the head and the stream before any body line is read.
        resolve(CompanionHTTPResponse{status, headers(), QString(), stream});
        readStreamed();
    }

    void readyRead()
    {
        if (mode == Mode::waiting)
            headArrived();
        else if (mode == Mode::buffered)
            readBuffered();
        else if (mode == Mode::streamed)
            readStreamed();
    }

    void finished()
    {
        if (mode == Mode::waiting) {
            headArrived();
            if (mode == Mode::waiting) {
                // A null reply means headArrived already failed the exchange on cancellation.
                if (!reply) // already failed
                    return;
                // Cancellation takes precedence over the error the reply reports.
                const bool cancelled = callerCancellation.isCancelled();
                const QString text = reply->errorString();
                if (cancelled)
                    return fail(CancellationError());
                // Finishing cleanly without a status is reported as unavailable, not as a network
                // error.
                if (reply->error() == QNetworkReply::NoError)
                    return fail(CompanionExecutionError::unavailable());
                return fail(CompanionNetworkError{text});
            }
            return;
        }
        // After the head, finishing is handled as a final read, and the readers check isFinished
        // themselves.
        readyRead();
    }

    void readBuffered()
    {
        while (reply && reply->bytesAvailable() > 0) {
            const QByteArray data = reply->read(limits.readAhead);
            // The size is checked before appending. For example, with a limit of 1000, a body of
            // 900 and a read of 200, the exchange fails without keeping the 200 bytes.
            if (body.size() + data.size() > limits.bufferedBodyLimit)
                return fail(CompanionExecutionError::invalid(QStringLiteral("response_too_large")));
            body.append(data);
        }
        if (!reply || !reply->isFinished())
            return;
        // Transport errors fail the exchange; HTTP error statuses are answered with their status
        // and body.
        if (!isStatusError(*reply))
            return fail(CompanionNetworkError{reply->errorString()});
        mode = Mode::done;
        close();
        resolve(CompanionHTTPResponse{status, headers(), QString::fromUtf8(body), std::nullopt});
    }

    // Relays whole lines while the consumer keeps up; pauses (leaving the rest to the network layer,
    // which then stops reading from the server) while it does not.
    void readStreamed()
    {
        // The fullness check runs only between reads, so one read of up to readAhead bytes may
        // push the stream past its high-water mark.
        while (mode == Mode::streamed && reply) {
            if (writer->isCancelled())
                return consumerCancelled();
            // While paused, nothing is read. The reply's bounded read buffer fills, and the
            // network layer stops reading from the server.
            if (writer->isFull()) {
                if (!waitingForRoom) {
                    waitingForRoom = true;
                    std::weak_ptr<Exchange> weak = weak_from_this();
                    writer->whenReady([weak, q = queue] { post(weak, q, &Exchange::roomAvailable); });
                }
                return;
            }
            if (reply->bytesAvailable() <= 0)
                break;
            const QByteArray data = reply->read(limits.readAhead);
            qsizetype start = 0;
            // For example, the data "a\nbc" writes "a\n" and keeps "bc" in `line` for the next
            // read.
            while (start < data.size()) {
                const qsizetype feed = data.indexOf('\n', start);
                const qsizetype end = feed < 0 ? data.size() : feed;
                line.append(data.constData() + start, end - start);
                // The limit applies to a line's bytes across reads, before its newline is added.
                if (line.size() > limits.streamLineLimit)
                    return failStream(streamFrameTooLarge);
                if (feed < 0)
                    break;
                line.append('\n');
                // Decoding whole lines cannot split a UTF-8 character, because a newline byte
                // never occurs inside a multibyte sequence.
                writer->write(QString::fromUtf8(line));
                line.clear();
                start = feed + 1;
            }
        }
        // The stream ends only after the reply has finished and every byte has been relayed.
        if (mode != Mode::streamed || !reply || !reply->isFinished() || reply->bytesAvailable() > 0)
            return;
        if (!isStatusError(*reply))
            return failStream(upstreamReadFailed);
        // A final line without a newline is sent as it is.
        if (!line.isEmpty())
            writer->write(QString::fromUtf8(std::exchange(line, {})));
        mode = Mode::done;
        close();
        writer->finish();
    }

    void roomAvailable()
    {
        waitingForRoom = false;
        readStreamed();
    }
};

} // namespace

CompanionOllamaClient::CompanionOllamaClient(QUrl baseURL) : CompanionOllamaClient(std::move(baseURL), Limits()) {}

CompanionOllamaClient::CompanionOllamaClient(QUrl baseURL, Limits limits)
    : m_baseURL(std::move(baseURL))
    , m_limits(limits)
    , m_queue(std::make_shared<SerialQueue>(QStringLiteral("com.pindrel.companion.ollama")))
{
}

CompanionOllamaClient::~CompanionOllamaClient() = default;

// For example, a base with an empty path gives "/api/tags", and a base path "/x" gives
// "/x/api/tags".
QUrl CompanionOllamaClient::endpointURL(const QString& endpoint) const
{
    QUrl url = m_baseURL;
    QString path = url.path();
    if (!path.endsWith(u'/'))
        path += u'/';
    url.setPath(path + endpoint);
    return url;
}

// Blocks the caller. Returns an empty list if posting is refused, the body exceeds its limit, the
// time limit passes, the status is not 200 or the JSON is not an object. Entries whose name is not
// a string are skipped.
QStringList CompanionOllamaClient::modelNames() const
{
    auto answer = std::make_shared<std::promise<std::optional<QByteArray>>>();
    std::future<std::optional<QByteArray>> future = answer->get_future();
    const QUrl url = endpointURL(QStringLiteral("api/tags"));
    const Limits limits = m_limits;
    SerialQueue& queue = *m_queue;
    const bool posted = queue.post([&queue, answer, url, limits] {
        QNetworkReply* reply = newManager(queue)->get(plainRequest(url));
        reply->setReadBufferSize(limits.readAhead);
        auto body = std::make_shared<QByteArray>();
        // Whichever of the size check, the finish or the timer settles first wins; later calls do
        // nothing.
        auto settled = std::make_shared<bool>(false);
        auto settle = [reply, answer, settled](std::optional<QByteArray> result) {
            if (std::exchange(*settled, true))
                return;
            discard(reply);
            answer->set_value(std::move(result));
        };
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, body, limits, settle] {
            body->append(reply->readAll());
            if (body->size() > limits.bufferedBodyLimit)
                settle(std::nullopt);
        });
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, body, settle] {
            body->append(reply->readAll());
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (reply->error() == QNetworkReply::NoError && status.isValid() && status.toInt() == 200)
                settle(*body);
            else
                settle(std::nullopt);
        });
        // One limit for the whole request, connection included.
        QTimer::singleShot(limits.tagsTimeLimit, reply, [settle] { settle(std::nullopt); });
    });
    if (!posted)
        return {};
    std::optional<QByteArray> body;
    try {
        // Throws a future error if the posted task is destroyed unrun or unsettled.
        body = future.get();
    } catch (const std::future_error&) {
        return {}; // the queue stopped first
    }
    if (!body)
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(*body);
    if (!document.isObject())
        return {};
    QStringList names;
    const QJsonArray models = document.object().value(QStringLiteral("models")).toArray();
    for (const QJsonValue& model : models) {
        const QJsonValue name = model.toObject().value(QStringLiteral("name"));
        if (name.isString())
            names.append(name.toString());
    }
    return names;
}

std::expected<CompanionHTTPResponse, CompanionFailure>
CompanionOllamaClient::post(const QString& endpoint, const QByteArray& body, const CancellationToken& cancellation) const
{
    // A token that has already fired sends nothing.
    if (cancellation.isCancelled())
        return std::unexpected(CancellationError());
    auto exchange = std::make_shared<Exchange>();
    exchange->queue = m_queue;
    exchange->limits = m_limits;
    exchange->callerCancellation = cancellation;
    // The future is taken before posting, because the exchange can resolve as soon as the queue
    // runs it.
    std::future<Outcome> head = exchange->head.get_future();
    const QUrl url = endpointURL(endpoint);
    SerialQueue& queue = *m_queue;
    const bool posted = queue.post([&queue, exchange, url, body] {
        QNetworkRequest request = plainRequest(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        // The limit's count is passed as milliseconds of allowed silence.
        request.setTransferTimeout(static_cast<int>(exchange->limits.forwardIdleLimit.count()));
        QNetworkReply* reply = newManager(queue)->post(request, body);
        // A bounded read buffer is what makes pausing the relay pause the socket.
        reply->setReadBufferSize(exchange->limits.readAhead);
        exchange->reply = reply;
        // Each slot keeps the exchange alive on its own stack: closing the reply disconnects the
        // slots, which would otherwise let go of it in the middle of a step.
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [exchange] {
            auto keep = exchange;
            keep->headArrived();
        });
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [exchange] {
            auto keep = exchange;
            keep->readyRead();
        });
        QObject::connect(reply, &QNetworkReply::finished, reply, [exchange] {
            auto keep = exchange;
            keep->finished();
        });
        // The caller may have gone while the request was queued.
        if (exchange->callerCancellation.isCancelled())
            exchange->callerCancelled();
    });
    if (!posted)
        return std::unexpected(CompanionNetworkError{QStringLiteral("The Ollama client has stopped.")});
    std::weak_ptr<Exchange> weak = exchange;
    // The registration lives only until this call returns. After the head is given, only the
    // consumer's cancellation reaches the exchange.
    const CancellationRegistration registration = cancellation.onCancel(
        [weak, q = std::weak_ptr<SerialQueue>(m_queue)] { Exchange::post(weak, q, &Exchange::callerCancelled); });
    exchange.reset(); // from here on the reply's connections own it
    try {
        // Blocks until the head, or the whole buffered body, is resolved.
        return head.get();
    } catch (const std::future_error&) {
        return std::unexpected(CompanionNetworkError{QStringLiteral("The Ollama client has stopped.")});
    }
}

} // namespace pindrel
