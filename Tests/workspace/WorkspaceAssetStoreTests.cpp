/*
 * Exercises WorkspaceAssetStore's static operations on real folders: scanning the asset tree,
 * creating folders and text files, importing, removing, renaming, text previews and image
 * detection. Each fixture test gets a fresh temporary directory with an assets folder inside it,
 * so anything beside that folder stands for the outside that operations must leave alone. Refused
 * calls are checked twice: by the returned AssetError, and by comparing a snapshot of the whole
 * temporary directory taken before and after the call. Links are used to check that ids resolve
 * through them and that no operation reaches past the assets folder.
 */
#include "workspace/WorkspaceAssetStore.h"

#include "support/FolderFixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <cerrno>

using namespace pindrel;
using namespace pindrel::test;
using AssetError = WorkspaceAssetStore::AssetError;

namespace {

// Each test gets its own temporary directory holding an assets folder, root. Every other path in
// that directory counts as outside the assets.
class AssetStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, so no test writes relative to an invalid
        // temporary path.
        ASSERT_TRUE(dir.isValid());
        QDir().mkpath(root);
    }
    // Joins with one slash and does no cleaning, so path("../outside") keeps its dot-dot for the
    // store to judge. For example, path("A/z.txt") is <tmp>/assets/A/z.txt.
    QString path(const QString& relative) const { return root + QLatin1Char('/') + relative; }

    QTemporaryDir dir;
    // Members are built in declaration order, so this must stay below dir or it would read an
    // unconstructed QTemporaryDir.
    const QString root = dir.filePath(QStringLiteral("assets"));
};

// Flattens one level of nodes into their names, in order, so a whole sibling ordering can be
// compared in one assertion. Children are not visited.
QStringList names(const std::vector<WorkspaceAssetNode>& nodes)
{
    QStringList out;
    for (const auto& node : nodes)
        out.append(node.name);
    return out;
}

} // namespace

// Each message is built from the error kind, plus the name for alreadyExists, which sits between
// fixed words.
TEST_F(AssetStoreTest, MessagesAreTheFixedTexts)
{
    EXPECT_EQ(AssetError::alreadyExists(QStringLiteral("logo.png")).message(),
              QStringLiteral("An asset named logo.png already exists."));
    EXPECT_EQ(AssetError::invalidName().message(), QStringLiteral("Use a simple file or folder name without path separators."));
    EXPECT_EQ(AssetError::outsideRoot().message(), QStringLiteral("Asset operation escaped the /assets workspace."));
}

TEST_F(AssetStoreTest, ScanListsTheTreeFoldersFirstByName)
{
    // A missing root and an empty root both give an empty list rather than an error.
    EXPECT_TRUE(WorkspaceAssetStore::scan(dir.filePath(QStringLiteral("missing"))).empty());
    EXPECT_TRUE(WorkspaceAssetStore::scan(root).empty());

    QDir().mkpath(path("b"));
    QDir().mkpath(path("A/empty"));
    writeFile(path("c.txt"), "hello");
    writeFile(path("B.png"), "png");
    writeFile(path("A/z.txt"), "z");
    // Dot-named entries, both this file and the .git folder below, are expected to be left out of
    // the tree.
    writeFile(path(".hidden"), "x");
    writeFile(path("A/.git/config"), "x");
    writeFile(dir.filePath(QStringLiteral("outside.txt")), "x");
    // The link to a file outside and the link looping from b back to A must both be absent from
    // the listing.
    makeLink(dir.filePath(QStringLiteral("outside.txt")), path("link.txt"));
    makeLink(path("A"), path("b/loop"));

    // Reached through a link: ids are the resolved paths.
    const QString linkedRoot = dir.filePath(QStringLiteral("linked-assets"));
    makeLink(root, linkedRoot);
    const auto tree = WorkspaceAssetStore::scan(linkedRoot);
    // Folders come before files, and each group is ordered by name without regard to case: A and
    // b, then B.png and c.txt.
    ASSERT_EQ(names(tree), (QStringList{"A", "b", "B.png", "c.txt"}));

    const WorkspaceAssetNode& a = tree[0];
    // The scan went through linkedRoot, yet the id is the real root path, and path equals id.
    EXPECT_EQ(a.id, path("A"));
    EXPECT_EQ(a.path, a.id);
    EXPECT_TRUE(a.isDirectory);
    // Folders have no size but do have a children list; the empty folder gets an empty list rather
    // than none.
    EXPECT_FALSE(a.size.has_value());
    ASSERT_TRUE(a.children.has_value());
    EXPECT_EQ(names(*a.children), (QStringList{"empty", "z.txt"}));
    ASSERT_TRUE((*a.children)[0].children.has_value());
    EXPECT_TRUE((*a.children)[0].children->empty());
    EXPECT_EQ((*a.children)[1].id, path("A/z.txt"));

    ASSERT_TRUE(tree[1].children.has_value());
    // b holds only the loop link, so its list is empty rather than absent.
    EXPECT_TRUE(tree[1].children->empty()) << "links are not listed";

    const WorkspaceAssetNode& text = tree[3];
    EXPECT_FALSE(text.isDirectory);
    // The size is the byte count, 5 for "hello". Files have no children list but do have a
    // modification time.
    EXPECT_EQ(text.size, 5);
    EXPECT_FALSE(text.children.has_value());
    EXPECT_TRUE(text.modifiedAt.has_value());
    // Scanning the real root gives the identical tree, so ids do not depend on the spelling of
    // root the caller used.
    EXPECT_EQ(WorkspaceAssetStore::scan(root), tree);
}

