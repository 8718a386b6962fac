/*
 * Tests atomic file replacement and how the support folder is resolved. writeFileAtomically is
 * checked for exact modes, for keeping the old content whole when a write fails, and for
 * temporaries that never show group or other bits. Children started as child roles are killed in
 * the middle of a write to show that a later write sweeps abandoned temporaries. The sweep must
 * leave locked, foreign, linked, folder and oddly named entries alone. resolveSupportFolder and
 * defaultSupportFolder are checked against XDG_DATA_HOME, HOME, overrides and paths that are not
 * UTF-8, and each folder they make or find ends at mode 0700. Tests that change the environment,
 * the umask or the limits set them back themselves.
 */
#include "platform/AtomicFile.h"
#include "platform/SupportFolder.h"
#include "platform/UniqueFd.h"

#include "support/ChildRole.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace pindrel;
using namespace pindrel::test;

namespace {

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

mode_t modeOf(const QString& path)
{
    // lstat is used so that a symlink reports its own mode, and only the permission bits are kept
    // so that file type does not enter comparisons. A failed lstat leaves st zeroed, which gives
    // 0.
    struct stat st{};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

QStringList folderEntries(const QString& folder)
{
    // Hidden and System are included so that dot-named temporaries and symlinks, even dangling
    // ones, are listed. The names are sorted so that lists compare equal regardless of directory
    // order.
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

QStringList temporariesIn(const QString& folder)
{
    // Any name containing `.tmp-` counts, not only well-formed temporaries.
    return folderEntries(folder).filter(QStringLiteral(".tmp-"));
}

// Each version is 256 KiB, so one write lasts long enough for a random kill to land inside it.
constexpr qsizetype kRecordSize = 256 * 1024;

// Rewrites one owner-only file over and over, each version one letter repeated, until it is killed.
PINDREL_CHILD_ROLE(atomicWriter)
{
    const QString path = QString::fromStdString(arguments.at(0));
    for (int round = 0;; ++round) {
        // Round r writes the letter 'a' + r % 26, so round 27 writes 256 KiB of 'b'. Every byte of
        // a version is the same, which lets the parent detect a torn file.
        if (!writeFileAtomically(path, QByteArray(kRecordSize, static_cast<char>('a' + round % 26)), 0600))
            return 1;
        // `ready` is printed only after the first full write, so the parent never reads the file
        // before one whole version exists.
        if (round == 0) {
            std::puts("ready");
            std::fflush(stdout);
        }
    }
}

} // namespace

TEST(AtomicFile, WritesWithExactModeAndLeavesNoTemporaryFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ui-state.json"));
    ASSERT_TRUE(writeFileAtomically(path, "{\"a\":1}", 0600).has_value());
    EXPECT_EQ(readFile(path), "{\"a\":1}");
    EXPECT_EQ(modeOf(path), 0600u);

    // The second write uses 0644, which shows that the mode is set exactly even when it is wider
    // than the file's current mode.
    ASSERT_TRUE(writeFileAtomically(path, "{\"a\":2}", 0644).has_value());
    EXPECT_EQ(readFile(path), "{\"a\":2}");
    EXPECT_EQ(modeOf(path), 0644u);
    // Only the target remains; no temporary is left beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("ui-state.json")});
}

TEST(AtomicFile, OwnerOnlyFileIsNeverVisibleToOthers)
{
    // Watch the folder while credential files are rewritten: no entry may ever carry group or other
    // permission bits.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("auth.json"));
    ::umask(0);
    std::atomic<bool> stop{false};
    std::atomic<int> exposed{0};
    std::thread watcher([&] {
        const QByteArray folder = QFile::encodeName(dir.path());
        while (!stop.load()) {
            for (const QString& name : QDir(dir.path()).entryList(QDir::Files | QDir::Hidden)) {
                struct stat st{};
                // The target and every temporary are checked alike. A file that vanishes between
                // the listing and lstat makes lstat fail and is skipped.
                if (::lstat((folder + "/" + QFile::encodeName(name)).constData(), &st) == 0 && (st.st_mode & 077))
                    ++exposed;
            }
        }
    });
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(writeFileAtomically(path, QByteArray(4096, 's'), 0600).has_value());
    stop = true;
    watcher.join();
    ::umask(022);
    EXPECT_EQ(exposed.load(), 0);
}

TEST(AtomicFile, FailedWriteKeepsTheOldFileWhole)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("state.json"));
    ASSERT_TRUE(writeFileAtomically(path, "old contents", 0600).has_value());

