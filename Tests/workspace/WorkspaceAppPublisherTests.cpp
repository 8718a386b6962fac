/*
 * Tests WorkspaceAppPublisher, which turns HTML documents in a chat's folder into app folders
 * under the workspace's apps folder, each with a hidden .pindrel-source.json marker holding the
 * chat id, the entry path, and the digests of the source and of the published copy. PublisherTest
 * gives every test a temporary workspace through WorkspaceLayout and a WorkspaceWriterCoordinator
 * on a manual clock, plus helpers to write chat files, publish, read markers and look for leftover
 * .import- or .backup- folders. The tests cover naming, digest framing, republication, conflicts
 * with hand edits, name collisions and refused links. The crash tests run the publisher in child
 * processes that are killed at a stage hook or at a random moment.
 */
#include "workspace/WorkspaceAppPublisher.h"
#include "workspace/WorkspaceLayout.h"
#include "workspace/WorkspaceWriterCoordinator.h"

#include "support/ChildRole.h"
#include "support/FolderFixture.h"
#include "workspace/WorkspaceAppCatalog.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <random>
#include <sys/file.h>
#include <thread>
#include <vector>

using namespace pindrel;
using namespace pindrel::test;
using PublishError = WorkspaceAppPublisher::PublishError;

namespace {

// A full document with doctype, title and body; its title gives the app name, as "My Game!" gives
// my-game.
QByteArray page(const char* title)
{
    return QByteArrayLiteral("<!DOCTYPE html>\n<html><head><title>") + title
        + QByteArrayLiteral("</title></head><body>game</body></html>\n");
}

// A document without a title: as an index.html it gives the name app, under any other file name it
// is named after the file.
const QByteArray kPlainPage = "<html><body>plain</body></html>";

// One version of a game: an index document and a few dozen asset files, every byte telling the
// version, so a torn or mixed app folder shows.
void writeGameVersion(const QString& chatFolder, int version)
{
    // The version's digits fill every asset, part-i holding 4096 / tag.size() + i copies of them:
    // version 7 gives 4096 bytes in part-0 and 4135 in part-39, version 12 gives 4096 + 2i bytes.
    const QByteArray tag = QByteArray::number(version);
    writeFile(chatFolder + "/index.html", page("Game") + "<!-- version " + tag + " -->");
    for (int i = 0; i < 40; ++i)
        writeFile(chatFolder + QStringLiteral("/assets/part-%1.bin").arg(i), tag.repeated(4096 / tag.size() + i));
}

// Global so the stage hook, a lambda without captures, can read it; it is set from the child's
// arguments before the hook is installed.
WorkspaceAppPublisher::Stage g_killAt = WorkspaceAppPublisher::Stage::staged;

// Publishes a chat once and is killed at the named point of its import.
PINDREL_CHILD_ROLE(publishUntilKilled)
{
    // Arguments: workspace, chat id, stage name; any name other than "swapped" kills at the staged
    // point.
    g_killAt = arguments.at(2) == "swapped" ? WorkspaceAppPublisher::Stage::swapped : WorkspaceAppPublisher::Stage::staged;
    // SIGKILL cannot be caught, so no cleanup runs and the parent sees the apps folder exactly as
    // the interrupted import left it on disk.
    WorkspaceAppPublisher::setStageHook([](WorkspaceAppPublisher::Stage stage) {
        if (stage == g_killAt)
            ::raise(SIGKILL);
    });
    const auto result = WorkspaceAppPublisher::publish(QUuid::fromString(QString::fromStdString(arguments.at(1))),
                                                       QString::fromStdString(arguments.at(0)));
    // Reached only when the hook never fired; the message and exit code 3 make the parent's check
    // for a SIGKILL fail with a reason.
    std::fprintf(stderr, "the publication was not stopped: %s\n",
                 result ? "it succeeded" : qPrintable(result.error().message()));
    return 3;
}

// Writes a new version of a chat's game and publishes it, over and over, until it is killed.
PINDREL_CHILD_ROLE(publishForever)
{
    const QString workspace = QString::fromStdString(arguments.at(0));
    const QUuid chat = QUuid::fromString(QString::fromStdString(arguments.at(1)));
    // The first version to write; each round writes the next number, so versions only grow.
    const int first = std::stoi(arguments.at(2));
    // Ends only when the parent kills it, or with exit code 1 when a publication fails.
    for (int version = first;; ++version) {
        writeGameVersion(WorkspaceLayout::chatFolderIn(workspace, chat), version);
        if (const auto result = WorkspaceAppPublisher::publish(chat, workspace); !result) {
            std::fprintf(stderr, "publication failed: %s\n", qPrintable(result.error().message()));
            return 1;
        }
        // Printed once the first version is fully published, so the parent knows the app holds at
        // least that version before it kills.
        if (version == first) {
            std::puts("ready");
            // Stdout is a pipe here and block-buffered, so without the flush the parent's readLine
            // would wait.
            std::fflush(stdout);
        }
    }
}

class PublisherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        layout.createStartupFolders();
    }

    QString chatFile(const QString& relative, const QUuid& id) const { return layout.chatFolder(id) + QLatin1Char('/') + relative; }
    QString chatFile(const QString& relative) const { return chatFile(relative, chat); }
    QString app(const QString& name) const { return layout.appsFolder() + QLatin1Char('/') + name; }

    void write(const QString& relative, const QByteArray& content) { writeFile(chatFile(relative), content); }

    // Goes through the fixture's coordinator, unlike the child roles, which publish without one.
    std::expected<QStringList, PublishError> publish(const QUuid& id)
    {
        return WorkspaceAppPublisher::publish(id, layout.workspaceFolder(), coordinator);
    }
    std::expected<QStringList, PublishError> publish() { return publish(chat); }

    // On failure the error message is recorded and an empty list returned, so later checks fail
    // instead of the test crashing on a missing value.
    QStringList publishOk(const QUuid& id)
    {
        const auto result = publish(id);
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message().toStdString());
        return result.value_or(QStringList());
    }
    QStringList publishOk() { return publishOk(chat); }

    // A missing or unreadable marker gives an empty object, so checks on its keys fail rather than
    // throw.
    QJsonObject marker(const QString& name) const
    {
        return QJsonDocument::fromJson(readFile(app(name) + QStringLiteral("/.pindrel-source.json"))).object();
    }

    // The apps folder holds no staging or backup folders.
    void expectNoLeftovers() const { EXPECT_EQ(leftovers(), QStringList()); }

    // Hidden and system entries are listed too, since both kinds of leftover names begin with a
    // dot.
    QStringList leftovers() const
    {
        return QDir(layout.appsFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
            .filter(QRegularExpression(QStringLiteral("^\\.(import|backup)-")));
    }

    // The app folder holds exactly the version its marker describes.
    void expectWholeApp(const QString& name) const
    {
        // An ASSERT here returns only from this helper; the caller's later checks still run.
        ASSERT_TRUE(QFileInfo(app(name) + "/index.html").isFile()) << name.toStdString();
        // The folder's current digest must equal the publishedDigest in its marker, so no file is
        // missing, extra, or from another version; the marker itself is hidden and takes no part
        // in the digest.
        EXPECT_EQ(WorkspaceAppPublisher::contentDigest(app(name)).value_or(QString()),
                  marker(name).value(QStringLiteral("publishedDigest")).toString())
            << name.toStdString();
    }

    // The version of the game in an app folder, from its index document.
    int versionIn(const QString& name) const
    {
        const QByteArray index = readFile(app(name) + "/index.html");
        const qsizetype at = index.indexOf("<!-- version ");
        // 13 is the length of "<!-- version "; for "<!-- version 12 -->" the text after it is "12
        // -->", which gives 12; no marker gives -1.
        return at < 0 ? -1 : index.mid(at + 13).split(' ').value(0).toInt();
    }

    // The name a chat gets when its slug is taken: slug, the first 8 characters of the chat's
    // folder name, and the first 8 hex digits of the SHA-256 of the entry path, joined by hyphens.
    QString collisionName(const QString& slug, const QString& entry, const QUuid& id) const
    {
        return slug + QLatin1Char('-') + WorkspaceLayout::chatFolderName(id).left(8) + QLatin1Char('-')
            + sha256Hex(entry.toUtf8()).left(8);
    }

    QTemporaryDir dir;
    // Declared after dir, so the temporary folder exists before the layout is built on its path.
    WorkspaceLayout layout{dir.path()};
    WorkspaceWriterCoordinator coordinator{std::make_shared<ManualWallClock>(WallClock::TimePoint())};
    // A new chat id per test, so markers from one test never match another.
    const QUuid chat = QUuid::createUuid();
};

} // namespace

