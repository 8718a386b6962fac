#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace pindrel {

// The PPSSPP emulator installed on this computer, in which the handheld client can run instead of on
// a handheld: either a program on the PATH or the Flatpak application. Each keeps its memory stick
// in its own configuration folder ("PSP" inside it). Main thread; looking it up may start the
// `flatpak` command and wait for it briefly.
struct PPSSPPEmulator {
    enum class Kind { program, flatpak };

    // Where to look, and the folders the emulator uses. Empty fields take the process's own: the
    // PATH, the home folder, and $XDG_CONFIG_HOME (else the home folder's ".config").
    struct Environment {
        QStringList searchPath;
        QString homeFolder;
        QString configFolder;
    };

    // The programs looked for on the PATH, in this order.
    static inline const QStringList programNames = {QStringLiteral("PPSSPPSDL"), QStringLiteral("ppsspp"),
                                                    QStringLiteral("PPSSPPQt")};
    static inline const QString flatpakID = QStringLiteral("org.ppsspp.PPSSPP");

    Kind kind = Kind::program;
    // The emulator's program, or for Flatpak the `flatpak` command that runs it.
    QString program;
    // The emulator's configuration folder ("…/ppsspp").
    QString configFolder;

    // The first program of programNames on the search path, else the Flatpak application when the
    // `flatpak` command knows it; nothing when neither is installed.
    static std::optional<PPSSPPEmulator> find(const Environment& environment = {});

    // The client's folder on the emulator's memory stick.
    QString installFolder() const { return configFolder + QStringLiteral("/PSP/GAME/PINDREL"); }
    // What starts the emulator on the client in `installFolder`: its settings appended to the
    // emulator's, then the client build.
    QString launchProgram() const { return program; }
    QStringList launchArguments(const QString& installFolder) const;
    // Whether this emulator is running already (for the same user or any other).
    bool isRunning() const;

    bool operator==(const PPSSPPEmulator&) const = default;
};

} // namespace pindrel
