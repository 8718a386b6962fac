/*
 * Derives every role font from the application font by a fixed factor, and every role colour from
 * the palette it is given, so a change of system font or theme carries through. The helpers only
 * return values or set a widget's font and palette; none of them keeps state.
 */
#include "ui/ViewStyle.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFrame>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include <cmath>

namespace pindrel::ViewStyle {
namespace {

// Sizes relative to the body text. The small roles stay a little larger than their classic ratios, so
// captions remain readable at the usual 10-point desktop body size.
qreal scale(TextRole role)
{
    switch (role) {
    case TextRole::largeTitle: return 2.0;
    case TextRole::title: return 1.7;
    case TextRole::title2: return 1.3;
    case TextRole::title3: return 1.15;
    case TextRole::headline: return 1.0;
    case TextRole::body: return 1.0;
    case TextRole::callout: return 0.95;
    case TextRole::subheadline: return 0.9;
    case TextRole::footnote: return 0.87;
    case TextRole::caption: return 0.87;
    case TextRole::caption2: return 0.82;
    }
    // Reached only by a value outside the enumeration.
    return 1.0;
}

QFont scaled(QFont font, TextRole role)
{
    const qreal factor = scale(role);
    // Fonts sized in points are scaled with a floor of 6 pt, fonts sized in pixels with a floor of
    // 8 px; for a 10 pt body, caption2 gives 8.2 pt, and a 12 px body gives lround(9.84) = 10 px.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(std::max(6.0, font.pointSizeF() * factor));
    else if (font.pixelSize() > 0)
        font.setPixelSize(std::max(8, int(std::lround(font.pixelSize() * factor))));
    return font;
}

} // namespace

QFont font(TextRole role, std::optional<QFont::Weight> weight)
{
    QFont result = scaled(QApplication::font(), role);
    // An explicit weight wins; otherwise only headline differs from the application font, at
    // semibold.
    if (weight)
        result.setWeight(*weight);
    else if (role == TextRole::headline)
        result.setWeight(QFont::DemiBold);
    return result;
}

QFont monospacedFont(TextRole role)
{
    // The system fixed font can come at its own size; copying the body size first keeps code text
    // in step with the text around it.
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFont body = QApplication::font();
    // Match the body size first, then scale like every other role.
    if (body.pointSizeF() > 0)
        fixed.setPointSizeF(body.pointSizeF());
    else if (body.pixelSize() > 0)
        fixed.setPixelSize(body.pixelSize());
    return scaled(fixed, role);
}

QColor primary(const QPalette& palette)
{
    return palette.color(QPalette::WindowText);
}

QColor secondary(const QPalette& palette)
{
    return palette.color(QPalette::PlaceholderText);
}

QColor tertiary(const QPalette& palette)
{
    return withOpacity(palette.color(QPalette::WindowText), 0.26);
}

QColor quaternary(const QPalette& palette)
{
    return withOpacity(palette.color(QPalette::WindowText), 0.12);
}

QColor accent(const QPalette& palette)
{
    return palette.color(QPalette::Highlight);
}

QColor red(const QPalette& palette)
{
    const bool dark = palette.color(QPalette::Window).lightnessF() < 0.5;
    // The red is chosen by whether the window is dark (lightness below one half), not by the text
    // colour.
    return dark ? QColor(0xff, 0x5f, 0x57) : QColor(0xd7, 0x26, 0x1e);
}

QColor solid(const QColor& colour, const QPalette& palette)
{
    const QColor ground = palette.color(QPalette::Window);
    const qreal alpha = colour.alphaF();
    // A plain alpha blend per channel: black at alpha 0.26 over a white window gives 0.74 in each
    // channel, fully opaque.
    return QColor::fromRgbF(colour.redF() * alpha + ground.redF() * (1 - alpha),
                            colour.greenF() * alpha + ground.greenF() * (1 - alpha),
                            colour.blueF() * alpha + ground.blueF() * (1 - alpha));
}

QColor withOpacity(QColor colour, qreal opacity)
{
    // Clamped, so an opacity above 1 cannot push the alpha past full.
    colour.setAlphaF(std::clamp(colour.alphaF() * opacity, 0.0, 1.0));
    return colour;
}

void fillRounded(QPainter& painter, const QRectF& rect, qreal radius, const QColor& colour)
{
    // save and restore leave the caller's pen, brush and antialiasing as they were.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(rect, radius, radius);
    painter.restore();
}

void apply(QWidget& widget, TextRole role, std::optional<QFont::Weight> weight, const QColor& colour)
{
    widget.setFont(font(role, weight));
    if (colour.isValid()) {
        QPalette palette = widget.palette();
        // Both roles are set, since labels draw with WindowText and editable text widgets with
        // Text.
        palette.setColor(QPalette::WindowText, colour);
        palette.setColor(QPalette::Text, colour);
        widget.setPalette(palette);
    }
}

void makeSecondary(QWidget& widget)
{
    QPalette palette = widget.palette();
    const QColor colour = secondary(palette);
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    widget.setPalette(palette);
}

QString buttonTitle(QString text)
{
    // "R&D" becomes "R&&D".
    text.replace(u'&', QStringLiteral("&&"));
    return text;
}

QFrame* divider(QWidget* parent, const QColor& colour)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    if (!colour.isValid()) {
        line->setForegroundRole(QPalette::Mid);
        return line;
    }
    // With its own colour the line is held to one pixel and drawn in WindowText, the colour a
    // plain frame line uses.
    line->setFixedHeight(1);
    QPalette colours = line->palette();
    colours.setColor(QPalette::WindowText, colour);
    line->setPalette(colours);
    return line;
}

} // namespace pindrel::ViewStyle