TEST_F(PublisherTest, ErrorMessagesAreTheFixedTexts)
{
    EXPECT_EQ(PublishError::conflict(QStringLiteral("my-game")).message(),
              QStringLiteral("App my-game was edited separately. Its files were kept."));
    EXPECT_EQ(PublishError::unsafePath().message(), QStringLiteral("The app contains a link outside its chat folder."));
}

// With no chat folder, publication returns no apps and does not even recreate the apps folder.
TEST_F(PublisherTest, ChatWithoutFolderYieldsNothingAndCreatesNothing)
{
    QDir(layout.appsFolder()).removeRecursively();
    EXPECT_EQ(publishOk(), QStringList());
    EXPECT_FALSE(QFileInfo::exists(layout.appsFolder()));
}

TEST_F(PublisherTest, ChatFoldersBecomeApps)
{
    // The chat's own UUID is only known at run time; "@" in an expected name stands for the
    // collision suffix of the named entry.
    struct Case {
        const char* name;
        std::vector<std::pair<QString, QByteArray>> files;
        QStringList apps;
        std::map<QString, QStringList> contents; // app -> visible files
    };
    // Rules the cases show: a folder's index.html absorbs every other document below it; any other
    // document also gets an index.html copy; a document needs more than a doctype; only markup in
    // the first 65536 bytes counts, so late.html, whose tag starts at byte 65536, is no document
    // while early.html, at 65530, is; node_modules and hidden entries are neither published nor
    // copied.
    const std::vector<Case> cases = {
        {"an index document absorbs the other documents",
         {{"index.html", page("My Game!")}, {"other.html", kPlainPage}, {"levels/one.html", kPlainPage}},
         {"my-game"},
         {{"my-game", {"index.html", "levels/one.html", "other.html"}}}},
        {"one app per folder with an index document, in path order",
         {{"tetris/index.html", page("Blocks")}, {"snake/index.html", page("Worm")}, {"snake/sprite.png", "png"}},
         {"snake", "tetris"},
         {{"snake", {"index.html", "sprite.png"}}, {"tetris", {"index.html"}}}},
        {"a document with another name gets an index copy",
         {{"Space Race.html", page("Ignored")}, {"notes.txt", "n"}},
         {"space-race"},
         {{"space-race", {"Space Race.html", "index.html", "notes.txt"}}}},
        {"a doctype alone is no document",
         {{"page.html", "<!DOCTYPE html><p>hi</p>"}},
         {},
         {}},
        {"doctype and body make a document",
         {{"page.html", "<!doctype HTML><BODY>hi</BODY>"}},
         {"page"},
         {{"page", {"index.html", "page.html"}}}},
        {"markup past the first 64 KiB does not count",
         {{"late.html", QByteArray(65536, ' ') + "<html></html>"}, {"early.html", QByteArray(65530, ' ') + "<html></html>"}},
         {"early"},
         {{"early", {"early.html", "index.html", "late.html"}}}},
        {"an index document absorbs deeper index documents",
         {{"index.html", page("Top")}, {"sub/index.html", page("Deep")}},
         {"top"},
         {{"top", {"index.html", "sub/index.html"}}}},
        {"index.htm is named after its title and hides nothing",
         {{"index.htm", page("Retro Racer")}, {"zeta.html", kPlainPage}},
         {"retro-racer", "zeta"},
         {{"retro-racer", {"index.htm", "index.html", "zeta.html"}}, {"zeta", {"index.htm", "index.html", "zeta.html"}}}},
        {"same file names in two folders",
         {{"a/game.html", kPlainPage}, {"b/game.html", kPlainPage}},
         {"game", "game@b/game.html"},
         {{"game", {"game.html", "index.html"}}}},
        {"node_modules and hidden folders are never published nor copied",
         {{"index.html", page("Main")},
          {"node_modules/pkg/index.html", kPlainPage},
          {".cache/page.html", kPlainPage},
          {".env", "SECRET=1"},
          {"lib/node_modules.js", "js"}},
         {"main"},
         {{"main", {"index.html", "lib/node_modules.js"}}}},
        {"a title without Latin letters gives app",
         {{"index.html", page("\xe8\xb4\xaa\xe5\x90\x83\xe8\x9b\x87")}},
         {"app"},
         {}},
        {"no title gives app", {{"index.html", kPlainPage}}, {"app"}, {}},
        {"a long title is cut to 64 characters",
         {{"index.html", page("An Extraordinarily Long Title For A Small Game That Keeps Going And Going")}},
         {"an-extraordinarily-long-title-for-a-small-game-that-keeps-going-"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh chat per case, and the apps folder emptied, so names from earlier cases cannot
        // collide.
        const QUuid id = QUuid::createUuid();
        QDir(layout.appsFolder()).removeRecursively();
        for (const auto& [path, content] : c.files)
            writeFile(chatFile(path, id), content);
        QStringList expected;
        for (const QString& name : c.apps) {
            const qsizetype at = name.indexOf(QLatin1Char('@'));
            // "game@b/game.html" becomes collisionName("game", "b/game.html", id): the second
            // entry of the same chat with the same slug gets the suffix.
            expected.append(at < 0 ? name : collisionName(name.left(at), name.mid(at + 1), id));
        }
        EXPECT_EQ(publishOk(id), expected);
        // Only visible files are compared, so the hidden marker is not listed.
        for (const auto& [name, files] : c.contents)
            EXPECT_EQ(visibleFiles(app(name)), files) << name.toStdString();
        for (const QString& name : expected) {
            const QJsonObject record = marker(name);
            // Exactly these four keys, in the sorted order QJsonObject gives them.
            EXPECT_EQ(record.keys(), (QStringList{"chatID", "entry", "publishedDigest", "sourceDigest"}));
            // The chat id is stored upper-case and without braces.
            EXPECT_EQ(record.value(QStringLiteral("chatID")).toString(), id.toString(QUuid::WithoutBraces).toUpper());
            EXPECT_EQ(record.value(QStringLiteral("publishedDigest")).toString(),
                      WorkspaceAppPublisher::contentDigest(app(name)).value_or(QString()));
        }
        expectNoLeftovers();
        // The entry and its copy are the same bytes.
        if (std::string(c.name) == "a document with another name gets an index copy") {
            EXPECT_EQ(readFile(app("space-race") + "/index.html"), readFile(app("space-race") + "/Space Race.html"));
        }
    }
}

// Letters and digits are kept in lower case, every other run becomes one hyphen, leading and
// trailing hyphens go, non-ASCII letters are dropped (Café 2 gives caf-2), entities are not
// decoded, and an empty result gives app. The cut to 64 comes after hyphenation: 63 a's plus " b"
// gives 65 characters, and the cut leaves a trailing hyphen.
TEST_F(PublisherTest, SlugsFollowTheFolderNameRules)
{
    const struct {
        QString text;
        QString slug;
    } cases[] = {
        {"My Game!", "my-game"},
        {"Café 2", "caf-2"},
        {"\u8d2a\u5403\u86c7", "app"},
        {"---", "app"},
        {"", "app"},
        {"  Hello   World  ", "hello-world"},
        {"snake_v2.final", "snake-v2-final"},
        {"&amp; Tom &#39;n&#39; Jerry", "amp-tom-39-n-39-jerry"},
        {QString(63, QLatin1Char('a')) + " b", QString(63, QLatin1Char('a')) + "-"},
        {QString(70, QLatin1Char('z')), QString(64, QLatin1Char('z'))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WorkspaceAppPublisher::slugify(c.text), c.slug) << c.text.toStdString();
}

// Each file adds its relative name, a NUL, its decimal size, a colon and its bytes; files come in
// code point order of their normalised names, and hidden files and node_modules are left out.
TEST_F(PublisherTest, DigestFramesPathSizeAndBytesInCodePointOrder)
{
    QTemporaryDir folder;
    // "f" sorts before the decomposed "e\u0301" once normalised to "\u00e9"; U+FF61 sorts before
    // U+1F600 by code point although its UTF-16 unit is larger than the emoji's lead surrogate.
    const QByteArray decomposed = "e\xcc\x81.txt";
    const QByteArray halfwidth = "\xef\xbd\xa1.txt";
    const QByteArray emoji = "\xf0\x9f\x98\x80.txt";
    writeFile(folder.filePath(QFile::decodeName(emoji)), "3");
    writeFile(folder.filePath(QFile::decodeName(decomposed)), "22");
    writeFile(folder.filePath(QStringLiteral("f.txt")), "");
    writeFile(folder.filePath(QFile::decodeName(halfwidth)), "abc");
    writeFile(folder.filePath(QStringLiteral(".hidden")), "not digested");
    writeFile(folder.filePath(QStringLiteral("node_modules/x.js")), "not digested");

    // Built in the expected order; the decomposed name is framed with its bytes as written, while
    // only the sort uses its normalised form.
    QByteArray framed;
    for (const auto& [name, content] : std::vector<std::pair<QByteArray, QByteArray>>{
             {"f.txt", ""}, {decomposed, "22"}, {halfwidth, "abc"}, {emoji, "3"}}) {
        // For example "f.txt" framed as f.txt, NUL, "0:" and nothing, then the decomposed name
        // framed with "2:22".
        framed += name + '\0' + QByteArray::number(content.size()) + ':' + content;
    }
    EXPECT_EQ(WorkspaceAppPublisher::contentDigest(folder.path()).value_or(QString()), sha256Hex(framed));

    // An empty folder frames nothing and is checked against a fixed digest.
    QTemporaryDir empty;
    EXPECT_EQ(WorkspaceAppPublisher::contentDigest(empty.path()).value_or(QString()),
              QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

// "<html>abc</html>" is 16 bytes; with no title the index.html gives app, and since the copy adds
// nothing both digests are the same.
TEST_F(PublisherTest, MarkerRecordsBothDigestsOfTheImport)
{
    write(QStringLiteral("index.html"), "<html>abc</html>");
    ASSERT_EQ(publishOk(), QStringList{QStringLiteral("app")});
    const QString expected = sha256Hex(QByteArrayLiteral("index.html") + '\0' + "16:<html>abc</html>");
    const QJsonObject record = marker(QStringLiteral("app"));
    EXPECT_EQ(record.value(QStringLiteral("entry")).toString(), QStringLiteral("index.html"));
    EXPECT_EQ(record.value(QStringLiteral("sourceDigest")).toString(), expected);
    EXPECT_EQ(record.value(QStringLiteral("publishedDigest")).toString(), expected);
}

// The source digest matches the marker, so the publisher writes nothing, even though the app's own
// files changed.
TEST_F(PublisherTest, UnchangedRepublicationWritesNothing)
{
    write(QStringLiteral("index.html"), page("My Game"));
    write(QStringLiteral("art/hero.png"), "png");
    ASSERT_EQ(publishOk(), QStringList{QStringLiteral("my-game")});
    const Snapshot before = snapshot(layout.appsFolder());

    // Edits to the app while the source stays the same are kept: the app counts as unchanged.
    writeFile(app(QStringLiteral("my-game")) + "/art/hero.png", "edited by hand");
    const Snapshot edited = snapshot(layout.appsFolder());
    EXPECT_NE(edited, before);

    EXPECT_EQ(publishOk(), QStringList{QStringLiteral("my-game")});
    EXPECT_EQ(snapshot(layout.appsFolder()), edited);
}

// The source changed but the app still matches its publishedDigest, as a hidden file is not
// counted, so the app is replaced whole: old.js goes, new.js comes, and the name stays although
// the title changed.
TEST_F(PublisherTest, ChangedSourceReplacesTheUntouchedAppWhole)
{
    write(QStringLiteral("index.html"), page("My Game"));
    write(QStringLiteral("old.js"), "old");
    ASSERT_EQ(publishOk(), QStringList{QStringLiteral("my-game")});
    const QString oldSource = marker(QStringLiteral("my-game")).value(QStringLiteral("sourceDigest")).toString();

    // A hidden file added to the app is no edit.
    writeFile(app(QStringLiteral("my-game")) + "/.DS_Store", "x");
    QFile::remove(chatFile(QStringLiteral("old.js")));
    write(QStringLiteral("new.js"), "new");
    write(QStringLiteral("index.html"), page("Renamed Title"));

    EXPECT_EQ(publishOk(), QStringList{QStringLiteral("my-game")}) << "a found app keeps its name";
    EXPECT_EQ(visibleFiles(app(QStringLiteral("my-game"))), (QStringList{"index.html", "new.js"}));
    const QJsonObject record = marker(QStringLiteral("my-game"));
    EXPECT_NE(record.value(QStringLiteral("sourceDigest")).toString(), oldSource);
    EXPECT_EQ(record.value(QStringLiteral("sourceDigest")).toString(),
              WorkspaceAppPublisher::contentDigest(layout.chatFolder(chat)).value_or(QString()));
    EXPECT_EQ(record.value(QStringLiteral("publishedDigest")).toString(),
              WorkspaceAppPublisher::contentDigest(app(QStringLiteral("my-game"))).value_or(QString()));
    expectNoLeftovers();
}

// A changed source whose app no longer matches its publishedDigest is a conflict. Every app is
// checked before anything is written, so b, whose source also changed, is left as it was too.
TEST_F(PublisherTest, SourceAndAppBothChangedIsAConflictThatKeepsEverything)
{
    write(QStringLiteral("a/index.html"), page("A"));
    write(QStringLiteral("b/index.html"), page("B"));
    ASSERT_EQ(publishOk(), (QStringList{"a", "b"}));

    const struct {
        const char* name;
        std::function<void()> editApp;
    } edits[] = {
        {"a file edited", [&] { writeFile(app("a") + "/index.html", "mine"); }},
        {"a file added", [&] { writeFile(app("a") + "/extra.css", "body{}"); }},
        {"a file removed", [&] { QFile::remove(app("a") + "/index.html"); }},
    };
    int round = 0;
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.name);
        ++round;
        edit.editApp();
        // The round number makes each round's source differ from the one last published.
        write(QStringLiteral("a/index.html"), page("A") + QByteArray::number(round));
        write(QStringLiteral("b/index.html"), page("B") + QByteArray::number(round));
        const Snapshot apps = snapshot(layout.appsFolder());

        const auto result = publish();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), PublishError::conflict(QStringLiteral("a")));
        EXPECT_EQ(result.error().message(), QStringLiteral("App a was edited separately. Its files were kept."));
        EXPECT_EQ(snapshot(layout.appsFolder()), apps) << "neither the edited app nor the later one was touched";

        // Reset for the next edit: a fresh publication of the current source.
        QDir(layout.appsFolder()).removeRecursively();
        QDir().mkpath(layout.appsFolder());
        ASSERT_EQ(publishOk(), (QStringList{"a", "b"}));
    }
}

// my-game belongs to another chat, so this chat gets the collision name, and a later publication
// finds it again through its marker rather than by name.
TEST_F(PublisherTest, NamesCollideWithOtherChatsApps)
{
    const QUuid other = QUuid::createUuid();
    writeFile(chatFile(QStringLiteral("index.html"), other), page("My Game"));
    ASSERT_EQ(publishOk(other), QStringList{QStringLiteral("my-game")});

    write(QStringLiteral("index.html"), page("My Game"));
    const QString expected = collisionName(QStringLiteral("my-game"), QStringLiteral("index.html"), chat);
    EXPECT_EQ(publishOk(), QStringList{expected});
    EXPECT_EQ(publishOk(), QStringList{expected}) << "found again through its marker";

    // A third chat whose first collision name is taken too gets a random suffix.
    const QUuid third = QUuid::createUuid();
    writeFile(chatFile(QStringLiteral("index.html"), third), page("My Game"));
    QDir().mkpath(app(collisionName(QStringLiteral("my-game"), QStringLiteral("index.html"), third)));
    const QStringList names = publishOk(third);
    ASSERT_EQ(names.size(), 1);
    // When the collision name is taken by a folder without a marker, three random hex digits
    // follow it.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^my-game-[0-9a-f]{8}-[0-9a-f]{3}$")).match(names[0]).hasMatch())
        << names[0].toStdString();

    // A dangling link holds a name too.
    const QUuid fourth = QUuid::createUuid();
    writeFile(chatFile(QStringLiteral("index.html"), fourth), page("Lonely"));
    // A dangling link has no target, but its name still counts as taken.
    makeLink(QStringLiteral("/nonexistent"), app(QStringLiteral("lonely")));
    EXPECT_EQ(publishOk(fourth), QStringList{collisionName(QStringLiteral("lonely"), QStringLiteral("index.html"), fourth)});
}

TEST_F(PublisherTest, AppsAreFoundByMarkerWhateverTheirFolderName)
{
    write(QStringLiteral("game/index.html"), page("My Game"));
    write(QStringLiteral("extra/page.html"), kPlainPage);
    // Returned in entry path order: extra/page.html comes before game/index.html.
    ASSERT_EQ(publishOk(), (QStringList{"page", "game"}));

    // Renamed by the user: still found, and updated under its new name.
    ASSERT_TRUE(QDir().rename(app("game"), app("Favourite")));
    // Found through its marker under the user's name, and updated there instead of under a new
    // game folder.
    EXPECT_EQ(publishOk(), (QStringList{"page", "Favourite"}));
    write(QStringLiteral("game/index.html"), page("My Game v2"));
    EXPECT_EQ(publishOk(), (QStringList{"page", "Favourite"}));
    EXPECT_FALSE(QFileInfo::exists(app("game")));
    EXPECT_EQ(readFile(app("Favourite") + "/index.html"), page("My Game v2"));

    // A marker written with a lower-case chat id still matches.
    QJsonObject record = marker(QStringLiteral("Favourite"));
    record.insert(QStringLiteral("chatID"), record.value(QStringLiteral("chatID")).toString().toLower());
    writeFile(app("Favourite") + "/.pindrel-source.json", QJsonDocument(record).toJson());
    // The chat id in a marker is matched without regard to case.
    EXPECT_EQ(publishOk(), (QStringList{"page", "Favourite"}));

    // An entry that is gone leaves its app alone and is no longer returned.
    QFile::remove(chatFile(QStringLiteral("extra/page.html")));
    // An app whose entry is gone is kept on disk but no longer returned.
    EXPECT_EQ(publishOk(), QStringList{"Favourite"});
    EXPECT_TRUE(QFileInfo(app("page") + "/index.html").isFile());

    // Without a readable marker the folder is no longer this chat's app: a new one is made beside it.
    const struct {
        const char* name;
        QByteArray marker;
    } broken[] = {
        {"torn", "{\"chatID\":"},
        {"a key missing", "{\"chatID\":\"" + chat.toString(QUuid::WithoutBraces).toLatin1() + "\",\"entry\":\"game/index.html\",\"sourceDigest\":\"x\"}"},
        {"a value of the wrong type", "{\"chatID\":\"" + chat.toString(QUuid::WithoutBraces).toLatin1()
                                           + "\",\"entry\":\"game/index.html\",\"sourceDigest\":1,\"publishedDigest\":\"y\"}"},
    };
    QStringList made;
    for (const auto& b : broken) {
        SCOPED_TRACE(b.name);
        // The previous rounds' new folders get the broken marker too; otherwise one of them would
        // be found again as the chat's app.
        for (const QString& name : QStringList{QStringLiteral("Favourite")} + made)
            writeFile(app(name) + "/.pindrel-source.json", b.marker);
        const Snapshot kept = snapshot(app("Favourite"));
        const QStringList names = publishOk();
        ASSERT_EQ(names.size(), 1);
        EXPECT_FALSE(made.contains(names[0]) || names[0] == QStringLiteral("Favourite")) << names[0].toStdString();
        EXPECT_EQ(snapshot(app("Favourite")), kept);
        made.append(names[0]);
    }
    // The plain slug game has been free since the rename, so the first new app takes it.
    EXPECT_EQ(made.first(), QStringLiteral("game"));
}

// Any link in what would be published is refused, even one pointing inside the chat or nowhere,
// and a link named node_modules is a link, not a skipped folder. Links inside hidden folders or
// node_modules are ignored, since those are never copied. A refusal comes before any write.
TEST_F(PublisherTest, LinksStopThePublicationBeforeAnythingIsWritten)
{
    const QString outside = dir.filePath(QStringLiteral("outside"));
    writeFile(outside + "/secret.txt", "secret");
    const struct {
        const char* name;
        QString link;
        QString target;
        bool refused;
    } cases[] = {
        {"link to a folder outside", "data", outside, true},
        {"link to a file outside, deep down", "levels/deep/data", outside + "/secret.txt", true},
        {"link to a file inside", "copy.html", "index.html", true},
        {"dangling link", "data", "/nonexistent", true},
        {"link named node_modules", "node_modules", outside, true},
        {"hidden link", ".data", outside, false},
        {"link inside node_modules", "node_modules/pkg/data", outside, false},
        {"link inside a hidden folder", ".git/data", outside, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QUuid id = QUuid::createUuid();
        writeFile(chatFile(QStringLiteral("index.html"), id), page(c.name));
        makeLink(c.target, chatFile(c.link, id));
        const Snapshot apps = snapshot(layout.appsFolder());
        const auto result = publish(id);
        if (c.refused) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), PublishError::unsafePath());
            EXPECT_EQ(snapshot(layout.appsFolder()), apps);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().message().toStdString();
            ASSERT_EQ(result->size(), 1);
            EXPECT_EQ(visibleFiles(app(result->first())), QStringList{"index.html"});
        }
    }
    // Nothing was written through the links either.
    EXPECT_EQ(readFile(outside + "/secret.txt"), "secret");
}

