/*
 * Finds harness programs and turns a chat request into a configured HarnessProcess. makeProcess
 * creates the chat's launch folders, then hands off to one builder per harness kind. Each builder
 * resolves the executable, copies chosen files of the user's own configuration into an isolated
 * folder below the harness root, and builds the argument list and environment. Every kind except
 * ollama is then wrapped in the sandbox program through sandboxed(). Lookup tries an executable
 * override from Options first, then bundled or per-user installs, then a fixed folder list
 * extended by the npm prefix. Each finished argument list is checked for NUL characters and size
 * before it is returned.
 */
#include "harness/HarnessProcessBuilder.h"

#include "harness/NativeConfigurationSeeding.h"
#include "harness/SandboxProfile.h"
#include "platform/FileTree.h"
#include "workspace/WorkspaceLayout.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pindrel {

namespace {

// Folder of the running program, read from the /proc/self/exe link. When the link cannot be read,
// the current folder is used instead. readlink writes no terminator, so the returned length bounds
// the name.
QString runningProgramFolder()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return QDir::currentPath();
    return QFileInfo(QFile::decodeName(QByteArray(path, length))).absolutePath();
}

// True only for a regular file this process may execute; a folder with execute permission or a
// missing path gives false.
bool isExecutableFile(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat info;
    return ::stat(encoded.constData(), &info) == 0 && S_ISREG(info.st_mode) && ::access(encoded.constData(), X_OK) == 0;
}

// A random UUID in lower case without braces, used where a harness needs its session id set before
// the run.
QString newSessionID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

// Treats an empty string like no value, so an empty model or session id adds no option.
bool hasText(const std::optional<QString>& value)
{
    return value && !value->isEmpty();
}

// The prefix npm installs global programs under when the user moved it: the npm_config_prefix
// variable, else a "prefix=" line of ~/.npmrc.
std::optional<QString> npmUserPrefix(const EnvironmentMap& environment, const QString& home)
{
    // The variable name is matched without regard to case, so NPM_CONFIG_PREFIX also counts; the
    // first non-empty match in key order wins over any ~/.npmrc line.
    for (auto it = environment.constBegin(); it != environment.constEnd(); ++it) {
        if (it.key().compare(QLatin1String("npm_config_prefix"), Qt::CaseInsensitive) == 0 && !it.value().isEmpty())
            return it.value();
    }
    QFile npmrc(home + QStringLiteral("/.npmrc"));
    if (!npmrc.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    QTextStream lines(&npmrc);
    while (!lines.atEnd()) {
        const QString line = lines.readLine().trimmed();
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // Skips lines with no "=" or with it first, and any key other than prefix; a commented
        // line such as "#prefix=/x" has the key "#prefix" and is skipped too.
        if (equals <= 0 || line.left(equals).trimmed() != QLatin1String("prefix"))
            continue;
        QString value = line.mid(equals + 1).trimmed();
        // Surrounding double quotes are removed, then a leading "~/" is expanded: with home /h,
        // prefix="~/npm" becomes "/h/npm".
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        if (value.startsWith(QLatin1String("~/")))
            value = home + value.mid(1);
        // A relative prefix is ignored and the next prefix line is tried; the first absolute one
        // is returned.
        if (value.startsWith(QLatin1Char('/')))
            return value;
    }
    return std::nullopt;
}

// Creates the folder `relative` below the harness folder, never through a link a run put there.
std::expected<void, SystemError> makeHarnessFolder(const QString& harnessFolder, const QString& relative)
{
    // openHarnessFolder is called only for its error; on success its result is not kept.
    auto folder = openHarnessFolder(harnessFolder, relative);
    if (!folder)
        return std::unexpected(folder.error());
    return {};
}

QString checkedArgumentsError(HarnessKind harness, const QStringList& arguments)
{
    for (const QString& argument : arguments) {
        // The kernel ends every argument at its first NUL, so the rest would be dropped without a word.
        if (argument.contains(QChar(u'\0')))
            return QStringLiteral("The prompt contains a NUL character, which cannot be passed to %1 on its command line.")
                .arg(HarnessKinds::displayName(harness));
        // The limit counts UTF-8 bytes, the form the argument takes on the command line, not
        // characters: 1,000 characters of a three-byte script count as 3,000 bytes.
        const qsizetype bytes = argument.toUtf8().size();
        if (bytes > HarnessProcessBuilder::maximumArgumentBytes)
            return QStringLiteral("The prompt is too long for %1: one command-line argument may hold at most %2 bytes, "
                                  "and this one holds %3.")
                .arg(HarnessKinds::displayName(harness))
                .arg(HarnessProcessBuilder::maximumArgumentBytes)
                .arg(bytes);
    }
    // An empty text means every argument passed.
    return {};
}

} // namespace

