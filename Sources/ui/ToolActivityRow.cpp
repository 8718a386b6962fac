/*
 * Shows one tool call as a rounded card: a DisclosureGroup whose header row holds a status slot
 * (spinner while running, otherwise a tinted status symbol), the tool's name and a status word.
 * The expandable content is built only when the group first asks for it; after that setTool
 * refreshes it together with the header. Output sits in a CappedScrollArea, which grows with its
 * text up to maximumOutputHeight and scrolls beyond it.
 */
#include "ui/ToolActivityRow.h"

#include "ui/ActivitySpinner.h"
#include "ui/DisclosureGroup.h"
#include "ui/PlainTextView.h"
#include "ui/SystemSymbol.h"
#include "ui/ViewStyle.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace pindrel {
namespace {

// Side of the status slot and of the status symbol's pixmap.
constexpr int iconSize = 14;

// A scroll area whose height follows its content up to a limit, beyond which the content scrolls.
class CappedScrollArea : public QScrollArea {
public:
    CappedScrollArea(int maximum, QWidget* parent)
        : QScrollArea(parent)
        , m_maximum(maximum)
    {
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        viewport()->setAutoFillBackground(false);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // Height-for-width lets the parent layout ask for the height that fits the wrapped output
        // at a given width.
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        QWidget* content = widget();
        if (!content)
            return 0;
        const int full = content->heightForWidth(width);
        // For example, with a 200-pixel cap, content needing 150 gives 150 and content needing 350
        // gives 200, the rest scrolling.
        if (full <= m_maximum)
            return full;
        // Scrolling: the content is narrower by the scroll bar.
        return m_maximum;
    }
    QSize sizeHint() const override
    {
        QWidget* content = widget();
        const QSize inner = content ? content->sizeHint() : QSize();
        // The width always includes a vertical scroll bar's width; the height is the content's,
        // capped at the maximum.
        return {inner.width() + verticalScrollBar()->sizeHint().width(), std::min(inner.height(), m_maximum)};
    }
    // A small minimum lets the box shrink to almost nothing in a narrow row.
    QSize minimumSizeHint() const override { return {40, 0}; }

protected:
    bool viewportEvent(QEvent* event) override
    {
        // The content's preferred size changed (new output): so did this box's.
        if (event->type() == QEvent::LayoutRequest)
            updateGeometry();
        return QScrollArea::viewportEvent(event);
    }

private:
    int m_maximum;
};

} // namespace

QString ToolActivityRow::statusWord(HarnessToolStatus status)
{
    switch (status) {
    case HarnessToolStatus::running: return QStringLiteral("Running");
    case HarnessToolStatus::completed: return QStringLiteral("Done");
    case HarnessToolStatus::failed: return QStringLiteral("Failed");
    case HarnessToolStatus::stopped: return QStringLiteral("Stopped");
    }
    // Reached only for a value outside the four cases; gives an empty word.
    return {};
}

