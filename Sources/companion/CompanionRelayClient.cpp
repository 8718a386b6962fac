#include "companion/CompanionRelayClient.h"

#include "companion/SecureWebSocket.h"
#include "platform/SerialQueue.h"
#include "platform/Utf8.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace pindrel {

QString CompanionRelayError::message() const
{
    switch (kind) {
    case Kind::rejected:
        return QStringLiteral("Relay rejected the companion: ") + reason;
    case Kind::invalidFrame:
        return QStringLiteral("Relay sent an invalid frame.");
    case Kind::unsignableChallenge:
        return QStringLiteral("Relay sent a challenge this computer does not sign.");
    case Kind::insecureAddress:
        return QStringLiteral("The relay address must be a secure WebSocket (wss) address.");
    }
    return {};
}

Clock::Duration CompanionRelayClient::reconnectDelay(int failures)
{
    const int exponent = std::clamp(failures, 0, 5);
    return std::min<Clock::Duration>(std::chrono::seconds(1 << exponent), std::chrono::seconds(30));
}

namespace {

const QString requestThreadLabel = QStringLiteral("com.pindrel.companion.relay.request");
// After a connection failure, this many are reported as reconnecting; later ones as failed.
constexpr int reconnectingReports = 7;
// How long a closed socket may wait for the relay's side of the closing handshake.
constexpr std::chrono::milliseconds closingGrace{2000};

// How a connection ended.
struct Ending {
    enum class Kind {
        cancelled, // the run was stopped or replaced: nothing more happens
        final,     // the run ends with the failed state (a rejection, an unusable address)
        retry,     // the run reconnects after its delay
    };
    Kind kind = Kind::retry;
    QString message;

    static Ending cancelled() { return {Kind::cancelled, {}}; }
    static Ending final(QString message) { return {Kind::final, std::move(message)}; }
    static Ending retry(QString message) { return {Kind::retry, std::move(message)}; }
    static Ending invalidFrame() { return retry(CompanionRelayError{CompanionRelayError::Kind::invalidFrame, {}}.message()); }
};

// One run: everything between a start() and the next start() or stop().
struct Run {
    quint64 generation = 0;
    int failures = 0; // failed connections since the run began (queue only)
};

// One WebSocket connection of a run; used on the client's queue only.
struct Connection {
    std::shared_ptr<Run> run;
    QPointer<SecureWebSocket> socket;
    bool ended = false;
};

struct ActiveRequest {
    quint64 token = 0;
    CancellationSource cancellation;
};

// Closes a socket that is done with (going away, or `code`), and lets it go once the relay has
// answered the closing handshake or after a short grace.
void retireSocket(SecureWebSocket* socket, quint16 code)
{
    if (socket)
        socket->retire(code, closingGrace);
}

} // namespace

struct CompanionRelayClient::Core : std::enable_shared_from_this<Core> {
    explicit Core(Options o)
        : options(std::move(o))
        , queue(std::make_unique<SerialQueue>(QStringLiteral("com.pindrel.companion.relay"), options.clock))
    {
        if (!options.tls)
            options.tls = QSslConfiguration::defaultConfiguration();
        // Whatever the configuration says, the relay's certificate is checked.
        options.tls->setPeerVerifyMode(QSslSocket::VerifyPeer);
    }

    Options options;
    std::unique_ptr<SerialQueue> queue;
    std::atomic<int> attempts{0};

    std::mutex mutex;
    quint64 generation = 0;                   // guarded
    std::shared_ptr<Connection> socket;       // guarded: the connection bound to the current run
    QHash<QString, ActiveRequest> requests;   // guarded: the requests in progress on it
    quint64 nextToken = 0;                    // guarded
    TaskHandle retry;                         // guarded: the pending reconnection

    bool isCurrent(quint64 run)
    {
        std::lock_guard lock(mutex);
        return run == generation;
    }

