// The write-confining helper, run for real: each case starts a shell through pindrel-sandbox and
// checks what the confined process could and could not do to the file system.
#include "harness/SandboxProfile.h"
#include "platform/Subprocess.h"
#include "support/TestPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace pindrel;

namespace {

struct Outcome {
    ExitStatus status;
    std::string out;
    std::string err;
};

Outcome runConfined(const std::vector<std::string>& helperArguments)
{
    SubprocessSpec spec;
    spec.executable = QFile::encodeName(test::builtProgram(QStringLiteral("pindrel-sandbox"))).toStdString();
    spec.arguments = helperArguments;
    auto process = Subprocess::spawn(spec);
    EXPECT_TRUE(process.has_value()) << (process ? std::string() : process.error().text.toStdString());
    if (!process)
        return {};
    Outcome outcome;
    std::thread errors([&] { outcome.err = Subprocess::readAll((*process)->stderrFd()); });
    outcome.out = Subprocess::readAll((*process)->stdoutFd());
    errors.join();
    outcome.status = (*process)->wait();
    return outcome;
}

std::string local(const QString& path)
{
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
        root = base + QStringLiteral("/root");
        linkedRootTarget = base + QStringLiteral("/real-second");
        linkedRoot = base + QStringLiteral("/second");
        home = base + QStringLiteral("/home");
        for (const QString& folder : {root, linkedRootTarget, home})
            ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QFile::link(linkedRootTarget, linkedRoot));
        ASSERT_TRUE(writeFile(root + QStringLiteral("/inside.txt"), "inside"));
        ASSERT_TRUE(writeFile(home + QStringLiteral("/secret.txt"), "original"));
        profile = sandboxProfile({root, linkedRoot});
    }

    Outcome shell(const std::string& command)
    {
        return runConfined({"-p", local(profile), "/bin/sh", "-c", command, "sh", local(root), local(linkedRoot),
                            local(home)});
    }

    QTemporaryDir m_dir;
    QString base, root, linkedRoot, linkedRootTarget, home, profile;
};

struct WriteCase {
    const char* name;
    const char* command;
    bool allowed;
};

void PrintTo(const WriteCase& c, std::ostream* out)
{
    *out << c.command;
}

class SandboxHelperWrites : public SandboxHelper, public testing::WithParamInterface<WriteCase> {};

TEST_P(SandboxHelperWrites, AllowsWritesOnlyInsideTheRoots)
{
    const WriteCase& c = GetParam();
    const Outcome outcome = shell(c.command);
    EXPECT_EQ(outcome.status.success(), c.allowed) << c.command << "\nstderr: " << outcome.err;
    // Whatever was tried, the file outside the roots is untouched.
    EXPECT_EQ(readFile(home + QStringLiteral("/secret.txt")), QByteArray("original"));
}

#define RENAME "perl -e 'rename($ARGV[0], $ARGV[1]) or die \"$!\\n\"' "
#define TRUNCATE "perl -e 'truncate($ARGV[0], 0) or die \"$!\\n\"' "

INSTANTIATE_TEST_SUITE_P(Table, SandboxHelperWrites, testing::Values(
    WriteCase{"CreateInRoot", "echo x > \"$1/new.txt\"", true},
    WriteCase{"CreateNestedInRoot", "mkdir -p \"$1/a/b\" && echo x > \"$1/a/b/c.txt\"", true},
    WriteCase{"CreateInLinkedRootByItsLink", "echo x > \"$2/new.txt\"", true},
    WriteCase{"CreateInLinkedRootByItsTarget", "echo x > \"$2/../real-second/other.txt\"", true},
    WriteCase{"RenameWithinRoot", RENAME "\"$1/inside.txt\" \"$1/moved.txt\"", true},
    WriteCase{"RenameBetweenRoots", RENAME "\"$1/inside.txt\" \"$2/moved.txt\"", true},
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
    WriteCase{"GrandchildInHome", "sh -c 'echo x > \"$1/grandchild.txt\"' sh \"$3\"", false}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST_F(SandboxHelper, RunsTheProgramWithItsArgumentsAndOutput)
{
    const Outcome outcome = shell("printf '%s|' \"$@\"; pwd >/dev/null");
    EXPECT_TRUE(outcome.status.success()) << outcome.err;
    EXPECT_EQ(outcome.out, local(root) + "|" + local(linkedRoot) + "|" + local(home) + "|");
    EXPECT_EQ(outcome.err, "");
}

TEST_F(SandboxHelper, ProgramInheritsNoDescriptorOfItsCaller)
{
    // The caller holds the user's file open for appending, without close-on-exec, when it starts the
    // helper: the confined program must not be able to write through that descriptor.
    SubprocessSpec spec;
    spec.executable = "/bin/sh";
    spec.arguments = {"-c", "exec 7>>\"$1\"; exec \"$2\" -p \"$3\" /bin/sh -c 'ls /proc/$$/fd; echo attack >&7'",
                      "sh", local(home + QStringLiteral("/secret.txt")),
                      local(test::builtProgram(QStringLiteral("pindrel-sandbox"))), local(profile)};
    auto process = Subprocess::spawn(spec);
    ASSERT_TRUE(process.has_value());
    const std::string out = Subprocess::readAll((*process)->stdoutFd());
    EXPECT_FALSE((*process)->wait().success());
    EXPECT_EQ(out, "0\n1\n2\n");
    EXPECT_EQ(readFile(home + QStringLiteral("/secret.txt")), QByteArray("original"));
}

TEST_F(SandboxHelper, SkipsRootsThatDoNotExist)
{
    const QString missing = base + QStringLiteral("/not-yet");
    const std::string confined = local(sandboxProfile({missing, root}));
    const Outcome outcome =
        runConfined({"-p", confined, "/bin/sh", "-c", "echo x > \"$1/ok.txt\" && ! mkdir \"$2\" 2>/dev/null", "sh",
                     local(root), local(missing)});
    EXPECT_TRUE(outcome.status.success()) << outcome.err;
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
    const QString marker = root + QStringLiteral("/ran");
    std::vector<std::string> arguments = GetParam().arguments;
    for (std::string& argument : arguments) {
        if (argument == "MARKER")
            argument = "touch '" + local(marker) + "'";
    }
    const Outcome outcome = runConfined(arguments);
    EXPECT_FALSE(outcome.status.signaled);
    EXPECT_EQ(outcome.status.code, GetParam().exitCode);
    EXPECT_TRUE(outcome.err.starts_with("pindrel-sandbox: ")) << outcome.err;
    EXPECT_NE(outcome.err.find(GetParam().reason), std::string::npos) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_FALSE(QFileInfo::exists(marker));
}

const std::string devNullOnly = "(version 1) (allow default) (deny file-write* (require-all (require-not (literal \"/dev/null\"))))";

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
