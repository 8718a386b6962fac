// The agent-session API: routes, request checks, answers, and the event stream.

#include "companion/runtime/CompanionAgentRuntime.h"

#include "companion/runtime/CompanionAgentRuntimeInternal.h"
#include "platform/Graphemes.h"

#include <QJsonArray>
#include <QUuid>

#include <algorithm>

namespace pindrel {

namespace {

// The code of a body that is not a JSON object, and also of a failed save in the routes that write
// the store.
const QString invalidRequest = QStringLiteral("invalid_request");

// Wraps the code in an invalid-request error, whose status comes from CompanionExecutionError.
CompanionHTTPResponse invalid(const QString& code)
{
    return errorAnswer(CompanionExecutionError::invalid(code));
}

CompanionHTTPResponse sessionNotFound()
{
    return errorAnswer(CompanionExecutionError::sessionMissing());
}

// A session id as a path names it: the canonical 36-character UUID form, in any letter case.
bool isUUIDText(const QString& text)
{
    // The length test turns away the braced and other longer forms that QUuid::fromString also
    // accepts, leaving only the bare form.
    return text.size() == 36 && !QUuid::fromString(text).isNull();
}

// What a prompt body asks for, once it has passed the checks.
struct PromptRequest {
    QString text;
    QString modelID;
};

// Checks run in a fixed order, and a body that fails several gets the first code: not an object,
// then the parts, then an empty prompt, then unknown members, the agent, and the model.
std::expected<PromptRequest, CompanionExecutionError> promptRequest(const QString& body)
{
    const auto unsupportedOptions = [] {
        return std::unexpected(CompanionExecutionError::invalid(QStringLiteral("unsupported_harness_options")));
    };
    const std::optional<QJsonObject> object = CompanionAgentRuntime::object(body);
    if (!object)
        return std::unexpected(CompanionExecutionError::invalid(invalidRequest));

    const QJsonValue parts = object->value(QLatin1StringView("parts"));
    const QJsonArray partList = parts.toArray();
    QStringList texts;
    for (const QJsonValue& part : partList) {
        // toObject() of a non-object gives an empty object, so reading it before the isObject()
        // test is harmless.
        const QJsonObject element = part.toObject();
        if (!part.isObject() || element.value(QLatin1StringView("type")) != QLatin1String("text")
            || !element.value(QLatin1StringView("text")).isString()) {
            // One part that is not text clears the list, and the size test below turns that into
            // unsupported_prompt_parts: parts [text, image] leave 0 texts against 2 parts.
            texts.clear();
            break;
        }
        texts.append(wellFormedText(element.value(QLatin1StringView("text")).toString()));
    }
    // A missing parts member, or one that is not an array, reads as an empty list and fails here
    // too.
    if (!parts.isArray() || partList.isEmpty() || texts.size() != partList.size())
        return std::unexpected(CompanionExecutionError::invalid(QStringLiteral("unsupported_prompt_parts")));

    PromptRequest request;
    // Parts "a" and "b" make the prompt "a\nb".
    request.text = texts.join(u'\n');
    // A prompt of only whitespace, such as parts " " and "\n", is refused; when a prompt passes,
    // its untrimmed text is what runs.
    if (request.text.trimmed().isEmpty())
        return std::unexpected(CompanionExecutionError::invalid(QStringLiteral("empty_prompt")));

    // Any member besides these four refuses the whole prompt; messageID is accepted but not read
    // here.
    static const QStringList accepted = {QStringLiteral("parts"), QStringLiteral("model"), QStringLiteral("messageID"),
                                         QStringLiteral("agent")};
    for (auto it = object->begin(); it != object->end(); ++it) {
        if (!accepted.contains(it.key()))
            return unsupportedOptions();
    }
    // agent may be absent or "build"; any other value, null or a non-string included, is refused.
    if (const QJsonValue agent = object->value(QLatin1StringView("agent"));
        !agent.isUndefined() && agent != QLatin1String("build"))
        return unsupportedOptions();

    // With no model member, the prompt runs on this provider's auto route.
    QJsonObject model{{QStringLiteral("providerID"), QStringLiteral("pindrel")},
                      {QStringLiteral("modelID"), MacHarnessRoute::inferenceAuto}};
    if (const QJsonValue given = object->value(QLatin1StringView("model")); !given.isUndefined()) {
        if (!given.isObject())
            return unsupportedOptions();
        model = given.toObject();
        // Every member of a given model must be a string, so a null providerID is refused as an
        // unsupported option and not as model_not_exposed.
        for (auto it = model.begin(); it != model.end(); ++it) {
            if (!it.value().isString())
                return unsupportedOptions();
        }
    }
    if (!model.contains(QLatin1StringView("modelID")))
        return std::unexpected(CompanionExecutionError::invalid(QStringLiteral("invalid_model")));
    // A model without providerID fails here as well, since the missing value is not "pindrel".
    if (model.value(QLatin1StringView("providerID")) != QLatin1String("pindrel"))
        return std::unexpected(CompanionExecutionError::invalid(QStringLiteral("model_not_exposed")));
    // The model id is passed on as given; startRun resolves it to a route.
    request.modelID = model.value(QLatin1StringView("modelID")).toString();
    return request;
}

} // namespace

void CompanionAgentRuntime::dispatch(const CompanionHTTPRequest& request, const QString& path, const Responder& reply)
{
    // Methods are compared in upper case, so "get" matches GET.
    const QString method = request.method.toUpper();
    static const QString prefix = QStringLiteral("/opencode");
    // The prefix is cut only when present; a path without it is routed as it stands.
    const QString routePath = path.startsWith(prefix) ? path.sliced(prefix.size()) : path;

    // The provider paths take GET only; any other method falls through to sessionRoute, which
    // answers session not found because the first segment is not "session".
    if (method == QLatin1String("GET")
        && (routePath == QLatin1String("/provider") || routePath == QLatin1String("/config/providers")))
        return reply->send(providers());
    if (routePath == QLatin1String("/session") && method == QLatin1String("GET"))
        return reply->send(listSessions());
    if (routePath == QLatin1String("/session") && method == QLatin1String("POST"))
        return reply->send(createSession(request.body));
    if (routePath == QLatin1String("/session/status") && method == QLatin1String("GET"))
        return reply->send(statusMap());
    if (routePath == QLatin1String("/event") && method == QLatin1String("GET"))
        return reply->send(subscribe());
    // Everything else, unknown paths and other methods on "/session" included, goes to
    // sessionRoute, which answers session not found unless the path is /session/<uuid>/….
    sessionRoute(method, routePath, request.body, reply);
}

CompanionHTTPResponse CompanionAgentRuntime::providers() const
{
    QJsonObject models{{MacHarnessRoute::inferenceAuto,
                        QJsonObject{{QStringLiteral("id"), MacHarnessRoute::inferenceAuto},
                                    {QStringLiteral("name"), QStringLiteral("O-Vrane Auto")}}}};
    // Each available harness except ollama becomes one model, whose id is its route with no model
    // chosen; the auto model is always listed.
    for (HarnessKind harness : m_options.runner->availableHarnesses()) {
        if (harness == HarnessKind::ollama)
            continue;
        const QString id = MacHarnessRoute{harness, std::nullopt}.id();
        models.insert(id, QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("name"), HarnessKinds::displayName(harness)}});
    }
    const QJsonObject provider{{QStringLiteral("id"), QStringLiteral("pindrel")},
                               {QStringLiteral("name"), QStringLiteral("Pindrel")},
                               {QStringLiteral("models"), models}};
    return CompanionHTTPResponse::json(QJsonObject{
        {QStringLiteral("all"), QJsonArray{provider}},
        {QStringLiteral("default"), QJsonObject{{QStringLiteral("pindrel"), MacHarnessRoute::inferenceAuto}}},
        {QStringLiteral("connected"), QJsonArray{QStringLiteral("pindrel")}}});
}

