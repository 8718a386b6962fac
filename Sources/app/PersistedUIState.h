#pragma once

#include "app/ChatSession.h"
#include "app/PindrelSection.h"
#include "common/HarnessKind.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

#include <expected>
#include <optional>

namespace pindrel {

// Everything of the application model that outlives a restart, as one JSON object ("ui-state.json"):
// compact JSON, ids as upper-case UUID texts, dates as seconds since 2001, absent values left out.
//
// The containers are Qt's implicitly shared ones, so taking a snapshot of the model's state is a
// handful of reference-count increments whatever the number of chats.
struct PersistedUIState {
    PindrelSection selectedSection = PindrelSection::chats;
    QList<ChatSession> chats;
    std::optional<QUuid> selectedChatID;
    // Absent when read from a file without the key (the model's harness then stays as it is); the
    // model always writes it.
    std::optional<HarnessKind> selectedHarness;
    // Written only when not blank, trimmed; read as stored.
    std::optional<QString> selectedModelID;
    QHash<QString, QString> harnessModelSelections; // harness raw value -> model id ("" = default)
    std::optional<QString> selectedAppID;
    QHash<QString, QString> chatDrafts; // upper-case chat id -> unsent composer text

    // All or nothing: anything undecodable anywhere (not JSON, a missing required key, a wrong type,
    // an unknown section, harness, role or tool status, a malformed UUID) fails with a description.
    static std::expected<PersistedUIState, QString> decode(const QByteArray& json);

    // The whole file in one go.
    QByteArray encode() const;

    bool operator==(const PersistedUIState&) const = default;
};

// Encodes states one after the other, re-encoding only the chats that changed since the previous
// call: a chat whose small fields are equal and whose message list is still the very same shared
// list as last time is copied from the previous bytes. Keeping the previous chats alive here is what
// makes that identity test sound (a shared list cannot be changed in place, and its storage cannot
// be reused while it is held). Not thread-safe; one encoder per writer.
class PersistedUIStateEncoder {
public:
    QByteArray encode(const PersistedUIState& state);

private:
    struct Entry {
        ChatSession chat;
        QByteArray json;
    };
    QHash<QUuid, Entry> m_chats;
};

} // namespace pindrel