// The apps folder, the chat folder and the sessions folder are each refused when they are links; a
// link above the workspace is followed.
TEST_F(PublisherTest, LinkedFixedFoldersAreRefusedButLinksAboveTheWorkspaceAreNot)
{
    write(QStringLiteral("index.html"), page("Linked"));
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    QDir().mkpath(elsewhere);

    // "apps" as a link: refused, and nothing lands where it points.
    ASSERT_TRUE(QDir().rename(layout.appsFolder(), dir.filePath(QStringLiteral("real-apps"))));
    makeLink(elsewhere, layout.appsFolder());
    auto result = publish();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), PublishError::unsafePath());
    // Nothing was created where the linked apps folder points.
    EXPECT_TRUE(QDir(elsewhere).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    QFile::remove(layout.appsFolder());
    ASSERT_TRUE(QDir().rename(dir.filePath(QStringLiteral("real-apps")), layout.appsFolder()));

    // The chat folder as a link.
    const QString realChat = dir.filePath(QStringLiteral("real-chat"));
    ASSERT_TRUE(QDir().rename(layout.chatFolder(chat), realChat));
    makeLink(realChat, layout.chatFolder(chat));
    result = publish();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), PublishError::unsafePath());
    QFile::remove(layout.chatFolder(chat));

    // "sessions" as a link.
    const QString realSessions = dir.filePath(QStringLiteral("real-sessions"));
    QDir().mkpath(realSessions);
    // The real chat folder moves into the new sessions folder, so only the sessions link stands in
    // the way.
    ASSERT_TRUE(QDir().rename(realChat, realSessions + "/" + WorkspaceLayout::chatFolderName(chat)));
    QDir(layout.sessionsFolder()).removeRecursively();
    makeLink(realSessions, layout.sessionsFolder());
    result = publish();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), PublishError::unsafePath());
    QFile::remove(layout.sessionsFolder());
    ASSERT_TRUE(QDir().rename(realSessions, layout.sessionsFolder()));

    // The workspace reached through a link above it is fine.
    const QString linkedSupport = dir.filePath(QStringLiteral("linked-support"));
    makeLink(dir.path(), linkedSupport);
    // The whole workspace is reached through linked-support.
    const auto linked = WorkspaceAppPublisher::publish(chat, linkedSupport + "/workspace", coordinator);
    ASSERT_TRUE(linked.has_value()) << linked.error().message().toStdString();
    EXPECT_EQ(*linked, QStringList{"linked"});
    EXPECT_TRUE(QFileInfo(app("linked") + "/index.html").isFile());
}

