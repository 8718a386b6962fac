/*
 * Text helpers for secrets and user-visible strings: URL-safe base64 without padding, a comparison
 * whose timing does not depend on where the texts differ, and counting or cutting text by grapheme
 * clusters with QTextBoundaryFinder.
 */
#include "companion/SecretText.h"

#include <QTextBoundaryFinder>

#include <openssl/crypto.h>

namespace pindrel {

QString base64URL(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool constantTimeEqual(const QString& a, const QString& b)
{
    const QByteArray left = a.toUtf8();
    const QByteArray right = b.toUtf8();
    // Different byte lengths return at once, so timing reveals only the lengths.
    if (left.size() != right.size())
        return false;
    return CRYPTO_memcmp(left.constData(), right.constData(), static_cast<size_t>(left.size())) == 0;
}

qsizetype graphemeCountUpTo(const QString& text, qsizetype limit)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    // Each toNextBoundary step moves past one cluster and returns -1 at the end. For "abc" with
    // limit 1, count goes 0, 1, 2 and stops at 2, which is limit + 1.
    while (count <= limit && finder.toNextBoundary() > 0)
        ++count;
    return count;
}

QString leftGraphemes(const QString& text, qsizetype count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    // A count of 0 gives "". A text with fewer than `count` clusters is returned whole.
    for (qsizetype taken = 0; taken < count; ++taken) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            return text;
        end = next;
    }
    return text.left(end);
}

} // namespace pindrel
