/*
 * Turns the gateway's whole state (devices, conversations, runs and creations) into compact JSON
 * and reads it back with a description of the first problem found. `Writer` appends JSON text into
 * one growing buffer. The `write…` functions lay out each record through it. The `read…` functions
 * rebuild records through small accessors that each return a `Failure` naming the record and
 * member at fault. `PSPStateEncoder::encode` keeps each conversation's and run's text cached by id
 * and re-renders only the records that changed. It then joins the cached text with freshly written
 * devices and creations into a buffer reused from the previous call.
 */
#include "psp/PSPStateFile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace pindrel {

namespace {

// A compact JSON writer into one growing buffer. The buffer's size is its capacity; `m_used` bytes
// of it are written, so appending never goes through QByteArray's own bookkeeping.
class Writer {
public:
    // Writes into `buffer` from its start, keeping the room it already has.
    Writer(QByteArray& buffer, qsizetype reserve) : m_buffer(buffer)
    {
        // The constructor only grows the buffer, never shrinks it; writing starts at offset 0
        // whatever the buffer held before.
        if (m_buffer.size() < reserve)
            m_buffer.resize(reserve);
    }

    // Ends the text: the buffer holds exactly what was written.
    void finish() { m_buffer.truncate(m_used); }

    // `room(1)` is called before `m_used` moves, so the byte lands just after the text already
    // written.
    void raw(char c) { *room(1) = c, ++m_used; }
    void raw(const char* text) { bytes(text, qsizetype(std::strlen(text))); }
    void raw(const QByteArray& text) { bytes(text.constData(), text.size()); }

