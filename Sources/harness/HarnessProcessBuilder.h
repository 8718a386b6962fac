#pragma once

#include "common/HarnessKind.h"
#include "harness/HarnessEnvironment.h"
#include "harness/HarnessProcess.h"
#include "harness/HarnessProcessError.h"
#include "harness/HarnessRunnerError.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <expected>
#include <functional>
#include <optional>

namespace pindrel {

// Turns one chat turn into a configured, not yet started harness process: finds the harness's
// executable, creates the run's folders, seeds the isolated harness home from the user's
// configuration, and builds the command line, working folder and environment. Every harness but
// Ollama runs through the write-confining helper as `pindrel-sandbox -p PROFILE EXECUTABLE ARGS...`.
// Holds no mutable state; one builder may serve several runs on several threads at once.
class HarnessProcessBuilder {
public:
    // Answers the executable path of a harness, or nullopt for "not installed".
    using ExecutableOverride = std::function<std::optional<QString>(HarnessKind)>;

    struct Options {
        // When set, the only source of executable paths; configuration seeding is then skipped,
        // Claude Code uses its isolated home and Gemini CLI gets no folder of the user's home.
        ExecutableOverride executableOverride;
        // When set, where OpenCode 2 is launched from, without further checks.
        std::optional<QString> bundledOpenCode2Path;
        // The write-confining helper; empty: "pindrel-sandbox" beside the running program.
        QString sandboxExecutable;
        // The user's home folder; empty: the current user's.
        QString homeFolder;
        // The application's resource folder; nullopt: "../share/pindrel/Resources" from the program.
        std::optional<QString> resourceFolder;
        // The application's environment; nullopt: read anew for every process built.
        std::optional<EnvironmentMap> applicationEnvironment;
    };

    HarnessProcessBuilder();
    explicit HarnessProcessBuilder(Options options);

    bool hasExecutableOverride() const { return static_cast<bool>(m_options.executableOverride); }
    const QString& sandboxExecutable() const { return m_options.sandboxExecutable; }
    const QString& homeFolder() const { return m_options.homeFolder; }

    // The folders searched for a harness executable, in order.
    QStringList executableSearchFolders() const;

    // The installed executable of a harness found by the fixed search (never the override); "curl"
    // for Ollama.
    std::optional<QString> executable(HarnessKind harness) const;

    // The executable a run launches: the override's answer when there is an override, else the
    // bundled OpenCode 2, else the search. Fails with executableMissing and the display name.
    std::expected<QString, HarnessRunnerError> harnessExecutable(HarnessKind harness) const;

    // The installed harnesses, in declaration order.
    QList<HarnessKind> availableHarnesses() const;

    // Builds the process of one turn. `resumeNativeSession` defaults to whether a session id was
    // given. Creates the chat folder ("sessions/<chat id>"), the apps and assets folders below
    // `workspaceFolder` (empty: the support folder's "workspace"; a replica of the shared workspace
    // for a remote run), the harness root and its temporary folder below `supportFolder`, then the
    // harness's own folders, and seeds its isolated home. The sandbox lets the harness write only in
    // those folders.
    std::expected<HarnessProcess, HarnessProcessError>
    makeProcess(const QUuid& chatID, HarnessKind harness, const QString& prompt, const std::optional<QString>& modelID,
                const std::optional<QString>& nativeSessionID, std::optional<bool> resumeNativeSession,
                const QString& workspaceFolder, const QString& supportFolder) const;

    // Seeds an isolated home (see seedNativeConfiguration), unless there is an executable override.
    std::expected<void, HarnessProcessError> seedConfiguration(const QString& sourceFolder, const QString& harnessFolder,
                                                               const QString& home, const QStringList& names) const;

    // The longest single argument Linux passes to a program, in bytes (without its terminating NUL).
    static constexpr qsizetype maximumArgumentBytes = 128 * 1024 - 1;

private:
    struct RunFolders {
        QString chat;
        QString apps;
        QString assets;
        QString harnessRoot;
        QString temporary;
    };

    EnvironmentMap environmentBase() const;
    std::expected<HarnessProcess, HarnessProcessError>
    makePiProcess(const std::optional<QString>& sessionID, bool resume, const QString& prompt,
                  const std::optional<QString>& modelID, const RunFolders& folders) const;
    std::expected<HarnessProcess, HarnessProcessError>
    makeOpenCodeProcess(const QString& prompt, const std::optional<QString>& modelID,
                        const std::optional<QString>& sessionID, const RunFolders& folders) const;
    std::expected<HarnessProcess, HarnessProcessError> makeOllamaProcess(const QString& prompt,
                                                                         const std::optional<QString>& modelID) const;
    std::expected<HarnessProcess, HarnessProcessError>
    makeNativeProcess(HarnessKind harness, const QString& prompt, const std::optional<QString>& modelID,
                      const std::optional<QString>& sessionID, bool resume, const RunFolders& folders) const;
    // The process through the sandbox helper; fails when a root is reached through a link that a run
    // could have planted.
    std::expected<HarnessProcess, HarnessProcessError> sandboxed(HarnessKind harness, const QString& executable,
                                                                 const QStringList& writableRoots,
                                                                 const QStringList& harnessArguments,
                                                                 const RunFolders& folders,
                                                                 const EnvironmentMap& environment) const;

    Options m_options;
};

namespace HarnessKinds {

// Where the harness is installed on this machine, by the default search; nullopt when it is not.
std::optional<QString> executablePath(HarnessKind kind);

} // namespace HarnessKinds

} // namespace pindrel
