/*
 * Tests how WorkspaceAppCatalog::scan reads an apps folder: which entries become apps, which of
 * them can run, and the order they come in. The helpers ids and find reduce the returned
 * descriptors to their ids in scan order or to one descriptor, and at gives the time that
 * setModified sets for the same number of seconds, so modifiedAt can be compared exactly. Each
 * test builds its own tree in a fresh QTemporaryDir.
 */
#include "workspace/WorkspaceAppCatalog.h"

#include "support/FolderFixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

using namespace pindrel;
using namespace pindrel::test;

namespace {

// Keeps scan order, so a test can check order as well as membership.
QStringList ids(const std::vector<WorkspaceAppDescriptor>& apps)
{
    QStringList out;
    for (const auto& app : apps)
        out.append(app.id);
    return out;
}

// Points into `apps`, so it is valid only while that vector lives; gives null when no app has the
// id, and callers assert on that before dereferencing.
const WorkspaceAppDescriptor* find(const std::vector<WorkspaceAppDescriptor>& apps, const QString& id)
{
    for (const auto& app : apps) {
        if (app.id == id)
            return &app;
    }
    return nullptr;
}

QDateTime at(long seconds)
{
    // A fixed base plus the offset, in UTC so the result does not depend on the machine's time
    // zone; the test below expects at(50) after setModified(..., 50).
    return QDateTime::fromSecsSinceEpoch(1577836800 + seconds, Qt::UTC);
}

} // namespace

// A path that does not exist and a path that is a plain file both give an empty list, not a
// failure.
TEST(WorkspaceAppCatalog, MissingFolderGivesAnEmptyList)
{
    QTemporaryDir dir;
    EXPECT_TRUE(WorkspaceAppCatalog::scan(dir.filePath(QStringLiteral("missing"))).empty());
    writeFile(dir.filePath(QStringLiteral("file")), "x");
    EXPECT_TRUE(WorkspaceAppCatalog::scan(dir.filePath(QStringLiteral("file"))).empty());
}

// Hidden entries (.import-1234), plain files at the top (stray.html) and a link to an app folder
// (alias) are not listed. A folder without index.html, with a folder named index.html, or whose
// index.html is a link is listed but not runnable; only game, with a regular index.html, can run.
TEST(WorkspaceAppCatalog, ListsOnlyVisibleFoldersAndTellsWhichCanRun)
{
    QTemporaryDir dir;
    const QString apps = dir.filePath(QStringLiteral("apps"));
    QDir().mkpath(apps);
    writeFile(apps + "/game/index.html", "<html></html>");
    writeFile(apps + "/notes/readme.txt", "no index");
    QDir().mkpath(apps + "/folder-index/index.html");
    writeFile(dir.filePath(QStringLiteral("elsewhere.html")), "<html></html>");
    makeLink(dir.filePath(QStringLiteral("elsewhere.html")), apps + "/linked-index/index.html");
    writeFile(apps + "/stray.html", "<html></html>");
    writeFile(apps + "/.import-1234/index.html", "<html></html>");
    makeLink(apps + "/game", apps + "/alias");

    const auto listed = WorkspaceAppCatalog::scan(apps);
    QStringList names = ids(listed);
    // Sorted because this test checks membership only; order has its own tests.
    names.sort();
    EXPECT_EQ(names, (QStringList{"folder-index", "game", "linked-index", "notes"}));

    const struct {
        const char* id;
        bool runnable;
    } cases[] = {{"game", true}, {"notes", false}, {"folder-index", false}, {"linked-index", false}};
    for (const auto& c : cases) {
        const auto* app = find(listed, QString::fromLatin1(c.id));
        ASSERT_NE(app, nullptr) << c.id;
        EXPECT_EQ(app->isRunnable(), c.runnable) << c.id;
        EXPECT_EQ(app->displayName(), app->id);
        EXPECT_EQ(app->directoryPath, apps + "/" + c.id);
        EXPECT_TRUE(app->modifiedAt.has_value());
    }
    EXPECT_EQ(find(listed, QStringLiteral("game"))->indexPath, apps + "/game/index.html");
}