// Delegates so both constructors fill in the same defaults.
HarnessProcessBuilder::HarnessProcessBuilder() : HarnessProcessBuilder(Options{}) {}

HarnessProcessBuilder::HarnessProcessBuilder(Options options) : m_options(std::move(options))
{
    // Empty options are filled once here: the sandbox program and the resource folder are looked
    // for beside the running program, and the home folder comes from Qt. With the program in
    // /opt/p/bin, the resource folder becomes /opt/p/share/pindrel/Resources. Later methods rely
    // on these values being set.
    if (m_options.sandboxExecutable.isEmpty())
        m_options.sandboxExecutable = runningProgramFolder() + QStringLiteral("/pindrel-sandbox");
    if (m_options.homeFolder.isEmpty())
        m_options.homeFolder = QDir::homePath();
    if (!m_options.resourceFolder)
        m_options.resourceFolder = QDir::cleanPath(runningProgramFolder() + QStringLiteral("/../share/pindrel/Resources"));
}

EnvironmentMap HarnessProcessBuilder::environmentBase() const
{
    // A fixed environment from Options is used as it is; otherwise the live one is read on every
    // call.
    return m_options.applicationEnvironment ? *m_options.applicationEnvironment : applicationEnvironment();
}

QStringList HarnessProcessBuilder::executableSearchFolders() const
{
    const QString& home = m_options.homeFolder;
    // Search order: package-manager folder, /usr/local/bin, the user's .local/bin and
    // .npm-global/bin, then the bin folder of a moved npm prefix. /usr/bin is appended last, so a
    // system copy is found only when no other install is.
    QStringList folders = {QString::fromLatin1(homebrewBinFolder), QStringLiteral("/usr/local/bin"),
                           home + QStringLiteral("/.local/bin"), home + QStringLiteral("/.npm-global/bin")};
    if (auto prefix = npmUserPrefix(environmentBase(), home)) {
        const QString bin = QDir::cleanPath(*prefix + QStringLiteral("/bin"));
        // The prefix's bin is skipped when already listed or when it is /usr/bin, which is
        // appended anyway; a prefix of "/h/.npm-global" with home /h adds nothing new.
        if (!folders.contains(bin) && bin != QLatin1String("/usr/bin"))
            folders.append(bin);
    }
    folders.append(QStringLiteral("/usr/bin"));
    return folders;
}

