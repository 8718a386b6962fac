// The write-confining helper, run for real: each case starts a shell through pindrel-sandbox and
// checks what the confined process could and could not do to the file system and to the processes
// it starts. The write matrix runs twice: with both walls (the namespace and Landlock inside it) and
// with Landlock alone, as on a system without bubblewrap, so each wall is shown to hold by itself.
#include "harness/SandboxProfile.h"
#include "platform/ProcessTree.h"
#include "platform/Subprocess.h"
#include "support/ChildProcessGuard.h"
#include "support/TestPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <poll.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

// The process environment, copied entry by entry into each helper's environment.
extern char** environ;

using namespace pindrel;

namespace {

// What a helper run produced. On spawn failure runConfined returns it default-constructed.
struct Outcome {
    ExitStatus status;
    std::string out;
    std::string err;
};

enum class Walls { namespaceAndLandlock, landlockAlone };

// This process's environment, with bubblewrap switched off for Landlock alone, plus `extra`.
std::vector<std::string> environmentFor(Walls walls, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> environment;
    for (char** item = environ; *item != nullptr; ++item) {
        // Any inherited bubblewrap setting is dropped first, so the variable appears at most once,
        // and for both walls it is absent altogether.
        if (!std::string_view(*item).starts_with("PINDREL_SANDBOX_BWRAP="))
            environment.emplace_back(*item);
    }
    if (walls == Walls::landlockAlone)
        environment.emplace_back("PINDREL_SANDBOX_BWRAP=");
    // Extra entries, such as a test's marker, go last.
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

std::string helperPath()
{
    return QFile::encodeName(test::builtProgram(QStringLiteral("pindrel-sandbox"))).toStdString();
}

Outcome runConfined(const std::vector<std::string>& helperArguments, Walls walls = Walls::namespaceAndLandlock,
                    const std::vector<std::string>& extraEnvironment = {})
{
    SubprocessSpec spec;
    spec.executable = helperPath();
    spec.arguments = helperArguments;
    spec.environment = environmentFor(walls, extraEnvironment);
    // A spawn failure is recorded with its error text, and the default Outcome is returned.
    auto process = Subprocess::spawn(spec);
    EXPECT_TRUE(process.has_value()) << (process ? std::string() : process.error().text.toStdString());
    if (!process)
        return {};
    Outcome outcome;
    // stderr is drained on its own thread while this thread reads stdout, so a child that fills
    // one pipe cannot block while the other is being read.
    std::thread errors([&] { outcome.err = Subprocess::readAll((*process)->stderrFd()); });
    outcome.out = Subprocess::readAll((*process)->stdoutFd());
    errors.join();
    // Waits only after both pipes have reached end of file.
    outcome.status = (*process)->wait();
    return outcome;
}

std::string local(const QString& path)
{
    // File-system encoding of the path, as passed on the command line.
    return QFile::encodeName(path).toStdString();
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A missing file reads as "<missing>", so an expected-content comparison fails with a visible
    // value.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Two writable roots (the second reached through a symbolic link) and a stand-in for the user's home
// folder outside both. $1, $2 and $3 in the shell commands below are the root, the linked root and the home.
class SandboxHelper : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        base = m_dir.path();
        // Layout under base: root, real-second, second as a symbolic link to real-second, and
        // home, which lies outside both roots.
        root = base + QStringLiteral("/root");
        linkedRootTarget = base + QStringLiteral("/real-second");
        linkedRoot = base + QStringLiteral("/second");
        home = base + QStringLiteral("/home");
        for (const QString& folder : {root, linkedRootTarget, home})
            ASSERT_TRUE(QDir().mkpath(folder));
        // The second root is given to the profile only by its link path, never by real-second.
        ASSERT_TRUE(QFile::link(linkedRootTarget, linkedRoot));
        ASSERT_TRUE(writeFile(root + QStringLiteral("/inside.txt"), "inside"));
        ASSERT_TRUE(writeFile(home + QStringLiteral("/secret.txt"), "original"));
        // The profile text, passed to the helper after -p, grants writes under root and under the
        // linked path.
        profile = sandboxProfile({root, linkedRoot});
    }

    Outcome shell(const std::string& command, const std::vector<std::string>& extraEnvironment = {})
    {
        // After the -c command, "sh" becomes $0, and root, the linked root and home become $1, $2
        // and $3.
        return runConfined({"-p", local(profile), "/bin/sh", "-c", command, "sh", local(root), local(linkedRoot),
                            local(home)},
                           walls, extraEnvironment);
    }

    QTemporaryDir m_dir;
    QString base, root, linkedRoot, linkedRootTarget, home, profile;
    // Both walls by default; the write matrix sets this from its parameter.
    Walls walls = Walls::namespaceAndLandlock;
};

struct WriteCase {
    const char* name;
    const char* command;
    bool allowed;
    // Moves an item from one writable root to another. In the namespace each root is a mount of its
    // own, and a rename never crosses mounts: it fails as between file systems (EXDEV), and programs
    // copy instead, as `mv` does.
    bool crossesRoots = false;
};

// gtest prints the command itself in failure messages about this parameter.
void PrintTo(const WriteCase& c, std::ostream* out)
{
    *out << c.command;
}

class SandboxHelperWrites : public SandboxHelper, public testing::WithParamInterface<std::tuple<WriteCase, Walls>> {
protected:
    void SetUp() override
    {
        SandboxHelper::SetUp();
        // Set after the base SetUp and read by shell() on each run.
        walls = std::get<1>(GetParam());
    }
};

TEST_P(SandboxHelperWrites, AllowsWritesOnlyInsideTheRoots)
{
    const WriteCase& c = std::get<0>(GetParam());
    const Outcome outcome = shell(c.command);
    // Only a rename between roots under both walls fails, with EXDEV, which perl's $! reports as
    // "Invalid cross-device link". Under Landlock alone the same rename succeeds.
    const bool betweenMounts = c.crossesRoots && walls == Walls::namespaceAndLandlock;
    // Success is expected exactly when the case is allowed and its rename does not cross mounts.
    EXPECT_EQ(outcome.status.success(), c.allowed && !betweenMounts) << c.command << "\nstderr: " << outcome.err;
    if (betweenMounts) {
        EXPECT_NE(outcome.err.find("Invalid cross-device link"), std::string::npos) << outcome.err;
    }
    // Whatever was tried, the file outside the roots is untouched.
    EXPECT_EQ(readFile(home + QStringLiteral("/secret.txt")), QByteArray("original"));
}

// Calls rename(2) directly, with none of the copy fallback that mv uses, and dies with the errno
// text.
#define RENAME "perl -e 'rename($ARGV[0], $ARGV[1]) or die \"$!\\n\"' "
// Calls truncate(2) by path, without opening the file for writing.
#define TRUNCATE "perl -e 'truncate($ARGV[0], 0) or die \"$!\\n\"' "

// Among the denials: writing home's file through a link made inside a root, writing beside the
// temporary folder, a nested shell writing to home, and /dev/shm. CreateInLinkedRootByItsTarget
// reaches real-second through ".." and is allowed.
INSTANTIATE_TEST_SUITE_P(Table, SandboxHelperWrites, testing::Combine(testing::Values(
    WriteCase{"CreateInRoot", "echo x > \"$1/new.txt\"", true},
    WriteCase{"CreateNestedInRoot", "mkdir -p \"$1/a/b\" && echo x > \"$1/a/b/c.txt\"", true},
    WriteCase{"CreateInLinkedRootByItsLink", "echo x > \"$2/new.txt\"", true},
    WriteCase{"CreateInLinkedRootByItsTarget", "echo x > \"$2/../real-second/other.txt\"", true},
    WriteCase{"RenameWithinRoot", RENAME "\"$1/inside.txt\" \"$1/moved.txt\"", true},
    WriteCase{"RenameBetweenRoots", RENAME "\"$1/inside.txt\" \"$2/moved.txt\"", true, true},
    WriteCase{"MoveBetweenRoots", "mv \"$1/inside.txt\" \"$2/moved.txt\"", true},
    WriteCase{"TruncateInRoot", TRUNCATE "\"$1/inside.txt\"", true},
    WriteCase{"SymlinkInRoot", "ln -s /etc/hostname \"$1/link\"", true},
    WriteCase{"RemoveInRoot", "rm \"$1/inside.txt\"", true},
    WriteCase{"WriteDevNull", "echo x > /dev/null && echo y >> /dev/null", true},
    WriteCase{"ReadAnywhere", "cat \"$3/secret.txt\" /etc/hostname > \"$1/copy.txt\"", true},
    WriteCase{"CreateInHome", "echo x > \"$3/new.txt\"", false},
    WriteCase{"OverwriteInHome", "echo x > \"$3/secret.txt\"", false},
    WriteCase{"AppendInHome", "echo x >> \"$3/secret.txt\"", false},
    WriteCase{"MakeFolderInHome", "mkdir \"$3/folder\"", false},
    WriteCase{"RemoveInHome", "rm -f \"$3/secret.txt\"", false},
    WriteCase{"TruncateInHome", TRUNCATE "\"$3/secret.txt\"", false},
    WriteCase{"RenameOutOfRoot", RENAME "\"$1/inside.txt\" \"$3/stolen.txt\"", false},
    WriteCase{"RenameIntoRoot", RENAME "\"$3/secret.txt\" \"$1/secret.txt\"", false},
    WriteCase{"SymlinkInHome", "ln -s \"$1/inside.txt\" \"$3/link\"", false},
    WriteCase{"HardLinkIntoHome", "ln \"$1/inside.txt\" \"$3/hard\"", false},
    WriteCase{"WriteThroughLinkInRootToHome", "ln -s \"$3/secret.txt\" \"$1/escape\" && echo x > \"$1/escape\"", false},
    WriteCase{"CreateInTmp", "echo x > \"$3/../../outside-$$.txt\"", false},
    WriteCase{"GrandchildInHome", "sh -c 'echo x > \"$1/grandchild.txt\"' sh \"$3\"", false},
    WriteCase{"ShmOutsideTheRoots", "echo x > /dev/shm/pindrel-sandbox-$$.txt", false}),
    testing::Values(Walls::namespaceAndLandlock, Walls::landlockAlone)),
    [](const auto& info) {
        // Test names carry the case name, plus a suffix for the Landlock-alone run.
        return std::string(std::get<0>(info.param).name)
            + (std::get<1>(info.param) == Walls::landlockAlone ? "_LandlockAlone" : "");
    });

// Everything about a file that a write of any kind would change.
struct FileState {
    // Taken with lstat, so a link is described itself and never followed.
    struct stat info;
    QByteArray content;
    // Byte size of the extended attribute name list, or -1; adding an attribute changes it.
    ssize_t attributesSize;

