/*
 * Reads one JSON line of a harness stream with simdjson's on-demand parser, a fast path for the
 * most frequent streamed records that checks every value against the rules QJsonDocument applies.
 * readRecord walks the record once, keeping the few values apply needs as slots that point into
 * the line, and checks all the rest; those slots are decoded only when used. apply then matches
 * one of six shapes (Claude Code deltas and assistant messages, flat text deltas, Pi updates,
 * results, Codex agent messages) and updates the DecodedTurn. A malformed, unusual or other record
 * makes read return false without touching the turn, leaving it to the general readers. The State
 * kept between lines reuses the parser, the scratch buffers and the last decoded part key.
 */
#include "decoding/StreamRecords.h"

#include <QChar>

#include <simdjson.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace pindrel {

namespace od = simdjson::ondemand;

// Callers promise `padding` readable bytes past a line's end; the parser reads that far.
static_assert(StreamRecordReader::padding >= qsizetype(simdjson::SIMDJSON_PADDING));

namespace {

// Deeper records go to the general readers, which apply the JSON parser's own nesting limit.
constexpr int maxDepth = 64;

// The content of a JSON string in the line: from after the opening quote to the closing quote.
struct Span {
    // Both point into the line the parser was given, so a Span is valid only while that line's
    // bytes are.
    const char* begin = nullptr;
    const char* end = nullptr;
    // Set when the content holds any backslash; an escaped Span must be decoded before it is
    // compared, which is why is() answers false for it.
    bool escaped = false;

    std::string_view raw() const { return {begin, size_t(end - begin)}; }
    // The text, when it has no escapes to read first.
    bool is(std::string_view text) const { return !escaped && raw() == text; }
};

// A value of a record that a reader may need: its type, and its text when it is a string.
struct Slot {
    // Set by State::mark and cleared by State::reset, which leaves type and text as they were;
    // read them only through the checks below.
    bool present = false;
    od::json_type type{};
    Span text;

