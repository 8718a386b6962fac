/*
 * Builds and runs the application model: start-up, restoring and saving the state, the setters and
 * the derived views of that state, and the AI model catalog and selection. The constructor works
 * out the folders, creates the state writer and the companion controller, and restores the state
 * file while m_restoring is still true, which keeps every setter from saving. It then clears that
 * flag and saves once. After that, each persisted setter emits its signal and calls
 * persistState(), which hands a snapshot to the writer unless m_restoring or m_changingAISelection
 * is set. Work done off the main thread comes back through postToMainThread() with a QPointer to
 * the model.
 */
#include "app/PindrelModel.h"

#include "app/MainThreadPost.h"
#include "app/PersistedUIState.h"
#include "app/UIStateWriter.h"
#include "app/UuidText.h"
#include "harness/HarnessCatalog.h"
#include "harness/HarnessRunner.h"
#include "platform/FileTree.h"
#include "platform/SerialQueue.h"
#include "platform/SupportFolder.h"
#include "workspace/WorkspaceAppCatalog.h"
#include "workspace/WorkspaceLayout.h"
#include "workspace/WorkspaceWriterCoordinator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pindrel {

namespace {

// How readStateFile() ended; restoreState() handles each case on its own.
enum class StateFileRead { missing, unreadable, read };

// Reads the whole state file. A file that is absent is "missing"; one that exists but cannot be
// opened or read (permissions, a folder in its place, an I/O error) is "unreadable".
StateFileRead readStateFile(const QString& path, QByteArray& contents)
{
    const QByteArray encoded = QFile::encodeName(path);
    const UniqueFd fd(::open(encoded.constData(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        struct stat status{};
        // errno is read before lstat() can change it. A dangling symlink makes open() fail with
        // ENOENT, but lstat() finds the link, so it counts as unreadable and is moved aside rather
        // than ignored.
        if (errno == ENOENT && ::lstat(encoded.constData(), &status) != 0)
            return StateFileRead::missing;
        return StateFileRead::unreadable;
    }
    // A failed read is reported as unreadable, and `contents` is left as it was.
    auto data = readAllFd(fd.get());
    if (!data)
        return StateFileRead::unreadable;
    contents = std::move(*data);
    return StateFileRead::read;
}

} // namespace

// m_restoring starts true, so the setters called during start-up emit their signals but neither
// save nor record a model selection.
PindrelModel::PindrelModel(Options options, QObject* parent)
    : QObject(parent)
    , m_wallClock(options.wallClock ? std::move(options.wallClock) : WallClock::system())
    , m_harnessRunner(options.harnessRunner ? std::move(options.harnessRunner) : HarnessRunner::create())
    , m_coordinator(options.coordinator ? options.coordinator : &WorkspaceWriterCoordinator::shared())
    , m_appPublicationQueue(std::make_unique<SerialQueue>(QStringLiteral("com.pindrel.app-publication")))
{
    // The process-wide catalog is wrapped with a no-op deleter, so both cases share one owning
    // type and the shared catalog is never deleted.
    m_catalog = options.catalog ? std::move(options.catalog)
                                : std::shared_ptr<HarnessCatalog>(&HarnessCatalog::shared(), [](HarnessCatalog*) {});
    // The first rows come from the executable lookup alone; refreshAIModels() replaces them later.
    m_aiModels = HarnessCatalog::initialOptions(
        [catalog = m_catalog.get()](HarnessKind harness) { return catalog->executablePath(harness); });
    // The folders.
    const bool overridden = options.supportFolderOverride.has_value();
    // A relative override is resolved against the working directory, and cleanPath removes
    // trailing slashes and "." parts.
    m_supportFolder = QDir::cleanPath(overridden ? QDir(*options.supportFolderOverride).absolutePath()
                                                 : defaultSupportFolderPath());
    m_workspaceFolder = m_supportFolder + QStringLiteral("/workspace");
    m_stateFilePath = m_supportFolder + QStringLiteral("/ui-state.json");
    const WorkspaceLayout layout(m_supportFolder);

    // Every callback below captures this QPointer, so a report that arrives after the model is
    // destroyed does nothing.
    QPointer<PindrelModel> self(this);
    // The failure callback may run on the writer's thread; it only posts to the main thread.
    m_writer = std::make_unique<UIStateWriter>(m_stateFilePath, [self](const QString&) {
        postToMainThread(self, [](PindrelModel& model) { model.setStatusText(QStringLiteral("State save failed")); });
    });
    // A direct connection flushes inside aboutToQuit itself. Without an application object there
    // is no hook, and only the destructor flushes.
    if (QCoreApplication* application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &PindrelModel::flushState, Qt::DirectConnection);

    // The folders must exist before the workspace is registered and the apps folder is scanned.
    prepareWorkspace();
    // The same registration the workspace host makes; it is idempotent. From now on one local run at
    // a time holds the workspace, and none while a remote writer's lease is unexpired.
    m_coordinator->registerWorkspace(layout.appsFolder(), layout.leaseStateFile());
    m_workspaceApps = WorkspaceAppCatalog::scan(layout.appsFolder());

    // A factory that returns null is treated like no factory.
    m_companionController = options.companionControllerFactory
        ? options.companionControllerFactory(m_supportFolder, m_workspaceFolder)
        : nullptr;
    if (!m_companionController)
        m_companionController = std::make_unique<NotConnectedCompanionController>();
    // Both reports may come from any thread, so they are posted to the main thread before they
    // touch the model.
    m_companionController->setReports(
        {[self](const CompanionRelayState& state, const std::optional<CompanionAccount>& account, const QString& route) {
             postToMainThread(self, [state, account, route](PindrelModel& model) { model.applyCompanionState(state, account, route); });
         },
         [self](const std::optional<QString>& code) {
             postToMainThread(self, [code](PindrelModel& model) { model.applyWebApprovalCode(code); });
         }});
    // The route is read once here; later changes arrive through applyCompanionState().
    m_companionRoute = m_companionController->route();
    m_companionApiKeyStore = options.companionApiKeyStore;
    m_copySecret = options.copySecret;
    // The newest key's id; the keychain is left alone for a model on an override folder unless it
    // was given its key store.
    if (m_companionApiKeyStore || !overridden)
        m_companionApiKeyID = companionApiKeyStore().latestKeyID();

    // Saves are still suppressed here, so a decoded state does not save once per setter.
    restoreState();

    // A blank model takes the selected harness's default model (only Ollama has one).
    if (m_selectedModelID.trimmed().isEmpty()) {
        // m_restoring is still true, so this default model is not written into
        // harnessModelSelections, and nothing is saved yet.
        if (const auto defaultModel = HarnessKinds::defaultModelID(m_selectedHarness))
            setSelectedModelID(*defaultModel);
    }
    // Make sure a chat exists and one is selected.
    if (m_chats.isEmpty())
        newChat();
    else if (!m_selectedChatID || chatIndex(*m_selectedChatID) < 0)
        setSelectedChatID(m_chats.first().id);

    // From here on every setter saves; this single call writes the start-up state, after any
    // unreadable file has been moved aside.
    m_restoring = false;
    setStatusText(QStringLiteral("Native shell ready"));
    persistState();

    // Republish what finished runs left behind; this runs on the publication queue and never opens a
    // preview.
    for (const ChatSession& chat : std::as_const(m_chats)) {
        // Only chats that ran a harness and end with an assistant message are republished; a turn
        // that failed or was stopped ends with a system message.
        if (chat.harnessID && !chat.messages.isEmpty() && chat.messages.last().role == ChatMessage::Role::assistant)
            publishSessionApps(chat.id, chat.messages.last().id, false);
    }

    // indexOf finds the first "--open-app"; when it is the last argument, there is no id and it is
    // ignored.
    const QStringList arguments = options.arguments ? *options.arguments : QCoreApplication::arguments();
    if (const qsizetype openApp = arguments.indexOf(QStringLiteral("--open-app")); openApp >= 0 && openApp + 1 < arguments.size())
        this->openApp(arguments[openApp + 1]);

    // A model on an override folder never starts the companion link or the catalog discovery on
    // its own.
    if (!overridden) {
        m_companionController->startPersisted();
        refreshAIModels();
        if (arguments.contains(QStringLiteral("--select-ai-model")))
            setAIModelPickerPresented(true);
    }
}

PindrelModel::~PindrelModel()
{
    // Lets a publication that is under way finish (pending ones are dropped), then writes the newest
    // snapshot and stops the writer before anything they might report to is gone.
    m_appPublicationQueue.reset();
    m_writer.reset();
}

// ---- Start-up ----

void PindrelModel::prepareWorkspace()
{
    // Owner-only support folder; failures are ignored, the next folder is still tried.
    (void)resolveSupportFolder(m_supportFolder);
    // Runs even when resolving the support folder failed.
    WorkspaceLayout(m_supportFolder).createStartupFolders();
}

// A missing file leaves every default in place. Chats are set before the selected chat, and the
// harness before the model, because the model's record in harnessModelSelections belongs to the
// selected harness.
void PindrelModel::restoreState()
{
    QByteArray contents;
    switch (readStateFile(m_stateFilePath, contents)) {
    case StateFileRead::missing:
        return;
    case StateFileRead::unreadable:
        setUnreadableStateAside();
        return;
    case StateFileRead::read:
        break;
    }
    auto decoded = PersistedUIState::decode(contents);
    if (!decoded) {
        setUnreadableStateAside();
        return;
    }
    PersistedUIState& state = *decoded;
    setSelectedSection(state.selectedSection);
    setSelectedAppID(state.selectedAppID);
    setChatDrafts(state.chatDrafts);
    setChats(std::move(state.chats));
    setSelectedChatID(state.selectedChatID);
    // Without a stored harness the default harness stays.
    if (state.selectedHarness)
        setSelectedHarness(*state.selectedHarness);
    // An absent model becomes "", the harness's default.
    setSelectedModelID(state.selectedModelID.value_or(QString()));
    // The restored model wins for the selected harness, because setSelectedModelID() did not
    // record it while restoring. For harness "pi", model "x" and a stored map {"pi":"y"}, the map
    // becomes {"pi":"x"}.
    m_harnessModelSelections = state.harnessModelSelections;
    m_harnessModelSelections.insert(HarnessKinds::rawValue(m_selectedHarness), m_selectedModelID);
}

void PindrelModel::setUnreadableStateAside()
{
    // The stamp comes from the model's wall clock.
    const QString stamp = Timestamp::fromSystemTime(m_wallClock->now()).toDateTime().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    const QString base = m_stateFilePath + QStringLiteral(".unreadable-") + stamp;
    QString aside = base;
    struct stat status{};
    // Tries base, then base-2, base-3 and so on until no entry of that name exists, so an earlier
    // aside file is never overwritten; lstat() also counts a dangling link as taken.
    for (int n = 2; ::lstat(QFile::encodeName(aside).constData(), &status) == 0; ++n)
        aside = base + QLatin1Char('-') + QString::number(n);
    const QByteArray target = QFile::encodeName(aside);
    // When the rename fails, nothing else happens here.
    if (::rename(QFile::encodeName(m_stateFilePath).constData(), target.constData()) != 0)
        return;
    // Only a regular file is made owner read/write.
    if (::lstat(target.constData(), &status) == 0 && S_ISREG(status.st_mode))
        ::chmod(target.constData(), 0600);
}

// ---- Persisted state ----

void PindrelModel::setSelectedSection(PindrelSection section)
{
    m_selectedSection = section;
    Q_EMIT selectedSectionChanged();
    persistState();
}

void PindrelModel::setChats(QList<ChatSession> chats)
{
    m_chats = std::move(chats);
    Q_EMIT chatsChanged();
    persistState();
}

const ChatSession* PindrelModel::chat(const QUuid& chatID) const
{
    const qsizetype index = chatIndex(chatID);
    // A const lookup, so the pointer refers to the model's own list.
    return index < 0 ? nullptr : &m_chats[index];
}

qsizetype PindrelModel::chatIndex(const QUuid& chatID) const
{
    // A linear scan that returns the first chat with the id.
    for (qsizetype i = 0; i < m_chats.size(); ++i) {
        if (m_chats[i].id == chatID)
            return i;
    }
    return -1;
}

// An unknown id returns false with no signal and no save.
bool PindrelModel::updateChat(const QUuid& chatID, const std::function<void(ChatSession&)>& change)
{
    const qsizetype index = chatIndex(chatID);
    if (index < 0)
        return false;
    // The non-const index detaches m_chats when a snapshot still shares it, so the writer's
    // snapshot and the encoder's cached chats keep their old content.
    change(m_chats[index]);
    Q_EMIT chatChanged(chatID);
    persistState();
    return true;
}

// The draft shown depends on the selected chat, so composerTextChanged fires as well.
void PindrelModel::setSelectedChatID(std::optional<QUuid> chatID)
{
    m_selectedChatID = chatID;
    Q_EMIT selectedChatIDChanged();
    Q_EMIT composerTextChanged();
    persistState();
}

void PindrelModel::setSelectedAppID(std::optional<QString> appID)
{
    m_selectedAppID = std::move(appID);
    Q_EMIT selectedAppIDChanged();
    persistState();
}

void PindrelModel::setChatDrafts(QHash<QString, QString> drafts)
{
    m_chatDrafts = std::move(drafts);
    Q_EMIT composerTextChanged();
    persistState();
}

void PindrelModel::setSelectedHarness(HarnessKind harness)
{
    m_selectedHarness = harness;
    Q_EMIT selectedHarnessChanged();
    persistState();
}

void PindrelModel::setSelectedModelID(const QString& modelID)
{
    m_selectedModelID = modelID;
    // While restoring, the map is set by restoreState() instead.
    if (!m_restoring)
        m_harnessModelSelections.insert(HarnessKinds::rawValue(m_selectedHarness), modelID);
    Q_EMIT selectedModelIDChanged();
    persistState();
}

// ---- Derived state ----

QString PindrelModel::composerText() const
{
    if (!m_selectedChatID)
        return {};
    // Drafts are keyed by the id's text form, the same key setComposerText() writes.
    return m_chatDrafts.value(uuidText(*m_selectedChatID));
}

void PindrelModel::setComposerText(const QString& text)
{
    if (!m_selectedChatID)
        return;
    // Editing a copy and passing it to setChatDrafts() gives one path that emits and saves. An
    // empty text removes the key, so the map holds no empty drafts.
    QHash<QString, QString> drafts = m_chatDrafts;
    const QString key = uuidText(*m_selectedChatID);
    if (text.isEmpty())
        drafts.remove(key);
    else
        drafts.insert(key, text);
    setChatDrafts(std::move(drafts));
}

std::optional<ChatSession> PindrelModel::selectedChat() const
{
    if (!m_selectedChatID)
        return std::nullopt;
    if (const ChatSession* found = chat(*m_selectedChatID))
        return *found;
    return std::nullopt;
}

void PindrelModel::setSelectedChat(const ChatSession& chat)
{
    // Matches by the given chat's own id, which need not be the selected chat's.
    updateChat(chat.id, [&](ChatSession& stored) { stored = chat; });
}

bool PindrelModel::isSelectedChatRunning() const
{
    return m_selectedChatID && m_runningChatIDs.contains(*m_selectedChatID);
}

bool PindrelModel::isRunnableApp(const QString& appID) const
{
    for (const WorkspaceAppDescriptor& app : m_workspaceApps) {
        if (app.id == appID && app.isRunnable())
            return true;
    }
    return false;
}

std::optional<WorkspaceAppDescriptor> PindrelModel::activeChatApp() const
{
    // An absent selection, an unknown chat or a chat without an app all give none.
    const ChatSession* selected = m_selectedChatID ? chat(*m_selectedChatID) : nullptr;
    if (!selected || !selected->appID)
        return std::nullopt;
    for (const WorkspaceAppDescriptor& app : m_workspaceApps) {
        if (app.id == *selected->appID && app.isRunnable())
            return app;
    }
    return std::nullopt;
}

bool PindrelModel::isChatPreviewPresented() const
{
    const ChatSession* selected = m_selectedChatID ? chat(*m_selectedChatID) : nullptr;
    // An unset preview flag counts as false.
    return selected && selected->isPreviewExpanded.value_or(false) && activeChatApp().has_value();
}

void PindrelModel::setChatPreviewPresented(bool presented)
{
    if (!m_selectedChatID)
        return;
    // Saves through updateChat().
    updateChat(*m_selectedChatID, [&](ChatSession& chat) { chat.isPreviewExpanded = presented; });
}

QString PindrelModel::sharedCoreStatus()
{
    return QStringLiteral("Shell mode · framework link pending full Xcode");
}

// ---- State that is not saved ----

void PindrelModel::setStatusText(const QString& text)
{
    m_statusText = text;
    Q_EMIT statusTextChanged();
}

void PindrelModel::setCommandPalettePresented(bool presented)
{
    m_commandPalettePresented = presented;
    Q_EMIT commandPalettePresentedChanged();
}

void PindrelModel::setAIModelPickerPresented(bool presented)
{
    m_aiModelPickerPresented = presented;
    Q_EMIT aiModelPickerPresentedChanged();
}

const ChatRunState* PindrelModel::runState(const QUuid& chatID) const
{
    const auto it = m_runningChatStates.constFind(chatID);
    return it == m_runningChatStates.constEnd() ? nullptr : &*it;
}

void PindrelModel::refreshAIModels()
{
    // Only one discovery runs at a time; the flag is cleared only when the results are applied.
    if (m_refreshingAIModels)
        return;
    m_refreshingAIModels = true;
    m_aiModelCatalogStatus = QStringLiteral("Discovering models on this computer…");
    Q_EMIT aiModelsChanged();

    const QPointer<PindrelModel> self(this);
    // The job captures the catalog's shared pointer and a copy of the folder, never the model
    // itself; the rows are sent back to the main thread.
    runDetached(QStringLiteral("pindrel.model-catalog"), [self, catalog = m_catalog, support = m_supportFolder] {
        QList<AIModelOption> rows = catalog->options(support, true);
        postToMainThread(self, [rows = std::move(rows)](PindrelModel& model) mutable {
            // Counts only the rows marked available; that number goes into the status text.
            const auto available = std::count_if(rows.cbegin(), rows.cend(), [](const AIModelOption& o) { return o.isAvailable; });
            model.m_aiModels = std::move(rows);
            model.m_refreshingAIModels = false;
            model.m_aiModelsLastRefreshedAt = model.now();
            model.m_aiModelCatalogStatus = QString::number(available) + QStringLiteral(" choices · availability checked when used");
            // The discovery looked at what is installed now; look again from here on.
            model.m_installedHarnesses.fill(std::nullopt);
            Q_EMIT model.aiModelsChanged();
        });
    });
}

QList<AIModelOption> PindrelModel::availableAIModels() const
{
    // A blank id or an id the catalog already has for the selected harness returns the catalog
    // unchanged. For harness pi and the id "foo", which the catalog lacks, a row named "foo" is
    // put first.
    const QString model = m_selectedModelID.trimmed();
    if (model.isEmpty())
        return m_aiModels;
    for (const AIModelOption& option : m_aiModels) {
        if (option.harness == m_selectedHarness && option.modelID == model)
            return m_aiModels;
    }
    QList<AIModelOption> rows;
    rows.reserve(m_aiModels.size() + 1);
    rows.append({m_selectedHarness, model, model, HarnessCatalog::providerID(model, m_selectedHarness),
                 QStringLiteral("Saved selection · checked when used"), isHarnessInstalled(m_selectedHarness)});
    rows.append(m_aiModels);
    return rows;
}

bool PindrelModel::isSelectedAIModel(const AIModelOption& option) const
{
    return option.harness == m_selectedHarness && option.modelID.value_or(QString()) == m_selectedModelID.trimmed();
}

bool PindrelModel::isHarnessInstalled(HarnessKind harness) const
{
    // The cache is indexed by the harness's enum value and is mutable, so this const query can
    // fill it.
    std::optional<bool>& known = m_installedHarnesses[static_cast<std::size_t>(harness)];
    if (!known)
        known = m_catalog->executablePath(harness).has_value();
    return *known;
}

// The saved-selection row of availableAIModels() is named by the id itself, so the name needs no row.
QString PindrelModel::selectedAIModelName() const
{
    const QString model = m_selectedModelID.trimmed();
    if (model.isEmpty())
        return QStringLiteral("Harness default");
    for (const AIModelOption& option : m_aiModels) {
        if (option.harness == m_selectedHarness && option.modelID == model)
            return option.name;
    }
    return model;
}

// ---- Navigation ----

void PindrelModel::newChat()
{
    const Timestamp created = now();
    // The welcome message and the chat share one creation time.
    ChatSession chat = ChatSession::make(created, {ChatMessage::make(ChatMessage::Role::assistant, welcomeText, created)});
    const QUuid id = chat.id;
    // A copy is prepended and then set as a whole, so chatsChanged fires and the newest chat comes
    // first.
    QList<ChatSession> chats = m_chats;
    chats.prepend(std::move(chat));
    setChats(std::move(chats));
    setSelectedChatID(id);
    // The chat is selected before the section is shown.
    setSelectedSection(PindrelSection::chats);
    setStatusText(QStringLiteral("New session created"));
}

void PindrelModel::select(PindrelSection section)
{
    setSelectedSection(section);
    // Settings changes the section but leaves the status line as it is.
    if (section == PindrelSection::settings)
        return;
    setStatusText(PindrelSections::rawValue(section));
}

void PindrelModel::showCommandPalette()
{
    setCommandPalettePresented(true);
}

void PindrelModel::openChat(const QUuid& chatID)
{
    const ChatSession* target = chat(chatID);
    if (!target)
        return;
    // Only a switch to a different chat changes the AI selection, and a harness id that fromRaw()
    // does not know is skipped.
    if (m_selectedChatID != chatID && target->harnessID) {
        if (const auto harness = HarnessKinds::fromRaw(*target->harnessID))
            selectAIModel(*harness, target->modelID.value_or(QString()));
    }
    setSelectedChatID(chatID);
    setSelectedSection(PindrelSection::chats);
}

// ---- AI selection ----

void PindrelModel::selectAIModel(HarnessKind harness, const QString& modelID)
{
    // Suppresses the saves of the two setters below. setSelectedModelID() still records the model
    // for the new harness, because m_restoring is false.
    m_changingAISelection = true;
    setSelectedHarness(harness);
    setSelectedModelID(modelID.trimmed());
    m_changingAISelection = false;
    // The one save for both changes.
    persistState();
    setStatusText(QStringLiteral("Selected ") + selectedAIModelName() + QStringLiteral(" · ")
                  + HarnessKinds::displayName(harness));
}

void PindrelModel::selectHarness(HarnessKind harness)
{
    // A remembered "" wins over the harness's default model.
    const auto remembered = m_harnessModelSelections.constFind(HarnessKinds::rawValue(harness));
    const QString modelID = remembered != m_harnessModelSelections.constEnd()
        ? *remembered
        : HarnessKinds::defaultModelID(harness).value_or(QString());
    selectAIModel(harness, modelID);
}

// ---- Saving ----

void PindrelModel::persistState()
{
    // Skipped snapshots are not queued; the next save that is allowed covers them.
    if (m_restoring || m_changingAISelection)
        return;
    PersistedUIState state;
    state.selectedSection = m_selectedSection;
    state.chats = m_chats;
    state.selectedChatID = m_selectedChatID;
    state.selectedHarness = m_selectedHarness;
    // The model is stored trimmed, and a blank model is left out.
    if (const QString model = m_selectedModelID.trimmed(); !model.isEmpty())
        state.selectedModelID = model;
    state.harnessModelSelections = m_harnessModelSelections;
    state.selectedAppID = m_selectedAppID;
    state.chatDrafts = m_chatDrafts;
    // Counts only the snapshots that actually went to the writer.
    ++m_stateSaveCount;
    m_writer->submit(std::move(state));
}

void PindrelModel::flushState()
{
    // m_writer is null once the destructor has reset it.
    if (m_writer)
        m_writer->flush();
}

Timestamp PindrelModel::now() const
{
    return Timestamp::fromSystemTime(m_wallClock->now());
}

} // namespace pindrel
