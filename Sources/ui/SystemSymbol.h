#pragma once

#include <QColor>
#include <QIcon>
#include <QStringView>

namespace pindrel {

// The icon for one of the symbol names the views use ("folder", "square.and.pencil",
// "checkmark.circle.fill", ...). The desktop's icon theme provides it where the theme has a fitting
// icon; otherwise a bundled SVG (Tabler Icons, MIT) drawn in `tint`, or in the application palette's
// text colour when no tint is given. An unknown name gives a null icon.
QIcon systemSymbol(QStringView name, const QColor& tint = {});

// Every symbol name that systemSymbol() knows, in alphabetical order.
QStringList systemSymbolNames();

} // namespace pindrel
