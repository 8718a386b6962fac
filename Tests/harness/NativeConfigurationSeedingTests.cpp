/*
 * Tests seedNativeConfiguration. It copies named files from a user's configuration folder into a
 * home below a harness folder, and records a digests file beside the copies that maps each name to
 * the SHA-256 hex of its source content. SetUp gives each test a fresh temporary tree: the source
 * folder user/.tool and, not yet created, the destination support/harness/tool. The tests then
 * write or backdate files, seed, and check the copies, their 0600 modes, the digests JSON and the
 * errors. A matching recorded digest keeps a copy the harness edited, and without a digest,
 * modification times decide.
 */
#include "harness/HarnessProcessBuilder.h"
#include "harness/NativeConfigurationSeeding.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <thread>

using namespace pindrel;

namespace {

// Lowercase hex of the SHA-256 of data, the form the digests file stores as each name's value, so
// expected objects can be built from the raw content.
QString sha256(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

class Seeding : public testing::Test {
protected:
    // Only the source folder is made here; the destination and the harness folder do not exist
    // until a seed creates them, which the lock test relies on.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        source = m_dir.path() + QStringLiteral("/user/.tool");
        harnessFolder = m_dir.path() + QStringLiteral("/support/harness");
        destination = harnessFolder + QStringLiteral("/tool");
        ASSERT_TRUE(QDir().mkpath(source));
    }

    void writeSource(const QString& name, const QByteArray& data) { write(source + QLatin1Char('/') + name, data); }

    // Static so tests can also write into the destination or a link target. A failed ASSERT
    // returns only from this helper, so the calling test goes on but is already marked failed.
    static void write(const QString& path, const QByteArray& data)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        ASSERT_EQ(file.write(data), data.size());
    }

    // Sets a file's modification time, `secondsAgo` before now.
    static void age(const QString& path, int secondsAgo)
    {
        // setFileTime needs an open file; for example, secondsAgo 3600 moves the modification time
        // one hour back from now.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-secondsAgo), QFileDevice::FileModificationTime));
    }