ToolActivityRow::ToolActivityRow(const HarnessToolActivity& tool, QWidget* parent)
    : QWidget(parent)
    , m_tool(tool)
{
    setObjectName(QStringLiteral("tool-activity-row"));
    setAttribute(Qt::WA_StyledBackground, false);

    auto* label = new QWidget;
    auto* row = new QHBoxLayout(label);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(7);
    m_iconSlot = new QWidget(label);
    m_iconSlot->setFixedSize(iconSize, iconSize);
    // A stacked layout puts the spinner and the status icon in the same 14-pixel spot, showing one
    // at a time.
    auto* slot = new QStackedLayout(m_iconSlot);
    slot->setContentsMargins(0, 0, 0, 0);
    m_spinner = new ActivitySpinner(ActivitySpinner::Size::mini, m_iconSlot);
    m_statusIcon = new QLabel(m_iconSlot);
    m_statusIcon->setObjectName(QStringLiteral("tool-status-icon"));
    m_statusIcon->setAlignment(Qt::AlignCenter);
    slot->addWidget(m_spinner);
    slot->addWidget(m_statusIcon);
    row->addWidget(m_iconSlot, 0, Qt::AlignVCenter);

    m_name = new QLabel(label);
    m_name->setObjectName(QStringLiteral("tool-name"));
    m_name->setTextFormat(Qt::PlainText);
    m_name->setFont(ViewStyle::font(TextRole::caption, QFont::Medium));
    // Ignored width keeps a long tool name from widening the row; the name is cut to the room left
    // and the tooltip shows it whole.
    m_name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_name->setMinimumWidth(20);
    row->addWidget(m_name, 1);

    m_statusWord = new QLabel(label);
    m_statusWord->setObjectName(QStringLiteral("tool-status"));
    m_statusWord->setTextFormat(Qt::PlainText);
    ViewStyle::apply(*m_statusWord, TextRole::caption);
    ViewStyle::makeSecondary(*m_statusWord);
    row->addWidget(m_statusWord, 0);

    m_group = new DisclosureGroup(label, this);
    m_group->setContentSpacing(5);
    // The content is built lazily, on the group's first request.
    connect(m_group, &DisclosureGroup::contentRequested, this, [this] { updateContent(); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(m_group);

    updateLabel();
}

bool ToolActivityRow::isExpanded() const
{
    return m_group->isExpanded();
}

void ToolActivityRow::setExpanded(bool expanded)
{
    m_group->setExpanded(expanded);
}

void ToolActivityRow::setTool(const HarnessToolActivity& tool)
{
    // An identical activity does no work.
    if (tool == m_tool)
        return;
    m_tool = tool;
    updateLabel();
    // Content that was never built stays unbuilt until it is requested.
    if (m_group->content())
        updateContent();
}

void ToolActivityRow::updateLabel()
{
    m_name->setText(m_tool.name);
    m_name->setToolTip(m_tool.name);
    m_statusWord->setText(statusWord(m_tool.status));
    auto* slot = static_cast<QStackedLayout*>(m_iconSlot->layout());
    if (m_tool.status == HarnessToolStatus::running) {
        // While running, the spinner is shown and the status icon's pixmap is left as it was.
        slot->setCurrentWidget(m_spinner);
        return;
    }
    const QPalette& colours = palette();
    QString symbol;
    QColor tint = ViewStyle::secondary(colours);
    switch (m_tool.status) {
    case HarnessToolStatus::completed: symbol = QStringLiteral("checkmark.circle"); break;
    case HarnessToolStatus::failed:
        symbol = QStringLiteral("exclamationmark.circle");
        // Only a failure changes the tint, to red; completed and stopped use the secondary colour.
        tint = ViewStyle::red(palette());
        break;
    case HarnessToolStatus::stopped: symbol = QStringLiteral("stop.circle"); break;
    case HarnessToolStatus::running: break;
    }
    m_statusIcon->setPixmap(systemSymbol(symbol, ViewStyle::solid(tint, colours)).pixmap(iconSize, iconSize));
    // The symbol name is kept as a property of the label alongside the pixmap.
    m_statusIcon->setProperty("symbol", symbol);
    slot->setCurrentWidget(m_statusIcon);
}

void ToolActivityRow::updateContent()
{
    QWidget* content = m_group->content();
    if (!content) {
        content = new QWidget;
        content->setObjectName(QStringLiteral("tool-content"));
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);

        m_detail = new PlainTextView(content);
        m_detail->setObjectName(QStringLiteral("tool-detail"));
        m_detail->setFont(ViewStyle::monospacedFont(TextRole::caption));
        column->addWidget(m_detail);

        m_outputBox = new CappedScrollArea(maximumOutputHeight, content);
        m_outputBox->setObjectName(QStringLiteral("tool-output-box"));
        // No parent here; setWidget below hands it to the scroll area.
        m_output = new PlainTextView;
        m_output->setObjectName(QStringLiteral("tool-output"));
        m_output->setFont(ViewStyle::monospacedFont(TextRole::caption));
        m_outputBox->setWidget(m_output);
        column->addWidget(m_outputBox);

        m_placeholder = new QLabel(content);
        m_placeholder->setObjectName(QStringLiteral("tool-placeholder"));
        m_placeholder->setTextFormat(Qt::PlainText);
        ViewStyle::apply(*m_placeholder, TextRole::caption);
        ViewStyle::makeSecondary(*m_placeholder);
        column->addWidget(m_placeholder);
        m_group->setContent(content);
    }
    // Detail and output are optional; each part is shown only when its value is present.
    m_detail->setVisible(m_tool.detail.has_value());
    if (m_tool.detail)
        m_detail->setText(*m_tool.detail);
    m_outputBox->setVisible(m_tool.output.has_value());
    if (m_tool.output)
        m_output->setText(*m_tool.output);
    // The placeholder shows only when there is neither detail nor output, and its text depends on
    // whether the tool is still running.
    const bool neither = !m_tool.detail && !m_tool.output;
    m_placeholder->setVisible(neither);
    if (neither) {
        m_placeholder->setText(m_tool.status == HarnessToolStatus::running ? QStringLiteral("Waiting for tool output…")
                                                                           : QStringLiteral("No additional output."));
    }
}

void ToolActivityRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The row paints its own rounded background (radius 8), the quaternary colour at 45 percent
    // opacity, instead of a styled background.
    ViewStyle::fillRounded(painter, QRectF(rect()), 8, ViewStyle::withOpacity(ViewStyle::quaternary(palette()), 0.45));
}

} // namespace pindrel
