#pragma once

// Models whose harness turns run for real: the real runner, process builder and sandbox helper,
// with each harness's executable replaced by a small shell script the test writes.
#include "ModelTestSupport.h"

#include "harness/HarnessRunner.h"
#include "support/ChildProcessGuard.h"
#include "support/EventWait.h"
#include "support/TestPaths.h"
#include "workspace/WorkspaceLayout.h"
#include "workspace/WorkspaceWriterCoordinator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>

namespace pindrel::test {

inline QString recordedOutput(const char* name)
{
    return fixturePath(QStringLiteral("harness-output/") + QLatin1String(name));
}

class ModelRunFixture : public ModelFixture {
protected:
    void SetUp() override
    {
        ModelFixture::SetUp();
        ASSERT_TRUE(m_bin.isValid());
        HarnessRunner::Options o;
        o.coordinator = &coordinator;
        o.killGrace = std::chrono::milliseconds(300);
        o.readerGrace = std::chrono::milliseconds(500);
        o.builder.sandboxExecutable = builtProgram(QStringLiteral("pindrel-sandbox"));
        o.builder.executableOverride = [this](HarnessKind harness) -> std::optional<QString> {
            std::lock_guard lock(m_mutex);
            const QString path = m_bin.path() + QLatin1Char('/') + HarnessKinds::rawValue(harness);
            return m_scripted.count(harness) ? std::optional<QString>(path) : std::nullopt;
        };
        runner = HarnessRunner::create(o);
    }

    void TearDown() override
    {
        runner->shutdown();
        // A turn whose message was sent just before the end may not have started its process yet; its
        // thread still takes and gives back the lease of `coordinator`, which goes with this fixture.
        EXPECT_TRUE(waitUntil([this] { return !runner->hasTurns(); }, std::chrono::seconds(10)));
        EXPECT_TRUE(waitForNoLiveChildren(std::chrono::seconds(10)));
    }

    PindrelModel::Options runOptions()
    {
        PindrelModel::Options o = options();
        o.harnessRunner = runner;
        o.coordinator = &coordinator;
        o.arguments = QStringList{QStringLiteral("pindrel")};
        return o;
    }
    std::unique_ptr<PindrelModel> makeRunModel() { return std::make_unique<PindrelModel>(runOptions()); }

    // Where a script leaves the arguments it was given (NUL-separated) and, for Pi, its standard input.
    QString argumentsFile(HarnessKind harness) const
    {
        return support() + QStringLiteral("/harness/") + HarnessKinds::rawValue(harness) + QStringLiteral(".args");
    }

    // Installs `body` (shell) as the harness's executable. It first records its arguments (and, for
    // Pi, which reads its prompt from standard input, that input).
    void script(HarnessKind harness, const QString& body)
    {
        const QString path = m_bin.path() + QLatin1Char('/') + HarnessKinds::rawValue(harness);
        QString text = QStringLiteral("#!/bin/sh\nmkdir -p '%1'\nprintf '%s\\0' \"$@\" > '%2'\n")
                           .arg(support() + QStringLiteral("/harness"), argumentsFile(harness));
        if (harness == HarnessKind::pi)
            text += QStringLiteral("cat > '%1.stdin'\n").arg(argumentsFile(harness));
        text += body + QLatin1Char('\n');
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        std::lock_guard lock(m_mutex);
        m_scripted.insert(harness);
    }

    QStringList recordedArguments(HarnessKind harness) const
    {
        QFile file(argumentsFile(harness));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList arguments = QString::fromUtf8(file.readAll()).split(QChar(0));
        if (!arguments.isEmpty() && arguments.last().isEmpty())
            arguments.removeLast();
        return arguments;
    }
    QString piStandardInput() const
    {
        QFile file(argumentsFile(HarnessKind::pi) + QStringLiteral(".stdin"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // The prompt of an Ollama turn: the "content" of the JSON body curl was given with -d.
    QString ollamaPrompt() const
    {
        const QStringList arguments = recordedArguments(HarnessKind::ollama);
        const qsizetype data = arguments.indexOf(QStringLiteral("-d"));
        if (data < 0 || data + 1 >= arguments.size())
            return {};
        const QJsonObject body = QJsonDocument::fromJson(arguments[data + 1].toUtf8()).object();
        return body.value("messages").toArray().first().toObject().value("content").toString();
    }
    // The prompt of a Gemini CLI turn ("--prompt=<prompt>").
    QString geminiPrompt() const
    {
        for (const QString& argument : recordedArguments(HarnessKind::gemini)) {
            if (argument.startsWith(QStringLiteral("--prompt=")))
                return argument.mid(9);
        }
        return {};
    }
    QString ollamaModel() const
    {
        const QStringList arguments = recordedArguments(HarnessKind::ollama);
        const qsizetype data = arguments.indexOf(QStringLiteral("-d"));
        return data < 0 ? QString() : QJsonDocument::fromJson(arguments[data + 1].toUtf8()).object().value("model").toString();
    }

    QString chatFolder(const QUuid& chatID) const { return WorkspaceLayout(support()).chatFolder(chatID); }
    QString appsFolder() const { return WorkspaceLayout(support()).appsFolder(); }

    // An app folder in the workspace's "apps" folder, runnable when it has an "index.html".
    void makeApp(const QString& id, bool runnable = true)
    {
        QDir().mkpath(appsFolder() + QLatin1Char('/') + id);
        QFile file(appsFolder() + QLatin1Char('/') + id + (runnable ? QStringLiteral("/index.html") : QStringLiteral("/notes.txt")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<!doctype html><title>app</title>");
    }

    // Types into the selected chat and sends; waits until the turn has ended.
    void sendAndWait(PindrelModel& model, const QString& text)
    {
        model.setComposerText(text);
        const QUuid chatID = *model.selectedChatID();
        model.sendMessage();
        ASSERT_TRUE(model.isChatRunning(chatID));
        ASSERT_TRUE(waitUntil([&] { return !model.isChatRunning(chatID); })) << "the turn never ended";
    }

    WorkspaceWriterCoordinator coordinator;
    std::shared_ptr<HarnessRunner> runner;

private:
    QTemporaryDir m_bin;
    std::mutex m_mutex;
    std::set<HarnessKind> m_scripted;
};

} // namespace pindrel::test