    // A copy that cannot be opened yields the text "<missing>" instead of an empty array, so a
    // missing file shows up plainly in an EXPECT_EQ failure and is not confused with an empty
    // copy.
    QByteArray copy(const QString& name) const
    {
        QFile file(destination + QLatin1Char('/') + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    QString digestsPath() const { return destination + QStringLiteral("/.pindrel-source-digests.json"); }

    // An absent or unreadable file gives an empty object, and so does JSON that is not an object,
    // because object() of such a document is empty.
    QJsonObject digests() const
    {
        QFile file(digestsPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    // lstat reports a link's own mode, not its target's; masking with 07777 drops the file-type
    // bits, so a regular 0600 file compares equal to 0600u. A missing path gives 0.
    static mode_t permissions(const QString& path)
    {
        struct stat info;
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
    }

    // Every fixture test seeds the home named "tool", so the copies land in destination.
    std::expected<void, HarnessProcessError> seed(const QStringList& names)
    {
        return seedNativeConfiguration(source, harnessFolder, QStringLiteral("tool"), names);
    }

    QTemporaryDir m_dir;
    QString source;
    QString harnessFolder;
    QString destination;
};

} // namespace

// A name with no source file, here absent.json, is skipped without error and gets no digest entry.
// Copies and the digests file are 0600 even though config.toml's source is also readable by group
// and others.
TEST_F(Seeding, FirstRunCopiesEveryExistingFileOwnerOnly)
{
    writeSource(QStringLiteral("auth.json"), "{\"token\":\"secret\"}");
    writeSource(QStringLiteral("config.toml"), "model = \"x\"\n");
    QFile::setPermissions(source + QStringLiteral("/config.toml"), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                      | QFileDevice::ReadOther | QFileDevice::ReadGroup);

    ASSERT_TRUE(seed({QStringLiteral("auth.json"), QStringLiteral("config.toml"), QStringLiteral("absent.json")}));

    EXPECT_EQ(copy(QStringLiteral("auth.json")), QByteArray("{\"token\":\"secret\"}"));
    EXPECT_EQ(copy(QStringLiteral("config.toml")), QByteArray("model = \"x\"\n"));
    EXPECT_FALSE(QFileInfo::exists(destination + QStringLiteral("/absent.json")));
    for (const char* name : {"auth.json", "config.toml", ".pindrel-source-digests.json"})
        EXPECT_EQ(permissions(destination + QLatin1Char('/') + QLatin1String(name)), 0600u) << name;
    const QJsonObject expected{{QStringLiteral("auth.json"), sha256("{\"token\":\"secret\"}")},
                               {QStringLiteral("config.toml"), sha256("model = \"x\"\n")}};
    EXPECT_EQ(digests(), expected);
    // Nothing but the copies and the digests file is left behind.
    EXPECT_EQ(QDir(destination).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 3);
}

TEST_F(Seeding, KeepsTheHarnessCopyUntilTheUserFileChanges)
{
    writeSource(QStringLiteral("settings.json"), "user v1");
    ASSERT_TRUE(seed({QStringLiteral("settings.json")}));
    // Serialized so that any rewrite of the recorded digests, even with the same keys, shows up as
    // a byte difference.
    const QByteArray firstDigests = QJsonDocument(digests()).toJson();

    // The harness edits its copy; the user's file is unchanged: the copy stays, however old the source.
    write(destination + QStringLiteral("/settings.json"), "harness edit");
    ASSERT_TRUE(seed({QStringLiteral("settings.json")}));
    EXPECT_EQ(copy(QStringLiteral("settings.json")), QByteArray("harness edit"));
    EXPECT_EQ(QJsonDocument(digests()).toJson(), firstDigests);

    // The user changes the file: the copy is replaced although it is newer than the source.
    writeSource(QStringLiteral("settings.json"), "user v2");
    // Backdated an hour so the harness copy is newer than the source: only the digest mismatch can
    // cause the replacement.
    age(source + QStringLiteral("/settings.json"), 3600);
    ASSERT_TRUE(seed({QStringLiteral("settings.json")}));
    EXPECT_EQ(copy(QStringLiteral("settings.json")), QByteArray("user v2"));
    EXPECT_EQ(digests().value(QStringLiteral("settings.json")).toString(), sha256("user v2"));
    EXPECT_EQ(permissions(destination + QStringLiteral("/settings.json")), 0600u);
}

// With a copy already present and no digests file, the copy is replaced only when it is strictly
// older than the source; equal times keep it. Either way the digest recorded is the source's, so
// sha256("from user") is stored even when "already there" stays.
TEST_F(Seeding, WithoutARecordedDigestComparesModificationTimes)
{
    const struct {
        const char* name;
        int sourceAge;
        int copyAge;
        bool replaced;
    } cases[] = {
        {"copyNewer", 3600, 60, false},
        {"sameTime", 3600, 3600, false},
        {"copyOlder", 60, 3600, true},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty destination so no digest from the previous case is
        // present.
        QDir(destination).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(destination));
        writeSource(QStringLiteral("auth.json"), "from user");
        write(destination + QStringLiteral("/auth.json"), "already there");
        age(source + QStringLiteral("/auth.json"), c.sourceAge);
        age(destination + QStringLiteral("/auth.json"), c.copyAge);

        ASSERT_TRUE(seed({QStringLiteral("auth.json")})) << c.name;
        EXPECT_EQ(copy(QStringLiteral("auth.json")), c.replaced ? QByteArray("from user") : QByteArray("already there"))
            << c.name;
        EXPECT_EQ(digests().value(QStringLiteral("auth.json")).toString(), sha256("from user")) << c.name;
    }
}

TEST_F(Seeding, ReplacesALinkWithARegularFileAndLeavesItsTargetAlone)
{
    const QString target = m_dir.path() + QStringLiteral("/elsewhere.json");
    write(target, "link target");
    writeSource(QStringLiteral("auth.json"), "from user");
    ASSERT_TRUE(seed({QStringLiteral("auth.json")}));

    // One link to an existing file and one dangling link; in both cases the seed must leave a
    // regular 0600 file where the link was.
    for (const QString& linkTo : {target, m_dir.path() + QStringLiteral("/nowhere")}) {
        const QString copyPath = destination + QStringLiteral("/auth.json");
        QFile::remove(copyPath);
        ASSERT_TRUE(QFile::link(linkTo, copyPath));
        ASSERT_TRUE(seed({QStringLiteral("auth.json")}));
        EXPECT_FALSE(QFileInfo(copyPath).isSymLink());
        EXPECT_EQ(copy(QStringLiteral("auth.json")), QByteArray("from user"));
        EXPECT_EQ(permissions(copyPath), 0600u);
    }
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("link target"));
}

// A run may replace anything below the harness folder with a link to the user's own files; the
// app seeding the home afterwards must never write through it.
TEST_F(Seeding, NeverWritesThroughALinkPlantedBelowTheHarnessFolder)
{
    // Each case plants one link below the harness folder and seeds the named home; the link's
    // position decides whether the home path itself is compromised.
    const struct {
        const char* name;
        const char* linkAt;   // relative to the harness folder
        const char* home;     // the home seeded
        bool seeds;           // false: seeding fails, and nothing is written anywhere
    } cases[] = {
        {"homeIsALink", "tool", "tool", false},
        {"folderOnTheWayIsALink", "data", "data/tool", false},
        {"digestsFileIsALink", "tool/.pindrel-source-digests.json", "tool", true},
        {"copyIsALink", "tool/auth.json", "tool", true},
    };
    writeSource(QStringLiteral("auth.json"), "credentials");
    for (const auto& c : cases) {
        // The user's folder the link leads to, with a file of the user's in it.
        const QString victim = m_dir.path() + QStringLiteral("/user/victim-") + QLatin1String(c.name);
        ASSERT_TRUE(QDir().mkpath(victim));
        write(victim + QStringLiteral("/own.txt"), "own");
        // Clears the previous case's link so each case sees only its own.
        QDir(harnessFolder).removeRecursively();
        const QString link = harnessFolder + QLatin1Char('/') + QLatin1String(c.linkAt);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(link).absolutePath()));
        // A linkAt containing a dot names a file, so the link points at own.txt; otherwise it
        // points at the victim folder. For example, "tool/auth.json" links to victim/own.txt, and
        // "data" links to the victim folder.
        const QString target = QString(c.linkAt).contains(QLatin1Char('.')) ? victim + QStringLiteral("/own.txt") : victim;
        ASSERT_TRUE(QFile::link(target, link)) << c.name;

