#include "platform/FileTree.h"

#include "support/FolderFixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

using namespace pindrel;
using namespace pindrel::test;

TEST(FileTree, OpeningBelowAFolderNeverFollowsALink)
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("root"));
    writeFile(root + "/a/b/file.txt", "inside");
    writeFile(dir.filePath(QStringLiteral("outside/file.txt")), "outside");
    makeLink(dir.filePath(QStringLiteral("outside")), root + "/a/out");
    makeLink(root + "/a/b/file.txt", root + "/a/b/alias.txt");
    makeLink(QStringLiteral("b"), root + "/a/relative");

    const UniqueFd rootFd(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(rootFd.valid());
    const struct {
        const char* path;
        int flags;
        bool opens;
    } cases[] = {
        {"a/b/file.txt", O_RDONLY, true},
        {"a/b", O_RDONLY | O_DIRECTORY, true},
        {"", O_RDONLY | O_DIRECTORY, true},
        {"a/out/file.txt", O_RDONLY, false},
        {"a/out", O_RDONLY | O_DIRECTORY, false},
        {"a/b/alias.txt", O_RDONLY, false},
        {"a/relative/file.txt", O_RDONLY, false},
        {"a/../a/b/file.txt", O_RDONLY, false},
        {"a/missing.txt", O_RDONLY, false},
    };
    for (const auto& c : cases) {
        for (bool byComponents : {false, true}) {
            SCOPED_TRACE(std::string(c.path) + (byComponents ? " by components" : " with openat2"));
            const int fd = byComponents ? openBeneathByComponents(rootFd.get(), c.path, c.flags)
                                        : openBeneath(rootFd.get(), c.path, c.flags);
            const UniqueFd handle(fd);
            EXPECT_EQ(handle.valid(), c.opens);
            if (handle.valid() && !(c.flags & O_DIRECTORY)) {
                const auto data = readAllFd(handle.get());
                ASSERT_TRUE(data.has_value());
                EXPECT_EQ(*data, "inside");
            }
        }
    }
}

TEST(FileTree, RemovingATreeRemovesLinksButNotWhatTheyPointTo)
{
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("keep/file.txt")), "keep");
    writeFile(dir.filePath(QStringLiteral("tree/a/b/c.txt")), "c");
    makeLink(dir.filePath(QStringLiteral("keep")), dir.filePath(QStringLiteral("tree/a/link")));
    const UniqueFd fd(::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(removeTreeAt(fd.get(), "tree"), 0);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("tree"))));
    EXPECT_EQ(readFile(dir.filePath(QStringLiteral("keep/file.txt"))), "keep");
    EXPECT_EQ(removeTreeAt(fd.get(), "tree"), ENOENT);
}

TEST(FileTree, ResolvedPathsOfMissingFoldersKeepTheirTail)
{
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath(QStringLiteral("real")));
    makeLink(dir.filePath(QStringLiteral("real")), dir.filePath(QStringLiteral("link")));
    const QString real = resolvedPath(dir.filePath(QStringLiteral("real")));
    EXPECT_EQ(resolvedPath(dir.filePath(QStringLiteral("link/not/yet"))), real + QStringLiteral("/not/yet"));
    EXPECT_EQ(resolvedPath(dir.filePath(QStringLiteral("link/./x/../apps"))), real + QStringLiteral("/apps"));
}
