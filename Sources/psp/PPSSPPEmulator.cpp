#include "psp/PPSSPPEmulator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <climits>
#include <unistd.h>

namespace pindrel {

namespace {

// How long the `flatpak` command may take to answer before it counts as not answering.
constexpr int kFlatpakTimeoutMs = 15000;

QString homeFolder(const PPSSPPEmulator::Environment& environment)
{
    return environment.homeFolder.isEmpty() ? QDir::homePath() : environment.homeFolder;
}

QString configHome(const PPSSPPEmulator::Environment& environment)
{
    if (!environment.configFolder.isEmpty())
        return environment.configFolder;
    // A relative $XDG_CONFIG_HOME is ignored, as the XDG base-directory rules ask.
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    return homeFolder(environment) + QStringLiteral("/.config");
}

// Runs `flatpak` with `arguments` and returns what it printed, or nothing when it failed or did not
// finish in time.
std::optional<QByteArray> runFlatpak(const QString& flatpak, const QStringList& arguments)
{
    QProcess process;
    process.setProgram(flatpak);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start();
    if (!process.waitForStarted(kFlatpakTimeoutMs))
        return std::nullopt;
    process.closeWriteChannel();
    if (!process.waitForFinished(kFlatpakTimeoutMs)) {
        process.kill();
        process.waitForFinished(-1);
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

QByteArray readProcFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(64 * 1024);
}

QString readLink(const QString& path)
{
    char target[PATH_MAX];
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), target, sizeof target - 1);
    if (length <= 0)
        return {};
    return QFile::decodeName(QByteArray(target, int(length)));
}

// Whether a process runs `program`: its executable is that file, or (for a script, which the kernel
// runs under its interpreter but names after itself) its name is the script's and its first or
// second argument is the script's path.
bool runsProgram(const QString& pid, const QString& program, const QString& canonicalProgram)
{
    const QString proc = QStringLiteral("/proc/") + pid;
    const QString executable = readLink(proc + QStringLiteral("/exe"));
    if (!executable.isEmpty() && (executable == canonicalProgram || executable == program))
        return true;
    const QString name = QString::fromLocal8Bit(readProcFile(proc + QStringLiteral("/comm"))).trimmed();
    if (name.isEmpty() || name != QFileInfo(program).fileName().left(15))
        return false;
    const QList<QByteArray> arguments = readProcFile(proc + QStringLiteral("/cmdline")).split('\0');
    for (qsizetype index = 0; index < std::min<qsizetype>(arguments.size(), 2); ++index) {
        const QString argument = QFile::decodeName(arguments.at(index));
        if (argument.isEmpty() || !QDir::isAbsolutePath(argument))
            continue;
        if (argument == program || QFileInfo(argument).canonicalFilePath() == canonicalProgram)
            return true;
    }
    return false;
}

} // namespace

std::optional<PPSSPPEmulator> PPSSPPEmulator::find(const Environment& environment)
{
    for (const QString& name : programNames) {
        const QString found = QStandardPaths::findExecutable(name, environment.searchPath);
        if (!found.isEmpty())
            return PPSSPPEmulator{Kind::program, found, configHome(environment) + QStringLiteral("/ppsspp")};
    }
    const QString flatpak = QStandardPaths::findExecutable(QStringLiteral("flatpak"), environment.searchPath);
    if (flatpak.isEmpty() || !runFlatpak(flatpak, {QStringLiteral("info"), flatpakID}))
        return std::nullopt;
    // A Flatpak application keeps its configuration in its own folder under ~/.var/app.
    return PPSSPPEmulator{Kind::flatpak, flatpak,
                          homeFolder(environment) + QStringLiteral("/.var/app/") + flatpakID + QStringLiteral("/config/ppsspp")};
}

QStringList PPSSPPEmulator::launchArguments(const QString& folder) const
{
    QStringList arguments;
    if (kind == Kind::flatpak)
        arguments << QStringLiteral("run") << flatpakID;
    arguments << QStringLiteral("--appendconfig=") + folder + QStringLiteral("/ppsspp-setup.ini")
              << folder + QStringLiteral("/EBOOT.PBP");
    return arguments;
}

bool PPSSPPEmulator::isRunning() const
{
    if (kind == Kind::flatpak) {
        const auto listed = runFlatpak(program, {QStringLiteral("ps"), QStringLiteral("--columns=application")});
        if (!listed)
            return false;
        for (const QByteArray& line : listed->split('\n')) {
            if (line.trimmed() == flatpakID.toUtf8())
                return true;
        }
        return false;
    }
    const QString canonical = QFileInfo(program).canonicalFilePath();
    const QString self = QString::number(::getpid());
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : processes) {
        bool number = false;
        pid.toInt(&number);
        if (number && pid != self && runsProgram(pid, program, canonical))
            return true;
    }
    return false;
}

} // namespace pindrel
