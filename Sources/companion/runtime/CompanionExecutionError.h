#pragma once

#include "harness/HarnessRunFailure.h"
#include "platform/Cancellation.h"

#include <QString>

#include <variant>

namespace pindrel {

struct CompanionFailure;

// A refusal by the companion request runtime's own checks (model texts, harness routes, inference
// sessions, request bodies, workspace executions, agent sessions). Each carries the HTTP status and
// the lower snake case code the remote client receives; nothing else of it leaves this machine.
struct CompanionExecutionError {
    enum class Case {
        invalid,        // 400, the code it carries ("invalid_model", "invalid_request", ...)
        unavailable,    // 503 "no_eligible_route"
        sessionMissing, // 404 "session_not_found"
        busy,           // 409 "session_busy"
    };

    Case kind = Case::invalid;
    QString invalidCode; // kind invalid only

    static CompanionExecutionError invalid(const QString& code) { return {Case::invalid, code}; }
    static CompanionExecutionError unavailable() { return {Case::unavailable, {}}; }
    static CompanionExecutionError sessionMissing() { return {Case::sessionMissing, {}}; }
    static CompanionExecutionError busy() { return {Case::busy, {}}; }

    int status() const;
    QString code() const;
    // The code: the refusal has no other text.
    QString message() const { return code(); }

    // Names a failed harness turn (or any other failure) for a remote client, by one of
    // "harness_cancelled", "harness_timeout", "harness_unavailable", "harness_auth_required",
    // "harness_permission_denied" or "harness_execution_failed". The runner's cancelled, time-limit
    // and missing-executable cases are told apart by case; every other failure by words in its
    // lower-cased message. The message itself, which may quote a harness's standard error, is never
    // part of the answer.
    static QString harnessCode(const CompanionFailure& failure);

    bool operator==(const CompanionExecutionError&) const = default;
};

// A failure of the HTTP exchange with a local server (refused connection, time-out, a broken body):
// the network layer's own text. It stays on this machine; remote clients see only a code.
struct CompanionNetworkError {
    QString text;
    QString message() const { return text; }
    bool operator==(const CompanionNetworkError&) const = default;
};

// Any failure that can end a companion request: the runtime's own refusals, a failed harness turn,
// the cancellation of the request (its client went away), or a network failure.
struct CompanionFailure {
    std::variant<CompanionExecutionError, HarnessRunFailure, CancellationError, CompanionNetworkError> error;

    CompanionFailure(CompanionExecutionError e) : error(std::move(e)) {}
    CompanionFailure(HarnessRunFailure e) : error(std::move(e)) {}
    CompanionFailure(HarnessRunnerError e) : error(HarnessRunFailure(std::move(e))) {}
    CompanionFailure(CancellationError e) : error(e) {}
    CompanionFailure(CompanionNetworkError e) : error(std::move(e)) {}

    // The failure's own text (local use only).
    QString message() const
    {
        return std::visit([](const auto& inner) { return inner.message(); }, error);
    }
    const CompanionExecutionError* executionError() const { return std::get_if<CompanionExecutionError>(&error); }
    bool isCancellation() const { return std::holds_alternative<CancellationError>(error); }
};

} // namespace pindrel
