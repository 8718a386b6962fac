// A published app running in the real web engine, confined to its folder.
#include "AppFolders.h"
#include "WebPageSupport.h"

#include "ui/LocalAppScheme.h"
#include "ui/LocalAppWebView.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebEngineProfile>

#include <memory>

namespace pindrel::test {
namespace {

class LocalAppWebViewTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        writeTestApps(apps(), m_folder.path() + QStringLiteral("/private"));
        ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    }

    QString root() const { return m_folder.path(); }
    QString apps() const { return root() + QStringLiteral("/apps"); }
    QString app(const char* name) const { return apps() + QLatin1Char('/') + QLatin1String(name); }
    QString index(const char* name) const { return app(name) + QStringLiteral("/index.html"); }

    // A view of `name`, loaded.
    void open(const char* name)
    {
        view = std::make_unique<LocalAppWebView>(index(name), app(name));
        loads = std::make_unique<QSignalSpy>(view->page(), &QWebEnginePage::loadFinished);
        refusals = std::make_unique<QSignalSpy>(view.get(), &LocalAppWebView::navigationRefused);
        view->resize(640, 480);
        view->show();
        ASSERT_TRUE(waitForLoad(*loads));
        ASSERT_TRUE(loads->first().first().toBool());
    }

    QWebEnginePage& page() const { return *view->page(); }
    QString text(const QString& script) { return evaluate(page(), script).toString(); }
    QString listenerUrl() const { return QStringLiteral("http://127.0.0.1:%1/").arg(listener.serverPort()); }
    // Whether anything has connected to the listener so far.
    bool listenerReached() { return listener.hasPendingConnections() || listener.waitForNewConnection(0); }

    std::unique_ptr<LocalAppWebView> view;
    std::unique_ptr<QSignalSpy> loads;
    std::unique_ptr<QSignalSpy> refusals;
    // A server on the loopback address that no app may reach.
    QTcpServer listener;

private:
    QTemporaryDir m_folder;
};

TEST_F(LocalAppWebViewTest, RunsTheAppsScriptsWithItsOwnFiles)
{
    open("game");
    EXPECT_EQ(page().url().scheme(), QStringLiteral("pindrel-app"));
    EXPECT_EQ(page().title(), QStringLiteral("Game"));
    EXPECT_EQ(text(QStringLiteral("document.getElementById('heading').textContent")), QStringLiteral("Tap to start"));
    // A classic script and a module script from the folder ran.
    EXPECT_TRUE(QTest::qWaitFor([&] { return text(QStringLiteral("document.body.dataset.module || ''")) == QStringLiteral("42"); },
                                kPageLimitMs));
    EXPECT_EQ(text(QStringLiteral("document.body.dataset.ran")), QStringLiteral("yes"));
    // The page fetches its own files, and keeps storage of its own for as long as it lives.
    EXPECT_EQ(requestText(page(), QStringLiteral("data.json")), QStringLiteral(R"(ok:{"level":1})"));
    EXPECT_EQ(requestText(page(), QStringLiteral("link-in.json")), QStringLiteral(R"(ok:{"level":1})"));
    EXPECT_EQ(requestText(page(), QStringLiteral("has spaces & 100%25.txt")), QStringLiteral("ok:odd name"));
    EXPECT_EQ(settle(page(), QStringLiteral("localStorage.setItem('best', '7'), localStorage.getItem('best')")),
              QStringLiteral("ok:7"));
    EXPECT_TRUE(view->profile()->isOffTheRecord());
}

TEST_F(LocalAppWebViewTest, APageCannotReadOutsideItsFolder)
{
    open("game");
    const QString siblingHost = LocalAppScheme::hostFor(app("game-2"));
    const QString targets[] = {
        QStringLiteral("file:///etc/passwd"),
        QStringLiteral("file://") + root() + QStringLiteral("/private/secret.txt"),
        QStringLiteral("link-out.txt"), // a symbolic link to a file outside
        QStringLiteral("outside/secret.txt"), // through a linked folder
        QStringLiteral("sibling/data.json"), // a link into the sibling app
        QStringLiteral("../game-2/data.json"),
        QStringLiteral("..%2Fgame-2%2Fdata.json"),
        QStringLiteral("..%2F..%2Fprivate%2Fsecret.txt"),
        QStringLiteral("pindrel-app://%1/data.json").arg(siblingHost), // the sibling app itself
        listenerUrl(),
    };
    for (const QString& target : targets) {
        SCOPED_TRACE(target.toStdString());
        EXPECT_TRUE(requestText(page(), target).startsWith(QStringLiteral("error:")));
    }
    // Nor does any other way of reaching the network.
    EXPECT_TRUE(fetchText(page(), listenerUrl()).startsWith(QStringLiteral("error:")));
    EXPECT_TRUE(settle(page(), QStringLiteral("new Promise((resolve, reject) => {"
                                              " const socket = new WebSocket('ws://127.0.0.1:%1/');"
                                              " socket.onopen = () => resolve('open'); socket.onerror = () => reject('failed'); })")
                                   .arg(listener.serverPort()))
                    .startsWith(QStringLiteral("error:")));
    EXPECT_FALSE(listenerReached());
    // The page is still the app's.
    EXPECT_EQ(text(QStringLiteral("document.getElementById('heading').textContent")), QStringLiteral("Tap to start"));
}

