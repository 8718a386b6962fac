#include "harness/HarnessProcessBuilder.h"
#include "platform/SandboxProfileGrammar.h"
#include "support/TestPaths.h"
#include "workspace/WorkspaceLayout.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

using namespace pindrel;

namespace {

const QUuid chatID = QUuid(QStringLiteral("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
const QString prompt = QStringLiteral("make a page");

std::string show(const QStringList& list)
{
    std::string out = "[";
    for (const QString& item : list)
        out += " <" + item.toStdString() + ">";
    return out + " ]";
}

bool makeExecutable(const QString& path, bool executable = true)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("#!/bin/sh\nexit 0\n");
    file.close();
    QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (executable)
        permissions |= QFileDevice::ExeOwner;
    return file.setPermissions(permissions);
}

// A support folder and a home folder of their own, and builders that launch through the real helper.
class ProcessBuilder : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        root = QFileInfo(m_dir.path()).canonicalFilePath();
        support = root + QStringLiteral("/support");
        home = root + QStringLiteral("/home");
        ASSERT_TRUE(QDir().mkpath(home));
        chat = WorkspaceLayout(support).chatFolder(chatID);
        apps = WorkspaceLayout(support).appsFolder();
        assets = WorkspaceLayout(support).assetsFolder();
        harnessRoot = WorkspaceLayout(support).harnessFolder();
        temporary = WorkspaceLayout(support).harnessTemporaryFolder();
        fake = test::fixturePath(QStringLiteral("harness/echo-harness"));
        application = {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")},
                       {QStringLiteral("HOME"), home},
                       {QStringLiteral("LANG"), QStringLiteral("C.UTF-8")},
                       {QStringLiteral("CLAUDE_CONFIG_DIR"), QStringLiteral("/somewhere/else")}};
    }

    HarnessProcessBuilder::Options options(bool withOverride) const
    {
        HarnessProcessBuilder::Options o;
        o.sandboxExecutable = test::builtProgram(QStringLiteral("pindrel-sandbox"));
        o.homeFolder = home;
        o.resourceFolder = root + QStringLiteral("/resources");
        o.applicationEnvironment = application;
        if (withOverride) {
            const QString path = fake;
            o.executableOverride = [path](HarnessKind) { return std::optional<QString>(path); };
        }
        return o;
    }

    HarnessProcessBuilder builder(bool withOverride = true) const { return HarnessProcessBuilder(options(withOverride)); }

    std::expected<HarnessProcess, HarnessProcessError> make(const HarnessProcessBuilder& b, HarnessKind harness,
                                                            const QString& text = prompt,
                                                            const std::optional<QString>& model = std::nullopt,
                                                            const std::optional<QString>& session = std::nullopt,
                                                            std::optional<bool> resume = std::nullopt) const
    {
        return b.makeProcess(chatID, harness, text, model, session, resume, WorkspaceLayout(support).workspaceFolder(),
                             support);
    }

    // Installs a stand-in executable for every harness where the fixed search finds it.
    void installHarnessesInHome() const
    {
        for (HarnessKind harness : HarnessKinds::all) {
            if (harness != HarnessKind::ollama) {
                ASSERT_TRUE(makeExecutable(home + QStringLiteral("/.local/bin/") + HarnessKinds::rawValue(harness)));
            }
        }
    }

    QString expand(QString text) const
    {
        text.replace(QStringLiteral("{chat}"), chat);
        text.replace(QStringLiteral("{apps}"), apps);
        text.replace(QStringLiteral("{assets}"), assets);
        text.replace(QStringLiteral("{harness}"), harnessRoot);
        text.replace(QStringLiteral("{tmp}"), temporary);
        text.replace(QStringLiteral("{home}"), home);
        text.replace(QStringLiteral("{prompt}"), prompt);
        return text;
    }

    QTemporaryDir m_dir;
    QString root, support, home, chat, apps, assets, harnessRoot, temporary, fake;
    EnvironmentMap application;
};

// The harness's own arguments: everything after "-p", the profile and the executable.
QStringList harnessArguments(const HarnessProcess& process)
{
    return process.arguments.mid(3);
}

std::vector<std::string> profileRoots(const HarnessProcess& process)
{
    auto rule = parseSandboxProfile(process.arguments.value(1).toStdString());
    EXPECT_TRUE(rule.has_value()) << (rule ? "" : rule.error());
    return rule ? rule->subpaths : std::vector<std::string>{};
}

struct CommandLineCase {
    const char* name;
    HarnessKind harness;
    std::optional<QString> model;
    std::optional<QString> session;
    std::optional<bool> resume;
    QStringList expected; // "{uuid}" matches a fresh lower-case UUID
};

const QString roots = QStringLiteral("sandbox_workspace_write.writable_roots=[\"{chat}\",\"{apps}\",\"{assets}\"]");
const QStringList claudeHead = {
    QStringLiteral("-p"), QStringLiteral("--tools"), QStringLiteral("Read,Edit,Write,Bash"), QStringLiteral("--output-format"),
    QStringLiteral("stream-json"), QStringLiteral("--verbose"), QStringLiteral("--include-partial-messages"),
    QStringLiteral("--permission-mode"), QStringLiteral("acceptEdits"), QStringLiteral("--add-dir"), QStringLiteral("{apps}"),
    QStringLiteral("--add-dir"), QStringLiteral("{assets}")};
const QStringList piHead = {QStringLiteral("--mode"), QStringLiteral("json"), QStringLiteral("--print"),
                            QStringLiteral("--no-extensions"), QStringLiteral("--tools"),
                            QStringLiteral("read,bash,edit,write")};
