#pragma once

#include "harness/HarnessEnvironment.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <map>
#include <mutex>

namespace pindrel {

// One model a harness reported: its id, display name and provider.
struct DiscoveredModel {
    QString modelID;
    QString name;
    QString providerID;
    bool operator==(const DiscoveredModel&) const = default;
};

// Why the Codex app-server exchange failed. Reply failures carry the codes of the error domain
// "PindrelCatalog": 1 for a reply without a "result" object, 2 for a reply that never came.
struct CodexListingError {
    enum class Kind {
        launchFailed,     // the executable could not be started
        writeFailed,      // a message could not be serialised or written to the child
        replyWithoutResult,
        noReply,
    };
    Kind kind = Kind::noReply;
    QString detail; // the launch or write error; empty for reply failures

    static constexpr const char* domain = "PindrelCatalog";
    // 1 or 2 for the reply failures; 0 for the others, which carry their own reason.
    int code() const;
    QString message() const;
    bool operator==(const CodexListingError&) const = default;
};

// Collects the app server's replies from its output: every complete line that is a JSON object with
// an integer "id" is stored under that id (a later reply replaces one nobody took yet); other lines
// are dropped. Thread-safe: a reader appends while the caller waits for replies.
class CatalogRPC {
public:
    void append(const QByteArray& bytes);
    // The output has ended: no further reply can arrive, so waiting for one fails at once.
    void close();
    // Takes the reply to request `id` and returns its "result" object; waits at most `limit` in all.
    std::expected<QJsonObject, CodexListingError> response(qint64 id, std::chrono::milliseconds limit);

private:
    std::mutex m_lock;
    std::condition_variable m_signal;
    QByteArray m_pending;
    std::map<qint64, QJsonObject> m_responses;
    bool m_closed = false;
};

struct CodexListingLimits {
    // How long each request waits for its reply.
    std::chrono::milliseconds replyLimit{20'000};
    // After the exchange the child is sent SIGTERM and, if it is still running this much later,
    // SIGKILL; it is always reaped.
    std::chrono::milliseconds terminationGrace{2'000};
};

// Lists the models Codex offers by running `executable app-server` with exactly `environment` and
// talking JSON lines to it: "initialize", the "initialized" notification, then "model/list" page by
// page. Returns (model id, name, "openai") in page order, hidden models left out; any failure drops
// what earlier pages gave.
std::expected<QList<DiscoveredModel>, CodexListingError> codexModels(const QString& executable,
                                                                     const EnvironmentMap& environment,
                                                                     const CodexListingLimits& limits = {});

} // namespace pindrel