TEST_F(PublisherTest, FailedPublicationLeavesThePreviousAppWhole)
{
    write(QStringLiteral("index.html"), page("Keep"));
    ASSERT_EQ(publishOk(), QStringList{"keep"});
    const Snapshot apps = snapshot(layout.appsFolder());

    write(QStringLiteral("index.html"), page("Keep v2"));
    // The link makes the new publication fail, and the earlier copy of keep must stay as it was.
    makeLink(dir.path(), chatFile(QStringLiteral("escape")));
    const auto result = publish();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), PublishError::unsafePath());
    EXPECT_EQ(snapshot(layout.appsFolder()), apps);
}

TEST_F(PublisherTest, RemoteEditDuringPublicationIsNeverLost)
{
    // A remote request holds the coordinator while a publication starts; the request edits the app
    // while the publication waits. The publication must see the edit and stop with a conflict,
    // whichever way the two threads interleave.
    write(QStringLiteral("index.html"), page("Shared"));
    ASSERT_EQ(publishOk(), QStringList{"shared"});
    write(QStringLiteral("index.html"), page("Shared v2"));

    std::future<std::expected<QStringList, PublishError>> publication;
    // The coordinator is held for the whole callback; the publication starts inside it, so it has
    // to wait for this access to end.
    coordinator.withProtocolAccess(layout.appsFolder(), [&](bool) {
        publication = std::async(std::launch::async, [&] { return publish(); });
        // Gives the publication time to reach its wait; the edit below lands before the access
        // ends whether it got there or not.
        publication.wait_for(std::chrono::milliseconds(300));
        writeFile(app("shared") + "/save.json", "{\"level\":3}");
    });
    // Taken after the access ended, once the publication could go on.
    const auto result = publication.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), PublishError::conflict(QStringLiteral("shared")));
    EXPECT_EQ(readFile(app("shared") + "/save.json"), "{\"level\":3}");
    expectNoLeftovers();
}

