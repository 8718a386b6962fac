#pragma once

#include "decoding/HarnessToolActivity.h"
#include "decoding/SharedText.h"

#include <QString>

#include <optional>

namespace pindrel {

// One step of progress of a running harness turn, as the stream decoder and the runner report it and
// the event relay passes it on. Consumers fold events into their own copy of the turn:
// - phase: replaces the shown phase ("Thinking", "Responding", "Running tools", ...);
// - text / reasoning: replace the whole answer / reasoning text (cumulative, never a fragment, so a
//   consumer may miss intermediate ones and lose nothing);
// - tool: replaces the activity with the same id, or is appended when the id is new;
// - session: replaces the stored native session id;
// - activity: only refreshes the time of last activity.
// Events have no equality and no stored form.
class HarnessEvent {
public:
    enum class Kind { phase, text, reasoning, tool, session, activity };

    static HarnessEvent phase(const QString& label) { return HarnessEvent(Kind::phase, label); }
    static HarnessEvent text(const SharedText& wholeText) { return HarnessEvent(Kind::text, wholeText); }
    static HarnessEvent reasoning(const SharedText& wholeReasoning) { return HarnessEvent(Kind::reasoning, wholeReasoning); }
    static HarnessEvent tool(const HarnessToolActivity& activity)
    {
        HarnessEvent event(Kind::tool, {});
        event.m_tool = activity;
        return event;
    }
    static HarnessEvent session(const QString& nativeSessionID) { return HarnessEvent(Kind::session, nativeSessionID); }
    static HarnessEvent activity() { return HarnessEvent(Kind::activity, {}); }

    Kind kind() const { return m_kind; }

    // The payload of a phase, text, reasoning or session event; empty for tool and activity events.
    // For text and reasoning this copies the whole text: read it once per event that is kept.
    QString string() const { return m_text.toString(); }
    // The same payload without a copy.
    const SharedText& sharedText() const { return m_text; }
    // The activity of a tool event; an empty one for any other kind.
    const HarnessToolActivity& toolActivity() const;

private:
    HarnessEvent(Kind kind, const SharedText& text) : m_kind(kind), m_text(text) {}

    Kind m_kind;
    SharedText m_text;
    std::optional<HarnessToolActivity> m_tool;
};

} // namespace pindrel