    // A write that fails halfway: with the file-size limit at 4 bytes the temporary file takes 4 bytes
    // and the next write fails with EFBIG. The limit binds root as well, so this fails everywhere.
    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ is ignored first, because going past RLIMIT_FSIZE otherwise kills the process; with
    // the signal ignored, the write returns EFBIG instead.
    const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit and the handler are put back right after the call and before any ASSERT, since a
    // failing ASSERT returns from the test and would leave them in place.
    auto result = writeFileAtomically(path, "new contents", 0600);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previousHandler);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, EFBIG);
    // The error text begins with the name of the step that failed.
    EXPECT_TRUE(result.error().text.startsWith(QStringLiteral("write:"))) << result.error().text.toStdString();
    EXPECT_EQ(readFile(path), "old contents");

    // The target is a folder: the rename fails after the temporary file was written.
    const QString folderTarget = dir.filePath(QStringLiteral("taken"));
    ASSERT_TRUE(QDir().mkpath(folderTarget + QStringLiteral("/inside")));
    // Renaming a file onto a non-empty folder fails, so the error names the rename step and the
    // earlier file is untouched.
    auto failed = writeFileAtomically(folderTarget, "data", 0600);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().text.startsWith(QStringLiteral("rename"))) << failed.error().text.toStdString();
    EXPECT_EQ(readFile(path), "old contents");
    const QStringList left = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // Only the two real entries remain, so the failed write removed its own temporary.
    EXPECT_EQ(left, (QStringList{QStringLiteral("state.json"), QStringLiteral("taken")}));
}

TEST(AtomicFile, WritersKilledAtRandomMomentsLeaveNoTemporariesBehind)
{
    // Each writer is killed while it rewrites the file; the next one sweeps what the last left.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("auth.json"));
    std::mt19937 random(std::random_device{}());
    for (int kill = 0; kill < 12; ++kill) {
        const auto child = startChildRole("atomicWriter", {path.toStdString()});
        ASSERT_TRUE(child);
        ASSERT_EQ(readLine(*child), "ready\n");
        // The kill lands 0 to 19.999 ms after `ready`, at a random point of some rewrite.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        child->sendSignal(SIGKILL);
        // `signaled` confirms that the child died from the signal rather than exiting on its own.
        ASSERT_TRUE(child->wait().signaled);

        const QByteArray content = readFile(path);
        // The file must be one whole version: full size, and every byte equal to the first.
        ASSERT_EQ(content.size(), kRecordSize);
        EXPECT_EQ(content.count(content[0]), kRecordSize) << "a torn file";
        EXPECT_EQ(modeOf(path), 0600u);
        const QStringList left = temporariesIn(dir.path());
        // At most one temporary may exist, the one left by the writer just killed; any earlier one
        // was swept by the next child's writes.
        EXPECT_LE(left.size(), 1) << left.join(QLatin1Char(' ')).toStdString();
        for (const QString& temporary : left)
            EXPECT_EQ(modeOf(dir.filePath(temporary)), 0600u);
    }
    // A last write from this process sweeps the remaining temporary, so only the target is left.
    ASSERT_TRUE(writeFileAtomically(path, "final", 0600).has_value());
    EXPECT_EQ(folderEntries(dir.path()), QStringList{QStringLiteral("auth.json")});
}