TEST_F(PublisherTest, DigestsTakenWhileCopyingMatchWhatAWalkOfTheFoldersGives)
{
    // The copy is read once; its digests must equal a later walk's, or the next publication would
    // see a conflict that is not there.
    const struct {
        const char* name;
        std::vector<std::pair<QString, QByteArray>> files;
        QString app;
    } cases[] = {
        {"an entry with another name replaces a plain index.html",
         {{"game.html", page("Ignored")}, {"index.html", "not a document"}, {"Index.htm", "x"}, {"index.html.bak", "b"},
          {"index.htmlx", "c"}, {"a.txt", "a"}, {"j/k.txt", "k"}, {"empty.txt", ""}},
         "game"},
        {"names in other scripts and forms",
         {{"index.html", page("Caf\xc3\xa9")}, {"cafe\xcc\x81.txt", "decomposed"}, {"\xc3\xa9t\xc3\xa9/\xc3\xa0.txt", "x"},
          {"Z.txt", "z"}, {"a-b/c.txt", "c"}, {"a/b.txt", "b"}, {"a.b", "d"}},
         "caf"},
        {"an entry in a subfolder", {{"levels/one.html", kPlainPage}, {"levels/data/map.json", "{}"}, {"other.txt", "o"}}, "one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QUuid id = QUuid::createUuid();
        for (const auto& [path, content] : c.files)
            writeFile(chatFile(QString::fromUtf8(path.toUtf8()), id), content);
        ASSERT_EQ(publishOk(id), QStringList{c.app});
        const QJsonObject record = marker(c.app);
        const QString entry = record.value(QStringLiteral("entry")).toString();
        // The source digest covers the entry's own folder, not the whole chat folder: for
        // levels/one.html it is levels.
        const QString sourceFolder = QFileInfo(chatFile(entry, id)).path();
        EXPECT_EQ(record.value(QStringLiteral("sourceDigest")).toString(),
                  WorkspaceAppPublisher::contentDigest(sourceFolder).value_or(QString()));
        expectWholeApp(c.app);
        // The plain index.html of the first case was replaced by a copy of the entry.
        EXPECT_EQ(readFile(app(c.app) + "/index.html"), readFile(chatFile(entry, id)));
        // Republished unchanged, then changed: no conflict either way.
        EXPECT_EQ(publishOk(id), QStringList{c.app});
        // Changing the entry must publish over the app without a conflict, which holds only if the
        // stored digests were right.
        writeFile(chatFile(entry, id), readFile(chatFile(entry, id)) + "<!-- v2 -->");
        EXPECT_EQ(publishOk(id), QStringList{c.app});
        expectWholeApp(c.app);
        expectNoLeftovers();
    }
}

TEST_F(PublisherTest, PublicationKilledAtAnyStageLeavesAWholeAppAndTheNextOneSweepsUp)
{
    // A first publication killed after staging leaves no app; an update killed after staging keeps
    // the previous version; killed after the swap, the new version is in place.
    enum class Left { noApp, previousVersion, newVersion };
    const struct {
        const char* stage;
        bool firstPublication;
        Left left; // what the app folder holds after the kill
    } cases[] = {
        {"staged", true, Left::noApp},
        {"staged", false, Left::previousVersion},
        {"swapped", false, Left::newVersion},
    };
    int version = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stage) + (c.firstPublication ? " first" : " update"));
        QDir(layout.appsFolder()).removeRecursively();
        QDir().mkpath(layout.appsFolder());
        if (!c.firstPublication) {
            // An update case first publishes one version, then writes the next for the child.
            writeGameVersion(layout.chatFolder(chat), ++version);
            ASSERT_EQ(publishOk(), QStringList{"game"});
        }
        writeGameVersion(layout.chatFolder(chat), ++version);
        const auto child = startChildRole("publishUntilKilled", {layout.workspaceFolder().toStdString(),
                                                                 chat.toString().toStdString(), c.stage});
        ASSERT_TRUE(child);
        const ExitStatus status = child->wait();
        // Killed with SIGKILL means the hook fired at the named stage.
        ASSERT_TRUE(status.signaled && status.signal == SIGKILL) << status.terminationStatus();

        // The killed import leaves exactly one staging or backup folder.
        EXPECT_EQ(leftovers().size(), 1);
        const auto apps = WorkspaceAppCatalog::scan(layout.appsFolder());
        if (c.left == Left::noApp) {
            EXPECT_TRUE(apps.empty());
        } else {
            ASSERT_EQ(apps.size(), 1u);
            EXPECT_TRUE(apps[0].isRunnable());
            expectWholeApp("game");
            EXPECT_EQ(versionIn("game"), c.left == Left::newVersion ? version : version - 1);
        }

        // The next publication removes that folder and puts the current version in place.
        EXPECT_EQ(publishOk(), QStringList{"game"});
        expectWholeApp("game");
        EXPECT_EQ(versionIn("game"), version);
        expectNoLeftovers();
    }
}