        auto result = seedNativeConfiguration(source, harnessFolder, QLatin1String(c.home), {QStringLiteral("auth.json")});
        EXPECT_EQ(result.has_value(), c.seeds) << c.name;
        if (!result) {
            // A home reached through a link fails with a message naming the full home path,
            // harnessFolder/home.
            EXPECT_EQ(errorMessage(result.error()),
                      QStringLiteral("Could not create the folder \"%1/%2\": a symbolic link is in its place or on the way to it")
                          .arg(harnessFolder, QLatin1String(c.home)))
                << c.name;
        } else {
            EXPECT_FALSE(QFileInfo(link).isSymLink()) << c.name << ": the link itself is replaced";
        }
        // Whatever the outcome, the victim folder still holds only own.txt with its original
        // content, so nothing was written through the link.
        EXPECT_EQ(QDir(victim).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("own.txt")})
            << c.name;
        QFile own(victim + QStringLiteral("/own.txt"));
        ASSERT_TRUE(own.open(QIODevice::ReadOnly));
        EXPECT_EQ(own.readAll(), QByteArray("own")) << c.name;
    }
}

// Only a name whose source vanished and which has a recorded digest loses its copy and its entry;
// notes.json has no source and no digest and stays untouched.
TEST_F(Seeding, RemovesTheCopyOfADeletedSourceOnly)
{
    writeSource(QStringLiteral("auth.json"), "a");
    writeSource(QStringLiteral("models.json"), "m");
    ASSERT_TRUE(seed({QStringLiteral("auth.json"), QStringLiteral("models.json")}));
    write(destination + QStringLiteral("/notes.json"), "never seeded");

    QFile::remove(source + QStringLiteral("/auth.json"));
    ASSERT_TRUE(seed({QStringLiteral("auth.json"), QStringLiteral("models.json"), QStringLiteral("notes.json")}));

    EXPECT_FALSE(QFileInfo::exists(destination + QStringLiteral("/auth.json")));
    EXPECT_EQ(copy(QStringLiteral("models.json")), QByteArray("m"));
    EXPECT_EQ(copy(QStringLiteral("notes.json")), QByteArray("never seeded"));
    EXPECT_EQ(digests().keys(), QStringList{QStringLiteral("models.json")});
}

// Before each seed the digests file is overwritten with the case's text. Unknown names survive a
// well-formed file, while a file that is not JSON, not an object, or holds a non-text value is
// discarded whole, so old.json is lost in the last case too.
TEST_F(Seeding, KeepsEntriesOfOtherNamesAndRepairsAMalformedDigestsFile)
{
    ASSERT_TRUE(QDir().mkpath(destination));
    writeSource(QStringLiteral("auth.json"), "a");
    const struct {
        const char* name;
        QByteArray digestsFile;
        QJsonObject expected;
    } cases[] = {
        {"otherEntryKept", R"({"old.json":"abc"})",
         QJsonObject{{QStringLiteral("old.json"), QStringLiteral("abc")}, {QStringLiteral("auth.json"), sha256("a")}}},
        {"notJson", "{not json", QJsonObject{{QStringLiteral("auth.json"), sha256("a")}}},
        {"notAnObject", "[1,2]", QJsonObject{{QStringLiteral("auth.json"), sha256("a")}}},
        {"valueNotText", R"({"old.json":"abc","auth.json":5})", QJsonObject{{QStringLiteral("auth.json"), sha256("a")}}},
    };
    for (const auto& c : cases) {
        write(digestsPath(), c.digestsFile);
        ASSERT_TRUE(seed({QStringLiteral("auth.json")})) << c.name;
        EXPECT_EQ(digests(), c.expected) << c.name;
        EXPECT_EQ(permissions(digestsPath()), 0600u) << c.name;
    }
}

