/*
 * Implements tokens and sources over one shared state: a mutex-guarded cancelled flag and a map of
 * handlers keyed by ids that only grow. onCancel stores a handler under a fresh id unless the flag
 * is already set, in which case it runs the handler at once. cancel sets the flag once, moves
 * every handler out under the lock and runs them after releasing it, so a handler may itself
 * register or deregister.
 */
#include "platform/Cancellation.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace pindrel {

namespace detail {

struct CancellationState {
    std::mutex mutex;
    bool cancelled = false;
    uint64_t nextID = 0;
    // Ordered by id, so cancel() walks the handlers in the order they were registered.
    std::map<uint64_t, std::function<void()>> handlers;
};

} // namespace detail

bool CancellationToken::isCancelled() const
{
    if (!m_state)
        return false;
    std::lock_guard guard(m_state->mutex);
    return m_state->cancelled;
}

CancellationRegistration CancellationToken::onCancel(std::function<void()> handler) const
{
    if (!m_state)
        return nullptr;
    uint64_t id = 0;
    bool stored = false;
    {
        std::lock_guard guard(m_state->mutex);
        if (!m_state->cancelled) {
            // Ids are never reused, so erasing a stale registration cannot remove a later handler.
            id = m_state->nextID++;
            m_state->handlers.emplace(id, std::move(handler));
            stored = true;
        }
    }
    if (!stored) {
        handler();
        return nullptr;
    }
    // The registration holds only a weak reference, so it never keeps the state alive; once the
    // state is gone, destroying it does nothing.
    std::weak_ptr<detail::CancellationState> weak = m_state;
    return CancellationRegistration(static_cast<void*>(nullptr), [weak, id](void*) {
        if (auto state = weak.lock()) {
            std::lock_guard guard(state->mutex);
            state->handlers.erase(id);
        }
    });
}

CancellationSource::CancellationSource() : m_state(std::make_shared<detail::CancellationState>()) {}

void CancellationSource::cancel() const
{
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard guard(m_state->mutex);
        if (m_state->cancelled)
            return;
        m_state->cancelled = true;
        for (auto& [id, handler] : m_state->handlers)
            handlers.push_back(std::move(handler));
        m_state->handlers.clear();
    }
    for (auto& handler : handlers)
        handler();
}

} // namespace pindrel
