#pragma once

#include "platform/SystemError.h"
#include "psp/PSPGatewayError.h"
#include "psp/PSPTransport.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

namespace pindrel {

// The installer's own failures, each with one fixed message for the user. Errors compare by case.
struct PSPSetupError {
    enum class Code {
        missingBuild,      // the file is not a client build
        differentHost,     // the folder's client is paired (or pairing) with another computer
        unsafeDestination, // the folder, or one of the files to write, is a symbolic link
    };
    Code code = Code::missingBuild;

    QString message() const;
    bool operator==(const PSPSetupError&) const = default;

    static constexpr PSPSetupError missingBuild() { return {Code::missingBuild}; }
    static constexpr PSPSetupError differentHost() { return {Code::differentHost}; }
    static constexpr PSPSetupError unsafeDestination() { return {Code::unsafeDestination}; }
};

// Why an installation failed: the installer's own failure, the gateway's (an address or port it does
// not accept, or no random bytes for the seed), or the file system's, each shown by its text.
using PSPSetupFailure = std::variant<PSPSetupError, PSPGatewayError, SystemError>;
QString errorMessage(const PSPSetupFailure& error);

// Fills the handheld client's game folder (a memory stick's "PSP/GAME/PINDREL", or the emulator's)
// with what the client needs to reach this computer's gateway. No state; main thread.
struct PSPSetup {
    // Writes, in this order: "rng.seed" (64 random bytes, owner-only where the volume keeps modes; a
    // 64-byte seed already there is kept), "host-ca.pem" (a copy of `certificate`), "EBOOT.PBP" (a
    // copy of `build`), "config.txt" (host, port and profile) and "ppsspp-setup.ini". Missing folders
    // are created owner-only. Each file is written atomically and flushed to the device, so the stick
    // can be ejected once this returns.
    //
    // Refused before anything is written: a host that is not a private IPv4 address or a port of 1024
    // or less; a build that is not a client build (at least 41 bytes, beginning 00 "PBP"); the folder
    // or any of the five file names being a symbolic link; and a folder whose client is paired or
    // pairing while its "host-ca.pem" differs from `certificate` (it belongs to another computer).
    // A write that fails leaves the files written before it.
    static std::expected<void, PSPSetupFailure> install(const QString& build, const QString& certificate, const QString& folder,
                                                        const QString& host, uint16_t port = PSPTransport::defaultPort);

    // "host=HOST\nport=PORT\nprofile=1\n": the connection settings the client reads.
    static QByteArray configuration(const QString& host, uint16_t port);
    // The emulator's settings for the client: its network on, its remote debugger off at start.
    static inline const QByteArray emulatorSettings = QByteArrayLiteral("[Network]\nEnableWlan=True\n[General]\nRemoteDebuggerOnStartup=False\n");

    // The client build shipped with the application: "PSP/PINDREL/EBOOT.PBP" in the first of
    // `resourceFolders` that holds one; nothing when none does.
    static std::optional<QString> bundledBuild(const QStringList& resourceFolders);
    // Where the application's resources are looked for: "Resources" beside the program, then the
    // installed "share/pindrel/Resources" of its prefix.
    static QStringList resourceFolders();

    static constexpr qsizetype minimumBuildBytes = 41;
    static constexpr qsizetype seedBytes = 64;
    // The client's own state files: "client.state" of exactly 592 bytes, all zero after the first 72,
    // is a client that has never paired; any other content (or an unreadable file), or a
    // "pending.state", marks a client that belongs to the computer whose certificate it holds.
    static constexpr qsizetype blankStateBytes = 592;
    static constexpr qsizetype blankStateHeaderBytes = 72;
};

} // namespace pindrel