std::optional<QString> HarnessProcessBuilder::executable(HarnessKind harness) const
{
    // For openCode2 a bundled copy under the resource folder wins whenever it is executable,
    // before any search.
    if (harness == HarnessKind::openCode2 && m_options.resourceFolder) {
        const QString bundled = *m_options.resourceFolder + QStringLiteral("/opencode2/pindrel-opencode2");
        if (isExecutableFile(bundled))
            return bundled;
    }
    // The ollama kind talks to the local server through curl, so curl is what is searched for;
    // other kinds use their raw value as the program name.
    const QString name = harness == HarnessKind::ollama ? QStringLiteral("curl") : HarnessKinds::rawValue(harness);
    if (harness == HarnessKind::openCode) {
        // openCode first tries the user's own install folder, then the common search list.
        const QString own = m_options.homeFolder + QStringLiteral("/.opencode/bin/opencode");
        if (isExecutableFile(own))
            return own;
    }
    for (const QString& folder : executableSearchFolders()) {
        const QString candidate = folder + QLatin1Char('/') + name;
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::expected<QString, HarnessRunnerError> HarnessProcessBuilder::harnessExecutable(HarnessKind harness) const
{
    const auto missing = [&] { return HarnessRunnerError::executableMissing(HarnessKinds::displayName(harness)); };
    // An override decides alone: a kind it does not map is reported missing, with no fallback to
    // the search.
    if (m_options.executableOverride) {
        if (auto path = m_options.executableOverride(harness))
            return *path;
        return std::unexpected(missing());
    }
    // A configured bundled openCode2 path is returned as given, with no file check.
    if (harness == HarnessKind::openCode2 && m_options.bundledOpenCode2Path)
        return *m_options.bundledOpenCode2Path;
    if (auto path = executable(harness))
        return *path;
    return std::unexpected(missing());
}

QList<HarnessKind> HarnessProcessBuilder::availableHarnesses() const
{
    QList<HarnessKind> available;
    // Kinds are checked in HarnessKinds::all order, so the result keeps that order.
    for (HarnessKind harness : HarnessKinds::all) {
        bool installed = false;
        if (m_options.executableOverride) {
            installed = m_options.executableOverride(harness).has_value();
        } else if (harness == HarnessKind::ollama) {
            for (const char* folder : {homebrewBinFolder, "/usr/local/bin", "/usr/bin"})
                installed = installed || isExecutableFile(QString::fromLatin1(folder) + QStringLiteral("/ollama"));
        } else {
            installed = (harness == HarnessKind::openCode2 && m_options.bundledOpenCode2Path) || executable(harness);
        }
        if (installed)
            available.append(harness);
    }
    return available;
}

std::expected<void, HarnessProcessError> HarnessProcessBuilder::seedConfiguration(const QString& sourceFolder,
                                                                                  const QString& harnessFolder,
                                                                                  const QString& home,
                                                                                  const QStringList& names) const
{
    // With an executable override nothing is copied and the step counts as a success.
    if (hasExecutableOverride())
        return {};
    return seedNativeConfiguration(sourceFolder, harnessFolder, home, names);
}

std::expected<HarnessProcess, HarnessProcessError>
HarnessProcessBuilder::makeProcess(const QUuid& chatID, HarnessKind harness, const QString& prompt,
                                   const std::optional<QString>& modelID, const std::optional<QString>& nativeSessionID,
                                   std::optional<bool> resumeNativeSession, const QString& workspaceFolder,
                                   const QString& supportFolder) const
{
    // Resuming defaults to whether a session id was given; an explicit false starts a new session
    // even when an id is passed.
    const bool resume = resumeNativeSession.value_or(nativeSessionID.has_value());
    std::optional<QString> sessionID = nativeSessionID;
    // pi, hermes and claude get a fresh id when none was given; the other kinds are left without
    // one.
    if (!sessionID
        && (harness == HarnessKind::pi || harness == HarnessKind::hermes || harness == HarnessKind::claude))
        sessionID = newSessionID();

    // The chat's folders are resolved from the support and workspace folders and created before
    // any kind-specific step, so a folder failure stops the launch before any configuration is
    // copied.
    const WorkspaceLayout layout(supportFolder, workspaceFolder);
    const RunFolders folders{
        layout.chatFolder(chatID), layout.appsFolder(), layout.assetsFolder(), layout.harnessFolder(),
        layout.harnessTemporaryFolder(),
    };
    if (auto made = layout.createLaunchFolders(chatID); !made)
        return std::unexpected(made.error());

    std::expected<HarnessProcess, HarnessProcessError> process;
    switch (harness) {
    case HarnessKind::pi:
        process = makePiProcess(sessionID, resume, prompt, modelID, folders);
        break;
    case HarnessKind::openCode:
        process = makeOpenCodeProcess(prompt, modelID, sessionID, folders);
        break;
    case HarnessKind::ollama:
        process = makeOllamaProcess(prompt, modelID);
        break;
    default:
        // Every other kind goes to makeNativeProcess, which reports kinds it has no case for as
        // missing.
        process = makeNativeProcess(harness, prompt, modelID, sessionID, resume, folders);
        break;
    }
    if (!process)
        return process;
    // The check runs on every builder's result, the ollama JSON body included; prompts sent
    // through standard input are not among the arguments and so are not limited here.
    if (const QString refused = checkedArgumentsError(harness, process->arguments); !refused.isEmpty())
        return std::unexpected(HarnessRunnerError::launchFailed(refused));
    return process;
}

std::expected<HarnessProcess, HarnessProcessError>
HarnessProcessBuilder::sandboxed(HarnessKind harness, const QString& executable, const QStringList& writableRoots,
                                 const QStringList& harnessArguments, const RunFolders& folders,
                                 const EnvironmentMap& environment) const
{
    // Every place a confined run of any harness may write. A link there may have been put by a run,
    // and following it could make a later run's root something else entirely (the home folder).
    const QString& userHome = m_options.homeFolder;
    const QStringList runWritable = {folders.apps, folders.assets, folders.chat, folders.harnessRoot,
                                     userHome + QStringLiteral("/.claude"), userHome + QStringLiteral("/.claude.json"),
                                     userHome + QStringLiteral("/.gemini"),
                                     userHome + QStringLiteral("/.gemini/antigravity-cli")};
    // When the check returns a folder, nothing starts and the message names that folder.
    if (auto planted = rootThroughPlantedLink(writableRoots, runWritable))
        return std::unexpected(HarnessRunnerError::launchFailed(
            QStringLiteral("%1 was not started: the folder \"%2\" it may write is reached through a symbolic link in "
                           "a folder that runs can change. Replace the link with a real folder.")
                .arg(HarnessKinds::displayName(harness), *planted)));

    // The process runs the sandbox program, not the harness: "-p", the profile built from the
    // writable roots, then the harness executable and its own arguments, started in the chat
    // folder.
    HarnessProcess process;
    process.executable = m_options.sandboxExecutable;
    process.arguments = QStringList{QStringLiteral("-p"), sandboxProfile(writableRoots), executable} + harnessArguments;
    process.workingDirectory = folders.chat;
    process.environment = environment;
    return process;
}

std::expected<HarnessProcess, HarnessProcessError>
HarnessProcessBuilder::makePiProcess(const std::optional<QString>& sessionID, bool resume, const QString& prompt,
                                     const std::optional<QString>& modelID, const RunFolders& folders) const
{
    auto executable = harnessExecutable(HarnessKind::pi);
    if (!executable)
        return std::unexpected(executable.error());

    // Pi's isolated home and sessions folder live below the harness root. The user's ~/.pi/agent
    // auth, models and settings files are copied there before the run.
    const QString home = folders.harnessRoot + QStringLiteral("/pi");
    const QString sessions = home + QStringLiteral("/sessions");
    if (auto seeded = seedConfiguration(m_options.homeFolder + QStringLiteral("/.pi/agent"), folders.harnessRoot,
                                        QStringLiteral("pi"),
                                        {QStringLiteral("auth.json"), QStringLiteral("models.json"),
                                         QStringLiteral("settings.json")});
        !seeded)
        return std::unexpected(seeded.error());
    // The sessions folder is made after seeding and through makeHarnessFolder, so a link left in
    // the harness root is not followed.
    if (auto made = makeHarnessFolder(folders.harnessRoot, QStringLiteral("pi/sessions")); !made)
        return std::unexpected(made.error());

    // Pi names a new session itself (its first record carries the id) and resumes one with
    // "--session". Its parser knows no "--", so the prompt goes to standard input, which print mode
    // reads as the message: a prompt that looks like an option is never taken for one.
    QStringList arguments = {QStringLiteral("--mode"), QStringLiteral("json"), QStringLiteral("--print"),
                             QStringLiteral("--no-extensions"), QStringLiteral("--tools"),
                             QStringLiteral("read,bash,edit,write")};
    // --session is passed only when resuming with a non-empty id; when not resuming, no id is
    // passed, even one made in makeProcess.
    if (resume && hasText(sessionID))
        arguments << QStringLiteral("--session") << *sessionID;
    // --session-dir is always given, pointing at the isolated folder made above.
    arguments << QStringLiteral("--session-dir") << sessions;
    if (hasText(modelID))
        arguments << QStringLiteral("--model") << *modelID;

    // Pi's configuration folder, its sessions folder and the temporary folder are all pointed
    // below the harness root, which is a writable root.
    EnvironmentMap environment = harnessEnvironment(environmentBase(), m_options.homeFolder);
    environment.insert(QStringLiteral("PI_CODING_AGENT_DIR"), home);
    environment.insert(QStringLiteral("PI_CODING_AGENT_SESSION_DIR"), sessions);
    environment.insert(QStringLiteral("TMPDIR"), folders.temporary);

    auto process = sandboxed(HarnessKind::pi, *executable,
                             {folders.apps, folders.assets, folders.chat, folders.harnessRoot}, arguments, folders,
                             environment);
    // Standard input is set only on success; an error is returned unchanged.
    if (process)
        process->standardInput = prompt.toUtf8();
    return process;
}

std::expected<HarnessProcess, HarnessProcessError>
HarnessProcessBuilder::makeOpenCodeProcess(const QString& prompt, const std::optional<QString>& modelID,
                                           const std::optional<QString>& sessionID, const RunFolders& folders) const
{
    auto executable = harnessExecutable(HarnessKind::openCode);
    if (!executable)
        return std::unexpected(executable.error());

    // The four XDG base folders are redirected below the harness root. Each subfolder in the list
    // is created through makeHarnessFolder before the run.
    const QString root = folders.harnessRoot;
    const QString data = root + QStringLiteral("/opencode-data");
    const QString config = root + QStringLiteral("/opencode-config");
    const QString cache = root + QStringLiteral("/opencode-cache");
    const QString state = root + QStringLiteral("/opencode-state");
    QStringList made = {QStringLiteral("opencode-config/opencode"), QStringLiteral("opencode-state/opencode/log"),
                        QStringLiteral("opencode-data/opencode/storage/session_diff")};
    for (const char* name : {"log", "repos", "shell", "snapshot", "tool-output"})
        made << QStringLiteral("opencode-data/opencode/") + QLatin1String(name);
    for (const char* name : {"bin", "node_modules", "packages"})
        made << QStringLiteral("opencode-cache/opencode/") + QLatin1String(name);
    // The first folder that fails stops the launch with its error; folders made before it stay.
    for (const QString& folder : made) {
        if (auto created = makeHarnessFolder(root, folder); !created)
            return std::unexpected(created.error());
    }

    // auth.json comes from the user's data folder and opencode.json from the config folder, each
    // into the matching redirected folder.
    if (auto seeded = seedConfiguration(m_options.homeFolder + QStringLiteral("/.local/share/opencode"), root,
                                        QStringLiteral("opencode-data/opencode"), {QStringLiteral("auth.json")});
        !seeded)
        return std::unexpected(seeded.error());
    if (auto seeded = seedConfiguration(m_options.homeFolder + QStringLiteral("/.config/opencode"), root,
                                        QStringLiteral("opencode-config/opencode"), {QStringLiteral("opencode.json")});
        !seeded)
        return std::unexpected(seeded.error());

    QStringList arguments = {QStringLiteral("run"), QStringLiteral("--pure"), QStringLiteral("--format"),
                             QStringLiteral("json"), QStringLiteral("--dangerously-skip-permissions"),
                             QStringLiteral("--dir"), folders.chat};
    // An empty model or session id adds no option, so an empty session id starts a new session.
    if (hasText(modelID))
        arguments << QStringLiteral("--model") << *modelID;
    if (hasText(sessionID))
        arguments << QStringLiteral("--session") << *sessionID;
    // The prompt goes to standard input, which "run" reads as the message when no message argument is
    // given: it arrives as it is (a message argument with spaces reaches the model in quotes) and a
    // prompt that looks like an option is never taken for one.

    EnvironmentMap environment = harnessEnvironment(environmentBase(), m_options.homeFolder);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), data);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), cache);
    environment.insert(QStringLiteral("XDG_STATE_HOME"), state);
    environment.insert(QStringLiteral("TMPDIR"), folders.temporary);

    auto process = sandboxed(HarnessKind::openCode, *executable,
                             {folders.apps, folders.assets, folders.chat, folders.harnessRoot}, arguments, folders,
                             environment);
    if (process)
        process->standardInput = prompt.toUtf8();
    return process;
}

