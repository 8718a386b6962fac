/*
 * Implements the runtime's construction, its shared answers and readers, the model catalog, the
 * choice of an inference model and the Ollama passthrough. The constructor fills in every service
 * the options leave null. modelCatalog merges the runner's installed harnesses, the harness
 * catalog and Ollama's tags. rawModel reads that catalog to pick an Ollama model for
 * "o-vrane-auto" and pins the pick per session through pinnedInference and pinInference, whose
 * shared map is guarded by m_affinityLock. rawOllamaChat then posts the client's body to Ollama
 * under the bare model name.
 */
#include "companion/runtime/CompanionRuntime.h"

#include "companion/CompanionApiKeyStore.h"
#include "companion/CompanionPairingManager.h"
#include "companion/Keychain.h"
#include "companion/runtime/CompanionAgentRuntime.h"
#include "companion/runtime/CompanionWebGateway.h"
#include "companion/runtime/CompanionWorkspaceHost.h"
#include "companion/runtime/MacHarnessRoute.h"
#include "harness/HarnessCatalog.h"
#include "harness/HarnessRunner.h"

#include <QCryptographicHash>
#include <QJsonDocument>

namespace pindrel {

namespace {

// Marks catalog ids of models Ollama serves; rawModel matches on it and rawOllamaChat strips it
// before forwarding.
const QString ollamaPrefix = QStringLiteral("ollama/");
// rawModel accepts this name bare, and prefers it (with the "ollama/" prefix) when Ollama lists
// it.
const QString preferredInferenceModel = QStringLiteral("qwen3:4b-tool");
const QString middleDot = QStringLiteral(" \u00B7 ");

// The fields every catalog entry shares; rawModel picks its candidates by the "execution" value,
// "agent" or "inference".
QJsonObject entry(const QString& id, const QString& name, const char* execution)
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("name"), name},
            {QStringLiteral("object"), QStringLiteral("model")},
            {QStringLiteral("owned_by"), QStringLiteral("pindrel-macos")},
            {QStringLiteral("execution"), QLatin1String(execution)}};
}

// The body is read as Latin-1, which keeps the ASCII literals both callers pass unchanged.
CompanionHTTPResponse unauthorized(const char* body)
{
    return {401,
            {{QStringLiteral("Content-Type"), QStringLiteral("application/json")},
             {QStringLiteral("Cache-Control"), QStringLiteral("no-store")},
             {QStringLiteral("WWW-Authenticate"), QStringLiteral("Bearer")}},
            QString::fromLatin1(body),
            std::nullopt};
}

} // namespace

// Members are initialized in their declaration order in the header, and later initializers read
// earlier members (m_agents and m_execution read m_runner, m_pairingManager reads m_apiKeyStore),
// so reordering those fields would hand them null pointers.
CompanionRuntime::CompanionRuntime(Options options)
    : m_options(std::move(options))
    , m_workspaceHost(m_options.workspaceHost ? m_options.workspaceHost : std::make_shared<StandInWorkspaceHost>())
    , m_runner(m_options.runner ? m_options.runner : HarnessRunner::create())
    , m_agents(CompanionAgentRuntime::create({m_runner, m_options.workspaceFolder, m_options.supportFolder, nullptr, nullptr}))
    , m_ollama(m_options.ollamaBaseURL, m_options.ollamaLimits)
    , m_apiKeyStore(m_options.apiKeyStore ? m_options.apiKeyStore
                                          : std::make_shared<CompanionApiKeyStore>(openDefaultKeychain(m_options.supportFolder)))
    , m_pairingManager(m_options.pairingManager ? m_options.pairingManager
                                                : std::make_shared<CompanionPairingManager>(m_apiKeyStore))
    , m_webGateway(m_options.webGateway ? m_options.webGateway : std::make_shared<StandInWebGateway>())
    , m_execution(std::make_shared<const CompanionHarnessExecution>(CompanionHarnessExecution::Parts{
          m_runner, m_workspaceHost, m_webGateway, m_options.supportFolder, m_options.workspaceFolder, m_options.clock}))
{
    // Defaulted in the body because no member initializer reads it; now() does later.
    if (!m_options.wallClock)
        m_options.wallClock = WallClock::system();
}

CompanionRuntime::~CompanionRuntime() = default;

void CompanionRuntime::configureWebGateway(const CompanionAccount& account, const QString& route)
{
    m_webGateway->configure(account, route);
}

CompanionHTTPResponse CompanionRuntime::webUnauthorized()
{
    return unauthorized(R"({"error":"unauthorized"})");
}

CompanionHTTPResponse CompanionRuntime::apiKeyUnauthorized()
{
    return unauthorized(R"({"error":{"message":"invalid_api_key","type":"invalid_api_key"}})");
}

