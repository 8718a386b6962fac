// The persisted store of agent sessions: "agent-sessions.json" as it is loaded and saved.

#include "companion/runtime/AgentSessionFixture.h"
#include "companion/runtime/CompanionRuntime.h"
#include "companion/runtime/RuntimeTestSupport.h"

#include <QFileInfo>

#include <sys/stat.h>

using namespace pindrel;
using test::AgentSessionFixture;

namespace {

// Adds raw store writing, and reading of permission bits and folder entries, to the fixture for
// checking the files the actor leaves behind.
class AgentSessionStore : public AgentSessionFixture {
protected:
    void writeStore(const QByteArray& bytes)
    {
        QFile file(storeFile());
        // An ASSERT in a void helper only returns from the helper, so a failed open leaves the
        // test running without the file.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    static mode_t mode(const QString& path)
    {
        struct stat info{};
        // lstat reads a symlink's own mode rather than its target's, and the mask keeps only the
        // permission bits. A missing path gives 0, which fails any comparison with 0600 or 0700.
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
    }
    QStringList storeFolderEntries() const
    {
        // Hidden is included so a leftover dot-file would also show up. Entries come sorted by
        // name.
        return QDir(m_supportPath).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    }
    // 2026-05-28T20:26:40Z, the fixture's calendar.
    QString asidePath() const { return storeFile() + ".unreadable-20260528T202640Z"; }
};

// A valid store with one session titled "Kept" and no messages.
const QByteArray oneSession = R"([{"id":"0b9a3c1e-2f6d-4e57-9a8b-7c6d5e4f3a21","title":"Kept","created":1780000000000,)"
                              R"("updated":1780000000000,"messages":[]}])";

} // namespace

TEST_F(AgentSessionStore, NoFileGivesAnEmptyStoreAndTheFirstSessionWritesAnOwnerOnlyArray)
{
    start();
    // Reading an empty store writes nothing, so the file does not exist yet.
    EXPECT_EQ(json(call("GET", "/opencode/session")), QJsonArray());
    EXPECT_FALSE(QFileInfo::exists(storeFile()));

    const QString id = createSession("First");
    QFile file(storeFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    ASSERT_TRUE(document.isArray());
    ASSERT_EQ(document.array().size(), 1);
    const QJsonObject stored = document.array().at(0).toObject();
    EXPECT_EQ(stored.value("id").toString(), id);
    EXPECT_EQ(stored.value("title").toString(), "First");
    EXPECT_EQ(stored.value("messages").toArray(), QJsonArray());
    // Milliseconds: 13 digits for a present-day date.
    EXPECT_EQ(stored.value("created").toInteger(), 1'780'000'000'123);
    EXPECT_EQ(stored.value("updated").toInteger(), 1'780'000'000'123);
    // Absent optional members are left out.
    EXPECT_FALSE(stored.contains("route"));
    EXPECT_FALSE(stored.contains("nativeSessionID"));
    // 0600 means read and write for the owner, and nothing for group or others.
    EXPECT_EQ(mode(storeFile()), 0600u);
    EXPECT_EQ(storeFolderEntries(), QStringList{"agent-sessions.json"}) << "no temporary file is left";
}

TEST_F(AgentSessionStore, AFileThatCannotBeUsedIsMovedAsideBeforeAnythingReplacesIt)
{
    struct Case {
        const char* name;
        QByteArray contents; // empty: a folder stands where the file should be
    };
    // In "a session without updated" the second entry is valid, yet one bad entry makes the whole
    // file unusable and none of it loads.
    const QList<Case> cases = {
        {"a JSON object", R"({"sessions":[]})"},
        {"not JSON", "[{\"id\":"},
        {"a session without updated", R"([{"id":"0b9a3c1e-2f6d-4e57-9a8b-7c6d5e4f3a21","title":"","created":1,"messages":[]},)"
                                      R"({"id":"1b9a3c1e-2f6d-4e57-9a8b-7c6d5e4f3a21","title":"","created":1,"updated":2,"messages":[]}])"},
        {"a route naming no harness", R"([{"id":"0b9a3c1e-2f6d-4e57-9a8b-7c6d5e4f3a21","title":"","created":1,"updated":2,)"
                                      R"("route":{"harness":"vim"},"messages":[]}])"},
        {"a time that is not a whole number", R"([{"id":"0b9a3c1e-2f6d-4e57-9a8b-7c6d5e4f3a21","title":"","created":1.5,"updated":2,"messages":[]}])"},
        {"a folder in its place", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh support folder, so an aside file or store left by the
        // previous case cannot satisfy its checks.
        QDir(m_supportPath).removeRecursively();
        QDir().mkpath(m_supportPath);
        if (c.contents.isEmpty())
            QDir().mkpath(storeFile() + "/inside");
        else
            writeStore(c.contents);

        start();
        EXPECT_EQ(json(call("GET", "/opencode/session")), QJsonArray()) << "the store starts empty";
        // The unusable file is kept under a name of its own, owner-only, before any save.
        ASSERT_TRUE(QFileInfo::exists(asidePath()));
        // A folder set aside keeps mode 0700, and a file keeps 0600.
        EXPECT_EQ(mode(asidePath()), c.contents.isEmpty() ? 0700u : 0600u);
        if (!c.contents.isEmpty()) {
            QFile aside(asidePath());
            ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
            EXPECT_EQ(aside.readAll(), c.contents);
        }
        // The first save writes a new file beside it.
        createSession();
        // The new store holds only the new session. Nothing of the unusable contents was merged
        // into it.
        EXPECT_EQ(sessionsOnDisk().size(), 1);
        EXPECT_TRUE(QFileInfo::exists(asidePath()));
    }
}

TEST_F(AgentSessionStore, AnEmptyArrayIsAnEmptyStoreAndIsNotMoved)
{
    writeStore("[]");
    start();
    EXPECT_EQ(json(call("GET", "/opencode/session")), QJsonArray());
    EXPECT_EQ(storeFolderEntries(), QStringList{"agent-sessions.json"});
}

TEST_F(AgentSessionStore, OptionalMembersReadAsAbsentWhetherMissingOrNullAndALaterDuplicateWins)
{
    // Two entries share an id. The later one, with the long title, null optional members, an
    // unknown member and two messages, is the one expected to load.
    writeStore(R"([{"id":"0b9a3c1e-2f6d-4e57-9a8b-7c6d5e4f3a21","title":"Older copy","created":1,"updated":1,"messages":[]},)"
               R"({"id":"0b9a3c1e-2f6d-4e57-9a8b-7c6d5e4f3a21","title":"A long title that was stored before any limit applied to titles at all, )"
               R"(and it goes on past one hundred and twenty characters","created":1780000000000,"updated":1780000000500,)"
               R"("route":null,"nativeSessionID":null,"unknownMember":{"kept":false},"messages":[)"
               R"({"id":"11111111-2222-4333-8444-555555555555","role":"user","created":1780000000100,"text":"hi","reasoning":"",)"
               R"("tools":[],"route":{"harness":"claude","modelID":null},"error":null},)"
               R"({"id":"21111111-2222-4333-8444-555555555555","role":"assistant","created":1780000000200,"text":"yo","reasoning":"r",)"
               R"("tools":[{"id":"t1","name":"Bash","arguments":"{}","status":"completed","output":null},)"
               R"({"id":"t2","name":"Read","arguments":"{\"path\":\"a\"}","status":"error"}]}]}])");
    start();
    const QList<CompanionAgentSession> sessions = m_agents->sessions();
    ASSERT_EQ(sessions.size(), 1);
    const CompanionAgentSession& session = sessions.first();
    EXPECT_TRUE(session.title.startsWith("A long title")) << "a stored title loads whole";
    EXPECT_GT(session.title.size(), 120);
    EXPECT_EQ(session.route, std::nullopt);
    EXPECT_EQ(session.nativeSessionID, std::nullopt);
    ASSERT_EQ(session.messages.size(), 2);
    // A route whose modelID is null still names its harness, and reads as that harness with no
    // model.
    EXPECT_EQ(session.messages[0].route, (MacHarnessRoute{HarnessKind::claude, std::nullopt}));
    EXPECT_EQ(session.messages[0].error, std::nullopt);
    EXPECT_EQ(session.messages[1].route, std::nullopt);
    ASSERT_EQ(session.messages[1].tools.size(), 2);
    EXPECT_EQ(session.messages[1].tools[0].output, std::nullopt);
    // Tool arguments stay the raw JSON text, unparsed.
    EXPECT_EQ(session.messages[1].tools[1].arguments, R"({"path":"a"})");

    // Written back, absent members are left out, and the records read back equal.
    ASSERT_EQ(call("PATCH", "/opencode/session/" + session.id, QJsonObject{}).status, 200);
    QFile file(storeFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // Every null member came back absent, so no "null" may appear anywhere in the written text.
    EXPECT_FALSE(text.contains("null")) << text.toStdString();
    EXPECT_FALSE(text.contains("unknownMember"));
    EXPECT_EQ(sessionsOnDisk(), sessions);
}

