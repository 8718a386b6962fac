#pragma once

#include "common/HarnessKind.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace pindrel {

// One model a user or a remote client can choose: a harness plus the model id handed to it (none for
// the harness's own default), with what the model picker shows about it.
struct AIModelOption {
    HarnessKind harness = HarnessKind::pi;
    std::optional<QString> modelID; // none: the harness's own default model
    QString name;
    QString providerID;
    QString status;
    bool isAvailable = false;

    // Identity in lists: "<harness>/<model id>", or "<harness>/__default__" without a model id.
    QString id() const;
    // The model string remote clients see: "<harness>/<model id>", or the harness alone.
    QString routeID() const;
    // Every option runs on this machine.
    QString machineID() const { return QStringLiteral("local-mac"); }
    QString machineName() const { return QStringLiteral("This Computer"); }

    // Whether the option passes the picker's filters (empty means any) and every whitespace-separated
    // word of `query`, case-insensitively, as a substring of its name, model id, provider, harness
    // name and machine name.
    bool matches(const QString& query, const QString& harnessID = {}, const QString& providerID = {}) const;

    bool operator==(const AIModelOption&) const = default;
};

size_t qHash(const AIModelOption& option, size_t seed = 0);

// The pieces of `text` between runs of whitespace; none for blank text.
QStringList splitAtWhitespace(const QString& text);

} // namespace pindrel
