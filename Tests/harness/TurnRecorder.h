/*
 * Records what a HarnessRunner turn reports through the handlers that events() and completion()
 * return, and lets the test thread wait on it and query it. All state sits behind one mutex. Each
 * handler notifies the condition variable, so outcome() and waitForEvent() wake when something
 * arrives. The handlers capture this, so the recorder must outlive the runner's use of them.
 */
#pragma once

#include "decoding/HarnessEvent.h"
#include "decoding/HarnessToolActivity.h"
#include "harness/HarnessRunner.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace pindrel::test {

using namespace std::chrono_literals;

// What a turn reported: its events, in order, and its one outcome.
class TurnRecorder {
public:
    // Each event is stored as its kind and a payload: the tool name for tool events, the event's
    // string otherwise. Tool events also keep their full activity. An event after completion is
    // still stored and raises the flag.
    HarnessRunner::EventHandler events()
    {
        return [this](const HarnessEvent& event) {
            std::lock_guard lock(m_mutex);
            if (m_completed)
                m_eventAfterCompletion = true;
            m_events.push_back({event.kind(), event.kind() == HarnessEvent::Kind::tool ? event.toolActivity().name : event.string()});
            if (event.kind() == HarnessEvent::Kind::tool)
                m_tools.push_back(event.toolActivity());
            m_changed.notify_all();
        };
    }
    // Counts every call, so a second completion shows in completions(); the latest outcome
    // replaces any earlier one.
    HarnessRunner::Completion completion()
    {
        return [this](HarnessRunOutcome outcome) {
            std::lock_guard lock(m_mutex);
            ++m_completions;
            m_completed = true;
            m_outcome = std::move(outcome);
            m_changed.notify_all();
        };
    }
    // Waits for the outcome (at most 20 s).
    HarnessRunOutcome outcome()
    {
        std::unique_lock lock(m_mutex);
        // The predicate also covers a completion that came before the wait began, as well as
        // spurious wakeups.
        const bool done = m_changed.wait_for(lock, 20s, [&] { return m_completed; });
        EXPECT_TRUE(done) << "the turn never completed";
        // On timeout a timedOut failure is returned, so the caller gets a failure it can check
        // rather than reading an empty optional.
        if (!done)
            return std::unexpected(HarnessRunFailure(HarnessRunnerError::timedOut()));
        return *m_outcome;
    }
    // Waits until an event with this kind and payload arrived.
    bool waitForEvent(HarnessEvent::Kind kind, const QString& payload)
    {
        std::unique_lock lock(m_mutex);
        // Scans every stored event on each wake, so an event that arrived before this call also
        // counts.
        return m_changed.wait_for(lock, 20s, [&] {
            for (const auto& [k, p] : m_events) {
                if (k == kind && p == payload)
                    return true;
            }
            return false;
        });
    }
    QStringList phases()
    {
        std::lock_guard lock(m_mutex);
        QStringList list;
        for (const auto& [k, p] : m_events) {
            if (k == HarnessEvent::Kind::phase)
                list << p;
        }
        return list;
    }
    // The payload of the latest text event, or an empty string if none came.
    QString lastText()
    {
        std::lock_guard lock(m_mutex);
        QString text;
        for (const auto& [k, p] : m_events) {
            if (k == HarnessEvent::Kind::text)
                text = p;
        }
        return text;
    }
    int completions()
    {
        std::lock_guard lock(m_mutex);
        return m_completions;
    }
    // Every tool event, in order.
    std::vector<HarnessToolActivity> tools()
    {
        std::lock_guard lock(m_mutex);
        return m_tools;
    }
    bool eventAfterCompletion()
    {
        std::lock_guard lock(m_mutex);
        return m_eventAfterCompletion;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<HarnessEvent::Kind, QString>> m_events;
    std::vector<HarnessToolActivity> m_tools;
    std::optional<HarnessRunOutcome> m_outcome;
    bool m_completed = false;
    bool m_eventAfterCompletion = false;
    int m_completions = 0;
};

} // namespace pindrel::test
