#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>

namespace pindrel::PSPText {

// Lengths the handheld sees are counted in user-perceived characters (extended grapheme clusters),
// byte limits in UTF-8 bytes.

// The first `count` characters of `text` (all of it when it has fewer).
QString firstCharacters(QStringView text, qsizetype count);
// The last `count` characters of `text` (all of it when it has fewer).
QString lastCharacters(QStringView text, qsizetype count);
// `text` cut into consecutive pieces of `size` characters; the last holds the rest. Empty text gives
// no piece.
QStringList pieces(QStringView text, qsizetype size);

// The number of UTF-8 bytes of `text`.
qsizetype utf8Size(QStringView text);
// The first `limit` bytes of the UTF-8 form of `text`, decoded again; a character cut at the end
// becomes one U+FFFD.
QString firstUTF8Bytes(QStringView text, qsizetype limit);

// `text` without white space and line breaks at either end is empty.
bool isBlank(QStringView text);

// 16 to 64 characters, each an ASCII letter, digit or "-": the form of client request ids and
// pairing secrets.
bool isValidRequestID(QStringView text);

// Ascending text order: the Unicode scalar values of the two texts after canonical composition, a
// prefix first. For ASCII this is plain byte order.
bool lessInTextOrder(const QString& a, const QString& b);

// Lower-case hexadecimal SHA-256 of the UTF-8 bytes of `text`.
QString sha256Hex(QStringView text);

} // namespace pindrel::PSPText
