/*
 * Draws one AIModelOption as a clickable row. The row is a rounded box holding a harness symbol (a
 * checkmark when selected), the name, a caption of provider, harness and machine, the model id
 * when it differs from the name, up to two wrapped status lines and, for unavailable rows, an
 * "Unavailable" label. layoutFor derives every rectangle and the total height from the width and
 * font metrics. heightForWidth, hitButton and paintEvent each recompute it, so measured size,
 * click area and drawing stay in step. Unavailable rows are disabled, faded and keep the arrow
 * cursor.
 */
#include "ui/AIModelRow.h"

#include "ui/SystemSymbol.h"
#include "ui/ViewStyle.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStringList>
#include <QTextLayout>

#include <algorithm>

namespace pindrel {

namespace {

constexpr int kPadding = 12;
constexpr int kSpacing = 12;
constexpr int kIconFrame = 28;
constexpr int kLineSpacing = 4;
constexpr int kMinimumGap = 8;
// Status text is capped at this many lines; the last one ends in an ellipsis when more text
// remains.
constexpr int kStatusLines = 2;
constexpr qreal kCornerRadius = 10;
constexpr qreal kUnavailableOpacity = 0.6;

QFont nameFont()
{
    return ViewStyle::font(TextRole::body, QFont::DemiBold);
}

QFont captionFont()
{
    return ViewStyle::font(TextRole::caption);
}

// `text` broken into at most `maxLines` lines of `width`; the last line shortened with an ellipsis
// when the text goes on.
QStringList wrapped(const QString& text, const QFont& font, int width, int maxLines)
{
    QStringList lines;
    if (text.isEmpty() || width <= 0)
        return lines;
    const QFontMetrics metrics(font);
    QTextLayout layout(text, font);
    QTextOption option;
    // Lets an id with no spaces break mid-word instead of running past the width.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // On the last allowed line, all remaining text from this line's start is collapsed to
        // single spaces and elided to the width, so overflow lands here. With maxLines 2, the
        // first line is appended whole, then this branch ends the loop.
        if (lines.size() == maxLines - 1) {
            lines.append(metrics.elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width));
            break;
        }
        lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

} // namespace

struct AIModelRow::Layout {
    QRect box;      // the drawn rounded rectangle
    QRect icon;     // the symbol's frame
    int textLeft = 0;
    int textWidth = 0;
    int top = 0;    // first line of text
    // Zero for available rows; paintEvent uses that to skip the label.
    int unavailableWidth = 0;
    QStringList status;
    int height = 0; // the whole widget's height
};

// Disabling an unavailable row keeps its clicks from firing.
AIModelRow::AIModelRow(const AIModelOption& option, bool selected, QWidget* parent)
    : QAbstractButton(parent)
    , m_option(option)
    , m_selected(selected)
{
    setFocusPolicy(Qt::TabFocus);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Height depends on width because the status text wraps.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setEnabled(option.isAvailable);
    setAccessibleName(option.name);
    setAccessibleDescription(QStringList{detailText(), option.status}.join(QStringLiteral(", ")));
    setCursor(option.isAvailable ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

QString AIModelRow::providerLabel(const QString& providerID)
{
    // The "configured" provider id is shown as "Harness settings"; other ids are shown as they
    // are.
    return providerID == QLatin1String("configured") ? QStringLiteral("Harness settings") : providerID;
}

QString AIModelRow::detailText() const
{
    return QStringList{providerLabel(m_option.providerID), HarnessKinds::displayName(m_option.harness),
                       m_option.machineName()}
        .join(QStringLiteral(" · "));
}

QString AIModelRow::modelIDText() const
{
    // Empty when there is no id or it equals the name, which drops the extra line.
    return m_option.modelID && *m_option.modelID != m_option.name ? *m_option.modelID : QString();
}

AIModelRow::Layout AIModelRow::layoutFor(int width) const
{
    Layout layout;
    const QMargins margins = contentsMargins();
    const QFontMetrics name(nameFont());
    const QFontMetrics caption(captionFont());
    const QFontMetrics mono(ViewStyle::monospacedFont(TextRole::caption));

    const int boxLeft = margins.left();
    const int boxWidth = std::max(0, width - margins.left() - margins.right());
    layout.textLeft = boxLeft + kPadding + kIconFrame + kSpacing;
    if (!m_option.isAvailable)
        layout.unavailableWidth = caption.horizontalAdvance(QStringLiteral("Unavailable"));
    // Space reserved right of the text: padding plus gap, plus the label when unavailable. An
    // available row reserves 12 + 8 = 20.
    const int trailing = kPadding + (layout.unavailableWidth > 0 ? kMinimumGap + layout.unavailableWidth : kMinimumGap);
    // Never narrower than 40. Width 480 with zero margins gives textLeft 12 + 28 + 12 = 52 and
    // textWidth 480 − 20 − 52 = 408.
    layout.textWidth = std::max(40, boxLeft + boxWidth - trailing - layout.textLeft);
    layout.status = wrapped(m_option.status, captionFont(), layout.textWidth, kStatusLines);

    int textHeight = name.height() + kLineSpacing + caption.height();
    if (!modelIDText().isEmpty())
        textHeight += kLineSpacing + mono.height();
    if (!layout.status.isEmpty())
        textHeight += kLineSpacing + static_cast<int>(layout.status.size()) * caption.lineSpacing();
    // The symbol is as tall as one line of the title3 font.
    const int iconSize = QFontMetrics(ViewStyle::font(TextRole::title3)).height();
    const int inner = std::max(textHeight, iconSize);

    layout.box = QRect(boxLeft, margins.top(), boxWidth, inner + 2 * kPadding);
    // When the icon is taller than the text, the text block is centred in the remaining space.
    layout.top = layout.box.top() + kPadding + (inner - textHeight) / 2;
    layout.icon = QRect(boxLeft + kPadding + (kIconFrame - iconSize) / 2, layout.box.center().y() - iconSize / 2 + 1,
                        iconSize, iconSize);
    // QRect's bottom() is the last pixel row, so + 1 gives the box's end before the bottom margin.
    layout.height = layout.box.bottom() + 1 + margins.bottom();
    return layout;
}

int AIModelRow::heightForWidth(int width) const
{
    return layoutFor(width).height;
}

QSize AIModelRow::sizeHint() const
{
    // At least 480 wide, even before the widget has a width.
    const int width = std::max(this->width(), 480);
    return {width, heightForWidth(width)};
}

QSize AIModelRow::minimumSizeHint() const
{
    // Leaves exactly the 40-pixel text floor used in layoutFor.
    return {contentsMargins().left() + contentsMargins().right() + 2 * kPadding + kIconFrame + kSpacing + 40,
            heightForWidth(width())};
}

bool AIModelRow::hitButton(const QPoint& position) const
{
    // Clicks in the margins around the box don't count.
    return layoutFor(width()).box.contains(position);
}

void AIModelRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colours = palette();
    const Layout layout = layoutFor(width());
    // The opacity applies to everything drawn after it, box included.
    if (!m_option.isAvailable)
        painter.setOpacity(kUnavailableOpacity);

    const QColor accent = ViewStyle::accent(colours);
    const QColor secondary = ViewStyle::secondary(colours);
    // The half-pixel inset puts the 1-pixel border on pixel centres, so antialiasing keeps it
    // sharp.
    const QRectF box = QRectF(layout.box).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setBrush(m_selected ? ViewStyle::withOpacity(accent, 0.12) : ViewStyle::withOpacity(secondary, 0.06));
    painter.setPen(m_selected ? QPen(accent, 1) : QPen(Qt::NoPen));
    painter.drawRoundedRect(box, kCornerRadius, kCornerRadius);
    // The focus ring sits one pixel inside the box edge.
    if (hasFocus()) {
        painter.setPen(QPen(ViewStyle::withOpacity(accent, 0.8), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), kCornerRadius - 1, kCornerRadius - 1);
    }

    const QString symbol = m_selected ? QStringLiteral("checkmark.circle.fill") : HarnessKinds::symbol(m_option.harness);
    systemSymbol(symbol, ViewStyle::solid(m_selected ? accent : secondary, colours)).paint(&painter, layout.icon);

    const QFont name = nameFont();
    const QFont caption = captionFont();
    const QFont mono = ViewStyle::monospacedFont(TextRole::caption);
    const QFontMetrics nameMetrics(name);
    const QFontMetrics captionMetrics(caption);
    const QFontMetrics monoMetrics(mono);
    const int left = layout.textLeft;
    const int width = layout.textWidth;
    int y = layout.top;
    // Captures y by reference, so each call draws at the current y and callers advance it
    // afterwards.
    const auto line = [&](const QFont& font, const QFontMetrics& metrics, const QColor& colour, const QString& text) {
        painter.setFont(font);
        painter.setPen(colour);
        painter.drawText(QRect(left, y, width, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         metrics.elidedText(text, Qt::ElideRight, width));
    };

    // The lines and gaps below must follow the same order and sizes that layoutFor summed, or the
    // text overruns the box.
    line(name, nameMetrics, colours.color(QPalette::WindowText), m_option.name);
    y += nameMetrics.height() + kLineSpacing;
    line(caption, captionMetrics, secondary, detailText());
    y += captionMetrics.height();
    if (const QString modelID = modelIDText(); !modelID.isEmpty()) {
        y += kLineSpacing;
        line(mono, monoMetrics, secondary, modelID);
        y += monoMetrics.height();
    }
    if (!layout.status.isEmpty()) {
        y += kLineSpacing;
        for (const QString& text : layout.status) {
            line(caption, captionMetrics, secondary, text);
            // Steps by lineSpacing, matching the status height counted in layoutFor.
            y += captionMetrics.lineSpacing();
        }
    }

    if (layout.unavailableWidth > 0) {
        painter.setFont(caption);
        painter.setPen(secondary);
        // Right-aligned inside the trailing space reserved in layoutFor, and spanning the box
        // height so it is vertically centred.
        const QRect label(layout.box.right() + 1 - kPadding - layout.unavailableWidth, layout.box.top(),
                          layout.unavailableWidth, layout.box.height());
        painter.drawText(label, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, QStringLiteral("Unavailable"));
    }
}

} // namespace pindrel
