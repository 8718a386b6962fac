#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace pindrel {

// What becomes of a byte order mark (U+FEFF) at the start of the bytes.
enum class LeadingBom {
    dropped, // not part of the text
    kept,    // the text's first character
};

// The bytes as text when all of them are valid UTF-8; nullopt when any is not, a sequence cut off at
// the end included (nothing is replaced or left out).
std::optional<QString> strictUtf8(QByteArrayView bytes, LeadingBom bom);

} // namespace pindrel
