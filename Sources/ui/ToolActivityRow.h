#pragma once

#include "decoding/HarnessToolActivity.h"

#include <QWidget>

class QLabel;
class QScrollArea;

namespace pindrel {

class ActivitySpinner;
class DisclosureGroup;
class PlainTextView;

// One collapsible row for one tool call: its status icon, name and status word, and, when expanded,
// its detail line and its output (scrolling inside a box of at most 180 points). Used by the live run
// card and by finished messages. The row keeps its expanded flag while updates of the same call arrive.
class ToolActivityRow : public QWidget {
    Q_OBJECT
public:
    explicit ToolActivityRow(const HarnessToolActivity& tool, QWidget* parent = nullptr);

    // Shows a newer state of the same call (same id); the expanded flag stays.
    void setTool(const HarnessToolActivity& tool);
    const HarnessToolActivity& tool() const { return m_tool; }

    // "Running", "Done", "Failed" or "Stopped".
    static QString statusWord(HarnessToolStatus status);
    QString status() const { return statusWord(m_tool.status); }

    bool isExpanded() const;
    void setExpanded(bool expanded);

    static constexpr int maximumOutputHeight = 180;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void updateLabel();
    void updateContent();

    HarnessToolActivity m_tool;
    DisclosureGroup* m_group = nullptr;
    QWidget* m_iconSlot = nullptr;
    ActivitySpinner* m_spinner = nullptr;
    QLabel* m_statusIcon = nullptr;
    QLabel* m_name = nullptr;
    QLabel* m_statusWord = nullptr;
    // The content, made when the row is first expanded.
    PlainTextView* m_detail = nullptr;
    QScrollArea* m_outputBox = nullptr;
    PlainTextView* m_output = nullptr;
    QLabel* m_placeholder = nullptr;
};

} // namespace pindrel