CompanionHTTPResponse CompanionAgentRuntime::listSessions() const
{
    // Pointers into the hash are sorted instead of copies, and nothing changes the hash while they
    // are in use.
    QList<const Session*> sorted;
    sorted.reserve(m_sessions.size());
    for (const Session& session : m_sessions)
        sorted.append(&session);
    // Newest update first. Sessions with equal times come in no fixed order, since std::sort is
    // not stable and hash order is arbitrary.
    std::sort(sorted.begin(), sorted.end(), [](const Session* a, const Session* b) { return a->updated > b->updated; });
    QJsonArray list;
    for (const Session* session : std::as_const(sorted))
        list.append(sessionJSON(*session));
    return CompanionHTTPResponse::json(list);
}

CompanionHTTPResponse CompanionAgentRuntime::createSession(const QString& body)
{
    QJsonObject given;
    // An empty body is allowed and gives the default title; a non-empty body must be a JSON
    // object.
    if (!body.isEmpty()) {
        auto parsed = object(body);
        if (!parsed)
            return invalid(invalidRequest);
        given = *parsed;
    }
    const QJsonValue title = given.value(QLatin1StringView("title"));
    Session session;
    session.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    // A title that is not a string, null included, is ignored; a given one is repaired, then cut
    // to at most titleCharacters by firstGraphemes.
    session.title = title.isString() ? firstGraphemes(wellFormedText(title.toString()), titleCharacters) : QStringLiteral("New session");
    session.created = now();
    session.updated = session.created;
    m_sessions.insert(session.id, session);
    // Subscribers hear of the session before the save, so they see it even when the save fails.
    publishSession(QStringLiteral("session.created"), session);
    if (!persist())
        return invalid(invalidRequest); // the session stays; the next successful save writes it
    return CompanionHTTPResponse::json(sessionJSON(session));
}

