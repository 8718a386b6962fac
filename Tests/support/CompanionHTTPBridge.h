#pragma once

#include "companion/CompanionHTTPRequest.h"
#include "companion/CompanionHTTPResponse.h"

#include <QString>

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace pindrel::test {

// A plain HTTP/1.1 server on 127.0.0.1 (port 0) that hands every request, as a CompanionHTTPRequest,
// to a handler and sends back its CompanionHTTPResponse, so that independent HTTP clients (curl, the
// npm SDKs under node) can talk to the companion's request handling as they would through the relay.
//
// One request per connection ("Connection: close"). The handler runs on the connection's own thread
// and may block. A response with a chunk stream is sent with chunked transfer encoding, each chunk as
// it comes; a stream that fails ends the connection without the closing chunk (the client sees a
// broken body), and a client that closes its connection cancels the stream.
//
// Destroying the bridge stops listening, closes every connection (cancelling their streams) and
// waits for the handlers still running: tests end what a handler waits for first.
class CompanionHTTPBridge {
public:
    using Handler = std::function<CompanionHTTPResponse(const CompanionHTTPRequest&)>;

    explicit CompanionHTTPBridge(Handler handler);
    ~CompanionHTTPBridge();
    CompanionHTTPBridge(const CompanionHTTPBridge&) = delete;
    CompanionHTTPBridge& operator=(const CompanionHTTPBridge&) = delete;

    bool isListening() const { return m_listener >= 0; }
    int port() const { return m_port; }
    // "http://127.0.0.1:<port>"
    QString baseURL() const;

private:
    void acceptLoop();
    void serve(int connection);

    Handler m_handler;
    int m_listener = -1;
    int m_port = 0;
    int m_stopPipe[2] = {-1, -1}; // readable once the bridge stops
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::list<std::thread> m_connections; // guarded by m_mutex
    std::list<int> m_sockets;             // open connection sockets; guarded by m_mutex
    std::thread m_acceptor;
};

} // namespace pindrel::test
