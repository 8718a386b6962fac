#include "companion/runtime/CompanionHarnessExecution.h"

#include "companion/CompanionHTTPResponse.h"
#include "companion/runtime/CompanionWebGateway.h"
#include "companion/runtime/CompanionWorkspaceHost.h"
#include "harness/HarnessRunner.h"
#include "platform/SerialQueue.h"
#include "workspace/WorkspaceLayout.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <atomic>
#include <future>

namespace pindrel {

namespace {

const QString workspaceIDHeader = QStringLiteral("x-pindrel-workspace-id");
const QString workspaceRevisionHeader = QStringLiteral("x-pindrel-workspace-revision");

struct Scopes {
    bool read = false;
    bool write = false;
    bool execute = false;
};

std::optional<QJsonObject> bodyObject(const CompanionHTTPResponse& answer)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(answer.body.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// The host's own code from a refusal, or `fallback` when it gave none.
QString refusalCode(const std::optional<QJsonObject>& body, const QString& fallback)
{
    if (body) {
        const QJsonValue error = body->value(QStringLiteral("error"));
        if (error.isString())
            return error.toString();
    }
    return fallback;
}

// The replica folder the host named, when it is an existing folder given in its canonical form (no
// link, no "." or ".." on the way) inside the support folder's "workspace-v1"; the harness is confined
// to it, so a folder anywhere else (the live workspace, the user's home) is never handed to a run.
std::optional<QString> replicaFolder(const QString& replicaRoot, const QString& supportFolder)
{
    if (!QDir::isAbsolutePath(replicaRoot))
        return std::nullopt;
    QString given = replicaRoot; // taken as a folder: a trailing "/" is allowed
    while (given.size() > 1 && given.endsWith(QLatin1Char('/')))
        given.chop(1);
    const QFileInfo replica(given);
    const QString canonical = replica.canonicalFilePath();
    if (!replica.isDir() || canonical.isEmpty() || canonical != given)
        return std::nullopt;
    const QString stateRoot = QFileInfo(WorkspaceLayout(supportFolder).workspaceHostStateRoot()).canonicalFilePath();
    if (stateRoot.isEmpty() || !canonical.startsWith(stateRoot + QLatin1Char('/')))
        return std::nullopt;
    return canonical;
}

// An app id goes into the harness's prompt as "/apps/<id>": one plain name, nothing that could name
// another folder or break the line.
bool isPlainAppID(const QString& appID)
{
    return !appID.contains(QLatin1Char('/')) && !containsControlCharacter(appID);
}

} // namespace

CompanionHarnessExecution::CompanionHarnessExecution(Parts parts)
    : m_parts(std::move(parts))
{
    if (!m_parts.clock)
        m_parts.clock = Clock::system();
}

std::expected<HarnessRunResult, CompanionFailure>
CompanionHarnessExecution::run(const QString& prompt, const MacHarnessRoute& route, const CompanionHTTPHeaders& headers,
                               const EventHandler& onEvent, const CancellationToken& cancellation) const
{
    const QUuid runID = QUuid::createUuid();
    const std::shared_ptr<HarnessRunner> runner = m_parts.runner;
    const std::shared_ptr<CompanionWorkspaceHost> host = m_parts.workspaceHost;
    QString workingFolder = m_parts.workspaceFolder;
    QString harnessPrompt = prompt;
    std::optional<QString> executionID;

    const auto executionBody = [&] { return QJsonObject{{QStringLiteral("executionId"), *executionID}}; };
    // Its answer is not looked at: the failure that led here is the one reported.
    const auto abort = [&] {
        if (executionID)
            host->request(QStringLiteral("execution.abort"), executionBody(), headers, true, true, true);
    };

    Scopes scopes;
    if (const std::optional<QString> workspaceID = CompanionHTTPRequest::header(headers, workspaceIDHeader)) {
        scopes.read = m_parts.webGateway->authenticate(headers, QStringLiteral("workspace.read"));
        scopes.write = m_parts.webGateway->authenticate(headers, QStringLiteral("workspace.write"));
        scopes.execute = m_parts.webGateway->authenticate(headers, QStringLiteral("web.execute"));
        const QJsonObject beginBody{
            {QStringLiteral("workspaceId"), *workspaceID},
            {QStringLiteral("baseRevision"), CompanionHTTPRequest::header(headers, workspaceRevisionHeader).value_or(QString())}};
        const CompanionHTTPResponse begun =
            host->request(QStringLiteral("execution.begin"), beginBody, headers, scopes.read, scopes.write, scopes.execute);
        const std::optional<QJsonObject> answer = bodyObject(begun);
        if (begun.status != 200 || !answer || !answer->value(QStringLiteral("replicaRoot")).isString())
            return std::unexpected(CompanionExecutionError::invalid(refusalCode(answer, QStringLiteral("workspace_execution_failed"))));
        if (const QJsonValue id = answer->value(QStringLiteral("executionId")); id.isString())
            executionID = id.toString();
        const QJsonValue appValue = answer->value(QStringLiteral("appId"));
        const QString appID = appValue.isString() ? appValue.toString() : QString();
        const std::optional<QString> replica =
            replicaFolder(answer->value(QStringLiteral("replicaRoot")).toString(), m_parts.supportFolder);
        if (!replica || !isPlainAppID(appID)) {
            abort();
            return std::unexpected(CompanionExecutionError::invalid(QStringLiteral("workspace_execution_failed")));
        }
        workingFolder = *replica;
        harnessPrompt = QStringLiteral("Work only on /apps/") + appID + QStringLiteral(".\n") + prompt;
    }

    // The lease is renewed on a queue of its own while the call lasts; a refused renewal stops the
    // harness, whose failure then aborts the execution.
    std::shared_ptr<SerialQueue> renewals;
    TaskHandle renewing;
    if (executionID) {
        renewals = std::make_shared<SerialQueue>(QStringLiteral("companion.workspace.renewal"), m_parts.clock);
        auto refused = std::make_shared<std::atomic<bool>>(false);
        const QJsonObject body = executionBody();
        renewing = renewals->scheduleRepeating(renewalInterval, [host, runner, runID, headers, scopes, body, refused] {
            if (refused->load())
                return;
            const CompanionHTTPResponse renewed =
                host->request(QStringLiteral("execution.renew"), body, headers, scopes.read, scopes.write, scopes.execute);
            if (renewed.status != 200) {
                refused->store(true);
                runner->cancel(runID);
            }
        });
    }
    const auto stopRenewing = [&] {
        renewing.cancel();
        renewals.reset();
    };
    const auto failWith = [&](CompanionFailure failure) -> std::expected<HarnessRunResult, CompanionFailure> {
        abort();
        stopRenewing();
        return std::unexpected(std::move(failure));
    };

    if (cancellation.isCancelled())
        return failWith(CancellationError{});

    HarnessRunRequest request;
    request.chatID = runID;
    request.harness = route.harness;
    request.prompt = harnessPrompt;
    request.modelID = route.modelID;
    request.workspaceFolder = workingFolder;
    request.supportFolder = m_parts.supportFolder;

    auto done = std::make_shared<std::promise<HarnessRunOutcome>>();
    std::future<HarnessRunOutcome> outcome = done->get_future();
    runner->run(request, onEvent, [done](HarnessRunOutcome result) { done->set_value(std::move(result)); });
    // Registered once the turn exists, so a cancellation at any moment from here on reaches it (at
    // once when it came meanwhile).
    CancellationRegistration stopOnCancel = cancellation.onCancel([runner, runID] { runner->cancel(runID); });
    HarnessRunOutcome result = outcome.get();
    stopOnCancel.reset();

    if (!result)
        return failWith(CompanionFailure(std::move(result.error())));
    if (cancellation.isCancelled())
        return failWith(CancellationError{});
    if (!executionID) {
        stopRenewing();
        return std::move(*result);
    }

    const CompanionHTTPResponse finished =
        host->request(QStringLiteral("execution.finish"), executionBody(), headers, scopes.read, scopes.write, scopes.execute);
    if (finished.status != 200)
        return failWith(CompanionExecutionError::invalid(refusalCode(bodyObject(finished), QStringLiteral("workspace_commit_failed"))));
    stopRenewing();
    return std::move(*result);
}

} // namespace pindrel
