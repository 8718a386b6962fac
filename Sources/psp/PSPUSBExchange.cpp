/*
 * Exchanges one prompt and one reply with a handheld through files in a PINDREL folder on its
 * storage. Every entry point first checks the folder with validateFolder. readRequest then reads
 * the request file with size and link checks, decodes it as JSON and validates each field.
 * writeResponse refuses to replace a response that belongs to another request and shrinks the
 * reply text until the encoded file fits. prepareEntropy writes a random seed file once. message
 * turns any error kind into text through that kind's own message().
 */
#include "psp/PSPUSBExchange.h"

#include "psp/PSPStorage.h"
#include "psp/PSPText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <limits>
#include <sys/stat.h>

namespace pindrel {

namespace {

using Error = PSPUSBExchange::Error;
using ExchangeError = PSPUSBExchange::ExchangeError;
using DecodingError = PSPUSBExchange::DecodingError;

// Bytes of reply text dropped per retry while the encoded response is still too large.
constexpr qsizetype shrinkStep = 128;

QString joinPath(const QString& folder, const QString& name)
{
    return folder + QLatin1Char('/') + name;
}

// The bytes of a file the handheld side may have put there: a regular file, not a link, of 1 to
// `maxBytes` bytes.
std::expected<QByteArray, Error> safeFile(const QString& path, qsizetype maxBytes)
{
    struct stat info{};
    // Any lstat failure, not only a missing file, is reported as a missing request.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return std::unexpected(ExchangeError::missingRequest());
    // lstat sees a link as a link, so it fails S_ISREG; an empty file is invalid too.
    if (!S_ISREG(info.st_mode) || info.st_size < 1 || info.st_size > maxBytes)
        return std::unexpected(ExchangeError::invalidRequest());
    auto bytes = PSPStorage::readRegularFile(path, maxBytes);
    if (!bytes) {
        // Swapped for a link or something other than a file since it was looked at.
        if (bytes.error().code == ELOOP || bytes.error().code == EINVAL || bytes.error().code == EISDIR)
            return std::unexpected(ExchangeError::invalidRequest());
        return std::unexpected(bytes.error());
    }
    // Checked again on the bytes actually read, since the file can change between lstat and the
    // read.
    if (bytes->size() > maxBytes || bytes->isEmpty())
        return std::unexpected(ExchangeError::invalidRequest());
    return *bytes;
}

// The JSON object of a file, or the decoder's failure told in words.
std::expected<QJsonObject, DecodingError> jsonObject(const QByteArray& bytes, const QString& name)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    // Reports Qt's parse error text together with the byte offset where decoding stopped.
    if (parseError.error != QJsonParseError::NoError)
        return std::unexpected(DecodingError{QStringLiteral("The data in %1 is not valid JSON: %2 at byte %3.")
                                                 .arg(name, parseError.errorString())
                                                 .arg(parseError.offset)});
    if (!document.isObject())
        return std::unexpected(DecodingError{QStringLiteral("The data in %1 is not a JSON object.").arg(name)});
    return document.object();
}

DecodingError missingMember(const QString& name, const QString& member)
{
    return {QStringLiteral("The data in %1 has no \"%2\" member.").arg(name, member)};
}

DecodingError wrongType(const QString& name, const QString& member, const QString& type)
{
    return {QStringLiteral("The member \"%1\" in %2 is not %3.").arg(member, name, type)};
}

std::expected<int64_t, DecodingError> integerMember(const QJsonObject& object, const QString& name, const QString& member)
{
    const QJsonValue value = object.value(member);
    // JSON null counts as missing, not as a wrong type.
    if (value.isUndefined() || value.isNull())
        return std::unexpected(missingMember(name, member));
    constexpr qint64 notIntegral = std::numeric_limits<qint64>::min();
    // toInteger returns the fallback for non-integral numbers, so 2.0 gives 2, while 1.5, "1" and
    // true all report the wrong type.
    const qint64 integer = value.isDouble() ? value.toInteger(notIntegral) : notIntegral;
    if (integer == notIntegral)
        return std::unexpected(wrongType(name, member, QStringLiteral("an integer")));
    return integer;
}

std::expected<QString, DecodingError> stringMember(const QJsonObject& object, const QString& name, const QString& member)
{
    const QJsonValue value = object.value(member);
    if (value.isUndefined() || value.isNull())
        return std::unexpected(missingMember(name, member));
    if (!value.isString())
        return std::unexpected(wrongType(name, member, QStringLiteral("a string")));
    return value.toString();
}

bool isLowerHex(const QByteArray& bytes)
{
    // Only lowercase hex passes, so "A" fails; empty input returns true, so callers check the
    // length separately.
    for (const char c : bytes) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// UTF-8 bytes cut at an arbitrary length, decoded: a character cut in two at the end becomes one
// U+FFFD.
QString decodeCut(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return {};
    const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    qsizetype lead = bytes.size() - 1;
    // Walks back over at most three continuation bytes to the lead byte of the last character.
    while (lead > 0 && bytes.size() - lead < 4 && continuation(bytes[lead]))
        --lead;
    const auto first = static_cast<unsigned char>(bytes[lead]);
    // The lead byte gives the character's length. Example: "é" (C3 A9) cut after C3 makes the lead
    // the last byte, with length 2 and only 1 byte present, so the text before it plus one U+FFFD
    // is returned.
    const qsizetype length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    if (length > 1 && bytes.size() - lead < length)
        return QString::fromUtf8(bytes.first(lead)) + QChar(QChar::ReplacementCharacter);
    return QString::fromUtf8(bytes);
}

QByteArray encodeResponse(const PSPUSBExchange::Response& response)
{
    const QJsonObject object{{QStringLiteral("version"), qint64(response.version)},
                             {QStringLiteral("requestId"), response.requestId},
                             {QStringLiteral("state"), response.state},
                             {QStringLiteral("text"), response.text}};
    // writeResponse measures this exact compact encoding against the file limit.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

QString PSPUSBExchange::ExchangeError::message() const
{
    switch (code) {
    case Code::unsafePath:
        return QStringLiteral("Choose a real, non-symlink PSP/GAME/PINDREL directory.");
    case Code::missingRequest:
        return QStringLiteral("No usb-request.json found. Create a prompt on the PSP first.");
    case Code::invalidRequest:
        return QStringLiteral("Invalid, oversized, or unsupported PSP USB request.");
    case Code::responseConflict:
        return QStringLiteral("Another request owns usb-response.json. Review it on the PSP before continuing.");
    case Code::missingEntropy:
        return QStringLiteral("Could not generate secure PSP request-ID entropy.");
    }
    // Reached only for a code outside the listed cases, giving empty text.
    return {};
}

QString PSPUSBExchange::message(const Error& error)
{
    return std::visit([](const auto& e) { return e.message(); }, error);
}

std::expected<void, PSPUSBExchange::Error> PSPUSBExchange::validateFolder(const QString& folder)
{
    struct stat info{};
    // lstat shows a link to a folder as a link; a missing folder gives the system's error, not
    // unsafePath.
    if (::lstat(QFile::encodeName(folder).constData(), &info) != 0)
        return std::unexpected(SystemError::fromErrno(errno, QStringLiteral("read"), folder));
    // cleanPath drops a trailing slash, so ".../PSP/GAME/PINDREL/" still ends in "PINDREL"; the
    // comparison ignores case.
    const QString name = QFileInfo(QDir::cleanPath(folder)).fileName();
    if (!QDir::isAbsolutePath(folder) || !S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)
        || name.compare(QLatin1String("PINDREL"), Qt::CaseInsensitive) != 0)
        return std::unexpected(ExchangeError::unsafePath());
    return {};
}

std::expected<PSPUSBExchange::Request, PSPUSBExchange::Error> PSPUSBExchange::readRequest(const QString& folder)
{
    if (auto valid = validateFolder(folder); !valid)
        return std::unexpected(valid.error());
    // maximumFileBytes bounds the read before any parsing.
    const auto bytes = safeFile(joinPath(folder, requestFile), maximumFileBytes);
    if (!bytes)
        return std::unexpected(bytes.error());

    const auto object = jsonObject(*bytes, requestFile);
    if (!object)
        return std::unexpected(object.error());
    Request request;
    const auto version = integerMember(*object, requestFile, QStringLiteral("version"));
    const auto requestId = stringMember(*object, requestFile, QStringLiteral("requestId"));
    const auto deviceModel = stringMember(*object, requestFile, QStringLiteral("deviceModel"));
    const auto prompt = stringMember(*object, requestFile, QStringLiteral("prompt"));
    // All four members are decoded first; the first failure in the order version, requestId,
    // deviceModel, prompt is the one reported.
    for (const DecodingError* failure : {version ? nullptr : &version.error(), requestId ? nullptr : &requestId.error(),
                                         deviceModel ? nullptr : &deviceModel.error(), prompt ? nullptr : &prompt.error()}) {
        if (failure)
            return std::unexpected(*failure);
    }
    request.version = *version;
    request.requestId = *requestId;
    request.deviceModel = *deviceModel;
    request.prompt = *prompt;

    const QByteArray id = request.requestId.toUtf8();
    const qsizetype promptBytes = PSPText::utf8Size(request.prompt);
    // A valid request has version 1, a 32-character lowercase hex id, a prompt of 1 to
    // maximumPromptBytes UTF-8 bytes that is not blank, and a device model from the known list.
    // Every failure gives the same invalidRequest.
    if (request.version != 1 || id.size() != 32 || !isLowerHex(id) || promptBytes < 1 || promptBytes > maximumPromptBytes
        || PSPText::isBlank(request.prompt) || !deviceModels.contains(request.deviceModel))
        return std::unexpected(ExchangeError::invalidRequest());
    return request;
}

std::expected<void, PSPUSBExchange::Error> PSPUSBExchange::writeResponse(const Response& response, const QString& folder)
{
    if (auto valid = validateFolder(folder); !valid)
        return std::unexpected(valid.error());
    const QString target = joinPath(folder, responseFile);

    // An existing response must itself decode fully; one with a different requestId is kept and
    // reported as a conflict, while one with the same id is replaced.
    if (PSPStorage::exists(target)) {
        const auto bytes = safeFile(target, maximumFileBytes);
        if (!bytes)
            return std::unexpected(bytes.error());
        const auto object = jsonObject(*bytes, responseFile);
        if (!object)
            return std::unexpected(object.error());
        const auto version = integerMember(*object, responseFile, QStringLiteral("version"));
        const auto requestId = stringMember(*object, responseFile, QStringLiteral("requestId"));
        const auto state = stringMember(*object, responseFile, QStringLiteral("state"));
        const auto text = stringMember(*object, responseFile, QStringLiteral("text"));
        for (const DecodingError* failure : {version ? nullptr : &version.error(), requestId ? nullptr : &requestId.error(),
                                             state ? nullptr : &state.error(), text ? nullptr : &text.error()}) {
            if (failure)
                return std::unexpected(*failure);
        }
        if (*requestId != response.requestId)
            return std::unexpected(ExchangeError::responseConflict());
    }
    // Checked after the conflict check, so a conflicting file is reported even when the version is
    // bad.
    if (response.version != 1)
        return std::unexpected(ExchangeError::invalidRequest());

    QByteArray kept = response.text.toUtf8();
    // The text is first cut to maximumTextBytes UTF-8 bytes; a cut that splits a character becomes
    // U+FFFD through decodeCut.
    kept.truncate(maximumTextBytes);
    for (;;) {
        // Escaping can make the JSON longer than the text, so the whole file is measured. Each
        // round that does not fit drops shrinkStep more bytes: 300 bytes of text become 172, then
        // 44, then 0.
        const QByteArray encoded = encodeResponse(Response{1, response.requestId, response.state, decodeCut(kept)});
        if (encoded.size() <= maximumFileBytes) {
            if (auto written = PSPStorage::writeFile(target, encoded); !written)
                return std::unexpected(written.error());
            return {};
        }
        // If even empty text does not fit, because the id and state alone are too long, the
        // response is refused.
        if (kept.isEmpty())
            return std::unexpected(ExchangeError::invalidRequest());
        kept.chop(std::min(shrinkStep, kept.size()));
    }
}

std::expected<void, PSPUSBExchange::Error> PSPUSBExchange::prepareEntropy(const QString& folder)
{
    if (auto valid = validateFolder(folder); !valid)
        return std::unexpected(valid.error());
    const QString target = joinPath(folder, seedFile);
    // An existing seed file is kept as it is and never written over.
    if (PSPStorage::exists(target))
        return {};

    unsigned char seed[seedBytes];
    // RAND_bytes returns 1 only on success; the buffer is cleared on failure too, in case it holds
    // any bytes.
    if (RAND_bytes(seed, int(sizeof seed)) != 1) {
        OPENSSL_cleanse(seed, sizeof seed);
        return std::unexpected(ExchangeError::missingEntropy());
    }
    // The buffer is written without a copy, so clearing it leaves no seed behind in memory.
    const auto written = PSPStorage::writeFile(target, QByteArray::fromRawData(reinterpret_cast<const char*>(seed), sizeof seed), 0600);
    OPENSSL_cleanse(seed, sizeof seed);
    if (!written)
        return std::unexpected(written.error());
    // Sets the mode again after the write; its result is not checked.
    PSPStorage::restrictMode(target, 0600);
    return {};
}

} // namespace pindrel
