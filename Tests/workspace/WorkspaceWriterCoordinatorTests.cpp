/*
 * Tests how the workspace writer coordinator decides whether a local run may start and whether
 * remote protocol access is blocked, and also checks the folder layout. Each fixture makes a
 * temporary support folder, creates the startup folders and registers the apps folder with its
 * lease state file. It uses a manual wall clock fixed at kNow, so lease expiry can be checked to
 * the millisecond. beginLocalRun yields either a WriterError with a code or an optional key, which
 * is empty when the workspace is unregistered. Only endLocalRun with that key and the same owner
 * frees the slot, and withProtocolAccess tells its callback whether a local run holds the slot.
 */
#include "workspace/WorkspaceLayout.h"
#include "workspace/WorkspaceWriterCoordinator.h"

#include "support/FolderFixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace pindrel;
using namespace pindrel::test;
using Code = WorkspaceWriterCoordinator::WriterError::Code;

namespace {

// Lease files below write expiresAt in this same unit, so kNow + 1 is one millisecond later and
// kNow - 60000 is one minute earlier.
constexpr double kNow = 1'750'000'000'000.0; // milliseconds since 1970

WallClock::TimePoint at(double milliseconds)
{
    // Rounds to the nearest clock tick instead of truncating, so fractional offsets such as kNow +
    // 0.25 give a defined time point.
    return WallClock::TimePoint(std::chrono::round<WallClock::Duration>(std::chrono::duration<double, std::milli>(milliseconds)));
}

class CoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        layout.createStartupFolders();
        // Registration ties the apps folder to its state file; without it beginLocalRun admits
        // every run without a key, as the unregistered test shows.
        coordinator.registerWorkspace(layout.appsFolder(), layout.leaseStateFile());
    }

    void writeState(const QByteArray& json) { writeFile(layout.leaseStateFile(), json); }

    // Declaration order matters: dir must be built before layout, which reads dir.path() while it
    // is initialised.
    QTemporaryDir dir;
    WorkspaceLayout layout{dir.path()};
    // This clock is never advanced here; the expiry test builds its own coordinator so that it can
    // hold the clock.
    WorkspaceWriterCoordinator coordinator{std::make_shared<ManualWallClock>(at(kNow))};
    const QUuid first = QUuid::createUuid();
    const QUuid second = QUuid::createUuid();
};

// One workspace "w1" with a numeric expiresAt printed with three decimals, so sub-millisecond
// offsets survive: kNow + 0.25 is written with a ".250" fraction.
QByteArray leaseExpiringAt(double expiresAt)
{
    return QByteArrayLiteral(R"({"workspaces":{"w1":{"lease":{"expiresAt":)") + QByteArray::number(expiresAt, 'f', 3)
        + QByteArrayLiteral("}}}}");
}

} // namespace

TEST(WorkspaceWriterCoordinator, MessagesAreTheFixedTexts)
{
    using WriterError = WorkspaceWriterCoordinator::WriterError;
    EXPECT_EQ((WriterError::busy().message()),
              QStringLiteral("Workspace is being changed by another writer. Retry when that run or edit finishes."));
    EXPECT_EQ((WriterError::unavailable().message()),
              QStringLiteral("Workspace ownership state is unavailable."));
}

TEST(WorkspaceWriterCoordinator, UnregisteredWorkspaceRunsWithoutALease)
{
    QTemporaryDir dir;
    WorkspaceLayout layout(dir.path());
    layout.createStartupFolders();
    WorkspaceWriterCoordinator coordinator;
    const QUuid owner = QUuid::createUuid();
    for (int i = 0; i < 2; ++i) {
        // Without registration the key is empty, so nothing holds a slot and both iterations are
        // admitted.
        const auto key = coordinator.beginLocalRun(layout.workspaceFolder(), owner);
        ASSERT_TRUE(key.has_value());
        EXPECT_FALSE(key->has_value()) << "nothing is recorded, so a second run is admitted too";
    }
    // An empty key is accepted and changes nothing.
    coordinator.endLocalRun(std::nullopt, owner);
    coordinator.withProtocolAccess(layout.appsFolder(), [](bool blocked) { EXPECT_FALSE(blocked); });
}