TEST(AtomicFile, SweepRemovesOnlyItsOwnAbandonedTemporaries)
{
    QTemporaryDir dir;
    const QString outside = dir.filePath(QStringLiteral("outside.txt"));
    const QString folder = dir.filePath(QStringLiteral("support"));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/.folder.tmp-0123456789abcdef")));
    auto put = [&](const QString& name) {
        QFile file(folder + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("left");
    };
    put(QStringLiteral("outside.txt"));
    ASSERT_TRUE(QFile::copy(folder + QStringLiteral("/outside.txt"), outside));
    // These are well-formed names of unlocked regular files owned by this user, so the sweep
    // removes them.
    const QStringList abandoned = {QStringLiteral(".ui-state.json.tmp-0123456789abcdef"),
                                   QStringLiteral(".agent-sessions.json.tmp-fedcba9876543210")};
    // Each kept entry fails the sweep's test in some way: it is locked, has a short suffix, lacks
    // a leading dot, uses uppercase hex, is a symlink, is a folder, or has no temporary form at
    // all.
    const QStringList kept = {
        QStringLiteral(".auth.json.tmp-00112233445566ff"), // its writer is still at work
        QStringLiteral(".notes.tmp-0123"),
        QStringLiteral("keep.tmp-0123456789abcdef"),
        QStringLiteral(".upper.tmp-0123456789ABCDEF"),
        QStringLiteral(".link.tmp-0123456789abcdef"),
        QStringLiteral(".folder.tmp-0123456789abcdef"),
        QStringLiteral("outside.txt"),
    };
    // Only the first four kept names are made as regular files here; the link, the folder and
    // outside.txt are created separately.
    for (const QString& name : abandoned + kept.mid(0, 4))
        put(name);
    // The symlink has the right form but points outside the folder. outside.txt must still read
    // "left" afterwards, so the sweep must not follow or remove the link.
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                        QFile::encodeName(folder + QStringLiteral("/.link.tmp-0123456789abcdef")).constData()),
              0);
    QStringList expected = kept;
    // Only root can give a file to another owner, so the foreign case runs only as root.
    if (::geteuid() == 0) {
        // Someone else's file of the same form.
        const QString foreign = QStringLiteral(".foreign.tmp-0123456789abcdef");
        put(foreign);
        ASSERT_EQ(::chown(QFile::encodeName(folder + QLatin1Char('/') + foreign).constData(), 65534, 65534), 0);
        expected.append(foreign);
    }
    // An exclusive flock on the first kept temporary marks its writer as live, and the sweep must
    // leave it.
    const UniqueFd live(::open(QFile::encodeName(folder + QLatin1Char('/') + kept[0]).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);

    // This single write is what sweeps both abandoned temporaries, even though only one of them
    // shares its name.
    ASSERT_TRUE(writeFileAtomically(folder + QStringLiteral("/ui-state.json"), "{}").has_value());
    expected.append(QStringLiteral("ui-state.json"));
    expected.sort();
    EXPECT_EQ(folderEntries(folder), expected);
    EXPECT_EQ(readFile(outside), "left");
}