const QStringList hermesHead = {QStringLiteral("chat"), QStringLiteral("--continue")};
const QStringList hermesMiddle = {QStringLiteral("--create-if-missing"), QStringLiteral("--in"), QStringLiteral("{chat}"),
                                  QStringLiteral("-Q"), QStringLiteral("--oneshot"), QStringLiteral("--safe-mode"),
                                  QStringLiteral("--source"), QStringLiteral("tool"), QStringLiteral("-t"),
                                  QStringLiteral("file,terminal"), QStringLiteral("--yolo"), QStringLiteral("-q{prompt}")};
const QStringList agyHead = {QStringLiteral("--print={prompt}"), QStringLiteral("--add-dir"), QStringLiteral("{chat}"),
                             QStringLiteral("--mode"), QStringLiteral("accept-edits"),
                             QStringLiteral("--dangerously-skip-permissions"), QStringLiteral("--output-format"),
                             QStringLiteral("stream-json")};
const QStringList geminiAll = {QStringLiteral("--prompt={prompt}"), QStringLiteral("--output-format"),
                               QStringLiteral("stream-json"), QStringLiteral("--approval-mode"), QStringLiteral("auto_edit")};
const QStringList openCodeHead = {QStringLiteral("run"), QStringLiteral("--pure"), QStringLiteral("--format"),
                                  QStringLiteral("json"), QStringLiteral("--dangerously-skip-permissions"),
                                  QStringLiteral("--dir"), QStringLiteral("{chat}")};
const QStringList openCode2Head = {QStringLiteral("run"), QStringLiteral("--standalone"), QStringLiteral("--auto"),
                                   QStringLiteral("--format"), QStringLiteral("json")};
const QStringList codexFresh = {QStringLiteral("exec"), QStringLiteral("--json"), QStringLiteral("--sandbox"),
                                QStringLiteral("danger-full-access"), QStringLiteral("--skip-git-repo-check"),
                                QStringLiteral("--add-dir"), QStringLiteral("{apps}"), QStringLiteral("--add-dir"),
                                QStringLiteral("{assets}")};
const QStringList codexResume = {QStringLiteral("exec"), QStringLiteral("resume"), QStringLiteral("--json"),
                                 QStringLiteral("--skip-git-repo-check"), QStringLiteral("-c"),
                                 QStringLiteral("sandbox_mode=\"danger-full-access\"")};
const QString dashes = QStringLiteral("--");
const QString model = QStringLiteral("--model");
const QString m1 = QStringLiteral("m-1");
const QString s1 = QStringLiteral("s-1");
const QString uuid = QStringLiteral("{uuid}");
const QString thePrompt = QStringLiteral("{prompt}");
const QString piSessions = QStringLiteral("{harness}/pi/sessions");

const CommandLineCase commandLineCases[] = {
    {"PiFresh", HarnessKind::pi, {}, {}, {}, piHead + QStringList{QStringLiteral("--session-dir"), piSessions}},
    {"PiFreshWithEmptyModel", HarnessKind::pi, QString(), {}, {}, piHead + QStringList{QStringLiteral("--session-dir"), piSessions}},
    {"PiResumeWithModel", HarnessKind::pi, m1, s1, {},
     piHead + QStringList{QStringLiteral("--session"), s1, QStringLiteral("--session-dir"), piSessions, model, m1}},
    {"PiSessionNotResumed", HarnessKind::pi, {}, s1, false, piHead + QStringList{QStringLiteral("--session-dir"), piSessions}},
    {"OpenCodePlain", HarnessKind::openCode, {}, {}, {}, openCodeHead},
    {"OpenCodeEmptyModelAndSession", HarnessKind::openCode, QString(), QString(), {}, openCodeHead},
    {"OpenCodeModelAndSession", HarnessKind::openCode, m1, s1, {},
     openCodeHead + QStringList{model, m1, QStringLiteral("--session"), s1}},
    {"OpenCode2Plain", HarnessKind::openCode2, {}, {}, {}, openCode2Head + QStringList{dashes, thePrompt}},
    {"OpenCode2SessionAndModel", HarnessKind::openCode2, m1, s1, {},
     openCode2Head + QStringList{QStringLiteral("--session"), s1, model, m1, dashes, thePrompt}},
    {"OpenCode2EmptyModelIsPassed", HarnessKind::openCode2, QString(), {}, {},
     openCode2Head + QStringList{model, QString(), dashes, thePrompt}},
    {"CodexFresh", HarnessKind::codex, {}, {}, {}, codexFresh + QStringList{QStringLiteral("-c"), roots, dashes, thePrompt}},
    {"CodexSessionWithoutResumeFlagStillResumes", HarnessKind::codex, m1, s1, false,
     codexResume + QStringList{s1, QStringLiteral("-c"), roots, QStringLiteral("-m"), m1, dashes, thePrompt}},
    {"CodexEmptyModelIsPassed", HarnessKind::codex, QString(), {}, {},
     codexFresh + QStringList{QStringLiteral("-c"), roots, QStringLiteral("-m"), QString(), dashes, thePrompt}},
    {"ClaudeFresh", HarnessKind::claude, {}, {}, {}, claudeHead + QStringList{QStringLiteral("--session-id"), uuid, dashes, thePrompt}},
    {"ClaudeResume", HarnessKind::claude, m1, s1, true,
     claudeHead + QStringList{QStringLiteral("--resume"), s1, model, m1, dashes, thePrompt}},
    {"ClaudeSessionGivenResumes", HarnessKind::claude, {}, s1, {},
     claudeHead + QStringList{QStringLiteral("--resume"), s1, dashes, thePrompt}},
    {"ClaudeSessionNotResumed", HarnessKind::claude, {}, s1, false,
     claudeHead + QStringList{QStringLiteral("--session-id"), s1, dashes, thePrompt}},
    {"AgyFresh", HarnessKind::agy, {}, {}, {}, agyHead + QStringList{QStringLiteral("--new-project")}},
    {"AgyConversationAndModel", HarnessKind::agy, m1, s1, {},
     agyHead + QStringList{QStringLiteral("--conversation"), s1, model, m1}},
    {"HermesFresh", HarnessKind::hermes, {}, {}, {}, hermesHead + QStringList{uuid} + hermesMiddle},
    {"HermesSessionAndModel", HarnessKind::hermes, m1, s1, {},
     hermesHead + QStringList{s1} + hermesMiddle + QStringList{QStringLiteral("-m"), m1}},
    {"GeminiPlain", HarnessKind::gemini, {}, {}, {}, geminiAll},
    {"GeminiIgnoresTheSession", HarnessKind::gemini, m1, s1, true, geminiAll + QStringList{model, m1}},
    {"GeminiEmptyModelIsPassed", HarnessKind::gemini, QString(), {}, {}, geminiAll + QStringList{model, QString()}},
};

