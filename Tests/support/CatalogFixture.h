#pragma once

// Harness CLIs played by fake listing programs, for discovering models without the real CLIs: each
// installed harness is a link named after it in a "bin" folder of its own, answering from files in
// "answers" (see Tests/fixtures/catalog/fake-listing-cli); Codex is played by a fake app server that
// replays a recorded exchange. The local Ollama server is a closed port unless told otherwise.
#include "harness/HarnessCatalog.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

namespace pindrel::test {

// A port on 127.0.0.1 where nothing listens.
inline quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// The fake CLIs of the harnesses in `installed` (by default all but Ollama), a home folder and a
// support folder, and the catalog options that find them.
class CatalogFixture {
public:
    explicit CatalogFixture(QList<HarnessKind> installed = QList<HarnessKind>(HarnessKinds::all.begin(), HarnessKinds::all.end() - 1))
    {
        for (const char* folder : {"bin", "home", "support", "answers"})
            QDir(m_root.path()).mkpath(QString::fromLatin1(folder));
        for (HarnessKind harness : installed) {
            const QString raw = HarnessKinds::rawValue(harness);
            const QString target = harness == HarnessKind::codex ? QStringLiteral("catalog/fake-codex-app-server")
                                                                 : QStringLiteral("catalog/fake-listing-cli");
            QFile::link(fixturePath(target), path("bin/" + raw));
        }
        m_environment = {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")},
                         {QStringLiteral("FAKE_CATALOG_DIR"), path(QStringLiteral("answers"))},
                         {QStringLiteral("FAKE_CODEX_MODE"), QStringLiteral("recorded")},
                         {QStringLiteral("FAKE_CODEX_RECORDING"),
                          fixturePath(QStringLiteral("harness-output/codex-app-server/exchange.jsonl"))}};
        m_ollama = QUrl(QStringLiteral("http://127.0.0.1:%1/api/tags").arg(closedPort()));
    }

    QString path(const QString& relative) const { return m_root.filePath(relative); }
    QString support() const { return path(QStringLiteral("support")); }
    QString home() const { return path(QStringLiteral("home")); }

    void answer(const QString& file, const QByteArray& content) const
    {
        write(path(QStringLiteral("answers/") + file), content);
    }
    static void write(const QString& file, const QByteArray& content)
    {
        QDir().mkpath(QFileInfo(file).path());
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(content);
    }
    // The calls a fake harness received: "working folder|PI_CODING_AGENT_DIR|PI_OFFLINE|arguments".
    QStringList calls(const char* harness) const
    {
        QFile file(path(QStringLiteral("answers/%1.calls").arg(QString::fromLatin1(harness))));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }
    int totalCalls() const
    {
        int total = 0;
        for (const char* harness : {"pi", "opencode", "opencode2", "claude", "agy", "hermes"})
            total += static_cast<int>(calls(harness).size());
        return total;
    }

    void setEnvironment(const QString& key, const QString& value) { m_environment.insert(key, value); }
    void useOllama(const QUrl& url) { m_ollama = url; }
    void advanceClock(std::chrono::milliseconds by) { m_clock->advance(by); }

    HarnessCatalog::Options options() const
    {
        using namespace std::chrono_literals;
        HarnessCatalog::Options options;
        const QString bin = path(QStringLiteral("bin"));
        options.executablePath = [bin](HarnessKind harness) -> std::optional<QString> {
            const QString candidate = bin + u'/' + HarnessKinds::rawValue(harness);
            return QFileInfo(candidate).isExecutable() ? std::optional(candidate) : std::nullopt;
        };
        options.homeFolder = home();
        options.applicationEnvironment = m_environment;
        options.ollamaTagsURL = m_ollama;
        // Generous limits: the fake programs are quick, but a loaded machine can take seconds to start
        // one. The cases about a program or server that never answers shorten them themselves.
        options.ollamaTimeLimit = 10s;
        options.listing = {15s, 1s, 2s};
        options.codex = {15s, 1s};
        options.wallClock = m_clock;
        return options;
    }

private:
    QTemporaryDir m_root;
    EnvironmentMap m_environment;
    QUrl m_ollama;
    std::shared_ptr<ManualWallClock> m_clock =
        std::make_shared<ManualWallClock>(WallClock::TimePoint(std::chrono::hours(500'000)));
};

} // namespace pindrel::test
