#pragma once

// A PSP host controller over real parts: its own settings file, support and workspace folders, the
// real harness runner and sandbox with the stand-in harness program, and a model catalog that finds
// one local Ollama model (on a stand-in Ollama server) and no installed CLI, so a model refresh starts
// no process.

#include "harness/HarnessCatalog.h"
#include "harness/HarnessRunner.h"
#include "psp/PSPCompanionController.h"
#include "psp/PSPTransportIdentity.h"
#include "support/EventWait.h"
#include "support/FakeOllama.h"
#include "support/FolderFixture.h"
#include "support/TestPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace pindrel::test {

class PSPHostFixture : public testing::Test {
protected:
    static inline const QString localRoute = QStringLiteral("ollama/qwen3:4b-tool");

    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        m_support = m_folder.filePath(QStringLiteral("support"));
        m_workspace = m_folder.filePath(QStringLiteral("workspace"));
        ASSERT_TRUE(QDir().mkpath(m_support) && QDir().mkpath(m_workspace + QStringLiteral("/apps")));
        m_settingsPath = m_folder.filePath(QStringLiteral("settings/Pindrel.conf"));
    }

    // The options of a controller: its settings file and the service on the real runner.
    PSPCompanionController::Options options()
    {
        PSPCompanionController::Options options;
        options.settings = settings();
        HarnessRunner::Options runner;
        runner.killGrace = std::chrono::milliseconds(300);
        const QString harness = fixturePath(QStringLiteral("psp/psp-harness"));
        runner.builder.executableOverride = [harness](HarnessKind) { return std::optional<QString>(harness); };
        runner.builder.sandboxExecutable = builtProgram(QStringLiteral("pindrel-sandbox"));
        runner.builder.homeFolder = m_support;
        options.service.runner = HarnessRunner::create(runner);
        // Until the catalog answers, no route is offered.
        options.service.initialOptions = {AIModelOption{HarnessKind::ollama, std::nullopt, "Local models", "ollama", "", false}};
        options.service.catalog = &catalog();
        options.lanAddresses = [] { return QStringList{QStringLiteral("192.168.1.20"), QStringLiteral("10.0.0.5")}; };
        return options;
    }

    // Gives this test's support folder the gateway's TLS identity, made once for the whole program:
    // making an RSA key for every test that switches the gateway on would only cost time.
    void useSharedIdentity()
    {
        static QTemporaryDir source;
        static const std::optional<QString> failure = []() -> std::optional<QString> {
            const auto made = PSPTransportIdentity(source.filePath("psp/tls")).load();
            return made ? std::nullopt : std::optional<QString>(errorMessage(made.error()));
        }();
        ASSERT_EQ(failure, std::nullopt) << failure->toStdString();
        const QString folder = m_support + "/psp/tls";
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        for (const char* name : {"host-ca.pem", "identity.p12", "password"})
            ASSERT_TRUE(QFile::copy(source.filePath(QString("psp/tls/") + name), folder + "/" + name));
    }

    std::shared_ptr<QSettings> settings() const
    {
        return std::make_shared<QSettings>(m_settingsPath, QSettings::IniFormat);
    }
    // Writes settings as an earlier run of the program left them.
    void saveSettings(const QVariantMap& values) const
    {
        QSettings stored(m_settingsPath, QSettings::IniFormat);
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            stored.setValue(it.key(), it.value());
        stored.sync();
    }
    QVariant savedSetting(const QString& key) const
    {
        return QSettings(m_settingsPath, QSettings::IniFormat).value(key);
    }
    QByteArray settingsFile() const { return readFile(m_settingsPath); }

    // A configured controller whose model refresh has answered (the local route is offered).
    std::unique_ptr<PSPCompanionController> configured(PSPCompanionController::Options options)
    {
        auto controller = std::make_unique<PSPCompanionController>(std::move(options));
        controller->configure(m_support, m_workspace);
        EXPECT_TRUE(pumpUntil([&] { return !controller->usbRoutes().isEmpty(); })) << "the model refresh never answered";
        return controller;
    }
    std::unique_ptr<PSPCompanionController> configured() { return configured(options()); }

    // Puts the emulator stand-in at `path` as a program of its own rather than a link to the shared
    // fixture: a running emulator is recognised by its program's real path, and tests running side by
    // side must not take each other's emulator for their own.
    static bool installFakeEmulator(const QString& path)
    {
        QFile wrapper(path);
        if (!wrapper.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        const QString folder = QFileInfo(path).absolutePath();
        wrapper.write(QStringLiteral("#!/bin/sh\nPPSSPP_FAKE_DIR='%1' '%2' \"$@\"\n")
                          .arg(folder, fixturePath(QStringLiteral("psp/fake-ppsspp")))
                          .toUtf8());
        wrapper.close();
        return wrapper.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // Runs the main thread's events until `condition` holds; false when a generous bound passes first
    // (the bound only keeps a broken test from hanging).
    static bool pumpUntil(const std::function<bool()>& condition)
    {
        return waitUntil(condition, std::chrono::seconds(180));
    }

    // The catalog is shared by every test of the program and never released: a refresh started by a
    // test may still be asking it when that test ends.
    static HarnessCatalog& catalog()
    {
        static FakeOllama* const ollama = new FakeOllama(FakeOllama::Answer{
            200, QJsonDocument(QJsonObject{{"models", QJsonArray{QJsonObject{{"name", "qwen3:4b-tool"}}}}}).toJson()});
        static HarnessCatalog* const shared = [] {
            HarnessCatalog::Options options;
            options.executablePath = [](HarnessKind) { return std::optional<QString>(); };
            options.ollamaTagsURL = ollama->tagsURL();
            options.homeFolder = QDir::tempPath();
            return new HarnessCatalog(options);
        }();
        return *shared;
    }

    QTemporaryDir m_folder;
    QString m_support;
    QString m_workspace;
    QString m_settingsPath;
};

} // namespace pindrel::test