void PrintTo(const CommandLineCase& c, std::ostream* out)
{
    *out << c.name;
}

class CommandLines : public ProcessBuilder, public testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLines, AreTheHarnessArgumentsInOrder)
{
    const CommandLineCase& c = GetParam();
    static const QRegularExpression freshUuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    for (bool withOverride : {true, false}) {
        SCOPED_TRACE(withOverride ? "with executable override" : "found by the search");
        if (!withOverride)
            installHarnessesInHome();
        const HarnessProcessBuilder b = builder(withOverride);
        auto process = make(b, c.harness, prompt, c.model, c.session, c.resume);
        ASSERT_TRUE(process.has_value()) << errorMessage(process.error()).toStdString();

        EXPECT_EQ(process->executable, test::builtProgram(QStringLiteral("pindrel-sandbox")));
        ASSERT_GE(process->arguments.size(), 3);
        EXPECT_EQ(process->arguments[0], QStringLiteral("-p"));
        EXPECT_EQ(process->arguments[2], withOverride ? fake : *b.executable(c.harness));
        EXPECT_EQ(process->workingDirectory, chat);

        const QStringList actual = harnessArguments(*process);
        ASSERT_EQ(actual.size(), c.expected.size()) << show(actual);
        for (qsizetype i = 0; i < actual.size(); ++i) {
            if (c.expected[i] == uuid)
                EXPECT_TRUE(freshUuid.match(actual[i]).hasMatch()) << i << ": " << show(actual);
            else
                EXPECT_EQ(actual[i], expand(c.expected[i])) << i << ": " << show(actual);
        }
        // Pi and OpenCode read their prompt from standard input, the prompt is no argument of theirs;
        // nobody else gets any input.
        const bool readsInput = c.harness == HarnessKind::pi || c.harness == HarnessKind::openCode;
        EXPECT_EQ(process->standardInput, readsInput ? std::optional(prompt.toUtf8()) : std::nullopt);
        if (readsInput) {
            EXPECT_FALSE(actual.contains(prompt)) << show(actual);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLines, testing::ValuesIn(commandLineCases),
                         [](const testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.name); });

struct EnvironmentCase {
    const char* name;
    HarnessKind harness;
    bool withOverride;
    QMap<QString, QString> added; // over the harness environment
    QStringList removed;
    QStringList extraRoots;
};

const EnvironmentCase environmentCases[] = {
    {"Pi", HarnessKind::pi, true,
     {{"PI_CODING_AGENT_DIR", "{harness}/pi"}, {"PI_CODING_AGENT_SESSION_DIR", "{harness}/pi/sessions"}, {"TMPDIR", "{tmp}"}},
     {}, {}},
    {"OpenCode", HarnessKind::openCode, true,
     {{"XDG_DATA_HOME", "{harness}/opencode-data"}, {"XDG_CONFIG_HOME", "{harness}/opencode-config"},
      {"XDG_CACHE_HOME", "{harness}/opencode-cache"}, {"XDG_STATE_HOME", "{harness}/opencode-state"}, {"TMPDIR", "{tmp}"}},
     {}, {}},
    {"OpenCode2", HarnessKind::openCode2, true,
     {{"TMPDIR", "{tmp}"}, {"PYTHONDONTWRITEBYTECODE", "1"}, {"XDG_DATA_HOME", "{harness}/opencode2"}}, {}, {}},
    {"Codex", HarnessKind::codex, true,
     {{"TMPDIR", "{tmp}"}, {"PYTHONDONTWRITEBYTECODE", "1"}, {"CODEX_HOME", "{harness}/codex"}}, {}, {}},
    {"ClaudeInTheApplication", HarnessKind::claude, false,
     {{"TMPDIR", "{tmp}"}, {"PYTHONDONTWRITEBYTECODE", "1"}, {"CLAUDE_CODE_TMPDIR", "{tmp}"}, {"CLAUDE_TMPDIR", "{tmp}"}},
     {"CLAUDE_CONFIG_DIR"}, {"{home}/.claude", "{home}/.claude.json"}},
    {"ClaudeWithOverride", HarnessKind::claude, true,
     {{"TMPDIR", "{tmp}"}, {"PYTHONDONTWRITEBYTECODE", "1"}, {"CLAUDE_CONFIG_DIR", "{harness}/claude"}}, {}, {}},
    {"Agy", HarnessKind::agy, true, {{"TMPDIR", "{tmp}"}, {"PYTHONDONTWRITEBYTECODE", "1"}}, {},
     {"{home}/.gemini/antigravity-cli"}},
    {"Hermes", HarnessKind::hermes, true,
     {{"TMPDIR", "{tmp}"}, {"PYTHONDONTWRITEBYTECODE", "1"}, {"HERMES_HOME", "{harness}/hermes"},
      {"XDG_CACHE_HOME", "{harness}/hermes/cache"}, {"NPM_CONFIG_CACHE", "{harness}/hermes/npm-cache"}},
     {}, {}},
    {"GeminiInTheApplication", HarnessKind::gemini, false, {{"TMPDIR", "{tmp}"}, {"PYTHONDONTWRITEBYTECODE", "1"}}, {},
     {"{home}/.gemini"}},
    {"GeminiWithOverride", HarnessKind::gemini, true, {{"TMPDIR", "{tmp}"}, {"PYTHONDONTWRITEBYTECODE", "1"}}, {}, {}},
};

void PrintTo(const EnvironmentCase& c, std::ostream* out)
{
    *out << c.name;
}

class Environments : public ProcessBuilder, public testing::WithParamInterface<EnvironmentCase> {};

TEST_P(Environments, AreTheHarnessEnvironmentWithItsAdditionsAndItsRoots)
{
    const EnvironmentCase& c = GetParam();
    if (!c.withOverride)
        installHarnessesInHome();
    auto process = make(builder(c.withOverride), c.harness);
    ASSERT_TRUE(process.has_value()) << errorMessage(process.error()).toStdString();

    EnvironmentMap expected = harnessEnvironment(application, home);
    for (auto it = c.added.constBegin(); it != c.added.constEnd(); ++it)
        expected.insert(it.key(), expand(it.value()));
    for (const QString& key : c.removed)
        expected.remove(key);
    EXPECT_EQ(process->environment, expected);

    std::vector<std::string> expectedRoots;
    for (const QString& path : QStringList{apps, assets, chat, harnessRoot} + c.extraRoots)
        expectedRoots.push_back(expand(path).toStdString());
    EXPECT_EQ(profileRoots(*process), expectedRoots);
}

INSTANTIATE_TEST_SUITE_P(Table, Environments, testing::ValuesIn(environmentCases),
                         [](const testing::TestParamInfo<EnvironmentCase>& info) { return std::string(info.param.name); });

TEST_F(ProcessBuilder, CreatesTheRunFoldersAndEachHarnessHome)
{
    const QStringList common = {"workspace/sessions", "workspace/sessions/" + WorkspaceLayout::chatFolderName(chatID),
                                "workspace/apps", "workspace/assets", "harness", "harness/tmp"};
    const struct {
        HarnessKind harness;
        QStringList folders;
    } cases[] = {
        {HarnessKind::pi, {"harness/pi", "harness/pi/sessions"}},
        {HarnessKind::openCode,
         {"harness/opencode-data/opencode/storage/session_diff", "harness/opencode-config/opencode",
          "harness/opencode-state/opencode/log", "harness/opencode-data/opencode/log", "harness/opencode-data/opencode/repos",
          "harness/opencode-data/opencode/shell", "harness/opencode-data/opencode/snapshot",
          "harness/opencode-data/opencode/tool-output", "harness/opencode-cache/opencode/bin",
          "harness/opencode-cache/opencode/node_modules", "harness/opencode-cache/opencode/packages"}},
        {HarnessKind::openCode2, {"harness/opencode2"}},
        {HarnessKind::codex, {"harness/codex"}},
        {HarnessKind::claude, {"harness/claude"}},
        {HarnessKind::agy, {"harness/agy"}},
        {HarnessKind::hermes, {"harness/hermes"}},
        {HarnessKind::gemini, {"harness/gemini"}},
    };
    for (const auto& c : cases) {
        QDir(support).removeRecursively();
        ASSERT_TRUE(make(builder(), c.harness).has_value()) << HarnessKinds::rawValue(c.harness).toStdString();
        for (const QString& folder : common + c.folders)
            EXPECT_TRUE(QFileInfo(support + QLatin1Char('/') + folder).isDir())
                << HarnessKinds::rawValue(c.harness).toStdString() << ": " << folder.toStdString();
    }
    // Hermes leaves its cache folders to the tool.
    EXPECT_FALSE(QFileInfo::exists(harnessRoot + QStringLiteral("/hermes/cache")));

    // Folders that exist already are fine.
    EXPECT_TRUE(make(builder(), HarnessKind::gemini).has_value());
}

// A run given a workspace folder other than the support folder's (a replica of the shared workspace)
// works there: its chat folder, apps and assets are made there and are the only workspace folders
// the sandbox leaves writable; the harness homes stay in the support folder.
TEST_F(ProcessBuilder, AGivenWorkspaceFolderHoldsTheRunsFolders)
{
    const QString replica = root + QStringLiteral("/support/workspace-v1/replicas/r1");
    const QString replicaChat = WorkspaceLayout::chatFolderIn(replica, chatID);
    for (HarnessKind harness : {HarnessKind::pi, HarnessKind::openCode, HarnessKind::codex, HarnessKind::claude,
                                HarnessKind::gemini}) {
        QDir(support).removeRecursively();
        auto made = builder().makeProcess(chatID, harness, prompt, {}, {}, {}, replica, support);
        ASSERT_TRUE(made.has_value()) << HarnessKinds::rawValue(harness).toStdString();
        EXPECT_EQ(made->workingDirectory, replicaChat);
        for (const QString& folder : {replicaChat, replica + QStringLiteral("/apps"), replica + QStringLiteral("/assets"),
                                      harnessRoot, temporary})
            EXPECT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();
        EXPECT_FALSE(QFileInfo::exists(support + QStringLiteral("/workspace")))
            << "nothing is made in the support folder's own workspace";

        const std::vector<std::string> roots = profileRoots(*made);
        for (const QString& writable : {replicaChat, replica + QStringLiteral("/apps"), replica + QStringLiteral("/assets")})
            EXPECT_NE(std::find(roots.begin(), roots.end(), writable.toStdString()), roots.end())
                << HarnessKinds::rawValue(harness).toStdString() << ": " << writable.toStdString();
        for (const std::string& path : roots)
            EXPECT_EQ(path.find((support + QStringLiteral("/workspace/")).toStdString()), std::string::npos)
                << HarnessKinds::rawValue(harness).toStdString() << ": " << path;
    }
}

TEST_F(ProcessBuilder, SeedsEachHarnessHomeFromTheUsersConfiguration)
{
    installHarnessesInHome();
    const struct {
        HarnessKind harness;
        const char* from;
        const char* to;
        QStringList names;
    } cases[] = {
        {HarnessKind::pi, ".pi/agent", "pi", {"auth.json", "models.json", "settings.json"}},
        {HarnessKind::openCode, ".local/share/opencode", "opencode-data/opencode", {"auth.json"}},
        {HarnessKind::openCode, ".config/opencode", "opencode-config/opencode", {"opencode.json"}},
        {HarnessKind::openCode2, ".local/share/opencode", "opencode2/opencode", {"auth.json"}},
        {HarnessKind::codex, ".codex", "codex", {"auth.json", "config.toml"}},
        {HarnessKind::claude, ".claude", "claude", {".credentials.json", "settings.json"}},
        {HarnessKind::hermes, ".hermes", "hermes", {".env", "config.yaml", "auth.json", "oauth_tokens.json"}},
    };
    for (const auto& c : cases) {
        for (const QString& name : c.names) {
            const QString path = home + QLatin1Char('/') + QLatin1String(c.from) + QLatin1Char('/') + name;
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(c.from) + "/" + name.toUtf8());
        }
    }
    for (const auto& c : cases) {
        ASSERT_TRUE(make(builder(false), c.harness).has_value());
        for (const QString& name : c.names) {
            QFile copy(harnessRoot + QLatin1Char('/') + QLatin1String(c.to) + QLatin1Char('/') + name);
            ASSERT_TRUE(copy.open(QIODevice::ReadOnly)) << copy.fileName().toStdString();
            EXPECT_EQ(copy.readAll(), QByteArray(c.from) + "/" + name.toUtf8());
            struct stat info;
            ASSERT_EQ(::stat(QFile::encodeName(copy.fileName()).constData(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0600u);
        }
    }
    // With an executable override nothing is seeded.
    QDir(support).removeRecursively();
    ASSERT_TRUE(make(builder(true), HarnessKind::codex).has_value());
    EXPECT_FALSE(QFileInfo::exists(harnessRoot + QStringLiteral("/codex/auth.json")));
}

TEST_F(ProcessBuilder, SeedingNeverWritesThroughALinkThatARunPlanted)
{
    installHarnessesInHome();
    const QString codexHome = home + QStringLiteral("/.codex");
    ASSERT_TRUE(QDir().mkpath(codexHome));
    for (const char* name : {"auth.json", "config.toml"}) {
        QFile file(codexHome + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(name);
    }
    const HarnessProcessBuilder b = builder(false);
    auto first = make(b, HarnessKind::codex);
    ASSERT_TRUE(first.has_value()) << errorMessage(first.error()).toStdString();

    // The turn, confined by the real helper with its own profile, replaces its isolated home with a
    // link to the user's home folder.
    SubprocessSpec attack;
    attack.executable = QFile::encodeName(first->executable).toStdString();
    attack.arguments = {"-p", first->arguments[1].toStdString(), "/bin/sh", "-c", "rm -rf \"$1\" && ln -s \"$2\" \"$1\"",
                        "sh", QFile::encodeName(harnessRoot + QStringLiteral("/codex")).toStdString(),
                        QFile::encodeName(home).toStdString()};
    auto turn = Subprocess::spawn(attack);
    ASSERT_TRUE(turn.has_value());
    ASSERT_TRUE((*turn)->wait().success()) << Subprocess::readAll((*turn)->stderrFd());
    ASSERT_TRUE(QFileInfo(harnessRoot + QStringLiteral("/codex")).isSymLink());

    // The next turn's seeding refuses the link instead of writing the copies into the home folder.
    auto next = make(b, HarnessKind::codex);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(errorMessage(next.error()),
              QStringLiteral("Could not create the folder \"%1/codex\": a symbolic link is in its place or on the way to it").arg(harnessRoot));
    for (const char* name : {"auth.json", "config.toml", ".pindrel-source-digests.json"})
        EXPECT_FALSE(QFileInfo::exists(home + QLatin1Char('/') + QLatin1String(name))) << name;
}

TEST_F(ProcessBuilder, ARootReachedThroughALinkThatARunPlantedIsRefused)
{
    installHarnessesInHome();
    const QString agyRoot = home + QStringLiteral("/.gemini/antigravity-cli");
    ASSERT_TRUE(QDir().mkpath(agyRoot));
    const HarnessProcessBuilder b = builder(false);
    auto gemini = make(b, HarnessKind::gemini);
    ASSERT_TRUE(gemini.has_value()) << errorMessage(gemini.error()).toStdString();

    // A Gemini CLI turn, confined by the real helper, may write in ~/.gemini: it replaces the
    // Antigravity folder with a link to the home folder.
    SubprocessSpec attack;
    attack.executable = QFile::encodeName(gemini->executable).toStdString();
    attack.arguments = {"-p", gemini->arguments[1].toStdString(), "/bin/sh", "-c", "rm -rf \"$1\" && ln -s \"$2\" \"$1\"",
                        "sh", QFile::encodeName(agyRoot).toStdString(), QFile::encodeName(home).toStdString()};
    auto turn = Subprocess::spawn(attack);
    ASSERT_TRUE(turn.has_value());
    ASSERT_TRUE((*turn)->wait().success()) << Subprocess::readAll((*turn)->stderrFd());
    ASSERT_TRUE(QFileInfo(agyRoot).isSymLink());

    // The next Antigravity turn would get the whole home folder as its root: it is not started.
    auto agy = make(b, HarnessKind::agy);
    ASSERT_FALSE(agy.has_value());
    EXPECT_EQ(errorMessage(agy.error()),
              QStringLiteral("Harness launch failed: AGY was not started: the folder \"%1\" it may write is "
                             "reached through a symbolic link in a folder that runs can change. Replace the link with a "
                             "real folder.")
                  .arg(agyRoot));
}

TEST_F(ProcessBuilder, LinksTheUserMadeOutsideEveryRootAreFollowed)
{
    installHarnessesInHome();
    // The user keeps ~/.gemini among their dotfiles and links it into the home folder.
    const QString dotfiles = root + QStringLiteral("/dotfiles/gemini");
    ASSERT_TRUE(QDir().mkpath(dotfiles + QStringLiteral("/antigravity-cli")));
    ASSERT_TRUE(QFile::link(dotfiles, home + QStringLiteral("/.gemini")));
    for (HarnessKind harness : {HarnessKind::gemini, HarnessKind::agy}) {
        auto process = make(builder(false), harness);
        ASSERT_TRUE(process.has_value()) << errorMessage(process.error()).toStdString();
        auto rule = parseSandboxProfile(process->arguments[1].toStdString());
        ASSERT_TRUE(rule.has_value());
        const QString expected = harness == HarnessKind::gemini ? dotfiles : dotfiles + QStringLiteral("/antigravity-cli");
        EXPECT_NE(std::find(rule->subpaths.begin(), rule->subpaths.end(), expected.toStdString()), rule->subpaths.end())
            << HarnessKinds::rawValue(harness).toStdString();
    }
    // A link inside the linked folder is another matter: a Gemini CLI turn could have put it there.
    ASSERT_TRUE(QDir(dotfiles + QStringLiteral("/antigravity-cli")).removeRecursively());
    ASSERT_TRUE(QFile::link(home, dotfiles + QStringLiteral("/antigravity-cli")));
    EXPECT_FALSE(make(builder(false), HarnessKind::agy).has_value());
}

TEST_F(ProcessBuilder, OllamaIsOneUnconfinedCurlRequest)
{
    auto process = make(builder(), HarnessKind::ollama, QStringLiteral("say \"hi\"\n-x"), QStringLiteral("  qwen3:4b \n"));
    ASSERT_TRUE(process.has_value());
    EXPECT_EQ(process->executable, fake);
    EXPECT_EQ(process->workingDirectory, std::nullopt);
    EXPECT_EQ(process->environment, std::nullopt);
    EXPECT_EQ(process->standardInput, std::nullopt);
    ASSERT_EQ(process->arguments.size(), 11);
    EXPECT_EQ(process->arguments.mid(0, 9),
              (QStringList{"--fail-with-body", "--silent", "--show-error", "--no-buffer", "--max-time", "1800", "-H",
                           "Content-Type: application/json", "-d"}));
    EXPECT_EQ(process->arguments[10], QStringLiteral("http://127.0.0.1:11434/api/chat"));
    const QJsonObject body = QJsonDocument::fromJson(process->arguments[9].toUtf8()).object();
    const QJsonObject expected{
        {"model", "qwen3:4b"},
        {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", "say \"hi\"\n-x"}}}},
        {"stream", true}};
    EXPECT_EQ(body, expected);

