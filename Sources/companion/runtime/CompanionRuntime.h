#pragma once

#include "companion/CompanionAccount.h"
#include "companion/CompanionHTTPResponse.h"
#include "companion/runtime/CompanionExecutionError.h"
#include "companion/runtime/CompanionHarnessExecution.h"
#include "companion/runtime/CompanionOllamaClient.h"
#include "companion/runtime/MacHarnessRoute.h"
#include "harness/HarnessPromptBudget.h"
#include "harness/HarnessRunResult.h"
#include "platform/Cancellation.h"
#include "platform/Clock.h"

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
        // Measures the renewals of workspace executions; null: the system's monotonic clock.
        std::shared_ptr<Clock> clock;
        // Gives the "created" time of chat completions; null: the system's calendar.
        std::shared_ptr<WallClock> wallClock;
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

    // --- Routing.

    // Answers one relayed request; never fails (every refusal is an answer). The route is chosen from
    // the path up to its first "?", first match winning: the web gateway's OAuth endpoints (the request
    // as received); "/pair/v1/claim"; "/web/v1/..." (the web client, on bearer tokens with scopes);
    // "/v1/..." and "/opencode/..." (on an API key, else the API-key refusal); anything else is 404
    // "route_not_supported". Blocks the calling thread until the answer (the start of a streamed one);
    // `cancellation`: the request's client went away, and whatever is returned after that is not sent.
    // Entered concurrently; keeps no state of its own.
    CompanionHTTPResponse handle(const CompanionHTTPRequest& request, const CancellationToken& cancellation = {}) const;
    // The path a request is routed by: its path cut at the first "?" (when the part before the "?" is
    // empty, the part after it; when both are, the path as it is).
    static QString routingPath(const QString& path);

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

    // --- Harness turns for remote requests.

    using EventHandler = CompanionHarnessExecution::EventHandler;

    // Runs one harness turn for a remote request on this runtime's runner, blocking until it ends;
    // bound to the shared workspace when the headers carry "x-pindrel-workspace-id" (see
    // CompanionHarnessExecution::run, which this is).
    std::expected<HarnessRunResult, CompanionFailure> run(const QString& prompt, const MacHarnessRoute& route,
                                                          const CompanionHTTPHeaders& headers,
                                                          const EventHandler& onEvent = {},
                                                          const CancellationToken& cancellation = {}) const;

    // --- Chat completions and the Responses API.

    static constexpr qsizetype maximumBodyBytes = 2'000'000;

    // The room a prompt built from messages has in its harness's argument.
    struct PromptRoom {
        HarnessPromptBudget budget;
        qsizetype bytes = 0;
    };

    // POST /v1/chat/completions and POST /v1/responses. A model that Ollama serves goes to Ollama with
    // the body as it is (refused with "workspace_requires_agent_model" when the request names a
    // workspace); any other model is checked strictly, resolved to a harness route, and its messages
    // (or input and instructions) become one prompt for one harness turn, answered whole or, with
    // "stream": true, as server-sent events. Blocks until the answer (the start of a streamed one).
    // Never fails: every failure is an error answer (executionError). `cancellation`: the request's
    // client went away.
    CompanionHTTPResponse chatCompletion(const CompanionHTTPRequest& request, const CancellationToken& cancellation = {}) const;
    CompanionHTTPResponse responses(const CompanionHTTPRequest& request, const CancellationToken& cancellation = {}) const;

    // The body's top-level JSON object; invalid("invalid_request") for a body over maximumBodyBytes in
    // UTF-8 (not parsed at all) or one that is not a JSON object.
    static std::expected<QJsonObject, CompanionExecutionError> requestObject(const QString& body);
    // The checks of a body for a harness-run model, the first failure winning: only the endpoint's
    // keys ("model", "messages", "stream", "store"; for Responses "model", "input", "instructions",
    // "stream", "store"), else "unsupported_harness_options"; "stream" a boolean, else
    // "invalid_stream"; "store" the boolean false, else "unsupported_store"; "instructions" a text,
    // else "invalid_instructions".
    static std::expected<void, CompanionExecutionError> validateNative(const QJsonObject& body, bool responses);
    // True exactly for true and false (not for 0 or 1).
    static bool isJSONBool(const QJsonValue& value);
    // The prompt of a list of messages: "<Role>: <text>" per message ("System", "Developer", "User",
    // "Assistant"), joined by a blank line; a message's text is its text content, or its text parts
    // joined by line breaks. Refuses an empty list ("empty_messages"), a message with another key or
    // role ("unsupported_message"), content that is neither text nor a list of objects
    // ("invalid_content"), and a part that is not a text part ("unsupported_content"). When the
    // prompt would not fit in `room`, only the newest whole messages that fit are kept, the newest
    // always.
    static std::expected<QString, CompanionExecutionError> prompt(const QJsonArray& messages,
                                                                 const std::optional<PromptRoom>& room = std::nullopt);

    // --- Streamed answers.

    // The server-sent-event answer of a harness turn (see CompanionNativeStreamEncoder): status 200,
    // "Content-Type: text/event-stream", "Cache-Control: no-store", an empty body and the frames as
    // chunks. Returns at once; the turn runs on a thread of its own. Its failure becomes the closing
    // frames: the stream always ends normally. A consumer that abandons the stream stops the harness.
    CompanionHTTPResponse nativeStream(const QString& prompt, const MacHarnessRoute& route, const QString& model,
                                       const QString& id, bool responses, const CompanionHTTPHeaders& headers) const;
    // The complete Responses object (CompanionNativeStreamEncoder::responseObject).
    static QJsonObject responseObject(const QString& id, const QString& model, const QString& text,
                                      const QString& reasoning = {});
    // The JSON text of these answers (CompanionHTTPResponse::jsonText).
    static QByteArray jsonString(const QJsonValue& value);

private:
    // The routes' own steps (see handle()).
    CompanionHTTPResponse claimPairing(const CompanionHTTPRequest& request) const;
    CompanionHTTPResponse handleWeb(const CompanionHTTPRequest& request, const QString& path,
                                    const CancellationToken& cancellation) const;
    CompanionHTTPResponse handleExecution(const CompanionHTTPRequest& request, const QString& path,
                                          const CancellationToken& cancellation) const;
    // The agent-session service's answer, given up when the request is cancelled first.
    CompanionHTTPResponse handleAgents(const CompanionHTTPRequest& request, const QString& path,
                                       const CancellationToken& cancellation) const;
    CompanionHTTPResponse generate(const CompanionHTTPRequest& request, bool responses, const CancellationToken& cancellation) const;
    // Whole seconds since 1970-01-01 UTC.
    qint64 now() const;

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
    std::shared_ptr<const CompanionHarnessExecution> m_execution;
};

} // namespace pindrel