// A folder where the copy should go makes the write fail with a fixed launchFailed runner error.
// The destination keeps only its two entries, so no temporary file is left, and the digests stay
// as they were.
TEST_F(Seeding, AFolderInTheWayFailsTheRunAndLeavesNoTemporaryFile)
{
    writeSource(QStringLiteral("auth.json"), "a");
    ASSERT_TRUE(seed({QStringLiteral("auth.json")}));
    const QJsonObject before = digests();
    // The user changes the file while a folder has taken the copy's place.
    ASSERT_TRUE(QFile::remove(destination + QStringLiteral("/auth.json")));
    ASSERT_TRUE(QDir().mkpath(destination + QStringLiteral("/auth.json/inside")));
    writeSource(QStringLiteral("auth.json"), "b");

    auto result = seed({QStringLiteral("auth.json")});
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(std::holds_alternative<HarnessRunnerError>(result.error()));
    EXPECT_EQ(std::get<HarnessRunnerError>(result.error()),
              HarnessRunnerError::launchFailed(QStringLiteral("Could not update native configuration.")));
    EXPECT_EQ(errorMessage(result.error()), QStringLiteral("Harness launch failed: Could not update native configuration."));
    EXPECT_EQ(QDir(destination).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral(".pindrel-source-digests.json"), QStringLiteral("auth.json")}));
    EXPECT_EQ(digests(), before);
}

// A folder in a source's place fails the seed with a SystemError naming that path; z.json, listed
// after it, is not copied, and the digests stay unchanged.
TEST_F(Seeding, AnUnreadableSourceFailsAndKeepsTheDigestsFile)
{
    writeSource(QStringLiteral("auth.json"), "a");
    ASSERT_TRUE(seed({QStringLiteral("auth.json")}));
    const QJsonObject before = digests();

    // A folder where the file should be cannot be read as a file (unlike a mode, this also holds for root).
    QFile::remove(source + QStringLiteral("/auth.json"));
    ASSERT_TRUE(QDir().mkpath(source + QStringLiteral("/auth.json")));
    writeSource(QStringLiteral("z.json"), "z");

    auto result = seed({QStringLiteral("auth.json"), QStringLiteral("z.json")});
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(std::holds_alternative<SystemError>(result.error()));
    EXPECT_TRUE(errorMessage(result.error()).contains(source + QStringLiteral("/auth.json")))
        << errorMessage(result.error()).toStdString();
    EXPECT_EQ(digests(), before);
    EXPECT_FALSE(QFileInfo::exists(destination + QStringLiteral("/z.json")));
}

// Holding configurationLock on this thread blocks a seed on another: after 100 ms it has neither
// finished nor created the destination, and it completes once the lock is released. The flag is
// atomic because both threads touch it.
TEST_F(Seeding, SeedingsOfTheWholeProcessRunOneAfterTheOther)
{
    writeSource(QStringLiteral("auth.json"), "a");
    std::atomic<bool> done = false;
    std::unique_lock held(configurationLock());
    std::thread other([&] {
        EXPECT_TRUE(seed({QStringLiteral("auth.json")}));
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    EXPECT_FALSE(QFileInfo::exists(destination));
    held.unlock();
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(copy(QStringLiteral("auth.json")), QByteArray("a"));
}

// When executableOverride returns a path, seedConfiguration succeeds without creating anything; a
// default builder seeds as usual.
TEST_F(Seeding, IsSkippedWithAnExecutableOverride)
{
    writeSource(QStringLiteral("auth.json"), "a");
    HarnessProcessBuilder::Options options;
    options.executableOverride = [](HarnessKind) { return std::optional<QString>(QStringLiteral("/bin/true")); };
    ASSERT_TRUE(HarnessProcessBuilder(options).seedConfiguration(source, harnessFolder, QStringLiteral("tool"),
                                                                 {QStringLiteral("auth.json")}));
    EXPECT_FALSE(QFileInfo::exists(destination));

    ASSERT_TRUE(HarnessProcessBuilder().seedConfiguration(source, harnessFolder, QStringLiteral("tool"),
                                                          {QStringLiteral("auth.json")}));
    EXPECT_EQ(copy(QStringLiteral("auth.json")), QByteArray("a"));
}
