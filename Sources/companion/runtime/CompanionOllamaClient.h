#pragma once

#include "companion/CompanionHTTPResponse.h"
#include "companion/runtime/CompanionExecutionError.h"
#include "platform/Cancellation.h"

#include <QByteArray>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <expected>
#include <memory>

namespace pindrel {

class SerialQueue;

// The companion runtime's HTTP client of the local Ollama server: its model tags, and the forwarding
// of a client's request body to one of its OpenAI-compatible endpoints with the answer relayed as it
// comes. Network objects live on a queue of the client's own; callers block on their own thread.
// Thread-safe.
class CompanionOllamaClient {
public:
    struct Limits {
        // The whole tags request, connection included.
        std::chrono::milliseconds tagsTimeLimit{2'000};
        // The longest silence of a forwarded exchange.
        std::chrono::milliseconds forwardIdleLimit{1'800'000};
        // The largest buffered answer body, and the longest line of a streamed one (before its line
        // feed), in bytes.
        qint64 bufferedBodyLimit = 16 * 1024 * 1024;
        qint64 streamLineLimit = 8 * 1024 * 1024;
        // How much of a streamed answer waits for a slow consumer before reading from the server
        // pauses (UTF-16 code units), and how much the network layer reads ahead of us (bytes).
        qsizetype streamHighWater = 1024 * 1024;
        qint64 readAhead = 256 * 1024;
    };

    explicit CompanionOllamaClient(QUrl baseURL);
    CompanionOllamaClient(QUrl baseURL, Limits limits);
    ~CompanionOllamaClient();
    CompanionOllamaClient(const CompanionOllamaClient&) = delete;
    CompanionOllamaClient& operator=(const CompanionOllamaClient&) = delete;

    const QUrl& baseURL() const { return m_baseURL; }

    // GET "api/tags": the text "name" of every object in the answer's "models" list, in the server's
    // order. Only a 200 answer whose body is a JSON object counts; every failure (no server, a time-out,
    // another status, an unreadable body) gives an empty list.
    QStringList modelNames() const;

    // POSTs `body` (JSON) to `endpoint` below the base address with only "Content-Type:
    // application/json", and blocks until the answer's head has arrived, or for a buffered answer its
    // whole body. The answer keeps Ollama's status and has exactly the headers "Content-Type" (Ollama's
    // own, "application/json" when it sent none) and "Cache-Control": "no-store".
    // - An answer of type "text/event-stream" is returned at once as a stream whose chunks are its
    //   lines, each with its line feed (a last line without one comes last as it is). A line longer
    //   than the line limit ends the stream with "stream_frame_too_large", a broken connection with
    //   "upstream_read_failed". While the consumer lags by the high-water mark, reading pauses, so the
    //   server is slowed instead of the memory growing; abandoning the stream closes the connection.
    // - Any other answer is read whole, up to the body limit (more fails with
    //   invalid("response_too_large")), and decoded as UTF-8 with replacement characters.
    // Fails with a CancellationError when `cancellation` fires before that (the request is aborted),
    // with unavailable() for an answer that is not HTTP, and with the network's own error otherwise.
    std::expected<CompanionHTTPResponse, CompanionFailure> post(const QString& endpoint, const QByteArray& body,
                                                                const CancellationToken& cancellation) const;

    // The base address with `endpoint` appended as a path component.
    QUrl endpointURL(const QString& endpoint) const;

private:
    QUrl m_baseURL;
    Limits m_limits;
    std::shared_ptr<SerialQueue> m_queue;
};

} // namespace pindrel
