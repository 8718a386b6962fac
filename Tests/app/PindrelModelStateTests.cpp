// The model's state: building it on a support folder, restoring and saving "ui-state.json", which
// assignments save, drafts, selection and navigation.
#include "ModelTestSupport.h"

#include "app/UuidText.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

using namespace pindrel;
using namespace pindrel::test;

namespace {

// A saved chat with fixed timestamps and a single user "hi", written into the state file before a
// model is built.
ChatSession storedChat(const QString& title, std::optional<QString> harness = std::nullopt)
{
    ChatSession chat = ChatSession::make(Timestamp{700000000.25});
    chat.title = title;
    chat.harnessID = std::move(harness);
    chat.messages = {ChatMessage::make(ChatMessage::Role::user, QStringLiteral("hi"), Timestamp{700000001.5})};
    return chat;
}

} // namespace

using PindrelModelStartup = ModelFixture;

TEST_F(PindrelModelStartup, FirstLaunchCreatesTheFoldersAndOneSelectedChatAndSavesOnce)
{
    // Several folder levels that do not exist yet; the model creates all of them.
    const QString nested = support() + QStringLiteral("/not/yet/there");
    PindrelModel::Options o = options();
    o.supportFolderOverride = nested;
    PindrelModel model(o);

    // The empty entry checks the support folder itself.
    for (const char* folder : {"", "/workspace/apps", "/workspace/assets", "/workspace/sessions", "/workspace/inputs"})
        EXPECT_TRUE(QFileInfo(nested + QLatin1String(folder)).isDir()) << folder;
    EXPECT_EQ(model.workspaceFolder(), nested + QStringLiteral("/workspace"));
    // st_mode & 0777 keeps only the permission bits; 0700 means the owner alone may read, write
    // and enter.
    struct stat status{};
    ASSERT_EQ(::stat(QFile::encodeName(nested).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u) << "the support folder is owner-only";

    ASSERT_EQ(model.chats().size(), 1);
    const ChatSession& chat = model.chats().first();
    EXPECT_EQ(chat.title, QStringLiteral("New Chat"));
    ASSERT_EQ(chat.messages.size(), 1);
    EXPECT_EQ(chat.messages[0].role, ChatMessage::Role::assistant);
    EXPECT_EQ(chat.messages[0].text, PindrelModel::welcomeText);
    // The welcome's time comes from the fixture clock, so the model takes its time from it.
    EXPECT_EQ(chat.messages[0].createdAt, Timestamp::fromSystemTime(clock.now()));
    EXPECT_EQ(model.selectedChatID(), chat.id);
    EXPECT_EQ(model.selectedSection(), PindrelSection::chats);
    EXPECT_EQ(model.statusText(), QStringLiteral("Native shell ready"));
    // Start-up sets many values but writes the file once, after it has finished.
    EXPECT_EQ(model.stateSaveCount(), 1u) << "start-up saves once, at its end";

    // Writes out anything pending so the file on disk can be read.
    model.flushState();
    QFile file(nested + "/ui-state.json");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto saved = PersistedUIState::decode(file.readAll());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->chats, model.chats());
    EXPECT_EQ(saved->selectedChatID, chat.id);
    // Pi is the harness on a first launch.
    EXPECT_EQ(saved->selectedHarness, HarnessKind::pi);
    EXPECT_EQ(saved->selectedModelID, std::nullopt);
    EXPECT_TRUE(saved->harnessModelSelections.isEmpty()) << "nothing was chosen yet";
}