TEST_F(LocalAppWebViewTest, FramesAndSubresourcesReachNothingElse)
{
    open("game");
    // An image, a script and a frame from the loopback server, and a frame with a file:// page.
    evaluate(page(), QStringLiteral(R"(
        const image = new Image(); image.src = '%1image.png'; document.body.append(image);
        const script = document.createElement('script'); script.src = '%1script.js'; document.body.append(script);
        const remote = document.createElement('iframe'); remote.src = '%1'; document.body.append(remote);
        const local = document.createElement('iframe'); local.id = 'local'; local.src = 'file:///etc/passwd';
        document.body.append(local);
        const own = document.createElement('iframe'); own.id = 'own'; own.src = 'sub/page.html';
        document.body.append(own);
        true)")
                           .arg(listenerUrl()));
    // A frame of the app's own loads.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return text(QStringLiteral("(document.getElementById('own').contentDocument || {}).title || ''"))
                == QStringLiteral("Level 2");
        },
        kPageLimitMs));
    EXPECT_FALSE(listenerReached());
    // The file:// frame shows nothing of the file.
    EXPECT_FALSE(text(QStringLiteral("String((() => { try { return document.getElementById('local').contentDocument.body.innerText; }"
                                     " catch (e) { return 'blocked'; } })())"))
                     .contains(QStringLiteral("root:")));
}

TEST_F(LocalAppWebViewTest, MainFrameNavigationStaysInsideTheFolder)
{
    open("game");
    const QString gameHost = LocalAppScheme::hostFor(app("game"));
    const QString siblingHost = LocalAppScheme::hostFor(app("game-2"));
    const QUrl indexUrl = *LocalAppScheme::urlFor(index("game"), app("game"));
    enum Outcome { allowed, refused, blockedByEngine };
    const struct {
        QString target;
        Outcome outcome;
        QString title; // of the page after an allowed navigation
    } cases[] = {
        {QStringLiteral("sub/page.html"), allowed, QStringLiteral("Level 2")},
        {QStringLiteral("pindrel-app://%1/").arg(gameHost), allowed, QStringLiteral("Game")}, // the folder itself
        {QStringLiteral("about:blank"), allowed, QStringLiteral("about:blank")},
        {QStringLiteral("pindrel-app://%1/index.html").arg(siblingHost), refused, {}},
        {QStringLiteral("pindrel-app://%1/link-out.txt").arg(gameHost), refused, {}},
        {QStringLiteral("pindrel-app://%1/sibling/index.html").arg(gameHost), refused, {}},
        {listenerUrl(), refused, {}},
        // The engine itself keeps a page of another scheme from opening a file:// page.
        {QStringLiteral("file://") + index("game"), blockedByEngine, {}},
        {QStringLiteral("file:///etc/passwd"), blockedByEngine, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.toStdString());
        // Every case starts on the app's index page.
        if (page().url() != indexUrl) {
            loads->clear();
            page().load(indexUrl);
            ASSERT_TRUE(waitForLoad(*loads));
        }
        loads->clear();
        refusals->clear();

        evaluate(page(), QStringLiteral("location.href = new URL(%1, location.href).href; true").arg(quotedForScript(c.target)));
        if (c.outcome == allowed) {
            ASSERT_TRUE(waitForLoad(*loads));
            EXPECT_TRUE(refusals->isEmpty());
            EXPECT_TRUE(loads->first().first().toBool());
            EXPECT_EQ(page().title(), c.title);
            continue;
        }
        if (c.outcome == refused) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !refusals->isEmpty(); }, kPageLimitMs));
            EXPECT_EQ(refusals->first().first().toUrl(), QUrl(c.target));
        }
        // The app stays on screen.
        EXPECT_EQ(text(QStringLiteral("document.title")), QStringLiteral("Game"));
        EXPECT_EQ(page().url(), indexUrl);
        for (const QList<QVariant>& load : *loads)
            EXPECT_FALSE(load.first().toBool());
    }
    EXPECT_FALSE(listenerReached());
}

TEST_F(LocalAppWebViewTest, LoadsANewIndexOnlyWhenItChanges)
{
    open("game");
    evaluate(page(), QStringLiteral("window.marker = 'kept'; true"));

    // The same index again: nothing reloads and the page keeps its state.
    view->updatePage(index("game"), app("game"));
    view->updatePage(index("game"), app("game-2"));
    QApplication::processEvents();
    EXPECT_EQ(loads->count(), 1);
    EXPECT_EQ(view->allowedRoot(), app("game"));
    EXPECT_EQ(text(QStringLiteral("window.marker")), QStringLiteral("kept"));

    // Another app in the same view: its page loads and the root moves with it.
    view->updatePage(index("game-2"), app("game-2"));
    ASSERT_TRUE(waitForLoad(*loads, 2));
    EXPECT_EQ(page().title(), QStringLiteral("Game 2"));
    // A page that names no encoding is read as UTF-8.
    EXPECT_EQ(text(QStringLiteral("document.body.textContent")), QStringLiteral("second game \u00b7 zweites Spiel"));
    EXPECT_EQ(view->allowedRoot(), app("game-2"));
    EXPECT_EQ(requestText(page(), QStringLiteral("data.json")), QStringLiteral(R"(ok:{"level":2})"));
    // The first app's files are out of reach now.
    const QString gameData = LocalAppScheme::urlFor(app("game") + QStringLiteral("/data.json"), app("game"))->toString();
    EXPECT_TRUE(requestText(page(), gameData).startsWith(QStringLiteral("error:")));
}

} // namespace
} // namespace pindrel::test
