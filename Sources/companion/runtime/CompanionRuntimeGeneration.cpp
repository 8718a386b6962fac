// The chat completions and Responses endpoints of CompanionRuntime, their body checks and prompt
// builder, and the streamed answer of a harness turn.
#include "companion/runtime/CompanionRuntime.h"

#include "companion/runtime/CompanionNativeStreamEncoder.h"
#include "decoding/HarnessEvent.h"
#include "harness/HarnessRunner.h"
#include "platform/SerialQueue.h"

#include <QJsonDocument>
#include <QUuid>

namespace pindrel {

namespace {

// Wraps a code as an invalid-request execution error. Every body check below reports through it,
// so the code string is the only detail the caller gets.
CompanionExecutionError invalid(const char* code)
{
    return CompanionExecutionError::invalid(QLatin1String(code));
}

// Joins consecutive message entries in a prompt. It is also the separator passed to the budget
// when it picks which entries fit, so the two uses must stay the same.
const QString messageSeparator = QStringLiteral("\n\n");

// Room kept in the prompt's argument for the line a workspace execution puts before the prompt
// ("Work only on /apps/<app id>.").
constexpr qsizetype workspaceLineBytes = 256;

// True only when every element of an array is an object. An empty array passes because all_of over
// no elements is true, which leaves the empty case to prompt().
bool isArrayOfObjects(const QJsonValue& value)
{
    if (!value.isArray())
        return false;
    const QJsonArray array = value.toArray();
    return std::all_of(array.begin(), array.end(), [](const QJsonValue& element) { return element.isObject(); });
}

// What a list of messages may use of the argument once `prefix` is put before it.
CompanionRuntime::PromptRoom promptRoom(const MacHarnessRoute& route, const CompanionHTTPHeaders& headers, const QString& prefix)
{
    // The room starts at this harness and model's budget and loses what `prefix` costs under that
    // same budget, so the instructions block of a Responses request is paid for before any message
    // is.
    const HarnessPromptBudget budget(route.harness, route.modelID);
    qsizetype bytes = budget.bytes() - budget.cost(prefix);
    // A workspace header means another line will be put in front later, so its reserve is taken
    // out now. Nothing clamps the result, so a long prefix can leave it negative.
    if (CompanionHTTPRequest::header(headers, QStringLiteral("x-pindrel-workspace-id")))
        bytes -= workspaceLineBytes;
    return {budget, bytes};
}

// Maps a wire role to the label written into the prompt, e.g. "user" becomes "User". The lookup is
// case-sensitive, so "User" or a non-string role gives nullopt, which prompt() reports as
// unsupported_message.
std::optional<QString> roleName(const QJsonValue& role)
{
    static const QHash<QString, QString> names = {{QStringLiteral("system"), QStringLiteral("System")},
                                                  {QStringLiteral("developer"), QStringLiteral("Developer")},
                                                  {QStringLiteral("user"), QStringLiteral("User")},
                                                  {QStringLiteral("assistant"), QStringLiteral("Assistant")}};
    if (!role.isString())
        return std::nullopt;
    const auto found = names.constFind(role.toString());
    if (found == names.constEnd())
        return std::nullopt;
    return *found;
}

// String content is taken as is. Array content is joined with newlines, e.g.
// [{"type":"text","text":"a"},{"type":"input_text","text":"b"}] gives "a\nb", and an empty array
// gives an empty string.
std::expected<QString, CompanionExecutionError> messageText(const QJsonValue& content)
{
    if (content.isString())
        return content.toString();
    // Anything else, such as a number or an array holding a non-object, is invalid_content.
    if (!isArrayOfObjects(content))
        return std::unexpected(invalid("invalid_content"));
    static const QStringList textTypes = {QStringLiteral("text"), QStringLiteral("input_text"), QStringLiteral("output_text")};
    QStringList parts;
    const QJsonArray array = content.toArray();
    for (const QJsonValue& element : array) {
        const QJsonObject part = element.toObject();
        const QJsonValue text = part.value(QStringLiteral("text"));
        // A single part of another type, or one without string text, fails the whole message
        // instead of being skipped.
        if (!textTypes.contains(part.value(QStringLiteral("type")).toString()) || !text.isString())
            return std::unexpected(invalid("unsupported_content"));
        parts.append(text.toString());
    }
    return parts.join(QLatin1Char('\n'));
}

} // namespace

// Forwards a turn to the shared execution object. generate() calls it with no event handler for
// whole answers, while nativeStream() calls m_execution directly from its detached task.
std::expected<HarnessRunResult, CompanionFailure> CompanionRuntime::run(const QString& prompt, const MacHarnessRoute& route,
                                                                        const CompanionHTTPHeaders& headers,
                                                                        const EventHandler& onEvent,
                                                                        const CancellationToken& cancellation) const
{
    return m_execution->run(prompt, route, headers, onEvent, cancellation);
}

qint64 CompanionRuntime::now() const
{
    // Seconds since the epoch from the configured wall clock, used as the "created" stamp of
    // answers.
    return std::chrono::duration_cast<std::chrono::seconds>(m_options.wallClock->now().time_since_epoch()).count();
}

std::expected<QJsonObject, CompanionExecutionError> CompanionRuntime::requestObject(const QString& body)
{
    // The size limit is checked on the UTF-8 bytes before parsing, so an oversized body is never
    // parsed. A body that parses but is not an object, such as an array, gets the same
    // invalid_request.
    const QByteArray bytes = body.toUtf8();
    if (bytes.size() > maximumBodyBytes)
        return std::unexpected(invalid("invalid_request"));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::unexpected(invalid("invalid_request"));
    return document.object();
}

bool CompanionRuntime::isJSONBool(const QJsonValue& value)
{
    return value.isBool();
}

std::expected<void, CompanionExecutionError> CompanionRuntime::validateNative(const QJsonObject& body, bool responses)
{
    static const QStringList chatKeys = {QStringLiteral("model"), QStringLiteral("messages"), QStringLiteral("stream"),
                                         QStringLiteral("store")};
    static const QStringList responsesKeys = {QStringLiteral("model"), QStringLiteral("input"), QStringLiteral("instructions"),
                                              QStringLiteral("stream"), QStringLiteral("store")};
    const QStringList& allowed = responses ? responsesKeys : chatKeys;
    // Any top-level key outside the endpoint's list fails the request, so extra options are
    // refused rather than ignored.
    for (auto it = body.constBegin(); it != body.constEnd(); ++it) {
        if (!allowed.contains(it.key()))
            return std::unexpected(invalid("unsupported_harness_options"));
    }
    if (body.contains(QStringLiteral("stream")) && !isJSONBool(body.value(QStringLiteral("stream"))))
        return std::unexpected(invalid("invalid_stream"));
    // store may be absent or false. true, or any non-bool, is unsupported_store.
    if (body.contains(QStringLiteral("store")) && body.value(QStringLiteral("store")) != QJsonValue(false))
        return std::unexpected(invalid("unsupported_store"));
    // Only responsesKeys allows "instructions", so this check can only fire for Responses bodies.
    if (body.contains(QStringLiteral("instructions")) && !body.value(QStringLiteral("instructions")).isString())
        return std::unexpected(invalid("invalid_instructions"));
    return {};
}

std::expected<QString, CompanionExecutionError> CompanionRuntime::prompt(const QJsonArray& messages,
                                                                        const std::optional<PromptRoom>& room)
{
    // Rejected before any room is applied, so an empty list never reaches the budget.
    if (messages.isEmpty())
        return std::unexpected(invalid("empty_messages"));
    static const QStringList messageKeys = {QStringLiteral("role"), QStringLiteral("content"), QStringLiteral("type")};
    QStringList entries;
    entries.reserve(messages.size());
    for (const QJsonValue& value : messages) {
        // Callers pass only arrays of objects, so toObject() loses nothing here.
        const QJsonObject message = value.toObject();
        for (auto it = message.constBegin(); it != message.constEnd(); ++it) {
            // Keys other than role, content and type fail the message. "type" is accepted but
            // never read.
            if (!messageKeys.contains(it.key()))
                return std::unexpected(invalid("unsupported_message"));
        }
        const std::optional<QString> role = roleName(message.value(QStringLiteral("role")));
        if (!role)
            return std::unexpected(invalid("unsupported_message"));
        const auto text = messageText(message.value(QStringLiteral("content")));
        if (!text)
            return std::unexpected(text.error());
        // Each entry becomes "Role: text", e.g. "User: hi", so it is never empty even when the
        // text is.
        entries.append(*role + QStringLiteral(": ") + *text);
    }
    // The newest message is kept even when it alone is too long: the harness then refuses the
    // prompt with its own message, rather than running without the question.
    qsizetype first = 0;
    if (room)
        first = std::min(room->budget.firstThatFits(entries, messageSeparator, room->bytes), entries.size() - 1);
    return entries.mid(first).join(messageSeparator);
}

QJsonObject CompanionRuntime::responseObject(const QString& id, const QString& model, const QString& text, const QString& reasoning)
{
    return CompanionNativeStreamEncoder::responseObject(id, model, text, reasoning);
}

QByteArray CompanionRuntime::jsonString(const QJsonValue& value)
{
    return CompanionHTTPResponse::jsonText(value);
}

CompanionHTTPResponse CompanionRuntime::chatCompletion(const CompanionHTTPRequest& request, const CancellationToken& cancellation) const
{
    return generate(request, false, cancellation);
}

CompanionHTTPResponse CompanionRuntime::responses(const CompanionHTTPRequest& request, const CancellationToken& cancellation) const
{
    return generate(request, true, cancellation);
}

CompanionHTTPResponse CompanionRuntime::generate(const CompanionHTTPRequest& request, bool responses,
                                                 const CancellationToken& cancellation) const
{
    // Every step can return early with an error, and all errors become one HTTP error response at
    // the end of generate().
    const auto answer = [&]() -> std::expected<CompanionHTTPResponse, CompanionFailure> {
        const auto body = requestObject(request.body);
        if (!body)
            return std::unexpected(body.error());
        const QJsonValue modelValue = body->value(QStringLiteral("model"));
        if (!modelValue.isString())
            return std::unexpected(invalid("model_required"));
        const QString model = modelValue.toString();

        // An error from rawModel ends the request. A present inner value sends the body, never
        // checked by validateNative, to rawOllamaChat on the path of the matching endpoint.
        const auto raw = rawModel(model, request);
        if (!raw)
            return std::unexpected(raw.error());
        if (*raw) {
            // A workspace header cannot be combined with a raw model.
            if (request.header(QStringLiteral("x-pindrel-workspace-id")))
                return std::unexpected(invalid("workspace_requires_agent_model"));
            return rawOllamaChat(*body, **raw, responses ? QStringLiteral("v1/responses") : QStringLiteral("v1/chat/completions"),
                                 cancellation);
        }

        if (const auto valid = validateNative(*body, responses); !valid)
            return std::unexpected(valid.error());
        const auto route = MacHarnessRoute::resolve(model, *m_runner);
        if (!route)
            return std::unexpected(route.error());

        QString promptText;
        if (!responses) {
            const QJsonValue messages = body->value(QStringLiteral("messages"));
            if (!isArrayOfObjects(messages))
                return std::unexpected(invalid("invalid_messages"));
            // Chat prompts have no prefix, so the whole room goes to the messages.
            const auto built = prompt(messages.toArray(), promptRoom(*route, request.headers, QString()));
            if (!built)
                return std::unexpected(built.error());
            promptText = *built;
        } else {
            const QJsonValue input = body->value(QStringLiteral("input"));
            const QJsonValue instructions = body->value(QStringLiteral("instructions"));
            // Instructions become a leading "System: ..." block. It is charged to the room before
            // messages are trimmed, and it is prepended after the input is built.
            const QString prefix = instructions.isString()
                ? QStringLiteral("System: ") + instructions.toString() + messageSeparator
                : QString();
            if (input.isString()) {
                // A string input is used whole, with no trimming against the budget.
                promptText = input.toString();
            } else if (isArrayOfObjects(input)) {
                const auto built = prompt(input.toArray(), promptRoom(*route, request.headers, prefix));
                if (!built)
                    return std::unexpected(built.error());
                promptText = *built;
            } else {
                return std::unexpected(invalid("invalid_input"));
            }
            promptText.prepend(prefix);
            // Checked after the prefix is added, so instructions alone make a non-empty prompt,
            // while whitespace-only input and no instructions is rejected.
            if (promptText.trimmed().isEmpty())
                return std::unexpected(invalid("empty_input"));
        }

        // E.g. "resp_" or "chatcmpl_" followed by a lowercase UUID without braces.
        const QString id = (responses ? QStringLiteral("resp_") : QStringLiteral("chatcmpl_"))
            + QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        // Only a stream value of exactly true streams. The streamed turn takes its cancellation
        // from the stream writer, not from `cancellation`.
        if (body->value(QStringLiteral("stream")) == QJsonValue(true))
            return nativeStream(promptText, *route, model, id, responses, request.headers);

        const auto result = run(promptText, *route, request.headers, {}, cancellation);
        if (!result)
            return std::unexpected(result.error());
        if (responses)
            return CompanionHTTPResponse::json(responseObject(id, model, result->text, result->reasoning));
        QJsonObject message{{QStringLiteral("role"), QStringLiteral("assistant")}, {QStringLiteral("content"), result->text}};
        // reasoning_content is added only when the turn produced reasoning text.
        if (!result->reasoning.isEmpty())
            message.insert(QStringLiteral("reasoning_content"), result->reasoning);
        const QJsonObject choice{{QStringLiteral("index"), 0},
                                 {QStringLiteral("message"), message},
                                 {QStringLiteral("finish_reason"), QStringLiteral("stop")}};
        return CompanionHTTPResponse::json(QJsonObject{{QStringLiteral("id"), id},
                                                       {QStringLiteral("object"), QStringLiteral("chat.completion")},
                                                       {QStringLiteral("created"), now()},
                                                       {QStringLiteral("model"), model},
                                                       {QStringLiteral("choices"), QJsonArray{choice}}});
    }();
    // Both success and failure come back as an HTTP response, so callers never see
    // CompanionFailure.
    return answer ? *answer : executionError(answer.error());
}

CompanionHTTPResponse CompanionRuntime::nativeStream(const QString& prompt, const MacHarnessRoute& route, const QString& model,
                                                     const QString& id, bool responses, const CompanionHTTPHeaders& headers) const
{
    // `stream` goes into the returned response for the consumer, and `writer` is what the task
    // fills.
    auto [stream, writer] = CompanionChunkStream::open();
    auto encoder = std::make_shared<CompanionNativeStreamEncoder>(id, model, responses, now());
    // The opening frames are written before the task starts, so they come before any event frame.
    writer.write(encoder->start());
    // The task keeps what the turn needs, so the answer may outlive this call and the runtime.
    runDetached(QStringLiteral("companion.stream"), [execution = m_execution, encoder, writer, prompt, route, headers] {
        // Events come one at a time on the turn's queue, and all of them before run() returns.
        const auto outcome = execution->run(
            prompt, route, headers,
            [encoder, writer](const HarnessEvent& event) {
                // The encoder turns each event into frames. An empty result means the event adds
                // nothing to the stream.
                const QString frames = encoder->event(event);
                if (!frames.isEmpty())
                    writer.write(frames);
            },
            writer.cancellation());
        // Dropped when the consumer has gone.
        writer.write(encoder->finish(outcome));
        // Closes the stream after the final frames.
        writer.finish();
    });
    // Returned at once with status 200 while the turn still runs, so a failed turn reaches the
    // client only through the frames from encoder->finish(outcome).
    return {200,
            {{QStringLiteral("Content-Type"), QStringLiteral("text/event-stream")}, {QStringLiteral("Cache-Control"), QStringLiteral("no-store")}},
            QString(),
            stream};
}

} // namespace pindrel
