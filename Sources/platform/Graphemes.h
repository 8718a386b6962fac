#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

namespace pindrel {

// Cuts by user-perceived characters (extended grapheme clusters), the unit of every length limit a
// person sees: a flag, an accented letter written with a combining mark or an emoji sequence counts
// as one.

// The first `count` characters of `text` (all of it when it has fewer).
QString firstGraphemes(QStringView text, qsizetype count);
// The last `count` characters of `text` (all of it when it has fewer).
QString lastGraphemes(QStringView text, qsizetype count);
// `text` in consecutive pieces of `size` characters; the last holds the rest. Empty text gives none.
QStringList graphemePieces(QStringView text, qsizetype size);

} // namespace pindrel
