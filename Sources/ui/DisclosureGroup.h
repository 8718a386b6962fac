#pragma once

#include <QWidget>

class QToolButton;
class QVBoxLayout;

namespace pindrel {

// A collapsible group: a disclosure arrow with a label, and content shown only while expanded. It starts
// collapsed; the expanded flag is the group's own and is never saved.
//
// The content can be made when the group first opens (contentRequested), so a collapsed group of a long
// text costs nothing.
class DisclosureGroup : public QWidget {
    Q_OBJECT
public:
    // A group whose label is `title` in the given font.
    DisclosureGroup(const QString& title, const QFont& titleFont, QWidget* parent = nullptr);
    // A group whose label is `label` (placed after the arrow, stretched over the row).
    explicit DisclosureGroup(QWidget* label, QWidget* parent = nullptr);

    bool isExpanded() const { return m_expanded; }
    void setExpanded(bool expanded);

    // The content (owned by the group); shown only while expanded.
    void setContent(QWidget* content);
    QWidget* content() const { return m_content; }
    // Space between the label row and the content.
    void setContentSpacing(int spacing);
    // The arrow that expands and collapses the group.
    QToolButton* disclosureButton() const { return m_arrow; }
    QWidget* labelRow() const { return m_header; }

Q_SIGNALS:
    void expandedChanged(bool expanded);
    // The group opens for the first time and has no content yet.
    void contentRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build(QWidget* label);

    QWidget* m_header = nullptr;
    QToolButton* m_arrow = nullptr;
    QWidget* m_content = nullptr;
    QVBoxLayout* m_layout = nullptr;
    bool m_expanded = false;
};

} // namespace pindrel
