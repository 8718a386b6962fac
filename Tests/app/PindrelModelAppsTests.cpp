// Publishing the apps that runs leave behind, the chat's app link and inline preview, the app
// operations of the library, and what start-up does with them.
#include "ModelRunSupport.h"

#include "harness/HarnessCatalog.h"

#include <QUrl>

#include <future>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

using namespace pindrel;
using namespace pindrel::test;

namespace {

// A Codex turn that writes a page into its chat folder (its working folder) and answers.
QString codexWritesPage(const char* file, const char* title)
{
    // The page path is relative, so the write lands in whatever folder the harness starts the
    // script in. %1 appears twice and both uses get the same path. After writing, the script execs
    // cat on a recorded Codex output, so the model sees an ordinary completed turn.
    return QStringLiteral("mkdir -p \"$(dirname '%1')\"\nprintf '<!doctype html><html><title>%2</title><body></body></html>' > '%1'\n"
                          "exec cat '%3'")
        .arg(QLatin1String(file), QLatin1String(title), recordedOutput("codex/turn1.stdout.jsonl"));
}

// Holds the coordinator's lock from another thread, which keeps a publication from finishing.
class HeldWriterLock {
public:
    // The constructor returns only once the other thread is inside withWriterLock. So when a
    // test's scope opens with this object, the lock is already held and no publication can slip
    // through first.
    explicit HeldWriterLock(WorkspaceWriterCoordinator& coordinator)
    {
        // The thread reaches `held` only before set_value. The constructor waits for that, so
        // `held` is used while this frame still exists.
        std::promise<void> held;
        auto acquired = held.get_future();
        // The future is taken from m_release in the capture. This relies on m_release being
        // declared before m_thread, so it is constructed first.
        m_thread = std::thread([&coordinator, &held, release = m_release.get_future()]() mutable {
            coordinator.withWriterLock([&] {
                held.set_value();
                release.wait();
            });
        });
        acquired.wait();
    }
    // Leaving the scope gives the lock back and joins the thread. Any publication queued behind
    // the lock can then finish.
    ~HeldWriterLock() { release(); }
    void release()
    {
        // joinable is false after the first join, so a second release() is a no-op. Without the
        // check, set_value would be called twice and throw std::future_error.
        if (m_thread.joinable()) {
            m_release.set_value();
            m_thread.join();
        }
    }

private:
    std::promise<void> m_release;
    std::thread m_thread;
};

// Looks the id up in the model's current workspace app list. An id that is not listed counts as
// not runnable, just as a listed app whose isRunnable() is false does.
bool runnable(const PindrelModel& model, const char* appID)
{
    for (const WorkspaceAppDescriptor& app : model.workspaceApps()) {
        if (app.id == QLatin1String(appID))
            return app.isRunnable();
    }
    return false;
}

// A catalog that finds no harness and no Ollama server, so a refresh starts no process.
std::shared_ptr<HarnessCatalog> quietCatalog()
{
    // Every harness lookup answers "not found", so neither discovery nor the saved-selection rows
    // find a program to start.
    HarnessCatalog::Options options;
    options.executablePath = [](HarnessKind) { return std::optional<QString>(); };
    options.ollamaTagsURL = QUrl(QStringLiteral("http://127.0.0.1:9/api/tags"));
    return std::make_shared<HarnessCatalog>(options);
}

// A codex chat with a user prompt followed by one message of `lastRole`. The start-up test relies
// on the last role: assistant is republished, system is treated as a failed turn and left alone.
ChatSession finishedChat(const QString& title, ChatMessage::Role lastRole)
{
    ChatSession chat = ChatSession::make(Timestamp{1});
    chat.title = title;
    chat.harnessID = QStringLiteral("codex");
    chat.messages = {ChatMessage::make(ChatMessage::Role::user, QStringLiteral("make it"), Timestamp{2}),
                     ChatMessage::make(lastRole, QStringLiteral("answer"), Timestamp{3})};
    return chat;
}

} // namespace

using PindrelModelApps = ModelRunFixture;

