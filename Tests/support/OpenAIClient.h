#pragma once

#include <QJsonObject>
#include <QString>

namespace pindrel::test {

// Runs the published `openai` client (Tests/peers/openai-client.mjs, under node) once against
// `baseURL` ("http://127.0.0.1:<port>", the API root "/v1" is added) with `operation` and its
// parameters, and gives what it printed: {"result"}, {"chunks"}, {"events"}, ... or {"error"} (see
// the script). A client that printed nothing readable gives {"error": {"message": <its output>}}.
QJsonObject runOpenAIClient(const QString& baseURL, const QString& operation, const QJsonObject& params);

} // namespace pindrel::test
