#include "platform/Graphemes.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace pindrel {

QString firstGraphemes(QStringView text, qsizetype count)
{
    // A character holds at least one code unit, so a text that short has at most `count` of them.
    if (text.size() <= count)
        return text.toString();
    if (count <= 0)
        return {};
    // Boundaries found before the end of a window are those of the whole text (a boundary depends
    // only on what precedes it and on the next character), so look at a window first and fall back
    // to the whole text for unusually long clusters.
    for (qsizetype window : {std::min(text.size(), count * 4 + 64), text.size()}) {
        const QStringView part = text.first(window);
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, part.data(), part.size());
        qsizetype found = 0;
        qsizetype position = 0;
        while (found < count) {
            position = finder.toNextBoundary();
            if (position < 0)
                break;
            ++found;
        }
        if (found == count && (position < window || window == text.size()))
            return text.first(position).toString();
        if (window == text.size())
            break;
    }
    return text.toString();
}

QString lastGraphemes(QStringView text, qsizetype count)
{
    if (text.size() <= count)
        return text.toString();
    if (count <= 0)
        return {};
    // Boundaries depend on everything before them (pairs of regional indicators), so the whole text
    // is examined.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    finder.toEnd();
    qsizetype position = text.size();
    for (qsizetype found = 0; found < count; ++found) {
        const qsizetype previous = finder.toPreviousBoundary();
        if (previous < 0)
            return text.toString();
        position = previous;
    }
    return text.sliced(position).toString();
}

QStringList graphemePieces(QStringView text, qsizetype size)
{
    QStringList result;
    if (text.isEmpty() || size <= 0)
        return result;
    if (text.size() <= size)
        return {text.toString()};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    qsizetype start = 0;
    qsizetype inPiece = 0;
    for (qsizetype position = finder.toNextBoundary(); position > 0; position = finder.toNextBoundary()) {
        if (++inPiece == size) {
            result.append(text.sliced(start, position - start).toString());
            start = position;
            inPiece = 0;
        }
    }
    if (start < text.size())
        result.append(text.sliced(start).toString());
    return result;
}

} // namespace pindrel
