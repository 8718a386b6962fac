// The Apps library: its list, the selection rules and when its preview pane is made afresh.
#include "AppsFixture.h"
#include "WebPageSupport.h"

#include "ui/AppPreviewPane.h"
#include "ui/AppsLibraryView.h"
#include "ui/LocalAppWebView.h"

#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>

namespace pindrel::test {
namespace {

class AppsLibraryTest : public AppsFixture {
protected:
    AppsLibraryView& openLibrary() { return show(std::make_unique<AppsLibraryView>(*model)); }

    static QStringList rows(AppsLibraryView& library)
    {
        QStringList names;
        for (int row = 0; row < library.list()->count(); ++row)
            names.append(library.list()->item(row)->text());
        return names;
    }

    static QString count(AppsLibraryView& library)
    {
        return library.findChild<QLabel*>(QStringLiteral("apps-count"))->text();
    }

    static void click(AppsLibraryView& library, const QString& id)
    {
        QListWidget& list = *library.list();
        const QList<QListWidgetItem*> found = list.findItems(id, Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1);
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.visualItemRect(found.first()).center());
    }
};

TEST_F(AppsLibraryTest, WithoutAppsOffersToCreateOne)
{
    startModel();
    const uint64_t saves = model->stateSaveCount();
    AppsLibraryView& library = openLibrary();

    EXPECT_EQ(count(library), QStringLiteral("0 local apps"));
    QWidget* empty = library.findChild<QWidget*>(QStringLiteral("apps-empty"));
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->findChild<QLabel*>(QStringLiteral("unavailable-title"))->text(), QStringLiteral("Build Your First App"));
    EXPECT_TRUE(library.findChild<QWidget*>(QStringLiteral("select-an-app"))->isVisible());
    EXPECT_EQ(library.previewPane(), nullptr);
    // Coming on screen writes the (empty) selection, which saves.
    EXPECT_EQ(model->selectedAppID(), std::nullopt);
    EXPECT_GT(model->stateSaveCount(), saves);

    QTest::mouseClick(library.findChild<QPushButton*>(QStringLiteral("create-app")), Qt::LeftButton);
    EXPECT_EQ(model->selectedSection(), PindrelSection::chats);
    EXPECT_EQ(model->composerText(), QStringLiteral("Build a simple app that "));
}

TEST_F(AppsLibraryTest, ListsTheAppsNewestFirstAndSelectsByClick)
{
    writeApp(QStringLiteral("snake"), 10);
    writeApp(QStringLiteral("draft"), 20, false);
    writeApp(QStringLiteral("tetris"), 30);
    startModel();
    AppsLibraryView& library = openLibrary();

    EXPECT_EQ(count(library), QStringLiteral("3 local apps"));
    EXPECT_EQ(rows(library), (QStringList{QStringLiteral("tetris"), QStringLiteral("draft"), QStringLiteral("snake")}));
    // Nothing was selected: the first app is.
    EXPECT_EQ(model->selectedAppID(), QStringLiteral("tetris"));
    ASSERT_NE(library.previewPane(), nullptr);
    EXPECT_EQ(library.previewPane()->app().id, QStringLiteral("tetris"));
    EXPECT_EQ(library.list()->currentItem()->text(), QStringLiteral("tetris"));

    click(library, QStringLiteral("snake"));
    EXPECT_EQ(model->selectedAppID(), QStringLiteral("snake"));
    EXPECT_EQ(library.previewPane()->app().id, QStringLiteral("snake"));
    EXPECT_EQ(savedState(*model).selectedAppID, QStringLiteral("snake"));

    // An app that cannot run can be selected; its pane says so.
    click(library, QStringLiteral("draft"));
    EXPECT_EQ(model->selectedAppID(), QStringLiteral("draft"));
    ASSERT_NE(library.previewPane(), nullptr);
    EXPECT_EQ(library.previewPane()->webView(), nullptr);
    EXPECT_NE(library.previewPane()->findChild<QWidget*>(QStringLiteral("app-cannot-run")), nullptr);

    // The model's selection moves the list's.
    model->openApp(QStringLiteral("tetris"));
    EXPECT_EQ(library.list()->currentItem()->text(), QStringLiteral("tetris"));
    EXPECT_EQ(library.previewPane()->app().id, QStringLiteral("tetris"));
}

