#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QRectF>
#include <QString>

class QPainter;
class QWidget;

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

// The palette's text colour.
QColor primary(const QPalette& palette);
// `colour` with its alpha multiplied by `opacity` (fills such as "secondary at 9%").
QColor withOpacity(QColor colour, qreal opacity);
// `colour` laid over the palette's window colour, as one opaque colour (for symbol drawings, which
// take their colour without transparency).
QColor solid(const QColor& colour, const QPalette& palette);
// Fills a rounded rectangle (antialiased, no outline).
void fillRounded(QPainter& painter, const QRectF& rect, qreal radius, const QColor& colour);

// Sets the widget's font to the role and, when valid, its text colour.
void apply(QWidget& widget, TextRole role, const QColor& colour = {});
// Gives the widget's text the secondary colour.
void makeSecondary(QWidget& widget);

// A text from a record or a peer, made safe for a button or action title: each "&" is doubled so it
// shows as itself instead of marking a shortcut.
QString buttonTitle(QString text);

} // namespace ViewStyle

} // namespace pindrel
