#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QRectF>
#include <QString>

#include <optional>

class QFrame;
class QPainter;
class QWidget;

namespace pindrel {

// The text roles of the views, each a fixed size relative to the application font (the body size).
enum class TextRole { largeTitle, title, title2, title3, headline, body, callout, subheadline, footnote, caption, caption2 };

// Fonts, colours and fills shared by the views, so every page speaks the same visual language.
// "Secondary" text uses the palette's placeholder colour; the accent colour is the highlight colour.
namespace ViewStyle {

// The application font at the role's size and the given weight (headline defaults to semibold).
QFont font(TextRole role, std::optional<QFont::Weight> weight = std::nullopt);
// A fixed-pitch font at the role's size.
QFont monospacedFont(TextRole role);

QColor primary(const QPalette& palette);
QColor secondary(const QPalette& palette);
QColor tertiary(const QPalette& palette);
QColor quaternary(const QPalette& palette);
QColor accent(const QPalette& palette);
// The red of failures and warnings, readable on both light and dark windows.
QColor red(const QPalette& palette);
// `colour` laid over the palette's window colour, as one opaque colour (for symbol drawings, which
// take their colour without transparency).
QColor solid(const QColor& colour, const QPalette& palette);
// `colour` with its alpha multiplied by `opacity`.
QColor withOpacity(QColor colour, qreal opacity);

// Fills a rounded rectangle (antialiased, no outline).
void fillRounded(QPainter& painter, const QRectF& rect, qreal radius, const QColor& colour);

// Sets the widget's font to the role and its text colour to `colour` (when valid).
void apply(QWidget& widget, TextRole role, std::optional<QFont::Weight> weight = std::nullopt, const QColor& colour = {});
// Gives the widget's text the palette's secondary colour.
void makeSecondary(QWidget& widget);

// A thin horizontal line between a bar and the content below it: in the palette's mid colour, or, when
// `colour` is given, one pixel high in that colour.
QFrame* divider(QWidget* parent, const QColor& colour = {});

// A text from a record or a peer, made safe for a button or action title: each "&" is doubled so it
// shows as itself instead of marking a shortcut.
QString buttonTitle(QString text);

} // namespace ViewStyle
} // namespace pindrel