TEST_F(AssetStoreTest, NameRules)
{
    // Each name is tried as a folder and as a file. created is the expected trimmed name, or
    // nullopt when invalidName must come back.
    const struct {
        QString name;
        std::optional<QString> created; // nullopt: invalidName
    } cases[] = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\n\t", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {" .. ", std::nullopt},
        {"a/b", std::nullopt},
        {"/etc", std::nullopt},
        {"..\\up", std::nullopt},
        {"a\\b", std::nullopt},
        {QStringLiteral("nul") + QChar(0) + QStringLiteral("byte"), std::nullopt},
        {"  sprites \n", "sprites"},
        {"My Level 1", "My Level 1"},
        {"...", "..."},
        {".secret", ".secret"},
        {"caf\u00e9", "caf\u00e9"},
    };
    // Folders go into the assets folder, files into a second one, so the same names serve both.
    const QString fileRoot = dir.filePath(QStringLiteral("file-assets"));
    // A separate target keeps a folder and a file with the same name from clashing with
    // alreadyExists.
    QDir().mkpath(fileRoot);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        for (bool folder : {true, false}) {
            const QString target = folder ? root : fileRoot;
            const auto result = folder ? WorkspaceAssetStore::createFolder(target, c.name)
                                       : WorkspaceAssetStore::createTextFile(target, c.name);
            // Rejected names are blank after trimming, are . or .. (so " .. " fails too), or
            // contain a slash, a backslash or a NUL.
            if (!c.created) {
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error(), AssetError::invalidName());
                continue;
            }
            // Surrounding whitespace is trimmed, so "  sprites \n" becomes sprites. Inner blanks,
            // three dots, a leading dot and non-ASCII letters all stay.
            ASSERT_TRUE(result.has_value()) << result.error().message().toStdString();
            const QString expected = target + QLatin1Char('/') + *c.created;
            // The result is the full new path, target/name.
            EXPECT_EQ(*result, expected);
            EXPECT_TRUE(folder ? QFileInfo(expected).isDir() : QFileInfo(expected).isFile());
        }
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), (QStringList{"assets", "file-assets"}))
        << "nothing was created outside";
    // Hidden items are created but never listed.
    const QStringList listed = names(WorkspaceAssetStore::scan(root));
    EXPECT_FALSE(listed.contains(QStringLiteral(".secret")));
    EXPECT_TRUE(listed.contains(QStringLiteral("sprites")));
}

TEST_F(AssetStoreTest, CreatingNeverReplacesWhatIsThere)
{
    writeFile(path("taken.txt"), "keep me");
    QDir().mkpath(path("taken-folder"));
    // A dangling link counts as taken. Creating over it must neither replace it nor create the
    // file it points to.
    makeLink(dir.filePath(QStringLiteral("nowhere")), path("dangling"));
    const QString items[] = {"taken.txt", "taken-folder", "dangling"};
    for (const QString& name : items) {
        for (bool folder : {true, false}) {
            SCOPED_TRACE(name.toStdString() + (folder ? " as folder" : " as file"));
            const Snapshot before = snapshot(dir.path());
            const auto result = folder ? WorkspaceAssetStore::createFolder(root, name)
                                       : WorkspaceAssetStore::createTextFile(root, QStringLiteral(" ") + name);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), AssetError::alreadyExists(name));
            EXPECT_EQ(result.error().message(), QStringLiteral("An asset named ") + name + QStringLiteral(" already exists."));
            // The snapshot comparison proves a refused create left the disk as it was.
            EXPECT_EQ(snapshot(dir.path()), before);
        }
    }
    // Neither attempt created the dangling link's target.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("nowhere"))));
    const auto created = WorkspaceAssetStore::createTextFile(root, QStringLiteral("notes.md"));
    ASSERT_TRUE(created.has_value());
    // A new text file starts empty.
    EXPECT_EQ(QFileInfo(*created).size(), 0);
}

