#pragma once

#include <QMap>
#include <QString>

#include <optional>

namespace pindrel {

// Header fields of a companion request or answer: one value per name, names and values exactly as
// sent (no case folding of names).
using CompanionHTTPHeaders = QMap<QString, QString>;

// One HTTP request from a remote client, whatever carried it (a relay frame, a TLS connection of the
// handheld gateway). A plain value: it knows nothing of wire syntax; every field is kept as the sender
// gave it, and handlers that need a canonical form (an upper-case method, the path without its
// query, a lower-case header name) make it themselves.
struct CompanionHTTPRequest {
    QString method;               // as sent, for example "GET" or "post"
    QString path;                 // the request target: the path and, when present, "?" and the query
    CompanionHTTPHeaders headers; // as sent
    QString body;                 // the whole body as text; "" when there is none

    // The value of the first header (in the map's order) whose name, lower-cased, equals
    // `lowerCaseName`; nothing when there is none.
    std::optional<QString> header(const QString& lowerCaseName) const { return header(headers, lowerCaseName); }
    static std::optional<QString> header(const CompanionHTTPHeaders& headers, const QString& lowerCaseName);
};

} // namespace pindrel
