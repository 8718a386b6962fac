/*
 * Paints a sidebar button by hand: a rounded fill for the checked, pressed or hovered state, an
 * inset focus ring, a tinted symbol at the left, then the title on one line, elided to the width
 * that is left. The setters only store a value and schedule a repaint. The two size hints use the
 * same padding and symbol constants as the painting, so the layout reserves exactly the room the
 * drawing uses.
 */
#include "ui/SidebarRow.h"

#include "ui/SystemSymbol.h"
#include "ui/ViewStyle.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

namespace pindrel {

namespace {

// Horizontal layout is padding, symbol, gap, title, padding; the row's height is fixed by the
// Fixed vertical size policy.
constexpr int kRowHeight = 28;
constexpr int kPadding = 8;
constexpr int kSymbolSize = 16;
constexpr int kSymbolGap = 8;
constexpr qreal kCornerRadius = 6;

} // namespace

SidebarRow::SidebarRow(const QString& symbol, const QString& title, QWidget* parent)
    : QAbstractButton(parent)
    , m_symbol(symbol)
    , m_title(title)
{
    // Hover events are needed so that underMouse() changes and the row repaints when the pointer
    // enters or leaves.
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(title);
}

void SidebarRow::setTitle(const QString& title)
{
    // The same title skips the repaint.
    if (title == m_title)
        return;
    m_title = title;
    setAccessibleName(title);
    update();
}

void SidebarRow::setSemibold(bool semibold)
{
    m_semibold = semibold;
    update();
}

void SidebarRow::setSymbolStyle(SymbolStyle style)
{
    m_symbolStyle = style;
    update();
}

QSize SidebarRow::sizeHint() const
{
    // For example, a title 100 pixels wide gives 8 * 2 + 16 + 8 + 100 = 140 by 28.
    return {kPadding * 2 + kSymbolSize + kSymbolGap + fontMetrics().horizontalAdvance(m_title), kRowHeight};
}

QSize SidebarRow::minimumSizeHint() const
{
    // Narrowest useful row: just the symbol and its padding (32 pixels), with the whole title
    // elided away.
    return {kPadding * 2 + kSymbolSize, kRowHeight};
}

void SidebarRow::changeEvent(QEvent* event)
{
    // The row draws its own font and colours, so a change to either only needs a repaint.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange)
        update();
    QAbstractButton::changeEvent(event);
}

void SidebarRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colours = palette();
    // Half-pixel inset keeps the antialiased rounded edges inside the widget and on the pixel
    // grid.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);

    // Only checkable rows can show as selected; a plain button row such as "New Chat" only ever
    // gets the hover and press fills.
    const bool highlighted = isCheckable() && isChecked();
    if (highlighted) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(ViewStyle::accent(colours));
        painter.drawRoundedRect(shape, kCornerRadius, kCornerRadius);
    } else if (isDown() || underMouse()) {
        QColor fill = colours.color(QPalette::WindowText);
        // Pressing shows twice the hover tint of the text colour.
        fill.setAlphaF(isDown() ? 0.14f : 0.07f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(shape, kCornerRadius, kCornerRadius);
    }
    if (hasFocus()) {
        QColor ring = ViewStyle::accent(colours);
        // On the accent fill, an accent ring would vanish, so the ring switches to the
        // highlighted-text colour.
        if (highlighted)
            ring = colours.color(QPalette::HighlightedText);
        painter.setPen(QPen(ring, 1.5));
        painter.setBrush(Qt::NoBrush);
        // The ring sits one pixel inside the shape with a radius one smaller, so its corners run
        // parallel to the fill's.
        painter.drawRoundedRect(shape.adjusted(1, 1, -1, -1), kCornerRadius - 1, kCornerRadius - 1);
    }

    const QColor textColour = highlighted ? colours.color(QPalette::HighlightedText) : colours.color(QPalette::WindowText);
    QColor symbolColour = m_symbolStyle == SymbolStyle::accent ? ViewStyle::accent(colours) : ViewStyle::secondary(colours);
    // On the accent fill the symbol follows the text colour, whatever its style.
    if (highlighted)
        symbolColour = textColour;

    // With the 28-pixel row height, (28 - 16) / 2 = 6 centres the symbol vertically.
    const int symbolTop = (height() - kSymbolSize) / 2;
    const QRect symbolRect(kPadding, symbolTop, kSymbolSize, kSymbolSize);
    systemSymbol(m_symbol, symbolColour).paint(&painter, symbolRect);

    QFont textFont = font();
    if (m_semibold)
        textFont.setWeight(QFont::DemiBold);
    painter.setFont(textFont);
    painter.setPen(textColour);
    // symbolRect.right() is 8 + 16 - 1 = 23, so the text starts at 23 + 1 + 8 = 32.
    const int textLeft = symbolRect.right() + 1 + kSymbolGap;
    // qMax keeps the width from going negative when the row is narrower than the symbol and
    // padding.
    const QRect textRect(textLeft, 0, qMax(0, width() - textLeft - kPadding), height());
    // One line whatever the title holds.
    QString line = m_title;
    // Line breaks become spaces so TextSingleLine and elision work on the whole title.
    line.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    // Elision is measured with the semibold font when it applies, since that font is the one
    // drawn.
    const QString shown = QFontMetrics(textFont).elidedText(line, Qt::ElideRight, textRect.width());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
}

} // namespace pindrel