    // The application's curl is found by the fixed search.
    const auto curl = builder(false).executable(HarnessKind::ollama);
    ASSERT_TRUE(curl.has_value());
    EXPECT_TRUE(curl->endsWith(QStringLiteral("/curl")));
}

TEST_F(ProcessBuilder, FailsBeforeLaunchingWithTheCallersError)
{
    // A model of blanks: the model is required, before any executable is looked up.
    HarnessProcessBuilder::Options none = options(false);
    none.executableOverride = [](HarnessKind) { return std::optional<QString>(); };
    for (const std::optional<QString>& blank : {std::optional<QString>(), std::optional<QString>(QStringLiteral(" \n\t"))}) {
        auto result = make(HarnessProcessBuilder(none), HarnessKind::ollama, prompt, blank);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(errorMessage(result.error()), QStringLiteral("Model ID is required for Local Qwen."));
    }

    // A harness the override does not know is missing, and nothing of its own is created.
    for (HarnessKind harness : {HarnessKind::pi, HarnessKind::openCode, HarnessKind::codex, HarnessKind::gemini}) {
        auto result = make(HarnessProcessBuilder(none), harness);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), HarnessProcessError(HarnessRunnerError::executableMissing(HarnessKinds::displayName(harness))));
    }
    EXPECT_EQ(QDir(harnessRoot).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("tmp")});

    // A support folder that cannot hold folders: the file system's error, naming the path.
    QFile blocker(root + QStringLiteral("/file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto result = builder().makeProcess(chatID, HarnessKind::codex, prompt, {}, {}, {}, QString(),
                                        root + QStringLiteral("/file/support"));
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(std::holds_alternative<SystemError>(result.error()));
    EXPECT_TRUE(errorMessage(result.error()).contains(root + QStringLiteral("/file/support")))
        << errorMessage(result.error()).toStdString();
}