    // Takes everything of the current run and makes a new generation, so that whatever still runs
    // for the old one finds itself stale. Returns the connection to close.
    std::shared_ptr<Connection> retireRun(quint64* newGeneration = nullptr)
    {
        std::shared_ptr<Connection> connection;
        QList<ActiveRequest> cancelled;
        TaskHandle pending;
        {
            std::lock_guard lock(mutex);
            ++generation;
            if (newGeneration)
                *newGeneration = generation;
            connection = std::exchange(socket, nullptr);
            cancelled = requests.values();
            requests.clear();
            pending = std::exchange(retry, TaskHandle());
        }
        pending.cancel();
        for (const ActiveRequest& request : std::as_const(cancelled))
            request.cancellation.cancel();
        return connection;
    }

    // On the queue: a connection of a stale run goes without further effect.
    static void closeQuietly(const std::shared_ptr<Connection>& connection)
    {
        if (!connection || connection->ended)
            return;
        connection->ended = true;
        retireSocket(connection->socket, SecureWebSocket::closeGoingAway);
    }

    void deliver(const CompanionRelayState& state)
    {
        if (options.onState)
            options.onState(state);
    }

    // On the queue: a report of the run, dropped once the run is stale.
    void report(const Run& run, const CompanionRelayState& state)
    {
        if (isCurrent(run.generation))
            deliver(state);
    }

    // --- The connection loop (on the queue).

    void connect(const std::shared_ptr<Run>& run)
    {
        if (!isCurrent(run->generation))
            return;
        ++attempts;
        const QUrl& url = options.relayURL;
        if (!url.isValid() || url.scheme() != QLatin1String("wss") || url.host().isEmpty())
            return finishRun(run, Ending::final(CompanionRelayError{CompanionRelayError::Kind::insecureAddress, {}}.message()));

        auto connection = std::make_shared<Connection>();
        connection->run = run;
        auto* socket = new SecureWebSocket(*options.tls, qint64(options.maximumIncomingMessage), queue->context());
        connection->socket = socket;
        {
            std::lock_guard lock(mutex);
            if (generation != run->generation) {
                delete socket;
                return;
            }
            this->socket = connection;
        }

        std::weak_ptr<Core> weak = weak_from_this();
        QObject::connect(socket, &SecureWebSocket::textReceived, socket, [weak, connection](const QString& text) {
            if (auto core = weak.lock())
                core->received(connection, text);
        });
        QObject::connect(socket, &SecureWebSocket::binaryReceived, socket, [weak, connection](const QByteArray& bytes) {
            auto core = weak.lock();
            if (!core)
                return;
            const std::optional<QString> text = strictUtf8(bytes, LeadingBom::dropped);
            if (!text)
                return core->ended(connection, Ending::invalidFrame());
            core->received(connection, *text);
        });
        // A socket error, a refused upgrade, the relay's close (with its reason, if it gave one) or a
        // fault in what the relay sent.
        QObject::connect(socket, &SecureWebSocket::ended, socket, [weak, connection](const QString& reason) {
            if (auto core = weak.lock())
                core->ended(connection, Ending::retry(reason.isEmpty() ? QStringLiteral("The relay closed the connection.") : reason));
        });
        socket->open(url);
    }

    // How the run goes on once one of its connections has ended.
    void finishRun(const std::shared_ptr<Run>& run, const Ending& ending)
    {
        switch (ending.kind) {
        case Ending::Kind::cancelled:
            return;
        case Ending::Kind::final:
            return report(*run, CompanionRelayState::failed(ending.message));
        case Ending::Kind::retry:
            break;
        }
        if (!isCurrent(run->generation))
            return;
        ++run->failures;
        // The next attempt is on the clock before the failure is reported, so whoever hears the
        // report can count on the delay having begun.
        std::weak_ptr<Core> weak = weak_from_this();
        TaskHandle pending = queue->postAfter(reconnectDelay(run->failures), [weak, run] {
            if (auto core = weak.lock())
                core->connect(run);
        });
        {
            std::lock_guard lock(mutex);
            if (generation != run->generation) {
                pending.cancel();
                return;
            }
            retry = pending;
        }
        report(*run, run->failures <= reconnectingReports ? CompanionRelayState::reconnecting(ending.message)
                                                           : CompanionRelayState::failed(ending.message));
    }

