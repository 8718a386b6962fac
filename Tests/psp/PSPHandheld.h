#pragma once

#include "support/JsonLinePeer.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <chrono>
#include <optional>

namespace pindrel::test {

// The handheld stand-in (Tests/peers/psp-handheld.mjs) under node, talking to the gateway at
// `gateway` and trusting only the certificate `ca`. Each command is one JSON line to it and one JSON
// line back.
class PSPHandheld {
public:
    PSPHandheld(const QString& gateway, const QString& ca, int pollMs = 20)
        : m_peer(QStringLiteral("psp-handheld.mjs"),
                 {QStringLiteral("PSP_GATEWAY=") + gateway, QStringLiteral("PSP_CA=") + ca,
                  QStringLiteral("PSP_POLL_MS=") + QString::number(pollMs)})
    {
    }

    bool isRunning() const { return m_peer.isRunning(); }

    // Sends one command and waits (generously) for its answer; an empty object when none came.
    QJsonObject send(const QJsonObject& command, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        return m_peer.send(command, limit);
    }

    // A request with the handheld's own token (or `token`, when given; an empty one sends none).
    QJsonObject request(const QString& method, const QString& path, const QJsonValue& body = QJsonValue::Undefined,
                        const std::optional<QString>& token = std::nullopt)
    {
        QJsonObject command{{"op", "request"}, {"method", method}, {"path", path}};
        if (!body.isUndefined())
            command["body"] = body;
        if (token)
            command["token"] = token->isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(*token);
        return send(command);
    }

private:
    JsonLinePeer m_peer;
};

} // namespace pindrel::test
