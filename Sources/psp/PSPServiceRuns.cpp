// The host side of the PSP service: approvals, the execution of approved runs on the harness
// runner, the lists the host's screens show, revocation, switching the gateway off and the prompts
// that arrive on a memory stick.
#include "psp/PSPService.h"

#include "decoding/HarnessEvent.h"
#include "harness/HarnessCatalog.h"
#include "harness/HarnessProcessBuilder.h"
#include "platform/SecureRandom.h"
#include "platform/Graphemes.h"
#include "psp/PSPText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <limits>

namespace pindrel {

namespace {

// Text that launch gives to finish when a run's conversation, chat id or route option cannot be
// resolved.
const QString routeUnavailableText = QStringLiteral("ROUTE_UNAVAILABLE: no fallback was used.");
const QString cannotPersistText = QStringLiteral("Cannot persist the operation.");
// Detail line shown under every pending pair notice that notices() builds.
const QString pairDetail = QStringLiteral("Compare this code with the PSP, then approve. Expires in two minutes.");

// The harness chat id of a conversation: its id when that is a UUID in text form.
std::optional<QUuid> chatUUID(const QString& conversationID)
{
    // QUuid::fromString also accepts the braced 38-character form; this length check admits only
    // the bare 36-character form.
    if (conversationID.size() != 36)
        return std::nullopt;
    // fromString returns a null UUID when parsing fails, so the isNull check below rejects
    // malformed text.
    const QUuid uuid = QUuid::fromString(conversationID);
    if (uuid.isNull())
        return std::nullopt;
    return uuid;
}

// Bytes a text takes inside a JSON string as the JSON writer escapes it.
qsizetype jsonStringBytes(QStringView text)
{
    // Counts UTF-8 bytes per UTF-16 unit after escaping. For example, "a\n" costs 1 + 2 = 3.
    qsizetype bytes = 0;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'"' || u == u'\\' || u == u'\b' || u == u'\f' || u == u'\n' || u == u'\r' || u == u'\t')
            bytes += 2;
        else if (u < 0x20 || u == 0x7F)
            bytes += 6;
        else if (u < 0x80)
            bytes += 1;
        else if (u < 0x800)
            bytes += 2;
        else
            bytes += 3; // a surrogate counts three, so a pair (four bytes) counts six
    }
    return bytes;
}

} // namespace

// Builds "role: text" blocks separated by blank lines and ending in "\n\nUser: prompt". Earlier
// messages are taken newest first until one does not fit, so the kept ones are always a contiguous
// run of the newest.
QString PSPService::transcript(const QList<Message>& earlier, const QString& prompt, const AIModelOption& option)
{
    // The transcript travels as one command-line argument (for Ollama inside the JSON request body),
    // which Linux limits; the newest whole messages that fit are kept.
    const bool json = option.harness == HarnessKind::ollama;
    // Measures text in the unit the limit applies to: escaped JSON bytes for Ollama, plain UTF-8
    // bytes otherwise.
    auto cost = [json](QStringView text) { return json ? jsonStringBytes(text) : PSPText::utf8Size(text); };
    qsizetype budget = HarnessProcessBuilder::maximumArgumentBytes;
    if (json) {
        // The content is left empty so that only the envelope is measured; what remains of the
        // budget is the room for the escaped transcript inside that string.
        const QJsonObject message{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), QString()}};
        const QJsonObject body{{QStringLiteral("model"), option.modelID.value_or(QString())},
                               {QStringLiteral("messages"), QJsonArray{message}},
                               {QStringLiteral("stream"), true}};
        budget -= QJsonDocument(body).toJson(QJsonDocument::Compact).size();
    } else {
        budget -= 64; // room for an option name the harness puts before the prompt
    }
    const QString last = QStringLiteral("\n\nUser: ") + prompt;
    // The new prompt is always included, even if this drives the budget negative. In that case no
    // earlier message fits, because every line costs at least the two bytes of ": ".
    budget -= cost(last);
    // The separator is charged only once a newer message is already kept, because `last` begins
    // with its own "\n\n".
    const qsizetype separator = cost(u"\n\n");

    // At most transcriptMessages earlier messages are considered. For example, with 25 messages
    // and a transcriptMessages of 20, first is 5.
    const qsizetype first = std::max<qsizetype>(0, earlier.size() - transcriptMessages);
    // While kept equals the size, nothing is kept yet; it then drops to the index of the oldest
    // kept message.
    qsizetype kept = earlier.size();
    for (qsizetype i = earlier.size() - 1; i >= first; --i) {
        // For example, role "assistant" with text "hi" costs 9 + 2 + 2 = 13 bytes, plus 2 for the
        // separator (4 when escaped for JSON) if a newer message is already kept.
        const qsizetype line = cost(earlier[i].role) + cost(u": ") + cost(earlier[i].text)
                               + (kept < earlier.size() ? separator : 0);
        // Stopping here rather than skipping the message keeps the history free of gaps.
        if (line > budget)
            break;
        budget -= line;
        kept = i;
    }
    QStringList lines;
    for (qsizetype i = kept; i < earlier.size(); ++i)
        lines.append(earlier[i].role + QStringLiteral(": ") + earlier[i].text);
    // With nothing kept, the join gives an empty string and the result is just "\n\nUser: "
    // followed by the prompt.
    return lines.join(QStringLiteral("\n\n")) + last;
}