    // On the queue: the end of a connection, whichever way it came. Later calls do nothing.
    void ended(const std::shared_ptr<Connection>& connection, const Ending& ending,
               quint16 code = SecureWebSocket::closeGoingAway)
    {
        if (connection->ended)
            return;
        connection->ended = true;
        retireSocket(connection->socket, code);
        QList<ActiveRequest> cancelled;
        {
            std::lock_guard lock(mutex);
            if (generation == connection->run->generation && socket == connection) {
                socket = nullptr;
                cancelled = requests.values();
                requests.clear();
            }
        }
        for (const ActiveRequest& request : std::as_const(cancelled))
            request.cancellation.cancel();
        finishRun(connection->run, ending);
    }

    // --- Frames (on the queue).

    void received(const std::shared_ptr<Connection>& connection, const QString& text)
    {
        if (connection->ended)
            return;
        if (!isCurrent(connection->run->generation))
            return ended(connection, Ending::cancelled());
        if (std::optional<Ending> ending = handle(connection, text))
            ended(connection, *ending);
    }

    std::optional<Ending> handle(const std::shared_ptr<Connection>& connection, const QString& text)
    {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError)
            return Ending::retry(error.errorString());
        const QJsonObject frame = document.object();
        if (!document.isObject() || !frame.value(QLatin1String("type")).isString())
            return Ending::invalidFrame();
        const QString type = frame.value(QLatin1String("type")).toString();