std::expected<HarnessProcess, HarnessProcessError>
HarnessProcessBuilder::makeOllamaProcess(const QString& prompt, const std::optional<QString>& modelID) const
{
    // The model is required and trimmed: an empty or all-space id fails before the executable is
    // looked up.
    const QString model = modelID ? modelID->trimmed() : QString();
    if (model.isEmpty())
        return std::unexpected(HarnessRunnerError::modelRequired(QStringLiteral("Local Qwen")));
    auto executable = harnessExecutable(HarnessKind::ollama);
    if (!executable)
        return std::unexpected(executable.error());

    // The prompt travels inside a JSON chat request with streaming on; the JSON writer escapes it,
    // so quotes or newlines cannot break the body.
    const QJsonObject message{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), prompt}};
    const QJsonObject body{{QStringLiteral("model"), model},
                           {QStringLiteral("messages"), QJsonArray{message}},
                           {QStringLiteral("stream"), true}};

    // This process is not sandboxed and sets no environment or working folder, so curl inherits
    // the application's.
    HarnessProcess process;
    process.executable = *executable;
    // --fail-with-body makes curl exit with an error on an HTTP error while still printing the
    // server's answer. --no-buffer passes each streamed chunk on at once. --max-time caps the
    // whole request at 1800 seconds, 30 minutes.
    process.arguments = {QStringLiteral("--fail-with-body"),
                         QStringLiteral("--silent"),
                         QStringLiteral("--show-error"),
                         QStringLiteral("--no-buffer"),
                         QStringLiteral("--max-time"),
                         QStringLiteral("1800"),
                         QStringLiteral("-H"),
                         QStringLiteral("Content-Type: application/json"),
                         QStringLiteral("-d"),
                         QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)),
                         QStringLiteral("http://127.0.0.1:11434/api/chat")};
    return process;
}