CompanionHTTPResponse CompanionAgentRuntime::statusMap() const
{
    QJsonObject map;
    for (auto it = m_sessions.cbegin(); it != m_sessions.cend(); ++it) {
        // Every known session appears. error is the last failure code, or an empty string when
        // there is none, because QHash::value returns an empty QString for a missing key.
        map.insert(it.key(), QJsonObject{{QStringLiteral("type"), m_tasks.contains(it.key()) ? QStringLiteral("busy") : QStringLiteral("idle")},
                                         {QStringLiteral("error"), m_failures.value(it.key())}});
    }
    return CompanionHTTPResponse::json(map);
}

void CompanionAgentRuntime::sessionRoute(const QString& method, const QString& routePath, const QString& body,
                                         const Responder& reply)
{
    // Empty segments are dropped, so "/session//<id>/" and "/session/<id>" name the same route.
    const QStringList pieces = routePath.split(u'/', Qt::SkipEmptyParts);
    if (pieces.size() < 2 || pieces[0] != QLatin1String("session") || !isUUIDText(pieces[1]))
        return reply->send(sessionNotFound());
    const auto found = m_sessions.find(pieces[1]);
    if (found == m_sessions.end())
        return reply->send(sessionNotFound());
    Session& session = found.value();
    // The segments after the id, rejoined: "/session/<id>/message" gives "message".
    const QString subPath = pieces.sliced(2).join(u'/');

    if (subPath.isEmpty() && method == QLatin1String("GET"))
        return reply->send(CompanionHTTPResponse::json(sessionJSON(session)));
    if (subPath.isEmpty() && method == QLatin1String("PATCH"))
        return reply->send(renameSession(session, body));
    if (subPath.isEmpty() && method == QLatin1String("DELETE"))
        return reply->send(deleteSession(session.id));
    if (subPath == QLatin1String("message") && method == QLatin1String("GET")) {
        QJsonArray messages;
        for (const Message& message : std::as_const(session.messages))
            messages.append(messageJSON(message, session));
        return reply->send(CompanionHTTPResponse::json(messages));
    }
    if (subPath == QLatin1String("abort") && method == QLatin1String("POST"))
        return reply->send(abort(session.id));
    if ((subPath == QLatin1String("message") || subPath == QLatin1String("prompt_async")) && method == QLatin1String("POST"))
        return prompt(session, body, subPath == QLatin1String("message"), reply);
    reply->send(errorAnswer(404, QStringLiteral("not_found")));
}

CompanionHTTPResponse CompanionAgentRuntime::renameSession(Session& session, const QString& body)
{
    const std::optional<QJsonObject> given = object(body);
    if (!given)
        return invalid(invalidRequest);
    // A body without a string title still publishes session.updated, saves, and answers with the
    // session, but changes neither the title nor the updated time.
    if (const QJsonValue title = given->value(QLatin1StringView("title")); title.isString()) {
        session.title = firstGraphemes(wellFormedText(title.toString()), titleCharacters);
        session.updated = now();
    }
    publishSession(QStringLiteral("session.updated"), session);
    if (!persist())
        return invalid(invalidRequest);
    return CompanionHTTPResponse::json(sessionJSON(session));
}

CompanionHTTPResponse CompanionAgentRuntime::deleteSession(const QString& id)
{
    // A busy session cannot be deleted; a client aborts it first and deletes it once the run has
    // ended.
    if (m_tasks.contains(id))
        return errorAnswer(CompanionExecutionError::busy());
    // The caller found the session, so take() removes one, and its copy supplies the deleted
    // event.
    const Session removed = m_sessions.take(id);
    m_failures.remove(id);
    publishSession(QStringLiteral("session.deleted"), removed);
    // When the save fails, the session is still gone from memory.
    if (!persist())
        return invalid(invalidRequest);
    return CompanionHTTPResponse::json(true);
}