TEST_F(ProcessBuilder, FindsExecutablesInTheFixedFolders)
{
    HarnessProcessBuilder b = builder(false);
    for (HarnessKind harness : {HarnessKind::codex, HarnessKind::gemini, HarnessKind::hermes, HarnessKind::openCode2,
                                HarnessKind::openCode}) {
        if (b.executable(harness))
            GTEST_SKIP() << HarnessKinds::rawValue(harness).toStdString() << " is installed on this machine";
    }
    EXPECT_EQ(b.availableHarnesses().contains(HarnessKind::codex), false);
    EXPECT_EQ(b.harnessExecutable(HarnessKind::codex),
              std::unexpected(HarnessRunnerError::executableMissing(QStringLiteral("Codex"))));

    ASSERT_TRUE(makeExecutable(home + QStringLiteral("/.local/bin/codex")));
    ASSERT_TRUE(makeExecutable(home + QStringLiteral("/.local/bin/gemini"), false)); // not executable
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/.local/bin/hermes")));         // a folder
    ASSERT_TRUE(makeExecutable(home + QStringLiteral("/.npm-global/bin/hermes")));
    ASSERT_TRUE(makeExecutable(home + QStringLiteral("/.local/bin/opencode")));
    ASSERT_TRUE(makeExecutable(home + QStringLiteral("/.opencode/bin/opencode")));
    ASSERT_TRUE(makeExecutable(home + QStringLiteral("/.local/bin/opencode2")));
    ASSERT_TRUE(makeExecutable(root + QStringLiteral("/resources/opencode2/pindrel-opencode2")));

    EXPECT_EQ(b.executable(HarnessKind::codex), home + QStringLiteral("/.local/bin/codex"));
    EXPECT_EQ(b.executable(HarnessKind::gemini), std::nullopt);
    EXPECT_EQ(b.executable(HarnessKind::hermes), home + QStringLiteral("/.npm-global/bin/hermes"));
    EXPECT_EQ(b.executable(HarnessKind::openCode), home + QStringLiteral("/.opencode/bin/opencode"));
    EXPECT_EQ(b.executable(HarnessKind::openCode2), root + QStringLiteral("/resources/opencode2/pindrel-opencode2"));
    EXPECT_EQ(b.harnessExecutable(HarnessKind::codex), home + QStringLiteral("/.local/bin/codex"));
    const QList<HarnessKind> available = b.availableHarnesses();
    for (HarnessKind harness : {HarnessKind::codex, HarnessKind::hermes, HarnessKind::openCode, HarnessKind::openCode2})
        EXPECT_TRUE(available.contains(harness)) << HarnessKinds::rawValue(harness).toStdString();
    EXPECT_FALSE(available.contains(HarnessKind::gemini));

    // npm's global folder, when the user moved it.
    for (const bool fromVariable : {false, true}) {
        HarnessProcessBuilder::Options o = options(false);
        QFile::remove(home + QStringLiteral("/.npmrc"));
        if (fromVariable) {
            o.applicationEnvironment->insert(QStringLiteral("npm_config_prefix"), home + QStringLiteral("/npm-root"));
        } else {
            QFile npmrc(home + QStringLiteral("/.npmrc"));
            ASSERT_TRUE(npmrc.open(QIODevice::WriteOnly));
            npmrc.write("registry=https://example.invalid/\nprefix = ~/npm-root\n");
        }
        ASSERT_TRUE(makeExecutable(home + QStringLiteral("/npm-root/bin/gemini")));
        HarnessProcessBuilder moved(o);
        EXPECT_EQ(moved.executable(HarnessKind::gemini), home + QStringLiteral("/npm-root/bin/gemini")) << fromVariable;
        EXPECT_EQ(moved.executableSearchFolders().last(), QStringLiteral("/usr/bin"));
    }
}

