// The preview pane of one app: its bar and variants, reloading, and what its controls ask of the model.
#include "AppsFixture.h"
#include "WebPageSupport.h"

#include "ui/AppPreviewPane.h"
#include "ui/LocalAppWebView.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

namespace pindrel::test {
namespace {

// Fixture that opens one listed app's preview pane, in the library or embedded variant, and
// inspects its controls and page.
class AppPreviewPaneTest : public AppsFixture {
protected:
    WorkspaceAppDescriptor listedApp(const QString& id) const
    {
        // Looks the app up among the model's workspace apps; an unknown id records a failure and
        // yields an empty descriptor.
        for (const WorkspaceAppDescriptor& app : model->workspaceApps()) {
            if (app.id == id)
                return app;
        }
        ADD_FAILURE() << "no app " << id.toStdString();
        return {};
    }

    AppPreviewPane& openPane(const QString& id, bool embedded)
    {
        // The pane is handed to the fixture's `show` at 800×600, and the reference it returns is
        // used from then on.
        return show(std::make_unique<AppPreviewPane>(*model, listedApp(id), embedded), QSize(800, 600));
    }

    // Waits for the pane's app page (not the blank page before it) to finish loading.
    static void waitForPage(AppPreviewPane& pane)
    {
        ASSERT_NE(pane.webView(), nullptr);
        QWebEnginePage& page = *pane.webView()->page();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                // The blank page before the app would read "about:complete"; only the app's own
                // scheme with a complete document counts as loaded.
                return evaluate(page, QStringLiteral("location.protocol + document.readyState")).toString()
                    == QStringLiteral("pindrel-app:complete");
            },
            kPageLimitMs));
    }

    template <typename T = QWidget>
    static T* control(AppPreviewPane& pane, const char* name)
    {
        // Null when the pane has no such child, which the tests use to check that a variant lacks
        // a control.
        return pane.findChild<T*>(QLatin1String(name));
    }
};

TEST_F(AppPreviewPaneTest, TheVariantsOfferTheirOwnControls)
{
    // A folder name that looks like markup and has an ampersand is still shown exactly as it is.
    const QString name = QStringLiteral("Tom & <b>Jerry");
    writeApp(name, 10);
    startModel();

    AppPreviewPane& library = openPane(name, false);
    EXPECT_FALSE(library.isEmbedded());
    EXPECT_EQ(control<QLabel>(library, "app-preview-title")->text(), name);
    // Plain text keeps "<b>" from being read as markup.
    EXPECT_EQ(control<QLabel>(library, "app-preview-title")->textFormat(), Qt::PlainText);
    EXPECT_EQ(control<QLabel>(library, "app-preview-kind")->text(), QStringLiteral("Local app"));
    auto* reload = control<QToolButton>(library, "reload-app-preview");
    ASSERT_NE(reload, nullptr);
    EXPECT_EQ(reload->text(), QStringLiteral("Reload"));
    EXPECT_EQ(reload->toolTip(), QStringLiteral("Restart the app preview"));
    ASSERT_NE(control<QPushButton>(library, "edit-in-chat"), nullptr);
    EXPECT_EQ(control<QPushButton>(library, "edit-in-chat")->text(), QStringLiteral("Edit in Chat"));
    auto* menu = control<QToolButton>(library, "app-preview-menu");
    ASSERT_NE(menu, nullptr);
    // The library menu holds exactly one action.
    ASSERT_EQ(menu->menu()->actions().size(), 1);
    EXPECT_EQ(menu->menu()->actions().first()->text(), QStringLiteral("Show Files in File Manager"));
    // The library variant has no embedded controls, and the embedded one, below, no library
    // controls.
    EXPECT_EQ(control(library, "open-in-apps"), nullptr);
    EXPECT_EQ(control(library, "close-preview"), nullptr);

    AppPreviewPane& embedded = openPane(name, true);
    EXPECT_TRUE(embedded.isEmbedded());
    EXPECT_NE(control<QToolButton>(embedded, "reload-app-preview"), nullptr);
    EXPECT_EQ(control<QToolButton>(embedded, "open-in-apps")->toolTip(), QStringLiteral("Open in Apps"));
    EXPECT_EQ(control<QToolButton>(embedded, "close-preview")->toolTip(), QStringLiteral("Close preview"));
    EXPECT_EQ(control(embedded, "edit-in-chat"), nullptr);
    EXPECT_EQ(control(embedded, "app-preview-menu"), nullptr);

    // The app runs in both.
    waitForPage(library);
    EXPECT_EQ(evaluate(*library.webView()->page(), QStringLiteral("document.getElementById('heading').textContent")),
              name);
    // The web view is confined to the app's folder.
    EXPECT_EQ(library.webView()->allowedRoot(), appFolder(name));
}

TEST_F(AppPreviewPaneTest, ReloadStartsAFreshPageEachTime)
{
    writeApp(QStringLiteral("game"), 10);
    startModel();
    AppPreviewPane& pane = openPane(QStringLiteral("game"), false);
    // Two rounds: the revision reads 1 after the first reload and 2 after the second.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        waitForPage(pane);
        QWebEnginePage& page = *pane.webView()->page();
        // Sets a script variable and both storages; the trailing `true` gives the evaluation a
        // plain result.
        evaluate(page, QStringLiteral("window.moves = 3; localStorage.setItem('best', '9'); sessionStorage.setItem('level', '4'); true"));

        QTest::mouseClick(control<QToolButton>(pane, "reload-app-preview"), Qt::LeftButton);
        // The revision counts as soon as Reload is clicked, before the new page loads.
        EXPECT_EQ(pane.previewRevision(), round);
        waitForPage(pane);
        // A new page with nothing kept: scripts, storage.
        QWebEnginePage& fresh = *pane.webView()->page();
        // "undefined null null" shows that script state, local storage and session storage are all
        // gone.
        EXPECT_EQ(evaluate(fresh, QStringLiteral("String(window.moves) + ' ' + localStorage.getItem('best') + ' ' + sessionStorage.getItem('level')")),
                  QStringLiteral("undefined null null"));
    }
}