CompanionHTTPResponse CompanionAgentRuntime::abort(const QString& id)
{
    const std::shared_ptr<Run> run = m_tasks.value(id);
    // Marking the run cancelled here makes a second abort skip posting another task.
    if (run && !run->cancelled) {
        run->cancelled = true;
        // The run ends as cancelled right after this answer, as it would at its next event.
        m_queue->post([weak = weak_from_this(), id, serial = run->serial] {
            auto self = weak.lock();
            if (!self)
                return;
            if (const auto current = self->m_tasks.value(id); current && current->serial == serial)
                self->failRun(id, QStringLiteral("harness_cancelled"));
        });
    }
    // The runner is asked to cancel even when no run is recorded; the answer is true only when one
    // was.
    m_options.runner->cancel(QUuid::fromString(id));
    return CompanionHTTPResponse::json(run != nullptr);
}

void CompanionAgentRuntime::prompt(Session& session, const QString& body, bool waits, const Responder& reply)
{
    // A session runs one turn at a time, so a prompt during a run is answered busy.
    if (m_tasks.contains(session.id))
        return reply->send(errorAnswer(CompanionExecutionError::busy()));
    const auto request = promptRequest(body);
    if (!request)
        return reply->send(errorAnswer(request.error()));
    const QString id = session.id;
    if (auto started = startRun(session, request->modelID, request->text); !started)
        return reply->send(errorAnswer(started.error()));
    // prompt_async answers 204 with no body once the turn has started.
    if (!waits) {
        CompanionHTTPResponse accepted;
        accepted.status = 204;
        accepted.headers.insert(QStringLiteral("Cache-Control"), QStringLiteral("no-store"));
        return reply->send(accepted);
    }
    // The run ends on a later task of the queue, even when the runner refuses the turn at once.
    if (const auto run = m_tasks.value(id))
        run->waiters.append(reply);
}

// ---- The event stream ----

CompanionHTTPResponse CompanionAgentRuntime::subscribe()
{
    // Each subscriber gets its own stream, capped at eventBacklogLimit units of unread text.
    auto [stream, writer] = CompanionChunkStream::open(eventBacklogLimit);
    m_subscribers.append(writer);
    // server.connected is written to every subscriber, not only the new one, since publish writes
    // to all of them.
    publish(QStringLiteral("server.connected"), {});
    CompanionHTTPResponse response;
    response.status = 200;
    response.headers.insert(QStringLiteral("Content-Type"), QStringLiteral("text/event-stream"));
    response.headers.insert(QStringLiteral("Cache-Control"), QStringLiteral("no-store"));
    response.bodyChunks = stream;
    return response;
}

void CompanionAgentRuntime::publish(const QString& type, const QJsonObject& properties)
{
    if (m_subscribers.isEmpty())
        return;
    // One server-sent event: a single data line holding the JSON of type and properties, ended by
    // a blank line.
    const QString frame = QStringLiteral("data: ")
        + QString::fromUtf8(CompanionHTTPResponse::jsonText(QJsonObject{{QStringLiteral("type"), type},
                                                                        {QStringLiteral("properties"), properties}}))
        + QStringLiteral("\n\n");
    m_subscribers.removeIf([&frame](const CompanionChunkWriter& subscriber) {
        if (subscriber.isFull()) {
            // A client that stopped reading; it may subscribe again.
            subscriber.fail(QStringLiteral("events_not_read"));
            return true;
        }
        // A full subscriber is failed with events_not_read before it is dropped; one whose write
        // fails is dropped without a message.
        return !subscriber.write(frame);
    });
}

void CompanionAgentRuntime::publishSession(const QString& type, const Session& session)
{
    publish(type, QJsonObject{{QStringLiteral("info"), sessionJSON(session)}});
}

void CompanionAgentRuntime::publishMessage(const Session& session, const Message& message)
{
    // Checked here as well, so the message JSON with all its parts is not built when no one
    // listens; only its info is sent.
    if (m_subscribers.isEmpty())
        return;
    publish(QStringLiteral("message.updated"),
            QJsonObject{{QStringLiteral("info"), messageJSON(message, session).value(QLatin1StringView("info"))}});
}

void CompanionAgentRuntime::publishPart(const Session&, const Message&, const QJsonObject& part)
{
    publish(QStringLiteral("message.part.updated"), QJsonObject{{QStringLiteral("part"), part}});
}

void CompanionAgentRuntime::publishStatus(const QString& id)
{
    // Busy or idle is read from m_tasks at the time of the call, so the event reflects a run only
    // once it has been added or removed.
    const bool busy = m_tasks.contains(id);
    publish(QStringLiteral("session.status"),
            QJsonObject{{QStringLiteral("sessionID"), id},
                        {QStringLiteral("status"), QJsonObject{{QStringLiteral("type"), busy ? QStringLiteral("busy") : QStringLiteral("idle")}}}});
    // An idle status is followed by a separate session.idle event.
    if (!busy)
        publish(QStringLiteral("session.idle"), QJsonObject{{QStringLiteral("sessionID"), id}});
}

} // namespace pindrel
