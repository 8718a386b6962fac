#include "platform/SetAside.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace pindrel;

namespace {

mode_t modeOf(const QString& path)
{
    struct stat info{};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    ::chmod(QFile::encodeName(path).constData(), 0644);
}

} // namespace

TEST(SetAside, AnUnusableFileMovesUnderATimeStampedOwnerOnlyNameAndNeverOverAnother)
{
    QTemporaryDir folder;
    const QString path = folder.filePath("state.json");
    // 2026-05-28T20:26:40.999Z: the name counts whole seconds, in UTC.
    const WallClock::TimePoint now{std::chrono::milliseconds(1'780'000'000'999)};
    const QString first = path + ".unreadable-20260528T202640Z";

    write(path, "first");
    auto moved = setUnreadableFileAside(path, now);
    ASSERT_TRUE(moved) << moved.error().message().toStdString();
    EXPECT_EQ(*moved, first);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(contents(first), "first");
    EXPECT_EQ(modeOf(first), 0600u);

    // The same second again: a name of its own, the earlier file untouched.
    write(path, "second");
    moved = setUnreadableFileAside(path, now);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, first + "-2");
    EXPECT_EQ(contents(first), "first");
    EXPECT_EQ(contents(first + "-2"), "second");

    // A folder in the file's place moves too, owner-only.
    ASSERT_TRUE(QDir().mkpath(path + "/inside"));
    moved = setUnreadableFileAside(path, now);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, first + "-3");
    EXPECT_EQ(modeOf(*moved), 0700u);

    // Nothing there: an error, and nothing is made.
    EXPECT_FALSE(setUnreadableFileAside(path, now));
    EXPECT_FALSE(QFile::exists(first + "-4"));
}
