#pragma once

#include "decoding/DecodedTurn.h"

#include <QtGlobal>

#include <memory>

namespace pindrel {

// Reads the records that make up nearly all of a long turn's output straight from their JSON text:
// streamed text and reasoning deltas (Claude Code's content block deltas, Codex's and the OpenCode
// transport's text_delta, Pi's message_update) and the closing records that repeat the whole answer
// (Claude Code's "assistant" and "result", Codex's completed agent message).
//
// It reads each key of a record once, compares texts that are only compared without decoding them,
// and never builds a document. It takes a record only when it can give exactly what the general
// readers give for it (HarnessStreamDecoder::consumeRecord over a QJsonObject): the whole line must
// be valid JSON that QJsonDocument reads the same way (valid UTF-8, no control characters, known
// escapes, plain numbers, no key it needs twice, nesting within limits), and the record must have one
// of the shapes above without the keys that would send it to another reader. Anything else is left to
// the general readers, untouched.
class StreamRecordReader {
public:
    // Bytes that must be readable past the end of a line handed to read().
    static constexpr qsizetype padding = 64;

    StreamRecordReader();
    ~StreamRecordReader();
    StreamRecordReader(const StreamRecordReader&) = delete;
    StreamRecordReader& operator=(const StreamRecordReader&) = delete;

    // Reads the line `data[0, size)` into `turn` (including the sign of life every record gives) and
    // returns true, or returns false and changes nothing. `capacity` is how many bytes from `data` on
    // may be read: at least size + padding.
    bool read(DecodedTurn& turn, const char* data, qsizetype size, qsizetype capacity);

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace pindrel
