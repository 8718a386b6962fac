/*
 * Builds a header row with a checkable arrow and a label, and places the content below it in one
 * column. Expansion is driven by setExpanded, whether it comes from the arrow's toggled signal,
 * from a click on the row or label caught by the event filter, or from a call by the owner.
 * Content can be supplied later: the first expansion with no content emits contentRequested. A
 * slot may answer that by calling setContent, which shows the new widget at once because the
 * expanded flag is already set.
 */
#include "ui/DisclosureGroup.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace pindrel {

DisclosureGroup::DisclosureGroup(const QString& title, const QFont& titleFont, QWidget* parent)
    : QWidget(parent)
{
    auto* label = new QLabel(title);
    // Plain text, so the title is never read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(titleFont);
    build(label);
}

DisclosureGroup::DisclosureGroup(QWidget* label, QWidget* parent)
    : QWidget(parent)
{
    build(label);
}

void DisclosureGroup::build(QWidget* label)
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);

    m_header = new QWidget(this);
    m_header->setObjectName(QStringLiteral("disclosure-label"));
    auto* row = new QHBoxLayout(m_header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    m_arrow = new QToolButton(m_header);
    m_arrow->setObjectName(QStringLiteral("disclosure-toggle"));
    m_arrow->setArrowType(Qt::RightArrow);
    m_arrow->setAutoRaise(true);
    m_arrow->setCheckable(true);
    m_arrow->setFixedSize(16, 16);
    m_arrow->setIconSize(QSize(9, 9));
    // TabFocus keeps a mouse click from moving focus onto the arrow, while keyboard users can
    // still reach it.
    m_arrow->setFocusPolicy(Qt::TabFocus);
    m_arrow->setAccessibleName(tr("Show details"));
    row->addWidget(m_arrow, 0, Qt::AlignVCenter);
    // addWidget reparents the label into the header row, so the group owns it.
    row->addWidget(label, 1);
    m_layout->addWidget(m_header);
    // A click anywhere on the label row toggles, as on the arrow itself.
    m_header->installEventFilter(this);
    label->installEventFilter(this);
    // A click on the arrow checks it, and toggled then runs setExpanded; the equality guard there
    // ends any loop.
    connect(m_arrow, &QToolButton::toggled, this, &DisclosureGroup::setExpanded);
}

void DisclosureGroup::setExpanded(bool expanded)
{
    // Repeated calls with the same state do nothing and emit no signals.
    if (expanded == m_expanded)
        return;
    m_expanded = expanded;
    {
        // Blocks toggled, so syncing the arrow does not call back into this method.
        const QSignalBlocker blocker(m_arrow);
        m_arrow->setChecked(expanded);
    }
    m_arrow->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    m_arrow->setAccessibleName(expanded ? tr("Hide details") : tr("Show details"));
    // Emitted before the visibility step: a slot that calls setContent here makes m_content
    // non-null for the next line.
    if (expanded && !m_content)
        Q_EMIT contentRequested();
    if (m_content)
        m_content->setVisible(expanded);
    Q_EMIT expandedChanged(expanded);
}

void DisclosureGroup::setContent(QWidget* content)
{
    if (m_content == content)
        return;
    // Deleting the old content keeps one content widget at a time. Passing null leaves no content,
    // so the next expansion emits contentRequested again.
    delete m_content;
    m_content = content;
    if (!content)
        return;
    m_layout->addWidget(content);
    content->setVisible(m_expanded);
}

void DisclosureGroup::setContentSpacing(int spacing)
{
    m_layout->setSpacing(spacing);
}

bool DisclosureGroup::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        // The release must land inside the watched widget, so pressing and then dragging off the
        // row does not toggle.
        if (mouse->button() == Qt::LeftButton && widget && widget->rect().contains(mouse->position().toPoint())) {
            setExpanded(!m_expanded);
            return true;
        }
    }
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
        // Left presses and double-clicks are swallowed so the label does not react to them; only
        // the release toggles.
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace pindrel
