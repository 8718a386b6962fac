/*
 * Prepares a handheld client's game folder so the client can reach this computer's gateway, and
 * finds the client build shipped with the application. `install` checks the host and port first,
 * then reads and checks the build and certificate. Next it refuses symbolic links and folders that
 * belong to another computer. Only after all of that does it create the folder, keep or make the
 * random seed, and write the remaining four files in a fixed order. `resourceFolders` supplies the
 * search list that `bundledBuild` walks to find a shipped `EBOOT.PBP`.
 */
#include "psp/PSPSetup.h"

#include "psp/PSPStorage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

namespace pindrel {

namespace {

using PSPStorage::EntryKind;

const QString buildName = QStringLiteral("EBOOT.PBP");
const QString certificateName = QStringLiteral("host-ca.pem");
const QString configurationName = QStringLiteral("config.txt");
const QString seedName = QStringLiteral("rng.seed");
const QString emulatorSettingsName = QStringLiteral("ppsspp-setup.ini");
const QString clientStateName = QStringLiteral("client.state");
const QString pendingStateName = QStringLiteral("pending.state");

// No cleaning or separator check: a `folder` that already ends in '/' yields a doubled slash.
QString joinPath(const QString& folder, const QString& name)
{
    return folder + QLatin1Char('/') + name;
}

bool isClientBuild(const QByteArray& build)
{
    // The view is given an explicit length of 4 so the leading zero byte is part of the compared
    // prefix rather than ending the string.
    return build.size() >= PSPSetup::minimumBuildBytes && build.startsWith(QByteArrayView("\0PBP", 4));
}

// A client that has never paired: its state file is all zero after its fixed header.
bool isBlankClientState(const QString& path)
{
    // Any read failure, or a file whose size is not exactly `blankStateBytes`, is not blank, so
    // the folder then counts as paired.
    const auto bytes = PSPStorage::readRegularFile(path, PSPSetup::blankStateBytes, PSPStorage::Links::followed);
    if (!bytes || bytes->size() != PSPSetup::blankStateBytes)
        return false;
    // Only the bytes after the header are checked: indices 72 through 591 must all be zero, and
    // the header may hold anything.
    return std::all_of(bytes->cbegin() + PSPSetup::blankStateHeaderBytes, bytes->cend(), [](char c) { return c == 0; });
}

// Whether the folder may be set up for the computer whose certificate is `certificate`.
bool belongsHereOrToNobody(const QString& folder, const QByteArray& certificate)
{
    const QString clientState = joinPath(folder, clientStateName);
    // A missing `client.state` is not pairing, but an unreadable or non-blank one is, and a
    // `pending.state` of any kind counts on its own.
    const bool paired = (PSPStorage::entryKind(clientState) != EntryKind::missing && !isBlankClientState(clientState))
        || PSPStorage::entryKind(joinPath(folder, pendingStateName)) != EntryKind::missing;
    if (!paired)
        return true;
    // On a paired folder, a missing or unreadable `host-ca.pem` refuses just like a different one.
    const auto present = PSPStorage::readRegularFile(joinPath(folder, certificateName), certificate.size());
    return present && *present == certificate;
}

} // namespace

QString PSPSetupError::message() const
{
    switch (code) {
    case Code::missingBuild:
        return QStringLiteral("Select Pindrel's EBOOT.PBP from the downloaded PSP package.");
    case Code::differentHost:
        return QStringLiteral("This installation belongs to another computer. Clear its pairing before setting up a different companion.");
    case Code::unsafeDestination:
        return QStringLiteral("Choose the Pindrel folder on your PSP or PPSSPP Memory Stick.");
    }
    // Reached only for a `Code` value outside the enum's cases; it gives an empty message.
    return {};
}

QString errorMessage(const PSPSetupFailure& error)
{
    // Each alternative of `PSPSetupFailure` must provide `message()`, since the lambda calls it on
    // whichever one is held.
    return std::visit([](const auto& e) { return e.message(); }, error);
}

QByteArray PSPSetup::configuration(const QString& host, uint16_t port)
{
    return (QStringLiteral("host=") + host + QStringLiteral("\nport=") + QString::number(port) + QStringLiteral("\nprofile=1\n")).toUtf8();
}

std::expected<void, PSPSetupFailure> PSPSetup::install(const QString& build, const QString& certificate, const QString& folder,
                                                       const QString& host, uint16_t port)
{
    // Checked before any file is read, so a bad address fails even when the build path is wrong
    // too.
    if (!PSPTransport::isPrivateIPv4(host) || port <= 1024)
        return std::unexpected(PSPGatewayError::invalidAddress());

    const auto buildBytes = PSPStorage::readRegularFile(build, std::nullopt, PSPStorage::Links::followed);
    if (!buildBytes)
        return std::unexpected(buildBytes.error());
    if (!isClientBuild(*buildBytes))
        return std::unexpected(PSPSetupError::missingBuild());
    const auto certificateBytes = PSPStorage::readRegularFile(certificate, std::nullopt, PSPStorage::Links::followed);
    if (!certificateBytes)
        return std::unexpected(certificateBytes.error());

    // Every link check and the ownership check come before `createFolders`, so a refusal writes
    // nothing. The client's state files are not in this list because they are only read.
    for (const QString& name : {buildName, certificateName, configurationName, seedName, emulatorSettingsName}) {
        if (PSPStorage::entryKind(joinPath(folder, name)) == EntryKind::link)
            return std::unexpected(PSPSetupError::unsafeDestination());
    }
    if (PSPStorage::entryKind(folder) == EntryKind::link)
        return std::unexpected(PSPSetupError::unsafeDestination());
    if (!belongsHereOrToNobody(folder, *certificateBytes))
        return std::unexpected(PSPSetupError::differentHost());

    if (auto created = PSPStorage::createFolders(folder, 0700); !created)
        return std::unexpected(created.error());

    const QString seed = joinPath(folder, seedName);
    // A seed of exactly `seedBytes` is kept, so reinstalling does not change it; anything else,
    // including a read failure, is replaced.
    const auto existingSeed = PSPStorage::readRegularFile(seed, seedBytes);
    if (!existingSeed || existingSeed->size() != seedBytes) {
        unsigned char bytes[seedBytes];
        // `RAND_bytes` returns 1 only on success; on failure the buffer is still cleansed before
        // returning.
        if (RAND_bytes(bytes, int(sizeof bytes)) != 1) {
            OPENSSL_cleanse(bytes, sizeof bytes);
            return std::unexpected(PSPGatewayError::identity());
        }
        // Written without a copy, so clearing the buffer leaves no seed behind in memory.
        const auto written = PSPStorage::writeFile(seed, QByteArray::fromRawData(reinterpret_cast<const char*>(bytes), sizeof bytes), 0600);
        OPENSSL_cleanse(bytes, sizeof bytes);
        if (!written)
            return std::unexpected(written.error());
    }
    // Applied to a kept seed as well as a new one; its result is not checked.
    PSPStorage::restrictMode(seed, 0600);

    const std::pair<QString, QByteArray> files[] = {
        {certificateName, *certificateBytes},
        {buildName, *buildBytes},
        {configurationName, configuration(host, port)},
        {emulatorSettingsName, emulatorSettings},
    };
    // The first failing write returns at once, leaving the earlier files of this list, and the
    // seed, in place.
    for (const auto& [name, bytes] : files) {
        if (auto written = PSPStorage::writeFile(joinPath(folder, name), bytes); !written)
            return std::unexpected(written.error());
    }
    return {};
}

QStringList PSPSetup::resourceFolders()
{
    // The Linux link to the running program; when it has no target, the current directory stands
    // in for the program's folder.
    const QString program = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    const QString folder = program.isEmpty() ? QDir::currentPath() : QFileInfo(program).absolutePath();
    // For a program at "/usr/bin/pindrel" this gives "/usr/bin/Resources", then
    // "/usr/share/pindrel/Resources".
    return {folder + QStringLiteral("/Resources"), QDir::cleanPath(folder + QStringLiteral("/../share/pindrel/Resources"))};
}

std::optional<QString> PSPSetup::bundledBuild(const QStringList& resourceFolders)
{
    // The order of `resourceFolders` decides which build wins when more than one folder holds one.
    for (const QString& folder : resourceFolders) {
        const QString candidate = folder + QStringLiteral("/PSP/PINDREL/EBOOT.PBP");
        if (PSPStorage::exists(candidate))
            return candidate;
    }
    return std::nullopt;
}

} // namespace pindrel