TEST_F(AgentSessionStore, TheSupportFolderIsMadeAgainWhenItWasRemoved)
{
    start();
    // The folder is removed after start(), so the save must make it again and still give the file
    // mode 0600.
    ASSERT_TRUE(QDir(m_supportPath).removeRecursively());
    const QString id = createSession();
    ASSERT_TRUE(sessionOnDisk(id).has_value());
    EXPECT_EQ(mode(storeFile()), 0600u);
}

TEST_F(AgentSessionStore, AFailedSaveAnswersInvalidRequestButKeepsTheChangeForTheNextSave)
{
    // A file where the support folder should be: no save can succeed (even for root).
    m_supportPath = m_support.filePath("support");
    QFile blocker(m_supportPath);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    start();

    const CompanionHTTPResponse created = call("POST", "/opencode/session", QJsonObject{{"title", "Unsaved"}});
    // The failed save turns the whole creation into 400 invalid_request, with the compact body
    // shown.
    EXPECT_EQ(created.status, 400);
    EXPECT_EQ(created.body, R"({"error":"invalid_request"})");
    const QJsonArray listed = json(call("GET", "/opencode/session")).toArray();
    ASSERT_EQ(listed.size(), 1) << "the session stays in memory";
    const QString unsaved = listed.at(0).toObject().value("id").toString();

    // Removing the blocker lets the next save make the folder and write every session still in
    // memory.
    ASSERT_TRUE(QFile::remove(m_supportPath));
    const QString saved = createSession("Saved");
    EXPECT_TRUE(sessionOnDisk(unsaved).has_value()) << "the next successful save carries the earlier change";
    EXPECT_TRUE(sessionOnDisk(saved).has_value());
}