TEST_F(ProcessBuilder, InjectedExecutablesDecideWhatIsInstalled)
{
    HarnessProcessBuilder::Options o = options(false);
    o.executableOverride = [](HarnessKind harness) -> std::optional<QString> {
        if (harness == HarnessKind::claude || harness == HarnessKind::ollama || harness == HarnessKind::pi)
            return QStringLiteral("/fake/") + HarnessKinds::rawValue(harness);
        return std::nullopt;
    };
    HarnessProcessBuilder injected(o);
    EXPECT_EQ(injected.availableHarnesses(), (QList<HarnessKind>{HarnessKind::pi, HarnessKind::claude, HarnessKind::ollama}));
    EXPECT_EQ(injected.harnessExecutable(HarnessKind::claude), QStringLiteral("/fake/claude"));
    EXPECT_EQ(injected.harnessExecutable(HarnessKind::gemini).error().message(),
              QStringLiteral("Gemini CLI is not installed on this computer."));

    // A bundled OpenCode 2 counts as installed and is launched from there, even when nothing is there.
    HarnessProcessBuilder::Options bundled = options(false);
    bundled.bundledOpenCode2Path = root + QStringLiteral("/nowhere/opencode2");
    HarnessProcessBuilder withBundle(bundled);
    EXPECT_TRUE(withBundle.availableHarnesses().contains(HarnessKind::openCode2));
    auto process = make(withBundle, HarnessKind::openCode2);
    ASSERT_TRUE(process.has_value());
    EXPECT_EQ(process->arguments[2], root + QStringLiteral("/nowhere/opencode2"));
}

