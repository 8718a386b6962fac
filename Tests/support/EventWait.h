#pragma once

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <functional>
#include <thread>

namespace pindrel::test {

// Serves the calling thread's events until `done` holds, or fails once `limit` has passed (a generous
// limit that only ends a test that would otherwise hang). Between rounds it sleeps briefly rather than
// spinning, so a test that waits long does not take a core from the programs it waits for.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace pindrel::test
