#pragma once

#include "companion/CompanionApiKeyStore.h"
#include "companion/FileKeychain.h"
#include "harness/HarnessRunner.h"

#include <QDir>

#include <QHostAddress>
#include <QList>
#include <QTcpServer>

#include <memory>

namespace pindrel::test {

// A runner that counts exactly `installed` as installed (through an executable override, so it also
// reports injected executables). Nothing is ever run through it.
inline std::shared_ptr<HarnessRunner> runnerWith(const QList<HarnessKind>& installed)
{
    HarnessRunner::Options options;
    options.builder.executableOverride = [installed](HarnessKind harness) -> std::optional<QString> {
        if (installed.contains(harness))
            return QStringLiteral("/bin/false");
        return std::nullopt;
    };
    return HarnessRunner::create(std::move(options));
}

// A key store for runtimes whose tests issue no key: its file keychain's folder would only be made
// by a first write.
inline std::shared_ptr<CompanionApiKeyStore> unusedKeyStore()
{
    return std::make_shared<CompanionApiKeyStore>(
        std::make_shared<FileKeychain>(QDir::temp().filePath(QStringLiteral("pindrel-unused-keychain"))));
}

// A port on 127.0.0.1 where nothing listens.
inline quint16 closedLoopbackPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

} // namespace pindrel::test