    void string(QStringView text)
    {
        const char16_t* data = text.utf16();
        const qsizetype size = text.size();
        // Room for three bytes a unit, the most UTF-8 needs; the rare six-byte escape of a control
        // character makes more room when it comes.
        char* start = room(size * 3 + 2);
        // `start` stays at this string's first byte and `m_used` does not move until the end, so
        // `out - start` is always the string's length so far.
        char* out = start;
        *out++ = '"';
        static const char hex[] = "0123456789abcdef";
        for (qsizetype i = 0; i < size; ++i) {
            const char16_t u = data[i];
            // Printable ASCII other than the quote and backslash is copied as one byte; all other
            // units below 0x80 are escaped.
            if (u >= 0x20 && u < 0x80 && u != u'"' && u != u'\\') {
                *out++ = static_cast<char>(u);
            } else if (u < 0x80) {
                *out++ = '\\';
                switch (u) {
                case u'"': *out++ = '"'; break;
                case u'\\': *out++ = '\\'; break;
                case u'\n': *out++ = 'n'; break;
                case u'\r': *out++ = 'r'; break;
                case u'\t': *out++ = 't'; break;
                case u'\b': *out++ = 'b'; break;
                case u'\f': *out++ = 'f'; break;
                default: {
                    const qsizetype written = out - start;
                    start = room(written + (size - i) * 3 + 8);
                    out = start + written;
                    *out++ = 'u';
                    *out++ = '0';
                    *out++ = '0';
                    *out++ = hex[(u >> 4) & 0xF];
                    *out++ = hex[u & 0xF];
                }
                }
            } else if (u < 0x800) {
                *out++ = static_cast<char>(0xC0 | (u >> 6));
                *out++ = static_cast<char>(0x80 | (u & 0x3F));
            } else if (QChar::isHighSurrogate(u) && i + 1 < size && QChar::isLowSurrogate(data[i + 1])) {
                // A valid pair takes two units and writes 4 bytes, within the 6 reserved for them;
                // `++i` consumes the low surrogate.
                const char32_t c = QChar::surrogateToUcs4(u, data[++i]);
                *out++ = static_cast<char>(0xF0 | (c >> 18));
                *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (c & 0x3F));
            } else {
                // A lone surrogate cannot be written as UTF-8; it becomes U+FFFD.
                const char16_t c = QChar::isSurrogate(u) ? char16_t(0xFFFD) : u;
                *out++ = static_cast<char>(0xE0 | (c >> 12));
                *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        *out++ = '"';
        // The string's bytes are counted only now, once its closing quote is written.
        m_used += out - start;
    }

    void integer(int64_t value)
    {
        // 24 bytes hold any int64 in decimal, at most 19 digits plus a sign.
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        bytes(buffer, result.ptr - buffer);
    }

    void number(double value)
    {
        // JSON has no form for NaN or infinity, so they are written as 0.
        if (!std::isfinite(value))
            value = 0;
        char buffer[32];
        // The shortest text that reads back as the same double.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        bytes(buffer, result.ptr - buffer);
    }

    void boolean(bool value) { raw(value ? "true" : "false"); }

    // "name": — preceded by a comma unless it is the object's first member.
    void key(const char* name, bool& first)
    {
        // The `const char*` form writes `name` without escaping, so it takes only literal member
        // names that need none.
        if (!first)
            raw(',');
        first = false;
        raw('"');
        raw(name);
        raw("\":");
    }
    // Table keys come from the data, so this form escapes them through `string`.
    void key(QStringView name, bool& first)
    {
        if (!first)
            raw(',');
        first = false;
        string(name);
        raw(':');
    }

private:
    // Where `count` more bytes go; the buffer at least doubles when it grows.
    char* room(qsizetype count)
    {
        if (m_used + count > m_buffer.size())
            m_buffer.resize(std::max(m_used + count, m_buffer.size() * 2));
        return m_buffer.data() + m_used;
    }
    void bytes(const char* data, qsizetype count)
    {
        // The destination comes from `room` before `m_used` changes, so the copy lands right after
        // the existing text.
        std::memcpy(room(count), data, size_t(count));
        m_used += count;
    }

    QByteArray& m_buffer;
    qsizetype m_used = 0;
};

void writeDevice(Writer& w, const PSPDevice& device)
{
    bool first = true;
    w.raw('{');
    w.key("id", first), w.string(device.id);
    w.key("name", first), w.string(device.name);
    w.key("tokenHash", first), w.string(device.tokenHash);
    // Dates are written as seconds in a double, which `dateValue` reads back.
    w.key("expiresAt", first), w.number(device.expiresAt.seconds);
    w.raw('}');
}

void writeConversation(Writer& w, const PSPConversation& conversation)
{
    bool first = true;
    w.raw('{');
    w.key("id", first), w.string(conversation.id);
    w.key("owner", first), w.string(conversation.owner);
    w.key("label", first), w.string(conversation.label);
    w.key("route", first), w.string(conversation.route);
    // Absent optional members are left out entirely, and the reader treats a missing member as
    // absent.
    if (conversation.nativeID)
        w.key("nativeID", first), w.string(*conversation.nativeID);
    w.key("messages", first);
    w.raw('[');
    for (qsizetype i = 0; i < conversation.messages.size(); ++i) {
        if (i > 0)
            w.raw(',');
        bool inner = true;
        w.raw('{');
        w.key("role", inner), w.string(conversation.messages[i].role);
        w.key("text", inner), w.string(conversation.messages[i].text);
        w.raw('}');
    }
    w.raw(']');
    // `activeRun` and `updatedAt` follow the `messages` array; `first` is already false by then,
    // so each is preceded by a comma.
    if (conversation.activeRun)
        w.key("activeRun", first), w.string(*conversation.activeRun);
    if (conversation.updatedAt)
        w.key("updatedAt", first), w.number(conversation.updatedAt->seconds);
    w.raw('}');
}

void writeRun(Writer& w, const PSPRun& run)
{
    bool first = true;
    w.raw('{');
    w.key("id", first), w.string(run.id);
    w.key("conversation", first), w.string(run.conversation);
    w.key("owner", first), w.string(run.owner);
    w.key("requestID", first), w.string(run.requestID);
    w.key("prompt", first), w.string(run.prompt);
    w.key("state", first), w.string(run.state);
    w.key("cancelRequested", first), w.boolean(run.cancelRequested);
    w.key("events", first);
    w.raw('[');
    for (qsizetype i = 0; i < run.events.size(); ++i) {
        if (i > 0)
            w.raw(',');
        bool inner = true;
        w.raw('{');
        // `seq` and `lastSeq` go through `integer`, so large counters keep every digit instead of
        // passing through a double.
        w.key("seq", inner), w.integer(run.events[i].seq);
        w.key("kind", inner), w.string(run.events[i].kind);
        w.key("text", inner), w.string(run.events[i].text);
        w.raw('}');
    }
    w.raw(']');
    w.key("lastSeq", first), w.integer(run.lastSeq);
    w.key("output", first), w.string(run.output);
    if (run.endedAt)
        w.key("endedAt", first), w.number(run.endedAt->seconds);
    w.raw('}');
}

// Reading: every accessor fails with a description of what is wrong where.
struct Failure {
    // The full message, e.g. `run "r1" event 3: "kind" is missing`, built from the `where` text
    // that callers pass down.
    QString text;
};

using Object = QJsonObject;

std::expected<QJsonValue, Failure> required(const Object& object, const char* name, const QString& where)
{
    const QJsonValue value = object.value(QLatin1String(name));
    // An explicit JSON null counts as missing for every required member.
    if (value.isUndefined() || value.isNull())
        return std::unexpected(Failure{QStringLiteral("%1: \"%2\" is missing").arg(where, QLatin1String(name))});
    return value;
}

std::expected<QString, Failure> requiredString(const Object& object, const char* name, const QString& where)
{
    auto value = required(object, name, where);
    if (!value)
        return std::unexpected(value.error());
    if (!value->isString())
        return std::unexpected(Failure{QStringLiteral("%1: \"%2\" is not a string").arg(where, QLatin1String(name))});
    return value->toString();
}

std::expected<int64_t, Failure> integerValue(const QJsonValue& value, const char* name, const QString& where)
{
    constexpr qint64 sentinel = std::numeric_limits<qint64>::min();
    // Only JSON numbers are accepted; `toInteger` returns the sentinel for values with a
    // fractional part or out of the qint64 range, e.g. 2.5.
    if (value.isDouble()) {
        const qint64 integer = value.toInteger(sentinel);
        if (integer != sentinel)
            return integer;
    }
    return std::unexpected(Failure{QStringLiteral("%1: \"%2\" is not an integer").arg(where, QLatin1String(name))});
}

std::expected<int64_t, Failure> requiredInteger(const Object& object, const char* name, const QString& where)
{
    auto value = required(object, name, where);
    if (!value)
        return std::unexpected(value.error());
    return integerValue(*value, name, where);
}

std::expected<PSPDate, Failure> dateValue(const QJsonValue& value, const char* name, const QString& where)
{
    if (!value.isDouble())
        return std::unexpected(Failure{QStringLiteral("%1: \"%2\" is not a number").arg(where, QLatin1String(name))});
    // Any JSON number is taken as seconds, with no range check.
    return PSPDate{value.toDouble()};
}

std::expected<PSPDate, Failure> requiredDate(const Object& object, const char* name, const QString& where)
{
    auto value = required(object, name, where);
    if (!value)
        return std::unexpected(value.error());
    return dateValue(*value, name, where);
}

std::expected<bool, Failure> requiredBool(const Object& object, const char* name, const QString& where)
{
    auto value = required(object, name, where);
    if (!value)
        return std::unexpected(value.error());
    if (!value->isBool())
        return std::unexpected(Failure{QStringLiteral("%1: \"%2\" is not a boolean").arg(where, QLatin1String(name))});
    return value->toBool();
}

std::expected<QJsonArray, Failure> requiredArray(const Object& object, const char* name, const QString& where)
{
    auto value = required(object, name, where);
    if (!value)
        return std::unexpected(value.error());
    if (!value->isArray())
        return std::unexpected(Failure{QStringLiteral("%1: \"%2\" is not an array").arg(where, QLatin1String(name))});
    return value->toArray();
}

std::expected<Object, Failure> requiredObject(const Object& object, const char* name, const QString& where)
{
    auto value = required(object, name, where);
    if (!value)
        return std::unexpected(value.error());
    if (!value->isObject())
        return std::unexpected(Failure{QStringLiteral("%1: \"%2\" is not an object").arg(where, QLatin1String(name))});
    return value->toObject();
}

// An optional member: missing or null is absent; any other value must have the right type.
std::expected<std::optional<QString>, Failure> optionalString(const Object& object, const char* name, const QString& where)
{
    const QJsonValue value = object.value(QLatin1String(name));
    // Missing and null both read as absent, matching the writer, which leaves absent members out.
    if (value.isUndefined() || value.isNull())
        return std::optional<QString>();
    if (!value.isString())
        return std::unexpected(Failure{QStringLiteral("%1: \"%2\" is not a string").arg(where, QLatin1String(name))});
    return std::optional<QString>(value.toString());
}

std::expected<std::optional<PSPDate>, Failure> optionalDate(const Object& object, const char* name, const QString& where)
{
    const QJsonValue value = object.value(QLatin1String(name));
    if (value.isUndefined() || value.isNull())
        return std::optional<PSPDate>();
    auto date = dateValue(value, name, where);
    if (!date)
        return std::unexpected(date.error());
    return std::optional<PSPDate>(*date);
}

std::expected<Object, Failure> asObject(const QJsonValue& value, const QString& where)
{
    if (!value.isObject())
        return std::unexpected(Failure{QStringLiteral("%1 is not an object").arg(where)});
    return value.toObject();
}

// Declares `variable` in the enclosing scope and returns its error early; the enclosing function
// must return an `expected` whose error type the failure converts to, which here is `Failure`.
#define PSP_TRY(variable, expression)                  \
    auto variable = (expression);                      \
    if (!variable)                                     \
        return std::unexpected(variable.error())

std::expected<PSPDevice, Failure> readDevice(const QJsonValue& json, const QString& where)
{
    PSP_TRY(object, asObject(json, where));
    PSP_TRY(id, requiredString(*object, "id", where));
    PSP_TRY(name, requiredString(*object, "name", where));
    PSP_TRY(tokenHash, requiredString(*object, "tokenHash", where));
    PSP_TRY(expiresAt, requiredDate(*object, "expiresAt", where));
    return PSPDevice{*id, *name, *tokenHash, *expiresAt};
}

std::expected<PSPConversation, Failure> readConversation(const QJsonValue& json, const QString& where)
{
    PSP_TRY(object, asObject(json, where));
    // Every member is read and checked before any is stored, so the first failing member decides
    // the error, in the order listed.
    PSPConversation conversation;
    PSP_TRY(id, requiredString(*object, "id", where));
    PSP_TRY(owner, requiredString(*object, "owner", where));
    PSP_TRY(label, requiredString(*object, "label", where));
    PSP_TRY(route, requiredString(*object, "route", where));
    PSP_TRY(nativeID, optionalString(*object, "nativeID", where));
    PSP_TRY(messages, requiredArray(*object, "messages", where));
    PSP_TRY(activeRun, optionalString(*object, "activeRun", where));
    PSP_TRY(updatedAt, optionalDate(*object, "updatedAt", where));
    conversation.id = *id;
    conversation.owner = *owner;
    conversation.label = *label;
    conversation.route = *route;
    conversation.nativeID = *nativeID;
    conversation.activeRun = *activeRun;
    conversation.updatedAt = *updatedAt;
    conversation.messages.reserve(messages->size());
    for (qsizetype i = 0; i < messages->size(); ++i) {
        // Problems inside a message are reported with its index, e.g. `conversation "c1" message
        // 2: "text" is not a string`.
        const QString at = QStringLiteral("%1 message %2").arg(where).arg(i);
        PSP_TRY(message, asObject(messages->at(i), at));
        PSP_TRY(role, requiredString(*message, "role", at));
        PSP_TRY(text, requiredString(*message, "text", at));
        conversation.messages.append(PSPMessage{*role, *text});
    }
    return conversation;
}

std::expected<PSPRun, Failure> readRun(const QJsonValue& json, const QString& where)
{
    PSP_TRY(object, asObject(json, where));
    PSPRun run;
    PSP_TRY(id, requiredString(*object, "id", where));
    PSP_TRY(conversation, requiredString(*object, "conversation", where));
    PSP_TRY(owner, requiredString(*object, "owner", where));
    PSP_TRY(requestID, requiredString(*object, "requestID", where));
    PSP_TRY(prompt, requiredString(*object, "prompt", where));
    PSP_TRY(state, requiredString(*object, "state", where));
    PSP_TRY(cancelRequested, requiredBool(*object, "cancelRequested", where));
    PSP_TRY(events, requiredArray(*object, "events", where));
    PSP_TRY(lastSeq, requiredInteger(*object, "lastSeq", where));
    PSP_TRY(output, requiredString(*object, "output", where));
    PSP_TRY(endedAt, optionalDate(*object, "endedAt", where));
    run.id = *id;
    run.conversation = *conversation;
    run.owner = *owner;
    run.requestID = *requestID;
    run.prompt = *prompt;
    run.state = *state;
    run.cancelRequested = *cancelRequested;
    run.lastSeq = *lastSeq;
    run.output = *output;
    run.endedAt = *endedAt;
    run.events.reserve(events->size());
    for (qsizetype i = 0; i < events->size(); ++i) {
        // Events are read in array order and stored as they are; their `seq` values are not
        // compared with `lastSeq` or with each other.
        const QString at = QStringLiteral("%1 event %2").arg(where).arg(i);
        PSP_TRY(event, asObject(events->at(i), at));
        PSP_TRY(seq, requiredInteger(*event, "seq", at));
        PSP_TRY(kind, requiredString(*event, "kind", at));
        PSP_TRY(text, requiredString(*event, "text", at));
        run.events.append(PSPEvent{*seq, *kind, *text});
    }
    return run;
}

template <typename Record, typename Reader>
std::expected<QHash<QString, Record>, Failure> readTable(const Object& table, const QString& name, Reader read)
{
    // Records are keyed by the JSON object's key, not by their own `id` member, and the two are
    // not compared.
    QHash<QString, Record> records;
    records.reserve(table.size());
    for (auto it = table.begin(); it != table.end(); ++it) {
        // The first record that fails ends the read, reported as e.g. `device "abc": "tokenHash"
        // is missing`.
        auto record = read(it.value(), QStringLiteral("%1 \"%2\"").arg(name, it.key()));
        if (!record)
            return std::unexpected(record.error());
        records.insert(it.key(), std::move(*record));
    }
    return records;
}

// The text of one record, in a buffer of its own size.
template <typename Record>
QByteArray recordText(const Record& record, void (*write)(Writer&, const Record&))
{
    QByteArray json;
    Writer w(json, 256);
    write(w, record);
    w.finish();
    // Cached texts live across saves, so extra room is trimmed. For example, a 100-byte record in
    // the 256-byte start buffer has 256 > 100 + 25 + 64, so the buffer is squeezed.
    if (json.capacity() > json.size() + json.size() / 4 + 64)
        json.squeeze();
    return json;
}

} // namespace

namespace PSPStateFile {

QByteArray encode(const PSPState& state)
{
    // A fresh encoder each call means nothing is cached between calls; the result is copied out of
    // the encoder before it is destroyed.
    PSPStateEncoder encoder;
    return encoder.encode(state);
}

std::expected<PSPState, QString> decode(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Parse errors are reported with Qt's description and no record context.
    if (error.error != QJsonParseError::NoError)
        return std::unexpected(QStringLiteral("not JSON: %1").arg(error.errorString()));
    if (!document.isObject())
        return std::unexpected(QStringLiteral("not a JSON object"));
    const QJsonObject root = document.object();
    const QString top = QStringLiteral("state");

    auto fail = [](const Failure& failure) { return std::unexpected(failure.text); };

    // All four tables must be present as objects before any record is read; the first missing one,
    // checked in this order, is reported.
    auto devices = requiredObject(root, "devices", top);
    if (!devices)
        return fail(devices.error());
    auto conversations = requiredObject(root, "conversations", top);
    if (!conversations)
        return fail(conversations.error());
    auto runs = requiredObject(root, "runs", top);
    if (!runs)
        return fail(runs.error());
    auto creations = requiredObject(root, "creations", top);
    if (!creations)
        return fail(creations.error());

    PSPState state;
    // Tables are read in the order devices, conversations, runs, so an error in devices hides any
    // error in the later tables.
    auto deviceTable = readTable<PSPDevice>(*devices, QStringLiteral("device"), readDevice);
    if (!deviceTable)
        return fail(deviceTable.error());
    auto conversationTable = readTable<PSPConversation>(*conversations, QStringLiteral("conversation"), readConversation);
    if (!conversationTable)
        return fail(conversationTable.error());
    auto runTable = readTable<PSPRun>(*runs, QStringLiteral("run"), readRun);
    if (!runTable)
        return fail(runTable.error());
    state.devices = std::move(*deviceTable);
    state.conversations = std::move(*conversationTable);
    state.runs = std::move(*runTable);
    state.creations.reserve(creations->size());
    for (auto it = creations->begin(); it != creations->end(); ++it) {
        // Each creation maps a key to a string; any other value type fails the whole decode.
        if (!it.value().isString())
            return std::unexpected(QStringLiteral("creation \"%1\" is not a string").arg(it.key()));
        state.creations.insert(it.key(), it.value().toString());
    }
    return state;
}

} // namespace PSPStateFile

const QByteArray& PSPStateEncoder::encode(const PSPState& state)
{
    // Only a starting size for the buffer, since `Writer` grows it anyway. Devices are counted at
    // 256 bytes each and creations at 128, and each cached record adds its exact text length
    // below.
    qsizetype estimate = 256 + state.devices.size() * 256 + state.creations.size() * 128;
    auto reuse = [&estimate](auto& cache, const QString& id, const auto& record, auto write) {
        auto cached = cache.find(id);
        // A cached text is reused only when the stored record compares equal to the current one;
        // otherwise it is rendered again and replaces the old entry.
        if (cached == cache.end() || !(cached->record == record)) {
            QByteArray json = recordText(record, write);
            if (cached == cache.end())
                cached = cache.insert(id, {record, std::move(json)});
            else
                *cached = {record, std::move(json)};
        }
        // The `* 3 + 8` covers the key written as quoted UTF-8 at up to 3 bytes a unit, plus
        // quotes, colon and comma.
        estimate += cached->json.size() + id.size() * 3 + 8;
    };
    for (auto it = state.conversations.cbegin(); it != state.conversations.cend(); ++it)
        reuse(m_conversations, it.key(), it.value(), &writeConversation);
    for (auto it = state.runs.cbegin(); it != state.runs.cend(); ++it)
        reuse(m_runs, it.key(), it.value(), &writeRun);
    // Forget records that are gone.
    if (m_conversations.size() > state.conversations.size())
        m_conversations.removeIf([&](const auto& entry) { return !state.conversations.contains(entry.key()); });
    if (m_runs.size() > state.runs.size())
        m_runs.removeIf([&](const auto& entry) { return !state.runs.contains(entry.key()); });

    // The text goes into the buffer of the previous call, which keeps its room: a large state is
    // not allocated afresh on every save.
    Writer w(m_text, estimate);
    // `first` is shared by the four table lambdas, so the comma rule runs across the root object's
    // members in the order devices, conversations, runs, creations.
    bool first = true;
    w.raw('{');
    auto table = [&w, &first](const char* name, const auto& records, auto writeRecord) {
        w.key(name, first);
        w.raw('{');
        bool firstEntry = true;
        for (auto it = records.cbegin(); it != records.cend(); ++it) {
            w.key(it.key(), firstEntry);
            writeRecord(it.key(), it.value());
        }
        w.raw('}');
    };
    table("devices", state.devices, [&w](const QString&, const PSPDevice& device) { writeDevice(w, device); });
    // `m_conversations[id]` always finds an entry here, since `reuse` stored one for every id in
    // `state.conversations`.
    table("conversations", state.conversations, [&](const QString& id, const PSPConversation&) { w.raw(m_conversations[id].json); });
    table("runs", state.runs, [&](const QString& id, const PSPRun&) { w.raw(m_runs[id].json); });
    table("creations", state.creations, [&w](const QString&, const QString& conversation) { w.string(conversation); });
    w.raw('}');
    w.finish();
    // A reference into this encoder's buffer, which the next `encode` call overwrites.
    return m_text;
}

} // namespace pindrel