TEST_F(CoordinatorTest, OneLocalRunAtATimeAndOnlyItsOwnerEndsIt)
{
    const auto key = coordinator.beginLocalRun(layout.workspaceFolder(), first);
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(key->has_value());
    // The caller passes the workspace folder, yet the key equals the one derived from the
    // registered apps folder.
    EXPECT_EQ(**key, WorkspaceWriterCoordinator::workspaceKey(layout.appsFolder()));

    // Another chat, and the same owner again, are both refused while the slot is held.
    for (const QUuid& owner : {second, first}) {
        const auto refused = coordinator.beginLocalRun(layout.workspaceFolder(), owner);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, Code::busy);
    }

    // A mismatched owner cannot free the slot, so the next begin is still refused and protocol
    // access still reports blocked.
    coordinator.endLocalRun(*key, second); // not the holder: no effect
    EXPECT_FALSE(coordinator.beginLocalRun(layout.workspaceFolder(), second).has_value());
    coordinator.withProtocolAccess(layout.appsFolder(), [](bool blocked) { EXPECT_TRUE(blocked); });

    // Once the true owner ends the run, remote access is unblocked and another owner is admitted
    // with a key.
    coordinator.endLocalRun(*key, first);
    coordinator.withProtocolAccess(layout.appsFolder(), [](bool blocked) { EXPECT_FALSE(blocked); });
    const auto next = coordinator.beginLocalRun(layout.workspaceFolder(), second);
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(next->has_value());
}

