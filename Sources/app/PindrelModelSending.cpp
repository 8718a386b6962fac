// PindrelModel: sending a message through a harness, folding its events into the chat's run state,
// recording its answer or failure, stopping and retrying.
#include "app/ChatPrompts.h"
#include "app/MainThreadPost.h"
#include "app/PindrelModel.h"
#include "decoding/HarnessEvent.h"
#include "harness/HarnessProcessBuilder.h"
#include "harness/HarnessRunner.h"
#include "workspace/WorkspaceLayout.h"

#include <QDir>
#include <QPointer>

namespace pindrel {

namespace {

// Stands in for the text of a failed run that produced tools or reasoning but no text.
const QString noResponseText = QStringLiteral("No response text was received.");

// Room left in the prompt's argument for what the launch adds around it (an option name, or Ollama's
// JSON body without the prompt and the model name).
constexpr qsizetype argumentOverheadBytes = 256;

} // namespace

QString PindrelModel::workspacePrompt(const QString& prompt, const QUuid& chatID) const
{
    const ChatSession* found = chat(chatID);
    // Set only for a chat linked to an app. It points at that app's folder under the workspace's
    // apps folder.
    std::optional<QString> activeApp;
    if (found && found->appID)
        activeApp = QDir::cleanPath(m_workspaceFolder) + QStringLiteral("/apps/") + *found->appID;
    return ChatPrompts::workspace(prompt, WorkspaceLayout::chatFolderIn(m_workspaceFolder, chatID), activeApp,
                                  QDir::cleanPath(m_workspaceFolder) + QStringLiteral("/assets"));
}

void PindrelModel::sendMessage()
{
    const QString text = composerText().trimmed();
    // One run per chat: blank text, no selection, or a chat already running all leave the composer
    // untouched.
    if (text.isEmpty() || !m_selectedChatID || m_runningChatIDs.contains(*m_selectedChatID))
        return;
    const QUuid chatID = *m_selectedChatID;
    const ChatSession* found = chat(chatID);
    if (!found)
        return;
    // A copy taken before updateChat appends the new message, so session choice and transcript use
    // the pre-send chat.
    const ChatSession before = *found;

    const HarnessKind harness = m_selectedHarness;
    const QString raw = HarnessKinds::rawValue(harness);
    std::optional<QString> modelID = HarnessKinds::defaultModelID(harness);
    if (const QString selected = m_selectedModelID.trimmed(); !selected.isEmpty())
        modelID = selected;

    // Resume the harness's own session only with the same harness and model.
    std::optional<QString> session;
    // Example: the chat last ran harness A with model X and the user now picks model Y. No session
    // is resumed, so the chat's harness and model are overwritten below and its old session id is
    // dropped.
    if (before.harnessID == raw && before.modelID == modelID)
        session = before.nativeSessionID;
    // Workspace instructions wrap the prompt for any fresh session, and for a resumed one when the
    // chat is linked to an app.
    const bool wrapped = !session || before.appID;

    QString prompt = text;
    // A transcript replaces the bare text for Ollama, and when a fresh session follows an earlier
    // harness. A chat's first turn sends the text alone.
    if (harness == HarnessKind::ollama || (!session && before.harnessID)) {
        // The transcript must fit in one command-line argument with everything around it; a long chat
        // keeps its most recent messages that fit.
        const bool json = harness == HarnessKind::ollama;
        // Budget = argument limit − 256 − the model name's JSON size (Ollama only) − the empty
        // workspace wrapper when wrapping. The transcript gets what remains.
        qsizetype budget = HarnessProcessBuilder::maximumArgumentBytes - argumentOverheadBytes;
        if (json && modelID)
            budget -= ChatPrompts::argumentBytes(*modelID, true);
        if (wrapped)
            budget -= ChatPrompts::argumentBytes(workspacePrompt(QString(), chatID), json);
        // Built from the messages before this one, plus the new text.
        prompt = ChatPrompts::transcript(before.messages, text, budget, json);
    }

    const Timestamp sentAt = now();
    updateChat(chatID, [&](ChatSession& chat) {
        // A resumed session keeps the chat's recorded harness, model and session id.
        if (!session) {
            chat.harnessID = raw;
            chat.modelID = modelID;
            chat.nativeSessionID.reset();
        }
        chat.messages.append(ChatMessage::make(ChatMessage::Role::user, text, sentAt));
        if (chat.title == ChatSession::defaultTitle)
            chat.title = ChatPrompts::title(text);
    });
    setComposerText(QString());

    // The state map and the id set are added here and removed together in finishRun. applyRunEvent
    // needs both.
    m_runningChatStates.insert(chatID, ChatRunState(harness, modelID, sentAt));
    m_runningChatIDs.insert(chatID);
    Q_EMIT runningChatsChanged();
    Q_EMIT runStateChanged(chatID);
    setStatusText(QStringLiteral("Running ") + HarnessKinds::displayName(harness) + QStringLiteral("…"));

    // Wrapped after the transcript, so the wrapper surrounds it, as the budget above assumed.
    if (wrapped)
        prompt = workspacePrompt(prompt, chatID);

    HarnessRunRequest request;
    request.chatID = chatID;
    request.harness = harness;
    request.prompt = prompt;
    request.modelID = modelID;
    request.nativeSessionID = session;
    request.workspaceFolder = m_workspaceFolder;
    request.supportFolder = m_supportFolder;

    // Both callbacks come from the run's own queue (the completion may also come at once, from here);
    // each is applied on the main thread in the order it was produced.
    const QPointer<PindrelModel> self(this);
    m_harnessRunner->run(
        request,
        [self, chatID](const HarnessEvent& event) {
            postToMainThread(self, [chatID, event](PindrelModel& model) { model.applyRunEvent(chatID, event); });
        },
        [self, chatID, harness, modelID](HarnessRunOutcome outcome) {
            postToMainThread(self, [chatID, harness, modelID, outcome = std::move(outcome)](PindrelModel& model) {
                model.finishRun(chatID, harness, modelID, outcome);
            });
        });
}

void PindrelModel::applyRunEvent(const QUuid& chatID, const HarnessEvent& event)
{
    // Events arriving after finishRun, or after a run that was never registered, are dropped.
    if (!m_runningChatIDs.contains(chatID))
        return;
    const auto state = m_runningChatStates.find(chatID);
    if (state == m_runningChatStates.end())
        return;
    state->apply(event, now());
    Q_EMIT runStateChanged(chatID);
}

void PindrelModel::finishRun(const QUuid& chatID, HarnessKind harness, const std::optional<QString>& modelID,
                             const HarnessRunOutcome& outcome)
{
    // Copied before removal, because it supplies the elapsed time, tools and partial text below.
    std::optional<ChatRunState> live;
    if (const auto state = m_runningChatStates.constFind(chatID); state != m_runningChatStates.constEnd())
        live = *state;
    m_runningChatStates.remove(chatID);
    m_runningChatIDs.remove(chatID);
    Q_EMIT runningChatsChanged();
    Q_EMIT runStateChanged(chatID);
    // Run bookkeeping is cleared even for a chat deleted meanwhile, but nothing is recorded for
    // it.
    if (chatIndex(chatID) < 0)
        return;

    const Timestamp finishedAt = now();
    std::optional<double> elapsed;
    if (live)
        elapsed = finishedAt.secondsSince(live->startedAt);
    const QString raw = HarnessKinds::rawValue(harness);
    const QString name = HarnessKinds::displayName(harness);

    if (outcome) {
        const HarnessRunResult& result = *outcome;
        std::optional<QList<HarnessToolActivity>> tools;
        if (live)
            tools = live->tools; // as they stand: a tool still marked running stays so
        const ChatMessage answer = ChatMessage::make(ChatMessage::Role::assistant, result.text, finishedAt, tools,
                                                     elapsed, std::nullopt, result.reasoning);
        updateChat(chatID, [&](ChatSession& chat) {
            // Success always records the harness, model and session, whether resumed or fresh.
            chat.harnessID = raw;
            chat.modelID = modelID;
            chat.nativeSessionID = result.nativeSessionID;
            chat.messages.append(answer);
        });
        setStatusText(name + QStringLiteral(" completed"));
        // Publication is tied to this answer and may expand the preview.
        publishSessionApps(chatID, answer.id, true);
        return;
    }

    const HarnessRunFailure& failure = outcome.error();
    const bool stopped = failure.isCancelled();
    updateChat(chatID, [&](ChatSession& chat) {
        // Partial output is kept as an assistant message. The placeholder text is used when only
        // tools or reasoning arrived.
        if (live && (!live->text.isEmpty() || !live->tools.isEmpty() || !live->reasoning.isEmpty())) {
            const QString text = live->text.isEmpty() ? noResponseText : live->text.toString();
            chat.messages.append(ChatMessage::make(ChatMessage::Role::assistant, text, finishedAt,
                                                   live->finishedTools(stopped), elapsed, std::nullopt,
                                                   live->reasoning.toString()));
        }
        // A session the run already reported can be resumed by the next turn.
        if (live && live->nativeSessionID) {
            chat.harnessID = raw;
            chat.modelID = modelID;
            chat.nativeSessionID = live->nativeSessionID;
        }
        // The failure is always the last message, which is what retryLastMessage looks for.
        chat.messages.append(ChatMessage::make(ChatMessage::Role::system, failure.message(), finishedAt));
    });
    setStatusText(name + (stopped ? QStringLiteral(" stopped") : QStringLiteral(" failed")));
}

void PindrelModel::stopSelectedHarness()
{
    if (!m_selectedChatID || !m_runningChatIDs.contains(*m_selectedChatID))
        return;
    const QUuid chatID = *m_selectedChatID;
    HarnessKind harness = m_selectedHarness;
    // Without a run state, the selected harness names the status text. The stopping phase lasts
    // until finishRun removes the state.
    if (const auto state = m_runningChatStates.find(chatID); state != m_runningChatStates.end()) {
        harness = state->harness;
        state->phase = ChatRunState::stoppingPhase;
        Q_EMIT runStateChanged(chatID);
    }
    setStatusText(QStringLiteral("Stopping ") + HarnessKinds::displayName(harness) + QStringLiteral("…"));
    // Only requests cancellation. Cleanup and the "stopped" message happen when the outcome
    // reaches finishRun.
    m_harnessRunner->cancel(chatID);
}

void PindrelModel::retryLastMessage()
{
    if (!m_selectedChatID || m_runningChatIDs.contains(*m_selectedChatID))
        return;
    const ChatSession* selected = chat(*m_selectedChatID);
    // Retry is allowed only when the chat ends with a system message, such as the failure
    // finishRun appends.
    if (!selected || selected->messages.isEmpty() || selected->messages.last().role != ChatMessage::Role::system)
        return;
    std::optional<QString> lastUserText;
    for (auto it = selected->messages.crbegin(); it != selected->messages.crend(); ++it) {
        if (it->role == ChatMessage::Role::user) {
            lastUserText = it->text;
            break;
        }
    }
    if (!lastUserText)
        return;
    // sendMessage reads and clears the composer synchronously. The user's unsent draft is put back
    // afterwards, and the old user message stays, with the retry appended as a new one.
    const QString draft = composerText();
    setComposerText(*lastUserText);
    sendMessage();
    setComposerText(draft);
}

} // namespace pindrel
