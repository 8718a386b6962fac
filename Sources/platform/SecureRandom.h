#pragma once

#include <QByteArray>
#include <QString>

namespace pindrel {

// Bytes from the cryptographic random source (OpenSSL's RAND_bytes). Every secret of the program is
// made from these. Aborts the program when the source fails, since no secret may ever be weak.
QByteArray secureRandomBytes(qsizetype count);

// A random (version 4) UUID in its upper-case hyphenated text form, 36 characters, from
// secureRandomBytes.
QString secureRandomUUIDText();

} // namespace pindrel
