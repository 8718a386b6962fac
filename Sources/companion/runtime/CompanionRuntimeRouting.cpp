// Which family a relayed request belongs to, decided from its path alone and in a fixed order: the
// web client's OAuth endpoints, the Android pairing claim, the web-client surface under "/web/v1/"
// (bearer tokens with scopes), the API-key surface under "/v1/" and "/opencode/", and everything else.

#include "companion/runtime/CompanionRuntime.h"

#include "companion/CompanionApiKeyStore.h"
#include "companion/CompanionPairingManager.h"
#include "companion/runtime/CompanionAgentRuntime.h"
#include "companion/runtime/CompanionWebGateway.h"
#include "companion/runtime/CompanionWorkspaceHost.h"
#include "harness/HarnessRunner.h"

#include <QStringList>

#include <condition_variable>
#include <mutex>

namespace pindrel {

namespace {

// Every path under this prefix is handled by handleWeb, after the OAuth and pairing checks.
const QString webPrefix = QStringLiteral("/web/v1/");
const QString workspacesPath = QStringLiteral("/web/v1/workspaces");
const QString agentPrefix = QStringLiteral("/opencode/");
const QString webAgentPrefix = QStringLiteral("/web/v1/agent/");

// 1 MiB, counted as UTF-8 bytes of the body.
constexpr qsizetype maximumWorkspaceBodyBytes = 1'048'576;

// {"error": code}: the answers of the web-client routes.
CompanionHTTPResponse flatError(int status, const char* code)
{
    return CompanionHTTPResponse::json(status, QJsonObject{{QStringLiteral("error"), QLatin1String(code)}});
}

// {"error": {"message": code, "type": type}}: the answers of the execution routes.
CompanionHTTPResponse typedError(int status, const char* code, const char* type)
{
    return CompanionHTTPResponse::json(
        status, QJsonObject{{QStringLiteral("error"),
                             QJsonObject{{QStringLiteral("message"), QLatin1String(code)}, {QStringLiteral("type"), QLatin1String(type)}}}});
}

CompanionHTTPResponse routeNotSupported()
{
    // The answer for paths and methods that match no route, in handle() and in handleExecution().
    return typedError(404, "route_not_supported", "not_found");
}

// The execution path a web-client path stands for, when it stands for one.
std::optional<QString> executionPath(const QString& path)
{
    // Only these three exact paths and the agent prefix are rewritten, e.g.
    // "/web/v1/agent/session/1" becomes "/opencode/session/1".
    if (path == QLatin1String("/web/v1/models"))
        return QStringLiteral("/v1/models");
    if (path == QLatin1String("/web/v1/chat/completions"))
        return QStringLiteral("/v1/chat/completions");
    if (path == QLatin1String("/web/v1/responses"))
        return QStringLiteral("/v1/responses");
    if (path.startsWith(webAgentPrefix))
        return agentPrefix + path.mid(webAgentPrefix.size());
    return std::nullopt;
}

} // namespace

QString CompanionRuntime::routingPath(const QString& path)
{
    // Examples: "/v1/models?x=1" routes as "/v1/models", "?/v1/models" as "/v1/models", and a lone
    // "?" is returned unchanged.
    const qsizetype question = path.indexOf(u'?');
    if (question < 0)
        return path;
    // Split once at the first "?", empty pieces dropped; the first piece that is left routes.
    const QString head = path.left(question);
    if (!head.isEmpty())
        return head;
    const QString rest = path.mid(question + 1);
    return rest.isEmpty() ? path : rest;
}

CompanionHTTPResponse CompanionRuntime::handle(const CompanionHTTPRequest& request, const CancellationToken& cancellation) const
{
    const QString path = routingPath(request.path);
    // OAuth is checked first, so its paths win even when they fall under "/web/v1/".
    if (m_webGateway->handlesOAuth(path))
        return m_webGateway->handleOAuth(request);
    // Checked before the prefixes, with no token or key check in this method.
    if (path == QLatin1String("/pair/v1/claim"))
        return claimPairing(request);
    if (path.startsWith(webPrefix))
        return handleWeb(request, path, cancellation);
    if (path.startsWith(QLatin1String("/v1/")) || path.startsWith(agentPrefix)) {
        // One key check covers both "/v1/" and "/opencode/". Rewritten web requests reach
        // handleExecution through handleWeb without it.
        if (!m_apiKeyStore->verify(request.headers))
            return apiKeyUnauthorized();
        return handleExecution(request, path, cancellation);
    }
    return routeNotSupported();
}

CompanionHTTPResponse CompanionRuntime::claimPairing(const CompanionHTTPRequest& request) const
{
    return m_pairingManager->claimResponse(request);
}

CompanionHTTPResponse CompanionRuntime::handleWeb(const CompanionHTTPRequest& request, const QString& path,
                                                  const CancellationToken& cancellation) const
{
    // Each call authenticates the headers again against the gateway for one scope.
    const auto has = [&](const QString& scope) { return m_webGateway->authenticate(request.headers, scope); };
    const QString method = request.method.toUpper();

    // The shared workspace.
    if (path == workspacesPath || path.startsWith(workspacesPath + u'/')) {
        if (!has(QStringLiteral("workspace.read")))
            return webUnauthorized();
        // A weak pointer keeps the host from holding the gateway alive. Once the gateway is gone,
        // every direct check fails.
        std::weak_ptr<CompanionWebGateway> gateway = m_webGateway;
        m_workspaceHost->enableDirect([gateway](const CompanionHTTPHeaders& headers, const QString& scope) {
            const auto target = gateway.lock();
            return target && target->authenticate(headers, scope);
        });
        QString action;
        // The method and path are checked before the size, so a wrong method gets 405 even with an
        // oversized body.
        if (method == QLatin1String("GET") && path == workspacesPath)
            action = QStringLiteral("catalog");
        else if (method == QLatin1String("POST") && path == QLatin1String("/web/v1/workspaces/handshake"))
            action = QStringLiteral("handshake");
        else if (method == QLatin1String("POST") && path == QLatin1String("/web/v1/workspaces/rpc"))
            action = QStringLiteral("rpc");
        else
            return flatError(405, "method_not_allowed");
        if (request.body.toUtf8().size() > maximumWorkspaceBodyBytes)
            return flatError(413, "request_too_large");
        // The catalog ignores its body. For the other actions an unparsable body becomes an empty
        // object rather than an error.
        const QJsonObject body = action == QLatin1String("catalog") ? QJsonObject() : object(request.body).value_or(QJsonObject());
        // Read access is already proven. Write and execute access are passed as flags for the host
        // to apply.
        return m_workspaceHost->request(action, body, request.headers, true, has(QStringLiteral("workspace.write")),
                                        has(QStringLiteral("web.execute")));
    }

    // Runs on this machine, on the web client's token instead of an API key.
    if (const std::optional<QString> rewritten = executionPath(path)) {
        if (!has(QStringLiteral("web.execute")))
            return webUnauthorized();
        const QString machine = request.header(QStringLiteral("x-pindrel-machine-id")).value_or(QString());
        // An empty or "builtin" machine id runs here, and any other id is answered with 404.
        if (!machine.isEmpty() && machine != QLatin1String("builtin"))
            return flatError(404, "execution_machine_not_found");
        // The copy carries the rewritten path, so everything downstream sees an execution path.
        CompanionHTTPRequest forwarded = request;
        forwarded.path = *rewritten;
        return handleExecution(forwarded, *rewritten, cancellation);
    }

    // The web client's documents.
    if (!has(QStringLiteral("web.read")))
        return webUnauthorized();
    if (method != QLatin1String("GET"))
        return flatError(405, "method_not_allowed");
    if (path == QLatin1String("/web/v1/status"))
        return CompanionHTTPResponse::json(m_webGateway->statusJSON());
    if (path == QLatin1String("/web/v1/apps"))
        return CompanionHTTPResponse::json(QJsonObject{{QStringLiteral("apps"), m_webGateway->appsJSON()}});
    if (path == QLatin1String("/web/v1/capabilities"))
        return CompanionHTTPResponse::json(QJsonObject{{QStringLiteral("capabilities"), m_webGateway->capabilitiesJSON()}});
    if (path == QLatin1String("/web/v1/machines")) {
        // Lists the raw names of the available harnesses and the ids in the model catalog.
        QStringList harnesses;
        for (HarnessKind harness : m_runner->availableHarnesses())
            harnesses.append(HarnessKinds::rawValue(harness));
        QStringList models;
        for (const QJsonValue& model : modelCatalog())
            models.append(model.toObject().value(QLatin1String("id")).toString());
        return CompanionHTTPResponse::json(
            QJsonObject{{QStringLiteral("machines"), m_webGateway->machinesJSON(harnesses, models)}});
    }
    return flatError(404, "not_found");
}

CompanionHTTPResponse CompanionRuntime::handleExecution(const CompanionHTTPRequest& request, const QString& path,
                                                        const CancellationToken& cancellation) const
{
    // "/opencode/" paths go to the agents whatever their method.
    if (path.startsWith(agentPrefix))
        return handleAgents(request, path, cancellation);
    const QString method = request.method.toUpper();
    if (method == QLatin1String("GET") && path == QLatin1String("/v1/models"))
        return modelList();
    if (method == QLatin1String("POST") && path == QLatin1String("/v1/chat/completions"))
        return chatCompletion(request, cancellation);
    if (method == QLatin1String("POST") && path == QLatin1String("/v1/responses"))
        return responses(request, cancellation);
    return routeNotSupported();
}

CompanionHTTPResponse CompanionRuntime::handleAgents(const CompanionHTTPRequest& request, const QString& path,
                                                    const CancellationToken& cancellation) const
{
    // Shared through a shared_ptr, so both callbacks may outlive this call and still reach valid
    // state.
    struct Waiting {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<CompanionHTTPResponse> answer;
        bool cancelled = false;
    };
    auto waiting = std::make_shared<Waiting>();
    // A cancel marks the wait as over and wakes the waiting thread.
    const CancellationRegistration registration = cancellation.onCancel([waiting] {
        {
            std::lock_guard lock(waiting->mutex);
            waiting->cancelled = true;
        }
        waiting->changed.notify_all();
    });
    // The agents may answer on another thread, so the answer is handed over under the mutex.
    m_agents->handle(request, path, [waiting](CompanionHTTPResponse response) {
        {
            std::lock_guard lock(waiting->mutex);
            // An answer that arrives after cancellation is dropped, and its chunk stream is
            // cancelled.
            if (waiting->cancelled) {
                // Nobody reads it any more: an event stream must not go on filling up.
                if (response.bodyChunks)
                    response.bodyChunks->cancel();
                return;
            }
            waiting->answer = std::move(response);
        }
        waiting->changed.notify_all();
    });
    std::unique_lock lock(waiting->mutex);
    // The predicate guards against spurious wake-ups. If the answer arrived before the cancel, the
    // answer is returned.
    waiting->changed.wait(lock, [&] { return waiting->answer.has_value() || waiting->cancelled; });
    if (waiting->answer)
        return std::move(*waiting->answer);
    // Not sent: the request was cancelled.
    return CompanionHTTPResponse::json(409, QJsonObject{{QStringLiteral("error"), QStringLiteral("request_cancelled")}});
}

} // namespace pindrel
