#pragma once

#include "app/ChatRunState.h"
#include "app/ChatSession.h"
#include "app/CompanionControllerInterface.h"
#include "app/PindrelSection.h"
#include "app/Timestamp.h"
#include "common/HarnessKind.h"
#include "harness/AIModelOption.h"
#include "harness/HarnessRunner.h"
#include "platform/Clock.h"
#include "workspace/WorkspaceAppDescriptor.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pindrel {

class CompanionApiKeyStore;
class HarnessCatalog;
class HarnessEvent;
class SerialQueue;
class UIStateWriter;
class WorkspaceWriterCoordinator;

// How a PindrelModel is built (PindrelModel::Options).
struct PindrelModelOptions {
    // The folder holding "ui-state.json" and "workspace"; none: "$XDG_DATA_HOME/Pindrel".
    std::optional<QString> supportFolderOverride;
    // The runner of this model's harness turns; null: a new runner with its default settings.
    std::shared_ptr<HarnessRunner> harnessRunner;
    // The calendar clock for message dates and elapsed times; null: the system's.
    std::shared_ptr<WallClock> wallClock;
    // The launch arguments, program path first; none: the application's own.
    std::optional<QStringList> arguments;
    // Builds the companion controller at start-up; unset: a stand-in that never connects.
    CompanionControllerFactory companionControllerFactory;
    // The arbiter of local runs and remote writers that this model's publications use; null: the
    // process-wide one. Give the runner the same one.
    WorkspaceWriterCoordinator* coordinator = nullptr;
    // The model catalog that refreshAIModels() asks; null: the process-wide one.
    std::shared_ptr<HarnessCatalog> catalog;
    // The model's own API key store, on the same keychain as the companion controller's; null: one on
    // the default keychain of the support folder, made when first needed.
    std::shared_ptr<CompanionApiKeyStore> companionApiKeyStore;
    // Puts a secret (an API key, a pairing link) on the clipboard, marked so that clipboard managers
    // keep it out of their history; null: nothing is copied.
    std::function<void(const QString&)> copySecret;
};

// The one application state of the desktop side, shared by every view: the chats with their
// messages, the selections, the per-chat drafts, the harness and model for the next message, the
// live state of running chats, the apps of the workspace and the mirrored companion status.
//
// Threads: it lives on the main (GUI) thread and is used only there. Work that finishes elsewhere
// posts back to it through a QPointer, so a result that arrives after the model is gone is dropped.
// Destroy it before the application object: its publication queue stops through Qt's event loop.
//
// Saving: each assignment of one of the seven persisted values (section, chats, selected chat,
// selected app, drafts, harness, model) saves the whole state. The save takes a snapshot on the
// calling thread (the containers are implicitly shared, so this costs a few reference counts) and
// hands it to a background writer that keeps only the newest one; the file is written atomically.
// The writer is flushed synchronously when the application quits and when the model is destroyed.
// A failed write sets the status line to "State save failed" (on the main thread).
//
// Change signals are granular, so that a view repaints only what changed: a streaming run emits
// runStateChanged(chatID) and nothing else; a new message in one chat emits chatChanged(chatID).
// Every assignment notifies, also of an equal value.
class PindrelModel : public QObject {
    Q_OBJECT
public:
    using WallTime = std::chrono::system_clock::time_point;

    using Options = PindrelModelOptions;

    // Builds the model and runs the whole start-up, on the main thread:
    //  1. prepares the support folder (owner-only) and the workspace folders "apps", "assets",
    //     "sessions" and "inputs", and registers the workspace with the writer coordinator, so only
    //     one local harness run at a time works in it;
    //  2. scans the apps folder, creates the companion controller and reads its route;
    //  3. restores "ui-state.json", fills in the harness's default model when the model is blank,
    //     makes sure a chat exists and one is selected, sets "Native shell ready" and saves once;
    //  4. queues the republication of every chat whose last turn succeeded (in the background: the
    //     constructor does not wait for it);
    //  5. honours "--open-app <id>"; without an override folder also starts the companion link,
    //     refreshes the model catalog in the background and, with "--select-ai-model", opens the
    //     model picker.
    //
    // An unreadable or undecodable state file is moved aside (owner-only) to
    // "ui-state.json.unreadable-<UTC time>" before the first save, and the model starts empty.
    explicit PindrelModel(Options options = {}, QObject* parent = nullptr);
    ~PindrelModel() override;

