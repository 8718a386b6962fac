// The Assets library on the real store in a temporary workspace: creating, the name rules as the user
// meets them, importing (from the chooser and by dropping), renaming and deleting.
#include "AppsFixture.h"

#include "ui/AssetPreviewPane.h"
#include "ui/AssetsLibraryView.h"
#include "ui/UnavailableContentView.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QThreadPool>
#include <QUrl>

namespace pindrel::test {
namespace {

// Every test starts the model in SetUp, so the workspace and its assets folder exist first. The
// library is opened on demand with its revealer and import chooser replaced by recorders.
class AssetsLibraryTest : public AppsFixture {
protected:
    void SetUp() override
    {
        AppsFixture::SetUp();
        // The model is built only after the base SetUp, which prepares the folder it lives in.
        startModel();
    }

    // The path comes from the model's own workspace folder, so the tests touch the folder the view
    // lists.
    QString assets() const { return model->workspaceFolder() + QStringLiteral("/assets"); }
    QString asset(const QString& relative) const { return assets() + QLatin1Char('/') + relative; }
    // Where files to import come from: beside the workspace, not in it.
    QString outside(const QString& relative) const { return support() + QStringLiteral("/outside/") + relative; }

    AssetsLibraryView& openLibrary()
    {
        auto view = std::make_unique<AssetsLibraryView>(*model);
        view->setRevealer([this](const QString& path) { revealed.append(path); });
        // The chooser records which kind was asked for and returns whatever `chosen` holds at that
        // moment. Tests set `chosen` before triggering, and an empty list acts as a cancelled
        // chooser.
        view->setImportChooser([this](AssetsLibraryView::ImportKind kind) {
            chooserKinds.append(kind);
            return chosen;
        });
        // `show` keeps the view in `views`, so TearDown destroys it before the model.
        return show(std::move(view), QSize(900, 600));
    }

    // The visible one of a kind of child (a closed alert may linger until its deletion).
    template <typename T>
    static T* shown(QWidget& parent, const QString& name)
    {
        // A closed dialog can still be a child until it is deleted, so only a visible one counts.
        for (T* child : parent.findChildren<T*>(name)) {
            if (child->isVisible())
                return child;
        }
        return nullptr;
    }

    // Opens the create alert from the add menu, types a name and confirms.
    static void create(AssetsLibraryView& library, const char* action, const std::optional<QString>& name)
    {
        // Actions are found by object name and triggered directly, which opens the create alert
        // without going through the menu.
        library.findChild<QAction*>(QLatin1String(action))->trigger();
        QDialog* alert = shown<QDialog>(library, QStringLiteral("asset-create-alert"));
        ASSERT_NE(alert, nullptr);
        auto* field = alert->findChild<QLineEdit*>(QStringLiteral("asset-name-field"));
        // With no name the proposal stays. With a name the field is cleared first so the typing
        // replaces the proposal; an empty string leaves the field empty.
        if (name) {
            field->clear();
            QTest::keyClicks(field, *name);
        }
        // Processing events lets the alert close and any error alert appear before the caller
        // looks.
        QTest::mouseClick(alert->findChild<QPushButton*>(QStringLiteral("create-asset")), Qt::LeftButton);
        QApplication::processEvents();
    }

    // The text of the open "Asset Error" alert, which is closed with "OK"; empty when none is open.
    static QString takeError(AssetsLibraryView& library)
    {
        // Clicking OK closes the alert, so the next call does not read the same error again.
        QMessageBox* alert = shown<QMessageBox>(library, QStringLiteral("asset-error-alert"));
        if (!alert)
            return {};
        EXPECT_EQ(alert->windowTitle(), QStringLiteral("Asset Error"));
        const QString text = alert->text();
        QTest::mouseClick(alert->button(QMessageBox::Ok), Qt::LeftButton);
        QApplication::processEvents();
        return text;
    }

    // The names of the rows below `parent` (the top level when null).
    static QStringList rows(AssetsLibraryView& library, QTreeWidgetItem* parent = nullptr)
    {
        QStringList names;
        // Reads column 0 of either a folder row's children or the top-level rows.
        const int count = parent ? parent->childCount() : library.tree()->topLevelItemCount();
        for (int row = 0; row < count; ++row)
            names.append((parent ? parent->child(row) : library.tree()->topLevelItem(row))->text(0));
        return names;
    }