TEST_F(PindrelModelStartup, RestoresEverythingThatWasSaved)
{
    PersistedUIState state;
    state.selectedSection = PindrelSection::assets;
    state.chats = {storedChat("b", QStringLiteral("codex")), storedChat("a")};
    state.chats[0].appID = QStringLiteral("snake");
    state.chats[0].isPreviewExpanded = false;
    state.selectedChatID = state.chats[1].id;
    state.selectedHarness = HarnessKind::codex;
    state.selectedModelID = QStringLiteral("gpt-5");
    // An entry for no known harness stays in the map as it is.
    state.harnessModelSelections = {{"codex", "o3"}, {"claude", "opus"}, {"not-a-harness", "x"}};
    state.selectedAppID = QStringLiteral("tetris");
    // One draft for a real chat and one under a key that matches no chat.
    state.chatDrafts = {{uuidText(state.chats[0].id), QStringLiteral("  draft  ")}, {QStringLiteral("stale"), QStringLiteral("x")}};
    writeState(state);

    auto model = makeModel();
    EXPECT_EQ(model->selectedSection(), PindrelSection::assets);
    EXPECT_EQ(model->chats(), state.chats);
    EXPECT_EQ(model->selectedChatID(), state.chats[1].id);
    EXPECT_EQ(model->selectedHarness(), HarnessKind::codex);
    EXPECT_EQ(model->selectedModelID(), QStringLiteral("gpt-5"));
    EXPECT_EQ(model->harnessModelSelections(),
              (QHash<QString, QString>{{"codex", "gpt-5"}, {"claude", "opus"}, {"not-a-harness", "x"}}))
        << "the selected harness's entry is replaced by the restored model";
    EXPECT_EQ(model->selectedAppID(), QStringLiteral("tetris"));
    // Drafts are per chat, and the selected chat, chats[1], has none.
    EXPECT_EQ(model->composerText(), QString()) << "the selected chat has no draft";
    // Opening another chat applies its harness and model: chats[0] ran Codex with no model id, so
    // the model becomes the harness default, shown as an empty model id.
    model->openChat(state.chats[0].id);
    EXPECT_EQ(model->composerText(), QStringLiteral("  draft  "));
    EXPECT_EQ(model->statusText(), QStringLiteral("Selected Harness default · Codex")) << "the chat ran Codex's default";
    EXPECT_EQ(model->selectedModelID(), QString());
}

TEST_F(PindrelModelStartup, RepairsTheSelectionAndCreatesAChatWhenThereIsNone)
{
    const struct {
        const char* what;
        std::optional<QUuid> selected;
        bool withChats;
    } cases[] = {
        {"stale selection", QUuid::createUuid(), true},
        {"no selection", std::nullopt, true},
        {"no chats", std::nullopt, false},
    };
    for (const auto& c : cases) {
        PersistedUIState state;
        // Apps is kept when the file had chats, and replaced by Chats when a chat had to be
        // created.
        state.selectedSection = PindrelSection::apps;
        if (c.withChats)
            state.chats = {storedChat("newest"), storedChat("older")};
        state.selectedChatID = c.selected;
        writeState(state);

        auto model = makeModel();
        ASSERT_FALSE(model->chats().isEmpty()) << c.what;
        // Each case ends with the first chat selected: a stale or missing selection falls back to
        // it, and a created chat is the only one.
        EXPECT_EQ(model->selectedChatID(), model->chats().first().id) << c.what;
        EXPECT_EQ(model->statusText(), QStringLiteral("Native shell ready")) << c.what;
        // Repairing and creating still count as start-up, so there is one save.
        EXPECT_EQ(model->stateSaveCount(), 1u) << c.what;
        if (c.withChats) {
            EXPECT_EQ(model->chats(), state.chats) << c.what;
            EXPECT_EQ(model->selectedSection(), PindrelSection::apps) << c.what;
        } else {
            EXPECT_EQ(model->chats().size(), 1) << c.what;
            EXPECT_EQ(model->selectedSection(), PindrelSection::chats) << c.what;
        }
        // The repaired selection is what gets written.
        EXPECT_EQ(savedState(*model).selectedChatID, model->chats().first().id) << c.what;
    }
}