TEST_F(CoordinatorTest, LeaseStateFileDecidesAdmission)
{
    // taken means admitted with a key; the other three name the expected error code.
    enum Outcome { taken, busy, unavailable, malformed };
    // State file contents and their expected outcomes: shapes that cannot hold a lease count as
    // unavailable, while missing or non-numeric leases count as free.
    const struct {
        const char* name;
        QByteArray state;
        Outcome outcome;
    } cases[] = {
        {"empty object", "{}", unavailable},
        {"top-level array", "[]", unavailable},
        {"workspaces is an array", R"({"workspaces":[]})", unavailable},
        {"workspaces is a string", R"({"workspaces":"x"})", unavailable},
        {"a workspace that is a number", R"({"workspaces":{"a":{},"b":3}})", unavailable},
        {"no workspaces", R"({"workspaces":{}})", taken},
        {"entry without lease", R"({"workspaces":{"a":{"name":"x"}}})", taken},
        {"lease that is not an object", R"({"workspaces":{"a":{"lease":5}}})", taken},
        {"lease without expiresAt", R"({"workspaces":{"a":{"lease":{"holder":"web"}}}})", taken},
        {"expiresAt as text", R"({"workspaces":{"a":{"lease":{"expiresAt":"99999999999999"}}}})", taken},
        {"one millisecond ahead", leaseExpiringAt(kNow + 1), busy},
        {"a fraction of a millisecond ahead", leaseExpiringAt(kNow + 0.25), busy},
        {"exactly now", leaseExpiringAt(kNow), taken},
        {"in the past", leaseExpiringAt(kNow - 60000), taken},
        {"one live lease among expired ones",
         R"({"workspaces":{"a":{"lease":{"expiresAt":1}},"b":{"lease":{"expiresAt":1750000000001}},"c":{}}})", busy},
        {"other keys are ignored", R"({"version":3,"workspaces":{"a":{"lease":{"expiresAt":1,"x":[]}}},"z":null})", taken},
        {"empty file", "", malformed},
        {"torn write", R"({"workspaces":{"a":{"lease":{"expiresAt":17500)", malformed},
        {"top-level number", "42", malformed},
        {"not JSON", "lease=1", malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the state file before the attempt.
        writeState(c.state);
        const auto result = coordinator.beginLocalRun(layout.workspaceFolder(), first);
        // Boundary example: a lease is live only when expiresAt is later than the clock, so kNow +
        // 0.25 is busy but exactly kNow is taken.
        if (c.outcome == taken) {
            ASSERT_TRUE(result.has_value()) << result.error().message().toStdString();
            EXPECT_TRUE(result->has_value());
            // Frees the slot so that the next case starts with nothing held.
            coordinator.endLocalRun(*result, first);
            continue;
        }
        ASSERT_FALSE(result.has_value());
        switch (c.outcome) {
        case busy:
            EXPECT_EQ(result.error().code, Code::busy);
            break;
        case unavailable:
            EXPECT_EQ(result.error().code, Code::unavailable);
            break;
        default:
            EXPECT_EQ(result.error().code, Code::stateFileMalformed);
            // Only the malformed case checks for a non-empty message.
            EXPECT_FALSE(result.error().message().isEmpty());
            break;
        }
        // A refusal records nothing.
        coordinator.withProtocolAccess(layout.appsFolder(), [](bool blocked) { EXPECT_FALSE(blocked); });
    }
}

TEST_F(CoordinatorTest, ExpiryIsMeasuredOnTheInjectedWallClock)
{
    auto clock = std::make_shared<ManualWallClock>(at(kNow));
    WorkspaceWriterCoordinator clocked(clock);
    clocked.registerWorkspace(layout.appsFolder(), layout.leaseStateFile());
    // Lease is 30000 ms ahead, so the first attempt is refused as busy.
    writeState(leaseExpiringAt(kNow + 30000));
    EXPECT_FALSE(clocked.beginLocalRun(layout.workspaceFolder(), first).has_value());
    // Thirty seconds later the clock reaches exactly expiresAt, which counts as expired, as in the
    // "exactly now" case.
    clock->advance(std::chrono::seconds(30));
    EXPECT_TRUE(clocked.beginLocalRun(layout.workspaceFolder(), first).has_value());
}

TEST_F(CoordinatorTest, UnreadableStateFileIsReportedAndRecordsNothing)
{
    // Reading a directory fails with EISDIR, which must surface as stateFileUnreadable instead of
    // being treated as empty or malformed.
    QDir().mkpath(layout.leaseStateFile()); // a folder where the file should be
    const auto result = coordinator.beginLocalRun(layout.workspaceFolder(), first);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, Code::stateFileUnreadable);
    EXPECT_EQ(result.error().system.code, EISDIR);
    EXPECT_TRUE(result.error().message().contains(QStringLiteral("state.json")));
    // With the state file gone, admission succeeds, so a missing file counts as no lease.
    QDir(layout.leaseStateFile()).removeRecursively();
    EXPECT_TRUE(coordinator.beginLocalRun(layout.workspaceFolder(), first).has_value());
}

TEST_F(CoordinatorTest, EverySpellingOfTheWorkspaceReachesTheSameKey)
{
    const QString link = dir.filePath(QStringLiteral("linked-workspace"));
    // The symbolic link is one more path that must resolve to the same workspace.
    makeLink(layout.workspaceFolder(), link);
    // Each spelling reaches the workspace folder through dot segments, a parent hop, the link or a
    // detour through apps.
    const QString spellings[] = {
        layout.workspaceFolder() + QStringLiteral("/."),
        layout.workspaceFolder() + QStringLiteral("/../workspace"),
        link,
        layout.supportFolder() + QStringLiteral("/./workspace/apps/.."),
    };
    const auto held = coordinator.beginLocalRun(layout.workspaceFolder(), first);
    ASSERT_TRUE(held.has_value() && held->has_value());
    for (const QString& spelling : spellings) {
        SCOPED_TRACE(spelling.toStdString());
        const auto result = coordinator.beginLocalRun(spelling, second);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, Code::busy);
    }
    coordinator.endLocalRun(*held, first);
    const auto viaLink = coordinator.beginLocalRun(link, second);
    ASSERT_TRUE(viaLink.has_value() && viaLink->has_value());
    // Admission through the link yields the same key as the direct path.
    EXPECT_EQ(**viaLink, **held);
}

