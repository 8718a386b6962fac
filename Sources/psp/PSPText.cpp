/*
 * UTF-8 byte counting and cutting, blank and id checks, text ordering and hashing for the handheld
 * gateway's text rules. walkUTF8 counts bytes from UTF-16 units without converting, and both
 * utf8Size and unitsStartingWithin rest on it; the other functions are independent.
 */
#include "psp/PSPText.h"

#include <QCryptographicHash>

#include <algorithm>
#include <limits>
#include <utility>

namespace pindrel::PSPText {

namespace {

// Walks the code points of `text` until `limit` UTF-8 bytes are reached or passed; returns the code
// units walked and their bytes. A lone surrogate counts as U+FFFD, three bytes, as it is written.
std::pair<qsizetype, qsizetype> walkUTF8(QStringView text, qsizetype limit)
{
    qsizetype bytes = 0;
    qsizetype i = 0;
    // The loop stops only once `bytes` reaches the limit, so the code point that crosses it is
    // still counted: "aé" with limit 2 gives 'a' (1 byte), then 'é' (3 bytes), returning {2, 3}.
    while (i < text.size() && bytes < limit) {
        const char16_t unit = text[i].unicode();
        if (unit < 0x80) {
            bytes += 1;
        } else if (unit < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            bytes += 4;
            ++i;
        } else {
            bytes += 3;
        }
        ++i;
    }
    return {i, bytes};
}

} // namespace

qsizetype utf8Size(QStringView text)
{
    return walkUTF8(text, std::numeric_limits<qsizetype>::max()).second;
}

qsizetype unitsStartingWithin(QStringView text, qsizetype bytes)
{
    return walkUTF8(text, bytes).first;
}

QString firstUTF8Bytes(QStringView text, qsizetype limit)
{
    const QByteArray bytes = text.toUtf8();
    if (bytes.size() <= limit)
        return QString::fromUtf8(bytes);
    // A negative limit is clamped to zero and yields an empty string.
    return QString::fromUtf8(bytes.first(std::max<qsizetype>(limit, 0)));
}

bool isBlank(QStringView text)
{
    return text.trimmed().isEmpty();
}

bool isValidRequestID(QStringView text)
{
    // The size is in UTF-16 units, which equals characters here because the loop accepts only
    // ASCII.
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
    // Pure ASCII skips normalization, and its UTF-16 unit order is byte order.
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
