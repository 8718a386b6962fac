/*
 * Encodes one harness turn's events as server-sent event text, in either chat-chunk or Responses
 * framing. Calls must run in order: start, then event per harness event, then finish once. Text
 * and reasoning snapshots go through extension, which keeps the latest snapshot and how much of it
 * was sent, so each call emits only the new part. In Responses mode, open records each item's
 * first appearance in m_order, and that position becomes its output_index in every later frame.
 * Every typed frame also consumes the next value of the shared m_sequence counter.
 */
#include "companion/runtime/CompanionNativeStreamEncoder.h"

#include "companion/CompanionHTTPResponse.h"
#include "decoding/HarnessEvent.h"

#include <QJsonArray>

namespace pindrel {

namespace {

const QString reasoningKind = QStringLiteral("reasoning");
const QString messageKind = QStringLiteral("message");

// A JSON value as a single SSE data line; the blank line that follows ends the frame.
QString dataFrame(const QJsonValue& value)
{
    return QStringLiteral("data: ") + QString::fromUtf8(CompanionHTTPResponse::jsonText(value)) + QStringLiteral("\n\n");
}

// With an empty `text` this is the placeholder part announced when a reasoning item opens.
QJsonObject summaryPart(const QString& text)
{
    return {{QStringLiteral("type"), QStringLiteral("summary_text")}, {QStringLiteral("text"), text}};
}

// The empty "annotations" array is present in both the opening placeholder and the finished part.
QJsonObject outputPart(const QString& text)
{
    return {{QStringLiteral("type"), QStringLiteral("output_text")},
            {QStringLiteral("text"), text},
            {QStringLiteral("annotations"), QJsonArray()}};
}

// The failed status is reported as "error"; every other status keeps its raw name.
QString toolStatus(HarnessToolStatus status)
{
    return status == HarnessToolStatus::failed ? QStringLiteral("error") : HarnessToolStatuses::rawValue(status);
}

} // namespace

CompanionNativeStreamEncoder::CompanionNativeStreamEncoder(QString id, QString model, bool responses, qint64 created)
    : m_id(std::move(id))
    , m_model(std::move(model))
    , m_responses(responses)
    , m_created(created)
{
}

// The reasoning item comes first when present, so it takes index 0. The item ids use the same
// suffixes as itemID, so this object matches the ids of a stream encoded with the same `id`.
QJsonObject CompanionNativeStreamEncoder::responseObject(const QString& id, const QString& model, const QString& text,
                                                         const QString& reasoning)
{
    QJsonArray output;
    if (!reasoning.isEmpty())
        output.append(QJsonObject{{QStringLiteral("id"), id + QStringLiteral("_reasoning")},
                                  {QStringLiteral("type"), reasoningKind},
                                  {QStringLiteral("summary"), QJsonArray{summaryPart(reasoning)}}});
    output.append(QJsonObject{{QStringLiteral("id"), id + QStringLiteral("_message")},
                              {QStringLiteral("type"), messageKind},
                              {QStringLiteral("status"), QStringLiteral("completed")},
                              {QStringLiteral("role"), QStringLiteral("assistant")},
                              {QStringLiteral("content"), QJsonArray{outputPart(text)}}});
    return {{QStringLiteral("id"), id},
            {QStringLiteral("object"), QStringLiteral("response")},
            {QStringLiteral("status"), QStringLiteral("completed")},
            {QStringLiteral("model"), model},
            {QStringLiteral("output"), output}};
}

QString CompanionNativeStreamEncoder::itemID(Item item) const
{
    // For example, an encoder id "r1" gives the items "r1_reasoning" and "r1_message".
    return m_id + (item == Item::reasoning ? QStringLiteral("_reasoning") : QStringLiteral("_message"));
}

// The first typed frame gets sequence number 0. Opening frames, deltas, tool frames and closing
// frames all draw from the same counter, so the numbers run without gaps across the whole stream.
QString CompanionNativeStreamEncoder::typed(const QString& type, QJsonObject payload)
{
    payload.insert(QStringLiteral("type"), type);
    payload.insert(QStringLiteral("sequence_number"), m_sequence++);
    return QStringLiteral("event: ") + type + QLatin1Char('\n') + dataFrame(payload);
}

QString CompanionNativeStreamEncoder::chat(const QJsonObject& delta, bool stop) const
{
    // The finish reason is always present: JSON null on content chunks and "stop" only on the
    // closing chunk.
    const QJsonObject choice{{QStringLiteral("index"), 0},
                             {QStringLiteral("delta"), delta},
                             {QStringLiteral("finish_reason"), stop ? QJsonValue(QStringLiteral("stop")) : QJsonValue(QJsonValue::Null)}};
    return dataFrame(QJsonObject{{QStringLiteral("id"), m_id},
                                 {QStringLiteral("object"), QStringLiteral("chat.completion.chunk")},
                                 {QStringLiteral("model"), m_model},
                                 {QStringLiteral("created"), m_created},
                                 {QStringLiteral("choices"), QJsonArray{choice}}});
}

// Chat mode sends a single role chunk and uses no sequence number. Responses mode sends two frames
// numbered 0 and 1 that carry the same in-progress object.
QString CompanionNativeStreamEncoder::start()
{
    if (!m_responses)
        return chat(QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")}});
    const QJsonObject running{{QStringLiteral("id"), m_id},
                              {QStringLiteral("object"), QStringLiteral("response")},
                              {QStringLiteral("model"), m_model},
                              {QStringLiteral("status"), QStringLiteral("in_progress")},
                              {QStringLiteral("output"), QJsonArray()}};
    QString frames = typed(QStringLiteral("response.created"), {{QStringLiteral("response"), running}});
    frames += typed(QStringLiteral("response.in_progress"), {{QStringLiteral("response"), running}});
    return frames;
}

QString CompanionNativeStreamEncoder::open(Item item)
{
    // Opening an item a second time yields nothing, so callers can call open before every delta.
    if (m_order.contains(item))
        return {};
    // The output index is the order of first arrival. If reasoning comes first it is index 0 and
    // the message is index 1; if text comes first, the order is reversed.
    const qsizetype index = m_order.size();
    m_order.append(item);
    const QString id = itemID(item);
    QJsonObject opened{{QStringLiteral("id"), id}, {QStringLiteral("status"), QStringLiteral("in_progress")}};
    if (item == Item::reasoning) {
        opened.insert(QStringLiteral("type"), reasoningKind);
        opened.insert(QStringLiteral("summary"), QJsonArray());
    } else {
        opened.insert(QStringLiteral("type"), messageKind);
        opened.insert(QStringLiteral("role"), QStringLiteral("assistant"));
        opened.insert(QStringLiteral("content"), QJsonArray());
    }
    QString frames = typed(QStringLiteral("response.output_item.added"),
                           {{QStringLiteral("output_index"), index}, {QStringLiteral("item"), opened}});
    if (item == Item::reasoning)
        frames += typed(QStringLiteral("response.reasoning_summary_part.added"),
                        {{QStringLiteral("item_id"), id},
                         {QStringLiteral("output_index"), index},
                         {QStringLiteral("summary_index"), 0},
                         {QStringLiteral("part"), summaryPart(QString())}});
    else
        frames += typed(QStringLiteral("response.content_part.added"),
                        {{QStringLiteral("item_id"), id},
                         {QStringLiteral("output_index"), index},
                         {QStringLiteral("content_index"), 0},
                         {QStringLiteral("part"), outputPart(QString())}});
    return frames;
}

// For example, with sent "Hel" and sentSize 3, the snapshot "Hello" yields "lo" and sentSize
// becomes 5. A snapshot that does not start with the sent prefix leaves `sent` unchanged, so later
// snapshots are still compared against the old prefix.
std::optional<QString> CompanionNativeStreamEncoder::extension(const SharedText& snapshot, SharedText& sent, qsizetype& sentSize)
{
    if (!snapshot.startsWith(sent, sentSize))
        return std::nullopt;
    const QStringView view = snapshot.view();
    qsizetype end = view.size();
    if (end > sentSize && view[end - 1].isHighSurrogate())
        --end; // its low surrogate comes with a later snapshot
    // Also covers a snapshot that adds only the held-back high surrogate, such as "Hel" followed
    // by one: end drops from 4 to 3, which equals sentSize, so nothing is sent.
    if (end <= sentSize)
        return std::nullopt;
    QString delta = view.sliced(sentSize, end - sentSize).toString();
    // The whole snapshot is kept, including any held-back surrogate. sentSize marks where sending
    // stopped, which is also where text() and reasoning() cut.
    sent = snapshot;
    sentSize = end;
    return delta;
}

QString CompanionNativeStreamEncoder::event(const HarnessEvent& event)
{
    switch (event.kind()) {
    case HarnessEvent::Kind::phase:
    case HarnessEvent::Kind::session:
    case HarnessEvent::Kind::activity:
        return {};
    case HarnessEvent::Kind::text: {
        const std::optional<QString> delta = extension(event.sharedText(), m_text, m_textSent);
        if (!delta)
            return {};
        // In chat mode the answer goes out as a "content" delta and no items are opened.
        if (!m_responses)
            return chat(QJsonObject{{QStringLiteral("content"), *delta}});
        QString frames = open(Item::message);
        frames += typed(QStringLiteral("response.output_text.delta"), {{QStringLiteral("item_id"), itemID(Item::message)},
                                                                       {QStringLiteral("output_index"), indexOf(Item::message)},
                                                                       {QStringLiteral("content_index"), 0},
                                                                       {QStringLiteral("delta"), *delta}});
        return frames;
    }
    case HarnessEvent::Kind::reasoning: {
        const std::optional<QString> delta = extension(event.sharedText(), m_reasoning, m_reasoningSent);
        if (!delta)
            return {};
        // In chat mode the reasoning goes out as a "reasoning_content" delta.
        if (!m_responses)
            return chat(QJsonObject{{QStringLiteral("reasoning_content"), *delta}});
        QString frames = open(Item::reasoning);
        frames += typed(QStringLiteral("response.reasoning_summary_text.delta"),
                        {{QStringLiteral("item_id"), itemID(Item::reasoning)},
                         {QStringLiteral("output_index"), indexOf(Item::reasoning)},
                         {QStringLiteral("summary_index"), 0},
                         {QStringLiteral("delta"), *delta}});
        return frames;
    }
    case HarnessEvent::Kind::tool: {
        const HarnessToolActivity& tool = event.toolActivity();
        // Missing arguments are reported as "{}" and missing output as an empty string. Tool
        // frames open no item and do not affect m_order.
        QJsonObject payload{{QStringLiteral("id"), tool.id},
                            {QStringLiteral("name"), tool.name},
                            {QStringLiteral("arguments"), tool.arguments.value_or(QStringLiteral("{}"))},
                            {QStringLiteral("status"), toolStatus(tool.status)},
                            {QStringLiteral("output"), tool.output.value_or(QString())}};
        if (!m_responses)
            payload.insert(QStringLiteral("choices"), QJsonArray());
        return typed(QStringLiteral("pindrel.tool"), std::move(payload));
    }
    }
    // Reached only for a kind value outside the enumerators handled above.
    return {};
}

QJsonObject CompanionNativeStreamEncoder::doneItem(Item item, const QString& text, const QString& reasoning) const
{
    if (item == Item::reasoning)
        return {{QStringLiteral("id"), itemID(item)},
                {QStringLiteral("type"), reasoningKind},
                {QStringLiteral("status"), QStringLiteral("completed")},
                {QStringLiteral("summary"), QJsonArray{summaryPart(reasoning)}}};
    return {{QStringLiteral("id"), itemID(item)},
            {QStringLiteral("type"), messageKind},
            {QStringLiteral("status"), QStringLiteral("completed")},
            {QStringLiteral("role"), QStringLiteral("assistant")},
            {QStringLiteral("content"), QJsonArray{outputPart(text)}}};
}

QString CompanionNativeStreamEncoder::finish(const std::expected<HarnessRunResult, CompanionFailure>& outcome)
{
    if (!outcome) {
        // The same harness code serves as both the error code and its message.
        const QString code = CompanionExecutionError::harnessCode(outcome.error());
        const QJsonObject error{{QStringLiteral("code"), code}, {QStringLiteral("message"), code}};
        if (!m_responses)
            return dataFrame(QJsonObject{{QStringLiteral("error"), error}}) + QStringLiteral("data: [DONE]\n\n");
        // On failure, opened items are not closed; "response.failed" is the only frame.
        return typed(QStringLiteral("response.failed"), {{QStringLiteral("response"), QJsonObject{{QStringLiteral("id"), m_id},
                                                                                                 {QStringLiteral("object"), QStringLiteral("response")},
                                                                                                 {QStringLiteral("status"), QStringLiteral("failed")},
                                                                                                 {QStringLiteral("model"), m_model},
                                                                                                 {QStringLiteral("error"), error}}}});
    }
    // On success in chat mode, an empty delta with finish reason "stop" is followed by the end
    // marker.
    if (!m_responses)
        return chat(QJsonObject(), true) + QStringLiteral("data: [DONE]\n\n");

    // This guarantees a message item even if no text was streamed; its "added" frames come before
    // the closing frames in the same output.
    QString frames = open(Item::message);
    // The closing frames carry what was streamed, read from the sent prefixes, not from the
    // outcome's result.
    const QString fullText = text();
    const QString fullReasoning = reasoning();
    QJsonArray done;
    // Items are closed in the order they were opened, so each closing frame repeats the
    // output_index announced when the item was added.
    for (qsizetype index = 0; index < m_order.size(); ++index) {
        const Item item = m_order[index];
        const QString id = itemID(item);
        if (item == Item::reasoning) {
            frames += typed(QStringLiteral("response.reasoning_summary_text.done"), {{QStringLiteral("item_id"), id},
                                                                                     {QStringLiteral("output_index"), index},
                                                                                     {QStringLiteral("summary_index"), 0},
                                                                                     {QStringLiteral("text"), fullReasoning}});
            frames += typed(QStringLiteral("response.reasoning_summary_part.done"), {{QStringLiteral("item_id"), id},
                                                                                     {QStringLiteral("output_index"), index},
                                                                                     {QStringLiteral("summary_index"), 0},
                                                                                     {QStringLiteral("part"), summaryPart(fullReasoning)}});
        } else {
            frames += typed(QStringLiteral("response.output_text.done"), {{QStringLiteral("item_id"), id},
                                                                          {QStringLiteral("output_index"), index},
                                                                          {QStringLiteral("content_index"), 0},
                                                                          {QStringLiteral("text"), fullText}});
            frames += typed(QStringLiteral("response.content_part.done"), {{QStringLiteral("item_id"), id},
                                                                           {QStringLiteral("output_index"), index},
                                                                           {QStringLiteral("content_index"), 0},
                                                                           {QStringLiteral("part"), outputPart(fullText)}});
        }
        const QJsonObject closed = doneItem(item, fullText, fullReasoning);
        frames += typed(QStringLiteral("response.output_item.done"), {{QStringLiteral("output_index"), index}, {QStringLiteral("item"), closed}});
        done.append(closed);
    }
    // The output list is replaced by the closed items. It then lists them in opened order with
    // their "completed" status, and includes the reasoning item only if one was opened.
    QJsonObject completed = responseObject(m_id, m_model, fullText, fullReasoning);
    completed.insert(QStringLiteral("output"), done);
    frames += typed(QStringLiteral("response.completed"), {{QStringLiteral("response"), completed}});
    return frames;
}

} // namespace pindrel