TEST_F(CoordinatorTest, ProtocolAccessPassesResultsAndErrorsOnAndFreesTheLock)
{
    // Unblocked, so the callback returns 2 and withProtocolAccess hands that value back.
    const auto value = coordinator.withProtocolAccess(layout.appsFolder(), [](bool blocked) { return blocked ? 1 : 2; });
    EXPECT_EQ(value, 2);
    // An exception thrown in the callback propagates out unchanged.
    EXPECT_THROW(coordinator.withProtocolAccess(layout.appsFolder(),
                                                [](bool) -> int { throw std::runtime_error("script failed"); }),
                 std::runtime_error);
    // The lock is free again: another thread gets through at once.
    bool admitted = false;
    // Runs on another thread so that the check does not rely on the lock allowing re-entry from
    // the same thread.
    std::thread other([&] { admitted = coordinator.beginLocalRun(layout.workspaceFolder(), first).has_value(); });
    other.join();
    EXPECT_TRUE(admitted);
}

TEST_F(CoordinatorTest, RemoteRequestHoldsOffLocalRunsForItsWholeLength)
{
    std::atomic<bool> bodyRunning{false};
    std::atomic<bool> release{false};
    std::atomic<bool> admittedDuringBody{false};
    std::atomic<bool> admitted{false};
    std::thread remote([&] {
        // The remote callback spins until released, holding protocol access the whole time.
        coordinator.withProtocolAccess(layout.appsFolder(), [&](bool) {
            bodyRunning = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Records whether the local thread had already been admitted before the remote body
            // finished.
            admittedDuringBody = admitted.load();
        });
    });
    // Waits until the body is running so that the local attempt surely starts while access is
    // held.
    while (!bodyRunning)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread local([&] { admitted = coordinator.beginLocalRun(layout.workspaceFolder(), first).has_value(); });
    // Gives the local thread 50 ms in which it would get through if it were not held off.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
    remote.join();
    local.join();
    EXPECT_FALSE(admittedDuringBody.load());
    // The local run waits for the remote request and is then admitted, rather than being refused
    // as busy.
    EXPECT_TRUE(admitted.load());
}

TEST(WorkspaceLayout, FoldersAndChatFolderNames)
{
    QTemporaryDir dir;
    WorkspaceLayout layout(dir.path() + QStringLiteral("/Pindrel"));
    const QUuid chat = QUuid::fromString(QStringLiteral("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
    // Chat folders use the lowercase UUID without braces.
    EXPECT_EQ(layout.chatFolder(chat), dir.path() + QStringLiteral("/Pindrel/workspace/sessions/6f9619ff-8b86-d011-b42d-00c04fc964ff"));
    EXPECT_EQ(layout.leaseStateFile(), dir.path() + QStringLiteral("/Pindrel/workspace-v1/state.json"));
    EXPECT_EQ(layout.harnessTemporaryFolder(), dir.path() + QStringLiteral("/Pindrel/harness/tmp"));

    layout.createStartupFolders();
    for (const QString& folder : {layout.appsFolder(), layout.assetsFolder(), layout.sessionsFolder(), layout.inputsFolder()})
        EXPECT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();
    // Startup creates the workspace folders but not the harness folder; only createLaunchFolders
    // makes it.
    EXPECT_FALSE(QFileInfo::exists(layout.harnessFolder()));

    ASSERT_TRUE(layout.createLaunchFolders(chat).has_value());
    EXPECT_TRUE(QFileInfo(layout.chatFolder(chat)).isDir());
    EXPECT_TRUE(QFileInfo(layout.harnessTemporaryFolder()).isDir());

    // A file where a folder belongs fails the launch with the system's error.
    QDir(layout.harnessFolder()).removeRecursively();
    // A plain file at the harness path makes folder creation fail.
    writeFile(layout.harnessFolder(), "x");
    const auto failed = layout.createLaunchFolders(chat);
    ASSERT_FALSE(failed.has_value());
    // The error names the path that could not be created.
    EXPECT_TRUE(failed.error().message().contains(layout.harnessFolder()));
}
