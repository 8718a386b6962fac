/*
 * Fills byte arrays from OpenSSL's RAND_bytes and formats version-4 UUID text from them; if the
 * random source fails, the process aborts rather than going on with unfilled bytes.
 */
#include "platform/SecureRandom.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace pindrel {

QByteArray secureRandomBytes(qsizetype count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    // A count of zero or less skips RAND_bytes.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        std::fputs("pindrel: the cryptographic random source failed\n", stderr);
        std::abort();
    }
    return bytes;
}

QString secureRandomUUIDText()
{
    QByteArray bytes = secureRandomBytes(16);
    // Forces the version nibble to 4 and the variant's top bits to 10, giving text shaped
    // XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX in upper-case hex, where Y is 8, 9, A or B.
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    const QByteArray hex = bytes.toHex().toUpper();
    return QString::fromLatin1(hex.left(8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4) + '-' + hex.mid(20));
}

} // namespace pindrel
