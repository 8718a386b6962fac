/*
 * Runs a browser sign-in against the account service and keeps its result in the settings.
 * authorize() first gets or makes the device id and a random state. It then checks that the base
 * address is https, and start() asks for a transaction id and an https authorization page, which
 * is opened in the browser. After that it pauses and calls poll() in a loop until the service
 * approves, expires or refuses, the deadline passes or the token fires; only approval persists the
 * account. Every request goes through post(), which runs it on the client's serial queue with its
 * own network manager and blocks the caller on a future until an answer or a cancellation sets it.
 */
#include "companion/CompanionAuthClient.h"

#include "companion/CompanionHTTPResponse.h"
#include "companion/CompanionSettings.h"
#include "companion/SecretText.h"
#include "platform/SecureRandom.h"
#include "platform/SerialQueue.h"
#include "platform/Subprocess.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUuid>

#include <condition_variable>
#include <future>
#include <mutex>

namespace pindrel {

// The two kinds that carry their own text return it; every other kind has a fixed sentence.
QString CompanionAuthError::message() const
{
    switch (kind) {
    case Kind::authorizationRejected:
    case Kind::platform:
        return text;
    case Kind::invalidResponse:
        return QStringLiteral("Companion authorization returned an invalid response.");
    case Kind::authorizationExpired:
        return QStringLiteral("Companion authorization expired.");
    case Kind::insecureAddress:
        return QStringLiteral("The account service address must be an https address.");
    case Kind::cancelled:
        return QStringLiteral("Companion sign-in was cancelled.");
    }
    // Reached only by a value outside the listed cases.
    return {};
}

namespace {

// A real pause on the system's clock that a cancellation cuts short.
bool waitFor(Clock::Duration duration, const CancellationToken& cancellation)
{
    // The mutex and condition live in a shared block that the cancel callback also holds, so the
    // callback never refers to this function's frame.
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    const CancellationRegistration registration = cancellation.onCancel([state] {
        // Notifying under the lock keeps the wake-up from landing between the waiter's check of
        // the predicate and its sleep.
        std::lock_guard lock(state->first);
        state->second.notify_all();
    });
    std::unique_lock lock(state->first);
    // The predicate is checked again on spurious wake-ups; the wait ends at the timeout or on
    // cancellation.
    state->second.wait_for(lock, duration, [&] { return cancellation.isCancelled(); });
    // True means the whole pause ran; a cancellation that arrives just as the time runs out still
    // answers false.
    return !cancellation.isCancelled();
}

// Appends `path` to the base's own path without doubling slashes: a base path "/svc//" gives
// "/svc" followed by the path.
QUrl endpoint(const QUrl& base, const char* path)
{
    QUrl url = base;
    QString prefix = base.path();
    while (prefix.endsWith(u'/'))
        prefix.chop(1);
    url.setPath(prefix + QLatin1String(path));
    // The base's query and fragment are dropped, so only scheme, host, port and path reach the
    // request.
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

bool isHTTPS(const QUrl& url)
{
    // A host is required, so an https address with an empty host is refused too.
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

// The parsed JSON object of an answer's body; the parser's own error when it is not JSON, nothing
// when it is JSON but not an object.
std::expected<std::optional<QJsonObject>, CompanionAuthError> jsonObject(const QByteArray& body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return std::unexpected(CompanionAuthError::platform(error.errorString()));
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

} // namespace

// Each client gets its own serial queue, and every option left null is filled with its default
// here.
CompanionAuthClient::CompanionAuthClient(Options options)
    : m_options(std::move(options))
    , m_queue(std::make_unique<SerialQueue>(QStringLiteral("com.pindrel.companion.auth")))
{
    if (!m_options.settings)
        m_options.settings = std::make_shared<CompanionSettings>();
    if (!m_options.openURL)
        m_options.openURL = desktopOpener();
    if (!m_options.clock)
        m_options.clock = Clock::system();
    if (!m_options.pause)
        m_options.pause = waitFor;
}

CompanionAuthClient::~CompanionAuthClient() = default;

CompanionAuthClient::URLOpener CompanionAuthClient::desktopOpener()
{
    // The opener returns at once: spawning and waiting for xdg-open happen in a detached job,
    // never on the signing-in thread.
    return [](const QUrl& url) {
        // The address is converted to text on the calling thread, so the job only carries a plain
        // string.
        const std::string address = url.toString(QUrl::FullyEncoded).toStdString();
        runDetached(QStringLiteral("com.pindrel.companion.open-url"), [address] {
            SubprocessSpec spec;
            spec.executable = "xdg-open";
            spec.arguments = {address};
            spec.captureStdout = false;
            spec.captureStderr = false;
            if (auto process = Subprocess::spawn(spec))
                (*process)->wait();
        });
    };
}

QString CompanionAuthClient::stableDeviceID() const
{
    // An empty stored id counts as none, so a new one is made and replaces it.
    const QString stored = m_options.settings->value(QLatin1String(deviceIDKey)).toString();
    if (!stored.isEmpty())
        return stored;
    // For example "mac-" followed by the lower-cased text of a random UUID.
    const QString made = QStringLiteral("mac-") + secureRandomUUIDText().toLower();
    m_options.settings->setValue(QLatin1String(deviceIDKey), made);
    return made;
}

std::optional<CompanionAccount> CompanionAuthClient::persistedAccount() const
{
    const QVariant stored = m_options.settings->value(QLatin1String(accountKey));
    if (!stored.isValid())
        return std::nullopt;
    QJsonParseError error;
    // Stored text that is not valid JSON gives nothing; valid JSON that is not an object reaches
    // fromJSON as an empty object.
    const QJsonDocument document = QJsonDocument::fromJson(stored.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    return CompanionAccount::fromJSON(document.object());
}

void CompanionAuthClient::persist(const CompanionAccount& account) const
{
    // Stored as compact JSON text, which persistedAccount() parses back.
    m_options.settings->setValue(QLatin1String(accountKey), QJsonDocument(account.toJSON()).toJson(QJsonDocument::Compact));
}

std::expected<CompanionAccount, CompanionAuthError> CompanionAuthClient::authorize(const QString& route,
                                                                                   const CancellationToken& cancellation) const
{
    // The device id is made before the address check, so even a refused sign-in leaves one stored.
    const QString deviceID = stableDeviceID();
    // The random source never fails quietly: it ends the program rather than give a weak state.
    const QString state = base64URL(secureRandomBytes(32));
    const QUrl base = m_options.settings->accountServiceURL();
    if (!isHTTPS(base))
        return std::unexpected(CompanionAuthError::insecureAddress());
    // Checked before anything is sent, so a token that has already fired costs no request.
    if (cancellation.isCancelled())
        return std::unexpected(CompanionAuthError::cancelled());

    const auto started = start(base,
                               {{QStringLiteral("device_id"), deviceID}, {QStringLiteral("route"), route}, {QStringLiteral("state"), state}},
                               cancellation);
    if (!started)
        return std::unexpected(started.error());
    const auto& [transactionID, authorizationURL] = *started;
    // The page opens before polling starts; the opener must return promptly or the first pause is
    // delayed.
    m_options.openURL(authorizationURL);

    // Every status request repeats the start fields together with the transaction id the service
    // returned.
    const QJsonObject statusBody{{QStringLiteral("transaction_id"), transactionID},
                                 {QStringLiteral("device_id"), deviceID},
                                 {QStringLiteral("route"), route},
                                 {QStringLiteral("state"), state}};
    // The deadline is checked only before each pause, so a status request already under way can
    // finish after it.
    const Clock::TimePoint deadline = m_options.clock->now() + signInTimeLimit;
    for (;;) {
        if (m_options.clock->now() >= deadline)
            return std::unexpected(CompanionAuthError::expired());
        // The second check covers a pause that ran out even though the token fired while it was
        // ending.
        if (!m_options.pause(pollInterval, cancellation) || cancellation.isCancelled())
            return std::unexpected(CompanionAuthError::cancelled());
        const auto polled = poll(base, statusBody, cancellation);
        if (!polled)
            return std::unexpected(polled.error());
        switch (polled->first) {
        case PollStatus::pending:
            continue;
        case PollStatus::expired:
            return std::unexpected(CompanionAuthError::expired());
        case PollStatus::authorized:
            // Checked once more after the last request, so a cancellation that came during that
            // request stores nothing.
            if (cancellation.isCancelled())
                return std::unexpected(CompanionAuthError::cancelled());
            persist(polled->second);
            return polled->second;
        }
    }
}

std::expected<std::pair<QString, QUrl>, CompanionAuthError>
CompanionAuthClient::start(const QUrl& base, const QJsonObject& body, const CancellationToken& cancellation) const
{
    const auto answer = post(endpoint(base, startPath), body, cancellation);
    if (!answer)
        return std::unexpected(answer.error());
    // Any status other than 200, error statuses included, counts as an invalid response.
    if (answer->status != 200)
        return std::unexpected(CompanionAuthError::invalidResponse());
    const auto object = jsonObject(answer->body);
    if (!object)
        return std::unexpected(object.error());
    // The body is JSON, but not an object.
    if (!*object)
        return std::unexpected(CompanionAuthError::invalidResponse());
    const QJsonValue transaction = (*object)->value(QLatin1String("transaction_id"));
    const QJsonValue address = (*object)->value(QLatin1String("authorization_url"));
    if (!transaction.isString() || !address.isString())
        return std::unexpected(CompanionAuthError::invalidResponse());
    // Strict parsing leaves a malformed address invalid, so isHTTPS() refuses it.
    const QUrl url(address.toString(), QUrl::StrictMode);
    // Only a secure page is opened: the browser must never be sent to another kind of address (a
    // file, a program's own scheme) by what the service answers.
    if (!isHTTPS(url))
        return std::unexpected(CompanionAuthError::invalidResponse());
    return std::pair{transaction.toString(), url};
}

std::expected<std::pair<CompanionAuthClient::PollStatus, CompanionAccount>, CompanionAuthError>
CompanionAuthClient::poll(const QUrl& base, const QJsonObject& body, const CancellationToken& cancellation) const
{
    const auto answer = post(endpoint(base, statusPath), body, cancellation);
    if (!answer)
        return std::unexpected(answer.error());
    // A 401 means the service no longer accepts this transaction, which ends the sign-in rather
    // than retrying.
    if (answer->status == 401)
        return std::unexpected(CompanionAuthError::rejected(CompanionAuthError::noLongerValidText));
    if (answer->status != 200)
        return std::unexpected(CompanionAuthError::invalidResponse());
    const auto object = jsonObject(answer->body);
    if (!object)
        return std::unexpected(object.error());
    if (!*object || !(*object)->value(QLatin1String("status")).isString())
        return std::unexpected(CompanionAuthError::invalidResponse());
    const QJsonObject& fields = **object;
    const QString status = fields.value(QLatin1String("status")).toString();
    if (status == QLatin1String("pending"))
        return std::pair{PollStatus::pending, CompanionAccount()};
    if (status == QLatin1String("expired"))
        return std::pair{PollStatus::expired, CompanionAccount()};
    if (status == QLatin1String("authorized")) {
        const QJsonValue id = fields.value(QLatin1String("account_id"));
        const QJsonValue username = fields.value(QLatin1String("username"));
        const QJsonValue email = fields.value(QLatin1String("email"));
        if (!id.isString() || !username.isString() || !email.isString())
            return std::unexpected(CompanionAuthError::invalidResponse());
        return std::pair{PollStatus::authorized, CompanionAccount{id.toString(), username.toString(), email.toString()}};
    }
    // A status string other than the three known ones, for example "denied", counts as a refusal.
    return std::unexpected(CompanionAuthError::rejected(CompanionAuthError::rejectedText));
}

std::expected<CompanionAuthClient::Answer, CompanionAuthError>
CompanionAuthClient::post(const QUrl& url, const QJsonObject& body, const CancellationToken& cancellation) const
{
    using Outcome = std::expected<Answer, CompanionAuthError>;
    struct Exchange {
        std::promise<Outcome> outcome;
        QNetworkReply* reply = nullptr;
        bool done = false;
    };
    // The exchange is shared by the queue job, the finished slot and the cancel callback, so
    // whichever runs last still finds it alive.
    auto exchange = std::make_shared<Exchange>();
    std::future<Outcome> future = exchange->outcome.get_future();
    // The TLS settings and the body are read on the caller's thread and copied into the job.
    const QSslConfiguration tls = m_options.settings->tlsConfiguration();
    const QByteArray payload = CompanionHTTPResponse::jsonText(body);

    const bool posted = m_queue->post([exchange, url, tls, payload, queue = m_queue.get()] {
        // One manager per exchange: it goes with the exchange, and its connection with it.
        auto* manager = new QNetworkAccessManager(queue->context());
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        // With the 60-second limit this is 60000 ms; a transfer that stalls that long ends the
        // reply with an error.
        request.setTransferTimeout(int(std::chrono::milliseconds(requestTimeLimit).count()));
        request.setSslConfiguration(tls);
        QNetworkReply* reply = manager->post(request, payload);
        exchange->reply = reply;
        // The manager is the slot's context, which ties the connection to the manager's lifetime.
        QObject::connect(reply, &QNetworkReply::finished, manager, [exchange, reply, manager] {
            manager->deleteLater();
            // When a cancellation has already set the outcome, the finished signal that its abort
            // causes only frees the manager.
            if (exchange->done)
                return;
            exchange->done = true;
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // Any HTTP status, a 500 as well, becomes an Answer; start() and poll() judge the
            // number.
            if (status.isValid())
                exchange->outcome.set_value(Answer{status.toInt(), reply->readAll()});
            else if (reply->error() == QNetworkReply::OperationCanceledError)
                exchange->outcome.set_value(std::unexpected(CompanionAuthError::cancelled()));
            else
                exchange->outcome.set_value(std::unexpected(CompanionAuthError::platform(reply->errorString())));
        });
    });
    // A queue that refuses the job is treated as a cancellation.
    if (!posted)
        return std::unexpected(CompanionAuthError::cancelled());

    const CancellationRegistration registration = cancellation.onCancel([exchange, queue = m_queue.get()] {
        // The abort is posted to the same queue, so only the queue's thread ever touches the reply
        // and the `done` flag.
        queue->post([exchange] {
            if (exchange->done || !exchange->reply)
                return;
            exchange->done = true;
            exchange->outcome.set_value(std::unexpected(CompanionAuthError::cancelled()));
            exchange->reply->abort(); // its finished() lets the manager go
        });
    });
    // Blocks the caller until the finished slot or the cancel job sets the outcome; `done` lets
    // only the first of them set it.
    return future.get();
}

} // namespace pindrel