TEST_F(PindrelModelApps, ASuccessfulRunLinksItsFirstAppAndOpensThePreviewOnScreen)
{
    // The first turn writes index.html with the title "Snake". Publication should turn it into the
    // chat's app.
    script(HarnessKind::codex, codexWritesPage("index.html", "Snake"));
    auto model = makeRunModel();
    model->selectAIModel(HarnessKind::codex, QString());
    const QUuid chatID = *model->selectedChatID();
    // The revision is recorded here so the test can show that publishing the app advances it.
    const int revision = model->workspaceRevision();
    sendAndWait(*model, QStringLiteral("snake please"));
    // The link is set by the publication after the run, not by sendAndWait, so the test polls for
    // it.
    ASSERT_TRUE(waitUntil([&] { return model->chat(chatID)->appID.has_value(); }));

    const ChatSession chat = *model->chat(chatID);
    const QString appID = *chat.appID;
    EXPECT_EQ(chat.messages.last().appIDs, QStringList{appID});
    EXPECT_EQ(chat.isPreviewExpanded, true);
    EXPECT_TRUE(model->isChatPreviewPresented());
    ASSERT_TRUE(model->activeChatApp().has_value());
    EXPECT_EQ(model->activeChatApp()->id, appID);
    EXPECT_GT(model->workspaceRevision(), revision);
    EXPECT_TRUE(QFileInfo(appsFolder() + "/" + appID + "/index.html").isFile());
    // The status keeps the harness's completion text; publishing adds nothing on success.
    EXPECT_EQ(model->statusText(), QStringLiteral("Codex completed")) << "success sets no text of its own";

    // A later run that leaves the app as it was opens nothing; one that changes it reopens the preview.
    model->setChatPreviewPresented(false);
    // This turn only replays recorded output and writes no file, so the published app stays as it
    // was.
    script(HarnessKind::codex, QStringLiteral("exec cat '%1'").arg(recordedOutput("codex/turn1.stdout.jsonl")));
    sendAndWait(*model, QStringLiteral("nothing to change"));
    // Publication is waited for, and then the answer's app list is polled with a five-second
    // limit. The expectations below report the result.
    model->waitForAppPublication();
    waitUntil([&] { return model->chat(chatID)->messages.last().appIDs.has_value(); }, std::chrono::seconds(5));
    EXPECT_EQ(model->chat(chatID)->messages.last().appIDs, QStringList{appID});
    // The flag stays at the false that setChatPreviewPresented(false) wrote, because an unchanged
    // app reopens nothing.
    EXPECT_EQ(model->chat(chatID)->isPreviewExpanded, false);

    // A new title changes the page's contents. The republished app therefore differs and the
    // preview flag goes back to true.
    script(HarnessKind::codex, codexWritesPage("index.html", "Snake 2"));
    sendAndWait(*model, QStringLiteral("change it"));
    ASSERT_TRUE(waitUntil([&] { return model->chat(chatID)->isPreviewExpanded == true; }));
    EXPECT_EQ(model->chat(chatID)->appID, appID) << "the link stays";
}

TEST_F(PindrelModelApps, OffScreenChatsAreLinkedWithoutOpeningThePreview)
{
    auto model = makeRunModel();
    model->selectAIModel(HarnessKind::ollama, QString());
    const struct {
        const char* what;
        // Each case moves the user off the chat whose run is still publishing, either to another
        // section or to a fresh chat.
        std::function<void(PindrelModel&)> away;
    } cases[] = {
        {"another section", [](PindrelModel& m) { m.setSelectedSection(PindrelSection::apps); }},
        {"another chat", [](PindrelModel& m) { m.newChat(); }},
    };
    for (const auto& c : cases) {
        // A fresh chat per case means each case starts with no link and no preview flag.
        model->newChat();
        const QUuid chatID = *model->selectedChatID();
        // Ollama runs without the sandbox and its working folder, so the script names the chat folder.
        script(HarnessKind::ollama, QStringLiteral("mkdir -p '%1'\nprintf '<html><title>x</title></html>' > '%1/index.html'\n"
                                                   "printf '%s\\n' '{\"message\":{\"content\":\"made\"},\"done\":true}'")
                                        .arg(chatFolder(chatID)));
        {
            // The publication cannot finish while the lock is held: the user moves on meanwhile.
            HeldWriterLock lock(coordinator);
            // sendAndWait returns while the publication is still blocked on the held lock. `away`
            // therefore runs first, and the closing brace then releases the lock.
            sendAndWait(*model, QStringLiteral("make"));
            c.away(*model);
        }
        ASSERT_TRUE(waitUntil([&] { return model->chat(chatID)->appID.has_value(); })) << c.what;
        // nullopt, not false: an off-screen chat's preview flag is never written at all.
        EXPECT_EQ(model->chat(chatID)->isPreviewExpanded, std::nullopt) << c.what;
        EXPECT_EQ(model->chat(chatID)->messages.last().appIDs, QStringList{*model->chat(chatID)->appID}) << c.what;
    }
}

