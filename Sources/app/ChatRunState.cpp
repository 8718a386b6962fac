/*
 * Folds a run's harness events into its live state one at a time, with the caller supplying each
 * arrival time. Callers can watch revision to see whether anything beyond a bare activity sign
 * arrived. They call finishedTools to close out the tool list when the run ends.
 */
#include "app/ChatRunState.h"

namespace pindrel {

ChatRunState::ChatRunState(HarnessKind harness, std::optional<QString> modelID, Timestamp now)
    : id(QUuid::createUuid())
    , harness(harness)
    , modelID(std::move(modelID))
    , startedAt(now)
    , lastActivityAt(now)
{
}

void ChatRunState::apply(const HarnessEvent& event, Timestamp now)
{
    lastActivityAt = now;
    switch (event.kind()) {
    case HarnessEvent::Kind::phase:
        // Once the phase is Stopping, later phase reports from the harness cannot overwrite it.
        if (phase != stoppingPhase)
            phase = event.string();
        break;
    case HarnessEvent::Kind::text:
        text = event.sharedText();
        break;
    case HarnessEvent::Kind::reasoning:
        reasoning = event.sharedText();
        break;
    case HarnessEvent::Kind::tool: {
        const HarnessToolActivity& activity = event.toolActivity();
        bool replaced = false;
        for (qsizetype i = 0; i < tools.size(); ++i) {
            // Reading through as_const keeps QList from detaching its shared storage on every
            // comparison; only the matching entry is written.
            if (std::as_const(tools)[i].id == activity.id) {
                tools[i] = activity;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            tools.append(activity);
        break;
    }
    case HarnessEvent::Kind::session:
        nativeSessionID = event.string();
        break;
    case HarnessEvent::Kind::activity:
        // Returns before the revision bump, because a bare activity sign only refreshes
        // lastActivityAt.
        return;
    }
    ++revision;
}

QList<HarnessToolActivity> ChatRunState::finishedTools(bool stopped) const
{
    QList<HarnessToolActivity> finished = tools;
    for (HarnessToolActivity& activity : finished) {
        if (activity.status == HarnessToolStatus::running)
            activity.status = stopped ? HarnessToolStatus::stopped : HarnessToolStatus::failed;
    }
    return finished;
}

} // namespace pindrel
