/*
 * Sizes and paints one palette command as a button with no child widgets: a symbol in a fixed
 * frame on the left, a title over a subtitle, and the shortcut hint flush right. sizeHint() and
 * paintEvent() use the same padding and spacing constants, so the measured width matches the
 * painted layout.
 */
#include "ui/CommandRow.h"

#include "ui/SystemSymbol.h"
#include "ui/ViewStyle.h"

#include <QFontMetrics>
#include <QPainter>

namespace pindrel {

namespace {

constexpr int kHorizontalPadding = 10;
constexpr int kVerticalPadding = 9;
constexpr int kSymbolFrame = 24;
constexpr int kSymbolSize = 18;
constexpr int kSpacing = 12;
constexpr int kLineSpacing = 2;
constexpr qreal kCornerRadius = 8;

// A single definition, so sizing and painting measure the title with the same font.
QFont titleFont()
{
    return ViewStyle::font(TextRole::body, QFont::Medium);
}

} // namespace

CommandRow::CommandRow(const QString& title, const QString& subtitle, const QString& symbol, const QString& shortcut,
                       QWidget* parent)
    : QAbstractButton(parent)
    , m_title(title)
    , m_subtitle(subtitle)
    , m_symbol(symbol)
    , m_shortcut(shortcut)
{
    // With TabFocus the Tab key reaches the row and shows its focus ring, but a click does not
    // give it focus.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
}

QSize CommandRow::sizeHint() const
{
    const QFontMetrics title(titleFont());
    const QFontMetrics subtitle(ViewStyle::font(TextRole::caption));
    const QFontMetrics hint(ViewStyle::monospacedFont(TextRole::caption));
    const int textWidth = qMax(title.horizontalAdvance(m_title), subtitle.horizontalAdvance(m_subtitle));
    // Padding, symbol frame, gap, the wider of the two text lines, gap, then the hint: a 200-pixel
    // text with a 40-pixel hint gives 20 + 24 + 12 + 200 + 12 + 40 = 308.
    const int width = kHorizontalPadding * 2 + kSymbolFrame + kSpacing + textWidth + kSpacing + hint.horizontalAdvance(m_shortcut);
    // The content height is the title, a 2-pixel gap and the subtitle, unless the 18-pixel symbol
    // is taller: a 17-pixel title and a 14-pixel subtitle give 18 + 33 = 51.
    const int height = kVerticalPadding * 2 + qMax(kSymbolSize, title.height() + kLineSpacing + subtitle.height());
    return {width, height};
}

QSize CommandRow::minimumSizeHint() const
{
    // Only the padding and the symbol frame are required; below the preferred width, paintEvent()
    // elides the texts.
    return {kHorizontalPadding * 2 + kSymbolFrame, sizeHint().height()};
}

void CommandRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colours = palette();

    // Only keyboard focus shows; a row has no background or hover look of its own.
    if (hasFocus()) {
        painter.setPen(QPen(ViewStyle::accent(colours), 1.5));
        painter.setBrush(Qt::NoBrush);
        // Inset by one pixel so the 1.5-pixel stroke is not clipped at the widget's edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), kCornerRadius, kCornerRadius);
    }

    const QRect content = rect().adjusted(kHorizontalPadding, kVerticalPadding, -kHorizontalPadding, -kVerticalPadding);

    // Centred in the 24-pixel frame (an offset of 3) and vertically on the content, then moved one
    // pixel down.
    const QRect symbolRect(content.left() + (kSymbolFrame - kSymbolSize) / 2, content.center().y() - kSymbolSize / 2 + 1,
                           kSymbolSize, kSymbolSize);
    systemSymbol(m_symbol, ViewStyle::secondary(colours)).paint(&painter, symbolRect);

    const QFont hintFont = ViewStyle::monospacedFont(TextRole::caption);
    const QFontMetrics hintMetrics(hintFont);
    const int hintWidth = hintMetrics.horizontalAdvance(m_shortcut);
    // The hint is placed first because the text column's width runs only up to the hint's left
    // edge.
    const QRect hintRect(content.right() + 1 - hintWidth, content.top(), hintWidth, content.height());
    painter.setFont(hintFont);
    painter.setPen(ViewStyle::tertiary(colours));
    painter.drawText(hintRect, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, m_shortcut);

    const int textLeft = content.left() + kSymbolFrame + kSpacing;
    // Clamped at zero, so a row narrower than the symbol plus the hint gets an empty text box
    // instead of a negative width.
    const int textWidth = qMax(0, hintRect.left() - kSpacing - textLeft);
    const QFont title = titleFont();
    const QFont subtitle = ViewStyle::font(TextRole::caption);
    const QFontMetrics titleMetrics(title);
    const QFontMetrics subtitleMetrics(subtitle);
    const int block = titleMetrics.height() + kLineSpacing + subtitleMetrics.height();
    const int top = content.top() + (content.height() - block) / 2;

    painter.setFont(title);
    painter.setPen(colours.color(QPalette::WindowText));
    painter.drawText(QRect(textLeft, top, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     titleMetrics.elidedText(m_title, Qt::ElideRight, textWidth));
    painter.setFont(subtitle);
    painter.setPen(ViewStyle::secondary(colours));
    painter.drawText(QRect(textLeft, top + titleMetrics.height() + kLineSpacing, textWidth, subtitleMetrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     subtitleMetrics.elidedText(m_subtitle, Qt::ElideRight, textWidth));
}

} // namespace pindrel
