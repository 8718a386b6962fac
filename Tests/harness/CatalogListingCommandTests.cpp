/*
 * Tests invokeListingCommand, which runs a program with the given arguments, environment and
 * working folder. It returns the decoded standard output and exit status, or an error when the
 * program cannot start. runShell wraps it around /bin/sh -c with a minimal PATH so each case is
 * one short script. The cases cover decoding, statuses after signals, isolation of the environment
 * and launch failures. They also check that a child running past its limit is stopped and, through
 * test::waitForNoLiveChildren, that nothing is left running.
 */
#include "harness/CatalogListingCommand.h"
#include "support/ChildProcessGuard.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>

using namespace pindrel;
using namespace std::chrono_literals;

namespace {

// Short limits for the timing cases: 300 ms and then 200 ms twice. Only runLimit is read here, as
// the floor of how long a stopped child took.
const CatalogListingLimits quick{300ms, 200ms, 200ms};

// The default environment holds PATH alone, so the child sees nothing of this process's
// environment. Cases about output rather than timing pass CatalogListingLimits{} explicitly
// instead of the short limits.
std::expected<CatalogListingOutput, QString> runShell(const QString& script, const QString& folder,
                                                      const CatalogListingLimits& limits = quick,
                                                      EnvironmentMap environment = {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")}})
{
    return invokeListingCommand(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, environment, folder, limits);
}

} // namespace

TEST(CatalogListingCommand, ReturnsOutputAndStatus)
{
    QTemporaryDir dir;
    // A child killed by a signal reports 128 plus the signal number, as a shell does: kill -9
    // gives 137.
    const struct {
        const char* script;
        const char* text;
        int status;
    } cases[] = {
        {"printf 'a/b\\nc/d\\n'", "a/b\nc/d\n", 0},
        {"printf 'partial'; exit 3", "partial", 3},
        {"echo to-stderr >&2; echo out", "out\n", 0},
        // Standard input is the null device: a listing never waits for input.
        {"cat; echo after", "after\n", 0},
        {"printf 'caf\\303\\251'", "caf\u00e9", 0},
        // Output that is not UTF-8 reads as nothing.
        {"printf 'bad \\377 byte'", "", 0},
        {"kill -9 $$", "", 128 + 9},
    };
    for (const auto& c : cases) {
        const auto result = runShell(QString::fromUtf8(c.script), dir.path(), CatalogListingLimits{});
        ASSERT_TRUE(result.has_value()) << c.script;
        EXPECT_EQ(result->text, QString::fromUtf8(c.text)) << c.script;
        EXPECT_EQ(result->status, c.status) << c.script;
    }
}

TEST(CatalogListingCommand, ReadsStandardErrorOnlyWhenAsked)
{
    QTemporaryDir dir;
    const QString script = QStringLiteral("echo one; echo two >&2; echo three");
    const auto without = runShell(script, dir.path(), CatalogListingLimits{});
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(without->text, QStringLiteral("one\nthree\n"));
    // The final true asks for standard error as well, and the expected text shows both streams
    // read together in the order the script wrote them.
    const auto with = invokeListingCommand(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script},
                                           {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")}}, dir.path(), {}, true);
    ASSERT_TRUE(with.has_value());
    EXPECT_EQ(with->text, QStringLiteral("one\ntwo\nthree\n"));
}

TEST(CatalogListingCommand, RunsWithExactlyTheGivenEnvironmentInTheGivenFolder)
{
    QTemporaryDir dir;
    ::setenv("PINDREL_TEST_INHERITED", "leaks", 1);
    // The variable set in this process just before the call must not reach the child, so the map
    // passed is the child's whole environment.
    const auto result = runShell(QStringLiteral("pwd; env | sort"), dir.path(), CatalogListingLimits{},
                                 {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")}, {QStringLiteral("ONLY"), QStringLiteral("this")}});
    ::unsetenv("PINDREL_TEST_INHERITED");
    ASSERT_TRUE(result.has_value());
    const QStringList lines = result->text.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    // Both sides are made canonical so that a temporary folder reached through a symbolic link
    // still compares equal to what pwd prints.
    EXPECT_EQ(QDir(lines.first()).canonicalPath(), QDir(dir.path()).canonicalPath());
    EXPECT_TRUE(lines.contains(QStringLiteral("ONLY=this")));
    EXPECT_FALSE(result->text.contains(QStringLiteral("PINDREL_TEST_INHERITED")));
}

TEST(CatalogListingCommand, ALaunchFailureIsAnError)
{
    QTemporaryDir dir;
    // A missing program and a missing working folder both fail to launch and give an error, not an
    // output with a status.
    EXPECT_FALSE(invokeListingCommand(dir.filePath(QStringLiteral("missing")), {}, {}, dir.path()).has_value());
    EXPECT_FALSE(runShell(QStringLiteral("true"), dir.filePath(QStringLiteral("no-such-folder"))).has_value());
}

TEST(CatalogListingCommand, StopsAChildThatRunsTooLong)
{
    QTemporaryDir dir;
    const struct {
        const char* name;
        const char* script;
        int status;
    } cases[] = {
        // Output that arrived before the limit is still read.
        {"hangs", "echo early; exec sleep 60", 128 + SIGTERM},
        {"ignores SIGTERM", "trap '' TERM; echo early; while :; do sleep 0.05; done", 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const auto result = runShell(QString::fromUtf8(c.script), dir.path());
        const auto took = std::chrono::steady_clock::now() - started;
        // Even a stopped child yields an output; the second case traps SIGTERM, so only SIGKILL
        // ends it and its status is 128 + SIGKILL.
        ASSERT_TRUE(result.has_value()) << c.name;
        EXPECT_EQ(result->status, c.status) << c.name;
        // The elapsed time is at least the run limit, which shows the child was stopped at the
        // limit and not earlier.
        EXPECT_GE(took, quick.runLimit) << c.name;
        if (c.status == 128 + SIGTERM) {
            EXPECT_EQ(result->text, QStringLiteral("early\n")) << c.name;
        }
        // Only the child is stopped; the shell's own `sleep` ends by itself.
        EXPECT_TRUE(test::waitForNoLiveChildren(2s)) << c.name;
    }
}

TEST(CatalogListingCommand, OutputHeldOpenByADescendantReadsAsNothing)
{
    QTemporaryDir dir;
    // The child exits at once but leaves a descendant holding its standard output for a second.
    const auto started = std::chrono::steady_clock::now();
    // The backgrounded sleep keeps the output pipe open for a second after the shell exits. The
    // result still comes back within 900 ms, with status 0 and empty text, so text held open by a
    // descendant counts as nothing.
    const auto result = runShell(QStringLiteral("echo listed; sleep 1 & exit 0"), dir.path());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 0);
    EXPECT_EQ(result->text, QString());
    EXPECT_LT(took, 900ms);
    // The stray sleep is given up to three seconds to end by itself.
    EXPECT_TRUE(test::waitForNoLiveChildren(3s));
}