    PindrelModel(const PindrelModel&) = delete;
    PindrelModel& operator=(const PindrelModel&) = delete;

    static inline const QString welcomeText = QStringLiteral(
        "What would you like to build? Describe an app or ask a question. Use the selected AI or choose another "
        "model above.");

    // ---- Folders (fixed for the life of the model) ----
    const QString& supportFolder() const { return m_supportFolder; }
    // "<support>/workspace"; the Assets library's root is its "assets" folder.
    const QString& workspaceFolder() const { return m_workspaceFolder; }
    // "<support>/ui-state.json".
    const QString& stateFilePath() const { return m_stateFilePath; }

    // ---- Persisted state; each setter saves ----

    // The page shown in the main window. The sidebar binds it directly (no status text);
    // select() also reports the section in the status line.
    PindrelSection selectedSection() const { return m_selectedSection; }
    void setSelectedSection(PindrelSection section);

    // Every chat, newest first. Chats are only ever added (newChat()), never removed or reordered.
    const QList<ChatSession>& chats() const { return m_chats; }
    // Replaces the whole list (emits chatsChanged).
    void setChats(QList<ChatSession> chats);
    // The chat with this id, or null. The pointer is valid until the next change of the chats.
    const ChatSession* chat(const QUuid& chatID) const;

    // The chat shown in the Chats section.
    std::optional<QUuid> selectedChatID() const { return m_selectedChatID; }
    void setSelectedChatID(std::optional<QUuid> chatID);

    // The app selected in the Apps library.
    const std::optional<QString>& selectedAppID() const { return m_selectedAppID; }
    void setSelectedAppID(std::optional<QString> appID);

    // The harness and model of the next message; "" is the harness's own default model. Setting the
    // harness alone leaves the model as it is; selectHarness() switches both.
    HarnessKind selectedHarness() const { return m_selectedHarness; }
    void setSelectedHarness(HarnessKind harness);
    const QString& selectedModelID() const { return m_selectedModelID; }
    // Also records the id (exactly as given) as the model last chosen for the selected harness.
    void setSelectedModelID(const QString& modelID);
    // Harness raw value -> the model last chosen for it ("" = its default).
    const QHash<QString, QString>& harnessModelSelections() const { return m_harnessModelSelections; }

    // ---- Derived state ----

    // The selected chat's unsent text; "" without a selection. Writing "" removes the draft;
    // writing without a selected chat does nothing.
    QString composerText() const;
    void setComposerText(const QString& text);

    // A copy of the selected chat; none when nothing (or no existing chat) is selected.
    std::optional<ChatSession> selectedChat() const;
    // Replaces the chat with the same id (emits chatChanged); a chat that is not in the list is ignored.
    void setSelectedChat(const ChatSession& chat);

    bool isSelectedChatRunning() const;
    bool isChatRunning(const QUuid& chatID) const { return m_runningChatIDs.contains(chatID); }

    // The selected chat's linked app when it is runnable, else none.
    std::optional<WorkspaceAppDescriptor> activeChatApp() const;
    // The inline preview is shown: the selected chat's preview flag is set and its app is runnable.
    // Writing sets the selected chat's flag (false is stored as false); without a selection it does nothing.
    bool isChatPreviewPresented() const;
    void setChatPreviewPresented(bool presented);

    // The settings form's "Shared Core" line.
    static QString sharedCoreStatus();

    // ---- State that is not saved ----

    // The one-line outcome of the last action (sidebar footer).
    const QString& statusText() const { return m_statusText; }

