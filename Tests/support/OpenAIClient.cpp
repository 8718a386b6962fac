/*
 * Spawns node on the client script with the base URL plus "/v1", a fixed key, the operation and
 * the compact JSON parameters. It reads all of stdout, waits for the client, then parses the
 * output as one JSON object.
 */
#include "support/OpenAIClient.h"

#include "platform/Subprocess.h"

#include <QJsonDocument>

namespace pindrel::test {

QJsonObject runOpenAIClient(const QString& baseURL, const QString& operation, const QJsonObject& params)
{
    SubprocessSpec spec;
    spec.executable = "node";
    spec.arguments = {PINDREL_SOURCE_DIR "/Tests/peers/openai-client.mjs", (baseURL + QStringLiteral("/v1")).toStdString(),
                      "test-api-key", operation.toStdString(),
                      QJsonDocument(params).toJson(QJsonDocument::Compact).toStdString()};
    spec.captureStderr = false;
    auto process = Subprocess::spawn(spec);
    if (!process)
        return {{QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), process.error().text}}}};
    const std::string output = Subprocess::readAll((*process)->stdoutFd());
    (*process)->wait();
    const QByteArray bytes = QByteArray::fromStdString(output);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // Anything that is not a single JSON object is passed back whole as the error message.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {{QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), QString::fromUtf8(bytes)}}}};
    return document.object();
}

} // namespace pindrel::test