TEST_F(PublisherTest, PublicationsKilledAtRandomMomentsNeverLoseTheApp)
{
    writeGameVersion(layout.chatFolder(chat), 1);
    ASSERT_EQ(publishOk(), QStringList{"game"});
    // Seeded at random, so each run kills at other moments.
    std::mt19937 random(std::random_device{}());
    int version = 2;
    for (int kill = 0; kill < 10; ++kill) {
        const auto child = startChildRole("publishForever", {layout.workspaceFolder().toStdString(),
                                                             chat.toString().toStdString(), std::to_string(version)});
        ASSERT_TRUE(child);
        // The child has published its first version, so the app holds at least `version` from here
        // on.
        ASSERT_EQ(readLine(*child), "ready\n");
        // A random wait of up to 30 ms, so the kill can land at any point of a publication.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        child->sendSignal(SIGKILL);
        ASSERT_TRUE(child->wait().signaled);

        // Whatever the moment, the app is there, whole, and at most the interrupted import is left.
        const auto apps = WorkspaceAppCatalog::scan(layout.appsFolder());
        ASSERT_EQ(apps.size(), 1u);
        EXPECT_EQ(apps[0].id, QStringLiteral("game"));
        expectWholeApp("game");
        // Never older than the child's first version, whatever the moment of the kill.
        EXPECT_GE(versionIn("game"), version);
        EXPECT_LE(leftovers().size(), 1);
        // The child may have written the next version to the chat folder before it died; starting
        // two above the published one keeps each new version above anything already on disk.
        version = versionIn("game") + 2;
    }
    writeGameVersion(layout.chatFolder(chat), version);
    EXPECT_EQ(publishOk(), QStringList{"game"});
    expectWholeApp("game");
    expectNoLeftovers();
}

