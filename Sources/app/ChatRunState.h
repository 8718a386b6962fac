#pragma once

#include "app/Timestamp.h"
#include "common/HarnessKind.h"
#include "decoding/HarnessEvent.h"
#include "decoding/HarnessToolActivity.h"
#include "decoding/SharedText.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>

namespace pindrel {

// The live state of one running chat, folded from the run's events: what runs it, when it started
// and last showed a sign of life, its phase, the answer and reasoning so far, its tool calls and its
// native session id. Never stored; a restart starts with no chat running.
//
// Times are given by the caller (the model's wall clock), so the state itself reads no clock.
struct ChatRunState {
    static inline const QString initialPhase = QStringLiteral("Thinking");
    static inline const QString stoppingPhase = QStringLiteral("Stopping");

    QUuid id; // this run state's own identity (not the chat's)
    HarnessKind harness = HarnessKind::pi;
    std::optional<QString> modelID; // none: the harness's own default model
    Timestamp startedAt;
    Timestamp lastActivityAt;
    QString phase = initialPhase;
    SharedText text;      // the whole answer so far (shares the decoder's storage, no copy per event)
    SharedText reasoning; // the whole reasoning so far
    QList<HarnessToolActivity> tools; // one entry per tool call id, in order of first report
    std::optional<QString> nativeSessionID;
    int64_t revision = 0; // counts every event but the bare activity sign

    // A fresh state (new id) started `now`.
    ChatRunState(HarnessKind harness, std::optional<QString> modelID, Timestamp now);

    // Folds one event in, received at `now`:
    // - every event moves lastActivityAt to now;
    // - phase replaces the phase, except that "Stopping" (exactly) is kept once the user stopped;
    // - text and reasoning replace the whole text;
    // - tool replaces the entry with the same id in place, or is appended;
    // - session replaces the native session id;
    // - every event but activity adds 1 to revision, also when it changed nothing.
    void apply(const HarnessEvent& event, Timestamp now);

    // The tools with every one still running marked stopped (`stopped`) or failed; the state's own
    // list is left as it is.
    QList<HarnessToolActivity> finishedTools(bool stopped) const;
};

} // namespace pindrel