TEST_F(PindrelModelStartup, OllamaWithABlankModelTakesItsDefaultButRemembersTheBlank)
{
    PersistedUIState state;
    state.chats = {storedChat("x")};
    state.selectedHarness = HarnessKind::ollama;
    // A blank model name for Ollama.
    state.selectedModelID = QStringLiteral("   ");
    writeState(state);

    auto model = makeModel();
    // The live selection falls back to the default, while the remembered entry and the file keep
    // the blank exactly.
    EXPECT_EQ(model->selectedModelID(), QStringLiteral("qwen3:4b-tool"));
    EXPECT_EQ(model->harnessModelSelections().value("ollama"), QStringLiteral("   "));
    const PersistedUIState saved = savedState(*model);
    EXPECT_EQ(saved.selectedModelID, QStringLiteral("qwen3:4b-tool"));
    EXPECT_EQ(saved.harnessModelSelections.value("ollama"), QStringLiteral("   "));
}

// One bad byte must not cost the user every chat: the unreadable file is kept beside the new one.
TEST_F(PindrelModelStartup, SetsAnUnreadableStateFileAsideBeforeTheFirstSave)
{
    PersistedUIState good;
    good.chats = {storedChat("precious")};
    // One byte short, so the JSON is incomplete.
    QByteArray truncated = good.encode();
    truncated.chop(1);
    // Valid JSON whose "Chats" key is renamed, which the decoder also refuses.
    QByteArray devices = good.encode();
    devices.replace("\"Chats\"", "\"Devices\"");

    const struct {
        const char* what;
        QByteArray contents;
        bool folder; // a folder stands where the file should be
    } cases[] = {
        {"truncated JSON", truncated, false},
        {"an unknown section", devices, false},
        {"binary garbage", QByteArray("\x89PNG\r\n\x1a\n\0\0", 10), false},
        {"a folder in its place", QByteArray(), true},
    };
    // n counts the cases; each gets its own hour after the base second, so each set-aside name
    // differs.
    int n = 0;
    for (const auto& c : cases) {
        // A fresh support folder for each case, so files from earlier cases cannot interfere.
        QDir(support()).removeRecursively();
        QDir().mkpath(support());
        clock.set(std::chrono::system_clock::time_point(std::chrono::seconds(1711972800 + 3600 * ++n)));
        if (c.folder)
            ASSERT_TRUE(QDir().mkpath(statePath() + "/inside"));
        else
            writeState(c.contents);

        auto model = makeModel();
        ASSERT_EQ(model->chats().size(), 1) << c.what;
        // The unreadable state is dropped, so the model starts as on a first launch.
        EXPECT_EQ(model->chats().first().title, QStringLiteral("New Chat")) << c.what << ": starts empty";
        model->flushState();

        // The suffix is the clock's time in UTC, to the second, in the form yyyyMMdd'T'HHmmss'Z',
        // matching the time set for this case.
        const QString stamp = QDateTime::fromSecsSinceEpoch(1711972800 + 3600 * n, Qt::UTC).toString("yyyyMMdd'T'HHmmss'Z'");
        const QString aside = statePath() + QStringLiteral(".unreadable-") + stamp;
        const QFileInfo info(aside);
        // The old file or folder is set aside under the state file's name plus ".unreadable-" and
        // the stamp; a folder keeps what it holds.
        ASSERT_TRUE(info.exists()) << c.what << ": " << aside.toStdString();
        if (c.folder) {
            EXPECT_TRUE(QFileInfo(aside + "/inside").isDir()) << c.what;
        } else {
            QFile file(aside);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), c.contents) << c.what << ": the old bytes are all still there";
            // Every group and other bit must be clear on the kept copy.
            EXPECT_EQ(info.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                      QFile::Permissions()) << c.what << ": owner-only";
        }
        // A new state file is written beside it and reads back.
        EXPECT_TRUE(PersistedUIState::decode(readState()).has_value()) << c.what << ": a new state file";
    }

    // A second failure in the same second does not overwrite the first copy.
    writeState(QByteArray("{"));
    // The clock still stands at the last case's second, so the first name is taken and a "-2"
    // suffix is added.
    auto again = makeModel();
    again->flushState();
    const QString stamp = QDateTime::fromSecsSinceEpoch(1711972800 + 3600 * n, Qt::UTC).toString("yyyyMMdd'T'HHmmss'Z'");
    EXPECT_TRUE(QFileInfo::exists(statePath() + ".unreadable-" + stamp));
    EXPECT_TRUE(QFileInfo::exists(statePath() + ".unreadable-" + stamp + "-2"));
}

