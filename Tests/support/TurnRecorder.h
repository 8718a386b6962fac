#pragma once

#include "decoding/HarnessEvent.h"
#include "harness/HarnessRunner.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace pindrel::test {

// What a turn reported: its events, in order, and its one outcome. The callbacks it hands out share
// its state, so a turn that outlives a failed test writes into that state, never into a dead recorder.
class TurnRecorder {
public:
    explicit TurnRecorder(int timeoutSeconds = 20) : m_timeoutSeconds(timeoutSeconds) {}

    HarnessRunner::EventHandler events()
    {
        return [state = m_state](const HarnessEvent& event) {
            std::lock_guard lock(state->mutex);
            if (state->completed)
                state->eventAfterCompletion = true;
            state->events.push_back({event.kind(), event.kind() == HarnessEvent::Kind::tool ? event.toolActivity().name : event.string()});
            if (event.kind() == HarnessEvent::Kind::tool) {
                const HarnessToolActivity& activity = event.toolActivity();
                auto same = std::find_if(state->tools.begin(), state->tools.end(), [&](const auto& t) { return t.id == activity.id; });
                if (same == state->tools.end())
                    state->tools.push_back(activity);
                else
                    *same = activity;
            }
            state->changed.notify_all();
        };
    }
    HarnessRunner::Completion completion()
    {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->completionHandedOut = true;
        }
        return [state = m_state](HarnessRunOutcome outcome) {
            std::lock_guard lock(state->mutex);
            ++state->completions;
            state->completed = true;
            state->outcome = std::move(outcome);
            state->changed.notify_all();
        };
    }
    // Waits for the outcome (at most the recorder's timeout).
    HarnessRunOutcome outcome()
    {
        std::unique_lock lock(m_state->mutex);
        const bool done = m_state->changed.wait_for(lock, std::chrono::seconds(m_timeoutSeconds), [&] { return m_state->completed; });
        EXPECT_TRUE(done) << "the turn never completed";
        if (!done)
            return std::unexpected(HarnessRunFailure(HarnessRunnerError::timedOut()));
        return *m_state->outcome;
    }
    // Waits for the completion (at most the recorder's timeout) without judging it: for a test that
    // ends its turns before it returns, whichever way it returns.
    // A recorder whose completion was never handed out has nothing to wait for.
    bool waitUntilCompleted()
    {
        std::unique_lock lock(m_state->mutex);
        return m_state->changed.wait_for(lock, std::chrono::seconds(m_timeoutSeconds),
                                         [&] { return m_state->completed || !m_state->completionHandedOut; });
    }
    // Waits until an event with this kind and payload arrived.
    bool waitForEvent(HarnessEvent::Kind kind, const QString& payload)
    {
        std::unique_lock lock(m_state->mutex);
        return m_state->changed.wait_for(lock, std::chrono::seconds(m_timeoutSeconds), [&] {
            for (const auto& [k, p] : m_state->events) {
                if (k == kind && p == payload)
                    return true;
            }
            return false;
        });
    }
    QStringList phases()
    {
        std::lock_guard lock(m_state->mutex);
        QStringList list;
        for (const auto& [k, p] : m_state->events) {
            if (k == HarnessEvent::Kind::phase)
                list << p;
        }
        return list;
    }
    QString lastText()
    {
        std::lock_guard lock(m_state->mutex);
        QString text;
        for (const auto& [k, p] : m_state->events) {
            if (k == HarnessEvent::Kind::text)
                text = p;
        }
        return text;
    }
    // The latest state of every tool activity, in first-seen order.
    std::vector<HarnessToolActivity> tools()
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->tools;
    }
    int completions()
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->completions;
    }
    bool eventAfterCompletion()
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->eventAfterCompletion;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<HarnessEvent::Kind, QString>> events;
        std::vector<HarnessToolActivity> tools;
        std::optional<HarnessRunOutcome> outcome;
        bool completed = false;
        bool completionHandedOut = false;
        bool eventAfterCompletion = false;
        int completions = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
    int m_timeoutSeconds;
};

inline QString errorMessage(const HarnessRunOutcome& outcome)
{
    return outcome ? QStringLiteral("(success)") : outcome.error().message();
}

} // namespace pindrel::test
