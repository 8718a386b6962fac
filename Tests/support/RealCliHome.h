#pragma once

#include "harness/HarnessCatalog.h"
#include "harness/HarnessRunner.h"
#include "support/FakeModelProvider.h"
#include "workspace/WorkspaceWriterCoordinator.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

namespace pindrel::test {

// A user's home folder in which the published coding-agent CLIs (npm test peers in
// Tests/peers/node_modules) are installed and configured to talk to the scripted model provider on
// 127.0.0.1, a support folder beside it, and what the application needs to run the CLIs there
// offline: the environment, a runner's options, a model catalog's options. One per test; the
// provider it starts stops with it.
class RealCliHome {
public:
    // Starts the provider and configures every CLI in a new home for it.
    RealCliHome();

    // Whether a test can run here: the provider started, the folders were made and each of
    // `programs` (names in node_modules/.bin) is installed; otherwise what is missing.
    testing::AssertionResult ready(std::initializer_list<const char*> programs) const;

    QString home() const { return m_home.path(); }
    QString supportFolder() const { return m_support.path(); }
    // The workspace folder in the support folder.
    QString workspaceFolder() const;
    FakeModelProvider& provider() const { return *m_provider; }
    WorkspaceWriterCoordinator& coordinator() { return m_coordinator; }

    // A runner's options for this home: this home's coordinator, the home, its environment.
    HarnessRunner::Options runnerOptions();
    // The same, with `harness` run from the peers' `program` instead of the one the search finds.
    // An override skips seeding, so OpenCode's isolated configuration is written where it reads it.
    HarnessRunner::Options runnerOptions(HarnessKind harness, const QString& program);
    // A model catalog's options that find `harness` alone, where a user's npm puts it
    // ("~/.local/bin"), and no Ollama (a closed port).
    HarnessCatalog::Options catalogOptions(HarnessKind harness) const;

    // Stops the provider, for a test that then checks that no child process is left.
    void stopProvider() { m_provider.reset(); }

    // Tests/peers/node_modules/.bin
    static QString peersBin();
    // Writes a file, making its folder first.
    static void writeFile(const QString& path, const QByteArray& contents);
    // The OpenCode configuration that selects the provider at `providerBase` ("http://127.0.0.1:PORT").
    static QJsonObject openCodeConfig(const QString& providerBase);
    // Each CLI's own configuration in `home`, pointing at the provider, and the CLIs in
    // "~/.local/bin", where a user's npm would put them. The isolated harness homes are seeded from it.
    static void configure(const QString& home, const QString& providerBase);
    // The process environment with HOME set to `home`, the variables that would point elsewhere
    // removed and the switches that keep each CLI from looking up outside hosts.
    static QMap<QString, QString> environment(const QString& home);

private:
    std::unique_ptr<FakeModelProvider> m_provider = std::make_unique<FakeModelProvider>();
    QTemporaryDir m_home;
    QTemporaryDir m_support;
    WorkspaceWriterCoordinator m_coordinator;
};

} // namespace pindrel::test