TEST_F(PindrelModelStartup, AMissingFileIsNotSetAside)
{
    auto model = makeModel();
    model->flushState();
    // Hidden is included so dotted files would show too; only the state file may be there.
    const QStringList entries = QDir(support()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(entries, QStringList{"ui-state.json"});
}

using PindrelModelSaving = ModelFixture;

TEST_F(PindrelModelSaving, ExactlyTheSevenPersistedValuesSave)
{
    auto model = makeModel();
    model->newChat();
    // newChat puts the new chat first, so last() is the chat opened at start, a chat other than
    // the selected one.
    const QUuid other = model->chats().last().id;
    const struct {
        const char* what;
        std::function<void(PindrelModel&)> change;
        bool saves;
    } cases[] = {
        {"section", [](PindrelModel& m) { m.setSelectedSection(PindrelSection::tasks); }, true},
        {"same section again", [](PindrelModel& m) { m.setSelectedSection(m.selectedSection()); }, true},
        {"chats", [](PindrelModel& m) { m.setChats(m.chats()); }, true},
        {"selected chat", [&](PindrelModel& m) { m.setSelectedChatID(other); }, true},
        {"selected app", [](PindrelModel& m) { m.setSelectedAppID(QStringLiteral("snake")); }, true},
        {"draft", [](PindrelModel& m) { m.setComposerText(QStringLiteral("h")); }, true},
        {"draft removed while absent", [](PindrelModel& m) { m.setComposerText(QString()); m.setComposerText(QString()); }, true},
        {"harness", [](PindrelModel& m) { m.setSelectedHarness(HarnessKind::gemini); }, true},
        {"model", [](PindrelModel& m) { m.setSelectedModelID(QStringLiteral("flash")); }, true},
        {"a chat's preview flag", [](PindrelModel& m) { m.setChatPreviewPresented(true); }, true},
        {"palette", [](PindrelModel& m) { m.showCommandPalette(); }, false},
        {"picker", [](PindrelModel& m) { m.setAIModelPickerPresented(true); }, false},
    };
    // Each change is measured on its own, as the difference in the save count.
    for (const auto& c : cases) {
        const uint64_t before = model->stateSaveCount();
        c.change(*model);
        const uint64_t saves = model->stateSaveCount() - before;
        // A saving change needs at least one save, since some setters may save more than once.
        if (c.saves)
            EXPECT_GE(saves, 1u) << c.what;
        else
            EXPECT_EQ(saves, 0u) << c.what;
    }
    // The last harness change reached the file.
    EXPECT_EQ(savedState(*model).selectedHarness, HarnessKind::gemini);
}

TEST_F(PindrelModelSaving, TheModelIsRecordedForTheCurrentHarnessAsTyped)
{
    auto model = makeModel();
    model->setSelectedHarness(HarnessKind::codex);
    // Setting the harness alone neither changes the model nor adds a map entry.
    EXPECT_EQ(model->selectedModelID(), QString()) << "the harness alone leaves the model";
    EXPECT_FALSE(model->harnessModelSelections().contains("codex"));
    // The map keeps the text exactly as set, spaces included.
    model->setSelectedModelID(QStringLiteral(" gpt-5 "));
    EXPECT_EQ(model->harnessModelSelections().value("codex"), QStringLiteral(" gpt-5 "));
    model->setSelectedModelID(QString());
    // An emptied model stays as an empty entry rather than being removed, so the "absent" fallback
    // is not returned.
    EXPECT_EQ(model->harnessModelSelections().value("codex", "absent"), QString());

    model->setSelectedModelID(QStringLiteral("  o3\n"));
    const PersistedUIState saved = savedState(*model);
    EXPECT_EQ(saved.selectedModelID, QStringLiteral("o3")) << "the file's own field is trimmed";
    EXPECT_EQ(saved.harnessModelSelections.value("codex"), QStringLiteral("  o3\n"));
    model->setSelectedModelID(QStringLiteral(" \t"));
    EXPECT_EQ(savedState(*model).selectedModelID, std::nullopt) << "a blank model is left out";
}

TEST_F(PindrelModelSaving, SelectingAHarnessAndModelSavesOnce)
{
    auto model = makeModel();
    uint64_t before = model->stateSaveCount();
    // selectAIModel trims, unlike setSelectedModelID, and writes harness and model in a single
    // save.
    model->selectAIModel(HarnessKind::codex, QStringLiteral("  gpt-5  "));
    EXPECT_EQ(model->stateSaveCount() - before, 1u);
    EXPECT_EQ(model->selectedHarness(), HarnessKind::codex);
    EXPECT_EQ(model->selectedModelID(), QStringLiteral("gpt-5"));
    EXPECT_EQ(model->harnessModelSelections().value("codex"), QStringLiteral("gpt-5"));
    // The status names the model and the harness's display name; an empty model reads "Harness
    // default".
    EXPECT_EQ(model->statusText(), QStringLiteral("Selected gpt-5 · Codex"));

    model->selectAIModel(HarnessKind::pi, QString());
    EXPECT_EQ(model->statusText(), QStringLiteral("Selected Harness default · Pi"));

    // Switching harness brings back what was chosen for it, else its default model, else "".
    const struct {
        HarnessKind harness;
        const char* expected;
    } switches[] = {{HarnessKind::codex, "gpt-5"}, {HarnessKind::ollama, "qwen3:4b-tool"}, {HarnessKind::claude, ""}};
    // selectHarness restores the model remembered for that harness, else its default, else empty:
    // Codex had gpt-5, Ollama had nothing remembered so it gets its default, Claude has neither so
    // it gets empty.
    for (const auto& s : switches) {
        before = model->stateSaveCount();
        model->selectHarness(s.harness);
        EXPECT_EQ(model->stateSaveCount() - before, 1u);
        EXPECT_EQ(model->selectedHarness(), s.harness);
        EXPECT_EQ(model->selectedModelID(), QLatin1String(s.expected));
    }
    // Choosing Ollama with no model remembers an empty entry; leaving and coming back then gives
    // that empty model, not the default.
    model->selectAIModel(HarnessKind::ollama, QString());
    model->selectHarness(HarnessKind::pi);
    model->selectHarness(HarnessKind::ollama);
    EXPECT_EQ(model->selectedModelID(), QString()) << "a remembered blank beats the default";
}

TEST_F(PindrelModelSaving, ADestroyedModelHasWrittenItsLastChange)
{
    auto model = makeModel();
    // The last pass, i = 49, gives 49 % 6 + 1 = 2, so "typing".left(2) plus "49" is "ty49".
    for (int i = 0; i < 50; ++i)
        model->setComposerText(QStringLiteral("typing").left(i % 6 + 1) + QString::number(i));
    const QUuid selected = *model->selectedChatID();
    // The file is read right after destruction, so the model must have written its last change by
    // then.
    model.reset();
    const auto saved = PersistedUIState::decode(readState());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->chatDrafts.value(uuidText(selected)), QStringLiteral("ty49"));
}