// Only .import- and .backup- folders named with an upper-case UUID and not held by a live
// publication are removed; a file or a link with such a name, a name without a UUID and other
// hidden folders are kept, and a link is not followed.
TEST_F(PublisherTest, SweepRemovesOnlyAbandonedImports)
{
    const QString outside = dir.filePath(QStringLiteral("outside"));
    writeFile(outside + "/keep.txt", "keep");
    auto uuidName = [](const char* prefix) {
        return QString::fromLatin1(prefix) + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    };
    const QString abandonedImport = uuidName(".import-");
    const QString abandonedBackup = uuidName(".backup-");
    const QString liveImport = uuidName(".import-");
    const QString fileNamedLikeOne = uuidName(".backup-");
    const QString linkNamedLikeOne = uuidName(".import-");
    writeFile(app(abandonedImport) + "/index.html", "partial");
    writeFile(app(abandonedBackup) + "/sub/old.js", "old");
    writeFile(app(liveImport) + "/index.html", "being assembled");
    writeFile(app(fileNamedLikeOne), "a file");
    makeLink(outside, app(linkNamedLikeOne));
    writeFile(app(".import-not-a-uuid") + "/x", "x");
    writeFile(app(".my-notes") + "/x", "x");
    // Another process's publication still at work holds its staging folder.
    const UniqueFd live(::open(QFile::encodeName(app(liveImport)).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(live.get(), LOCK_SH), 0);

    write(QStringLiteral("index.html"), page("Swept"));
    ASSERT_EQ(publishOk(), QStringList{"swept"});
    QStringList expected = {liveImport, fileNamedLikeOne, linkNamedLikeOne, ".import-not-a-uuid", ".my-notes", "swept"};
    expected.sort();
    QStringList left = QDir(layout.appsFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    left.sort();
    EXPECT_EQ(left, expected);
    EXPECT_EQ(readFile(app(liveImport) + "/index.html"), "being assembled");
    EXPECT_EQ(readFile(outside + "/keep.txt"), "keep");
}

// With a umask of 0 the modes come only from the publisher: the apps folder and every folder it
// creates inside the app must be 0700.
TEST_F(PublisherTest, EveryFolderThePublicationMakesIsOwnerOnly)
{
    write(QStringLiteral("index.html"), page("Modes"));
    write(QStringLiteral("art/sprites/hero.png"), "png");
    QDir(layout.appsFolder()).removeRecursively();
    const mode_t saved = ::umask(0);
    const auto names = publish();
    ::umask(saved);
    ASSERT_TRUE(names.has_value());
    for (const QString& folder : {layout.appsFolder(), app("modes"), app("modes/art"), app("modes/art/sprites")}) {
        struct stat status{};
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &status), 0) << folder.toStdString();
        // 07777 keeps the setuid, setgid and sticky bits, so none of them may be set either.
        EXPECT_EQ(status.st_mode & 07777, 0700u) << folder.toStdString();
    }
}
