#pragma once

#include "companion/CompanionAccount.h"
#include "companion/CompanionHTTPResponse.h"
#include "companion/runtime/CompanionExecutionError.h"
#include "companion/runtime/CompanionOllamaClient.h"
#include "platform/Cancellation.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace pindrel {

class CompanionAgentRuntime;
class CompanionApiKeyStore;
class CompanionPairingManager;
class CompanionWebGateway;
class CompanionWorkspaceHost;
class HarnessCatalog;
class HarnessRunner;

// Answers the HTTP requests that remote clients send to this machine through the relay: it owns the
// services behind those requests (its own harness runner, the agent sessions, the web gateway, the
// workspace host, the client of the local Ollama server), shares the API key store and the pairing
// manager with the companion controller, and holds the operations the routes are built from.
//
// Threads: not confined to any thread. Requests are handled concurrently, each on a thread of its
// caller's that the operations below may block (on the harness catalog, on Ollama); each takes the
// caller's CancellationToken where the work can be interrupted. The only mutable state, the
// inference pins, has a lock of its own.
class CompanionRuntime {
public:
    struct Options {
        QString supportFolder;   // the application's support folder
        QString workspaceFolder; // the folder that holds "apps", "assets" and "sessions"
        // Null: a new store on the default keychain of the support folder, with the default names.
        std::shared_ptr<CompanionApiKeyStore> apiKeyStore;
        // Null: a new pairing manager on the API key store, so that pairing claims mint keys there.
        std::shared_ptr<CompanionPairingManager> pairingManager;
        // Null: a new runner with the default time limits and the installed harnesses.
        std::shared_ptr<HarnessRunner> runner;
        QUrl ollamaBaseURL = QUrl(QStringLiteral("http://127.0.0.1:11434"));
        // Given to the web gateway, which calls it with the approval code to show, or with nothing to
        // clear it.
        std::function<void(const std::optional<QString>&)> onWebApprovalCode;
        // Null: stand-ins that refuse every token and have no workspace host behind them.
        std::shared_ptr<CompanionWebGateway> webGateway;
        std::shared_ptr<CompanionWorkspaceHost> workspaceHost;
        // The model catalog of the harnesses; null: HarnessCatalog::shared().
        HarnessCatalog* catalog = nullptr;
        CompanionOllamaClient::Limits ollamaLimits;
    };

    // Nothing is started and no request is sent.
    explicit CompanionRuntime(Options options);
    ~CompanionRuntime();
    CompanionRuntime(const CompanionRuntime&) = delete;
    CompanionRuntime& operator=(const CompanionRuntime&) = delete;

    const QString& supportFolder() const { return m_options.supportFolder; }
    const QString& workspaceFolder() const { return m_options.workspaceFolder; }
    const QUrl& ollamaBaseURL() const { return m_ollama.baseURL(); }
    const std::shared_ptr<HarnessRunner>& runner() const { return m_runner; }
    // The agent sessions behind "/opencode/", on the runtime's runner and folders.
    CompanionAgentRuntime& agents() const { return *m_agents; }
    const std::shared_ptr<CompanionApiKeyStore>& apiKeyStore() const { return m_apiKeyStore; }
    const std::shared_ptr<CompanionPairingManager>& pairingManager() const { return m_pairingManager; }
    CompanionWebGateway& webGateway() const { return *m_webGateway; }
    CompanionWorkspaceHost& workspaceHost() const { return *m_workspaceHost; }

    // Passes the signed-in account and the relay route id to the web gateway (before each relay
    // connection).
    void configureWebGateway(const CompanionAccount& account, const QString& route);

    // --- Answers and readers the routes share.