    bool isString() const { return present && type == od::json_type::string; }
    bool isObject() const { return present && type == od::json_type::object; }
    bool isArray() const { return present && type == od::json_type::array; }
};

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only called on a digit already accepted by isHex; OR-ing 0x20 lower-cases a letter, so 'B' and
// 'b' both give 11.
int hexValue(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Only the escapes JSON defines; QJsonDocument rejects a document with any other.
bool escapesAreValid(const Span& span)
{
    // Jumps from backslash to backslash with memchr; the bytes between them need no check.
    const char* at = span.begin;
    while (at < span.end) {
        const void* found = std::memchr(at, '\\', size_t(span.end - at));
        if (!found)
            return true;
        at = static_cast<const char*>(found);
        // A backslash as the last byte has nothing to escape.
        if (at + 1 >= span.end)
            return false;
        switch (at[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            at += 2;
            break;
        case 'u':
            if (span.end - at < 6 || !isHex(at[2]) || !isHex(at[3]) || !isHex(at[4]) || !isHex(at[5]))
                return false;
            at += 6;
            break;
        default:
            return false;
        }
    }
    return true;
}

// Reads the UTF-16 code units of a JSON string's content (valid UTF-8, valid escapes) in pieces, as
// QJsonDocument does: an escaped \uXXXX is that code unit, whether or not it is half of a pair.
class SpanDecoder {
public:
    explicit SpanDecoder(const Span& span) : m_at(span.begin), m_end(span.end) {}

    bool atEnd() const { return m_at >= m_end; }
    const char* position() const { return m_at; }

    // Writes up to `room` (at least 2) code units and returns how many.
    qsizetype read(char16_t* out, qsizetype room)
    {
        qsizetype written = 0;
        const auto* at = reinterpret_cast<const unsigned char*>(m_at);
        const auto* end = reinterpret_cast<const unsigned char*>(m_end);
        // Stops while two units of room remain, so a surrogate pair always fits; with room 2,
        // exactly one character or escape is read, which decodeInto and joinedEquals rely on.
        while (at < end && written + 2 <= room) {
            const unsigned char c = *at;
            if (c < 0x80) {
                if (c != '\\') {
                    out[written++] = c;
                    ++at;
                    continue;
                }
                // Escapes were checked by escapesAreValid, so at[1] is there, and so are the four
                // hex digits after a u.
                switch (at[1]) {
                case 'b': out[written++] = u'\b'; break;
                case 'f': out[written++] = u'\f'; break;
                case 'n': out[written++] = u'\n'; break;
                case 'r': out[written++] = u'\r'; break;
                case 't': out[written++] = u'\t'; break;
                case 'u':
                    out[written++] = char16_t((hexValue(char(at[2])) << 12) | (hexValue(char(at[3])) << 8)
                                              | (hexValue(char(at[4])) << 4) | hexValue(char(at[5])));
                    at += 6;
                    continue;
                default: out[written++] = at[1]; break; // " \ /
                }
                at += 2;
            } else if (c < 0xE0) {
                out[written++] = char16_t(((c & 0x1F) << 6) | (at[1] & 0x3F));
                at += 2;
            } else if (c < 0xF0) {
                out[written++] = char16_t(((c & 0x0F) << 12) | ((at[1] & 0x3F) << 6) | (at[2] & 0x3F));
                at += 3;
            } else {
                // Four bytes give a code point above 0xFFFF, written as a pair: F0 9F 98 80 is
                // U+1F600, written as 0xD83D 0xDE00.
                const char32_t code = ((c & 0x07) << 18) | ((at[1] & 0x3F) << 12) | ((at[2] & 0x3F) << 6) | (at[3] & 0x3F);
                out[written++] = QChar::highSurrogate(code);
                out[written++] = QChar::lowSurrogate(code);
                at += 4;
            }
        }
        m_at = reinterpret_cast<const char*>(at);
        return written;
    }

private:
    const char* m_at;
    const char* m_end;
};

// Where the run of plain ASCII characters (no escape) that starts at `at` ends, eight bytes at a time.
const char* plainRunEnd(const char* at, const char* end)
{
    constexpr quint64 ones = 0x0101010101010101ull;
    constexpr quint64 highBits = 0x8080808080808080ull;
    while (end - at >= 8) {
        quint64 word;
        std::memcpy(&word, at, sizeof word);
        // Bytes equal to a backslash become zero here.
        const quint64 backslash = word ^ (ones * '\\');
        // Nonzero when some byte of the word is zero after the XOR (a backslash) or has its high
        // bit set (not ASCII); the test only says whether, and the byte loop below finds exactly
        // where.
        if ((word | ((backslash - ones) & ~backslash)) & highBits)
            break;
        at += 8;
    }
    while (at < end && static_cast<unsigned char>(*at) < 0x80 && *at != '\\')
        ++at;
    return at;
}

void decodeInto(const Span& span, std::u16string& out)
{
    // Never more code units than bytes; room for a pair at the end, which read() asks for.
    out.resize_and_overwrite(size_t(span.end - span.begin) + 2, [&](char16_t* units, size_t) {
        size_t size = 0;
        const char* at = span.begin;
        while (at < span.end) {
            // Plain ASCII is copied unit for unit; the decoder handles only one escape or
            // multi-byte character at a time.
            for (const char* plainEnd = plainRunEnd(at, span.end); at < plainEnd; ++at)
                units[size++] = char16_t(static_cast<unsigned char>(*at));
            if (at < span.end) {
                SpanDecoder decoder(Span{at, span.end, true});
                size += size_t(decoder.read(units + size, 2));
                at = decoder.position();
            }
        }
        return size;
    });
}

QString decoded(const Span& span)
{
    std::u16string text;
    decodeInto(span, text);
    return QString(reinterpret_cast<const QChar*>(text.data()), qsizetype(text.size()));
}

// Whether the strings `spans`, joined, read as `text`; without building the joined text.
bool joinedEquals(const std::vector<Span>& spans, QStringView text)
{
    // Walks the spans in step with text, decoding as it goes, and stops at the first unit that
    // differs or that would run past the end of text.
    qsizetype at = 0;
    for (const Span& span : spans) {
        const char* from = span.begin;
        while (from < span.end) {
            const char* plainEnd = plainRunEnd(from, span.end);
            if (plainEnd > from) {
                const qsizetype count = plainEnd - from;
                // A plain run compares byte for byte, as Latin-1, against the same number of
                // units.
                if (count > text.size() - at || QLatin1StringView(from, count) != text.sliced(at, count))
                    return false;
                at += count;
                from = plainEnd;
                continue;
            }
            // One escape or one character of several bytes.
            char16_t units[2];
            SpanDecoder decoder(Span{from, span.end, true});
            const qsizetype count = decoder.read(units, 2);
            if (count > text.size() - at || QStringView(units, count) != text.sliced(at, count))
                return false;
            at += count;
            from = decoder.position();
        }
    }
    // All of text must be used up: spans reading "ab" and "c" match "abc" but not "abcd".
    return at == text.size();
}

// Whether any byte is below 0x20, eight bytes at a time.
bool hasControlCharacter(const char* data, qsizetype size)
{
    constexpr quint64 ones = 0x0101010101010101ull;
    constexpr quint64 highBits = 0x8080808080808080ull;
    qsizetype at = 0;
    for (; at + 8 <= size; at += 8) {
        quint64 word;
        std::memcpy(&word, data + at, sizeof word);
        // Nonzero exactly when some byte is below 0x20; the check covers the whole line, so a raw
        // tab between tokens also declines the line.
        if ((word - ones * 0x20) & ~word & highBits)
            return true;
    }
    for (; at < size; ++at) {
        if (static_cast<unsigned char>(data[at]) < 0x20)
            return true;
    }
    return false;
}

// A key compared with a name, in line: keys are short and most records have few.
template <size_t size>
bool is(std::string_view key, const char (&name)[size])
{
    // size counts the literal's terminating NUL: "type" is a char[5], so four bytes are compared.
    return key.size() == size - 1 && std::memcmp(key.data(), name, size - 1) == 0;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trimmedToken(od::value& value)
{
    // The raw token may reach up to the next token, whitespace included; trimming leaves just the
    // value, so the quote, true, false and null checks see it alone.
    std::string_view token = value.raw_json_token();
    while (!token.empty() && isSpace(token.back()))
        token.remove_suffix(1);
    return token;
}

// A number in a form whose value QJsonDocument reads exactly as written: at most 17 significant digits
// and a modest exponent, so that no reading overflows, underflows or loses an integer.
bool isPlainNumber(std::string_view token)
{
    size_t at = 0;
    const size_t size = token.size();
    auto digits = [&] {
        const size_t start = at;
        while (at < size && token[at] >= '0' && token[at] <= '9')
            ++at;
        return at - start;
    };
    if (at < size && token[at] == '-')
        ++at;
    if (at >= size)
        return false;
    size_t significant = 0;
    // A leading zero stands alone: in "01" the scan stops after the 0, and the final check fails.
    if (token[at] == '0') {
        ++at;
        significant = 1;
    } else {
        significant = digits();
        if (significant == 0)
            return false;
    }
    if (at < size && token[at] == '.') {
        ++at;
        const size_t fraction = digits();
        if (fraction == 0)
            return false;
        // Digits on both sides of the point count, leading zeros included, so "0.001" has four.
        significant += fraction;
    }
    if (at < size && (token[at] == 'e' || token[at] == 'E')) {
        ++at;
        if (at < size && (token[at] == '+' || token[at] == '-'))
            ++at;
        const size_t exponent = digits();
        // One or two exponent digits only: "1e99" passes and "1e100" does not.
        if (exponent == 0 || exponent > 2)
            return false;
    }
    // Seventeen digits pass and eighteen do not: "12345678901234567" is plain,
    // "123456789012345678" is not.
    return at == size && significant <= 17;
}

// MARK: - Reading a line

// What the readers may need of one record.
struct RecordFields {
    // Set by State::fail; once it is set, forEachField and forEachElement report failure even when
    // every visit returned true.
    bool failed = false;
    Slot type;
    Slot session[5]; // sessionID, session_id, sessionId, thread_id, conversation_id: the first string wins
    // Only the literal token true sets it; the value is still checked like any other.
    bool isErrorTrue = false;
    Slot error;
    Slot event, eventType, eventDelta, deltaType, deltaText, deltaThinking;
    Slot abandonedBlocks;
    Slot message, messageRole, messageID, messageStopReason, messageContent;
    Slot item, itemType, itemID, itemText;
    Slot part;
    Slot text, delta, partID;
    Slot piEvent, piEventType, piEventDelta;
    Slot result, status, permissionDenials;
    // Set when permission_denials is an array with at least one element.
    bool deniedPermissions = false;
};

} // namespace

// Derives from RecordFields so that mark can tell its slots, by address, from those held in
// blocks.
struct StreamRecordReader::State : RecordFields {
    od::parser parser;
    struct Block {
        od::json_type kind{};
        Slot type;
        Slot text;
    };
    // One entry per element of a message's array content, in order, whether the element is an
    // object or not.
    std::vector<Block> blocks;

    std::u16string scratch;
    std::vector<Span> spans;
    // The last message key read, as written and as text: deltas name the same one over and over.
    std::string lastKeyRaw;
    QString lastKey;

    // The slots of the record fields taken by the current record, to clear for the next one.
    std::vector<Slot*> taken;

    // Only slots inside RecordFields are remembered; slots in blocks are not, since blocks may
    // reallocate and reset clears the vector whole.
    void mark(Slot& slot)
    {
        slot.present = true;
        const auto* at = reinterpret_cast<const char*>(&slot);
        const auto* fields = reinterpret_cast<const char*>(static_cast<RecordFields*>(this));
        if (at >= fields && at < fields + sizeof(RecordFields))
            taken.push_back(&slot);
    }

    // Clears only the present flag of the slots the last record took; a slot's stale type and text
    // are never read, since every reader checks present first.
    void reset()
    {
        for (Slot* slot : taken)
            slot->present = false;
        taken.clear();
        failed = false;
        isErrorTrue = false;
        deniedPermissions = false;
        blocks.clear();
    }

    // Returns false, so that a reader can end with return fail() or with || fail().
    bool fail()
    {
        failed = true;
        return false;
    }

    // Every value is consumed through a getter: a value left to the parser to skip is not checked
    // (a string followed by a colon passes for a key).
    bool readString(od::value& value, Span& out)
    {
        // A string token must be quoted at both ends; get_raw_json_string consumes the value so
        // the parser moves past it.
        const std::string_view token = trimmedToken(value);
        od::raw_json_string consumed;
        if (token.size() < 2 || token.front() != '"' || token.back() != '"' || value.get_raw_json_string().get(consumed))
            return fail();
        // The span leaves out both quotes: for "ab" it covers the two letters.
        out.begin = token.data() + 1;
        out.end = token.data() + token.size() - 1;
        out.escaped = std::memchr(out.begin, '\\', size_t(out.end - out.begin)) != nullptr;
        // Without a backslash nothing needs checking; with one, any invalid escape fails the
        // record.
        return !out.escaped || escapesAreValid(out) || fail();
    }

    // Reads any value to its end, checking it.
    bool check(od::value& value, int depth)
    {
        od::json_type kind;
        if (value.type().get(kind))
            return fail();
        switch (kind) {
        case od::json_type::object:
            // Nested values go one level deeper; forEachField and forEachElement fail once they
            // reach maxDepth.
            return forEachField(value, depth, [&](std::string_view, od::value& field) { return check(field, depth + 1); });
        case od::json_type::array:
            return forEachElement(value, depth, [&](od::value& element) { return check(element, depth + 1); });
        case od::json_type::string: {
            Span ignored;
            return readString(value, ignored);
        }
        case od::json_type::number: {
            double number;
            // A number must have a plain form and also parse as a double, so that the general
            // readers would read the same value.
            return (isPlainNumber(trimmedToken(value)) && !value.get_double().get(number)) || fail();
        }
        case od::json_type::boolean: {
            const std::string_view token = trimmedToken(value);
            bool flag;
            // The token must be exactly the literal, not merely something the parser accepts as a
            // boolean.
            return ((token == "true" || token == "false") && !value.get_bool().get(flag)) || fail();
        }
        case od::json_type::null: {
            bool null = false;
            return (trimmedToken(value) == "null" && !value.is_null().get(null) && null) || fail();
        }
        }
        return fail();
    }

    // Reads a value into `slot`: its type, and its text when it is a string; a second value for the
    // same slot fails (which of two equal keys counts is the JSON parser's business). Objects and
    // arrays are checked through; use the readers below to look into them.
    bool capture(Slot& slot, od::value& value, int depth)
    {
        // A key given twice at the same place in one record fails the record.
        if (slot.present)
            return fail();
        // Marked before the type is read, so that reset clears it even when the read fails.
        mark(slot);
        if (value.type().get(slot.type))
            return fail();
        if (slot.type == od::json_type::string)
            return readString(value, slot.text);
        return check(value, depth);
    }

    template <typename Visit>
    bool forEachField(od::value& value, int depth, Visit&& visit)
    {
        // Depth is 0 for the record and grows by one per level; an object or array reached at
        // depth 64 fails the record.
        if (depth >= maxDepth)
            return fail();
        od::object object;
        if (value.get_object().get(object))
            return fail();
        for (auto result : object) {
            od::field field;
            if (std::move(result).get(field))
                return fail();
            // A key with escapes may stand for any name: leave the record to the general readers.
            const char* key = field.key().raw();
            const char* end = key;
            while (*end != '"' && *end != '\\')
                ++end;
            if (*end == '\\')
                return fail();
            if (!visit(std::string_view(key, size_t(end - key)), field.value()))
                return false;
        }
        return !failed;
    }

    template <typename Visit>
    bool forEachElement(od::value& value, int depth, Visit&& visit)
    {
        if (depth >= maxDepth)
            return fail();
        od::array array;
        if (value.get_array().get(array))
            return fail();
        for (auto result : array) {
            od::value element;
            if (std::move(result).get(element))
                return fail();
            if (!visit(element))
                return false;
        }
        return !failed;
    }

    // Captures `slot`; when the value is an object, reads its fields with `fields` instead of checking.
    template <typename Fields>
    bool captureObject(Slot& slot, od::value& value, int depth, Fields&& fields)
    {
        if (slot.present)
            return fail();
        mark(slot);
        if (value.type().get(slot.type))
            return fail();
        // A string keeps its text, and any other value that is not an object is checked through.
        if (slot.type != od::json_type::object)
            return slot.type == od::json_type::string ? readString(value, slot.text) : check(value, depth);
        return forEachField(value, depth, [&](std::string_view key, od::value& field) { return fields(key, field, depth + 1); });
    }

    bool readRecord(od::value& root)
    {
        // Each top-level field lands in its slot or is checked; the nested readers capture only
        // the fields apply uses.
        return forEachField(root, 0, [&](std::string_view key, od::value& value) -> bool {
            constexpr int depth = 1;
            if (is(key, "type"))
                return capture(type, value, depth);
            if (is(key, "sessionID"))
                return capture(session[0], value, depth);
            if (is(key, "session_id"))
                return capture(session[1], value, depth);
            if (is(key, "sessionId"))
                return capture(session[2], value, depth);
            if (is(key, "thread_id"))
                return capture(session[3], value, depth);
            if (is(key, "conversation_id"))
                return capture(session[4], value, depth);
            if (is(key, "is_error")) {
                if (trimmedToken(value) == "true")
                    isErrorTrue = true;
                return check(value, depth);
            }
            if (is(key, "error"))
                return capture(error, value, depth);
            if (is(key, "event"))
                return captureObject(event, value, depth, [&](std::string_view name, od::value& field, int at) -> bool {
                    if (is(name, "type"))
                        return capture(eventType, field, at);
                    if (is(name, "delta"))
                        return captureObject(eventDelta, field, at, [&](std::string_view inner, od::value& v, int in) -> bool {
                            if (is(inner, "type"))
                                return capture(deltaType, v, in);
                            if (is(inner, "text"))
                                return capture(deltaText, v, in);
                            if (is(inner, "thinking"))
                                return capture(deltaThinking, v, in);
                            return check(v, in);
                        });
                    return check(field, at);
                });
            if (is(key, "abandoned_blocks"))
                return capture(abandonedBlocks, value, depth);
            if (is(key, "message"))
                return captureObject(message, value, depth, [&](std::string_view name, od::value& field, int at) -> bool {
                    if (is(name, "role"))
                        return capture(messageRole, field, at);
                    if (is(name, "id"))
                        return capture(messageID, field, at);
                    if (is(name, "stopReason"))
                        return capture(messageStopReason, field, at);
                    if (is(name, "content"))
                        return readContent(field, at);
                    return check(field, at);
                });
            if (is(key, "item"))
                return captureObject(item, value, depth, [&](std::string_view name, od::value& field, int at) -> bool {
                    if (is(name, "type"))
                        return capture(itemType, field, at);
                    if (is(name, "id"))
                        return capture(itemID, field, at);
                    if (is(name, "text"))
                        return capture(itemText, field, at);
                    return check(field, at);
                });
            // A part is checked through but not read; apply declines most shapes when one is
            // present.
            if (is(key, "part"))
                return capture(part, value, depth);
            if (is(key, "text"))
                return capture(text, value, depth);
            if (is(key, "delta"))
                return capture(delta, value, depth);
            if (is(key, "part_id"))
                return capture(partID, value, depth);
            if (is(key, "assistantMessageEvent"))
                return captureObject(piEvent, value, depth, [&](std::string_view name, od::value& field, int at) -> bool {
                    if (is(name, "type"))
                        return capture(piEventType, field, at);
                    if (is(name, "delta"))
                        return capture(piEventDelta, field, at);
                    return check(field, at);
                });
            if (is(key, "result"))
                return capture(result, value, depth);
            if (is(key, "status"))
                return capture(status, value, depth);
            // Read by hand instead of with capture, to note whether the array has any element.
            if (is(key, "permission_denials")) {
                if (permissionDenials.present)
                    return fail();
                mark(permissionDenials);
                if (value.type().get(permissionDenials.type))
                    return fail();
                if (permissionDenials.type != od::json_type::array)
                    return check(value, depth);
                return forEachElement(value, depth, [&](od::value& element) {
                    deniedPermissions = true;
                    return check(element, depth + 1);
                });
            }
            return check(value, depth);
        });
    }

    // A message's content: for a list of blocks, each block's type and text.
    bool readContent(od::value& value, int depth)
    {
        if (messageContent.present)
            return fail();
        mark(messageContent);
        if (value.type().get(messageContent.type))
            return fail();
        if (messageContent.type != od::json_type::array)
            return messageContent.type == od::json_type::string ? readString(value, messageContent.text) : check(value, depth);
        return forEachElement(value, depth, [&](od::value& element) -> bool {
            // Every element appends a block, object or not, so that apply can tell whether the
            // content is a list of blocks.
            Block& block = blocks.emplace_back();
            if (element.type().get(block.kind))
                return fail();
            if (block.kind != od::json_type::object)
                return check(element, depth + 1);
            return forEachField(element, depth + 1, [&](std::string_view name, od::value& field) -> bool {
                if (is(name, "type"))
                    return capture(block.type, field, depth + 2);
                if (is(name, "text"))
                    return capture(block.text, field, depth + 2);
                return check(field, depth + 2);
            });
        });
    }

    // Deltas name the same part over and over, so the key is decoded again only when its raw bytes
    // change; the reference stays valid until the next call.
    const QString& cachedKey(const Span& span)
    {
        if (span.raw() != lastKeyRaw) {
            lastKeyRaw = span.raw();
            lastKey = decoded(span);
        }
        return lastKey;
    }

    // The view points into scratch and holds only until the next call to decodedView.
    QStringView decodedView(const Span& span)
    {
        decodeInto(span, scratch);
        return QStringView(scratch.data(), qsizetype(scratch.size()));
    }

    // Sets the snapshot `spans` (joined) as the answer text of `key`, decoding it only when it changes
    // the stored text.
    void setSnapshot(DecodedTurn& turn, const std::vector<Span>& parts, const QString& key)
    {
        // A repeated snapshot, such as an item.updated with the same text, costs one comparison
        // and no decoding.
        if (const auto stored = turn.messageText(key); stored && joinedEquals(parts, *stored))
            return;
        QString joined;
        // Each span is decoded on its own and then joined, which matches what joinedEquals
        // compares.
        for (const Span& span : parts)
            joined += decoded(span);
        turn.setText(joined, false, key);
    }

    bool apply(DecodedTurn& turn);
};

StreamRecordReader::StreamRecordReader() : d(std::make_unique<State>()) {}

StreamRecordReader::~StreamRecordReader() = default;

bool StreamRecordReader::read(DecodedTurn& turn, const char* data, qsizetype size, qsizetype capacity)
{
    // A line needs at least one byte, and padding readable bytes past its end within capacity: a
    // 100-byte line needs a capacity of at least 100 + padding.
    if (size <= 0 || capacity < size + padding)
        return false;
    // QJsonDocument and simdjson part ways on control characters inside strings; such lines are rare.
    if (hasControlCharacter(data, size))
        return false;
    State& state = *d;
    // The previous line's slots are cleared first, since a read that failed midway leaves them
    // marked.
    state.reset();
    od::document document;
    // The padded view lets simdjson read past the line's end without copying the line.
    if (state.parser.iterate(simdjson::padded_string_view(data, size_t(size), size_t(capacity))).get(document))
        return false;
    od::value root;
    if (document.get_value().get(root))
        return false;
    od::json_type kind;
    // Only an object record is read here; an array, a string or any other value declines the line.
    if (root.type().get(kind) || kind != od::json_type::object)
        return false;
    if (!state.readRecord(root))
        return false;
    // Nothing may follow the record.
    if (document.current_location().error() != simdjson::OUT_OF_BOUNDS)
        return false;
    const bool applied = state.apply(turn);
    // A very long line leaves the parser with buffers of its size; let them go.
    if (state.parser.capacity() > (4u << 20))
        state.parser = od::parser();
    return applied;
}

// MARK: - The records

bool StreamRecordReader::State::apply(DecodedTurn& turn)
{
    // The kind is compared as raw bytes, so an escaped type declines the record.
    if (!type.isString() || type.text.escaped)
        return false;
    // Failures and their texts, the harnesses whose records take other ways, and the shapes that need
    // the general readers.
    if (isErrorTrue || error.isString() || turn.harness() == HarnessKind::ollama || turn.harness() == HarnessKind::agy)
        return false;
    const std::string_view kind = type.text.raw();
    // A Codex record with an item object declines every shape except the item events.
    const bool codexItem = turn.harness() == HarnessKind::codex && item.isObject();

    enum class Shape { claudeDelta, textDelta, piUpdate, claudeAssistant, result, codexMessage } shape;
    if (kind == "stream_event") {
        if (abandonedBlocks.present || !event.isObject())
            return false;
        // Message starts and content block starts decline, and so do escaped event types, which a
        // raw comparison cannot read.
        if (eventType.isString() && (eventType.text.escaped || eventType.text.is("message_start") || eventType.text.is("content_block_start")))
            return false;
        if (deltaType.isString() && deltaType.text.escaped)
            return false;
        shape = Shape::claudeDelta;
    } else if (kind == "text_delta") {
        // A flat text delta that has a message, a Codex item or a part declines; those records
        // belong to other readers.
        if (message.isObject() || codexItem || part.present)
            return false;
        shape = Shape::textDelta;
    } else if (kind == "message_update") {
        if (!piEvent.isObject() || codexItem || part.present)
            return false;
        if (piEventType.isString() && piEventType.text.escaped)
            return false;
        shape = Shape::piUpdate;
    } else if (kind == "assistant") {
        if (!message.isObject() || codexItem || part.present)
            return false;
        // A thinking, reasoning or tool_use block, or an escaped block type, among the leading
        // object blocks declines the record.
        for (const Block& block : blocks) {
            if (block.kind != od::json_type::object)
                break; // not a block list: the content is not read at all
            if (block.type.isString() && (block.type.text.escaped || block.type.text.is("thinking") || block.type.text.is("reasoning")
                                          || block.type.text.is("tool_use")))
                return false;
        }
        shape = Shape::claudeAssistant;
    } else if (kind == "result") {
        // A result that has a message, a Codex item, a part, a string status or any denied
        // permission declines.
        if (message.isObject() || codexItem || part.present || status.isString() || deniedPermissions)
            return false;
        shape = Shape::result;
    } else if (kind == "item.started" || kind == "item.updated" || kind == "item.completed") {
        if (turn.harness() != HarnessKind::codex || !item.isObject() || message.isObject() || part.present)
            return false;
        // Only agent messages are read here; every other item type declines.
        if (!itemType.isString() || !itemType.text.is("agent_message"))
            return false;
        shape = Shape::codexMessage;
    } else {
        return false;
    }
    // A message's failed stop is the general readers' business.
    if (message.isObject() && messageStopReason.isString()
        && (messageStopReason.text.escaped || messageStopReason.text.is("error") || messageStopReason.text.is("aborted")))
        return false;

    // From here on, apply always returns true; every decline above has left the turn untouched.
    turn.reportActivity();
    // The first string among the session fields, in the order RecordFields lists them, is the one
    // remembered.
    for (const Slot& candidate : session) {
        if (candidate.isString()) {
            turn.rememberSessionID(decodedView(candidate.text));
            break;
        }
    }

    switch (shape) {
    case Shape::claudeDelta:
        // Only text and thinking deltas of a content block change the turn's text; other events,
        // such as a block stop, still count as handled.
        if (eventType.isString() && eventType.text.is("content_block_delta") && eventDelta.isObject() && deltaType.isString()) {
            if (deltaType.text.is("text_delta") && deltaText.isString())
                turn.setText(decodedView(deltaText.text), true);
            else if (deltaType.text.is("thinking_delta") && deltaThinking.isString())
                turn.setReasoning(decodedView(deltaThinking.text), true);
        }
        break;
    case Shape::textDelta: {
        // The top-level text wins over delta when both are strings.
        const Slot& source = text.isString() ? text : delta;
        if (source.isString()) {
            std::optional<QString> key;
            // A part_id keys the delta to its part; without one, the key is nullopt.
            if (partID.isString())
                key = cachedKey(partID.text);
            turn.setText(decodedView(source.text), true, key);
        }
        break;
    }
    case Shape::piUpdate:
        // Mirrors the message_update branch of readPiRecord.
        if (piEventType.isString()) {
            if (piEventType.text.is("text_delta") && piEventDelta.isString())
                turn.setText(decodedView(piEventDelta.text), true);
            else if (piEventType.text.is("thinking_delta") && piEventDelta.isString())
                turn.setReasoning(decodedView(piEventDelta.text), true);
            else if (piEventType.text.is("toolcall_start"))
                turn.setPhase(QStringLiteral("Preparing tool"));
        }
        break;
    case Shape::claudeAssistant: {
        // The message id becomes the current message before its text is stored under it.
        if (messageID.isString())
            turn.setCurrentMessage(decoded(messageID.text));
        // The content must be an array whose elements are all objects; an empty array qualifies
        // and stores nothing.
        bool blockList = messageContent.isArray();
        for (const Block& block : blocks)
            blockList = blockList && block.kind == od::json_type::object;
        if (!blockList)
            break;
        spans.clear();
        // Stays true unless some text block has text, so blocks [{"type":"text","text":""}] leave
        // the stored text as it was.
        bool empty = true;
        for (const Block& block : blocks) {
            if (block.type.isString() && block.type.text.is("text") && block.text.isString()) {
                spans.push_back(block.text.text);
                empty = empty && block.text.text.begin == block.text.text.end;
            }
        }
        if (!empty)
            setSnapshot(turn, spans, turn.currentMessage());
        break;
    }
    case Shape::result: {
        // After an error, the result's text is not taken as the answer.
        if (turn.error())
            break;
        // A string result wins over the top-level text.
        const Slot& source = result.isString() ? result : text;
        if (!source.isString())
            break;
        spans.assign(1, source.text);
        // Compared against the whole text of the turn; only a different text replaces it, as one
        // snapshot.
        if (!joinedEquals(spans, turn.textView()))
            turn.setText(decoded(source.text), false);
        break;
    }
    case Shape::codexMessage: {
        // Without an item id, the text goes under the current message.
        const QString key = itemID.isString() ? decoded(itemID.text) : turn.currentMessage();
        if (itemText.isString()) {
            spans.assign(1, itemText.text);
            setSnapshot(turn, spans, key);
        }
        break;
    }
    }
    return true;
}

} // namespace pindrel