// modifiedAt is the newest time of the app folder or of anything inside it at any depth, but
// node_modules, hidden entries and links (even a link's own time) are not counted. Apps come
// newest first.
TEST(WorkspaceAppCatalog, NewestChangeAnywhereInsideComesFirst)
{
    QTemporaryDir dir;
    const QString apps = dir.filePath(QStringLiteral("apps"));
    writeFile(apps + "/old/index.html", "a");
    writeFile(apps + "/new/index.html", "b");
    writeFile(apps + "/deep/levels/one/data.json", "c");
    writeFile(apps + "/deep/node_modules/pkg/index.js", "d");
    writeFile(apps + "/deep/.cache/blob", "e");
    writeFile(apps + "/deep/.hidden-file", "f");
    makeLink(QStringLiteral("/nonexistent"), apps + "/linked-only/link");
    // Each file is set before its folder, because creating a file inside a folder changes the
    // folder's time; doing the child first leaves every parent at 100.
    for (const char* item : {"old/index.html", "old", "new/index.html", "new", "deep/levels/one/data.json",
                                "deep/levels/one", "deep/levels", "deep/node_modules/pkg/index.js", "deep/node_modules/pkg",
                                "deep/node_modules", "deep/.cache/blob", "deep/.cache", "deep/.hidden-file", "deep",
                                "linked-only"})
        setModified(apps + "/" + QString::fromLatin1(item), 100);
    // Newest times now: new 300 (its index), old 200, deep 100, linked-only 50, since its link's
    // 900 is ignored.
    setModified(apps + "/old", 200);
    setModified(apps + "/new/index.html", 300);
    setModified(apps + "/linked-only", 50);
    setModified(apps + "/linked-only/link", 900);
    EXPECT_EQ(ids(WorkspaceAppCatalog::scan(apps)), (QStringList{"new", "old", "deep", "linked-only"}));
    EXPECT_EQ(find(WorkspaceAppCatalog::scan(apps), QStringLiteral("linked-only"))->modifiedAt, at(50))
        << "a link does not count";

    // Changes in skipped places do not move the app.
    setModified(apps + "/deep/node_modules/pkg/index.js", 1000);
    setModified(apps + "/deep/.cache/blob", 1000);
    setModified(apps + "/deep/.hidden-file", 1000);
    EXPECT_EQ(find(WorkspaceAppCatalog::scan(apps), QStringLiteral("deep"))->modifiedAt, at(100));

    // A change deep inside does.
    setModified(apps + "/deep/levels/one/data.json", 400);
    const auto listed = WorkspaceAppCatalog::scan(apps);
    EXPECT_EQ(ids(listed), (QStringList{"deep", "new", "old", "linked-only"}));
    EXPECT_EQ(listed.front().modifiedAt, at(400));
}

// Ties are broken by name, ignoring case: gamma (20) first, then Alpha, beta, Delta, all at 10; a
// case-sensitive order would put Delta before beta.
TEST(WorkspaceAppCatalog, EqualDatesOrderByNameIgnoringCase)
{
    QTemporaryDir dir;
    const QString apps = dir.filePath(QStringLiteral("apps"));
    for (const QString name : {"beta", "Alpha", "gamma", "Delta"}) {
        writeFile(apps + "/" + name + "/index.html", "x");
        setModified(apps + "/" + name + "/index.html", 10);
        // The folder is set after its file, since writing the file changed the folder's time.
        setModified(apps + "/" + name, 10);
    }
    setModified(apps + "/gamma", 20);
    EXPECT_EQ(ids(WorkspaceAppCatalog::scan(apps)), (QStringList{"gamma", "Alpha", "beta", "Delta"}));
}