        if (type == QLatin1String("challenge")) {
            const QJsonValue challenge = frame.value(QLatin1String("challenge"));
            if (!challenge.isString())
                return Ending::invalidFrame();
            return registerWith(connection, challenge.toString());
        }
        if (type == QLatin1String("registered")) {
            report(*connection->run, CompanionRelayState::connected());
            return std::nullopt;
        }
        if (type == QLatin1String("session_replaced"))
            return Ending::final(QStringLiteral("session_replaced"));
        if (type == QLatin1String("error")) {
            const QJsonValue reason = frame.value(QLatin1String("error"));
            return Ending::final(reason.isString() ? reason.toString() : QStringLiteral("registration_failed"));
        }
        if (type == QLatin1String("http.request")) {
            const QJsonValue id = frame.value(QLatin1String("id"));
            if (!id.isString() || id.toString().isEmpty())
                return Ending::invalidFrame();
            serve(connection, frame, id.toString());
            return std::nullopt;
        }
        if (type == QLatin1String("http.request.cancel")) {
            const QJsonValue id = frame.value(QLatin1String("id"));
            if (id.isString())
                cancel(id.toString(), connection->run->generation);
            return std::nullopt;
        }
        return Ending::invalidFrame();
    }

    std::optional<Ending> registerWith(const std::shared_ptr<Connection>& connection, const QString& challenge)
    {
        const CompanionIdentity& identity = *options.identity;
        const auto route = identity.route();
        if (!route)
            return Ending::retry(route.error().message());
        const auto publicKey = identity.publicKeyBase64();
        if (!publicKey)
            return Ending::retry(publicKey.error().message());
        // The device key also signs the workspace host's handshakes; a relay must never obtain such a
        // signature by sending one of those texts as its challenge.
        const auto decoded = QByteArray::fromBase64Encoding(challenge.toUtf8(), QByteArray::AbortOnBase64DecodingErrors);
        if (decoded && decoded.decoded.startsWith(workspaceHandshakePrefix))
            return Ending::retry(CompanionRelayError{CompanionRelayError::Kind::unsignableChallenge, {}}.message());
        const auto signature = identity.signBase64(challenge);
        if (!signature)
            return Ending::retry(signature.error().message());
        const QJsonObject frame{{QStringLiteral("type"), QStringLiteral("register")},
                                {QStringLiteral("route"), *route},
                                {QStringLiteral("username"), options.account.username},
                                {QStringLiteral("email"), options.account.email},
                                {QStringLiteral("pubkey"), *publicKey},
                                {QStringLiteral("signature"), *signature}};
        return send(connection, frame);
    }

    // Sends one frame as compact JSON text; the ending of the connection when that fails.
    static std::optional<Ending> send(const std::shared_ptr<Connection>& connection, const QJsonObject& frame)
    {
        const QByteArray text = CompanionHTTPResponse::jsonText(frame);
        if (text == "{}")
            return Ending::invalidFrame(); // a text JSON cannot carry (an unpaired surrogate)
        SecureWebSocket* socket = connection->socket;
        if (!socket || !socket->sendText(text))
            return Ending::retry(QStringLiteral("The relay connection is closed."));
        return std::nullopt;
    }

    // --- Requests.

    void serve(const std::shared_ptr<Connection>& connection, const QJsonObject& frame, const QString& id)
    {
        CompanionHTTPRequest request;
        const QJsonValue method = frame.value(QLatin1String("method"));
        request.method = method.isString() ? method.toString() : QStringLiteral("GET");
        const QJsonValue path = frame.value(QLatin1String("path"));
        request.path = path.isString() ? path.toString() : QStringLiteral("/");
        const QJsonObject headers = frame.value(QLatin1String("headers")).toObject();
        const bool allText = std::all_of(headers.begin(), headers.end(), [](const QJsonValue& v) { return v.isString(); });
        if (allText) {
            for (auto it = headers.begin(); it != headers.end(); ++it)
                request.headers.insert(it.key(), it.value().toString());
        }
        const QJsonValue body = frame.value(QLatin1String("body"));
        request.body = body.isString() ? body.toString() : QString();

        ActiveRequest entry;
        std::optional<ActiveRequest> replaced;
        {
            std::lock_guard lock(mutex);
            if (generation != connection->run->generation)
                return;
            entry.token = ++nextToken;
            if (requests.contains(id))
                replaced = requests.take(id);
            requests.insert(id, entry);
        }
        if (replaced)
            replaced->cancellation.cancel();

        std::weak_ptr<Core> weak = weak_from_this();
        std::weak_ptr<Connection> weakConnection = connection;
        runDetached(requestThreadLabel, [weak, weakConnection, id, token = entry.token,
                                         cancellation = entry.cancellation.token(), request, handler = options.handler] {
            answer(weak, weakConnection, id, token, cancellation, request, handler);
        });
    }

    bool isCurrentRequest(const QString& id, quint64 token)
    {
        std::lock_guard lock(mutex);
        const auto it = requests.constFind(id);
        return it != requests.constEnd() && it->token == token;
    }

    void removeRequest(const QString& id, quint64 token)
    {
        std::lock_guard lock(mutex);
        const auto it = requests.find(id);
        if (it != requests.end() && it->token == token)
            requests.erase(it);
    }

    void cancel(const QString& id, quint64 run)
    {
        std::optional<ActiveRequest> taken;
        {
            std::lock_guard lock(mutex);
            if (generation == run && requests.contains(id))
                taken = requests.take(id);
        }
        if (taken)
            taken->cancellation.cancel();
    }

    // Posts a frame of an answer to the queue, to go out on the connection the request came in on.
    static void post(const std::weak_ptr<Core>& weak, const std::weak_ptr<Connection>& connection, QJsonObject frame)
    {
        auto core = weak.lock();
        if (!core)
            return;
        core->queue->post([weak, connection, frame = std::move(frame)] {
            auto core = weak.lock();
            auto target = connection.lock();
            if (!core || !target || target->ended)
                return;
            if (send(target, frame))
                core->abandonConnection(target);
        });
    }

    // On the queue: an answer could not be delivered; the relay learns it by losing the connection.
    void abandonConnection(const std::shared_ptr<Connection>& connection)
    {
        ended(connection, Ending::retry(QStringLiteral("An answer to a relayed request could not be sent.")),
              SecureWebSocket::closeInternalError);
    }

    // The thread of one relayed request.
    static void answer(const std::weak_ptr<Core>& weak, const std::weak_ptr<Connection>& connection, const QString& id,
                       quint64 token, const CancellationToken& cancellation, const CompanionHTTPRequest& request,
                       const Handler& handler)
    {
        const auto finish = [&] {
            if (auto core = weak.lock())
                core->removeRequest(id, token);
        };
        {
            auto core = weak.lock();
            if (!core || connection.expired() || !core->isCurrentRequest(id, token) || cancellation.isCancelled())
                return finish();
        }
        CompanionHTTPResponse response = handler ? handler(request, cancellation)
                                                 : CompanionHTTPResponse::json(503, QJsonObject());
        if (cancellation.isCancelled()) {
            if (response.bodyChunks)
                response.bodyChunks->cancel();
            return finish();
        }
        QJsonObject headers;
        for (auto it = response.headers.constBegin(); it != response.headers.constEnd(); ++it)
            headers.insert(it.key(), it.value());
        if (!response.bodyChunks) {
            post(weak, connection,
                 {{QStringLiteral("type"), QStringLiteral("http.response")},
                  {QStringLiteral("id"), id},
                  {QStringLiteral("status"), response.status},
                  {QStringLiteral("headers"), headers},
                  {QStringLiteral("body"), response.body}});
            return finish();
        }

        const CompanionChunkStream stream = *response.bodyChunks;
        // A cancellation wakes the reader and stops the producer.
        const CancellationRegistration registration = cancellation.onCancel([stream] { stream.cancel(); });
        post(weak, connection,
             {{QStringLiteral("type"), QStringLiteral("http.response.start")},
              {QStringLiteral("id"), id},
              {QStringLiteral("status"), response.status},
              {QStringLiteral("headers"), headers}});
        for (;;) {
            const CompanionChunkStream::Next next = stream.next();
            if (cancellation.isCancelled()) {
                stream.cancel();
                break;
            }
            if (next.kind == CompanionChunkStream::Next::Kind::chunk) {
                post(weak, connection,
                     {{QStringLiteral("type"), QStringLiteral("http.response.chunk")},
                      {QStringLiteral("id"), id},
                      {QStringLiteral("body"), next.chunk}});
                continue;
            }
            if (next.kind == CompanionChunkStream::Next::Kind::end) {
                post(weak, connection, {{QStringLiteral("type"), QStringLiteral("http.response.end")}, {QStringLiteral("id"), id}});
                break;
            }
            // The body broke off: there is no frame for that, so the connection goes.
            if (auto core = weak.lock()) {
                core->queue->post([weak, connection] {
                    auto core = weak.lock();
                    if (auto target = connection.lock(); core && target)
                        core->abandonConnection(target);
                });
            }
            break;
        }
        finish();
    }
};

CompanionRelayClient::CompanionRelayClient(Options options)
    : m_core(std::make_shared<Core>(std::move(options)))
{
}

CompanionRelayClient::~CompanionRelayClient()
{
    const std::shared_ptr<Connection> connection = m_core->retireRun();
    (void)m_core->queue->trySync([&] { Core::closeQuietly(connection); });
}

void CompanionRelayClient::stop()
{
    const std::shared_ptr<Connection> connection = m_core->retireRun();
    (void)m_core->queue->trySync([&] {
        Core::closeQuietly(connection);
        m_core->deliver(CompanionRelayState::stopped());
    });
}

void CompanionRelayClient::start()
{
    stop();
    quint64 generation = 0;
    (void)m_core->retireRun(&generation);
    auto run = std::make_shared<Run>();
    run->generation = generation;
    (void)m_core->queue->trySync([&] {
        if (!m_core->isCurrent(generation))
            return;
        m_core->deliver(CompanionRelayState::connecting());
        m_core->connect(run);
    });
}

int CompanionRelayClient::connectionAttempts() const
{
    // Read on the queue, after whatever the clock has already made due.
    return m_core->queue->trySync([this] { return m_core->attempts.load(); }).value_or(m_core->attempts.load());
}

} // namespace pindrel