TEST_F(PindrelModelSaving, AFailedWriteIsReportedAndTheInMemoryStateKept)
{
    auto model = makeModel();
    // Flushing first makes the file exist so it can be removed.
    model->flushState();
    // A non-empty folder where the file should be: the atomic rename over it fails (also as root).
    QFile::remove(statePath());
    // A folder with a child where the file belongs.
    ASSERT_TRUE(QDir().mkpath(statePath() + "/blocker"));
    model->setComposerText(QStringLiteral("kept"));
    // The failure is reported through a posted event, so events are processed before the status is
    // checked.
    model->flushState();
    QCoreApplication::processEvents();
    EXPECT_EQ(model->statusText(), QStringLiteral("State save failed"));
    // The failed write leaves the in-memory draft as it was.
    EXPECT_EQ(model->composerText(), QStringLiteral("kept"));
    const QStringList leftovers = QDir(support()).entryList(QDir::Files | QDir::Hidden);
    // No temporary file is left in the support folder; the blocking folder is not a file and so is
    // not listed.
    EXPECT_TRUE(leftovers.isEmpty()) << leftovers.join(", ").toStdString();

    // The next change tries again.
    QDir(statePath()).removeRecursively();
    // With the folder gone, the next change saves normally.
    model->setComposerText(QStringLiteral("kept!"));
    EXPECT_EQ(savedState(*model).chatDrafts.value(uuidText(*model->selectedChatID())), QStringLiteral("kept!"));
}