// The ids carry the "pair:" or "run:" prefix that notices() hands out. The work runs on the
// service queue through a weak pointer, so a decision arriving after the service is gone is
// dropped.
void PSPService::decide(const QString& approvalID, bool approve)
{
    m_queue->post([weak = weak_from_this(), approvalID, approve] {
        auto self = weak.lock();
        if (!self)
            return;
        if (approvalID.startsWith(QStringLiteral("pair:"))) {
            const QString pairID = approvalID.sliced(5);
            auto pair = self->m_pairs.find(pairID);
            // Declining, or approving a pair that is unknown or expired, removes it. An approved
            // pair stays in m_pairs with approved set, which keeps it out of notices().
            if (approve && pair != self->m_pairs.end() && pair->expires > self->now())
                pair->approved = true;
            else
                self->m_pairs.remove(pairID);
            self->notifyChange();
            return;
        }
        if (approvalID.startsWith(QStringLiteral("run:"))) {
            const QString runID = approvalID.sliced(4);
            auto run = self->m_state.runs.find(runID);
            if (run == self->m_state.runs.end())
                return;
            // A pending cancel request takes precedence over the approval state. Approving it
            // cancels the harness; declining only clears the flag, and the run carries on.
            if (run->cancelRequested) {
                run->cancelRequested = false;
                if (approve)
                    self->cancelHarness(*run);
            } else if (run->state == PSPRunState::waitingApproval) {
                if (approve)
                    self->launch(runID);
                else
                    self->finish(runID, PSPRunState::denied, QStringLiteral("Host declined this prompt."));
            }
            self->persist();
            self->notifyChange();
            return;
        }
        // An id with neither prefix only triggers a change notification.
        self->notifyChange();
    });
}

void PSPService::cancelHarness(const Run& run)
{
    // A run whose conversation id is not a UUID has no harness chat, so there is nothing to
    // cancel.
    if (auto chat = chatUUID(run.conversation))
        m_runner->cancel(*chat);
}

