#include "psp/PSPText.h"

#include <QCryptographicHash>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace pindrel::PSPText {

QString firstCharacters(QStringView text, qsizetype count)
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

QString lastCharacters(QStringView text, qsizetype count)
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

QStringList pieces(QStringView text, qsizetype size)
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

qsizetype utf8Size(QStringView text)
{
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (unit < 0x80) {
            bytes += 1;
        } else if (unit < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            bytes += 4;
            ++i;
        } else {
            bytes += 3; // a lone surrogate is written as U+FFFD, also three bytes
        }
    }
    return bytes;
}

QString firstUTF8Bytes(QStringView text, qsizetype limit)
{
    const QByteArray bytes = text.toUtf8();
    if (bytes.size() <= limit)
        return QString::fromUtf8(bytes);
    return QString::fromUtf8(bytes.first(std::max<qsizetype>(limit, 0)));
}

bool isBlank(QStringView text)
{
    return text.trimmed().isEmpty();
}

bool isValidRequestID(QStringView text)
{
    if (text.size() < 16 || text.size() > 64)
        return false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'-';
        if (!ok)
            return false;
    }
    return true;
}

namespace {

bool isASCII(const QString& text)
{
    for (QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

} // namespace

bool lessInTextOrder(const QString& a, const QString& b)
{
    if (isASCII(a) && isASCII(b))
        return QStringView(a).compare(QStringView(b)) < 0;
    const QList<uint> left = a.normalized(QString::NormalizationForm_C).toUcs4();
    const QList<uint> right = b.normalized(QString::NormalizationForm_C).toUcs4();
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

QString sha256Hex(QStringView text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

} // namespace pindrel::PSPText
