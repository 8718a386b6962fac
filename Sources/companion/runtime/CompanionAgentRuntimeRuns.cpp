// Prompt runs: a prompt becomes one harness turn whose events fill the session's newest assistant
// message.

#include "companion/runtime/CompanionAgentRuntime.h"

#include "companion/runtime/CompanionAgentRuntimeInternal.h"
#include "decoding/HarnessEvent.h"
#include "harness/HarnessPromptBudget.h"

#include <QUuid>

namespace pindrel {

namespace {

// Random version-4 UUID text, lower-cased and without braces; gives each new message a fresh id.
QString newID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

// Maps the harness's tool status to the text stored on a tool; a failed tool is stored as "error",
// not "failed".
QString storedStatus(HarnessToolStatus status)
{
    switch (status) {
    case HarnessToolStatus::running:
        return QStringLiteral("running");
    case HarnessToolStatus::completed:
        return QStringLiteral("completed");
    case HarnessToolStatus::failed:
        return QStringLiteral("error");
    case HarnessToolStatus::stopped:
        return QStringLiteral("stopped");
    }
    // Reached only for a value outside the four listed cases.
    return QStringLiteral("running");
}

// A name that only stands for one the harness has not given; it never replaces a known name.
bool isPlaceholderToolName(const QString& name)
{
    return name == QLatin1String("tool") || name == QLatin1String("Tool");
}

} // namespace

// Resolves the route, appends the user message and an empty assistant message, saves them, then
// starts the runner's turn. Every later event of the turn fills that assistant message, which must
// stay last in the session. A failed save returns invalid_request before any Run exists, so the
// session is not busy.
std::expected<void, CompanionExecutionError> CompanionAgentRuntime::startRun(Session& session, const QString& model,
                                                                             const QString& text)
{
    auto route = MacHarnessRoute::resolve(model, *m_options.runner, session.route);
    if (!route)
        return std::unexpected(route.error());
    const bool sameRoute = session.route == *route;
    // A native harness session is resumed only on the same route; a new route resets it below and
    // resends the history instead.
    const std::optional<QString> native = sameRoute ? session.nativeSessionID : std::nullopt;
    // Built before the two new messages are appended, so the history it sends ends with the
    // previous turn and the new text goes in only as the prompt's tail.
    const QString prompt = harnessPrompt(session.messages, text, *route, native.has_value());

    if (!sameRoute)
        session.nativeSessionID.reset();
    session.route = *route;
    Message user;
    user.id = newID();
    user.role = QStringLiteral("user");
    user.created = now();
    user.text = text;
    user.route = *route;
    Message assistant;
    assistant.id = newID();
    assistant.role = QStringLiteral("assistant");
    assistant.created = now();
    assistant.route = *route;
    session.messages.append(user);
    session.messages.append(assistant);
    session.updated = now();
    // Clears an earlier run's failure code so the new turn starts with none.
    m_failures.remove(session.id);
    if (!persist()) // the two messages stay in memory; no run starts
        return std::unexpected(CompanionExecutionError::invalid(QStringLiteral("invalid_request")));

    auto run = std::make_shared<Run>();
    // Each run gets a new serial, so callbacks still queued from an earlier run of this session
    // are dropped by applyEvent and endRun.
    run->serial = m_nextSerial++;
    run->chatID = QUuid::fromString(session.id);
    m_tasks.insert(session.id, run);

    publishSession(QStringLiteral("session.updated"), session);
    publishMessage(session, user);
    // Building a part is skipped when no one listens.
    if (!m_subscribers.isEmpty())
        publishPart(session, user, textPart(session, user));
    publishMessage(session, assistant);
    publishStatus(session.id);

    HarnessRunRequest request;
    request.chatID = run->chatID;
    request.harness = route->harness;
    request.prompt = prompt;
    request.modelID = route->modelID;
    request.nativeSessionID = native;
    request.workspaceFolder = m_options.workspaceFolder;
    request.supportFolder = m_options.supportFolder;
    // The runner calls back on the turn's own queue (or, refusing the turn, at once on this one);
    // both hand over to the actor's queue, which keeps their order.
    const std::weak_ptr<CompanionAgentRuntime> weak = weak_from_this();
    SerialQueue* queue = m_queue.get();
    const QString id = session.id;
    const uint64_t serial = run->serial;
    m_options.runner->run(
        request,
        [weak, queue, id, serial](const HarnessEvent& event) {
            // Both locks are needed: the first skips posting once the runtime is gone, and the
            // second covers its destruction while the task waits on the queue.
            if (auto self = weak.lock()) {
                queue->post([weak, id, serial, event] {
                    if (auto actor = weak.lock())
                        actor->applyEvent(id, serial, event);
                });
            }
        },
        [weak, queue, id, serial](HarnessRunOutcome outcome) {
            if (auto self = weak.lock()) {
                queue->post([weak, id, serial, outcome = std::move(outcome)] {
                    if (auto actor = weak.lock())
                        actor->endRun(id, serial, outcome);
                });
            }
        });
    return {};
}

QString CompanionAgentRuntime::harnessPrompt(const QList<Message>& earlier, const QString& text,
                                             const MacHarnessRoute& route, bool resumes)
{
    // A resumed native session already holds the conversation, so only the new text is sent.
    if (resumes)
        return text;
    QStringList entries;
    for (const Message& message : earlier) {
        if (message.role == QLatin1String("user"))
            entries.append(QStringLiteral("User: ") + message.text);
        else if (message.role == QLatin1String("assistant"))
            entries.append(QStringLiteral("Assistant: ") + message.text);
    }
    // The prompt travels as one command-line argument, which has a size limit: a long conversation
    // keeps its newest whole messages that fit.
    const HarnessPromptBudget budget(route.harness, route.modelID);
    const QString tail = QStringLiteral("\n\nUser: ") + text;
    // The budget left after the tail decides how many of the newest whole entries are kept. For
    // example, with entries [U1, A1, U2, A2] and room for only the last two, first is 2 and the
    // prompt is "User: U2\n\nAssistant: A2\n\nUser: text".
    const qsizetype first = budget.firstThatFits(entries, u"\n\n", budget.bytes() - budget.cost(tail));
    // When no earlier entry fits, the text is sent bare, without the "User: " prefix.
    if (first == entries.size())
        return text;
    return entries.sliced(first).join(QStringLiteral("\n\n")) + tail;
}

void CompanionAgentRuntime::applyEvent(const QString& id, uint64_t serial, const HarnessEvent& event)
{
    const std::shared_ptr<Run> run = m_tasks.value(id);
    // A late event from an ended run, or from an earlier run of this session, is ignored.
    if (!run || run->serial != serial)
        return; // a late event of a run that has ended
    // The first event after a cancellation ends the run as cancelled.
    if (run->cancelled)
        return failRun(id, QStringLiteral("harness_cancelled"));
    const auto found = m_sessions.find(id);
    if (found == m_sessions.end() || found->messages.isEmpty())
        return;
    Session& session = found.value();
    Message& message = session.messages.last();

    switch (event.kind()) {
    case HarnessEvent::Kind::phase:
    case HarnessEvent::Kind::activity:
        // These change nothing stored, so they neither mark the run unsaved nor schedule a save.
        return;
    case HarnessEvent::Kind::text:
        // Each text or reasoning event replaces the whole field; it does not append.
        message.text = wellFormedText(event.string());
        if (!m_subscribers.isEmpty())
            publishPart(session, message, textPart(session, message));
        break;
    case HarnessEvent::Kind::reasoning:
        message.reasoning = wellFormedText(event.string());
        if (!m_subscribers.isEmpty())
            publishPart(session, message, reasoningPart(session, message));
        break;
    case HarnessEvent::Kind::tool: {
        HarnessToolActivity activity = event.toolActivity();
        activity.id = wellFormedText(activity.id);
        activity.name = wellFormedText(activity.name);
        if (activity.arguments)
            activity.arguments = wellFormedText(*activity.arguments);
        if (activity.output)
            activity.output = wellFormedText(*activity.output);
        const QString status = storedStatus(activity.status);
        auto known = std::find_if(message.tools.begin(), message.tools.end(),
                                  [&](const Tool& tool) { return tool.id == activity.id; });
        if (known == message.tools.end()) {
            message.tools.append(Tool{activity.id, activity.name, activity.arguments.value_or(QStringLiteral("{}")),
                                      status, activity.output});
            known = message.tools.end() - 1;
        } else {
            if (!isPlaceholderToolName(activity.name))
                known->name = activity.name;
            known->status = status;
            known->output = activity.output;
        }
        if (!m_subscribers.isEmpty())
            publishPart(session, message, toolPart(session, message, *known));
        break;
    }
    case HarnessEvent::Kind::session:
        // Not published; it only lets the next run on this route resume the harness's session.
        session.nativeSessionID = event.string();
        break;
    }
    session.updated = now();
    run->unsaved = true;
    // Every stored change marks the run unsaved and asks for a throttled save, which may happen at
    // once and may end the run if it fails.
    saveSoon();
}

void CompanionAgentRuntime::endRun(const QString& id, uint64_t serial, const HarnessRunOutcome& outcome)
{
    const std::shared_ptr<Run> run = m_tasks.value(id);
    if (!run || run->serial != serial)
        return;
    if (run->cancelled)
        return failRun(id, QStringLiteral("harness_cancelled"));
    // A harness failure is turned into one of the harness codes and ends the run with status 502.
    if (!outcome)
        return failRun(id, CompanionExecutionError::harnessCode(outcome.error()));
    if (outcome->nativeSessionID) {
        // The harness named its session only in its result.
        applyEvent(id, serial, HarnessEvent::session(*outcome->nativeSessionID));
        // applyEvent may save at once, and a failed save runs failRun, which takes the run out of
        // m_tasks; that is detected by the map no longer holding this run.
        if (m_tasks.value(id) != run)
            return; // its save failed, which ended the run
    }
    // The end of a run is always saved.
    if (run->unsaved) {
        if (auto saved = persist(); !saved)
            return failRun(id, CompanionExecutionError::harnessCode(HarnessRunFailure(saved.error())));
    }
    // Reached only after the last changes are saved, so a success answer never covers events that
    // did not reach the file.
    finishRun(id, std::nullopt);
}

void CompanionAgentRuntime::failRun(const QString& id, const QString& code)
{
    const std::shared_ptr<Run> run = m_tasks.value(id);
    if (!run)
        return;
    // Cancels the runner's turn even when it has already ended, since this path is also taken
    // after a normal outcome whose save failed.
    m_options.runner->cancel(run->chatID);
    m_failures.insert(id, code);
    // The failure code is stamped on the newest message, the assistant message of this run.
    if (auto found = m_sessions.find(id); found != m_sessions.end() && !found->messages.isEmpty())
        found->messages.last().error = code;
    (void)persist(); // the answer stands whether or not the failure reaches the file
    finishRun(id, code);
}

void CompanionAgentRuntime::finishRun(const QString& id, const std::optional<QString>& failure)
{
    // Taking the run out first makes any later callback with its serial find nothing.
    const std::shared_ptr<Run> run = m_tasks.take(id);
    if (!run)
        return;
    const auto found = m_sessions.constFind(id);
    CompanionHTTPResponse answer;
    if (failure)
        answer = errorAnswer(run->cancelled ? 409 : 502, *failure);
    else if (found != m_sessions.cend() && !found->messages.isEmpty())
        answer = CompanionHTTPResponse::json(messageJSON(found->messages.last(), *found)); // idle now: "finish" is "stop"
    // Every waiting "message" request gets the same answer. With no session left and no failure,
    // the answer stays default-constructed.
    for (const Responder& waiter : std::as_const(run->waiters))
        waiter->send(answer);

    if (found != m_sessions.cend() && !found->messages.isEmpty())
        publishMessage(*found, found->messages.last());
    if (failure) {
        // The code fills both the error's name and its message; no harness text goes out.
        publish(QStringLiteral("session.error"),
                QJsonObject{{QStringLiteral("sessionID"), id},
                            {QStringLiteral("error"), QJsonObject{{QStringLiteral("name"), *failure},
                                                                  {QStringLiteral("data"), QJsonObject{{QStringLiteral("message"), *failure}}}}}});
    }
    publishStatus(id);
}

void CompanionAgentRuntime::saveSoon()
{
    // While a save is scheduled, later calls add nothing; that save also covers their changes.
    if (m_pendingSave.isValid() && !m_pendingSave.isCancelled())
        return; // a save is already on its way
    const Clock::TimePoint current = m_queue->clock().now();
    // With no save yet, or with a full interval gone since the last one, saving happens now.
    if (!m_lastSave || current - *m_lastSave >= saveInterval)
        return flushRunChanges();
    // Otherwise it is scheduled for the end of the interval: if the last save was 300 ms ago, it
    // runs after saveInterval minus 300 ms.
    m_pendingSave = m_queue->postAfter(*m_lastSave + saveInterval - current, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->m_pendingSave = {};
            self->flushRunChanges();
        }
    });
}

void CompanionAgentRuntime::flushRunChanges()
{
    // Cancels any scheduled save, since this save makes it needless.
    m_pendingSave.cancel();
    m_pendingSave = {};
    QStringList changed;
    for (auto it = m_tasks.cbegin(); it != m_tasks.cend(); ++it) {
        if (it.value()->unsaved)
            changed.append(it.key());
    }
    if (changed.isEmpty())
        return;
    // A single write covers all busy sessions with unsaved events; when none has any, nothing is
    // written.
    auto saved = persist();
    if (saved)
        return;
    // The runs whose events did not reach the file end here.
    const QString code = CompanionExecutionError::harnessCode(HarnessRunFailure(saved.error()));
    // Each of those runs fails with the same code, and each failRun tries one more save of its
    // own.
    for (const QString& id : std::as_const(changed))
        failRun(id, code);
}

} // namespace pindrel
