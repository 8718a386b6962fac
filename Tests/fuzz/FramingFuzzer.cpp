// Feeds arbitrary bytes to the PSP gateway's request framing. Nothing may crash it, every request it
// accepts must keep the subset's rules, and deciding a prefix of the bytes first must agree with
// deciding them whole.
//
// Input layout: byte 0 picks where the prefix ends, the rest is what one connection delivered.
#include "psp/PSPTransport.h"

#include <QByteArray>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace pindrel;

namespace {

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "framing fuzzer: %s\n", what);
        std::abort();
    }
}

bool isTrimmed(const QString& value)
{
    auto blank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
    return value.isEmpty() || (!blank(value.front()) && !blank(value.back()));
}

void checkRequest(const QByteArray& bytes, const CompanionHTTPRequest& request)
{
    require(bytes.size() <= PSPTransport::maximumRequestBytes, "an accepted request is over the buffer limit");
    require(request.method == QLatin1String("GET") || request.method == QLatin1String("POST"), "method");
    require(request.path.startsWith(QLatin1String("/psp/v1/")), "target prefix");
    require(!request.path.contains(QLatin1Char('%')) && !request.path.contains(QLatin1String("..")), "target characters");
    require(request.path.toUtf8().size() <= PSPTransport::maximumTargetBytes, "target length");

    const qsizetype headEnd = bytes.indexOf("\r\n\r\n");
    require(headEnd >= 0 && headEnd <= PSPTransport::maximumHeadEnd, "head end");
    // Each header line gives its own name: none was merged or dropped.
    require(request.headers.size() == bytes.left(headEnd).count("\r\n"), "one header per line");
    for (auto it = request.headers.constBegin(); it != request.headers.constEnd(); ++it) {
        require(!it.key().isEmpty() && it.key() == it.key().toLower(), "header name");
        require(isTrimmed(it.value()), "header value trimmed");
    }
    require(!request.headers.contains(QStringLiteral("transfer-encoding")) && !request.headers.contains(QStringLiteral("expect")),
            "refused headers");

    const QByteArray body = request.body.toUtf8();
    require(body == bytes.mid(headEnd + 4), "the body is exactly the bytes after the head");
    const QString length = request.headers.value(QStringLiteral("content-length"), QStringLiteral("0"));
    require(length.toLongLong() == body.size(), "content length");
    require(request.method == QLatin1String("POST") || body.isEmpty(), "a GET has no body");
    require(request.method == QLatin1String("GET") || request.headers.contains(QStringLiteral("content-length")),
            "a POST names its length");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    CompanionHTTPRequest request;
    const PSPTransport::Framing whole = PSPTransport::frame(bytes, request);
    if (whole == PSPTransport::Framing::complete) {
        checkRequest(bytes, request);
        CompanionHTTPRequest again;
        require(PSPTransport::frame(bytes + 'x', again) == PSPTransport::Framing::refused, "a byte after the body passes");
    }
    if (whole == PSPTransport::Framing::needMore)
        require(bytes.size() <= PSPTransport::maximumRequestBytes, "more bytes wanted past the buffer limit");

    // The same bytes arriving in two reads.
    const qsizetype cut = qsizetype(data[0]) * bytes.size() / 255;
    if (cut >= bytes.size())
        return 0;
    const QByteArray prefix = bytes.left(cut);
    CompanionHTTPRequest early;
    const PSPTransport::Framing first = PSPTransport::frame(prefix, early);
    if (first == PSPTransport::Framing::complete)
        require(whole == PSPTransport::Framing::refused, "bytes after a complete request were accepted");
    if (first == PSPTransport::Framing::refused && whole == PSPTransport::Framing::complete) {
        // The one place where the cut matters: an open head of 4096 to 4099 bytes is refused, while
        // the blank line could still begin at offset 4096 or before.
        require(!prefix.contains("\r\n\r\n") && prefix.size() >= PSPTransport::maximumOpenHeadBytes + 1
                    && prefix.size() <= PSPTransport::maximumHeadEnd + 3,
                "a refused prefix became a request");
    }
    return 0;
}