    // The apps of the last scan of the apps folder, and a counter raised after every rescan.
    const std::vector<WorkspaceAppDescriptor>& workspaceApps() const { return m_workspaceApps; }
    int workspaceRevision() const { return m_workspaceRevision; }

    // The command palette and the AI model picker sheets; a sheet clears its flag when it closes.
    bool isCommandPalettePresented() const { return m_commandPalettePresented; }
    void setCommandPalettePresented(bool presented);
    bool isAIModelPickerPresented() const { return m_aiModelPickerPresented; }
    void setAIModelPickerPresented(bool presented);

    // The model catalog as the picker shows it (placeholder rows until the first refresh).
    const QList<AIModelOption>& aiModels() const { return m_aiModels; }
    bool isRefreshingAIModels() const { return m_refreshingAIModels; }
    const std::optional<Timestamp>& aiModelsLastRefreshedAt() const { return m_aiModelsLastRefreshedAt; }
    const QString& aiModelCatalogStatus() const { return m_aiModelCatalogStatus; }
    // Discovers the models of the installed harnesses off the main thread (minutes at worst) and
    // replaces aiModels with them; the status line reads "Discovering models on this computer…"
    // meanwhile, then "<n> choices · availability checked when used". A call while one runs does
    // nothing.
    void refreshAIModels();
    // The rows the model picker lists: aiModels, with one row put first for a selected model id that
    // the catalog lacks ("Saved selection · checked when used", available when the harness's program
    // is installed). Computed on each call.
    QList<AIModelOption> availableAIModels() const;
    // The name of the current choice: "Harness default" for a blank model id, else the name of the
    // catalog row of the selected harness with that id, else the trimmed id itself.
    QString selectedAIModelName() const;
    // Whether a row is the current choice: the selected harness and the trimmed model id (a row
    // without a model id is the current choice while the model id is blank).
    bool isSelectedAIModel(const AIModelOption& option) const;
    // Whether the harness's program is found on this computer (for Ollama: curl, through which its
    // turns reach the local server), by the catalog's lookup. Each harness is looked up once and
    // remembered until the next catalog refresh delivers its rows, so views may ask while they paint.
    bool isHarnessInstalled(HarnessKind harness) const;

    // Chats whose harness turn is in progress, and the live state of each.
    const QSet<QUuid>& runningChatIDs() const { return m_runningChatIDs; }
    const QHash<QUuid, ChatRunState>& runningChatStates() const { return m_runningChatStates; }
    // The live state of one chat, or null.
    const ChatRunState* runState(const QUuid& chatID) const;

    // The companion link as the Devices page shows it.
    const QString& companionStatusText() const { return m_companionStatusText; }
    const QString& companionRoute() const { return m_companionRoute; }
    const QString& companionAccountText() const { return m_companionAccountText; }
    const QString& companionApiKeyID() const { return m_companionApiKeyID; }
    bool isCompanionOnline() const { return m_companionOnline; }
    bool isCompanionConnecting() const { return m_companionConnecting; }
    const QString& companionPairingURI() const { return m_companionPairingURI; }
    const std::optional<Timestamp>& companionPairingExpiresAt() const { return m_companionPairingExpiresAt; }
    const QString& companionWebApprovalCode() const { return m_companionWebApprovalCode; }

    // The companion actions (main thread; each reports in statusText).
    // Signs in through the browser and connects this computer; nothing while connecting or online.
    void connectWebCompanion();
    // Stops the relay connection.
    void disconnectWebCompanion();
    // Creates an API key and copies it, once.
    void copyCompanionApiKey();
    // Makes an Android pairing link (the QR code's content) while online, and copies it.
    void createAndroidPairingCode();
    // Copies the current pairing link while it is valid.
    void copyCurrentAndroidPairingCode();

    // ---- Navigation ----

    // Inserts a new chat (with the assistant's welcome message) first, selects it, shows the Chats
    // section and reports "New session created". The AI selection stays.
    void newChat();
    // Shows a section and reports its raw value in the status line ("Machines" for the Devices
    // page); Settings leaves the status line as it is.
    void select(PindrelSection section);
    // Opens the command palette.
    void showCommandPalette();
    // Shows an existing chat in the Chats section; switching to another chat that ran a known harness
    // also selects that harness and model. An unknown id changes nothing.
    void openChat(const QUuid& chatID);