TEST_F(ProcessBuilder, RejectsAPromptTooLongForOneArgument)
{
    const QString longest(HarnessProcessBuilder::maximumArgumentBytes, QLatin1Char('a'));
    const QString tooLong = longest + QLatin1Char('a');
    const QString wide(70000, QChar(0x00e9)); // 70,000 characters, 140,000 bytes
    for (HarnessKind harness : HarnessKinds::all) {
        const std::optional<QString> modelID = QStringLiteral("m");
        for (const QString& text : {tooLong, wide}) {
            auto result = make(builder(), harness, text, modelID);
            if (harness == HarnessKind::pi || harness == HarnessKind::openCode) {
                // Pi and OpenCode read their prompt from standard input, which has no such limit.
                ASSERT_TRUE(result.has_value());
                EXPECT_EQ(result->standardInput, text.toUtf8());
                continue;
            }
            ASSERT_FALSE(result.has_value()) << HarnessKinds::rawValue(harness).toStdString();
            ASSERT_TRUE(std::holds_alternative<HarnessRunnerError>(result.error()));
            const HarnessRunnerError& error = std::get<HarnessRunnerError>(result.error());
            EXPECT_EQ(error.kind, HarnessRunnerError::Case::launchFailed);
            EXPECT_TRUE(error.message().startsWith(QStringLiteral("Harness launch failed: The prompt is too long for ")
                                                   + HarnessKinds::displayName(harness)))
                << error.message().toStdString();
        }
    }
    // The longest prompt that fits is passed whole.
    auto claude = make(builder(), HarnessKind::claude, longest);
    ASSERT_TRUE(claude.has_value());
    EXPECT_EQ(claude->arguments.last(), longest);
}

