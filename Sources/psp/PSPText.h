#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>

namespace pindrel::PSPText {

// Text rules of the handheld gateway; its character limits are cut with platform/Graphemes.h.

// The number of UTF-8 bytes of `text`.
qsizetype utf8Size(QStringView text);
// How many code units of `text` hold the code points that begin within its first `bytes` UTF-8
// bytes: a prefix whose first `bytes` bytes are those of the whole text.
qsizetype unitsStartingWithin(QStringView text, qsizetype bytes);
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
