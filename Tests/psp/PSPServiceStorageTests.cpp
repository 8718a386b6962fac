// Loading, repairing and saving "psp/state.json".
#include "PSPServiceFixture.h"

#include <QDirIterator>

using namespace pindrel;
using test::PSPServiceFixture;

namespace {

// Tests loading, repairing and saving the service's state file.
class PSPServiceStorage : public PSPServiceFixture {
protected:
    QStringList asideFiles() const
    {
        // Lists the copies of an unreadable state file that were moved aside, hidden ones
        // included.
        return QDir(m_supportPath + "/psp").entryList({"state.json.unreadable-*"}, QDir::Files | QDir::Hidden);
    }
    // A stick request with a fixed default id, used to check whether the service still accepts
    // prompts.
    PSPUSBExchange::Request usbRequest(const QString& id = "0123456789abcdef0123456789abcdef") const
    {
        return PSPUSBExchange::Request{1, id, "PSP Go", "make a snake game"};
    }
};

} // namespace

TEST_F(PSPServiceStorage, FirstStartWritesAnEmptyOwnerOnlyState)
{
    auto service = makeService();
    EXPECT_TRUE(service->storageHealthy());
    // On a first start the service creates the folder as 0700 and the file as 0600.
    EXPECT_EQ(modeOf(m_supportPath + "/psp"), 0700);
    EXPECT_EQ(modeOf(stateFile()), 0600);
    EXPECT_EQ(stateOnDisk(), PSPState{});
    // The change counter stays at zero, so building the service reports no change.
    EXPECT_EQ(m_changes->load(), 0) << "construction reports no change";
    EXPECT_TRUE(QDir(m_supportPath + "/psp").entryList(QDir::Files | QDir::Hidden).contains("state.json"));
    // Exactly one file is left, so any temporary file used for the save is gone.
    EXPECT_EQ(QDir(m_supportPath + "/psp").entryList(QDir::Files | QDir::Hidden).size(), 1) << "no temporary file is left";
}

TEST_F(PSPServiceStorage, AnExistingFolderKeepsItsModeAndEverySaveMakesTheFileOwnerOnly)
{
    // A folder that already exists keeps its 0750 mode, but the 0644 file is saved back as 0600.
    QDir().mkpath(m_supportPath + "/psp");
    ::chmod(QFile::encodeName(m_supportPath + "/psp").constData(), 0750);
    writeState(PSPState{});
    ::chmod(QFile::encodeName(stateFile()).constData(), 0644);
    auto service = makeService();
    EXPECT_EQ(modeOf(m_supportPath + "/psp"), 0750);
    EXPECT_EQ(modeOf(stateFile()), 0600);
}

TEST_F(PSPServiceStorage, AnUnreadableFileIsMovedAsideAndTheServiceStartsAfresh)
{
    struct Case {
        const char* name;
        QByteArray contents;
    };
    // Empty, truncated JSON, a missing "creations" key and null events are each treated as
    // unreadable.
    const QList<Case> cases = {
        {"empty", QByteArray()},
        {"not JSON", QByteArray("{\"devices\": {")},
        {"no creations", QByteArray(R"({"devices":{},"conversations":{},"runs":{}})")},
        {"null events", QByteArray(R"({"devices":{},"conversations":{},"creations":{},"runs":{"r":{"id":"r","conversation":"c",
            "owner":"o","requestID":"q","prompt":"p","state":"completed","cancelRequested":false,"events":null,"lastSeq":0,"output":""}}})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is cleared for each case, so exactly one aside copy is expected.
        QDir(m_supportPath + "/psp").removeRecursively();
        writeStateBytes(c.contents);
        auto service = makeService();
        EXPECT_TRUE(service->storageHealthy());
        const QStringList aside = asideFiles();
        ASSERT_EQ(aside.size(), 1);
        // Every case expects the same timestamp suffix, so the time comes from the fixture's
        // clock.
        EXPECT_EQ(aside.first(), "state.json.unreadable-20240501T120000Z");
        const QString asidePath = m_supportPath + "/psp/" + aside.first();
        EXPECT_EQ(modeOf(asidePath), 0600);
        QFile kept(asidePath);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), c.contents) << "what the file held is kept as it was";
        EXPECT_EQ(stateOnDisk(), PSPState{}) << "a fresh state is saved in its place";
        EXPECT_TRUE(service->submitUSB(usbRequest(), "claude").has_value()) << "and the service works";
    }
}

TEST_F(PSPServiceStorage, AFileThatCannotBeMovedAsideLeavesStorageUnhealthyAndUntouched)
{
    writeStateBytes(QByteArray());
    // Every name it could be moved to is taken.
    QFile(m_supportPath + "/psp/state.json.unreadable-20240501T120000Z").open(QIODevice::WriteOnly);
    // With the bare name and suffixes 1 to 99 all taken, no name is left to move the file to.
    for (int i = 1; i < 100; ++i)
        QFile(m_supportPath + QString("/psp/state.json.unreadable-20240501T120000Z-%1").arg(i)).open(QIODevice::WriteOnly);
    auto service = makeService();
    // Unhealthy storage refuses prompts, and even stop does not write the file.
    EXPECT_FALSE(service->storageHealthy());
    EXPECT_FALSE(service->submitUSB(usbRequest(), "claude").has_value());
    service->stop();
    EXPECT_EQ(QFileInfo(stateFile()).size(), 0) << "the file is never written";
    EXPECT_TRUE(QFileInfo::exists(stateFile()));
}

