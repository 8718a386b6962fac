#pragma once

#include "psp/PSPRecords.h"

#include <QByteArray>
#include <QString>

#include <expected>

namespace pindrel {

// The JSON form of the PSP service's state ("psp/state.json"): one object with the members
// "devices", "conversations", "runs" and "creations", each an object keyed by id. Every record is
// an object whose member names are its field names; optional fields without a value are left out.
// Dates are seconds since 2001-01-01 00:00:00 UTC.
namespace PSPStateFile {

// Compact JSON, members in no particular order. Written directly, without building a document,
// since the service saves the whole state after every change.
QByteArray encode(const PSPState& state);

// Reads any valid JSON of that form; members a record does not define are ignored. Fails as a whole
// (with a description) on text that is not JSON, a required member that is missing or null, or a
// member of the wrong type, such as a number with a fraction where an integer belongs.
std::expected<PSPState, QString> decode(const QByteArray& json);

} // namespace PSPStateFile

// Encodes successive versions of one state as PSPStateFile::encode does, reusing the text of every
// conversation and run that is unchanged since the previous call, so that a save after a small
// change costs little more than writing the file. Records are compared by value (cheap for the
// shared, unchanged ones), so no change can be missed.
class PSPStateEncoder {
public:
    // The text stays valid until the next call.
    const QByteArray& encode(const PSPState& state);

private:
    template <typename Record>
    struct Cached {
        Record record;
        QByteArray json;
    };
    QHash<QString, Cached<PSPConversation>> m_conversations;
    QHash<QString, Cached<PSPRun>> m_runs;
    QByteArray m_text;
};

} // namespace pindrel