TEST_F(AppsLibraryTest, TheSelectionFollowsTheListAcrossRescansAndRestarts)
{
    writeApp(QStringLiteral("alpha"), 10);
    writeApp(QStringLiteral("beta"), 20);
    startModel();
    model->setSelectedAppID(QStringLiteral("alpha"));
    AppsLibraryView& library = openLibrary();
    // A selection that names a listed app stays: when the page comes on screen, after a refresh and
    // after a restart.
    EXPECT_EQ(model->selectedAppID(), QStringLiteral("alpha"));
    QTest::mouseClick(library.findChild<QToolButton*>(QStringLiteral("refresh-apps")), Qt::LeftButton);
    model->waitForAppPublication();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->workspaceRevision() == 1; }, 30000));
    EXPECT_EQ(model->selectedAppID(), QStringLiteral("alpha"));

    views.clear();
    model->flushState();
    model.reset();
    startModel();
    AppsLibraryView& restarted = openLibrary();
    EXPECT_EQ(model->selectedAppID(), QStringLiteral("alpha"));
    EXPECT_EQ(restarted.previewPane()->app().id, QStringLiteral("alpha"));

    // The selected app goes away: the next rescan moves the selection to the first app.
    ASSERT_TRUE(QDir(appFolder(QStringLiteral("alpha"))).removeRecursively());
    rescan();
    EXPECT_EQ(rows(restarted), QStringList{QStringLiteral("beta")});
    EXPECT_EQ(model->selectedAppID(), QStringLiteral("beta"));
    EXPECT_EQ(restarted.previewPane()->app().id, QStringLiteral("beta"));

    // While the page is off screen a rescan leaves the selection alone; coming back reconciles it.
    restarted.hide();
    model->setSelectedAppID(QStringLiteral("gone"));
    rescan();
    EXPECT_EQ(model->selectedAppID(), QStringLiteral("gone"));
    EXPECT_EQ(restarted.previewPane(), nullptr);
    restarted.show();
    EXPECT_EQ(model->selectedAppID(), QStringLiteral("beta"));

    // The last app goes: no selection, and the empty list.
    ASSERT_TRUE(QDir(appFolder(QStringLiteral("beta"))).removeRecursively());
    rescan();
    EXPECT_EQ(model->selectedAppID(), std::nullopt);
    EXPECT_EQ(count(restarted), QStringLiteral("0 local apps"));
    EXPECT_TRUE(restarted.findChild<QWidget*>(QStringLiteral("apps-empty"))->isVisible());
    EXPECT_TRUE(restarted.findChild<QWidget*>(QStringLiteral("select-an-app"))->isVisible());
}

TEST_F(AppsLibraryTest, ARepublishedAppGetsAFreshPreview)
{
    writeApp(QStringLiteral("alpha"), 10);
    writeApp(QStringLiteral("beta"), 10); // changed at the same moment as alpha
    writeApp(QStringLiteral("gamma"), 5);
    startModel();
    model->setSelectedAppID(QStringLiteral("alpha"));
    AppsLibraryView& library = openLibrary();
    QPointer<AppPreviewPane> pane = library.previewPane();
    ASSERT_NE(pane, nullptr);
    QPointer<LocalAppWebView> webView = pane->webView();
    pane->reload();
    webView = pane->webView();
    ASSERT_EQ(pane->previewRevision(), 1);

    // Another app changed at the same moment: the same pane and web view take it, the counter stays.
    click(library, QStringLiteral("beta"));
    EXPECT_EQ(library.previewPane(), pane.data());
    EXPECT_EQ(pane->app().id, QStringLiteral("beta"));
    EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("app-preview-title"))->text(), QStringLiteral("beta"));
    EXPECT_EQ(pane->previewRevision(), 1);
    EXPECT_EQ(pane->webView(), webView.data());
    EXPECT_EQ(webView->loadedIndexPath(), appFolder(QStringLiteral("beta")) + QStringLiteral("/index.html"));
    QSignalSpy loaded(webView->page(), &QWebEnginePage::loadFinished);
    ASSERT_TRUE(waitForLoad(loaded));
    EXPECT_EQ(webView->page()->title(), QStringLiteral("beta"));

    // An app changed at another moment gets a pane of its own.
    click(library, QStringLiteral("gamma"));
    ASSERT_NE(library.previewPane(), nullptr);
    EXPECT_NE(library.previewPane(), pane.data());
    EXPECT_EQ(library.previewPane()->previewRevision(), 0);

    // Republishing the selected app (a new modification time) makes its pane afresh.
    pane = library.previewPane();
    writeFile(appFolder(QStringLiteral("gamma")) + QStringLiteral("/index.html"), "<title>gamma 2</title>");
    setAppTime(QStringLiteral("gamma"), 50);
    rescan();
    ASSERT_NE(library.previewPane(), nullptr);
    EXPECT_NE(library.previewPane(), pane.data());
    EXPECT_EQ(library.previewPane()->app().modifiedAt, model->workspaceApps().front().modifiedAt);
    // A rescan that changes nothing keeps the pane.
    pane = library.previewPane();
    rescan();
    EXPECT_EQ(library.previewPane(), pane.data());
}

} // namespace
} // namespace pindrel::test
