/*
 * A gtest fixture that builds a CompanionRuntime in a fresh temporary support folder, with helpers
 * that wrap a JSON object in an authorised POST and call the chat or responses endpoint. Harness
 * turns never start a real agent: the runner's process factory records each request in m_turns and
 * launches the fake harness with arguments chosen from the prompt, while executableOverride gives
 * four harness kinds a path. Ollama traffic goes to an in-process fake, and a manual wall clock
 * fixes timestamps. Tests read back what ran through lastPrompt, m_turns and m_ollama.
 */
#pragma once

// A companion runtime whose harness turns run the fake harness (Codex, Gemini, Pi and Claude Code
// count as installed; each replays its recorded turn, or, when the prompt says so, fails ("FAIL"),
// waits for the flag file ("WAIT"), answers "Done." without reasoning or tools ("NOTOOLS", as Codex)
// or says "Partial" and goes silent ("PARTIAL")), and a fake Ollama
// serving "llama3".

#include "companion/runtime/CompanionRuntime.h"
#include "companion/runtime/ExecutionTestSupport.h"
#include "companion/runtime/RuntimeTestSupport.h"
#include "harness/HarnessRunner.h"
#include "support/FakeOllama.h"
#include "workspace/WorkspaceLayout.h"
#include "workspace/WorkspaceWriterCoordinator.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace pindrel::test {

using namespace std::chrono_literals;
using Route = FakeOllama::Route;

// The text of a JSON value as CompanionHTTPResponse writes it, used to build request bodies.
inline QString json(const QJsonValue& value)
{
    return QString::fromUtf8(CompanionHTTPResponse::jsonText(value));
}

// A body that fails to parse, or is not an object, gives an empty object, so comparisons fail
// instead of crashing.
inline QJsonObject bodyOf(const CompanionHTTPResponse& response)
{
    return QJsonDocument::fromJson(response.body.toUtf8()).object();
}

// Reads error.type; empty when the body has no error.
inline QString errorCode(const CompanionHTTPResponse& response)
{
    return bodyOf(response).value("error").toObject().value("type").toString();
}

inline QJsonArray userSays(const QString& text)
{
    return QJsonArray{QJsonObject{{"role", "user"}, {"content", text}}};
}

// 1700000000 s plus 750 ms, so tests can check that created is whole seconds.
inline const auto chatStamp = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + 750ms;

class GenerationRuntime : public testing::Test {
protected:
    void SetUp() override
    {
        // Fails SetUp before anything is built if the temporary folder could not be made.
        ASSERT_TRUE(m_dir.isValid());
        m_support = m_dir.filePath(QStringLiteral("support"));
        // Made up front because the runtime is handed this path as its workspace folder.
        ASSERT_TRUE(QDir().mkpath(WorkspaceLayout(m_support).workspaceFolder()));
        // The WAIT case waits for this file; it is only a path, and nothing here creates it.
        m_flag = m_dir.filePath(QStringLiteral("go"));
        // Set before the runtime exists, so any tag lookup sees llama3.
        m_ollama.setRoute("GET /api/tags", Route::json(R"({"models":[{"name":"llama3"}]})"));

        HarnessRunner::Options runnerOptions;
        runnerOptions.killGrace = 300ms;
        runnerOptions.readerGrace = 500ms;
        runnerOptions.coordinator = &m_coordinator;
        // Copied to a local so the lambda captures the string, not this.
        const QString flag = m_flag;
        // Codex, Gemini, Pi and Claude Code count as installed; each replays its recorded turn, or
        // fails or waits when the prompt says so.
        runnerOptions.processFactory = m_turns.factory([flag](const HarnessRunRequest& request) {
            // The recorded stdout for this harness kind. The checks below run in order, so a
            // prompt containing both FAIL and WAIT fails.
            const QString recorded = test::recordedOutput(HarnessKinds::rawValue(request.harness) + "/turn1.stdout.jsonl");
            if (request.prompt.contains(QLatin1String("FAIL")))
                return QStringList{"stderr", "1", "Operation not permitted"};
            if (request.prompt.contains(QLatin1String("WAIT")))
                return QStringList{"replay-after", flag, recorded};
            if (request.prompt.contains(QLatin1String("NOTOOLS")))
                return QStringList{"answer", R"({"type":"item.completed","item":{"id":"item_2","type":"agent_message","text":"Done."}})"};
            if (request.prompt.contains(QLatin1String("PARTIAL")))
                return QStringList{"print-then-silent",
                                   R"({"type":"item.completed","item":{"id":"item_2","type":"agent_message","text":"Partial"}})"};
            return QStringList{"replay", recorded};
        });
        // Gives the four kinds a path so they count as installed; the process the factory returns
        // names the fake harness instead.
        runnerOptions.builder.executableOverride = [](HarnessKind harness) -> std::optional<QString> {
            if (harness == HarnessKind::codex || harness == HarnessKind::gemini || harness == HarnessKind::pi
                || harness == HarnessKind::claude)
                return QStringLiteral("/bin/false");
            // Every other kind has no override.
            return std::nullopt;
        };
        CompanionRuntime::Options options;
        options.supportFolder = m_support;
        options.workspaceFolder = WorkspaceLayout(m_support).workspaceFolder();
        options.apiKeyStore = test::unusedKeyStore();
        options.runner = HarnessRunner::create(std::move(runnerOptions));
        options.ollamaBaseURL = m_ollama.baseURL();
        // Each test's runtime gets its own clock, fixed at chatStamp.
        options.wallClock = std::make_shared<ManualWallClock>(chatStamp);
        // Shared with the test, so it can script host replies and read recorded calls.
        options.workspaceHost = m_host;
        m_runtime = std::make_unique<CompanionRuntime>(std::move(options));
    }

    static CompanionHTTPRequest post(const QString& path, const QString& body, CompanionHTTPHeaders headers = {})
    {
        // Every request carries the same bearer key.
        headers.insert(QStringLiteral("Authorization"), QStringLiteral("Bearer key"));
        return {QStringLiteral("POST"), path, headers, body};
    }
    CompanionHTTPResponse chat(const QJsonObject& body, const CompanionHTTPHeaders& headers = {}) const
    {
        return m_runtime->chatCompletion(post(QStringLiteral("/v1/chat/completions"), json(body), headers));
    }
    CompanionHTTPResponse responses(const QJsonObject& body, const CompanionHTTPHeaders& headers = {}) const
    {
        return m_runtime->responses(post(QStringLiteral("/v1/responses"), json(body), headers));
    }
    QString lastPrompt() const
    {
        const auto requests = m_turns.requests();
        // A placeholder text when no turn ran, so prompt comparisons fail with a readable value.
        return requests.empty() ? QStringLiteral("(no turn)") : requests.back().prompt;
    }

    // Declared first, so it is destroyed last, after the runtime that works inside it.
    QTemporaryDir m_dir;
    QString m_support;
    QString m_flag;
    test::FakeOllama m_ollama;
    // The runner keeps a pointer to it, so it must outlive m_runtime, which the declaration order
    // ensures.
    WorkspaceWriterCoordinator m_coordinator;
    // The runner's factory captures this object; declaring it before m_runtime makes it outlive
    // the runner.
    test::FakeHarnessTurns m_turns;
    std::shared_ptr<test::ScriptedWorkspaceHost> m_host = std::make_shared<test::ScriptedWorkspaceHost>();
    std::unique_ptr<CompanionRuntime> m_runtime;
};


} // namespace pindrel::test