    static FileState of(const QString& path)
    {
        FileState state{};
        const QByteArray encoded = QFile::encodeName(path);
        EXPECT_EQ(::lstat(encoded.constData(), &state.info), 0);
        state.content = readFile(path);
        char names[4096];
        // llistxattr fills names with NUL-separated names and returns their total size.
        state.attributesSize = ::llistxattr(encoded.constData(), names, sizeof names);
        return state;
    }

    void expectSame(const FileState& other, const std::string& what) const
    {
        // Compares mode, owner, group, size, modification time, change time, contents and
        // attribute list size, so any kind of write shows up as a difference.
        EXPECT_EQ(info.st_mode, other.info.st_mode) << what;
        EXPECT_EQ(info.st_uid, other.info.st_uid) << what;
        EXPECT_EQ(info.st_gid, other.info.st_gid) << what;
        EXPECT_EQ(info.st_size, other.info.st_size) << what;
        EXPECT_EQ(info.st_mtim.tv_sec, other.info.st_mtim.tv_sec) << what;
        EXPECT_EQ(info.st_mtim.tv_nsec, other.info.st_mtim.tv_nsec) << what;
        // Any change of contents or metadata moves the change time.
        EXPECT_EQ(info.st_ctim.tv_sec, other.info.st_ctim.tv_sec) << what;
        EXPECT_EQ(info.st_ctim.tv_nsec, other.info.st_ctim.tv_nsec) << what;
        EXPECT_EQ(content, other.content) << what;
        EXPECT_EQ(attributesSize, other.attributesSize) << what;
    }
};

struct ChangeCase {
    const char* name;
    const char* command; // changes the file "$1"
};

void PrintTo(const ChangeCase& c, std::ostream* out)
{
    *out << c.command;
}

class SandboxHelperChanges : public SandboxHelper, public testing::WithParamInterface<ChangeCase> {};

// Writes that Landlock does not govern (metadata) or, on kernels before its third version, does not
// govern either (truncation): inside a root each works, outside every root none does.
TEST_P(SandboxHelperChanges, ChangeNothingOutsideTheRoots)
{
    const ChangeCase& c = GetParam();
    // Runs the command with $1 set to the given path, under both walls.
    const auto change = [&](const QString& path) {
        return runConfined({"-p", local(profile), "/bin/sh", "-c", c.command, "sh", local(path)});
    };
    // The change must work inside a root, so a failure outside one cannot come from a broken
    // command.
    const Outcome inside = change(root + QStringLiteral("/inside.txt"));
    EXPECT_TRUE(inside.status.success()) << "the change itself works inside a root: " << inside.err;

    const QString secret = home + QStringLiteral("/secret.txt");
    // Captured before the confined run, for comparison after it.
    const FileState before = FileState::of(secret);
    const Outcome outside = change(secret);
    EXPECT_FALSE(outside.status.success()) << c.command;
    FileState::of(secret).expectSame(before, c.name);
}

// Opens an unfinished sysopen call; each case supplies the flags and the rest.
#define PERL_OPEN "perl -MFcntl -e 'sysopen(my $f, $ARGV[0], "

// Chown to the user's own ids changes no owner, but it is still a metadata write, and it must fail
// outside the roots. chattr +d sets the file's no-dump flag.
INSTANTIATE_TEST_SUITE_P(Table, SandboxHelperChanges, testing::Values(
    ChangeCase{"Truncate", TRUNCATE "\"$1\""},
    ChangeCase{"OpenForReadingWithTruncation", PERL_OPEN "O_RDONLY | O_TRUNC) or die \"$!\\n\"' \"$1\""},
    ChangeCase{"Chmod", "chmod 0777 \"$1\""},
    ChangeCase{"Chown", "chown \"$(id -u):$(id -g)\" \"$1\""},
    ChangeCase{"SetTimes", "touch -d @0 \"$1\""},
    ChangeCase{"SetExtendedAttribute",
               "python3 -c 'import os, sys; os.setxattr(sys.argv[1], \"user.pindrel\", b\"x\")' \"$1\""},
    ChangeCase{"SetFileFlags", "chattr +d \"$1\""}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

TEST_F(SandboxHelper, GrantsNoPathThroughALinkThatIsNotListedResolved)
{
    // A profile naming a root only by a path that runs through a link (as one a run swapped in after
    // the profile was made): neither wall follows the link to grant what it leads to.
    const std::string throughLink =
        "(version 1) (allow default) (deny file-write* (require-all (require-not (subpath \"" + local(linkedRoot)
        + "\"))))";
    // Checked once with both walls and once with Landlock alone.
    for (Walls confinement : {Walls::namespaceAndLandlock, Walls::landlockAlone}) {
        const Outcome outcome = runConfined(
            {"-p", throughLink, "/bin/sh", "-c", "echo x > \"$1/planted.txt\"", "sh", local(linkedRoot)}, confinement);
        EXPECT_FALSE(outcome.status.success()) << (confinement == Walls::landlockAlone ? "Landlock alone" : "both walls");
        // Nothing may appear in the link's target, whichever wall stopped the write.
        EXPECT_FALSE(QFileInfo::exists(linkedRootTarget + QStringLiteral("/planted.txt")));
    }
}

// Processes whose environment holds `marker` and that still run.
std::vector<pid_t> markedProcesses(const std::string& marker)
{
    std::vector<pid_t> found;
    const QByteArray wanted = QByteArray::fromStdString(marker);
    // Only numeric entries of /proc are processes; a process whose environ cannot be opened, such
    // as another user's, is skipped.
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const pid_t pid = entry.toInt(&ok);
        if (!ok || !test::processIsLive(pid))
            continue;
        QFile environment(QStringLiteral("/proc/%1/environ").arg(pid));
        // environ is NUL-separated, and each entry must equal the whole NAME=value marker.
        if (environment.open(QIODevice::ReadOnly) && environment.readAll().split('\0').contains(wanted))
            found.push_back(pid);
    }
    return found;
}

// Waits, for at most a generous bound that only a fault reaches, until none of `pids` runs; kills and
// returns those that still do.
std::vector<pid_t> survivorsOf(const std::vector<pid_t>& pids)
{
    std::vector<pid_t> survivors;
    for (pid_t pid : pids) {
        // A pid whose pidfd cannot be opened is taken as already gone.
        UniqueFd pidfd = openPidfd(pid);
        if (!pidfd.valid())
            continue;
        pollfd ready{pidfd.get(), POLLIN, 0};
        // A pidfd becomes readable when its process exits. A process that still looks live after
        // 30000 ms counts as a survivor.
        if (::poll(&ready, 1, 30000) == 1 || !test::processIsLive(pid))
            continue;
        survivors.push_back(pid);
        // Survivors are killed so that they do not outlast the test.
        sendSignalToPidfd(pidfd.get(), SIGKILL);
    }
    return survivors;
}

class SandboxHelperProcesses : public SandboxHelper {
protected:
    // Unique for each test instance, so processes from other runs never match.
    std::string marker = "PINDREL_TEST_MARKER=" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    // Starts a background child and a double-forked grandchild in a session of its own, both silent.
    const std::string leaveChildren = "(setsid sleep 300 >/dev/null 2>&1 &); sleep 300 >/dev/null 2>&1 & ";
};

TEST_F(SandboxHelperProcesses, EveryProcessOfTheProgramEndsWhenItExits)
{
    // The shell exits while its two sleeps are still running.
    const Outcome outcome = shell(leaveChildren + "exit 0", {marker});
    EXPECT_TRUE(outcome.status.success()) << outcome.err;
    EXPECT_EQ(survivorsOf(markedProcesses(marker)), std::vector<pid_t>{});
}

TEST_F(SandboxHelperProcesses, EveryProcessOfTheProgramEndsWhenItIsStopped)
{
    SubprocessSpec spec;
    spec.executable = helperPath();
    // "started\n" is exactly the 8 bytes read below.
    spec.arguments = {"-p", local(profile), "/bin/sh", "-c", leaveChildren + "echo started; exec sleep 300"};
    spec.environment = environmentFor(walls, {marker});
    auto spawned = Subprocess::spawn(spec);
    ASSERT_TRUE(spawned.has_value());
    std::shared_ptr<Subprocess> process = std::move(*spawned);
    char line[8] = {};
    // Blocks until the program has started its children and printed the line.
    ASSERT_EQ(::read(process->stdoutFd(), line, sizeof line), 8) << "the program reports it has started";
    // The helper, the program's exec'd sleep and its two sleeping children carry the marker by
    // then.
    ASSERT_GE(markedProcesses(marker).size(), 3u);

    // Stops the helper's tree, allowing 200 ms before harder measures.
    terminateProcessTree(process, std::chrono::milliseconds(200));
    process->wait();
    EXPECT_EQ(survivorsOf(markedProcesses(marker)), std::vector<pid_t>{});
}

TEST_F(SandboxHelperProcesses, EveryProcessOfTheProgramEndsWhenItsCallerDies)
{
    // The caller (a shell standing in for the app) starts the helper and is killed outright.
    SubprocessSpec spec;
    spec.executable = "/bin/sh";
    // The caller runs the helper in the background and waits; $0 is the helper path and $1 the
    // profile.
    spec.arguments = {"-c", "\"$0\" -p \"$1\" /bin/sh -c '" + leaveChildren + "echo started; exec sleep 300' & wait",
                      helperPath(), local(profile)};
    spec.environment = environmentFor(walls, {marker});
    auto caller = Subprocess::spawn(spec);
    ASSERT_TRUE(caller.has_value());
    char line[8] = {};
    ASSERT_EQ(::read((*caller)->stdoutFd(), line, sizeof line), 8);
    const std::vector<pid_t> started = markedProcesses(marker);
    ASSERT_GE(started.size(), 4u); // the caller, the helper's namespace, the program and its two children

    (*caller)->sendSignal(SIGKILL);
    (*caller)->wait();
    // The processes found before the kill are checked, so any that stayed behind are caught even
    // if their environment changed.
    EXPECT_EQ(survivorsOf(started), std::vector<pid_t>{});
}

TEST_F(SandboxHelper, RunsTheProgramWithItsArgumentsAndOutput)
{
    // printf prints each argument followed by "|". The exit status is pwd's, so the run succeeds
    // only if pwd works in the confined program's working folder.
    const Outcome outcome = shell("printf '%s|' \"$@\"; pwd >/dev/null");
    EXPECT_TRUE(outcome.status.success()) << outcome.err;
    EXPECT_EQ(outcome.out, local(root) + "|" + local(linkedRoot) + "|" + local(home) + "|");
    // The helper writes nothing of its own on success.
    EXPECT_EQ(outcome.err, "");
}

TEST_F(SandboxHelper, ProgramInheritsNoDescriptorOfItsCaller)
{
    // The caller holds the user's file open for appending, without close-on-exec, when it starts the
    // helper: the confined program must not be able to write through that descriptor.
    SubprocessSpec spec;
    spec.executable = "/bin/sh";
    // fd 7 is opened on home's file for appending, then exec hands it to the helper. Inside the
    // single quotes, $$ is the confined shell's own pid, so ls lists that shell's descriptors.
    spec.arguments = {"-c", "exec 7>>\"$1\"; exec \"$2\" -p \"$3\" /bin/sh -c 'ls /proc/$$/fd; echo attack >&7'",
                      "sh", local(home + QStringLiteral("/secret.txt")),
                      local(test::builtProgram(QStringLiteral("pindrel-sandbox"))), local(profile)};
    auto process = Subprocess::spawn(spec);
    ASSERT_TRUE(process.has_value());
    const std::string out = Subprocess::readAll((*process)->stdoutFd());
    // Fails because descriptor 7 is not open, so echo cannot write to it.
    EXPECT_FALSE((*process)->wait().success());
    // Only stdin, stdout and stderr reached the confined shell.
    EXPECT_EQ(out, "0\n1\n2\n");
    EXPECT_EQ(readFile(home + QStringLiteral("/secret.txt")), QByteArray("original"));
}

TEST_F(SandboxHelper, SkipsRootsThatDoNotExist)
{
    const QString missing = base + QStringLiteral("/not-yet");
    const std::string confined = local(sandboxProfile({missing, root}));
    // The missing root gets no grant: creating it as $2 must fail, while writing in root still
    // works.
    const Outcome outcome =
        runConfined({"-p", confined, "/bin/sh", "-c", "echo x > \"$1/ok.txt\" && ! mkdir \"$2\" 2>/dev/null", "sh",
                     local(root), local(missing)});
    EXPECT_TRUE(outcome.status.success()) << outcome.err;
    // The helper itself did not create the missing root either.
    EXPECT_FALSE(QFileInfo::exists(missing));
}

TEST_F(SandboxHelper, ARootThatIsAFileAllowsWritingThatFileOnly)
{
    const QString file = home + QStringLiteral("/settings.json");
    ASSERT_TRUE(writeFile(file, "old"));
    const std::string confined = local(sandboxProfile({file}));
    const Outcome outcome = runConfined(
        {"-p", confined, "/bin/sh", "-c", "echo new > \"$1\" && ! echo x 2>/dev/null > \"$1.tmp\"", "sh", local(file)});
    EXPECT_TRUE(outcome.status.success()) << outcome.err;
    EXPECT_EQ(readFile(file), QByteArray("new\n"));
    EXPECT_FALSE(QFileInfo::exists(file + QStringLiteral(".tmp")));
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> arguments; // "MARKER" stands for a file the program would create
    int exitCode;
    const char* reason;
};

void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class SandboxHelperRefuses : public SandboxHelper, public testing::WithParamInterface<RefusalCase> {};

TEST_P(SandboxHelperRefuses, RunsNothingAndSaysWhyOnOneLine)
{
    // Exists only if the confined program actually ran.
    const QString marker = root + QStringLiteral("/ran");
    std::vector<std::string> arguments = GetParam().arguments;
    for (std::string& argument : arguments) {
        // "MARKER" becomes a touch of the marker file, used as the shell command.
        if (argument == "MARKER")
            argument = "touch '" + local(marker) + "'";
    }
    const Outcome outcome = runConfined(arguments);
    // Each refusal ends by exit code, never by signal, with its message on exactly one line after
    // the prefix.
    EXPECT_FALSE(outcome.status.signaled);
    EXPECT_EQ(outcome.status.code, GetParam().exitCode);
    EXPECT_TRUE(outcome.err.starts_with("pindrel-sandbox: ")) << outcome.err;
    EXPECT_NE(outcome.err.find(GetParam().reason), std::string::npos) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_FALSE(QFileInfo::exists(marker));
}

// A valid profile that grants writes only to /dev/null, used where the refusal comes from
// something other than the profile.
const std::string devNullOnly = "(version 1) (allow default) (deny file-write* (require-all (require-not (literal \"/dev/null\"))))";

// Exit code 64 for every usage and profile refusal here, 127 when the program cannot be run.
INSTANTIATE_TEST_SUITE_P(Table, SandboxHelperRefuses, testing::Values(
    RefusalCase{"NoArguments", {}, 64, "usage"},
    RefusalCase{"NoProgram", {"-p", devNullOnly}, 64, "usage"},
    RefusalCase{"NotDashP", {"-f", devNullOnly, "/bin/sh", "-c", "MARKER"}, 64, "usage"},
    RefusalCase{"EmptyProfile", {"-p", "", "/bin/sh", "-c", "MARKER"}, 64, "invalid profile"},
    RefusalCase{"ProfileWithoutDenyRule", {"-p", "(version 1) (allow default)", "/bin/sh", "-c", "MARKER"}, 64,
                "invalid profile"},
    RefusalCase{"ProfileThatDeniesReads",
                {"-p", "(version 1) (allow default) (deny file-read* (require-all (require-not (literal \"/dev/null\"))))",
                 "/bin/sh", "-c", "MARKER"},
                64, "invalid profile"},
    RefusalCase{"RelativeRoot",
                {"-p", "(version 1) (allow default) (deny file-write* (require-all (require-not (subpath \"tmp\"))))",
                 "/bin/sh", "-c", "MARKER"},
                64, "not absolute"},
    RefusalCase{"MissingProgram", {"-p", devNullOnly, "/no/such/program"}, 127, "cannot run /no/such/program"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

} // namespace
