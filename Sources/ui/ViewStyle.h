#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

namespace pindrel {

// The text roles the views name, each a fixed size relative to the application font (body is the
// application font itself).
enum class TextRole {
    largeTitle,
    title,
    title2,
    title3,
    headline, // body size, semibold
    body,
    callout,
    subheadline,
    footnote,
    caption,
    caption2,
};

namespace ViewStyle {

// The application font at the role's size (and weight, for headline).
QFont font(TextRole role);
// The system's fixed-width font at the role's size.
QFont monospacedFont(TextRole role);
// `role`'s font with another weight.
QFont font(TextRole role, QFont::Weight weight);

// Secondary text (details, status lines): the palette's placeholder colour.
QColor secondaryText(const QPalette& palette);
// Tertiary text (hints such as shortcut labels): fainter than secondary.
QColor tertiaryText(const QPalette& palette);
// The faintest fill, for backgrounds that must barely show.
QColor quaternaryFill(const QPalette& palette);
// The accent colour: the palette's highlight.
QColor accent(const QPalette& palette);
// The fixed blue and red the views use for state (running, failed).
QColor blue();
QColor red();

} // namespace ViewStyle

} // namespace pindrel