TEST_F(PindrelModelSaving, AFailureReportedAfterTheModelIsGoneIsDropped)
{
    auto model = makeModel();
    model->flushState();
    QFile::remove(statePath());
    ASSERT_TRUE(QDir().mkpath(statePath() + "/blocker"));
    model->newChat();
    // Destroying the model writes the new chat, which fails on the folder and posts a report after
    // the model is gone.
    model.reset();
    QCoreApplication::processEvents(); // the posted failure finds no model
}

using PindrelModelNavigation = ModelFixture;

TEST_F(PindrelModelNavigation, NewChatGoesFirstAndIsSelected)
{
    auto model = makeModel();
    model->setSelectedSection(PindrelSection::apps);
    model->setComposerText(QStringLiteral("draft of the first"));
    // An AI selection made before newChat, which must carry over to the new chat.
    model->selectAIModel(HarnessKind::claude, QStringLiteral("opus"));
    const QList<ChatSession> before = model->chats();

    int chatsChanged = 0;
    QObject::connect(model.get(), &PindrelModel::chatsChanged, [&] { ++chatsChanged; });
    // The clock moves so the new chat's createdAt must be the current clock time.
    clock.advance(std::chrono::minutes(5));
    model->newChat();
    ASSERT_EQ(model->chats().size(), before.size() + 1);
    // The earlier chats move down one place, unchanged.
    EXPECT_EQ(model->chats().mid(1), before);
    const ChatSession& chat = model->chats().first();
    EXPECT_EQ(chat.title, QStringLiteral("New Chat"));
    EXPECT_EQ(chat.createdAt, Timestamp::fromSystemTime(clock.now()));
    ASSERT_EQ(chat.messages.size(), 1);
    EXPECT_EQ(chat.messages[0].role, ChatMessage::Role::assistant);
    EXPECT_EQ(chat.harnessID, std::nullopt);
    EXPECT_EQ(model->selectedChatID(), chat.id);
    EXPECT_EQ(model->selectedSection(), PindrelSection::chats);
    EXPECT_EQ(model->statusText(), QStringLiteral("New session created"));
    EXPECT_EQ(model->composerText(), QString());
    EXPECT_EQ(model->selectedHarness(), HarnessKind::claude);
    EXPECT_EQ(model->selectedModelID(), QStringLiteral("opus"));
    // The list change is announced once.
    EXPECT_EQ(chatsChanged, 1);
    // The first chat's draft was kept while the new chat was selected.
    model->openChat(before.first().id);
    EXPECT_EQ(model->composerText(), QStringLiteral("draft of the first"));
}