std::optional<QJsonObject> CompanionRuntime::object(const QString& text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// Example: a cancelled request that is not a refusal gives 409 with message and type
// "harness_cancelled".
CompanionHTTPResponse CompanionRuntime::executionError(const CompanionFailure& failure)
{
    int status = 502;
    QString code;
    // A refusal is checked first, so its own status and code win over the cancellation and default
    // cases.
    if (const CompanionExecutionError* refusal = failure.executionError()) {
        status = refusal->status();
        code = refusal->code();
    } else if (failure.isCancellation()) {
        status = 409;
        code = QStringLiteral("harness_cancelled");
    } else {
        // Status stays 502 here; only the code comes from the failure.
        code = CompanionExecutionError::harnessCode(failure);
    }
    return CompanionHTTPResponse::json(
        status, QJsonObject{{QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), code}, {QStringLiteral("type"), code}}}});
}

QJsonArray CompanionRuntime::modelCatalog() const
{
    QJsonArray entries;
    // Asks the runner on each call; Ollama is dropped because its models come from the Ollama
    // client instead.
    const auto agentHarnesses = [this] {
        QList<HarnessKind> harnesses = m_runner->availableHarnesses();
        harnesses.removeAll(HarnessKind::ollama);
        return harnesses;
    };

    const QList<HarnessKind> agents = agentHarnesses();
    if (!agents.isEmpty())
        entries.append(entry(MacHarnessRoute::agentAuto, QStringLiteral("Agent Auto"), "agent"));
    // The list is fetched again here rather than reusing `agents`, so a harness that changes
    // between the two calls can make this list and the "p-agent-auto" entry disagree.
    for (HarnessKind harness : agentHarnesses()) {
        QJsonObject harnessDefault = entry(MacHarnessRoute{harness, std::nullopt}.id(),
                                           HarnessKinds::displayName(harness) + middleDot + QStringLiteral("Configured model"),
                                           "agent");
        harnessDefault.insert(QStringLiteral("harness"), HarnessKinds::rawValue(harness));
        entries.append(harnessDefault);
    }

    // With injected executables the harness catalog is not consulted at all.
    if (!m_runner->usesInjectedExecutables()) {
        HarnessCatalog& catalog = m_options.catalog ? *m_options.catalog : HarnessCatalog::shared();
        const QList<AIModelOption> options = catalog.options(m_options.supportFolder);
        const QList<HarnessKind> installed = agentHarnesses();
        for (const AIModelOption& option : options) {
            // Keeps only available options of installed harnesses other than Ollama.
            if (!option.isAvailable || option.harness == HarnessKind::ollama || !installed.contains(option.harness))
                continue;
            const QString harness = HarnessKinds::rawValue(option.harness);
            QJsonObject model = entry(option.routeID(), option.name, "agent");
            model.insert(QStringLiteral("provider"), option.providerID);
            model.insert(QStringLiteral("harness"), harness);
            model.insert(QStringLiteral("harnessId"), harness);
            model.insert(QStringLiteral("machineId"), QStringLiteral("builtin"));
            model.insert(QStringLiteral("machineName"), QStringLiteral("This Mac"));
            model.insert(QStringLiteral("statusLabel"), option.status);
            model.insert(QStringLiteral("isAvailable"), true);
            entries.append(model);
        }
    }

    // Blocks for at most the tags time limit (2 seconds by default); any failure gives an empty
    // list, so neither Ollama entries nor "o-vrane-auto" appear.
    const QStringList ollamaModels = m_ollama.modelNames();
    for (const QString& name : ollamaModels) {
        QJsonObject model = entry(ollamaPrefix + name, name + middleDot + QStringLiteral("Ollama"), "inference");
        model.insert(QStringLiteral("harness"), QStringLiteral("ollama"));
        entries.append(model);
    }
    // Prepended after the loop so "o-vrane-auto" comes first. Example: with one agent harness and
    // Ollama model "m", the ids run "o-vrane-auto", "p-agent-auto", that harness's entry, its
    // catalog models, then "ollama/m".
    if (!ollamaModels.isEmpty())
        entries.prepend(entry(MacHarnessRoute::inferenceAuto, QStringLiteral("O-Vrane Auto"), "inference"));
    return entries;
}

CompanionHTTPResponse CompanionRuntime::modelList() const
{
    return CompanionHTTPResponse::json(QJsonObject{{QStringLiteral("object"), QStringLiteral("list")},
                                                   {QStringLiteral("data"), modelCatalog()}});
}