    static QTreeWidgetItem* row(AssetsLibraryView& library, const QString& name)
    {
        // Searches the whole tree. `value(0)` yields null when nothing matched, which callers then
        // ASSERT against.
        const QList<QTreeWidgetItem*> found = library.tree()->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
        EXPECT_EQ(found.size(), 1) << name.toStdString();
        return found.value(0);
    }

    // Opens a row's context menu (as a right click does) and triggers one of its items.
    static void rowAction(AssetsLibraryView& library, const QString& name, const char* action)
    {
        QTreeWidget& tree = *library.tree();
        QTreeWidgetItem* item = row(library, name);
        ASSERT_NE(item, nullptr);
        const QPoint at = tree.visualItemRect(item).center();
        // The event carries both the viewport position and its global position, as a right click
        // would. The following lines need sendEvent to return while the menu is still the active
        // popup.
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, tree.viewport()->mapToGlobal(at));
        QApplication::sendEvent(tree.viewport(), &event);
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        auto* chosenAction = menu->findChild<QAction*>(QLatin1String(action));
        ASSERT_NE(chosenAction, nullptr);
        // The menu closes before its action runs, so any alert the action opens is not behind an
        // open popup.
        menu->close();
        chosenAction->trigger();
        QApplication::processEvents();
    }

    static void clickRow(AssetsLibraryView& library, const QString& name)
    {
        QTreeWidget& tree = *library.tree();
        QTreeWidgetItem* item = row(library, name);
        ASSERT_NE(item, nullptr);
        QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, tree.visualItemRect(item).center());
    }

    static std::optional<QString> selectedName(AssetsLibraryView& library)
    {
        // Reads the name from the view's chosen node, or nullopt when nothing is chosen.
        return library.selected() ? std::optional<QString>(library.selected()->name) : std::nullopt;
    }

    // Waits for the running import to end; its result.
    static bool waitForImport(AssetsLibraryView& library, QSignalSpy& finished)
    {
        // A fast import may already have emitted, so the wait happens only when the spy is still
        // empty.
        if (finished.isEmpty()) {
            EXPECT_TRUE(finished.wait(60000));
        }
        EXPECT_FALSE(library.isImporting());
        // Takes the first recorded result, so one spy serves several imports in turn.
        return !finished.isEmpty() && finished.takeFirst().at(0).toBool();
    }

    static void drop(QWidget& target, const QStringList& paths)
    {
        QMimeData data;
        QList<QUrl> urls;
        for (const QString& path : paths)
            urls.append(QUrl::fromLocalFile(path));
        data.setUrls(urls);
        const QPoint at = target.rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(&target, &enter);
        // The drop is sent only if the enter event was accepted, as a real drag would require.
        ASSERT_TRUE(enter.isAccepted());
        QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(&target, &dropped);
        EXPECT_TRUE(dropped.isAccepted());
    }

    QStringList revealed;
    QStringList chosen;
    QList<AssetsLibraryView::ImportKind> chooserKinds;
};

TEST_F(AssetsLibraryTest, AnEmptyFolderShowsNoAssetsAndADropThereImports)
{
    AssetsLibraryView& library = openLibrary();
    // The label shows the full assets path.
    EXPECT_EQ(library.findChild<QLabel*>(QStringLiteral("assets-path"))->text(), assets());
    QWidget* empty = library.findChild<QWidget*>(QStringLiteral("assets-empty"));
    ASSERT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->findChild<QLabel*>(QStringLiteral("unavailable-title"))->text(), QStringLiteral("No Assets"));
    EXPECT_EQ(empty->findChild<QLabel*>(QStringLiteral("unavailable-description"))->text(),
              QStringLiteral("Import files or create a folder to start."));
    EXPECT_EQ(library.previewPane()->content(), AssetPreviewPane::Content::nothing);

    // The content is not a real picture; the import only copies the bytes.
    writeFile(outside(QStringLiteral("hero.png")), "png?");
    QSignalSpy finished(&library, &AssetsLibraryView::importFinished);
    drop(*empty, {outside(QStringLiteral("hero.png"))});
    EXPECT_TRUE(waitForImport(library, finished));
    EXPECT_EQ(readFile(asset(QStringLiteral("hero.png"))), "png?");
    EXPECT_TRUE(library.tree()->isVisible());
    EXPECT_EQ(rows(library), QStringList{QStringLiteral("hero.png")});

    // A drop on the tree imports too, a folder with its contents.
    writeFile(outside(QStringLiteral("music/theme.mp3")), "mp3");
    // The folder is listed before the file although "hero.png" sorts before "music", so folders
    // come first.
    drop(*library.tree()->viewport(), {outside(QStringLiteral("music"))});
    EXPECT_TRUE(waitForImport(library, finished));
    EXPECT_EQ(rows(library), (QStringList{QStringLiteral("music"), QStringLiteral("hero.png")}));
    EXPECT_EQ(rows(library, row(library, QStringLiteral("music"))), QStringList{QStringLiteral("theme.mp3")});
}

