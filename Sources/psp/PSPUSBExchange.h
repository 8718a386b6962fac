#pragma once

#include "platform/SystemError.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <expected>
#include <variant>

namespace pindrel {

// The prompt and answer that travel as files on a handheld's memory stick, in the client's game
// folder ("PSP/GAME/PINDREL"): the handheld writes "usb-request.json", this computer answers with
// "usb-response.json", and "rng.seed" gives the handheld the randomness for its request ids.
//
// The operations keep no state and read the folder afresh on every call; they run on the main
// thread, each bounded to files of 8,192 bytes. They never change "usb-request.json", and every write
// is atomic and flushed to the device before it returns (the stick is ejected right after).
struct PSPUSBExchange {
    // "usb-request.json", written by the handheld.
    struct Request {
        int64_t version = 1;
        QString requestId;   // 32 lower-case hexadecimal digits
        QString deviceModel; // "PSP-1000", "PSP-2000", "PSP-3000", "PSP Go" or "PSP Street"
        QString prompt;

        bool operator==(const Request&) const = default;
    };

    // "usb-response.json", written by the host: the state of the run that carries the prompt and
    // its answer, progress or failure text.
    struct Response {
        int64_t version = 1;
        QString requestId;
        QString state;
        QString text;

        bool operator==(const Response&) const = default;
    };

    // The exchange's own failures, each with one fixed message for the user. Errors compare by case.
    struct ExchangeError {
        enum class Code {
            unsafePath,       // not a real, non-link folder named PINDREL
            missingRequest,   // no request file (or its attributes cannot be read)
            invalidRequest,   // a file of the wrong kind or size, or a request that breaks the rules
            responseConflict, // the answer file belongs to another request
            missingEntropy,   // the random generator failed
        };
        Code code = Code::invalidRequest;

        QString message() const;
        bool operator==(const ExchangeError&) const = default;

        static constexpr ExchangeError unsafePath() { return {Code::unsafePath}; }
        static constexpr ExchangeError missingRequest() { return {Code::missingRequest}; }
        static constexpr ExchangeError invalidRequest() { return {Code::invalidRequest}; }
        static constexpr ExchangeError responseConflict() { return {Code::responseConflict}; }
        static constexpr ExchangeError missingEntropy() { return {Code::missingEntropy}; }
    };

    // A file that is not a JSON object with the members of its record and their types.
    struct DecodingError {
        QString text;

        QString message() const { return text; }
        bool operator==(const DecodingError&) const = default;
    };

    // Any failure: the exchange's own, the file system's, or the decoding's; each has its text.
    using Error = std::variant<ExchangeError, SystemError, DecodingError>;
    static QString message(const Error& error);

    static inline const QString requestFile = QStringLiteral("usb-request.json");
    static inline const QString responseFile = QStringLiteral("usb-response.json");
    static inline const QString seedFile = QStringLiteral("rng.seed");
    static constexpr qsizetype maximumFileBytes = 8192;
    static constexpr qsizetype maximumPromptBytes = 2048;
    static constexpr qsizetype maximumTextBytes = 4096;
    static constexpr qsizetype seedBytes = 64;
    static inline const QStringList deviceModels = {
        QStringLiteral("PSP-1000"), QStringLiteral("PSP-2000"), QStringLiteral("PSP-3000"),
        QStringLiteral("PSP Go"), QStringLiteral("PSP Street")};

    // Accepts only an absolute path of a real folder (not a symbolic link) whose own name is
    // "PINDREL" in any case. A folder whose attributes cannot be read (gone, volume ejected) is the
    // file system's error.
    static std::expected<void, Error> validateFolder(const QString& folder);

    // Reads and checks the folder's request: a regular file (not a link) of 1 to 8,192 bytes, version
    // 1, a request id of 32 lower-case hexadecimal digits, a prompt of 1 to 2,048 UTF-8 bytes that is
    // not blank (returned untrimmed), and one of the known device models.
    static std::expected<Request, Error> readRequest(const QString& folder);

    // Writes the answer as "usb-response.json". An answer already there for another request id is
    // never replaced (`responseConflict`); one that cannot be read back as an answer blocks the write
    // too. The text keeps its first 4,096 UTF-8 bytes (a character cut at the end becomes U+FFFD) and
    // is shortened by 128 bytes at a time until the file fits in 8,192 bytes.
    static std::expected<void, Error> writeResponse(const Response& response, const QString& folder);

    // Creates "rng.seed" (64 random bytes, owner-only where the volume keeps modes) when nothing is
    // at that name; an existing entry is left alone.
    static std::expected<void, Error> prepareEntropy(const QString& folder);
};

} // namespace pindrel
