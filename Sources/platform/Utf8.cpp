/*
 * Decodes bytes to text only when every byte is valid UTF-8, and lets the caller choose whether a
 * leading byte order mark becomes the first character.
 */
#include "platform/Utf8.h"

#include <QStringDecoder>

namespace pindrel {

std::optional<QString> strictUtf8(QByteArrayView bytes, LeadingBom bom)
{
    if (!bytes.isValidUtf8())
        return std::nullopt;
    QStringDecoder::Flags flags = QStringDecoder::Flag::Stateless;
    if (bom == LeadingBom::kept)
        flags |= QStringDecoder::Flag::ConvertInitialBom;
    QStringDecoder decoder(QStringDecoder::Utf8, flags);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace pindrel
