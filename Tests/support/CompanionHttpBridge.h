#pragma once

#include "companion/CompanionHTTPResponse.h"
#include "platform/Cancellation.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class QTcpServer;

namespace pindrel {
class SerialQueue;
}

namespace pindrel::test {

// A small HTTP/1.1 server on a free port of 127.0.0.1 that hands each request, as a
// CompanionHTTPRequest, to a handler (on a thread of its own, since handlers block) and sends back
// the CompanionHTTPResponse it returns: whole with a Content-Length, or, for a streamed answer, its
// chunks in chunked transfer encoding as they come. A stream that ends with a failure is cut off
// without the closing chunk. A client that closes its connection before the answer has ended
// cancels the request's token and abandons the answer's stream. One request per connection.
//
// It lets independently written HTTP clients talk to the companion runtime in tests, standing where
// the relay will stand.
class CompanionHttpBridge {
public:
    using Handler = std::function<CompanionHTTPResponse(const CompanionHTTPRequest&, const CancellationToken&)>;

    explicit CompanionHttpBridge(Handler handler);
    // Closes every connection (cancelling what is still running) and waits for the handlers.
    ~CompanionHttpBridge();

    // "http://127.0.0.1:<port>"
    QString baseURL() const;
    // Requests handed to the handler so far.
    int requests() const;
    // Connections the client closed before their answer had ended.
    int clientClosures() const;
    // Waits (at most `seconds`) until `count` connections were closed early by their clients.
    bool waitForClientClosures(int count, int seconds = 60) const;

    struct State;

private:
    std::shared_ptr<SerialQueue> m_queue;
    QTcpServer* m_server = nullptr;
    std::shared_ptr<State> m_state;
    quint16 m_port = 0;
};

} // namespace pindrel::test
