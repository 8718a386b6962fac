/*
 * Runs the file-tree helpers against real folders inside a temporary directory. Covered are:
 * opening paths beneath a folder without following links, removing trees, resolving paths whose
 * tail does not exist yet, judging whether a link target stays inside a copied folder, copying
 * with a link filter, swapping and renaming folders, and creating owner-only folders. Each test
 * builds its tree with the fixture's writeFile and makeLink, opens a directory descriptor, and
 * passes it to the function under test, so names resolve relative to that descriptor.
 */
#include "platform/FileTree.h"

#include "support/FolderFixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <vector>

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
    // This link leads out of root, so any path through `a/out` would escape the tree.
    makeLink(dir.filePath(QStringLiteral("outside")), root + "/a/out");
    // This link is the last component and points to a file inside root, yet opening it is still
    // refused with ELOOP: no link is followed, wherever it leads.
    makeLink(root + "/a/b/file.txt", root + "/a/b/alias.txt");
    // This relative link resolves inside root, but a link in the middle of a path is refused all
    // the same.
    makeLink(QStringLiteral("b"), root + "/a/relative");

    // Every case is resolved beneath this descriptor, not beneath the working folder.
    const UniqueFd rootFd(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(rootFd.valid());
    const struct {
        const char* path;
        int flags;
        bool opens;
        std::vector<int> errors; // the reasons a refusal may give (a link at the end: ELOOP or ENOTDIR)
    } cases[] = {
        {"a/b/file.txt", O_RDONLY, true, {}},
        {"a/b", O_RDONLY | O_DIRECTORY, true, {}},
        {"", O_RDONLY | O_DIRECTORY, true, {}},
        {"a/out/file.txt", O_RDONLY, false, {ELOOP, ENOTDIR}},
        {"a/out", O_RDONLY | O_DIRECTORY, false, {ELOOP, ENOTDIR}},
        {"a/b/alias.txt", O_RDONLY, false, {ELOOP}},
        {"a/relative/file.txt", O_RDONLY, false, {ELOOP, ENOTDIR}},
        {"a/../a/b/file.txt", O_RDONLY, false, {EINVAL, EXDEV}},
        {"a/missing.txt", O_RDONLY, false, {ENOENT}},
    };
    for (const auto& c : cases) {
        // Each case runs through both openBeneath and openBeneathByComponents, and both must give
        // the same outcome. The cases include the empty path, which opens root itself, and a `..`
        // component, which is refused with EINVAL or EXDEV even though `a/../a` stays inside.
        for (bool byComponents : {false, true}) {
            SCOPED_TRACE(std::string(c.path) + (byComponents ? " by components" : " with openat2"));
            const auto handle = byComponents ? openBeneathByComponents(rootFd.get(), c.path, c.flags)
                                             : openBeneath(rootFd.get(), c.path, c.flags);
            EXPECT_EQ(handle.has_value(), c.opens);
            if (!handle) {
                // A refusal's code must be one of those listed for its case; the code is printed
                // on a mismatch.
                EXPECT_NE(std::ranges::find(c.errors, handle.error().code), c.errors.end()) << handle.error().code;
                // The error text must be exactly the reason for the code, with no path or context
                // added.
                EXPECT_EQ(handle.error().text, SystemError::reason(handle.error().code)) << "the bare reason";
            } else if (!(c.flags & O_DIRECTORY)) {
                const auto data = readAllFd(handle->get());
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
    // This link inside the tree points at `keep`. Removal must unlink it and not descend into its
    // target.
    makeLink(dir.filePath(QStringLiteral("keep")), dir.filePath(QStringLiteral("tree/a/link")));
    const UniqueFd fd(::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(removeTreeAt(fd.get(), "tree").has_value());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("tree"))));
    EXPECT_EQ(readFile(dir.filePath(QStringLiteral("keep/file.txt"))), "keep");
    // Removing a name that is already gone is reported as ENOENT, not taken as success.
    EXPECT_EQ(removeTreeAt(fd.get(), "tree"), std::unexpected(SystemError::fromErrno(ENOENT)));
}

TEST(FileTree, ResolvedPathsOfMissingFoldersKeepTheirTail)
{
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath(QStringLiteral("real")));
    makeLink(dir.filePath(QStringLiteral("real")), dir.filePath(QStringLiteral("link")));
    // `real` is resolved first, because the temporary directory's own path may itself pass through
    // links.
    const QString real = resolvedPath(dir.filePath(QStringLiteral("real")));
    // `not/yet` does not exist. The link part is resolved, and the missing tail is appended
    // unchanged.
    EXPECT_EQ(resolvedPath(dir.filePath(QStringLiteral("link/not/yet"))), real + QStringLiteral("/not/yet"));
    // In the missing tail, `.` is dropped and `x/..` cancels out, so the result ends in `/apps`.
    EXPECT_EQ(resolvedPath(dir.filePath(QStringLiteral("link/./x/../apps"))), real + QStringLiteral("/apps"));
}

TEST(FileTree, LinksThatStayWithinACopiedFolder)
{
    const struct {
        const char* folder; // the link's folder, relative to the copied folder
        const char* target;
        bool within;
    } cases[] = {
        {"", "logo.png", true},
        {"", "./sprites/hero.png", true},
        {"sprites", "../logo.png", true},
        {"a/b", "../../c/d.txt", true},
        {"a", "..", true}, // the copied folder itself
        {"", "..", false},
        {"", "../elsewhere", false},
        {"a/b", "../../../x", false},
        {"", "/etc/passwd", false},
        {"", "/", false},
        {"", "", false},
        {"a", "b/../../x", false}, // ".." after a name: through a link it could land anywhere
        {"a", "b/../c", false},
    };
    // For example, folder `a/b` with target `../../c/d.txt` climbs two levels to the copied folder
    // and goes back down, so it is within. Target `../../../x` climbs one level past it, so it is
    // not.
    for (const auto& c : cases)
        EXPECT_EQ(linkStaysWithin(c.folder, c.target), c.within) << c.folder << " -> " << c.target;
}

