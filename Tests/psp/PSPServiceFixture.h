/*
 * A test fixture for PSPService that gives each test its own temporary support folder (with a
 * workspace holding an apps folder), a manual wall clock handed to the service through its
 * options, and a counter that the service's change callback increments. Tests seed the state file
 * with writeState or writeStateBytes before makeService, so that the service reads it on creation,
 * and use stateOnDisk to read back what it persisted. The call helpers turn the asynchronous
 * handle entry into a blocking call using a promise. pairDevice drives the pairing sequence of
 * start, host decision and confirm. waitFor polls snapshots for conditions reached on other
 * threads.
 */
#pragma once

#include "psp/PSPService.h"
#include "psp/PSPStateFile.h"
#include "companion/CompanionHTTPRequest.h"
#include "companion/CompanionHTTPResponse.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <future>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <sys/stat.h>

namespace pindrel::test {

// A support folder of its own, a wall clock the test moves, and helpers to seed "psp/state.json"
// before the service reads it.
class PSPServiceFixture : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here stops SetUp, and gtest then skips the test body.
        ASSERT_TRUE(m_support.isValid());
        m_supportPath = m_support.path();
        m_workspacePath = m_supportPath + "/workspace";
        // mkpath creates the workspace and its apps folder in one call; its result is not checked.
        QDir().mkpath(m_workspacePath + "/apps");
    }

    QString stateFile() const { return m_supportPath + "/psp/state.json"; }

    std::shared_ptr<WallClock> wallClock() const { return m_clock; }
    void advance(std::chrono::milliseconds by) { m_clock->advance(by); }
    PSPDate now() const { return PSPDate::fromTimePoint(m_clock->now()); }

    // Encoding through PSPStateFile writes the format the service decodes, while writeStateBytes
    // lets a test write arbitrary bytes.
    void writeState(const PSPState& state) { writeStateBytes(PSPStateFile::encode(state)); }
    void writeStateBytes(const QByteArray& bytes)
    {
        // A fresh support folder has no psp folder yet, so the file could not be opened without
        // this.
        QDir().mkpath(m_supportPath + "/psp");
        QFile file(stateFile());
        // Truncate ensures that writing shorter content leaves no tail of the earlier file. An
        // ASSERT inside a helper returns only from the helper, not from the test.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The QFile closes at the end of scope, so the bytes are flushed before a service created
        // afterwards reads them.
        file.write(bytes);
    }
    // The state as the file on disk holds it.
    PSPState stateOnDisk() const
    {
        QFile file(stateFile());
        // EXPECT is used because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        auto state = PSPStateFile::decode(file.readAll());
        // The decode error is printed only on failure, and the result then falls back to a default
        // PSPState.
        EXPECT_TRUE(state.has_value()) << (state ? "" : state.error().toStdString());
        return state.value_or(PSPState{});
    }

    static int modeOf(const QString& path)
    {
        struct stat info;
        // lstat does not follow symlinks, so a link reports its own mode; a missing path gives -1.
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            return -1;
        // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type,
        // so a regular file with mode 0600 yields 384.
        return info.st_mode & 07777;
    }

    // The options every test starts from: a fixed wall clock and the routes given (none: one Claude
    // Code route and one Ollama route).
    PSPService::Options options(QList<AIModelOption> routes = {}) const
    {
        PSPService::Options options;
        options.wallClock = wallClock();
        // An empty list selects the defaults, so a test cannot start the service with no routes.
        options.initialOptions = routes.isEmpty() ? defaultRoutes() : routes;
        // The runner is overridden only when a test has assigned m_runner; otherwise the Options
        // default stays.
        if (m_runner)
            options.runner = m_runner;
        return options;
    }
    static QList<AIModelOption> defaultRoutes()
    {
        return {AIModelOption{HarnessKind::claude, std::nullopt, "Harness default", "anthropic", "", true},
                AIModelOption{HarnessKind::ollama, QString("qwen3:4b-tool"), "Local model", "ollama", "", true}};
    }

    std::shared_ptr<PSPService> makeService(PSPService::Options options)
    {
        auto service = PSPService::create(m_supportPath, m_workspacePath, std::move(options));
        // Capturing the shared_ptr by value keeps the atomic counter alive for as long as the
        // callback exists, and the callback can increment it safely from any thread.
        service->setOnChange([changes = m_changes] { changes->fetch_add(1); });
        return service;
    }
    std::shared_ptr<PSPService> makeService() { return makeService(options()); }

    // Waits (generously) until `done` holds for the service's state.
    static bool waitFor(PSPService& service, const std::function<bool(const PSPState&)>& done,
                        std::chrono::seconds limit = std::chrono::seconds(30))
    {
        // The deadline uses steady_clock rather than the manual wall clock, so advancing test time
        // does not shorten the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done(service.snapshot()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A final check after the deadline counts a state that was reached during the last sleep.
        return done(service.snapshot());
    }
    static bool waitForRunState(PSPService& service, const QString& runID, const QString& state)
    {
        // A run that is not yet in the map reads as a default-constructed run, so the wait
        // continues until it appears with the wanted state.
        return waitFor(service, [&](const PSPState& s) { return s.runs.value(runID).state == state; });
    }

    // One request through the service's entry, as the gateway hands it over.
    static CompanionHTTPResponse call(PSPService& service, const QString& method, const QString& path,
                                      const QString& body = QString(), const QString& token = QString(),
                                      const QString& peer = QStringLiteral("192.168.1.20"))
    {
        CompanionHTTPHeaders headers;
        // With no token, no authorization header is sent, which is how unauthenticated requests
        // are modelled.
        if (!token.isEmpty())
            headers.insert(QStringLiteral("authorization"), QStringLiteral("Bearer ") + token);
        return call(service, CompanionHTTPRequest{method, path, headers, body}, peer);
    }
    static CompanionHTTPResponse call(PSPService& service, const CompanionHTTPRequest& request,
                                      const QString& peer = QStringLiteral("192.168.1.20"))
    {
        // The promise is shared with the callback, so the callback still has a valid promise if it
        // answers after call has timed out and returned.
        auto answer = std::make_shared<std::promise<CompanionHTTPResponse>>();
        auto future = answer->get_future();
        service.handle(request, peer, [answer](CompanionHTTPResponse response) { answer->set_value(std::move(response)); });
        // After 30 seconds without an answer, the test records a failure and gets a default
        // response instead of hanging.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer to " << request.method.toStdString() << " " << request.path.toStdString();
            return {};
        }
        return future.get();
    }
    static QJsonObject json(const CompanionHTTPResponse& response)
    {
        return QJsonDocument::fromJson(response.body.toUtf8()).object();
    }
    static QString body(const QJsonObject& object) { return QString::fromUtf8(QJsonDocument(object).toJson()); }
    // The error and label fields both carry the code, so whole error bodies can be compared.
    static QJsonObject errorBody(const QString& code) { return QJsonObject{{"error", code}, {"label", code}}; }

    // Pairs a handheld named `name` from `peer`, the host approving; returns (device id, token).
    static std::pair<QString, QString> pairDevice(PSPService& service, const QString& name = "Lounge PSP",
                                                  const QString& peer = QStringLiteral("192.168.1.20"))
    {
        // The secret is derived from the name, so "Lounge PSP" gives
        // "secret-of-Lounge-PSP-0000000". The copy is needed because replace modifies the string
        // in place.
        const QString secret = QStringLiteral("secret-of-") + QString(name).replace(QLatin1Char(' '), QLatin1Char('-')) + "-0000000";
        const auto started = call(service, "POST", "/psp/v1/pair/start", body({{"name", name}, {"secret", secret}}), {}, peer);
        EXPECT_EQ(started.status, 202) << started.body.toStdString();
        const QString id = json(started)["id"].toString();
        // The host approves the pending request, keyed as "pair:" plus the id, between start
        // (expected 202) and confirm (expected 200, carrying the token).
        service.decide("pair:" + id, true);
        const auto confirmed = call(service, "POST", "/psp/v1/pair/confirm", body({{"id", id}, {"secret", secret}}), {}, peer);
        EXPECT_EQ(confirmed.status, 200) << confirmed.body.toStdString();
        return {id, json(confirmed)["token"].toString()};
    }

    // Records of a typical state.
    static PSPDevice device(const QString& id, const QString& name, PSPDate expiresAt)
    {
        return PSPDevice{id, name, QString(64, '0'), expiresAt};
    }
    static PSPConversation conversation(const QString& id, const QString& owner, const QString& route = "claude")
    {
        return PSPConversation{id, owner, "PSP Chat", route, std::nullopt, {}, std::nullopt, PSPDate{1000}};
    }
    static PSPRun run(const QString& id, const QString& conversation, const QString& owner, const QString& state,
                      const QString& requestID = QString())
    {
        PSPRun r;
        r.id = id;
        r.conversation = conversation;
        r.owner = owner;
        // The default request id follows from the run id, so run "r1" gets "request-r1".
        r.requestID = requestID.isEmpty() ? "request-" + id : requestID;
        r.prompt = "prompt of " + id;
        r.state = state;
        return r;
    }

    QTemporaryDir m_support;
    QString m_supportPath;
    QString m_workspacePath;
    // 2024-05-01 12:00:00 UTC
    std::shared_ptr<ManualWallClock> m_clock =
        std::make_shared<ManualWallClock>(WallClock::TimePoint(std::chrono::milliseconds(1'714'564'800'000)));
    // This counts change notifications from every service created by this fixture.
    std::shared_ptr<std::atomic<int>> m_changes = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<HarnessRunner> m_runner;
};

} // namespace pindrel::test