TEST_F(AssetsLibraryTest, CreatesFoldersAndTextFilesUnderTheStoreNameRules)
{
    AssetsLibraryView& library = openLibrary();

    // The proposed name: a folder is created and chosen.
    create(library, "new-folder", std::nullopt);
    EXPECT_EQ(takeError(library), QString());
    EXPECT_TRUE(QFileInfo(asset(QStringLiteral("New Folder"))).isDir());
    EXPECT_EQ(selectedName(library), QStringLiteral("New Folder"));
    EXPECT_EQ(library.previewPane()->content(), AssetPreviewPane::Content::folder);
    // The same again: the store's message, and nothing else changes.
    create(library, "new-folder", std::nullopt);
    EXPECT_EQ(takeError(library), QStringLiteral("An asset named New Folder already exists."));
    EXPECT_EQ(selectedName(library), QStringLiteral("New Folder"));

    const QString invalid = QStringLiteral("Use a simple file or folder name without path separators.");
    // These are separators of either kind, a name of only blanks (empty once trimmed), and the two
    // dot names. All get the same message.
    for (const QString& name : {QStringLiteral("a/b"), QStringLiteral("a\\b"), QStringLiteral("   "), QStringLiteral("."),
                                QStringLiteral("..")}) {
        SCOPED_TRACE(name.toStdString());
        create(library, "new-folder", name);
        EXPECT_EQ(takeError(library), invalid);
    }
    // An empty field too (nothing typed over the selected proposal).
    create(library, "new-text-file", QString());
    EXPECT_EQ(takeError(library), invalid);

    // Blanks around a name are trimmed, and the new item is chosen.
    create(library, "new-folder", QStringLiteral("  sprites  "));
    EXPECT_EQ(takeError(library), QString());
    EXPECT_EQ(selectedName(library), QStringLiteral("sprites"));

    // The proposed text file: empty, chosen, shown as an empty text.
    create(library, "new-text-file", std::nullopt);
    EXPECT_EQ(takeError(library), QString());
    EXPECT_EQ(QFileInfo(asset(QStringLiteral("untitled.txt"))).size(), 0);
    EXPECT_EQ(selectedName(library), QStringLiteral("untitled.txt"));
    EXPECT_EQ(library.previewPane()->content(), AssetPreviewPane::Content::text);
    EXPECT_EQ(library.previewPane()->text(), QString());

    // A dot-name is created but the tree leaves it out, so nothing is chosen.
    create(library, "new-text-file", QStringLiteral(".env"));
    EXPECT_EQ(takeError(library), QString());
    EXPECT_TRUE(QFileInfo::exists(asset(QStringLiteral(".env"))));
    EXPECT_EQ(library.selected(), std::nullopt);
    EXPECT_EQ(library.previewPane()->content(), AssetPreviewPane::Content::nothing);

    // Three rows remain; .env is absent.
    EXPECT_EQ(rows(library), (QStringList{QStringLiteral("New Folder"), QStringLiteral("sprites"), QStringLiteral("untitled.txt")}));
    // An empty folder can still be opened; opening it shows nothing.
    QTreeWidgetItem* folder = row(library, QStringLiteral("sprites"));
    // The folder has no children yet still shows the expand indicator.
    EXPECT_EQ(folder->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    folder->setExpanded(true);
    EXPECT_EQ(folder->childCount(), 0);

    // Cancelling the alert creates nothing.
    library.findChild<QAction*>(QStringLiteral("new-folder"))->trigger();
    QDialog* alert = shown<QDialog>(library, QStringLiteral("asset-create-alert"));
    ASSERT_NE(alert, nullptr);
    QTest::mouseClick(alert->findChild<QPushButton*>(QStringLiteral("cancel-asset-name")), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(takeError(library), QString());
    // Cancelling leaves the three rows as they were.
    EXPECT_EQ(rows(library).size(), 3);
}

TEST_F(AssetsLibraryTest, AnImportThatFailsAtItsSecondItemKeepsTheFirstAndSkipsTheRest)
{
    writeFile(outside(QStringLiteral("one.png")), "1");
    writeFile(outside(QStringLiteral("two.png")), "2");
    writeFile(outside(QStringLiteral("three.png")), "3");
    // This clash makes the second of the three imports fail.
    writeFile(asset(QStringLiteral("two.png")), "already here");
    AssetsLibraryView& library = openLibrary();
    EXPECT_EQ(rows(library), QStringList{QStringLiteral("two.png")});

    // Order matters: one.png is copied, two.png fails, and three.png is never tried.
    chosen = {outside(QStringLiteral("one.png")), outside(QStringLiteral("two.png")), outside(QStringLiteral("three.png"))};
    QSignalSpy finished(&library, &AssetsLibraryView::importFinished);
    library.findChild<QAction*>(QStringLiteral("import-files"))->trigger();
    EXPECT_EQ(chooserKinds, QList<AssetsLibraryView::ImportKind>{AssetsLibraryView::ImportKind::files});
    // The finished signal carries false for the failed run.
    EXPECT_FALSE(waitForImport(library, finished));
    EXPECT_EQ(takeError(library), QStringLiteral("An asset named two.png already exists."));
    EXPECT_EQ(readFile(asset(QStringLiteral("one.png"))), "1");
    EXPECT_EQ(readFile(asset(QStringLiteral("two.png"))), "already here");
    EXPECT_FALSE(QFileInfo::exists(asset(QStringLiteral("three.png"))));
    // The tree shows the folder as it was until the next rescan.
    EXPECT_EQ(rows(library), QStringList{QStringLiteral("two.png")});
    QTest::mouseClick(library.findChild<QWidget*>(QStringLiteral("refresh-assets")), Qt::LeftButton);
    EXPECT_EQ(rows(library), (QStringList{QStringLiteral("one.png"), QStringLiteral("two.png")}));

    // A folder from the folder chooser; a cancelled chooser imports nothing.
    writeFile(outside(QStringLiteral("levels/1.json")), "{}");
    // The folder chooser returns one folder, whose contents are copied with it.
    chosen = {outside(QStringLiteral("levels"))};
    library.findChild<QAction*>(QStringLiteral("import-folder"))->trigger();
    EXPECT_TRUE(waitForImport(library, finished));
    EXPECT_EQ(readFile(asset(QStringLiteral("levels/1.json"))), "{}");
    chosen.clear();
    library.findChild<QAction*>(QStringLiteral("import-files"))->trigger();
    // An empty choice starts nothing. The chooser still counts as asked, giving three calls:
    // files, folder, files.
    EXPECT_FALSE(library.isImporting());
    EXPECT_EQ(chooserKinds.size(), 3);
}

TEST_F(AssetsLibraryTest, ImportsCopyOffTheMainThreadOneAtATime)
{
    // The 8 MiB file is large enough that the import is still running when the checks below run.
    writeFile(outside(QStringLiteral("big.bin")), QByteArray(8 * 1024 * 1024, 'x'));
    AssetsLibraryView& library = openLibrary();
    QSignalSpy finished(&library, &AssetsLibraryView::importFinished);

    // Returns true when the import starts.
    ASSERT_TRUE(library.importPaths({outside(QStringLiteral("big.bin"))}));
    // The call returned before the copy's result could reach the page (only its event loop delivers
    // it): the import runs, its progress shows, and a second one is refused until it ends.
    EXPECT_TRUE(library.isImporting());
    EXPECT_TRUE(library.findChild<QWidget*>(QStringLiteral("assets-import-progress"))->isVisible());
    EXPECT_TRUE(library.findChild<QLabel*>(QStringLiteral("assets-import-text"))->text().startsWith(QStringLiteral("Importing big.bin")));
    // A second import is refused while one runs, and the import action is disabled.
    EXPECT_FALSE(library.importPaths({outside(QStringLiteral("big.bin"))}));
    EXPECT_FALSE(library.findChild<QAction*>(QStringLiteral("import-files"))->isEnabled());

    EXPECT_TRUE(waitForImport(library, finished));
    EXPECT_EQ(QFileInfo(asset(QStringLiteral("big.bin"))).size(), 8 * 1024 * 1024);
    EXPECT_FALSE(library.findChild<QWidget*>(QStringLiteral("assets-import-progress"))->isVisible());
    EXPECT_TRUE(library.findChild<QAction*>(QStringLiteral("import-files"))->isEnabled());
    EXPECT_EQ(rows(library), QStringList{QStringLiteral("big.bin")});
}

TEST_F(AssetsLibraryTest, AnImportOutlivingItsPageIsDroppedQuietly)
{
    // The 16 MiB copy is started and the page destroyed straight away.
    writeFile(outside(QStringLiteral("big.bin")), QByteArray(16 * 1024 * 1024, 'x'));
    auto library = std::make_unique<AssetsLibraryView>(*model);
    ASSERT_TRUE(library->importPaths({outside(QStringLiteral("big.bin"))}));
    library.reset();
    // The copy ends on its own; its result finds no page.
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo(asset(QStringLiteral("big.bin"))).size() == 16 * 1024 * 1024; }, 60000));
    // Waiting for the pool lets the worker end before teardown removes the workspace;
    // processEvents then delivers any queued result.
    QThreadPool::globalInstance()->waitForDone();
    QApplication::processEvents();
}