    // ---- Sending ----

    // Sends the selected chat's draft (trimmed) with the selected harness and model: resumes the
    // harness's own session when the chat last ran the same harness and model and has its session
    // id, else sends a transcript of the chat (always for Ollama, and for a chat that ran a harness
    // before); appends the user message, titles a "New Chat" from it, clears the draft and runs.
    // Events fold into the chat's run state; the end appends the answer (or the partial answer and
    // the error as a system message) and, after success, publishes the chat's apps. Does nothing for
    // a blank draft, without a selected chat, or while the chat runs.
    void sendMessage();
    // Asks the selected chat's run to stop; the run then ends as stopped.
    void stopSelectedHarness();
    // Sends the last user message again after a failed or stopped turn (the last message is a system
    // message), with the harness and model selected now; the draft being typed stays.
    void retryLastMessage();

    // ---- Apps ----

    // Rescans the apps folder in the background; workspaceApps and workspaceRevision follow.
    void refreshWorkspaceApps();
    // Shows a runnable app in the Apps library ("Previewing <id>"), else reports
    // "App is not ready for preview".
    void openApp(const QString& appID);
    // Links a chat to a runnable app, opens its inline preview and shows the chat.
    void previewApp(const QString& appID, const QUuid& chatID);
    // Opens the chat that made or edits a runnable app, or a new chat "Edit <id>" linked to it.
    void editApp(const QString& appID);
    // A new chat whose draft starts "Build a simple app that ".
    void startCreatingApp();
    // Blocks until every publication and rescan queued so far has finished on its queue. Their
    // results are then waiting in the main thread's event queue.
    void waitForAppPublication();

    // ---- AI selection ----

    // Sets harness and model together (the model trimmed), records the model for that harness,
    // saves once and reports "Selected <name> · <harness>".
    void selectAIModel(HarnessKind harness, const QString& modelID);
    // Selects a harness with the model last chosen for it (else its default model, else "").
    void selectHarness(HarnessKind harness);

    // ---- Saving ----

    // Hands a snapshot of the persisted state to the writer (nothing while restoring or while the AI
    // selection changes). Called by every hooked setter.
    void persistState();
    // Blocks until every snapshot handed to the writer so far is on disk (or failed).
    void flushState();
    // How many snapshots have been handed to the writer since the model was built.
    uint64_t stateSaveCount() const { return m_stateSaveCount; }

    // The wall clock's reading.
    Timestamp now() const;

Q_SIGNALS:
    void selectedSectionChanged();
    // The list itself changed: a chat was added or the whole list replaced.
    void chatsChanged();
    // One chat's content changed (messages, title, links, preview flag); the list is otherwise the same.
    void chatChanged(const QUuid& chatID);
    void selectedChatIDChanged();
    void selectedAppIDChanged();
    // The selected chat's draft may read differently (a draft changed, or the selection moved).
    void composerTextChanged();
    void selectedHarnessChanged();
    void selectedModelIDChanged();
    void statusTextChanged();
    // workspaceApps and workspaceRevision.
    void workspaceAppsChanged();
    void commandPalettePresentedChanged();
    void aiModelPickerPresentedChanged();
    // aiModels, isRefreshingAIModels, aiModelsLastRefreshedAt, aiModelCatalogStatus.
    void aiModelsChanged();
    // A chat started or stopped running.
    void runningChatsChanged();
    // One chat's live run state changed (also when it starts and when it is dropped).
    void runStateChanged(const QUuid& chatID);
    // Any of the companion properties.
    void companionChanged();

private:
    // The outcome of one publication, as the publication queue hands it back.
    struct PublicationResult;
    using AppDates = QHash<QString, std::optional<QDateTime>>;

