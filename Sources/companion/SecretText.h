#pragma once

#include <QByteArray>
#include <QString>

namespace pindrel {

// The URL-safe base64 text of `bytes` ("-" and "_" for "+" and "/") with every "=" removed; 32 bytes
// give 43 characters. API keys, their hashes and pairing tokens are written this way.
QString base64URL(const QByteArray& bytes);

// Whether two texts have the same UTF-8 bytes, in a time that depends on their length only, never on
// where they first differ. Secrets presented by remote clients are compared this way.
bool constantTimeEqual(const QString& a, const QString& b);

// The number of user-perceived characters (grapheme clusters) of `text`, counting no further than
// `limit` + 1, so an over-long text costs no more than the limit.
qsizetype graphemeCountUpTo(const QString& text, qsizetype limit);

// The first `count` user-perceived characters of `text`.
QString leftGraphemes(const QString& text, qsizetype count);

} // namespace pindrel