    // 401 {"error":"unauthorized"} with "WWW-Authenticate: Bearer": a web request without the token
    // or scope it needs.
    static CompanionHTTPResponse webUnauthorized();
    // 401 {"error":{"message":"invalid_api_key","type":"invalid_api_key"}} with
    // "WWW-Authenticate: Bearer": a request to the API without a valid key.
    static CompanionHTTPResponse apiKeyUnauthorized();
    // The text's top-level JSON object; nothing when it is not JSON or not an object.
    static std::optional<QJsonObject> object(const QString& text);
    // The error answer of the OpenAI-compatible routes: {"error":{"message": code, "type": code}} with
    // a refusal's own status and code, 409 "harness_cancelled" when the request itself was
    // cancelled, and 502 with harnessCode() for every other failure.
    static CompanionHTTPResponse executionError(const CompanionFailure& failure);

    // --- The model list and the choice of an inference model.

    // Every model remote clients can name, built fresh on each call (blocks while the harness catalog
    // discovers models and while Ollama is asked, at most 2 seconds). Entries, in this order:
    // "o-vrane-auto" (when there is any Ollama model), "p-agent-auto" (when any harness but Ollama is
    // installed), the configured-model entry of each such harness, the harness catalog's available
    // models (skipped when the runner's executables are injected), then Ollama's models. Never fails.
    QJsonArray modelCatalog() const;
    // The answer to GET /v1/models: {"object":"list","data": modelCatalog()}.
    CompanionHTTPResponse modelList() const;

    // Whether `model` names a model that Ollama serves directly, and which: an "ollama/..." id or
    // "qwen3:4b-tool" as it is (refused with invalid_model when it holds a control character), or for
    // "o-vrane-auto" the model pinned to the request's session ("x-ovrane-session-id" under its
    // "Authorization"), else "ollama/qwen3:4b-tool" when Ollama has it, else Ollama's first model
    // (pinned to the session when there is one). Nothing for any other model text. Fails with
    // invalid("invalid_session_id"), invalid("session_capacity_reached") or unavailable().
    std::expected<std::optional<QString>, CompanionExecutionError> rawModel(const QString& model,
                                                                              const CompanionHTTPRequest& request) const;
    // The model pinned to a session key, if any.
    std::optional<QString> pinnedInference(const QString& key) const;
    // Pins `model` to `key` unless the key already has a pin; gives the model the key is pinned to.
    // A new key beyond the 512th fails with invalid("session_capacity_reached"). Pins are never
    // replaced or removed while the runtime lives.
    std::expected<QString, CompanionExecutionError> pinInference(const QString& model, const QString& key) const;
    static constexpr qsizetype maximumInferenceSessions = 512;

    // --- The Ollama passthrough.

    // Forwards a client's request body to Ollama's `endpoint` ("v1/chat/completions" or
    // "v1/responses") with its "model" replaced by `model` without a leading "ollama/", and relays the
    // answer: buffered, or line by line for an event stream (see CompanionOllamaClient::post). Fails
    // with invalid("invalid_model") for a bare "ollama/" (nothing is sent), invalid("response_too_large"),
    // unavailable(), a CancellationError when `cancellation` fires before the answer is given, or the
    // network's error.
    std::expected<CompanionHTTPResponse, CompanionFailure>
    rawOllamaChat(const QJsonObject& body, const QString& model,
                  const QString& endpoint = QStringLiteral("v1/chat/completions"),
                  const CancellationToken& cancellation = {}) const;

private:
    Options m_options;
    mutable std::mutex m_affinityLock;
    mutable QHash<QString, QString> m_inferenceAffinities; // session key -> model id; guarded by m_affinityLock
    std::shared_ptr<CompanionWorkspaceHost> m_workspaceHost;
    std::shared_ptr<HarnessRunner> m_runner;
    std::shared_ptr<CompanionAgentRuntime> m_agents;
    CompanionOllamaClient m_ollama;
    std::shared_ptr<CompanionApiKeyStore> m_apiKeyStore;
    std::shared_ptr<CompanionPairingManager> m_pairingManager;
    std::shared_ptr<CompanionWebGateway> m_webGateway;
};

} // namespace pindrel
