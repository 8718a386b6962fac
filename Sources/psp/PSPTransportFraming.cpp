/*
 * Decides whether a buffer holds one whole, acceptable HTTP request for the gateway's /psp/v1/
 * endpoints. frame is called with everything received so far and answers needMore, refused or
 * complete; only on complete is the request filled in. Size limits are checked before any parsing.
 * The head must be strict UTF-8 with a restricted request line and unique header names, and the
 * buffer must end exactly where Content-Length says the body ends.
 */
#include "psp/PSPTransport.h"

#include "platform/Utf8.h"

#include <string_view>

namespace pindrel {

namespace {

bool isBlankOrSpace(QChar c)
{
    // Separator_Space covers the ordinary space and other Unicode spaces such as U+00A0; tab is
    // listed separately because it is a control character.
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

// Strips only from both ends; inner spaces stay, so " a b " becomes "a b".
QString trimmedValue(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlankOrSpace(text[begin]))
        ++begin;
    while (end > begin && isBlankOrSpace(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// A content length: ASCII digits only (leading zeros allowed), at most the body limit.
std::optional<qsizetype> contentLength(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    qsizetype value = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
        // Checking after every digit keeps the value at most maximumBodyBytes before the next
        // multiplication, so a long run of digits cannot overflow; "007" gives 7.
        if (value > PSPTransport::maximumBodyBytes)
            return std::nullopt;
    }
    return value;
}

} // namespace

PSPTransport::Framing PSPTransport::frame(QByteArrayView bytes, CompanionHTTPRequest& request)
{
    constexpr Framing refuse = Framing::refused;
    const std::string_view buffer(bytes.data(), size_t(bytes.size()));
    // The total limit comes before any search, so an oversized buffer is refused even when it
    // holds a complete request.
    if (bytes.size() > maximumRequestBytes)
        return refuse;

    const size_t found = buffer.find("\r\n\r\n");
    if (found == std::string_view::npos) {
        // Without the blank line that ends the head, the buffer may only grow to
        // maximumOpenHeadBytes before it is refused.
        if (bytes.size() > maximumOpenHeadBytes)
            return refuse;
        return Framing::needMore;
    }
    const qsizetype headEnd = qsizetype(found);
    // Example: a head ending at offset 40 puts the terminator at 40–43 and the body at 44.
    const qsizetype bodyStart = headEnd + 4;
    if (headEnd > maximumHeadEnd)
        return refuse;

    // With the byte order mark kept, a leading BOM stays in front of the method and fails the
    // GET/POST check below.
    const auto head = strictUtf8(bytes.first(headEnd), LeadingBom::kept);
    if (!head)
        return refuse;
    const QStringList lines = head->split(QStringLiteral("\r\n"));

    // Runs of spaces are skipped, but tabs do not separate parts; an empty head gives no parts and
    // is refused.
    const QStringList requestLine = lines.first().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (requestLine.size() != 3)
        return refuse;
    const QString& method = requestLine[0];
    const QString& path = requestLine[1];
    const QString& version = requestLine[2];
    if (method != QLatin1String("GET") && method != QLatin1String("POST"))
        return refuse;
    if (version != QLatin1String("HTTP/1.0") && version != QLatin1String("HTTP/1.1"))
        return refuse;
    // Percent-escapes and ".." are refused outright rather than decoded, so the path passed on is
    // the literal text received.
    if (!path.startsWith(QLatin1String("/psp/v1/")) || path.contains(QLatin1Char('%')) || path.contains(QLatin1String(".."))
        || path.toUtf8().size() > maximumTargetBytes)
        return refuse;

    CompanionHTTPHeaders headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString& line = lines[i];
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        // This check comes before the folding check, so a folded line without a colon is refused
        // here.
        if (colon < 0)
            return refuse;
        // A folded continuation line.
        if (line.startsWith(QLatin1Char(' ')) || line.startsWith(QLatin1Char('\t')))
            return refuse;
        // Not trimmed: a blank before the colon stays part of the name.
        const QString name = line.left(colon).toLower();
        // Names are compared lowercased, so "Host" and "host" count as duplicates and the request
        // is refused.
        if (name.isEmpty() || headers.contains(name))
            return refuse;
        headers.insert(name, trimmedValue(line.mid(colon + 1)));
    }

    // Only bodies framed by Content-Length are accepted; chunked bodies and 100-continue exchanges
    // are refused.
    if (headers.contains(QStringLiteral("transfer-encoding")) || headers.contains(QStringLiteral("expect")))
        return refuse;
    const auto lengthHeader = headers.constFind(QStringLiteral("content-length"));
    if (method == QLatin1String("POST") && lengthHeader == headers.constEnd())
        return refuse;
    const auto length = contentLength(lengthHeader == headers.constEnd() ? QStringLiteral("0") : *lengthHeader);
    if (!length)
        return refuse;
    if (method == QLatin1String("GET") && *length != 0)
        return refuse;

    const qsizetype total = bodyStart + *length;
    // Extra bytes after the body are refused rather than left over. Example: with the body at 44
    // and Content-Length 10, exactly 54 bytes complete the request, 50 give needMore and 60 are
    // refused.
    if (bytes.size() > total)
        return refuse;
    if (bytes.size() < total)
        return Framing::needMore;

    // An empty body decodes to an empty string; a leading BOM stays in the body text.
    const auto body = strictUtf8(bytes.sliced(bodyStart), LeadingBom::kept);
    if (!body)
        return refuse;
    request = CompanionHTTPRequest{method, path, headers, *body};
    return Framing::complete;
}

} // namespace pindrel