void PSPService::launch(const QString& runID)
{
    auto run = m_state.runs.find(runID);
    // An unknown run leads to an empty conversation, chat and option. finish then ignores the
    // unknown id, so nothing happens.
    const auto conversation = run == m_state.runs.end() ? m_state.conversations.end() : m_state.conversations.find(run->conversation);
    const std::optional<QUuid> chat = conversation == m_state.conversations.end() ? std::nullopt : chatUUID(conversation->id);
    std::optional<AIModelOption> option;
    if (chat) {
        // The route is looked up in the current m_options, which refreshModels replaces wholesale,
        // so a route that has disappeared fails the run.
        const auto found = std::find_if(m_options.cbegin(), m_options.cend(),
                                        [&](const AIModelOption& o) { return o.routeID() == conversation->route; });
        if (found != m_options.cend())
            option = *found;
    }
    if (!option) {
        finish(runID, PSPRunState::failed, routeUnavailableText);
        return;
    }
    // This copy is taken before the prompt is appended, so the transcript does not carry the
    // prompt twice. The completion later finds the conversation again through its id.
    const Conversation atLaunch = *conversation;

    run->state = PSPRunState::running;
    // The first prompt names the conversation, cut to 64 graphemes.
    if (conversation->messages.isEmpty())
        conversation->label = firstGraphemes(run->prompt, 64);
    conversation->updatedAt = now();
    conversation->messages.append(Message{QStringLiteral("user"), run->prompt});
    // Messages are appended one at a time, so removing a single oldest message keeps the count at
    // transcriptMessages.
    if (conversation->messages.size() > transcriptMessages)
        conversation->messages.removeFirst();
    append(runID, PSPEventKind::phase, QStringLiteral("Thinking · ") + HarnessKinds::displayName(option->harness));
    // If saving fails, the run is failed before any harness is started.
    if (!persist()) {
        finish(runID, PSPRunState::failed, cannotPersistText);
        return;
    }

    // With a native session, the harness already holds the history, so only the prompt is sent;
    // otherwise the history is rebuilt as text.
    const QString prompt = atLaunch.nativeID ? run->prompt : transcript(atLaunch.messages, run->prompt, *option);
    std::weak_ptr<PSPService> weak = weak_from_this();
    std::shared_ptr<SerialQueue> queue = m_queue;
    // Both callbacks only hand their work to the service queue: the event log keeps the runner's
    // order, and a completion reported from inside run() does not re-enter the service.
    RunCompletion completion = [weak, queue, runID, atLaunch](HarnessRunOutcome outcome) {
        queue->post([weak, runID, atLaunch, outcome = std::move(outcome)] {
            if (auto self = weak.lock())
                self->handleCompletion(runID, atLaunch, outcome);
        });
    };
    // When m_executor is set, it replaces the runner. It receives only the completion, so no
    // streamed events reach handleEvent on this path.
    if (m_executor) {
        m_executor(*chat, *option, prompt, atLaunch.nativeID, std::move(completion));
        return;
    }
    HarnessRunRequest request;
    request.chatID = *chat;
    request.harness = option->harness;
    request.prompt = prompt;
    request.modelID = option->modelID;
    request.nativeSessionID = atLaunch.nativeID;
    request.workspaceFolder = m_workspaceFolder;
    request.supportFolder = m_supportFolder;
    m_runner->run(
        request,
        [weak, queue, runID](const HarnessEvent& event) {
            // Each event is posted separately; handleEvent ignores it if the run has stopped
            // running by the time it is processed.
            queue->post([weak, runID, event] {
                if (auto self = weak.lock())
                    self->handleEvent(runID, event);
            });
        },
        std::move(completion));
}