    void setStatusText(const QString& text);
    // The controller's reports, on the main thread.
    void applyCompanionState(const CompanionRelayState& state, const std::optional<CompanionAccount>& account,
                             const QString& route);
    void applyWebApprovalCode(const std::optional<QString>& code);
    CompanionApiKeyStore& companionApiKeyStore();
    void applyRunEvent(const QUuid& chatID, const HarnessEvent& event);
    void finishRun(const QUuid& chatID, HarnessKind harness, const std::optional<QString>& modelID,
                   const HarnessRunOutcome& outcome);
    QString workspacePrompt(const QString& prompt, const QUuid& chatID) const;
    void publishSessionApps(const QUuid& chatID, std::optional<QUuid> messageID, bool revealPreview);
    void registerPublication(const QUuid& chatID, std::optional<QUuid> messageID, const AppDates& snapshot,
                             bool revealPreview, const PublicationResult& result);
    void setWorkspaceApps(std::vector<WorkspaceAppDescriptor> apps);
    void prepareWorkspace();
    void restoreState();
    // Moves an unreadable state file aside so the first save cannot replace it.
    void setUnreadableStateAside();
    void setChatDrafts(QHash<QString, QString> drafts);
    // Changes one chat in place (a change of the chats, so it saves) and emits chatChanged.
    bool updateChat(const QUuid& chatID, const std::function<void(ChatSession&)>& change);
    qsizetype chatIndex(const QUuid& chatID) const;
    bool isRunnableApp(const QString& appID) const;

    QString m_supportFolder;
    QString m_workspaceFolder;
    QString m_stateFilePath;
    std::shared_ptr<WallClock> m_wallClock;
    std::shared_ptr<HarnessRunner> m_harnessRunner;
    std::unique_ptr<UIStateWriter> m_writer;
    WorkspaceWriterCoordinator* m_coordinator = nullptr;
    std::unique_ptr<SerialQueue> m_appPublicationQueue; // "com.pindrel.app-publication"
    std::unique_ptr<CompanionControllerInterface> m_companionController;
    std::shared_ptr<CompanionApiKeyStore> m_companionApiKeyStore;
    std::function<void(const QString&)> m_copySecret;
    std::shared_ptr<HarnessCatalog> m_catalog;

    PindrelSection m_selectedSection = PindrelSection::chats;
    QList<ChatSession> m_chats;
    std::optional<QUuid> m_selectedChatID;
    std::optional<QString> m_selectedAppID;
    int m_workspaceRevision = 0;
    std::vector<WorkspaceAppDescriptor> m_workspaceApps;
    QHash<QString, QString> m_chatDrafts; // upper-case chat id -> draft
    QString m_statusText = QStringLiteral("Ready");
    bool m_commandPalettePresented = false;
    HarnessKind m_selectedHarness = HarnessKind::pi;
    QString m_selectedModelID;
    bool m_aiModelPickerPresented = false;
    QList<AIModelOption> m_aiModels;
    bool m_refreshingAIModels = false;
    std::optional<Timestamp> m_aiModelsLastRefreshedAt;
    QString m_aiModelCatalogStatus = QStringLiteral("Refresh to discover installed models");
    QHash<QString, QString> m_harnessModelSelections;
    bool m_changingAISelection = false;
    // isHarnessInstalled's answers, per harness in declaration order; none: not looked up yet.
    mutable std::array<std::optional<bool>, HarnessKinds::all.size()> m_installedHarnesses;
    QSet<QUuid> m_runningChatIDs;
    QHash<QUuid, ChatRunState> m_runningChatStates;
    QString m_companionStatusText = QStringLiteral("Companion not connected");
    QString m_companionRoute;
    QString m_companionAccountText;
    QString m_companionApiKeyID;
    bool m_companionOnline = false;
    bool m_companionConnecting = false;
    QString m_companionPairingURI;
    std::optional<Timestamp> m_companionPairingExpiresAt;
    QString m_companionWebApprovalCode;
    bool m_restoring = true;
    uint64_t m_stateSaveCount = 0;
};

} // namespace pindrel
