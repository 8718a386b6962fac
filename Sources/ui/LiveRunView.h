#pragma once

#include "app/ChatRunState.h"
#include "app/Timestamp.h"

#include <QBasicTimer>
#include <QHash>
#include <QWidget>

#include <cstdint>
#include <functional>

class QLabel;
class QVBoxLayout;

namespace pindrel {

class ActivitySpinner;
class DisclosureGroup;
class ElidedLabel;
class PlainTextView;
class ToolActivityRow;

// The card of one running chat: its phase with the time since the start, the harness and model, a
// notice when the harness has been silent for 15 seconds or more, one row per tool call, the reasoning
// (collapsed) and the answer streamed so far. It sits on the leading side of its row, like an
// assistant's message.
//
// Only the header follows the clock: it is recomputed once a second, at whole seconds after the run's
// start. A new run state updates the rest in place: tool rows are matched by id (keeping their expanded
// flags), and a text that extends the one shown is appended rather than laid out again.
class LiveRunView : public QWidget {
    Q_OBJECT
public:
    using Clock = std::function<Timestamp()>;

    // `clock` gives the current time (the model's calendar clock).
    LiveRunView(const ChatRunState& run, Clock clock, QWidget* parent = nullptr);

    // Shows a newer state of the run; the header is recomputed with the latest tick's time.
    void setRun(const ChatRunState& run);
    const ChatRunState& run() const { return m_run; }

    // Takes a tick now: reads the clock and recomputes the header (the card's own timer calls this at
    // every whole second after the start).
    void tick();

    // "0:59", "1:00", "62:05": minutes (no padding, no hours), then two-digit seconds.
    static QString elapsedText(int64_t seconds);
    // "Waiting for Codex · no new activity for 42s".
    static QString idleNotice(HarnessKind harness, int64_t idleSeconds);
    // The harness name, and " · " with the model id when there is one.
    static QString harnessLine(HarnessKind harness, const std::optional<QString>& modelID);

    static constexpr int idleNoticeSeconds = 15;
    static constexpr int maximumCardWidth = 720;

protected:
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // The clock-driven part of the header: elapsed time and idle notice, from the latest tick.
    void updateClockedHeader();
    void updateTools();
    void updateReasoning();
    void updateAnswer();
    void scheduleTick();

    ChatRunState m_run;
    Clock m_clock;
    Timestamp m_tickDate;

    QWidget* m_card = nullptr;
    ActivitySpinner* m_spinner = nullptr;
    QLabel* m_phase = nullptr;
    QLabel* m_elapsed = nullptr;
    ElidedLabel* m_harness = nullptr;
    QLabel* m_idle = nullptr;
    QWidget* m_toolBox = nullptr;
    QVBoxLayout* m_toolLayout = nullptr;
    QHash<QString, ToolActivityRow*> m_toolRows;
    DisclosureGroup* m_reasoningGroup = nullptr;
    PlainTextView* m_reasoning = nullptr;
    PlainTextView* m_answer = nullptr;
    QBasicTimer m_timer;
};

} // namespace pindrel