TEST_F(ProcessBuilder, RefusesAPromptWithANulCharacterInsteadOfCuttingIt)
{
    const QString withNul = QStringLiteral("keep this") + QChar(u'\0') + QStringLiteral("and this");
    for (HarnessKind harness : HarnessKinds::all) {
        auto result = make(builder(), harness, withNul, QStringLiteral("m"));
        if (harness == HarnessKind::pi || harness == HarnessKind::openCode || harness == HarnessKind::ollama) {
            // Standard input and a JSON body carry the character whole.
            ASSERT_TRUE(result.has_value()) << HarnessKinds::rawValue(harness).toStdString();
            continue;
        }
        ASSERT_FALSE(result.has_value()) << HarnessKinds::rawValue(harness).toStdString();
        ASSERT_TRUE(std::holds_alternative<HarnessRunnerError>(result.error()));
        EXPECT_EQ(std::get<HarnessRunnerError>(result.error()).message(),
                  QStringLiteral("Harness launch failed: The prompt contains a NUL character, which cannot be passed to ")
                      + HarnessKinds::displayName(harness) + QStringLiteral(" on its command line."));
    }
}

TEST(ArgumentLimit, IsTheKernelsLimitForOneArgument)
{
    for (qsizetype extra : {0, 1}) {
        SubprocessSpec spec;
        spec.executable = "/bin/true";
        spec.arguments = {std::string(HarnessProcessBuilder::maximumArgumentBytes + extra, 'a')};
        auto process = Subprocess::spawn(spec);
        EXPECT_EQ(process.has_value(), extra == 0);
        if (process) {
            EXPECT_TRUE((*process)->wait().success());
        }
    }
}

// What the stand-in harness saw.
struct Seen {
    QString cwd;
    QString tmpdir;
    QStringList arguments;
    QByteArray input;
};

Seen runEcho(const HarnessProcess& process)
{
    auto child = Subprocess::spawn(process.subprocessSpec());
    EXPECT_TRUE(child.has_value()) << (child ? std::string() : child.error().text.toStdString());
    if (!child)
        return {};
    std::thread writer([&] {
        if (process.standardInput)
            (*child)->writeStdin(std::string_view(process.standardInput->constData(), process.standardInput->size()));
        (*child)->closeStdin();
    });
    std::string errors;
    std::thread errorReader([&] { errors = Subprocess::readAll((*child)->stderrFd()); });
    const std::string output = Subprocess::readAll((*child)->stdoutFd());
    writer.join();
    errorReader.join();
    EXPECT_TRUE((*child)->wait().success()) << errors;

    Seen seen;
    for (const QByteArray& item : QByteArray::fromStdString(output).split('\0')) {
        const QString text = QString::fromUtf8(item);
        if (text.startsWith(QStringLiteral("cwd:")))
            seen.cwd = text.mid(4);
        else if (text.startsWith(QStringLiteral("tmpdir:")))
            seen.tmpdir = text.mid(7);
        else if (text.startsWith(QStringLiteral("arg:")))
            seen.arguments << text.mid(4);
        else if (text.startsWith(QStringLiteral("stdin:")))
            seen.input = item.mid(6);
    }
    return seen;
}

TEST_F(ProcessBuilder, APromptThatLooksLikeAnOptionStaysThePrompt)
{
    const QStringList prompts = {QStringLiteral("--help"), QStringLiteral("--model=x make a page"),
                                 QStringLiteral("-v \"quoted\" $HOME `id`\nsecond line")};
    for (const QString& text : prompts) {
        for (HarnessKind harness : HarnessKinds::all) {
            SCOPED_TRACE(HarnessKinds::rawValue(harness).toStdString() + " / " + text.toStdString());
            auto process = make(builder(), harness, text, QStringLiteral("m"), QStringLiteral("s"));
            ASSERT_TRUE(process.has_value()) << errorMessage(process.error()).toStdString();
            const Seen seen = runEcho(*process);
            const QStringList& args = seen.arguments;
            ASSERT_FALSE(args.isEmpty());
            if (harness != HarnessKind::ollama) {
                EXPECT_EQ(seen.cwd, chat);
                EXPECT_EQ(seen.tmpdir, temporary);
            }
            switch (harness) {
            case HarnessKind::pi:
            case HarnessKind::openCode:
                EXPECT_EQ(seen.input, text.toUtf8());
                EXPECT_FALSE(args.contains(text));
                break;
            case HarnessKind::openCode2:
            case HarnessKind::codex:
            case HarnessKind::claude:
                EXPECT_EQ(args.mid(args.size() - 2), (QStringList{QStringLiteral("--"), text})) << show(args);
                EXPECT_EQ(args.count(text), 1);
                break;
            case HarnessKind::agy:
                EXPECT_EQ(args.first(), QStringLiteral("--print=") + text);
                break;
            case HarnessKind::hermes:
                EXPECT_TRUE(args.contains(QStringLiteral("-q") + text)) << show(args);
                break;
            case HarnessKind::gemini:
                EXPECT_EQ(args.first(), QStringLiteral("--prompt=") + text);
                break;
            case HarnessKind::ollama: {
                const QJsonObject body = QJsonDocument::fromJson(args.value(9).toUtf8()).object();
                EXPECT_EQ(body.value(QStringLiteral("messages")).toArray().first().toObject().value(QStringLiteral("content")),
                          text);
                break;
            }
            }
            if (harness != HarnessKind::pi && harness != HarnessKind::openCode) {
                EXPECT_TRUE(seen.input.isEmpty());
            }
        }
    }
}

} // namespace
