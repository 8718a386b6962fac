#include "ui/ViewStyle.h"

#include <QApplication>
#include <QFontDatabase>

namespace pindrel::ViewStyle {

namespace {

// Sizes relative to body, after the usual desktop type ramp (body 13 points).
double relativeSize(TextRole role)
{
    switch (role) {
    case TextRole::largeTitle:
        return 26.0 / 13.0;
    case TextRole::title:
        return 22.0 / 13.0;
    case TextRole::title2:
        return 17.0 / 13.0;
    case TextRole::title3:
        return 15.0 / 13.0;
    case TextRole::headline:
    case TextRole::body:
        return 1.0;
    case TextRole::callout:
        return 12.0 / 13.0;
    case TextRole::subheadline:
        return 11.0 / 13.0;
    case TextRole::footnote:
    case TextRole::caption:
    case TextRole::caption2:
        return 10.0 / 13.0;
    }
    return 1.0;
}

QFont scaled(QFont font, TextRole role)
{
    const double factor = relativeSize(role);
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    else if (font.pixelSize() > 0)
        font.setPixelSize(qMax(1, qRound(font.pixelSize() * factor)));
    if (role == TextRole::headline)
        font.setWeight(QFont::DemiBold);
    return font;
}

QColor withAlpha(QColor colour, double alpha)
{
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

} // namespace

QFont font(TextRole role)
{
    return scaled(QApplication::font(), role);
}

QFont font(TextRole role, QFont::Weight weight)
{
    QFont result = font(role);
    result.setWeight(weight);
    return result;
}

QFont monospacedFont(TextRole role)
{
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The fixed font follows the application font's size, not its own default.
    const QFont application = QApplication::font();
    if (application.pointSizeF() > 0)
        fixed.setPointSizeF(application.pointSizeF());
    return scaled(fixed, role);
}

QColor secondaryText(const QPalette& palette)
{
    return palette.color(QPalette::PlaceholderText);
}

QColor tertiaryText(const QPalette& palette)
{
    return withAlpha(palette.color(QPalette::WindowText), 0.32);
}

QColor quaternaryFill(const QPalette& palette)
{
    return withAlpha(palette.color(QPalette::WindowText), 0.10);
}

QColor accent(const QPalette& palette)
{
    return palette.color(QPalette::Highlight);
}

QColor blue()
{
    return QColor(0x0a, 0x84, 0xff);
}

QColor red()
{
    return QColor(0xff, 0x3b, 0x30);
}

} // namespace pindrel::ViewStyle