TEST_F(AssetStoreTest, ImportStopsAtTheFirstFailure)
{
    const QString source = dir.filePath(QStringLiteral("source"));
    writeFile(source + "/one.png", "1");
    writeFile(source + "/two.png", "2");
    writeFile(source + "/three.png", "3");
    writeFile(source + "/pack/sounds/jump.wav", "wav");
    writeFile(path("two.png"), "already here");

    // Items are handled in order, and the first clash ends the call: one.png is copied, two.png
    // keeps its old bytes, and three.png is never reached. The copy made before the failure stays.
    const auto result = WorkspaceAssetStore::importItems(
        root, {source + "/one.png", source + "/two.png", source + "/three.png"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AssetError::alreadyExists(QStringLiteral("two.png")));
    EXPECT_EQ(readFile(path("one.png")), "1");
    EXPECT_EQ(readFile(path("two.png")), "already here");
    EXPECT_FALSE(QFileInfo::exists(path("three.png")));

    // A folder source with a trailing slash is still imported under its own name, pack, nested
    // contents included.
    ASSERT_TRUE(WorkspaceAssetStore::importItems(root, {source + "/pack/", source + "/three.png"}).has_value());
    EXPECT_EQ(readFile(path("pack/sounds/jump.wav")), "wav");
    EXPECT_EQ(readFile(path("three.png")), "3");

    // A missing source yields a fileSystem error carrying errno ENOENT, with a message that names
    // the item.
    const auto missing = WorkspaceAssetStore::importItems(root, {source + "/missing.png"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, AssetError::Code::fileSystem);
    EXPECT_EQ(missing.error().system.code, ENOENT);
    EXPECT_TRUE(missing.error().message().contains(QStringLiteral("missing.png")));
}

TEST_F(AssetStoreTest, FolderThatHoldsTheAssetsIsNotImported)
{
    // Copying such a folder would copy the copy into itself until the descriptors ran out.
    writeFile(path("pack/one.png"), "1");
    makeLink(dir.path(), dir.filePath(QStringLiteral("alias")));
    // Every source is root itself or one of its ancestors, given directly, with a trailing slash,
    // or through the alias link. The error names the last component as given, so alias stays
    // alias.
    const struct {
        QString source;
        QString name;
    } cases[] = {
        {root, "assets"},
        {root + "/", "assets"},
        {dir.path(), QFileInfo(dir.path()).fileName()},
        {dir.filePath(QStringLiteral("alias")), "alias"},
        {dir.filePath(QStringLiteral("alias/assets")), "assets"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.toStdString());
        const Snapshot before = snapshot(dir.path());
        const auto result = WorkspaceAssetStore::importItems(root, {c.source});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), AssetError::holdsAssets(c.name));
        EXPECT_EQ(result.error().message(),
                  QStringLiteral("The folder ") + c.name + QStringLiteral(" holds the assets folder, so it cannot be imported into it."));
        // The refusal must happen before anything is copied.
        EXPECT_EQ(snapshot(dir.path()), before);
    }
    // A folder inside the assets is no such folder.
    const auto inner = WorkspaceAssetStore::importItems(root, {path("pack")});
    ASSERT_FALSE(inner.has_value());
    EXPECT_EQ(inner.error(), AssetError::alreadyExists(QStringLiteral("pack")));
}