TEST_F(PindrelModelNavigation, SelectReportsTheRawValueExceptForSettings)
{
    auto model = makeModel();
    const struct {
        PindrelSection section;
        const char* status;
    } cases[] = {
        {PindrelSection::apps, "Apps"},         {PindrelSection::machines, "Machines"},
        {PindrelSection::settings, "Machines"}, {PindrelSection::chats, "Chats"},
        {PindrelSection::chats, "Chats"},       {PindrelSection::tasks, "Tasks"},
        {PindrelSection::assets, "Assets"},
    };
    for (const auto& c : cases) {
        const uint64_t before = model->stateSaveCount();
        // Each select saves once, even when it re-selects the current section; settings reports
        // "Machines" as its status.
        model->select(c.section);
        EXPECT_EQ(model->selectedSection(), c.section);
        EXPECT_EQ(model->statusText(), QLatin1String(c.status));
        EXPECT_EQ(model->stateSaveCount() - before, 1u);
    }
    model->showCommandPalette();
    EXPECT_TRUE(model->isCommandPalettePresented());
}

TEST_F(PindrelModelNavigation, OpenChatFollowsTheChatsHarnessOnlyWhenSwitching)
{
    PersistedUIState state;
    // "Claude" with a capital differs from the "claude" id, so it names no harness.
    state.chats = {storedChat("claude chat", QStringLiteral("claude")), storedChat("odd harness", QStringLiteral("Claude")),
                   storedChat("plain")};
    // The Claude chat has no model id, so opening it gives the harness default.
    state.chats[0].modelID = std::nullopt;
    state.selectedChatID = state.chats[2].id;
    state.selectedHarness = HarnessKind::codex;
    state.selectedModelID = QStringLiteral("gpt-5");
    writeState(state);
    auto model = makeModel();

    // An id naming no chat leaves the selection and the status as they were.
    model->openChat(QUuid::createUuid());
    EXPECT_EQ(model->selectedChatID(), state.chats[2].id) << "an unknown id changes nothing";
    EXPECT_EQ(model->statusText(), QStringLiteral("Native shell ready"));

    model->setSelectedSection(PindrelSection::apps);
    // The harness id matches nothing, so the selection moves while the harness and the status
    // stay.
    model->openChat(state.chats[1].id);
    EXPECT_EQ(model->selectedChatID(), state.chats[1].id);
    EXPECT_EQ(model->selectedSection(), PindrelSection::chats);
    EXPECT_EQ(model->selectedHarness(), HarnessKind::codex) << "\"Claude\" names no harness";
    EXPECT_EQ(model->statusText(), QStringLiteral("Native shell ready"));

    model->openChat(state.chats[0].id);
    EXPECT_EQ(model->selectedHarness(), HarnessKind::claude);
    EXPECT_EQ(model->selectedModelID(), QString());
    EXPECT_EQ(model->statusText(), QStringLiteral("Selected Harness default · Claude Code"));

    // Reopening the selected chat keeps a changed AI selection and the status, but shows the Chats page.
    model->setSelectedHarness(HarnessKind::pi);
    model->setSelectedSection(PindrelSection::settings);
    model->openChat(state.chats[0].id);
    EXPECT_EQ(model->selectedHarness(), HarnessKind::pi);
    EXPECT_EQ(model->selectedSection(), PindrelSection::chats);
}

