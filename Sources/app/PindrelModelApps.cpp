// PindrelModel: publishing the apps a run left in its chat folder, the app catalog, the chat's app
// link and its inline preview.
#include "app/MainThreadPost.h"
#include "app/PindrelModel.h"
#include "platform/SerialQueue.h"
#include "workspace/WorkspaceAppCatalog.h"
#include "workspace/WorkspaceAppPublisher.h"
#include "workspace/WorkspaceLayout.h"

#include <QPointer>

namespace pindrel {

// Built on the publication queue and handed to registerPublication on the main thread. Exactly one
// branch in publishSessionApps fills it: the ids and scan on success, or only the error, which
// leaves both lists empty.
struct PindrelModel::PublicationResult {
    // On success the app ids the publisher returned and a fresh scan; on failure its message.
    QStringList appIDs;
    std::vector<WorkspaceAppDescriptor> apps;
    std::optional<QString> error;
};

// Replaces the whole list and bumps m_workspaceRevision on every call, even when the new scan
// equals the old one.
void PindrelModel::setWorkspaceApps(std::vector<WorkspaceAppDescriptor> apps)
{
    m_workspaceApps = std::move(apps);
    ++m_workspaceRevision;
    Q_EMIT workspaceAppsChanged();
}

void PindrelModel::publishSessionApps(const QUuid& chatID, std::optional<QUuid> messageID, bool revealPreview)
{
    // What counts as new or changed is decided against the apps as they were when this was asked.
    AppDates snapshot;
    // Maps each app id to its modification time as the model knows it now. Ids missing from this
    // map later count as newly created.
    for (const WorkspaceAppDescriptor& app : m_workspaceApps)
        snapshot.insert(app.id, app.modifiedAt);

    // The queued task runs off the main thread, so it captures copies of the folder and the
    // coordinator pointer rather than reading members. It reaches the model only through this
    // QPointer.
    const QPointer<PindrelModel> self(this);
    const QString workspace = m_workspaceFolder;
    WorkspaceWriterCoordinator* coordinator = m_coordinator;
    // The same serial queue also runs refreshWorkspaceApps scans, so publications and scans run
    // one at a time in posting order, and waitForAppPublication can wait for all of them.
    m_appPublicationQueue->post([self, chatID, messageID, revealPreview, workspace, coordinator,
                                 snapshot = std::move(snapshot)] {
        PublicationResult result;
        if (auto published = WorkspaceAppPublisher::publish(chatID, workspace, *coordinator)) {
            result.appIDs = *published;
            // Rescanned after publishing, so result.apps already includes what this run just
            // published.
            result.apps = WorkspaceAppCatalog::scan(workspace + QStringLiteral("/apps"));
        } else {
            result.error = published.error().message();
        }
        // The snapshot travels unchanged to the main thread, so changes are judged against the
        // catalog as it was before publishing.
        postToMainThread(self, [chatID, messageID, revealPreview, snapshot, result = std::move(result)](PindrelModel& model) {
            model.registerPublication(chatID, messageID, snapshot, revealPreview, result);
        });
    });
}

void PindrelModel::registerPublication(const QUuid& chatID, std::optional<QUuid> messageID, const AppDates& snapshot,
                                       bool revealPreview, const PublicationResult& result)
{
    // On failure the catalog is left as it was. The message goes to the status line, and also onto
    // the answer when both the chat and that message still exist.
    if (result.error) {
        setStatusText(QStringLiteral("App registration failed: ") + *result.error);
        if (messageID) {
            const ChatSession* found = chat(chatID);
            if (found && found->message(*messageID))
                updateChat(chatID, [&](ChatSession& c) { c.message(*messageID)->appIssue = *result.error; });
        }
        return;
    }

    // The catalog is replaced even when the chat was deleted while publishing ran.
    setWorkspaceApps(result.apps);
    const ChatSession* found = chat(chatID);
    if (!found)
        return;

    // Linear search over the catalog. The returned pointer stays valid only until the next
    // setWorkspaceApps.
    const auto descriptor = [&](const QString& id) -> const WorkspaceAppDescriptor* {
        for (const WorkspaceAppDescriptor& app : m_workspaceApps) {
            if (app.id == id)
                return &app;
        }
        return nullptr;
    };

    // The answer's apps: the chat's linked app first when it still runs and was not republished,
    // then what this run published.
    QStringList appIDs = result.appIDs;
    if (found->appID && !appIDs.contains(*found->appID)) {
        const WorkspaceAppDescriptor* linked = descriptor(*found->appID);
        if (linked && linked->isRunnable())
            appIDs.prepend(*found->appID);
    }
    // Nothing was published and no runnable link exists, so there is nothing to record.
    if (appIDs.isEmpty())
        return;

    const bool hadNoLink = !found->appID.has_value();
    bool changed = false;
    // Stops at the first id that is missing from the snapshot or whose time differs. This includes
    // an id that has vanished from the scan, whose time becomes nullopt.
    for (const QString& id : std::as_const(appIDs)) {
        const auto before = snapshot.constFind(id);
        const WorkspaceAppDescriptor* now = descriptor(id);
        const std::optional<QDateTime> after = now ? now->modifiedAt : std::nullopt;
        if (before == snapshot.constEnd() || *before != after) {
            changed = true;
            break;
        }
    }
    // Only the chat on screen, in the chats section, is expanded, and only when asked and
    // something is new: the chat had no link, or an app was created or modified.
    const bool reveal = revealPreview && (hadNoLink || changed) && m_selectedChatID == chatID
        && m_selectedSection == PindrelSection::chats;

    const ChatMessage* answer = messageID ? found->message(*messageID) : nullptr;
    // An answer with no recorded list compares unequal, so its first list always counts as new.
    const bool newAppIDs = answer && answer->appIDs != appIDs;
    const bool openPreview = reveal && found->isPreviewExpanded != true;
    // Skips updateChat entirely when it would change nothing.
    if (!hadNoLink && !newAppIDs && !openPreview)
        return;
    updateChat(chatID, [&](ChatSession& c) {
        // Publication links a chat that has no app yet; it never replaces or clears a link.
        if (!c.appID)
            c.appID = appIDs.first();
        // newAppIDs is true only when the answer was found, so messageID is set here.
        if (newAppIDs)
            c.message(*messageID)->appIDs = appIDs;
        if (reveal)
            c.isPreviewExpanded = true;
    });
}

void PindrelModel::refreshWorkspaceApps()
{
    const QPointer<PindrelModel> self(this);
    const QString apps = WorkspaceLayout(m_supportFolder).appsFolder();
    // Posted on the publication queue, so the scan lands after any publication posted before it.
    m_appPublicationQueue->post([self, apps] {
        auto scanned = WorkspaceAppCatalog::scan(apps);
        postToMainThread(self, [scanned = std::move(scanned)](PindrelModel& model) mutable {
            model.setWorkspaceApps(std::move(scanned));
        });
    });
}

void PindrelModel::waitForAppPublication()
{
    // Blocks the caller until every task posted so far on the publication queue has run. The
    // main-thread follow-ups those tasks post may still be pending.
    m_appPublicationQueue->sync([] {});
}

void PindrelModel::openApp(const QString& appID)
{
    if (!isRunnableApp(appID)) {
        setStatusText(QStringLiteral("App is not ready for preview"));
        return;
    }
    setSelectedAppID(appID);
    setSelectedSection(PindrelSection::apps);
    setStatusText(QStringLiteral("Previewing ") + appID);
}

void PindrelModel::previewApp(const QString& appID, const QUuid& chatID)
{
    // Unlike publication, this overwrites an existing link and always expands the preview before
    // switching to the chat.
    if (!isRunnableApp(appID) || chatIndex(chatID) < 0) {
        setStatusText(QStringLiteral("App is not ready for preview"));
        return;
    }
    updateChat(chatID, [&](ChatSession& chat) {
        chat.appID = appID;
        chat.isPreviewExpanded = true;
    });
    openChat(chatID);
}

void PindrelModel::editApp(const QString& appID)
{
    if (!isRunnableApp(appID))
        return;
    // Picks the first chat that links the app or has any message listing it. A chat only
    // referenced in a message becomes linked through previewApp.
    for (const ChatSession& chat : std::as_const(m_chats)) {
        bool mentions = chat.appID == appID;
        for (qsizetype i = 0; !mentions && i < chat.messages.size(); ++i)
            mentions = chat.messages[i].appIDs && chat.messages[i].appIDs->contains(appID);
        if (mentions) {
            const QUuid chatID = chat.id; // previewApp changes the list this loop reads
            previewApp(appID, chatID);
            return;
        }
    }
    // Relies on newChat leaving the new chat selected, since m_selectedChatID is dereferenced
    // next.
    newChat();
    updateChat(*m_selectedChatID, [&](ChatSession& chat) {
        chat.appID = appID;
        chat.isPreviewExpanded = true;
        chat.title = QStringLiteral("Edit ") + appID;
    });
}

void PindrelModel::startCreatingApp()
{
    newChat();
    // The trailing space leaves the cursor ready for the user to finish the sentence.
    setComposerText(QStringLiteral("Build a simple app that "));
}

} // namespace pindrel
