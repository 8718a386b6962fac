// Which files of an app folder a local app URL may reach.
#include "AppFolders.h"

#include "ui/LocalAppRequestInterceptor.h"
#include "ui/LocalAppScheme.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace pindrel::test {
namespace {

class LocalAppSchemeTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        writeTestApps(apps(), m_folder.path() + QStringLiteral("/private"));
    }

    QString apps() const { return m_folder.path() + QStringLiteral("/apps"); }
    QString game() const { return apps() + QStringLiteral("/game"); }

    // A URL of the game's host with this raw (still encoded) path.
    QUrl gameUrl(const QString& encodedPath) const
    {
        return QUrl(QStringLiteral("pindrel-app://%1%2").arg(LocalAppScheme::hostFor(game()), encodedPath),
                    QUrl::StrictMode);
    }

private:
    QTemporaryDir m_folder;
};

TEST_F(LocalAppSchemeTest, ReachesOnlyCanonicalPathsInsideTheAppFolder)
{
    const struct {
        const char* path; // raw, as a page could write it
        const char* leadsTo; // relative to the game folder; null: refused
    } cases[] = {
        {"/index.html", "index.html"},
        {"/sub/page.html", "sub/page.html"},
        {"/", ""}, // the folder itself
        {"/sub/../data.json", "data.json"},
        {"/missing.html", "missing.html"}, // inside, though nothing is there
        {"/link-in.json", "data.json"}, // a link that stays inside is judged by its target
        {"/has%20spaces%20&%20100%25.txt", "has spaces & 100%.txt"},
        {"/link-out.txt", nullptr}, // a link to a file outside
        {"/outside/secret.txt", nullptr}, // through a linked folder outside
        {"/outside/missing.txt", nullptr},
        {"/sibling/index.html", nullptr}, // a link into the sibling app "game-2"
        {"/../game-2/index.html", nullptr},
        {"/%2e%2e/game-2/index.html", nullptr},
        {"/..%2Fgame-2%2Findex.html", nullptr}, // an encoded "/" is a separator once decoded
        {"/..%2F..%2Fprivate%2Fsecret.txt", nullptr},
        {"/sub/..%2F..%2F..%2Fprivate/secret.txt", nullptr},
        {"/index.html%00.png", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const QUrl url = gameUrl(QString::fromLatin1(c.path));
        const std::optional<QString> path = LocalAppScheme::confinedPath(url, game());
        if (!c.leadsTo) {
            EXPECT_FALSE(path.has_value()) << path->toStdString();
            continue;
        }
        ASSERT_TRUE(path.has_value());
        const QString expected = QDir::cleanPath(QFileInfo(game()).canonicalFilePath() + QLatin1Char('/')
                                                 + QString::fromUtf8(c.leadsTo));
        EXPECT_EQ(*path, expected);
    }
}

TEST_F(LocalAppSchemeTest, EachAppFolderHasAHostOfItsOwn)
{
    const QString game2 = apps() + QStringLiteral("/game-2");
    EXPECT_NE(LocalAppScheme::hostFor(game()), LocalAppScheme::hostFor(game2));
    // The host does not depend on how the folder is written.
    EXPECT_EQ(LocalAppScheme::hostFor(game()), LocalAppScheme::hostFor(apps() + QStringLiteral("/game-2/../game/")));

    // The sibling's URL does not reach into this folder, nor this folder's URL into the sibling.
    const QUrl siblingIndex = *LocalAppScheme::urlFor(game2 + QStringLiteral("/index.html"), game2);
    EXPECT_TRUE(LocalAppScheme::confinedPath(siblingIndex, game2).has_value());
    EXPECT_FALSE(LocalAppScheme::confinedPath(siblingIndex, game()).has_value());

    // Other schemes and hosts lead nowhere.
    for (const QString& url : {QStringLiteral("file://") + game() + QStringLiteral("/index.html"),
                               QStringLiteral("https://example.com/index.html"),
                               QStringLiteral("pindrel-app://app/index.html")}) {
        SCOPED_TRACE(url.toStdString());
        EXPECT_FALSE(LocalAppScheme::confinedPath(QUrl(url), game()).has_value());
    }
    // A folder that is gone reaches nothing.
    const QUrl index = gameUrl(QStringLiteral("/index.html"));
    QDir(game()).removeRecursively();
    EXPECT_FALSE(LocalAppScheme::confinedPath(index, game()).has_value());
}

TEST_F(LocalAppSchemeTest, BuildsUrlsForFilesInsideOnly)
{
    for (const QString& name : {QStringLiteral("index.html"), QStringLiteral("sub/page.html"),
                                QStringLiteral("has spaces & 100%.txt")}) {
        SCOPED_TRACE(name.toStdString());
        const std::optional<QUrl> url = LocalAppScheme::urlFor(game() + QLatin1Char('/') + name, game());
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->scheme(), QStringLiteral("pindrel-app"));
        // The URL names the file relative to its folder, so the page learns nothing of where it lives.
        EXPECT_EQ(url->path(), QLatin1Char('/') + name);
        EXPECT_EQ(LocalAppScheme::confinedPath(*url, game()), QFileInfo(game() + QLatin1Char('/') + name).canonicalFilePath());
    }
    EXPECT_FALSE(LocalAppScheme::urlFor(game() + QStringLiteral("/link-out.txt"), game()).has_value());
    EXPECT_FALSE(LocalAppScheme::urlFor(apps() + QStringLiteral("/game-2/index.html"), game()).has_value());
}

TEST(LocalAppRequestInterceptorTest, LetsOnlyTheAppSchemeAndInPageUrlsThrough)
{
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"pindrel-app://0123/index.html", true},
        {"data:text/plain,hello", true},
        {"blob:pindrel-app://0123/6f1c1b9e-6a54-4c43-9d1e-53a1c2b1f1aa", true},
        {"about:blank", true},
        {"file:///etc/passwd", false},
        {"http://127.0.0.1:8080/", false},
        {"https://example.com/", false},
        {"ws://127.0.0.1:8080/", false},
        {"ftp://example.com/", false},
        {"chrome://gpu", false},
        {"qrc:/icons/xmark.svg", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(LocalAppRequestInterceptor::allows(QUrl(QString::fromLatin1(c.url))), c.allowed);
    }
}

} // namespace
} // namespace pindrel::test