TEST_F(PindrelModelNavigation, DraftsArePerChatAndOnlyWithASelection)
{
    auto model = makeModel();
    const QUuid a = *model->selectedChatID();
    model->newChat();
    const QUuid b = *model->selectedChatID();

    // Counts composer changes across the edits and chat switches below.
    int composer = 0;
    QObject::connect(model.get(), &PindrelModel::composerTextChanged, [&] { ++composer; });
    model->setComposerText(QStringLiteral("for B"));
    model->openChat(a);
    EXPECT_EQ(model->composerText(), QString());
    // Whitespace only, which is kept as a draft rather than treated as empty.
    model->setComposerText(QStringLiteral("  \n "));
    model->openChat(b);
    EXPECT_EQ(model->composerText(), QStringLiteral("for B"));
    // Clearing B's text removes its draft.
    model->setComposerText(QString());
    // At least five changes: B's text, opening A, A's blank, opening B and clearing it.
    EXPECT_GE(composer, 5);

    const PersistedUIState saved = savedState(*model);
    EXPECT_EQ(saved.chatDrafts, (QHash<QString, QString>{{uuidText(a), QStringLiteral("  \n ")}}))
        << "an emptied draft is removed; blank text is kept as typed";

    // With no selected chat the composer is empty and edits go nowhere.
    model->setSelectedChatID(std::nullopt);
    EXPECT_EQ(model->composerText(), QString());
    EXPECT_EQ(model->selectedChat(), std::nullopt);
    EXPECT_FALSE(model->isSelectedChatRunning());
    const uint64_t before = model->stateSaveCount();
    model->setComposerText(QStringLiteral("lost"));
    model->setChatPreviewPresented(true);
    EXPECT_EQ(model->stateSaveCount(), before) << "nothing to write without a selection";

    model->setSelectedChatID(QUuid::createUuid());
    EXPECT_EQ(model->selectedChat(), std::nullopt) << "a selection naming no chat";
}

TEST_F(PindrelModelNavigation, SelectedChatWritesReplaceOnlyAnExistingChat)
{
    auto model = makeModel();
    QList<QUuid> chatChanged;
    QObject::connect(model.get(), &PindrelModel::chatChanged, [&](const QUuid& id) { chatChanged << id; });
    ChatSession chat = *model->selectedChat();
    chat.title = QStringLiteral("Renamed");
    // The chat is matched by id and replaced in place, with one chatChanged for it.
    model->setSelectedChat(chat);
    EXPECT_EQ(model->chats().first().title, QStringLiteral("Renamed"));
    EXPECT_EQ(chatChanged, QList<QUuid>{chat.id});

    ChatSession stranger = ChatSession::make(Timestamp{1});
    const uint64_t before = model->stateSaveCount();
    // A chat that is not in the list is ignored: no change and no save.
    model->setSelectedChat(stranger);
    EXPECT_EQ(model->chats().size(), 1);
    EXPECT_EQ(model->stateSaveCount(), before);
}

TEST_F(PindrelModelNavigation, ASecondModelRestoresWhatTheFirstLeft)
{
    auto first = makeModel();
    first->newChat();
    first->setComposerText(QStringLiteral("unsent"));
    first->selectAIModel(HarnessKind::gemini, QStringLiteral("flash"));
    first->setSelectedAppID(QStringLiteral("snake"));
    // Clears the preview flag of the selected chat, which is the new first chat.
    first->setChatPreviewPresented(false);
    first->select(PindrelSection::machines);
    const QList<ChatSession> chats = first->chats();
    const auto selected = first->selectedChatID();
    // Destroying the first model writes its state for the second model to read.
    first.reset();

    auto second = makeModel();
    EXPECT_EQ(second->chats(), chats);
    EXPECT_EQ(second->selectedChatID(), selected);
    EXPECT_EQ(second->composerText(), QStringLiteral("unsent"));
    EXPECT_EQ(second->selectedHarness(), HarnessKind::gemini);
    EXPECT_EQ(second->selectedModelID(), QStringLiteral("flash"));
    EXPECT_EQ(second->selectedAppID(), QStringLiteral("snake"));
    EXPECT_EQ(second->selectedSection(), PindrelSection::machines);
    EXPECT_EQ(second->chats().first().isPreviewExpanded, false);
}