void PSPService::handleEvent(const QString& runID, const HarnessEvent& event)
{
    // Events for a run that has finished, been denied or been removed are dropped.
    auto run = m_state.runs.find(runID);
    if (run == m_state.runs.end() || run->state != PSPRunState::running)
        return;
    switch (event.kind()) {
    case HarnessEvent::Kind::phase:
        append(runID, PSPEventKind::phase, event.string());
        break;
    case HarnessEvent::Kind::text: {
        // The run's output takes the merged text, and the event log receives only the part the
        // update added.
        AnswerUpdate update = answerUpdate(run->output, event.sharedText().view());
        run->output = std::move(update.output);
        append(runID, PSPEventKind::text, update.added);
        break;
    }
    case HarnessEvent::Kind::reasoning:
        // Reasoning content itself is not logged; only a "Thinking" phase is recorded.
        append(runID, PSPEventKind::phase, QStringLiteral("Thinking"));
        break;
    case HarnessEvent::Kind::tool: {
        const HarnessToolActivity& activity = event.toolActivity();
        append(runID, PSPEventKind::tool, activity.name + QStringLiteral(" · ") + HarnessToolStatuses::rawValue(activity.status));
        break;
    }
    case HarnessEvent::Kind::session:
        // The session id is stored and saved as soon as it is reported; the result of this save is
        // not checked.
        if (auto conversation = m_state.conversations.find(run->conversation); conversation != m_state.conversations.end()) {
            conversation->nativeID = event.string();
            persist();
        }
        break;
    case HarnessEvent::Kind::activity:
        break;
    }
}

void PSPService::handleCompletion(const QString& runID, const Conversation& atLaunch, const HarnessRunOutcome& outcome)
{
    // The conversation is found by the id captured at launch. If it has gone, only the run is
    // updated.
    auto conversation = m_state.conversations.find(atLaunch.id);
    if (outcome) {
        // The answer is cut to outputCharacters graphemes before it is stored in both the
        // conversation and the run.
        const QString answer = firstGraphemes(outcome->text, outputCharacters);
        if (conversation != m_state.conversations.end()) {
            // Overwrites any session id stored earlier by a session event with the one in the
            // outcome.
            conversation->nativeID = outcome->nativeSessionID;
            conversation->messages.append(Message{QStringLiteral("assistant"), answer});
            if (conversation->messages.size() > transcriptMessages)
                conversation->messages.removeFirst();
        }
        // The final answer replaces the text streamed into the output.
        if (auto run = m_state.runs.find(runID); run != m_state.runs.end())
            run->output = answer;
        finish(runID, PSPRunState::completed, QStringLiteral("Completed"));
    } else {
        // Decided by the kind of failure, never by its wording.
        const QString state = outcome.error().isCancelled() ? PSPRunState::cancelled : PSPRunState::failed;
        finish(runID, state, outcome.error().message());
    }
    // The result of this save is not checked.
    persist();
    notifyChange();
}

// Marks the run ended, frees its conversation's active-run slot and logs the text. The text is
// logged as a phase only on completion and as an error otherwise. The output is then trimmed and
// finished runs compacted. Unknown ids are ignored.
void PSPService::finish(const QString& runID, const QString& state, const QString& text)
{
    auto run = m_state.runs.find(runID);
    if (run == m_state.runs.end())
        return;
    run->state = state;
    run->endedAt = now();
    if (auto conversation = m_state.conversations.find(run->conversation); conversation != m_state.conversations.end())
        conversation->activeRun.reset();
    append(runID, state == PSPRunState::completed ? PSPEventKind::phase : PSPEventKind::error, text);
    run->output = keptOutput(*run);
    compactFinishedRuns(m_state);
}

void PSPService::revokeOwner(const QString& owner)
{
    // The device is removed first. Its waiting runs are then denied, and its running ones
    // cancelled.
    m_state.devices.remove(owner);
    endLiveRuns([&](const Run& run) { return run.owner == owner; }, QStringLiteral("Device revoked."));
    persist();
    notifyChange();
}

void PSPService::endLiveRuns(const std::function<bool(const Run&)>& matches, const QString& denial)
{
    // The keys are copied first so the loop does not walk the map while finish changes the runs.
    const QList<QString> ids = m_state.runs.keys();
    for (const QString& id : ids) {
        const Run& run = m_state.runs[id];
        if (!matches(run))
            continue;
        if (run.state == PSPRunState::waitingApproval)
            finish(id, PSPRunState::denied, denial);
        else if (run.state == PSPRunState::running)
            cancelHarness(run); // it ends through its completion, normally as cancelled
    }
}