TEST(AtomicFile, WritersSharingAFolderNeverSweepEachOther)
{
    // Every write sweeps the folder while the others are half-way through theirs.
    QTemporaryDir dir;
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        // Each thread rewrites its own file, so sweeps from one thread run while other threads
        // hold live temporaries.
        writers.emplace_back([&, w] {
            const QString path = dir.filePath(QStringLiteral("file-%1.json").arg(w));
            for (int i = 0; i < 150; ++i) {
                if (!writeFileAtomically(path, QByteArray(8192, 'x'), 0600))
                    ++failures;
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(failures.load(), 0);
    // After every writer finishes, no temporary of any thread is left.
    EXPECT_TRUE(temporariesIn(dir.path()).isEmpty());
}

TEST(AtomicFile, MissingFolderIsAClearError)
{
    auto result = writeFileAtomically(QStringLiteral("/nonexistent/folder/file.json"), "x");
    ASSERT_FALSE(result.has_value());
    // A missing parent folder fails at the create step, and its error text says so.
    EXPECT_TRUE(result.error().text.startsWith(QStringLiteral("create")));
}

TEST(SupportFolder, UsesXdgDataHomeAndCreatesItOwnerOnly)
{
    QTemporaryDir dir;
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    // The variable is restored before any assertion, so a failure cannot leak the temporary value
    // into later tests.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path()));
    auto folder = resolveSupportFolder();
    qputenv("XDG_DATA_HOME", saved);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, dir.path() + QStringLiteral("/Pindrel"));
    EXPECT_EQ(modeOf(*folder), 0700u);
}

TEST(SupportFolder, PathThatIsNotUtf8IsRefusedAndNothingIsCreated)
{
    QTemporaryDir dir;
    const QByteArray base = QFile::encodeName(dir.path());
    const QByteArray savedData = qgetenv("XDG_DATA_HOME");
    const QByteArray savedHome = qgetenv("HOME");
    // One case puts a byte that is not valid UTF-8 in XDG_DATA_HOME. Two cases use an empty or
    // relative XDG_DATA_HOME that falls back to a HOME with such a byte. The last case is valid
    // UTF-8.
    const struct {
        QByteArray dataHome;
        QByteArray home;
        bool usable;
    } cases[] = {
        {base + "/caf\xe9", savedHome, false},
        {"", base + "/h\xe9me", false},
        {"relative", base + "/h\xe9me", false},
        {base + "/caf\xc3\xa9", savedHome, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dataHome.toStdString() + " " + c.home.toStdString());
        qputenv("XDG_DATA_HOME", c.dataHome);
        qputenv("HOME", c.home);
        // Both functions must agree: when one fails, the other fails with an equal error.
        const auto path = defaultSupportFolder();
        const auto resolved = resolveSupportFolder();
        qputenv("XDG_DATA_HOME", savedData);
        qputenv("HOME", savedHome);
        EXPECT_EQ(path.has_value(), c.usable);
        EXPECT_EQ(resolved.has_value(), c.usable);
        if (c.usable) {
            EXPECT_EQ(QFile::encodeName(*resolved), c.dataHome + "/Pindrel");
            EXPECT_EQ(modeOf(*resolved), 0700u);
            continue;
        }
        EXPECT_TRUE(path.error().text.contains(QStringLiteral("not valid UTF-8"))) << path.error().text.toStdString();
        EXPECT_EQ(resolved.error(), path.error());
    }
    // Nothing was made in a folder named with U+FFFD in place of the bad byte.
    EXPECT_EQ(folderEntries(dir.path()), QStringList{QStringLiteral("caf\u00e9")});
}

TEST(SupportFolder, ExistingFolderIsMadeOwnerOnly)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("Pindrel"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // The folder is opened to 0777 first, so a resolve that leaves it at 0700 shows the mode is
    // narrowed, not just kept.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    ASSERT_TRUE(resolveSupportFolder(folder).has_value());
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST(SupportFolder, OverrideWinsAndRelativeXdgIsIgnored)
{
    QTemporaryDir dir;
    const QString override = dir.filePath(QStringLiteral("custom/support"));
    // The override is created with its missing parent, is used as given, and gets mode 0700.
    auto folder = resolveSupportFolder(override);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, override);
    EXPECT_TRUE(QFileInfo(override).isDir());
    EXPECT_EQ(modeOf(override), 0700u);

    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, so the default falls back to `.local/share/Pindrel`
    // under the home folder.
    qputenv("XDG_DATA_HOME", "relative/path");
    EXPECT_EQ(defaultSupportFolderPath(), QDir::homePath() + QStringLiteral("/.local/share/Pindrel"));
    qputenv("XDG_DATA_HOME", saved);
}