TEST_F(AssetStoreTest, ImportedFoldersKeepOnlyTheLinksThatStayInside)
{
    const QString source = dir.filePath(QStringLiteral("source"));
    const QString secret = dir.filePath(QStringLiteral("secret.txt"));
    writeFile(secret, "secret");
    writeFile(source + "/pack/sprites/hero.png", "png");
    writeFile(source + "/pack/sounds/jump.wav", "wav");
    // Relative link targets resolve from the link's own folder. current.png and sprites/sounds
    // land inside pack, while passwd, etc, up and through.txt resolve outside it.
    makeLink(QStringLiteral("sprites/hero.png"), source + "/pack/current.png");
    makeLink(QStringLiteral("../sounds"), source + "/pack/sprites/sounds");
    makeLink(secret, source + "/pack/passwd");
    makeLink(QStringLiteral("/etc/passwd"), source + "/pack/sounds/etc");
    makeLink(QStringLiteral("../../secret.txt"), source + "/pack/sounds/up");
    // This absolute link is expected to be dropped even though it points inside pack.
    makeLink(source + "/pack/sprites/hero.png", source + "/pack/absolute-inside.png");
    // This one starts inside, but its dot-dots climb out of pack, so it counts as outside.
    makeLink(QStringLiteral("sprites/../../secret.txt"), source + "/pack/through.txt");
    // A chosen item that is a link is imported as what it points to.
    makeLink(source + "/pack/sounds/jump.wav", source + "/chosen.wav");

    ASSERT_TRUE(WorkspaceAssetStore::importItems(root, {source + "/pack", source + "/chosen.wav"}).has_value());
    EXPECT_EQ(readFile(path("pack/current.png")), "png");
    // A kept link is still a link in the copy, not a copy of its target.
    EXPECT_TRUE(QFileInfo(path("pack/current.png")).isSymLink());
    EXPECT_EQ(readFile(path("pack/sprites/sounds/jump.wav")), "wav");
    // This only checks that the dropped names are not links in the copy.
    for (const char* dropped : {"pack/passwd", "pack/sounds/etc", "pack/sounds/up", "pack/absolute-inside.png", "pack/through.txt"})
        EXPECT_FALSE(QFileInfo(path(QString::fromLatin1(dropped))).isSymLink()) << dropped;
    // A chosen link is copied as a regular file holding its target's bytes.
    EXPECT_FALSE(QFileInfo(path("chosen.wav")).isSymLink());
    EXPECT_EQ(readFile(path("chosen.wav")), "wav");

    // A chosen link that leads nowhere is an error, not an empty success.
    makeLink(dir.filePath(QStringLiteral("nowhere")), source + "/dangling.png");
    // A dangling chosen link fails with ENOENT and creates nothing under root.
    const auto dangling = WorkspaceAssetStore::importItems(root, {source + "/dangling.png"});
    ASSERT_FALSE(dangling.has_value());
    EXPECT_EQ(dangling.error().code, AssetError::Code::fileSystem);
    EXPECT_EQ(dangling.error().system.code, ENOENT);
    EXPECT_FALSE(QFileInfo::exists(path("dangling.png")));
}

TEST_F(AssetStoreTest, DeletingALinkRemovesTheLinkNotWhatItLeadsTo)
{
    writeFile(path("level/map.json"), "{}");
    writeFile(path("notes.txt"), "notes");
    makeLink(path("level"), path("level-link"));
    makeLink(QStringLiteral("notes.txt"), path("notes-link.txt"));
    makeLink(path("missing"), path("dangling"));

    for (const char* link : {"level-link", "notes-link.txt", "dangling"}) {
        SCOPED_TRACE(link);
        // Each link is removed, whether it leads to a folder, to a relative file or to nothing;
        // its target is left alone.
        ASSERT_TRUE(WorkspaceAssetStore::remove(root, path(QString::fromLatin1(link))).has_value());
        EXPECT_FALSE(QFileInfo(path(QString::fromLatin1(link))).isSymLink());
    }
    EXPECT_EQ(readFile(path("level/map.json")), "{}");
    EXPECT_EQ(readFile(path("notes.txt")), "notes");

    // An item reached through a link inside is removed where it really is.
    makeLink(path("level"), path("level-link"));
    // Removing through level-link deletes the real level/map.json, while level-link itself
    // remains.
    ASSERT_TRUE(WorkspaceAssetStore::remove(root, path("level-link/map.json")).has_value());
    EXPECT_FALSE(QFileInfo::exists(path("level/map.json")));
    EXPECT_TRUE(QFileInfo(path("level-link")).isSymLink());
}

