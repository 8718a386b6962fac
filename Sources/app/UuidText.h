#pragma once

#include <QString>
#include <QUuid>

#include <optional>

namespace pindrel {

// The stored text form of chat and message ids: the 36-character 8-4-4-4-12 hexadecimal form,
// written in upper case.
QString uuidText(const QUuid& id);

// Reads exactly that form, in either letter case. Braces, a missing or extra character, a misplaced
// hyphen or a non-hexadecimal digit give none (QUuid itself would accept some of these).
std::optional<QUuid> parseUuidText(QStringView text);

} // namespace pindrel