TEST_F(AssetsLibraryTest, RenamesAndDeletesFromARowMenu)
{
    // Writing the file creates the level folder too.
    writeFile(asset(QStringLiteral("level/map.json")), "{}");
    writeFile(asset(QStringLiteral("notes.md")), "# notes");
    AssetsLibraryView& library = openLibrary();
    // The folder is expanded so map.json has a visible row to click.
    row(library, QStringLiteral("level"))->setExpanded(true);

    // Rename: the alert proposes the current name; the renamed item is chosen.
    rowAction(library, QStringLiteral("map.json"), "rename-asset-row");
    QDialog* alert = shown<QDialog>(library, QStringLiteral("asset-rename-alert"));
    ASSERT_NE(alert, nullptr);
    auto* field = alert->findChild<QLineEdit*>(QStringLiteral("asset-name-field"));
    EXPECT_EQ(field->text(), QStringLiteral("map.json"));
    // Only the part before the extension is selected, so typing "world" gives "world.json".
    EXPECT_EQ(field->selectedText(), QStringLiteral("map"));
    QTest::keyClicks(field, QStringLiteral("world"));
    QTest::mouseClick(alert->findChild<QPushButton*>(QStringLiteral("rename-asset")), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(takeError(library), QString());
    EXPECT_EQ(readFile(asset(QStringLiteral("level/world.json"))), "{}");
    EXPECT_EQ(selectedName(library), QStringLiteral("world.json"));
    // The open folder stays open.
    EXPECT_TRUE(row(library, QStringLiteral("level"))->isExpanded());

    // A name that is taken: the store's message, nothing renamed.
    rowAction(library, QStringLiteral("notes.md"), "rename-asset-row");
    alert = shown<QDialog>(library, QStringLiteral("asset-rename-alert"));
    ASSERT_NE(alert, nullptr);
    // The text is set directly, replacing the proposal without typing.
    alert->findChild<QLineEdit*>(QStringLiteral("asset-name-field"))->setText(QStringLiteral("level"));
    QTest::mouseClick(alert->findChild<QPushButton*>(QStringLiteral("rename-asset")), Qt::LeftButton);
    QApplication::processEvents();
    // The name taken is a folder's, yet the clash message is the same.
    EXPECT_EQ(takeError(library), QStringLiteral("An asset named level already exists."));
    EXPECT_TRUE(QFileInfo::exists(asset(QStringLiteral("notes.md"))));

    // "Show in File Manager" reveals the row's item.
    rowAction(library, QStringLiteral("notes.md"), "reveal-asset-row");
    ASSERT_EQ(revealed.size(), 1);
    // The revealed path is the item's full path inside the assets folder.
    EXPECT_TRUE(revealed.first().endsWith(QStringLiteral("/assets/notes.md")));

    // Delete asks first; "Cancel" keeps the item, and the row's item stays chosen.
    rowAction(library, QStringLiteral("notes.md"), "delete-asset-row");
    auto* confirmation = shown<QMessageBox>(library, QStringLiteral("asset-delete-confirmation"));
    ASSERT_NE(confirmation, nullptr);
    EXPECT_EQ(confirmation->text(), QStringLiteral("Delete notes.md?"));
    EXPECT_EQ(confirmation->informativeText(), QStringLiteral("This removes the item from the global /assets workspace."));
    // Cancel leaves the file in place and keeps it chosen.
    QTest::mouseClick(confirmation->findChild<QPushButton*>(QStringLiteral("cancel-delete")), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_TRUE(QFileInfo::exists(asset(QStringLiteral("notes.md"))));
    EXPECT_EQ(selectedName(library), QStringLiteral("notes.md"));

    // "Delete" removes a folder with its contents and leaves nothing chosen.
    rowAction(library, QStringLiteral("level"), "delete-asset-row");
    confirmation = shown<QMessageBox>(library, QStringLiteral("asset-delete-confirmation"));
    ASSERT_NE(confirmation, nullptr);
    QTest::mouseClick(confirmation->findChild<QPushButton*>(QStringLiteral("confirm-delete")), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(takeError(library), QString());
    EXPECT_FALSE(QFileInfo::exists(asset(QStringLiteral("level"))));
    EXPECT_EQ(library.selected(), std::nullopt);
    EXPECT_EQ(library.previewPane()->content(), AssetPreviewPane::Content::nothing);
    EXPECT_EQ(rows(library), QStringList{QStringLiteral("notes.md")});
}

TEST_F(AssetsLibraryTest, ARescanKeepsTheChosenCopyWhileItsItemExists)
{
    writeFile(asset(QStringLiteral("notes.md")), "first");
    writeFile(asset(QStringLiteral("gone.txt")), "soon gone");
    AssetsLibraryView& library = openLibrary();

    clickRow(library, QStringLiteral("notes.md"));
    ASSERT_EQ(selectedName(library), QStringLiteral("notes.md"));
    // The chosen copy holds the 5 bytes of "first".
    EXPECT_EQ(library.selected()->size, 5);
    writeFile(asset(QStringLiteral("notes.md")), "changed on disk");
    library.reload();
    // The copy taken when it was chosen stays (its size too); the text is read anew.
    EXPECT_EQ(library.selected()->size, 5);
    EXPECT_EQ(library.previewPane()->text(), QStringLiteral("changed on disk"));

    clickRow(library, QStringLiteral("gone.txt"));
    ASSERT_EQ(selectedName(library), QStringLiteral("gone.txt"));
    // Once the chosen item is gone, the reload clears the choice and the preview.
    QFile::remove(asset(QStringLiteral("gone.txt")));
    library.reload();
    EXPECT_EQ(library.selected(), std::nullopt);
    EXPECT_EQ(library.previewPane()->content(), AssetPreviewPane::Content::nothing);
}

TEST_F(AssetsLibraryTest, AMissingAssetsFolderShowsNoAssetsAndReportsTheSystemError)
{
    // The assets folder is removed before the page opens.
    ASSERT_TRUE(QDir(assets()).removeRecursively());
    AssetsLibraryView& library = openLibrary();
    EXPECT_TRUE(library.findChild<QWidget*>(QStringLiteral("assets-empty"))->isVisible());
    create(library, "new-folder", std::nullopt);
    const QString error = takeError(library);
    EXPECT_FALSE(error.isEmpty());
    // The proposed name is valid, so the error must come from the file system rather than the name
    // rule. The folder is not recreated.
    EXPECT_NE(error, QStringLiteral("Use a simple file or folder name without path separators."));
    EXPECT_FALSE(QFileInfo::exists(assets()));
}

TEST(AssetsLibrary, RowSymbolsFollowTheExtension)
{
    // Extensions match regardless of case (PNG, AAC). A name with no extension, or an extension
    // not listed (zip, svg), gets the plain "doc".
    const struct {
        const char* path;
        const char* symbol;
    } cases[] = {{"a.PNG", "photo"},   {"b.webp", "photo"}, {"c.mp3", "waveform"}, {"d.AAC", "waveform"},
                 {"e.mov", "film"},    {"f.webm", "film"},  {"g.md", "doc.text"},  {"h.yml", "doc.text"},
                 {"i.html", "doc.text"}, {"j.zip", "doc"},  {"Makefile", "doc"},   {"k.svg", "doc"}};
    for (const auto& c : cases)
        EXPECT_EQ(AssetsLibraryView::icon(QString::fromLatin1(c.path)), QLatin1String(c.symbol)) << c.path;
}

} // namespace
} // namespace pindrel::test