TEST_F(AssetStoreTest, DeleteStaysInsideTheAssetsFolder)
{
    const QString outside = dir.filePath(QStringLiteral("outside"));
    writeFile(outside + "/keep.txt", "keep");
    writeFile(path("level/map.json"), "{}");
    makeLink(outside, path("level/outside-link"));
    makeLink(outside, path("escape"));

    // Refused: the root in three spellings, the parent directory, and outside paths reached
    // absolutely, through .. or through the escape link. Each must give outsideRoot and change
    // nothing.
    const QString refused[] = {root, root + "/", root + "/.", outside + "/keep.txt", path("../outside/keep.txt"),
                               path("escape"), path("escape/keep.txt"), dir.path()};
    for (const QString& item : refused) {
        SCOPED_TRACE(item.toStdString());
        const Snapshot before = snapshot(dir.path());
        const auto result = WorkspaceAssetStore::remove(root, item);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), AssetError::outsideRoot());
        EXPECT_EQ(snapshot(dir.path()), before);
    }

    // A folder goes with its contents; a link inside it goes, never what it points to.
    ASSERT_TRUE(WorkspaceAssetStore::remove(root, path("level")).has_value());
    EXPECT_FALSE(QFileInfo::exists(path("level")));
    EXPECT_EQ(readFile(outside + "/keep.txt"), "keep");

    // Removing an absent item is a fileSystem error with ENOENT, not a silent success.
    const auto missing = WorkspaceAssetStore::remove(root, path("gone.txt"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, AssetError::Code::fileSystem);
    EXPECT_EQ(missing.error().system.code, ENOENT);
}

TEST_F(AssetStoreTest, TextPreviewReadsSmallUtf8FilesOnly)
{
    // Wraps textPreview with the default limit unless a test passes its own.
    auto textPreview = [this](const QString& item, qint64 limit = WorkspaceAssetStore::defaultPreviewLimit) {
        return WorkspaceAssetStore::textPreview(root, item, limit);
    };
    // A file of exactly the limit is shown and one byte more is refused, so the limit is
    // inclusive.
    const QByteArray exact(WorkspaceAssetStore::defaultPreviewLimit, 'a');
    writeFile(path("exact.txt"), exact);
    writeFile(path("over.txt"), exact + 'a');
    writeFile(path("utf8.txt"), "gr\xc3\xbc\xc3\x9f dich \xf0\x9f\x91\x8b");
    // These bytes are not valid UTF-8, so the file gets no preview.
    writeFile(path("latin1.txt"), "gr\xfc\xdf");
    writeFile(path("empty.txt"), "");
    makeLink(path("utf8.txt"), path("link.txt"));
    QDir().mkpath(path("folder"));

    EXPECT_EQ(textPreview(path("exact.txt")), QString::fromLatin1(exact));
    EXPECT_EQ(textPreview(path("over.txt")), std::nullopt);
    EXPECT_EQ(textPreview(path("utf8.txt")), QString::fromUtf8("gr\xc3\xbc\xc3\x9f dich \xf0\x9f\x91\x8b"));
    // A caller-given limit replaces the default; a file larger than 4 is refused.
    EXPECT_EQ(textPreview(path("utf8.txt"), 4), std::nullopt);
    EXPECT_EQ(textPreview(path("latin1.txt")), std::nullopt);
    // An empty file gives an empty string, which is distinct from nullopt.
    EXPECT_EQ(textPreview(path("empty.txt")), QString());
    // The preview does not follow a link, even one pointing inside the assets. Folders and missing
    // files also give nullopt.
    EXPECT_EQ(textPreview(path("link.txt")), std::nullopt);
    EXPECT_EQ(textPreview(path("folder")), std::nullopt);
    EXPECT_EQ(textPreview(path("missing.txt")), std::nullopt);
}