QList<PSPHostNotice> PSPService::notices()
{
    // Builds the lists of unexpired, unapproved pairs and of runs awaiting an approval or cancel
    // decision. Each id carries the prefix decide() expects.
    return onQueue(
        [this] {
            QList<PSPHostNotice> notices;
            const PSPDate current = now();
            for (const Pair& pair : std::as_const(m_pairs)) {
                if (!pair.approved && pair.expires > current)
                    notices.append({QStringLiteral("pair:") + pair.id,
                                    QStringLiteral("Pair ") + pair.name + QStringLiteral(" · ") + pair.code, pairDetail});
            }
            for (const Run& run : std::as_const(m_state.runs)) {
                if (run.state == PSPRunState::waitingApproval || run.cancelRequested)
                    notices.append({QStringLiteral("run:") + run.id,
                                    run.cancelRequested ? QStringLiteral("Cancel PSP run") : QStringLiteral("Run PSP prompt"),
                                    firstGraphemes(run.prompt, 800)});
            }
            // Sorting by id gives the host a stable order between calls.
            std::sort(notices.begin(), notices.end(),
                      [](const PSPHostNotice& a, const PSPHostNotice& b) { return PSPText::lessInTextOrder(a.id, b.id); });
            return notices;
        },
        QList<PSPHostNotice>());
}

QList<std::pair<QString, QString>> PSPService::devices()
{
    // Lists only devices that have not expired, as (id, name) pairs sorted by name.
    return onQueue(
        [this] {
            QList<std::pair<QString, QString>> devices;
            const PSPDate current = now();
            for (const Device& device : std::as_const(m_state.devices)) {
                if (device.expiresAt > current)
                    devices.append({device.id, device.name});
            }
            std::sort(devices.begin(), devices.end(),
                      [](const auto& a, const auto& b) { return PSPText::lessInTextOrder(a.second, b.second); });
            return devices;
        },
        QList<std::pair<QString, QString>>());
}

QList<PSPUSBRoute> PSPService::usbRoutes()
{
    // Offers available options as a route id with a "harness · name" label. The stable sort keeps
    // catalog order among equal route ids.
    return onQueue(
        [this] {
            QList<AIModelOption> available;
            for (const AIModelOption& option : std::as_const(m_options)) {
                if (option.isAvailable)
                    available.append(option);
            }
            std::stable_sort(available.begin(), available.end(), [](const AIModelOption& a, const AIModelOption& b) {
                return PSPText::lessInTextOrder(a.routeID(), b.routeID());
            });
            QList<PSPUSBRoute> routes;
            for (const AIModelOption& option : available)
                routes.append({option.routeID(), HarnessKinds::displayName(option.harness) + QStringLiteral(" · ") + option.name});
            return routes;
        },
        QList<PSPUSBRoute>());
}

