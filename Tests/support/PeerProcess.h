#pragma once

#include "platform/Subprocess.h"

#include <memory>

namespace pindrel::test {

// A test peer (a small server of ours run by node) that names its address,
// "http://127.0.0.1:<port>", on the first line of its standard output.
struct PeerProcess {
    std::unique_ptr<Subprocess> process;
    int port = 0; // 0 when it did not start or named no port

    // Starts the peer and reads its first line.
    static PeerProcess start(SubprocessSpec spec);
    // Asks the peer to stop (SIGTERM) and waits for it.
    void stop();
};

} // namespace pindrel::test
