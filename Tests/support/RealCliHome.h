#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

namespace pindrel::test {

// A user's home folder in which the published coding-agent CLIs (npm test peers in
// Tests/peers/node_modules) are installed and configured to talk to the scripted model provider on
// 127.0.0.1, and the application environment that runs them offline against it.
namespace RealCliHome {

// Tests/peers/node_modules/.bin
QString peersBin();

// Writes a file, making its folder first.
void writeFile(const QString& path, const QByteArray& contents);

// The OpenCode configuration that selects the provider at `providerBase` ("http://127.0.0.1:PORT").
QJsonObject openCodeConfig(const QString& providerBase);

// Each CLI's own configuration in `home`, pointing at the provider, and the CLIs in
// "~/.local/bin", where a user's npm would put them. The isolated harness homes are seeded from it.
void configure(const QString& home, const QString& providerBase);

// The process environment with HOME set to `home`, the variables that would point elsewhere removed
// and the switches that keep each CLI from looking up outside hosts.
QMap<QString, QString> environment(const QString& home);

} // namespace RealCliHome

} // namespace pindrel::test