TEST(FileTree, CopiesKeepOnlyTheLinksTheFilterAcceptsAndFoldersAreOwnerOnly)
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("pack"));
    writeFile(source + "/sprites/hero.png", "png");
    // These loose modes, world-writable and set-user-id, let the copy's handling of mode bits be
    // checked.
    ASSERT_EQ(::chmod(QFile::encodeName(source + "/sprites").constData(), 0777), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(source + "/sprites/hero.png").constData(), 04755), 0);
    // This relative link stays inside `pack`, so the filter keeps it as a link.
    makeLink(QStringLiteral("sprites/hero.png"), source + "/current.png");
    // This absolute link and the escaping `up` link below are rejected by the filter, so neither
    // may appear as a link in the copy.
    makeLink(QStringLiteral("/etc/passwd"), source + "/sprites/passwd");
    makeLink(QStringLiteral("../../outside"), source + "/sprites/up");

    const UniqueFd from(::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The filter decides per link. The same descriptor serves as the parent of both source and
    // destination.
    ASSERT_TRUE(copyItemAt(from.get(), "pack", from.get(), "copy", linkStaysWithin).has_value());
    const QString copy = dir.filePath(QStringLiteral("copy"));
    // The kept link resolves inside the copy, not back into `pack`.
    EXPECT_EQ(QFile::symLinkTarget(copy + "/current.png"), copy + "/sprites/hero.png");
    EXPECT_EQ(readFile(copy + "/current.png"), "png");
    EXPECT_FALSE(QFileInfo(copy + "/sprites/passwd").isSymLink());
    EXPECT_FALSE(QFileInfo(copy + "/sprites/up").isSymLink());
    struct stat status{};
    ASSERT_EQ(::stat(QFile::encodeName(copy + "/sprites").constData(), &status), 0);
    // A 0777 source folder becomes owner-only in the copy.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(copy + "/sprites/hero.png").constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u) << "permission bits are kept, set-id bits are not";

    // Without a filter every link is copied as it is; with one, a link as the copied item is not.
    ASSERT_TRUE(copyItemAt(from.get(), "pack", from.get(), "verbatim").has_value());
    // Unfiltered, the absolute link keeps its exact target.
    EXPECT_EQ(QFile::symLinkTarget(dir.filePath(QStringLiteral("verbatim/sprites/passwd"))), QStringLiteral("/etc/passwd"));
    // `alias` is itself a link to a folder. Copied with a filter, it succeeds but creates nothing.
    makeLink(source + "/sprites", dir.filePath(QStringLiteral("alias")));
    ASSERT_TRUE(copyItemAt(from.get(), "alias", from.get(), "alias-copy", linkStaysWithin).has_value());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("alias-copy"))));
}

TEST(FileTree, ExchangeSwapsTwoFoldersInOneStep)
{
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("app/index.html")), "old");
    writeFile(dir.filePath(QStringLiteral(".import-1/index.html")), "new");
    const UniqueFd folder(::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Both names must exist. After the call each name holds the other's former contents.
    ASSERT_TRUE(exchangeAt(folder.get(), ".import-1", "app").has_value());
    EXPECT_EQ(readFile(dir.filePath(QStringLiteral("app/index.html"))), "new");
    EXPECT_EQ(readFile(dir.filePath(QStringLiteral(".import-1/index.html"))), "old");
    EXPECT_EQ(exchangeAt(folder.get(), "missing", "app"), std::unexpected(SystemError::fromErrno(ENOENT)));

    // An existing destination is refused with EEXIST rather than replaced. A free name is renamed
    // into.
    EXPECT_EQ(renameNoReplaceAt(folder.get(), ".import-1", "app"), std::unexpected(SystemError::fromErrno(EEXIST)));
    EXPECT_TRUE(renameNoReplaceAt(folder.get(), ".import-1", "old").has_value());
    // After the swap `.import-1` held the old contents, which now sit under `old`.
    EXPECT_EQ(readFile(dir.filePath(QStringLiteral("old/index.html"))), "old");
}

TEST(FileTree, FoldersAreCreatedOwnerOnlyWhateverTheUmask)
{
    QTemporaryDir dir;
    // With the umask at 0, any restriction on the modes comes from the functions themselves. The
    // umask is restored before the first ASSERT, so a failure cannot leave it at 0.
    const mode_t saved = ::umask(0);
    // The missing parents `a` and `a/b` are created too, and they are checked below with the same
    // mode.
    const auto created = createFolder(dir.filePath(QStringLiteral("a/b/c")));
    const UniqueFd root(::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto beneath = makeFoldersBeneath(root.get(), "x/y");
    // An explicit mode is honoured as given.
    const auto shared = createFolder(dir.filePath(QStringLiteral("shared")), 0755);
    ::umask(saved);
    ASSERT_TRUE(created.has_value());
    ASSERT_TRUE(beneath.has_value());
    ASSERT_TRUE(shared.has_value());
    for (const char* folder : {"a", "a/b", "a/b/c", "x", "x/y"}) {
        struct stat status{};
        ASSERT_EQ(::stat(QFile::encodeName(dir.filePath(QString::fromLatin1(folder))).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u) << folder;
    }
    struct stat status{};
    ASSERT_EQ(::stat(QFile::encodeName(dir.filePath(QStringLiteral("shared"))).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
}