std::expected<std::optional<QString>, CompanionExecutionError>
CompanionRuntime::rawModel(const QString& model, const CompanionHTTPRequest& request) const
{
    // Direct names are passed through without checking that Ollama actually has them.
    if (model.startsWith(ollamaPrefix) || model == preferredInferenceModel) {
        if (containsControlCharacter(model))
            return std::unexpected(CompanionExecutionError::invalid(QStringLiteral("invalid_model")));
        return model;
    }
    // Any other model text is not an Ollama model; nothing tells the caller to resolve a harness
    // route instead.
    if (model != MacHarnessRoute::inferenceAuto)
        return std::nullopt;

    std::optional<QString> sessionKey;
    if (const std::optional<QString> session = request.header(QStringLiteral("x-ovrane-session-id"))) {
        // Measured in UTF-8 bytes, so an empty header value is refused too.
        const qsizetype bytes = session->toUtf8().size();
        if (bytes < 1 || bytes > 512)
            return std::unexpected(CompanionExecutionError::invalid(QStringLiteral("invalid_session_id")));
        // Hashing the Authorization value together with the session id gives each API key its own
        // pins, even when two clients use the same session id; the key is 64 hex characters.
        const QString authorization = request.header(QStringLiteral("authorization")).value_or(QString());
        sessionKey = QString::fromLatin1(
            QCryptographicHash::hash((authorization + u'|' + *session).toUtf8(), QCryptographicHash::Sha256).toHex());
        // An existing pin is returned without consulting the catalog, even if Ollama no longer
        // lists that model.
        if (std::optional<QString> pinned = pinnedInference(*sessionKey))
            return pinned;
    }

    // Built from modelCatalog, so this path also blocks on the harness catalog and on Ollama.
    QStringList candidates;
    const QJsonArray catalog = modelCatalog();
    for (const QJsonValue& value : catalog) {
        const QJsonObject object = value.toObject();
        const QString id = object.value(QStringLiteral("id")).toString();
        if (object.value(QStringLiteral("execution")).toString() == QLatin1String("inference") && id.startsWith(ollamaPrefix))
            candidates.append(id);
    }
    if (candidates.isEmpty())
        return std::unexpected(CompanionExecutionError::unavailable());
    const QString preferred = ollamaPrefix + preferredInferenceModel;
    // Example: candidates "ollama/llama3" and "ollama/qwen3:4b-tool" give the latter; without it,
    // "ollama/llama3", the first in Ollama's order.
    const QString choice = candidates.contains(preferred) ? preferred : candidates.first();
    if (!sessionKey)
        return choice;
    // May return a different model than `choice` when a concurrent request pinned this key first.
    return pinInference(choice, *sessionKey);
}

std::optional<QString> CompanionRuntime::pinnedInference(const QString& key) const
{
    std::lock_guard guard(m_affinityLock);
    const auto it = m_inferenceAffinities.constFind(key);
    if (it == m_inferenceAffinities.constEnd())
        return std::nullopt;
    return *it;
}

std::expected<QString, CompanionExecutionError> CompanionRuntime::pinInference(const QString& model, const QString& key) const
{
    std::lock_guard guard(m_affinityLock);
    const auto it = m_inferenceAffinities.constFind(key);
    // Looked up again under the lock, so of two concurrent first requests for a session the first
    // to insert wins and both get its model.
    if (it != m_inferenceAffinities.constEnd())
        return *it;
    // The cap only stops new keys; already pinned sessions keep being answered.
    if (m_inferenceAffinities.size() >= maximumInferenceSessions)
        return std::unexpected(CompanionExecutionError::invalid(QStringLiteral("session_capacity_reached")));
    m_inferenceAffinities.insert(key, model);
    return model;
}

std::expected<CompanionHTTPResponse, CompanionFailure>
CompanionRuntime::rawOllamaChat(const QJsonObject& body, const QString& model, const QString& endpoint,
                                const CancellationToken& cancellation) const
{
    // "ollama/llama3" becomes "llama3"; "qwen3:4b-tool" passes unchanged; a bare "ollama/" becomes
    // empty and is refused before anything is sent.
    const QString ollamaModel = model.startsWith(ollamaPrefix) ? model.mid(ollamaPrefix.size()) : model;
    if (ollamaModel.isEmpty())
        return std::unexpected(CompanionExecutionError::invalid(QStringLiteral("invalid_model")));
    // Only "model" is overwritten; every other key of the client's body goes to Ollama as it is.
    QJsonObject payload = body;
    payload.insert(QStringLiteral("model"), ollamaModel);
    return m_ollama.post(endpoint, QJsonDocument(payload).toJson(QJsonDocument::Compact), cancellation);
}

} // namespace pindrel