namespace {

// Sets a file's modification time to `secondsSinceEpoch`.
void setModificationTime(const QString& path, time_t secondsSinceEpoch)
{
    // The first entry is the access time and the second the modification time; both get the same
    // value. Flag 0 follows symbolic links.
    const timespec times[2] = {{secondsSinceEpoch, 0}, {secondsSinceEpoch, 0}};
    // QFile::encodeName gives the path in the file system's byte encoding. ASSERT_EQ works here
    // because the helper returns void.
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0) << path.toStdString();
}

} // namespace

TEST_F(PindrelModelApps, AChatLinkedToAnotherChatsAppListsItAndRevealsOnlyItsChanges)
{
    makeApp(QStringLiteral("snake"));
    // The page and its folder are back-dated before the model starts. The later append then gives
    // the page a modification time different from this one.
    setModificationTime(appsFolder() + "/snake/index.html", 1'600'000'000);
    setModificationTime(appsFolder() + "/snake", 1'600'000'000);
    auto model = makeRunModel();
    model->selectAIModel(HarnessKind::codex, QString());
    const QUuid chatID = *model->selectedChatID();
    const QString status = model->statusText();
    // Linking the selected chat to snake is what makes later runs of this chat list snake on their
    // answers.
    model->previewApp(QStringLiteral("snake"), chatID);
    EXPECT_EQ(model->statusText(), status) << "previewing the selected chat sets no text";
    model->setChatPreviewPresented(false);

    // A run that leaves the app alone: listed, nothing revealed.
    script(HarnessKind::codex, QStringLiteral("exec cat '%1'").arg(recordedOutput("codex/turn1.stdout.jsonl")));
    // This turn touches nothing under the apps folder. Snake is still listed, but the preview
    // stays closed.
    sendAndWait(*model, QStringLiteral("look at it"));
    ASSERT_TRUE(waitUntil([&] { return model->chat(chatID)->messages.last().appIDs.has_value(); }));
    EXPECT_EQ(model->chat(chatID)->messages.last().appIDs, QStringList{QStringLiteral("snake")});
    // False is what setChatPreviewPresented wrote above; the untouched app did not reopen the
    // preview.
    EXPECT_EQ(model->chat(chatID)->isPreviewExpanded, false);

    // A run that edits the app in place (the sandbox lets it write the apps folder): revealed.
    script(HarnessKind::codex, QStringLiteral("printf 'faster' >> '%1/snake/index.html'\nexec cat '%2'")
                                   .arg(appsFolder(), recordedOutput("codex/turn1.stdout.jsonl")));
    // The append edits the published snake page directly rather than a copy in the chat folder.
    sendAndWait(*model, QStringLiteral("make it faster"));
    ASSERT_TRUE(waitUntil([&] { return model->chat(chatID)->isPreviewExpanded == true; }));
    EXPECT_EQ(model->chat(chatID)->messages.last().appIDs, QStringList{QStringLiteral("snake")});
    // The edit reveals the preview without moving the link.
    EXPECT_EQ(model->chat(chatID)->appID, QStringLiteral("snake"));
}

TEST_F(PindrelModelApps, AConflictIsReportedOnTheAnswerAndChangesNothingElse)
{
    script(HarnessKind::codex, codexWritesPage("index.html", "One"));
    auto model = makeRunModel();
    model->selectAIModel(HarnessKind::codex, QString());
    const QUuid chatID = *model->selectedChatID();
    sendAndWait(*model, QStringLiteral("make"));
    ASSERT_TRUE(waitUntil([&] { return model->chat(chatID)->appID.has_value(); }));
    const QString appID = *model->chat(chatID)->appID;

    // Someone edits the published app by hand; the next run changes its source too.
    {
        // The append makes the published copy differ from what the last publication wrote, so it
        // counts as a hand edit.
        QFile edited(appsFolder() + "/" + appID + "/index.html");
        ASSERT_TRUE(edited.open(QIODevice::Append));
        edited.write("<!-- by hand -->");
    }
    // The refresh is awaited until its revision bump lands. That makes `appsBefore` and `revision`
    // the baseline the conflicting run must leave untouched.
    model->refreshWorkspaceApps();
    model->waitForAppPublication();
    // The one expected from the refresh itself; nothing published afterwards may raise it further.
    const int revision = model->workspaceRevision() + 1; // after the refresh lands
    ASSERT_TRUE(waitUntil([&] { return model->workspaceRevision() == revision; }));
    const auto appsBefore = model->workspaceApps();

    script(HarnessKind::codex, codexWritesPage("index.html", "Two"));
    sendAndWait(*model, QStringLiteral("change"));
    // The conflict is recorded on the answer as appIssue and polled, because it arrives after the
    // run.
    ASSERT_TRUE(waitUntil([&] { return model->chat(chatID)->messages.last().appIssue.has_value(); }));
    const QString conflict = QStringLiteral("App ") + appID + QStringLiteral(" was edited separately. Its files were kept.");
    EXPECT_EQ(model->chat(chatID)->messages.last().appIssue, conflict);
    EXPECT_EQ(model->statusText(), QStringLiteral("App registration failed: ") + conflict);
    // An unchanged revision and app list show that the conflicting publication wrote nothing.
    EXPECT_EQ(model->workspaceRevision(), revision);
    EXPECT_EQ(model->workspaceApps(), appsBefore);
    // The answer lists no app, since nothing was published for it.
    EXPECT_EQ(model->chat(chatID)->messages.last().appIDs, std::nullopt);
}

using PindrelModelAppStartup = ModelRunFixture;

TEST_F(PindrelModelAppStartup, RepublishesFinishedChatsInTheBackgroundWithoutOpeningPreviews)
{
    // Makes "other" a real app, so the linked chat's existing link points at something listed.
    makeApp(QStringLiteral("other"));
    PersistedUIState state;
    ChatSession finished = finishedChat(QStringLiteral("finished"), ChatMessage::Role::assistant);
    ChatSession failed = finishedChat(QStringLiteral("failed"), ChatMessage::Role::system);
    ChatSession linked = finishedChat(QStringLiteral("linked"), ChatMessage::Role::assistant);
    linked.appID = QStringLiteral("other");
    ChatSession neverRan = finishedChat(QStringLiteral("never ran"), ChatMessage::Role::assistant);
    // No harness id marks a chat that never ran. The test expects it to come back unchanged.
    neverRan.harnessID.reset();
    state.chats = {finished, failed, linked, neverRan};
    // The finished chat is selected, to show that start-up keeps its preview closed even for the
    // selected chat.
    state.selectedChatID = finished.id;
    writeState(state);
    // Each chat folder gets a page in a subfolder named by the first four letters of its title
    // ("fini", "fail", "link", "neve"), so every chat has one candidate page.
    for (const ChatSession& chat : state.chats) {
        QDir().mkpath(chatFolder(chat.id) + "/" + chat.title.left(4));
        QFile page(chatFolder(chat.id) + "/" + chat.title.left(4) + "/index.html");
        ASSERT_TRUE(page.open(QIODevice::WriteOnly));
        page.write("<!doctype html><html><title>page</title><body></body></html>");
    }

    auto model = makeRunModel();
    // Checked right after construction: publication runs in the background, so no link exists yet.
    EXPECT_EQ(model->chat(finished.id)->appID, std::nullopt) << "the constructor does not wait for publication";
    model->waitForAppPublication();
    ASSERT_TRUE(waitUntil([&] { return model->chat(linked.id)->messages.last().appIDs.has_value(); }));
    ASSERT_TRUE(waitUntil([&] { return model->chat(finished.id)->appID.has_value(); }));

    const ChatSession f = *model->chat(finished.id);
    EXPECT_EQ(f.messages.last().appIDs, QStringList{*f.appID});
    EXPECT_EQ(f.isPreviewExpanded, std::nullopt) << "start-up never opens a preview, even for the selected chat";

    const ChatSession l = *model->chat(linked.id);
    EXPECT_EQ(l.appID, QStringLiteral("other")) << "an existing link is never replaced";
    ASSERT_TRUE(l.messages.last().appIDs.has_value());
    // Two entries: the existing link "other" and the app published from the chat's own folder.
    ASSERT_EQ(l.messages.last().appIDs->size(), 2);
    EXPECT_EQ(l.messages.last().appIDs->first(), QStringLiteral("other")) << "the linked app comes first";

    // Whole-chat equality shows that nothing at all was written to the failed chat.
    EXPECT_EQ(*model->chat(failed.id), failed) << "a chat whose last turn failed is not republished";
    EXPECT_EQ(*model->chat(neverRan.id), neverRan);
    QStringList apps;
    for (const auto& app : model->workspaceApps())
        apps << app.id;
    // Three apps: "other", plus one each for the finished and linked chats. The failed and
    // never-ran chats publish nothing.
    EXPECT_EQ(apps.size(), 3) << apps.join(", ").toStdString();
}

TEST_F(PindrelModelAppStartup, OpenAppArgumentShowsARunnableApp)
{
    makeApp(QStringLiteral("snake"));
    // The false argument gives an app the cases expect to be refused as not ready, like the
    // missing one.
    makeApp(QStringLiteral("broken"), false);
    const struct {
        QStringList arguments;
        PindrelSection section;
        std::optional<QString> selectedApp;
        const char* status;
    } cases[] = {
        {{"pindrel", "--open-app", "snake"}, PindrelSection::apps, QStringLiteral("snake"), "Previewing snake"},
        {{"pindrel", "--open-app", "broken"}, PindrelSection::chats, std::nullopt, "App is not ready for preview"},
        {{"pindrel", "--open-app", "missing"}, PindrelSection::chats, std::nullopt, "App is not ready for preview"},
        {{"pindrel", "--open-app"}, PindrelSection::chats, std::nullopt, "Native shell ready"},
        {{"pindrel", "--select-ai-model"}, PindrelSection::chats, std::nullopt, "Native shell ready"},
    };
    for (const auto& c : cases) {
        // Each case starts without saved state, so an earlier case's section or selection cannot
        // carry over.
        QFile::remove(statePath());
        PindrelModel::Options o = runOptions();
        o.arguments = c.arguments;
        int companionStarts = 0;
        // The factory counts startPersisted calls. Every case expects zero because runOptions
        // keeps an override folder.
        o.companionControllerFactory = [&](const QString&, const QString&) {
            struct Counting final : CompanionControllerInterface {
                // Points at the test's counter, which outlives every model built in the loop.
                int* starts;
                QString route() const override { return QStringLiteral("route-1"); }
                void startPersisted() override { ++*starts; }
            };
            auto controller = std::make_unique<Counting>();
            controller->starts = &companionStarts;
            return controller;
        };
        PindrelModel model(o);
        const std::string what = c.arguments.join(' ').toStdString();
        EXPECT_EQ(model.selectedSection(), c.section) << what;
        EXPECT_EQ(model.selectedAppID(), c.selectedApp) << what;
        EXPECT_EQ(model.statusText(), QLatin1String(c.status)) << what;
        EXPECT_EQ(model.companionRoute(), QStringLiteral("route-1")) << what;
        EXPECT_EQ(companionStarts, 0) << what << ": an override folder keeps the companion off";
        EXPECT_FALSE(model.isAIModelPickerPresented()) << what << ": and the picker closed";
    }
}

// Without an override folder the model lives in $XDG_DATA_HOME/Pindrel, starts the companion link and
// honours "--select-ai-model".
TEST_F(PindrelModelAppStartup, WithoutAnOverrideTheCompanionStartsAndThePickerOpens)
{
    // qgetenv gives a null array when the variable is unset. The end of the test uses this to
    // unset it rather than set it empty.
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(support()));
    PindrelModel::Options o = runOptions();
    // Without the override, the model derives its folder from XDG_DATA_HOME and appends
    // "/Pindrel", as the factory's expectations check.
    o.supportFolderOverride.reset();
    o.arguments = QStringList{QStringLiteral("pindrel"), QStringLiteral("--select-ai-model")};
    // The refresh that start-up begins here finds no harness and launches no process.
    o.catalog = quietCatalog();
    int companionStarts = 0;
    o.companionControllerFactory = [&](const QString& supportFolder, const QString& workspaceFolder) {
        EXPECT_EQ(supportFolder, support() + "/Pindrel");
        EXPECT_EQ(workspaceFolder, support() + "/Pindrel/workspace");
        struct Counting final : CompanionControllerInterface {
            int* starts;
            QString route() const override { return {}; }
            void startPersisted() override { ++*starts; }
        };
        auto controller = std::make_unique<Counting>();
        controller->starts = &companionStarts;
        return controller;
    };
    {
        PindrelModel model(o);
        EXPECT_EQ(model.supportFolder(), support() + "/Pindrel");
        EXPECT_TRUE(model.isAIModelPickerPresented());
        EXPECT_EQ(companionStarts, 1);
        EXPECT_EQ(model.companionStatusText(), QStringLiteral("Companion not connected"));
        EXPECT_TRUE(model.isRefreshingAIModels()) << "the catalog refresh has started";
        EXPECT_EQ(model.aiModelCatalogStatus(), QStringLiteral("Discovering models on this computer…"));
        ASSERT_TRUE(waitUntil([&] { return !model.isRefreshingAIModels(); }));
        // flushState writes the state file now, so its path under the derived folder can be
        // checked.
        model.flushState();
        EXPECT_TRUE(QFileInfo::exists(support() + "/Pindrel/ui-state.json"));
    }
    if (saved.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", saved);
}

TEST_F(PindrelModelAppStartup, TheCatalogRefreshRunsOnceAtATimeOffTheMainThread)
{
    PindrelModel::Options o = runOptions();
    o.catalog = quietCatalog();
    PindrelModel model(o);
    EXPECT_FALSE(model.isRefreshingAIModels()) << "an override folder starts no refresh";
    EXPECT_EQ(model.aiModelCatalogStatus(), QStringLiteral("Refresh to discover installed models"));
    // Nine placeholders, the same nine __default__ rows the discovery test lists before any model
    // rows.
    EXPECT_EQ(model.aiModels().size(), 9) << "one placeholder per harness";
    EXPECT_EQ(model.aiModelsLastRefreshedAt(), std::nullopt);

    int changes = 0;
    QObject::connect(&model, &PindrelModel::aiModelsChanged, [&] { ++changes; });
    // Moving the fake clock five seconds makes the refreshed-at stamp distinguishable from the
    // start time.
    clock.advance(std::chrono::seconds(5));
    model.refreshAIModels();
    model.refreshAIModels();
    // The first call emits once when the refresh starts; the second call, made while it runs,
    // emits nothing. The finished refresh emits again, giving two.
    EXPECT_EQ(changes, 1) << "the second call changes nothing";
    ASSERT_TRUE(waitUntil([&] { return !model.isRefreshingAIModels(); }));
    EXPECT_EQ(changes, 2);
    // Zero because no harness was found, yet the placeholder rows stay listed.
    EXPECT_EQ(model.aiModelCatalogStatus(), QStringLiteral("0 choices · availability checked when used"));
    EXPECT_EQ(model.aiModelsLastRefreshedAt(), Timestamp::fromSystemTime(clock.now()));
    EXPECT_FALSE(model.aiModels().isEmpty());
}

using PindrelModelAppOperations = ModelRunFixture;

TEST_F(PindrelModelAppOperations, OpenPreviewEditAndCreate)
{
    makeApp(QStringLiteral("snake"));
    makeApp(QStringLiteral("tetris"));
    makeApp(QStringLiteral("draft"), false);
    PersistedUIState state;
    ChatSession older = finishedChat(QStringLiteral("older"), ChatMessage::Role::user);
    // The older chat's last answer lists tetris. Later, editApp("tetris") finds that chat through
    // this answer.
    older.messages.last().appIDs = QStringList{QStringLiteral("tetris")};
    ChatSession newer = finishedChat(QStringLiteral("newer"), ChatMessage::Role::user);
    // The newer chat uses claude, so switching to it also switches the selected harness.
    newer.harnessID = QStringLiteral("claude");
    state.chats = {newer, older};
    state.selectedChatID = older.id;
    writeState(state);
    auto model = makeRunModel();

    // openApp
    model->openApp(QStringLiteral("draft"));
    EXPECT_EQ(model->statusText(), QStringLiteral("App is not ready for preview"));
    EXPECT_EQ(model->selectedSection(), PindrelSection::chats);
    model->openApp(QStringLiteral("snake"));
    EXPECT_EQ(model->selectedSection(), PindrelSection::apps);
    EXPECT_EQ(model->selectedAppID(), QStringLiteral("snake"));
    EXPECT_EQ(model->statusText(), QStringLiteral("Previewing snake"));

    // previewApp: refused for an app that cannot run or a chat that does not exist.
    model->previewApp(QStringLiteral("draft"), newer.id);
    EXPECT_EQ(model->statusText(), QStringLiteral("App is not ready for preview"));
    // A random id names no chat, so the preview is refused and no chat is linked.
    model->previewApp(QStringLiteral("snake"), QUuid::createUuid());
    EXPECT_EQ(model->statusText(), QStringLiteral("App is not ready for preview"));
    EXPECT_EQ(model->chat(newer.id)->appID, std::nullopt);
    // ...and otherwise links, opens the preview and switches to the chat with its harness.
    model->previewApp(QStringLiteral("snake"), newer.id);
    EXPECT_EQ(model->chat(newer.id)->appID, QStringLiteral("snake"));
    EXPECT_EQ(model->chat(newer.id)->isPreviewExpanded, true);
    EXPECT_EQ(model->selectedChatID(), newer.id);
    EXPECT_EQ(model->selectedSection(), PindrelSection::chats);
    EXPECT_EQ(model->selectedHarness(), HarnessKind::claude);
    EXPECT_TRUE(model->isChatPreviewPresented());
    model->previewApp(QStringLiteral("tetris"), newer.id);
    EXPECT_EQ(model->chat(newer.id)->appID, QStringLiteral("tetris")) << "previewing replaces the link";

    // The preview shows only while the linked app can run.
    QFile::remove(appsFolder() + "/tetris/index.html");
    // Removing index.html makes tetris not runnable once the refresh lands.
    model->refreshWorkspaceApps();
    model->waitForAppPublication();
    ASSERT_TRUE(waitUntil([&] { return !runnable(*model, "tetris"); }));
    EXPECT_FALSE(model->activeChatApp().has_value());
    EXPECT_FALSE(model->isChatPreviewPresented());
    // The stored flag stays true; only the presented preview and the active app depend on the app
    // being runnable.
    EXPECT_EQ(model->chat(newer.id)->isPreviewExpanded, true);
    // Relinks the newer chat to snake, so editApp("snake") below finds that chat.
    model->previewApp(QStringLiteral("snake"), newer.id);

    // editApp: the chat that mentions the app, else a new chat for it; nothing for an app that cannot run.
    const qsizetype chats = model->chats().size();
    // "draft" cannot run, so editApp leaves the chat count unchanged.
    model->editApp(QStringLiteral("draft"));
    EXPECT_EQ(model->chats().size(), chats);
    model->editApp(QStringLiteral("snake"));
    EXPECT_EQ(model->selectedChatID(), newer.id);
    // Recreating tetris makes it runnable again before editApp is tried on it.
    makeApp(QStringLiteral("tetris"));
    model->refreshWorkspaceApps();
    model->waitForAppPublication();
    ASSERT_TRUE(waitUntil([&] { return runnable(*model, "tetris"); }));
    model->editApp(QStringLiteral("tetris"));
    EXPECT_EQ(model->selectedChatID(), older.id) << "an answer of the older chat lists tetris";
    EXPECT_EQ(model->chat(older.id)->appID, QStringLiteral("tetris"));
    makeApp(QStringLiteral("pong"));
    model->refreshWorkspaceApps();
    model->waitForAppPublication();
    // Four apps: snake, tetris, draft and pong. No chat mentions pong, so editing it creates a
    // chat.
    ASSERT_TRUE(waitUntil([&] { return model->workspaceApps().size() == 4; }));
    model->editApp(QStringLiteral("pong"));
    ASSERT_EQ(model->chats().size(), chats + 1);
    // The new chat is expected first in the list and selected.
    const ChatSession edit = model->chats().first();
    EXPECT_EQ(model->selectedChatID(), edit.id);
    EXPECT_EQ(edit.title, QStringLiteral("Edit pong"));
    EXPECT_EQ(edit.appID, QStringLiteral("pong"));
    EXPECT_EQ(edit.isPreviewExpanded, true);
    EXPECT_EQ(model->composerText(), QString());
    EXPECT_EQ(model->statusText(), QStringLiteral("New session created"));

    // startCreatingApp
    model->startCreatingApp();
    // startCreatingApp also adds a chat, one more than the edit chat, and fills the composer with
    // a prompt opening.
    EXPECT_EQ(model->chats().size(), chats + 2);
    EXPECT_EQ(model->composerText(), QStringLiteral("Build a simple app that "));

    // The preview flag follows writes to it, only with a selected chat.
    model->setChatPreviewPresented(false);
    // With a chat selected, writing the presented state stores it in that chat's preview flag.
    EXPECT_EQ(model->selectedChat()->isPreviewExpanded, false);
}
