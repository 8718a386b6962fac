/*
 * Test doubles for the runtime tests: a workspace host that records each request and answers
 * through a replaceable script, a web gateway whose authorisation is a fixed scope set, and a
 * recorder that builds the harness runner's process factory. Each recorder keeps its list behind
 * its own mutex and hands out copies, so tests can read it while requests arrive from other
 * threads. waitFor lets a test block on the host's condition variable until enough calls of one
 * action have come in.
 */
#pragma once

#include "companion/CompanionHTTPResponse.h"
#include "companion/runtime/CompanionWebGateway.h"
#include "companion/runtime/CompanionWorkspaceHost.h"
#include "harness/HarnessRunner.h"
#include "support/TestPaths.h"

#include <QJsonObject>
#include <QSet>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace pindrel::test {

// A workspace host that answers each request with what the test scripts (by default 200 with an
// empty object) and records every request it gets.
class ScriptedWorkspaceHost final : public CompanionWorkspaceHost {
public:
    // One recorded request: action, body, headers, and the three access flags exactly as the
    // caller passed them.
    struct Call {
        QString action;
        QJsonObject body;
        CompanionHTTPHeaders headers;
        bool read = false;
        bool write = false;
        bool execute = false;
    };
    using Script = std::function<CompanionHTTPResponse(const Call&)>;

    explicit ScriptedWorkspaceHost(Script script = {}) : m_script(std::move(script)) {}

    // Takes the same mutex as request, so a request in flight copies either the old script or the
    // new one whole.
    void setScript(Script script)
    {
        std::lock_guard guard(m_mutex);
        m_script = std::move(script);
    }

    // Direct access is ignored, so the host sees only what goes through request.
    void enableDirect(Authenticator) override {}
    CompanionHTTPResponse request(const QString& action, const QJsonObject& body, const CompanionHTTPHeaders& headers,
                                  bool read, bool write, bool execute) override
    {
        // The call is recorded and the script copied under the lock, but the script runs after the
        // lock is released, so a script that calls calls() or count() does not deadlock and a slow
        // script does not hold up other requests.
        const Call call{action, body, headers, read, write, execute};
        Script script;
        {
            std::lock_guard guard(m_mutex);
            m_calls.push_back(call);
            script = m_script;
        }
        // Notified after the lock is released, so a woken waitFor can take the mutex at once and
        // recount.
        m_changed.notify_all();
        return script ? script(call) : CompanionHTTPResponse::json(QJsonObject());
    }

    std::vector<Call> calls() const
    {
        std::lock_guard guard(m_mutex);
        return m_calls;
    }
    // Actions in arrival order with duplicates kept, which is what lets count tally repeats.
    QStringList actions() const
    {
        QStringList names;
        for (const Call& call : calls())
            names.append(call.action);
        return names;
    }
    int count(const QString& action) const { return int(actions().count(action)); }
    // Waits (at most 30 s) until `action` has been requested `times` times.
    bool waitFor(const QString& action, int times) const
    {
        // The predicate recounts every call of `action` under the lock on each wake-up: it returns
        // true at once if enough have already arrived, false if 30 s pass first. E.g. waitFor("x",
        // 2) after one "x" request blocks until the second one notifies.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::count_if(m_calls.begin(), m_calls.end(), [&](const Call& c) { return c.action == action; }) >= times;
        });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Script m_script;
    std::vector<Call> m_calls;
};

// A web gateway that grants exactly the scopes it is given, whatever the headers.
class GrantingWebGateway final : public CompanionWebGateway {
public:
    explicit GrantingWebGateway(QSet<QString> scopes) : m_scopes(std::move(scopes)) {}

    void configure(const CompanionAccount&, const QString&) override {}
    bool handlesOAuth(const QString& path) const override { return isOAuthPath(path); }
    // OAuth paths are recognised but always answered with 503 and an empty object.
    CompanionHTTPResponse handleOAuth(const CompanionHTTPRequest&) override { return CompanionHTTPResponse::json(503, QJsonObject()); }
    // Only set membership decides; headers are never read, so a test picks access by the scopes it
    // passes in.
    bool authenticate(const CompanionHTTPHeaders&, const QString& scope) override { return m_scopes.contains(scope); }
    QJsonObject statusJSON() const override { return {}; }
    QJsonArray appsJSON() const override { return {}; }
    QJsonArray capabilitiesJSON() const override { return {}; }
    QJsonArray machinesJSON(const QStringList&, const QStringList&) const override { return {}; }

private:
    QSet<QString> m_scopes;
};

// A recorded harness output under Tests/fixtures/harness-output.
inline QString recordedOutput(const QString& name)
{
    // E.g. recordedOutput("codex/turn1.stdout.jsonl") resolves
    // harness-output/codex/turn1.stdout.jsonl through fixturePath.
    return fixturePath(QStringLiteral("harness-output/") + name);
}

// The turns a runner's process factory was asked for, and a factory that runs the fake harness with
// the arguments `behaviour` gives for each.
class FakeHarnessTurns {
public:
    using Behaviour = std::function<QStringList(const HarnessRunRequest&)>;

    // The factory captures this, so this object must outlive the runner that uses it. Each request
    // is recorded before `behaviour` runs; the process is always the fake-harness fixture, run in
    // the request's workspace folder.
    HarnessRunner::ProcessFactory factory(Behaviour behaviour)
    {
        return [this, behaviour](const HarnessRunRequest& request) -> std::expected<HarnessProcess, HarnessRunFailure> {
            {
                std::lock_guard guard(m_mutex);
                m_requests.push_back(request);
            }
            HarnessProcess process;
            process.executable = fixturePath(QStringLiteral("harness/fake-harness"));
            process.arguments = behaviour(request);
            process.workingDirectory = request.workspaceFolder;
            return process;
        };
    }
    // A copy, so callers can inspect it while more turns are being recorded.
    std::vector<HarnessRunRequest> requests() const
    {
        std::lock_guard guard(m_mutex);
        return m_requests;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<HarnessRunRequest> m_requests;
};

} // namespace pindrel::test
