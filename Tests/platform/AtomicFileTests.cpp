#include "platform/AtomicFile.h"
#include "platform/SupportFolder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

using namespace pindrel;

namespace {

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

mode_t modeOf(const QString& path)
{
    struct stat st{};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

} // namespace

TEST(AtomicFile, WritesWithExactModeAndLeavesNoTemporaryFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ui-state.json"));
    ASSERT_TRUE(writeFileAtomically(path, "{\"a\":1}", 0600).has_value());
    EXPECT_EQ(readFile(path), "{\"a\":1}");
    EXPECT_EQ(modeOf(path), 0600u);

    ASSERT_TRUE(writeFileAtomically(path, "{\"a\":2}", 0644).has_value());
    EXPECT_EQ(readFile(path), "{\"a\":2}");
    EXPECT_EQ(modeOf(path), 0644u);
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
    const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = writeFileAtomically(path, "new contents", 0600);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previousHandler);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, EFBIG);
    EXPECT_TRUE(result.error().text.startsWith(QStringLiteral("write:"))) << result.error().text.toStdString();
    EXPECT_EQ(readFile(path), "old contents");

    // The target is a folder: the rename fails after the temporary file was written.
    const QString folderTarget = dir.filePath(QStringLiteral("taken"));
    ASSERT_TRUE(QDir().mkpath(folderTarget + QStringLiteral("/inside")));
    auto failed = writeFileAtomically(folderTarget, "data", 0600);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().text.startsWith(QStringLiteral("rename"))) << failed.error().text.toStdString();
    EXPECT_EQ(readFile(path), "old contents");
    const QStringList left = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    EXPECT_EQ(left, (QStringList{QStringLiteral("state.json"), QStringLiteral("taken")}));
}

TEST(AtomicFile, MissingFolderIsAClearError)
{
    auto result = writeFileAtomically(QStringLiteral("/nonexistent/folder/file.json"), "x");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().text.startsWith(QStringLiteral("create")));
}

TEST(SupportFolder, UsesXdgDataHomeAndCreatesItOwnerOnly)
{
    QTemporaryDir dir;
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path()));
    auto folder = resolveSupportFolder();
    qputenv("XDG_DATA_HOME", saved);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, dir.path() + QStringLiteral("/Pindrel"));
    EXPECT_EQ(modeOf(*folder), 0700u);
}

TEST(SupportFolder, OverrideWinsAndRelativeXdgIsIgnored)
{
    QTemporaryDir dir;
    const QString override = dir.filePath(QStringLiteral("custom/support"));
    auto folder = resolveSupportFolder(override);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, override);
    EXPECT_TRUE(QFileInfo(override).isDir());
    EXPECT_EQ(modeOf(override), 0700u);

    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", "relative/path");
    EXPECT_EQ(defaultSupportFolderPath(), QDir::homePath() + QStringLiteral("/.local/share/Pindrel"));
    qputenv("XDG_DATA_HOME", saved);
}