std::expected<HarnessProcess, HarnessProcessError>
HarnessProcessBuilder::makeNativeProcess(HarnessKind harness, const QString& prompt,
                                         const std::optional<QString>& modelID, const std::optional<QString>& sessionID,
                                         bool resume, const RunFolders& folders) const
{
    auto executable = harnessExecutable(harness);
    if (!executable)
        return std::unexpected(executable.error());

    // Each native harness gets a folder named after its raw value below the harness root: root /r
    // and raw value x give /r/x.
    const QString homeName = HarnessKinds::rawValue(harness);
    const QString home = folders.harnessRoot + QLatin1Char('/') + homeName;
    if (auto made = makeHarnessFolder(folders.harnessRoot, homeName); !made)
        return std::unexpected(made.error());

    // Every native harness gets the harness-root temporary folder, and Python is told to write no
    // bytecode files.
    EnvironmentMap environment = harnessEnvironment(environmentBase(), m_options.homeFolder);
    environment.insert(QStringLiteral("TMPDIR"), folders.temporary);
    environment.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    // Base writable roots; the claude, agy and gemini cases add folders of the user's home.
    QStringList roots = {folders.apps, folders.assets, folders.chat, folders.harnessRoot};
    const QString& userHome = m_options.homeFolder;
    QStringList arguments;

    // `destination` is relative to the harness folder.
    const auto seed = [&](const QString& source, const QString& destination, const QStringList& names) {
        return seedConfiguration(userHome + QLatin1Char('/') + source, folders.harnessRoot, destination, names);
    };

    // Every prompt is placed where the harness cannot read it as an option: after "--" when it is
    // positional, attached to its option ("--opt=value", "-qvalue") when it is an option's value.
    switch (harness) {
    case HarnessKind::openCode2: {
        // Only auth.json is copied, into <home>/opencode, the data folder that setting
        // XDG_DATA_HOME to <home> selects.
        if (auto seeded = seed(QStringLiteral(".local/share/opencode"), homeName + QStringLiteral("/opencode"),
                               {QStringLiteral("auth.json")});
            !seeded)
            return std::unexpected(seeded.error());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home);
        arguments = {QStringLiteral("run"), QStringLiteral("--standalone"), QStringLiteral("--auto"),
                     QStringLiteral("--format"), QStringLiteral("json")};
        // Presence alone decides here: an empty session or model id still adds its option with an
        // empty value.
        if (sessionID)
            arguments << QStringLiteral("--session") << *sessionID;
        if (modelID)
            arguments << QStringLiteral("--model") << *modelID;
        arguments << QStringLiteral("--") << prompt;
        break;
    }
    case HarnessKind::codex: {
        if (auto seeded = seed(QStringLiteral(".codex"), homeName, {QStringLiteral("auth.json"), QStringLiteral("config.toml")});
            !seeded)
            return std::unexpected(seeded.error());
        environment.insert(QStringLiteral("CODEX_HOME"), home);
        // Codex's own write sandbox cannot start inside ours on Linux: it sets up a user namespace,
        // and writing that namespace's id maps under /proc is a file write our sandbox denies, so
        // every file change would fail. The writes stay confined to the same roots by our sandbox;
        // Codex is told not to stack its own on top.
        const QString codexSandbox = QStringLiteral("danger-full-access");
        // A session id resumes that session, with the sandbox mode set through a -c override and
        // the id positional. A new run passes --sandbox and the two extra folders instead.
        if (sessionID) {
            arguments = {QStringLiteral("exec"), QStringLiteral("resume"), QStringLiteral("--json"),
                         QStringLiteral("--skip-git-repo-check"), QStringLiteral("-c"),
                         QStringLiteral("sandbox_mode=\"%1\"").arg(codexSandbox), *sessionID};
        } else {
            arguments = {QStringLiteral("exec"), QStringLiteral("--json"), QStringLiteral("--sandbox"),
                         codexSandbox, QStringLiteral("--skip-git-repo-check"),
                         QStringLiteral("--add-dir"), folders.apps, QStringLiteral("--add-dir"), folders.assets};
        }
        // Both forms get the writable roots as a compact JSON array in a -c override, such as
        // sandbox_workspace_write.writable_roots=["/c","/a","/s"].
        const QJsonArray writable{folders.chat, folders.apps, folders.assets};
        arguments << QStringLiteral("-c")
                  << QStringLiteral("sandbox_workspace_write.writable_roots=")
                + QString::fromUtf8(QJsonDocument(writable).toJson(QJsonDocument::Compact));
        if (modelID)
            arguments << QStringLiteral("-m") << *modelID;
        // The prompt follows "--"; every option, -m included, comes before it.
        arguments << QStringLiteral("--") << prompt;
        break;
    }
    case HarnessKind::claude: {
        if (auto seeded = seed(QStringLiteral(".claude"), homeName,
                               {QStringLiteral(".credentials.json"), QStringLiteral("settings.json")});
            !seeded)
            return std::unexpected(seeded.error());
        // With an override the configuration folder points at the isolated home. Without one, any
        // inherited CLAUDE_CONFIG_DIR is removed, the user's ~/.claude and ~/.claude.json become
        // writable roots, and both temporary-folder variables point at the run's temporary folder.
        if (hasExecutableOverride()) {
            environment.insert(QStringLiteral("CLAUDE_CONFIG_DIR"), home);
        } else {
            roots << userHome + QStringLiteral("/.claude") << userHome + QStringLiteral("/.claude.json");
            environment.remove(QStringLiteral("CLAUDE_CONFIG_DIR"));
            environment.insert(QStringLiteral("CLAUDE_CODE_TMPDIR"), folders.temporary);
            environment.insert(QStringLiteral("CLAUDE_TMPDIR"), folders.temporary);
        }
        arguments = {QStringLiteral("-p"),
                     QStringLiteral("--tools"),
                     QStringLiteral("Read,Edit,Write,Bash"),
                     QStringLiteral("--output-format"),
                     QStringLiteral("stream-json"),
                     QStringLiteral("--verbose"),
                     QStringLiteral("--include-partial-messages"),
                     QStringLiteral("--permission-mode"),
                     QStringLiteral("acceptEdits"),
                     QStringLiteral("--add-dir"),
                     folders.apps,
                     QStringLiteral("--add-dir"),
                     folders.assets};
        // Resuming passes the id with --resume; a new run sets it with --session-id.
        arguments << (resume ? QStringLiteral("--resume") : QStringLiteral("--session-id"))
                  << sessionID.value_or(newSessionID());
        if (modelID)
            arguments << QStringLiteral("--model") << *modelID;
        arguments << QStringLiteral("--") << prompt;
        break;
    }
    case HarnessKind::agy: {
        // The antigravity-cli folder under the user's ~/.gemini is a writable root; the prompt is
        // attached to --print= so it cannot be read as an option.
        roots << userHome + QStringLiteral("/.gemini/antigravity-cli");
        arguments = {QStringLiteral("--print=") + prompt,
                     QStringLiteral("--add-dir"),
                     folders.chat,
                     QStringLiteral("--mode"),
                     QStringLiteral("accept-edits"),
                     QStringLiteral("--dangerously-skip-permissions"),
                     QStringLiteral("--output-format"),
                     QStringLiteral("stream-json")};
        // Without a session id a new project is asked for.
        if (sessionID)
            arguments << QStringLiteral("--conversation") << *sessionID;
        else
            arguments << QStringLiteral("--new-project");
        if (modelID)
            arguments << QStringLiteral("--model") << *modelID;
        break;
    }
    case HarnessKind::hermes: {
        if (auto seeded = seed(QStringLiteral(".hermes"), homeName,
                               {QStringLiteral(".env"), QStringLiteral("config.yaml"), QStringLiteral("auth.json"),
                                QStringLiteral("oauth_tokens.json")});
            !seeded)
            return std::unexpected(seeded.error());
        environment.insert(QStringLiteral("HERMES_HOME"), home);
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
        environment.insert(QStringLiteral("NPM_CONFIG_CACHE"), home + QStringLiteral("/npm-cache"));
        // The run always continues a named session, created when missing: the given id, or a fresh
        // one.
        arguments = {QStringLiteral("chat"),     QStringLiteral("--continue"),
                     sessionID.value_or(newSessionID()),
                     QStringLiteral("--create-if-missing"),
                     QStringLiteral("--in"),     folders.chat,
                     QStringLiteral("-Q"),       QStringLiteral("--oneshot"),
                     QStringLiteral("--safe-mode"),
                     QStringLiteral("--source"), QStringLiteral("tool"),
                     QStringLiteral("-t"),       QStringLiteral("file,terminal"),
                     QStringLiteral("--yolo")};
        // An empty prompt stays a separate (empty) value: "-q" alone would take the next argument.
        if (prompt.isEmpty())
            arguments << QStringLiteral("-q") << prompt;
        else
            arguments << QStringLiteral("-q") + prompt;
        if (modelID)
            arguments << QStringLiteral("-m") << *modelID;
        break;
    }
    case HarnessKind::gemini: {
        // The whole ~/.gemini folder is writable only without an executable override. Neither
        // gemini nor agy gets any configuration copied.
        if (!hasExecutableOverride())
            roots << userHome + QStringLiteral("/.gemini");
        arguments = {QStringLiteral("--prompt=") + prompt, QStringLiteral("--output-format"),
                     QStringLiteral("stream-json"), QStringLiteral("--approval-mode"), QStringLiteral("auto_edit")};
        if (modelID)
            arguments << QStringLiteral("--model") << *modelID;
        break;
    }
    default:
        // pi, openCode and ollama are handled in makeProcess; any kind left without a case here is
        // reported as a missing executable.
        return std::unexpected(HarnessRunnerError::executableMissing(HarnessKinds::displayName(harness)));
    }

    // Every native harness runs inside the sandbox with the roots gathered above.
    return sandboxed(harness, *executable, roots, arguments, folders, environment);
}

namespace HarnessKinds {

// Uses a builder with default options: no override, the system's home folder and the live
// environment, so each call reads the file system and npm settings again.
std::optional<QString> executablePath(HarnessKind kind)
{
    return HarnessProcessBuilder().executable(kind);
}

} // namespace HarnessKinds

} // namespace pindrel