TEST_F(PSPServiceStorage, APspFolderThatIsAFileFailsEverySaveButStorageStaysHealthy)
{
    // A plain file named psp means every save fails, yet loading still counts as healthy.
    QFile(m_supportPath + "/psp").open(QIODevice::WriteOnly);
    auto service = makeService();
    EXPECT_TRUE(service->storageHealthy());
    EXPECT_FALSE(service->submitUSB(usbRequest(), "claude").has_value()) << "a failed save takes the prompt back";
    EXPECT_TRUE(service->snapshot().runs.isEmpty());
    // The refused prompt leaves no run behind and reports no change.
    EXPECT_EQ(m_changes->load(), 0);
}

TEST_F(PSPServiceStorage, LiveRunsAreInterruptedAtStartAndTheFileShowsIt)
{
    PSPState state;
    state.conversations.insert("c1", conversation("c1", "d1"));
    state.conversations.insert("c2", conversation("c2", "d1"));
    state.conversations.insert("c3", conversation("c3", "d1"));
    state.conversations["c1"].activeRun = "r1";
    state.conversations["c2"].activeRun = "r2";
    state.conversations["c1"].nativeID = "session-1";
    PSPRun running = run("r1", "c1", "d1", "running");
    // The cancel request must survive the interruption unchanged.
    running.cancelRequested = true;
    running.output = "half an answer";
    running.lastSeq = 5;
    running.events = {PSPEvent{5, "text", "half"}};
    PSPRun waiting = run("r2", "c2", "d1", "waiting_approval");
    waiting.lastSeq = 1;
    waiting.events = {PSPEvent{1, "phase", "Waiting for approval on the Mac"}};
    PSPRun completed = run("r3", "c3", "d1", "completed");
    completed.output = "the answer";
    completed.lastSeq = 2;
    completed.events = {PSPEvent{1, "phase", "x"}, PSPEvent{2, "phase", "Completed"}};
    // A run whose conversation does not exist must still be interrupted.
    PSPRun orphan = run("r4", "missing", "d1", "running");
    // 256 events kept, numbered up to 300.
    PSPRun full = run("r5", "c3", "d1", "running");
    // Events 45 to 300 make 256 entries.
    for (int seq = 45; seq <= 300; ++seq)
        full.events.append(PSPEvent{seq, "text", "t"});
    full.lastSeq = 300;
    for (const PSPRun& r : {running, waiting, completed, orphan, full})
        state.runs.insert(r.id, r);
    writeState(state);

    auto service = makeService();
    // The in-memory snapshot and the saved file must agree on every check.
    for (const PSPState& after : {service->snapshot(), stateOnDisk()}) {
        const QString restarted = "Companion restarted. This operation was not replayed.";
        EXPECT_EQ(after.runs["r1"].state, "interrupted");
        // The interruption takes the next number: lastSeq 5 gives 6, and lastSeq 1 gives 2.
        EXPECT_EQ(after.runs["r1"].events.last(), (PSPEvent{6, "error", restarted}));
        EXPECT_TRUE(after.runs["r1"].cancelRequested) << "the cancel request is kept";
        EXPECT_EQ(after.runs["r1"].output, "half an answer");
        EXPECT_EQ(after.runs["r2"].state, "interrupted");
        EXPECT_EQ(after.runs["r2"].events.last(), (PSPEvent{2, "error", restarted}));
        // Interrupted runs are detached from their conversations, while the session id stays.
        EXPECT_FALSE(after.conversations["c1"].activeRun.has_value());
        EXPECT_FALSE(after.conversations["c2"].activeRun.has_value());
        EXPECT_EQ(after.conversations["c1"].nativeID, QString("session-1"));
        EXPECT_EQ(after.runs["r3"], completed) << "a finished run is left as it was";
        EXPECT_EQ(after.runs["r4"].state, "interrupted");
        EXPECT_FALSE(after.conversations.contains("missing")) << "no conversation is made up";
        // Adding event 301 drops event 45, so 256 events remain (46 to 301) and lastSeq follows.
        EXPECT_EQ(after.runs["r5"].events.size(), 256);
        EXPECT_EQ(after.runs["r5"].events.first().seq, 46);
        EXPECT_EQ(after.runs["r5"].events.last().seq, 301);
        EXPECT_EQ(after.runs["r5"].lastSeq, 301);
    }
}

TEST_F(PSPServiceStorage, ARestartKeepsEverythingButPairingsAndCutsWhatNobodyReads)
{
    PSPState state;
    state.devices.insert("d1", device("d1", "Old PSP", PSPDate{10})); // long expired, still kept
    PSPConversation talk = conversation("c1", "d1");
    // Twenty messages alternating user and assistant, "message 0" to "message 19".
    for (int i = 0; i < 20; ++i)
        talk.messages.append(PSPMessage{i % 2 ? "assistant" : "user", QString("message %1").arg(i)});
    state.conversations.insert("c1", talk);
    PSPRun finished = run("r1", "c1", "d1", "completed");
    // 10,000 x characters followed by the 7-character "the end".
    finished.output = QString(10'000, 'x') + "the end";
    state.runs.insert("r1", finished);
    state.creations.insert("d1:abcdefghijklmnop", "c1");
    writeState(state);

    auto service = makeService();
    const PSPState after = service->snapshot();
    EXPECT_EQ(after.devices, state.devices);
    EXPECT_EQ(after.creations, state.creations);
    // Messages 8 to 19 are kept: the last 12.
    ASSERT_EQ(after.conversations["c1"].messages.size(), 12) << "only what the next transcript reads";
    EXPECT_EQ(after.conversations["c1"].messages.first().text, "message 8");
    // Output is cut to its last 2048 characters: 2041 x characters and then "the end".
    EXPECT_EQ(after.runs["r1"].output, QString(2048 - 7, 'x') + "the end") << "a finished run keeps the end its poll shows";
    // The trimmed state is saved straight back.
    EXPECT_EQ(stateOnDisk(), after);
}