TEST_F(AppPreviewPaneTest, AnAppWithoutAnIndexCannotRun)
{
    // False gives an app folder with no index.html.
    writeApp(QStringLiteral("draft"), 10, false);
    startModel();
    AppPreviewPane& pane = openPane(QStringLiteral("draft"), false);
    // The bar with its controls, and the notice instead of the app.
    EXPECT_EQ(control<QLabel>(pane, "app-preview-title")->text(), QStringLiteral("draft"));
    EXPECT_NE(control(pane, "edit-in-chat"), nullptr);
    // Without index.html no web view is created at all.
    EXPECT_EQ(pane.webView(), nullptr);
    QWidget* notice = control(pane, "app-cannot-run");
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->findChild<QLabel*>(QStringLiteral("unavailable-title"))->text(), QStringLiteral("App Cannot Run"));
    EXPECT_EQ(notice->findChild<QLabel*>(QStringLiteral("unavailable-description"))->text(),
              QStringLiteral("This app does not contain index.html yet."));

    // Reload counts but changes nothing on screen.
    QTest::mouseClick(control<QToolButton>(pane, "reload-app-preview"), Qt::LeftButton);
    EXPECT_EQ(pane.previewRevision(), 1);
    // The same notice widget is kept across the reload, not replaced.
    EXPECT_EQ(control(pane, "app-cannot-run"), notice);
    EXPECT_EQ(pane.webView(), nullptr);

    // Edit in Chat does nothing for an app that cannot run.
    const qsizetype chats = model->chats().size();
    QTest::mouseClick(control<QPushButton>(pane, "edit-in-chat"), Qt::LeftButton);
    // No chat is created.
    EXPECT_EQ(model->chats().size(), chats);
}

TEST_F(AppPreviewPaneTest, LibraryControlsEditInChatAndRevealTheFolder)
{
    writeApp(QStringLiteral("game"), 10);
    startModel();
    AppPreviewPane& pane = openPane(QStringLiteral("game"), false);
    QStringList revealed;
    // The revealer is replaced by one that records paths, so nothing opens a file manager.
    pane.setRevealer([&](const QString& path) { revealed.append(path); });

    // Triggers the menu's only action, "Show Files in File Manager".
    control<QToolButton>(pane, "app-preview-menu")->menu()->actions().first()->trigger();
    EXPECT_EQ(revealed, QStringList{appFolder(QStringLiteral("game"))});

    // No chat edits the app yet: a new chat bound to it, with its preview open.
    QTest::mouseClick(control<QPushButton>(pane, "edit-in-chat"), Qt::LeftButton);
    const std::optional<ChatSession> chat = model->selectedChat();
    ASSERT_TRUE(chat.has_value());
    // The new chat is titled "Edit" plus the app name and bound to the app.
    EXPECT_EQ(chat->title, QStringLiteral("Edit game"));
    EXPECT_EQ(chat->appID, QStringLiteral("game"));
    EXPECT_EQ(model->selectedSection(), PindrelSection::chats);
    EXPECT_TRUE(model->isChatPreviewPresented());
}

TEST_F(AppPreviewPaneTest, EmbeddedControlsOpenTheAppAndCloseThePreview)
{
    writeApp(QStringLiteral("game"), 10);
    writeApp(QStringLiteral("draft"), 20, false);
    startModel();
    // `editApp` opens a chat with the preview shown; its id is kept to return to it after
    // switching to Apps.
    model->editApp(QStringLiteral("game"));
    ASSERT_TRUE(model->isChatPreviewPresented());
    const QUuid chatID = *model->selectedChatID();

    AppPreviewPane& pane = openPane(QStringLiteral("game"), true);
    QTest::mouseClick(control<QToolButton>(pane, "open-in-apps"), Qt::LeftButton);
    EXPECT_EQ(model->selectedSection(), PindrelSection::apps);
    EXPECT_EQ(model->selectedAppID(), QStringLiteral("game"));
    // Opening switches the section and selects the app.
    EXPECT_EQ(model->statusText(), QStringLiteral("Previewing game"));

    // Closing turns the chat's preview off, and the chat keeps that.
    model->openChat(chatID);
    // The chat is reopened first, so closing acts on its preview.
    QTest::mouseClick(control<QToolButton>(pane, "close-preview"), Qt::LeftButton);
    EXPECT_FALSE(model->isChatPreviewPresented());
    EXPECT_EQ(model->chat(chatID)->isPreviewExpanded, false);
    // The chat's preview-off flag also reaches the saved state.
    EXPECT_EQ(savedState(*model).chats.first().isPreviewExpanded, false);

    // An app that cannot run is not opened.
    AppPreviewPane& draft = openPane(QStringLiteral("draft"), true);
    QTest::mouseClick(control<QToolButton>(draft, "open-in-apps"), Qt::LeftButton);
    // The draft app has no index.html, so the selection stays on "game".
    EXPECT_EQ(model->statusText(), QStringLiteral("App is not ready for preview"));
    EXPECT_EQ(model->selectedAppID(), QStringLiteral("game"));
}

} // namespace
} // namespace pindrel::test