TEST_F(AssetStoreTest, TextPreviewReadsOnlyInsideTheAssetsFolderWithoutFollowingLinks)
{
    const QString outside = dir.filePath(QStringLiteral("outside.txt"));
    writeFile(outside, "private");
    writeFile(path("notes/today.txt"), "today");
    makeLink(outside, path("outside-link.txt"));
    makeLink(path("notes"), path("notes-link"));
    makeLink(dir.path(), path("up"));
    const QString linkedRoot = dir.filePath(QStringLiteral("linked-assets"));
    makeLink(root, linkedRoot);

    // The root may be given through a link, and items are accepted either through that same link
    // or by their resolved path. Refused: paths outside, links inside the assets, the root itself
    // and relative items.
    const struct {
        QString root;
        QString item;
        std::optional<QString> text;
    } cases[] = {
        {root, path("notes/today.txt"), "today"},
        {linkedRoot, linkedRoot + "/notes/today.txt", "today"}, // the root as the caller knows it
        {linkedRoot, path("notes/today.txt"), "today"}, // as the scan gives it
        {root, outside, std::nullopt},
        {root, QStringLiteral("/etc/passwd"), std::nullopt},
        {root, path("../outside.txt"), std::nullopt},
        {root, path("outside-link.txt"), std::nullopt},
        {root, path("notes-link/today.txt"), std::nullopt},
        {root, path("up/outside.txt"), std::nullopt},
        {root, root, std::nullopt},
        {root, QStringLiteral("notes/today.txt"), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WorkspaceAssetStore::textPreview(c.root, c.item), c.text) << c.item.toStdString();
}

// This needs no fixture, since judging an image needs only the path string.
TEST(WorkspaceAssetStore, ImagesAreToldByExtension)
{
    const struct {
        const char* path;
        bool image;
    } cases[] = {{"a.png", true},  {"b.JPG", true},  {"c.jpeg", true}, {"d.gif", true},   {"e.webp", true},
                 {"f.HEIC", true}, {"g.tiff", true}, {"h.bmp", true},  {"i.svg", false},  {"j.tif", false},
                 {"png", false},   {"k.png.txt", false}, {"/x/y/l.Png", true}};
    // The match ignores case and looks only at the last suffix. svg and tif are not in the set,
    // and a bare png with no dot is not an image.
    for (const auto& c : cases)
        EXPECT_EQ(WorkspaceAssetStore::isImage(QString::fromLatin1(c.path)), c.image) << c.path;
}

TEST_F(AssetStoreTest, RenameKeepsTheItemInItsFolderAndReplacesNothing)
{
    const QString outside = dir.filePath(QStringLiteral("outside"));
    writeFile(outside + "/keep.txt", "keep");
    writeFile(path("level/map.json"), "{}");
    writeFile(path("level/tiles.png"), "tiles");
    writeFile(path("notes.md"), "notes");
    makeLink(outside, path("escape"));

    // A nested item stays in its folder; surrounding blanks are trimmed.
    const auto renamed = WorkspaceAssetStore::rename(root, path("level/map.json"), QStringLiteral("  world.json \n"));
    ASSERT_TRUE(renamed.has_value()) << renamed.error().message().toStdString();
    EXPECT_EQ(*renamed, path("level/world.json"));
    EXPECT_EQ(readFile(path("level/world.json")), "{}");
    EXPECT_FALSE(QFileInfo::exists(path("level/map.json")));
    // A folder keeps its contents.
    ASSERT_TRUE(WorkspaceAssetStore::rename(root, path("level"), QStringLiteral("Level 1")).has_value());
    EXPECT_EQ(readFile(path("Level 1/tiles.png")), "tiles");
    // The same name again changes nothing.
    EXPECT_EQ(WorkspaceAssetStore::rename(root, path("notes.md"), QStringLiteral("notes.md")), path("notes.md"));

    // world.json clashes because the Level 1 folder already holds it. Clashes are checked only in
    // the item's own folder.
    const struct {
        QString item;
        QString name;
        AssetError error;
    } refused[] = {
        {path("notes.md"), QStringLiteral("Level 1"), AssetError::alreadyExists(QStringLiteral("Level 1"))},
        {path("Level 1/tiles.png"), QStringLiteral("world.json"), AssetError::alreadyExists(QStringLiteral("world.json"))},
        {path("notes.md"), QStringLiteral("../notes.md"), AssetError::invalidName()},
        {path("notes.md"), QStringLiteral("a\\b"), AssetError::invalidName()},
        {path("notes.md"), QStringLiteral(" "), AssetError::invalidName()},
        {path("notes.md"), QStringLiteral(".."), AssetError::invalidName()},
        {root, QStringLiteral("renamed"), AssetError::outsideRoot()},
        {outside + "/keep.txt", QStringLiteral("taken.txt"), AssetError::outsideRoot()},
        {path("../outside/keep.txt"), QStringLiteral("taken.txt"), AssetError::outsideRoot()},
        {path("escape/keep.txt"), QStringLiteral("taken.txt"), AssetError::outsideRoot()},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE((c.item + " -> " + c.name).toStdString());
        const Snapshot before = snapshot(dir.path());
        const auto result = WorkspaceAssetStore::rename(root, c.item, c.name);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        // Every refusal must leave the disk unchanged.
        EXPECT_EQ(snapshot(dir.path()), before);
    }

    // Renaming an absent item gives a fileSystem error with ENOENT.
    const auto missing = WorkspaceAssetStore::rename(root, path("gone.txt"), QStringLiteral("here.txt"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, AssetError::Code::fileSystem);
    EXPECT_EQ(missing.error().system.code, ENOENT);
}