std::optional<QString> PSPService::submitUSB(const PSPUSBExchange::Request& request, const QString& routeID)
{
    // Validates the request, returns the existing run for a repeated request, and otherwise
    // creates a conversation and a run waiting for approval. Any rejection gives nullopt.
    return onQueue(
        [this, request, routeID]() -> std::optional<QString> {
            // Nothing is accepted while storage is unhealthy, nor for any version but 1.
            if (!m_storageHealthy || request.version != 1)
                return std::nullopt;
            const QByteArray id = request.requestId.toUtf8();
            // The request id must be exactly 32 lowercase hex characters; uppercase letters are
            // rejected.
            if (id.size() != 32 || !std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
                return std::nullopt;
            const qsizetype promptBytes = PSPText::utf8Size(request.prompt);
            // The prompt must be between 1 and 2048 UTF-8 bytes and not blank.
            if (promptBytes < 1 || promptBytes > 2048 || PSPText::isBlank(request.prompt))
                return std::nullopt;
            const bool offered = std::any_of(m_options.cbegin(), m_options.cend(), [&](const AIModelOption& o) {
                return o.routeID() == routeID && o.isAvailable;
            });
            if (!offered)
                return std::nullopt;

            // A retried request id with the same prompt and route returns the same run. Any
            // difference rejects it rather than creating a second run; the first run with that id
            // decides.
            for (const Run& run : std::as_const(m_state.runs)) {
                if (run.owner != pspUSBOwner || run.requestID != request.requestId)
                    continue;
                const auto conversation = m_state.conversations.constFind(run.conversation);
                if (run.prompt == request.prompt && conversation != m_state.conversations.cend() && conversation->route == routeID)
                    return run.id;
                return std::nullopt;
            }

            // This snapshot lets a failed save also undo any runs that makeRoomForRun removed.
            const State before = m_state;
            if (!makeRoomForRun(true))
                return std::nullopt;
            const QString conversationID = secureRandomUUIDText().toLower();
            const QString runID = secureRandomUUIDText().toLower();
            Conversation conversation;
            conversation.id = conversationID;
            conversation.owner = pspUSBOwner;
            conversation.label = request.deviceModel + QStringLiteral(" USB");
            conversation.route = routeID;
            conversation.updatedAt = now();
            // The conversation holds its run from the start, so removeRun will not discard it
            // while the run is live.
            conversation.activeRun = runID;
            m_state.conversations.insert(conversationID, conversation);
            Run run;
            run.id = runID;
            run.conversation = conversationID;
            run.owner = pspUSBOwner;
            run.requestID = request.requestId;
            run.prompt = request.prompt;
            run.state = PSPRunState::waitingApproval;
            m_state.runs.insert(runID, run);
            append(runID, PSPEventKind::phase, QStringLiteral("Waiting for USB prompt approval on Mac"));
            if (!persist()) {
                m_state = before;
                return std::nullopt;
            }
            notifyChange();
            return runID;
        },
        std::optional<QString>());
}

std::optional<PSPUSBExchange::Response> PSPService::usbResponse(const QString& requestID)
{
    // Completed runs answer with their output. Live runs answer with a waiting text naming the
    // state; others with their last event (the finish text), or with the state when there is none.
    // The text is cut to usbTextBytes UTF-8 bytes. An unknown id gives nullopt.
    return onQueue(
        [this, requestID]() -> std::optional<PSPUSBExchange::Response> {
            for (const Run& run : std::as_const(m_state.runs)) {
                if (run.owner != pspUSBOwner || run.requestID != requestID)
                    continue;
                QString text;
                if (run.state == PSPRunState::completed)
                    text = run.output;
                else if (PSPRunState::isLive(run.state))
                    text = QStringLiteral("Waiting for Pindrel Mac: ") + run.state;
                else
                    text = run.events.isEmpty() ? run.state : run.events.last().text;
                return PSPUSBExchange::Response{1, requestID, run.state, PSPText::firstUTF8Bytes(text, usbTextBytes)};
            }
            return std::nullopt;
        },
        std::optional<PSPUSBExchange::Response>());
}

void PSPService::refreshModels()
{
    std::weak_ptr<PSPService> weak = weak_from_this();
    // The catalog scan runs off the service queue.
    runDetached(QStringLiteral("com.pindrel.psp.models"), [weak] {
        QString supportFolder;
        HarnessCatalog* catalog = nullptr;
        std::shared_ptr<SerialQueue> queue;
        {
            auto self = weak.lock();
            if (!self)
                return;
            supportFolder = self->m_supportFolder;
            catalog = self->m_catalog ? self->m_catalog : &HarnessCatalog::shared();
            queue = self->m_queue;
        }
        const QList<AIModelOption> discovered = catalog->options(supportFolder, false);
        // Results are applied on the queue. This replaces m_options wholesale with the available
        // options whose route id is under 192 UTF-8 bytes.
        queue->post([weak, discovered] {
            auto self = weak.lock();
            if (!self)
                return;
            QList<AIModelOption> options;
            for (const AIModelOption& option : discovered) {
                if (option.isAvailable && option.routeID().toUtf8().size() < 192)
                    options.append(option);
            }
            self->m_options = options;
            self->notifyChange();
        });
    });
}

void PSPService::revoke(const QString& deviceID)
{
    // Revocation is posted and returns at once, unlike stop, which waits for its work on the
    // queue.
    m_queue->post([weak = weak_from_this(), deviceID] {
        if (auto self = weak.lock())
            self->revokeOwner(deviceID);
    });
}

void PSPService::stop()
{
    onQueue(
        [this] {
            // Approved pairs are cleared as well. Runs owned by pspUSBOwner are left untouched.
            m_pairs.clear();
            endLiveRuns([](const Run& run) { return run.owner != pspUSBOwner; }, QStringLiteral("PSP gateway disabled."));
            persist();
            notifyChange();
            return true;
        },
        false);
}

bool PSPService::makeRoomForRun(bool withConversation)
{
    // Returns true at once when below runLimit and, if withConversation is set, below
    // conversationLimit. Live runs are never removed.
    auto full = [&] {
        return m_state.runs.size() >= runLimit || (withConversation && m_state.conversations.size() >= conversationLimit);
    };
    if (!full())
        return true;
    QList<const Run*> finished;
    for (const Run& run : std::as_const(m_state.runs)) {
        if (!PSPRunState::isLive(run.state))
            finished.append(&run);
    }
    // The runs that ended longest ago go first; runs from before end times were kept count as oldest.
    std::sort(finished.begin(), finished.end(), [](const Run* a, const Run* b) {
        // Missing end times count as minus infinity, so those runs sort first.
        const double left = a->endedAt ? a->endedAt->seconds : -std::numeric_limits<double>::infinity();
        const double right = b->endedAt ? b->endedAt->seconds : -std::numeric_limits<double>::infinity();
        // Ties are broken by id, which keeps the removal order deterministic.
        return left != right ? left < right : a->id < b->id;
    });
    // The ids are copied because `finished` points into the map, and erasing entries would leave
    // those pointers invalid.
    QStringList victims;
    for (const Run* run : finished)
        victims.append(run->id);
    for (const QString& id : victims) {
        if (!full())
            break;
        // While runs are at their limit, any finished run goes. Once only conversations are full,
        // only memory-stick runs are removed, since only they take a conversation with them.
        if (m_state.runs.size() >= runLimit) {
            removeRun(id);
            continue;
        }
        // Only the conversation limit is reached: a memory-stick run takes its conversation along.
        const Run& run = m_state.runs[id];
        if (run.owner == pspUSBOwner)
            removeRun(id);
    }
    return !full();
}

// Erases the run. For a memory-stick run, the conversation is erased too when it has no active run
// and no other run refers to it. Other owners' conversations always remain.
void PSPService::removeRun(const QString& runID)
{
    const auto found = m_state.runs.constFind(runID);
    if (found == m_state.runs.cend())
        return;
    const QString conversationID = found->conversation;
    const bool fromStick = found->owner == pspUSBOwner;
    m_state.runs.erase(found);
    if (!fromStick)
        return;
    // A memory-stick conversation exists for its one request; it goes when no run of it is left.
    const auto conversation = m_state.conversations.constFind(conversationID);
    if (conversation == m_state.conversations.cend() || conversation->activeRun)
        return;
    const bool used = std::any_of(m_state.runs.cbegin(), m_state.runs.cend(),
                                  [&](const Run& run) { return run.conversation == conversationID; });
    if (!used)
        m_state.conversations.erase(conversation);
}

} // namespace pindrel