TEST_F(AgentSessionStore, TheRuntimeKeepsItsAgentSessionsInItsSupportFolderAndRunsThemOnItsRunner)
{
    writeStore(oneSession);
    // The store is written before CompanionRuntime is built, so its agent runtime loads the "Kept"
    // session at construction.
    CompanionRuntime::Options options;
    options.supportFolder = m_supportPath;
    options.workspaceFolder = workspaceFolder();
    options.runner = makeRunner();
    options.apiKeyStore = test::unusedKeyStore();
    const CompanionRuntime runtime(options);
    CompanionAgentRuntime& agents = runtime.agents();
    EXPECT_EQ(agents.storeFile(), storeFile());
    ASSERT_EQ(agents.sessions().size(), 1);
    EXPECT_EQ(agents.sessions().first().title, "Kept");

    const QString id = agents.sessions().first().id;
    const QString path = "/opencode/session/" + id + "/message";
    const CompanionHTTPResponse answer =
        agents.handle({"POST", path, {}, QJsonDocument(promptBody("hello")).toJson(QJsonDocument::Compact)}, path);
    EXPECT_EQ(answer.status, 200) << answer.body.toStdString();
    // A non-empty argument file in that session's chat folder shows the harness ran for this turn.
    EXPECT_FALSE(harnessArguments(id).isEmpty()) << "the turn ran on the runtime's runner, in the workspace's chat folder";
}
