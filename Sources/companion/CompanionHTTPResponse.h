#pragma once

#include "companion/CompanionChunkStream.h"
#include "companion/CompanionHTTPRequest.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace pindrel {

// One answer to a CompanionHTTPRequest, whatever carries it back. A plain value, copied freely.
//
// Without `bodyChunks` the answer is complete in `body`. With it the body is the concatenation of
// the stream's chunks, and transports send the chunks instead of `body` (status and headers first,
// then each chunk as it comes); a stream that ends with a failure means the body ended abnormally,
// and what a transport does then is its own rule. Copies of a response share its stream, which is
// read once, by the transport that sends the answer; the last holder drives it to its end or
// abandons it (dropping every copy unsent abandons it too, which stops the producer).
struct CompanionHTTPResponse {
    int status = 200;
    CompanionHTTPHeaders headers;
    QString body;
    std::optional<CompanionChunkStream> bodyChunks;

    // The one way JSON answers are built: `value` (any JSON value, a bare string, number, boolean or
    // null included) written by jsonText(), with exactly the headers "Content-Type":
    // "application/json" and "Cache-Control": "no-store", and no stream. Never fails; the status is
    // taken as given.
    static CompanionHTTPResponse json(int status, const QJsonValue& value);
    static CompanionHTTPResponse json(const QJsonValue& value) { return json(200, value); }

    // The JSON text of the companion surfaces: compact, keys in no promised order, a top-level
    // fragment allowed, every "/" written as "\/". A value JSON cannot represent (an undefined value,
    // a non-finite number, a string with an unpaired surrogate) gives "{}" instead.
    static QByteArray jsonText(const QJsonValue& value);
};

} // namespace pindrel
