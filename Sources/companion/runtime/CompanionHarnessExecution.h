#pragma once

#include "companion/CompanionHTTPRequest.h"
#include "companion/runtime/CompanionExecutionError.h"
#include "companion/runtime/MacHarnessRoute.h"
#include "harness/HarnessRunResult.h"
#include "platform/Cancellation.h"
#include "platform/Clock.h"

#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

namespace pindrel {

class CompanionWebGateway;
class CompanionWorkspaceHost;
class HarnessEvent;
class HarnessRunner;

// One harness turn for a remote client's request, run on the companion runtime's own runner, waited
// for on the caller's thread. The parts it needs are shared, so a streamed answer's task can keep
// them after the request that started it has returned.
//
// A request with the header "x-pindrel-workspace-id" (any value, even empty) runs as an execution of
// the shared workspace: the workspace host begins it ("execution.begin") and names a replica folder
// in which the harness works; the execution's lease is renewed every 10 seconds while the turn runs
// ("execution.renew"; a refused renewal stops the harness); a successful turn finishes it
// ("execution.finish", where the host commits the replica's changes) and any failure or cancellation
// aborts it ("execution.abort", with all three scopes). Every host request carries the client's
// headers unchanged and, except the abort, the scopes the web gateway grants them. Without the
// header the turn works in the runtime's workspace folder.
class CompanionHarnessExecution {
public:
    using EventHandler = std::function<void(const HarnessEvent&)>;

    static constexpr std::chrono::seconds renewalInterval{10};

    struct Parts {
        std::shared_ptr<HarnessRunner> runner;
        std::shared_ptr<CompanionWorkspaceHost> workspaceHost;
        std::shared_ptr<CompanionWebGateway> webGateway;
        QString supportFolder;
        QString workspaceFolder;
        // Measures the renewal interval.
        std::shared_ptr<Clock> clock;
    };

    explicit CompanionHarnessExecution(Parts parts);

    // Runs `prompt` through the route's harness (a fresh run id per call, no native session, the
    // harness's default model when the route has none) and gives the runner's result unchanged.
    // `onEvent` receives every event of the turn, in order, on the turn's own queue. Fails with
    // - invalid(<the host's "error">, else "workspace_execution_failed") when the begin is refused
    //   or names a replica that is not an existing folder in its canonical form inside the support
    //   folder's "workspace-v1", or an app id holding a control character or "/" (no harness starts);
    // - invalid(<the host's "error">, else "workspace_commit_failed") when the finish is refused;
    // - CancellationError when `cancellation` fired before the harness started or by the time it
    //   ended successfully (the result is dropped);
    // - the runner's failure, its cancelled case when `cancellation` stopped the running harness or a
    //   renewal was refused.
    std::expected<HarnessRunResult, CompanionFailure> run(const QString& prompt, const MacHarnessRoute& route,
                                                          const CompanionHTTPHeaders& headers,
                                                          const EventHandler& onEvent = {},
                                                          const CancellationToken& cancellation = {}) const;

    const Parts& parts() const { return m_parts; }

private:
    Parts m_parts;
};

} // namespace pindrel
