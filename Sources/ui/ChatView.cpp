/*
 * Builds and keeps current the chat page: a header, the selected chat's conversation and composer,
 * and the active app's preview. The conversation is a LazyStackView over string keys: one per
 * message, a starters key while no user message exists, and a live key while a run is in progress.
 * The list calls back into makeItem for widgets and into estimateItem for heights. Model signals
 * drive updateHeader, updateConversation and updatePreview, which share m_shownChatID, m_messages,
 * m_messageIndex and the live-card pointer. The preview sits inline in the splitter when the page
 * is at least inlinePreviewWidth wide, and in a window-modal sheet otherwise.
 */
#include "ui/ChatView.h"

#include "app/PindrelModel.h"
#include "ui/ActivitySpinner.h"
#include "ui/AppPreviewPane.h"
#include "ui/ComposerView.h"
#include "ui/ElidedLabel.h"
#include "ui/LazyStackView.h"
#include "ui/LiveRunView.h"
#include "ui/MessageBubble.h"
#include "ui/SystemSymbol.h"
#include "ui/UnavailableContentView.h"
#include "ui/ViewStyle.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace pindrel {
namespace {

// Cannot collide with a message key, which is a braceless UUID of hex digits and dashes, or with a
// live key, which starts with "live-".
const QString startersKey = QStringLiteral("starters");
// Used both as the conversation column's floor and as the lower bound when the splitter is split
// for an inline pane.
constexpr int conversationMinimumWidth = 380;
constexpr int previewMinimumWidth = 420;
// Width given to the first inline pane; a replacement pane inherits the old pane's width instead.
constexpr int previewIdealWidth = 520;

// Message keys are the UUID without braces in Qt's lowercase form; liveKey uppercases its UUID, so
// the two forms stay apart.
QString messageKey(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces);
}

// The AI model button: a plain button whose label is a small layout (symbol, two lines, chevron).
class ModelButton : public QPushButton {
public:
    using QPushButton::QPushButton;
    // The button has no text of its own, so both hints come from the child layout; without this it
    // would size itself for empty text.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QPushButton::sizeHint(); }
    QSize minimumSizeHint() const override
    {
        return layout() ? layout()->minimumSize() : QPushButton::minimumSizeHint();
    }
};

} // namespace

// Recomputed by updateConversation only when the shown chat changes; estimateItem recognises these
// keys by the "live-" prefix.
QString ChatView::liveKey(const QUuid& chatID)
{
    return QStringLiteral("live-") + chatID.toString(QUuid::WithoutBraces).toUpper();
}

// Changes whenever the app or its modification time changes, so updatePreview can tell that a new
// pane is needed. A missing or invalid time counts as 0. For example, app "notes" with a time 2500
// ms after the epoch gives "notes-2.5". The 17 significant digits keep nearby times from sharing a
// key.
QString ChatView::previewKey(const QString& appID, const std::optional<QDateTime>& modifiedAt)
{
    const double seconds = modifiedAt && modifiedAt->isValid() ? double(modifiedAt->toMSecsSinceEpoch()) / 1000.0 : 0.0;
    return appID + u'-' + QString::number(seconds, 'g', 17);
}

// The conversation column goes into the splitter first, at index 0 with stretch 1, so an inline
// preview pane always lands at index 1.
ChatView::ChatView(PindrelModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("chat-page"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("chat-header"));
    buildHeader(header);
    page->addWidget(header);
    // The header and the composer are set off by a faint line in the text's colour.
    const QColor lineColour = ViewStyle::withOpacity(palette().color(QPalette::WindowText), 0.14);
    page->addWidget(ViewStyle::divider(this, lineColour));

    m_split = new QSplitter(Qt::Horizontal, this);
    m_split->setObjectName(QStringLiteral("chat-split"));
    // Together with the minimum widths, this stops either side from being dragged down to nothing.
    m_split->setChildrenCollapsible(false);
    m_split->setHandleWidth(1);

    auto* conversation = new QWidget(m_split);
    conversation->setObjectName(QStringLiteral("chat-conversation"));
    conversation->setMinimumWidth(conversationMinimumWidth);
    auto* column = new QVBoxLayout(conversation);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_conversationStack = new QStackedWidget(conversation);
    // The list does not build its widgets itself: it asks makeItem for the widget of a key and
    // estimateItem for a height guess at a given width.
    m_list = new LazyStackView([this](const QString& key) { return makeItem(key); },
                               [this](const QString& key, int width) { return estimateItem(key, width); },
                               m_conversationStack);
    m_list->setObjectName(QStringLiteral("chat-messages"));
    m_list->setSpacing(14);
    m_list->setMargins(20);
    m_empty = new UnavailableContentView(QStringLiteral("Start a Chat"), QStringLiteral("bubble.left.and.bubble.right"),
                                         QStringLiteral("Describe what you want to build."), m_conversationStack);
    m_empty->setObjectName(QStringLiteral("chat-empty"));
    QPushButton* newChat = m_empty->addAction(QStringLiteral("New Chat"), true);
    newChat->setObjectName(QStringLiteral("empty-new-chat"));
    connect(newChat, &QPushButton::clicked, this, [this] { m_model.newChat(); });
    // updateConversation switches between these two pages, showing m_empty when no chat is
    // selected.
    m_conversationStack->addWidget(m_list);
    m_conversationStack->addWidget(m_empty);
    column->addWidget(m_conversationStack, 1);
    column->addWidget(ViewStyle::divider(conversation, lineColour));
    m_composer = new ComposerView(model, conversation);
    column->addWidget(m_composer);
    m_split->addWidget(conversation);
    m_split->setStretchFactor(0, 1);
    page->addWidget(m_split, 1);

    // Only a change of selection moves the focus to the composer; the other refreshes leave the
    // focus where it is.
    connect(&model, &PindrelModel::selectedChatIDChanged, this, [this] {
        updateHeader();
        updateConversation();
        updatePreview();
        focusComposer();
    });
    connect(&model, &PindrelModel::chatsChanged, this, [this] {
        updateHeader();
        updateConversation();
        updatePreview();
    });
    // Changes to chats other than the selected one are ignored here; they reach the page through
    // chatsChanged or the selection.
    connect(&model, &PindrelModel::chatChanged, this, [this](const QUuid& chatID) {
        if (chatID != m_model.selectedChatID())
            return;
        updateHeader();
        updateConversation();
        updatePreview();
    });
    // The model button is refreshed as well because its detail line depends on whether the
    // selected chat is running.
    connect(&model, &PindrelModel::runningChatsChanged, this, [this] {
        updateRunChip();
        updateModelButton();
        updateConversation();
    });
    connect(&model, &PindrelModel::runStateChanged, this, [this](const QUuid& chatID) {
        if (chatID != m_shownChatID)
            return;
        updateRunChip();
        // A run that starts or ends adds or removes the card; any other change updates it in place.
        const bool running = m_model.runState(chatID) != nullptr;
        // m_liveInList records whether the last key list held the live card. If a run is going but
        // the card is not yet listed, the run has just started, and only a key rebuild can add the
        // card.
        if (running && m_liveInList) {
            updateLiveCard();
            applyScrollRules();
        } else {
            updateConversation();
        }
    });
    connect(&model, &PindrelModel::workspaceAppsChanged, this, [this] {
        updateHeader();
        updatePreview();
    });
    connect(&model, &PindrelModel::selectedHarnessChanged, this, &ChatView::updateModelButton);
    connect(&model, &PindrelModel::selectedModelIDChanged, this, &ChatView::updateModelButton);
    connect(&model, &PindrelModel::aiModelsChanged, this, &ChatView::updateModelButton);

    // The preview is left to showEvent and resizeEvent, which call updatePreview once the page has
    // a real width.
    updateHeader();
    updateConversation();
}

// The sheet is parented to the window, not to this page, so it is deleted here. It is disconnected
// first so its finished handler cannot call into a page that is being destroyed. Deleting a null
// QPointer target does nothing.
ChatView::~ChatView()
{
    if (QDialog* sheet = m_sheet.data()) {
        sheet->disconnect(this);
        delete sheet;
    }
    delete m_inlinePane.data();
}

// Lays out the header as a row: titles, an expanding spacer, the run chip, the preview toggle and
// the model button. The chip, the toggle and the editing label start hidden until the update
// methods show them.
void ChatView::buildHeader(QWidget* header)
{
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(20, 14, 20, 14);
    row->setSpacing(12);

    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    m_title = new ElidedLabel(header);
    m_title->setObjectName(QStringLiteral("chat-title"));
    m_title->setFont(ViewStyle::font(TextRole::title2, QFont::DemiBold));
    titles->addWidget(m_title);
    m_editing = new QLabel(header);
    m_editing->setObjectName(QStringLiteral("chat-editing"));
    m_editing->setTextFormat(Qt::PlainText);
    ViewStyle::apply(*m_editing, TextRole::caption);
    ViewStyle::makeSecondary(*m_editing);
    m_editing->hide();
    titles->addWidget(m_editing);
    row->addLayout(titles);
    row->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));

    m_runChip = new QWidget(header);
    m_runChip->setObjectName(QStringLiteral("chat-run-chip"));
    auto* chip = new QHBoxLayout(m_runChip);
    chip->setContentsMargins(0, 0, 0, 0);
    chip->setSpacing(6);
    chip->addWidget(new ActivitySpinner(ActivitySpinner::Size::small, m_runChip), 0, Qt::AlignVCenter);
    m_runPhase = new QLabel(m_runChip);
    m_runPhase->setObjectName(QStringLiteral("chat-run-phase"));
    m_runPhase->setTextFormat(Qt::PlainText);
    ViewStyle::apply(*m_runPhase, TextRole::caption);
    chip->addWidget(m_runPhase);
    // The primary colour may carry transparency; it is forced opaque so the stop symbol draws at
    // full strength.
    QColor stopTint = ViewStyle::primary(palette());
    stopTint.setAlpha(255);
    m_stop = new QPushButton(systemSymbol(u"stop.fill", stopTint), QStringLiteral("Stop"), m_runChip);
    m_stop->setObjectName(QStringLiteral("stop-run"));
    m_stop->setIconSize(QSize(12, 12));
    connect(m_stop, &QPushButton::clicked, this, [this] { m_model.stopSelectedHarness(); });
    chip->addWidget(m_stop);
    m_runChip->hide();
    row->addWidget(m_runChip);

    m_previewToggle = new QToolButton(header);
    m_previewToggle->setObjectName(QStringLiteral("toggle-app-preview"));
    m_previewToggle->setAccessibleName(QStringLiteral("Toggle app preview"));
    m_previewToggle->setAutoRaise(true);
    m_previewToggle->setIconSize(QSize(18, 18));
    connect(m_previewToggle, &QToolButton::clicked, this,
            [this] { m_model.setChatPreviewPresented(!m_model.isChatPreviewPresented()); });
    m_previewToggle->hide();
    row->addWidget(m_previewToggle);

    m_modelButton = new ModelButton(header);
    m_modelButton->setObjectName(QStringLiteral("select-ai-model"));
    m_modelButton->setToolTip(QStringLiteral("Select AI Model"));
    m_modelButton->setAccessibleName(QStringLiteral("Select AI Model"));
    m_modelButton->setFlat(true);
    m_modelButton->setMaximumWidth(240);
    m_modelButton->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    m_modelButton->setCursor(Qt::PointingHandCursor);
    auto* label = new QHBoxLayout(m_modelButton);
    label->setContentsMargins(6, 3, 6, 3);
    label->setSpacing(8);
    m_modelIcon = new QLabel(m_modelButton);
    m_modelIcon->setObjectName(QStringLiteral("select-ai-model-symbol"));
    label->addWidget(m_modelIcon, 0, Qt::AlignVCenter);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    m_modelName = new ElidedLabel(m_modelButton);
    m_modelName->setObjectName(QStringLiteral("select-ai-model-name"));
    m_modelName->setFont(ViewStyle::font(TextRole::body));
    lines->addWidget(m_modelName);
    m_modelDetail = new ElidedLabel(m_modelButton);
    m_modelDetail->setObjectName(QStringLiteral("select-ai-model-detail"));
    ViewStyle::apply(*m_modelDetail, TextRole::caption);
    ViewStyle::makeSecondary(*m_modelDetail);
    lines->addWidget(m_modelDetail);
    label->addLayout(lines, 1);
    auto* chevron = new QLabel(m_modelButton);
    chevron->setPixmap(
        systemSymbol(u"chevron.down", ViewStyle::solid(ViewStyle::secondary(palette()), palette())).pixmap(10, 10));
    label->addWidget(chevron, 0, Qt::AlignVCenter);
    // The child widgets let clicks pass through, so a press anywhere on the label reaches the
    // button.
    for (QWidget* part : {static_cast<QWidget*>(m_modelIcon), static_cast<QWidget*>(m_modelName),
                          static_cast<QWidget*>(m_modelDetail), static_cast<QWidget*>(chevron)})
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The button only raises a model flag; whoever observes that flag shows the picker.
    connect(m_modelButton, &QPushButton::clicked, this, [this] { m_model.setAIModelPickerPresented(true); });
    row->addWidget(m_modelButton);
}

// Sets the title to the chat's title, or "Chat" when no chat is selected. It then refreshes the
// chip and the model button, since a selection change affects all three.
void ChatView::updateHeader()
{
    const std::optional<ChatSession> chat = m_model.selectedChat();
    m_title->setFullText(chat ? chat->title : QStringLiteral("Chat"));
    const std::optional<WorkspaceAppDescriptor> app = m_model.activeChatApp();
    m_editing->setVisible(app.has_value());
    if (app)
        m_editing->setText(QStringLiteral("Editing ") + app->displayName());
    m_previewToggle->setVisible(app.has_value());
    const bool presented = m_model.isChatPreviewPresented();
    const QString symbol = presented ? QStringLiteral("sidebar.right") : QStringLiteral("play.rectangle");
    // The symbol name is cached as a property, so the icon is rebuilt only when the presented
    // state actually flips.
    if (m_previewToggle->property("symbol").toString() != symbol) {
        m_previewToggle->setIcon(systemSymbol(symbol));
        m_previewToggle->setProperty("symbol", symbol);
    }
    m_previewToggle->setToolTip(presented ? QStringLiteral("Hide preview") : QStringLiteral("Show app preview"));
    updateRunChip();
    updateModelButton();
}

// Shows the chip only while the selected chat has a run state. isVisibleTo(this) is used rather
// than isVisible, so the comparison still holds while the page itself is hidden.
void ChatView::updateRunChip()
{
    const std::optional<QUuid> selected = m_model.selectedChatID();
    const ChatRunState* state = selected ? m_model.runState(*selected) : nullptr;
    if (state && m_runPhase->text() != state->phase)
        m_runPhase->setText(state->phase);
    if (m_runChip->isVisibleTo(this) != (state != nullptr))
        m_runChip->setVisible(state != nullptr);
}

void ChatView::updateModelButton()
{
    const HarnessKind harness = m_model.selectedHarness();
    const QString symbol = HarnessKinds::symbol(harness);
    if (m_modelIcon->property("symbol").toString() != symbol) {
        m_modelIcon->setPixmap(systemSymbol(symbol).pixmap(18, 18));
        m_modelIcon->setProperty("symbol", symbol);
    }
    m_modelName->setFullText(m_model.selectedAIModelName());
    // While the selected chat runs, a newly chosen model applies only to the next message, so the
    // detail line says so instead of naming the harness.
    m_modelDetail->setFullText(m_model.isSelectedChatRunning() ? QStringLiteral("AI for the next message")
                                                               : HarnessKinds::displayName(harness));
}

// Rebuilds the key list in this order: messages as stored, then starters if no message has the
// user role, then the live key if a run state exists. For example, one assistant message during a
// run gives [id, "starters", "live-…"]. With no chat, shown state is cleared only if a chat was
// shown before.
void ChatView::updateConversation()
{
    const std::optional<QUuid> selected = m_model.selectedChatID();
    const ChatSession* chat = selected ? m_model.chat(*selected) : nullptr;
    if (!chat) {
        m_conversationStack->setCurrentWidget(m_empty);
        m_liveInList = false;
        if (m_shownChatID) {
            m_list->reset({});
            m_shownChatID.reset();
            m_messages.clear();
            m_messageIndex.clear();
        }
        applyScrollRules();
        return;
    }
    m_conversationStack->setCurrentWidget(m_list);
    // Also true on the first chat shown, when m_shownChatID is still empty.
    const bool switched = m_shownChatID != chat->id;
    m_shownChatID = chat->id;
    if (switched)
        m_liveKey = liveKey(chat->id);
    m_messages = chat->messages;
    m_messageIndex.clear();
    m_messageIndex.reserve(m_messages.size());
    QStringList keys;
    keys.reserve(m_messages.size() + 2);
    bool hasUserMessage = false;
    for (qsizetype i = 0; i < m_messages.size(); ++i) {
        const ChatMessage& message = m_messages.at(i);
        const QString key = messageKey(message.id);
        m_messageIndex.insert(key, i);
        keys.append(key);
        hasUserMessage = hasUserMessage || message.role == ChatMessage::Role::user;
    }
    if (!hasUserMessage)
        keys.append(startersKey);
    m_liveInList = m_model.runState(chat->id) != nullptr;
    if (m_liveInList)
        keys.append(m_liveKey);

    if (switched) {
        // The old card belonged to the previous list; makeItem sets m_liveCard again when the list
        // builds the new live key.
        m_liveCard = nullptr;
        m_list->reset(keys);
    } else {
        // Messages already on screen show their newest version (apps and app issues arrive later).
        for (qsizetype i = 0; i < m_messages.size(); ++i) {
            // keys.at(i) pairs with m_messages.at(i) because message keys come first, in message
            // order. widgetFor can return null for a row not built yet; makeItem will later build
            // that row from the current m_messages.
            if (auto* bubble = qobject_cast<MessageBubble*>(m_list->widgetFor(keys.at(i))))
                bubble->setMessage(m_messages.at(i));
        }
        m_list->setKeys(keys);
    }
    updateLiveCard();
    applyScrollRules();
}

// Does nothing until the list has built the card, so a run update before then has no card to
// refresh.
void ChatView::updateLiveCard()
{
    if (!m_shownChatID || !m_liveCard)
        return;
    if (const ChatRunState* state = m_model.runState(*m_shownChatID))
        m_liveCard->setRun(*state);
}

// Scrolls to the bottom only when the message count or the run's revision differs from the last
// call, and never on the first call. For example, 4 to 5 messages with no run scrolls to the fifth
// message's key; with a run it scrolls to the live card. A chat switch usually changes the count,
// so the switch lands at the bottom.
void ChatView::applyScrollRules()
{
    const qsizetype count = m_shownChatID ? m_messages.size() : 0;
    const ChatRunState* state = m_shownChatID ? m_model.runState(*m_shownChatID) : nullptr;
    const std::optional<int64_t> revision = state ? std::optional<int64_t>(state->revision) : std::nullopt;
    if (m_shownChatID && m_observing) {
        if (count != m_observedCount) {
            if (state)
                m_list->scrollToBottom(m_liveKey);
            else if (count > 0)
                m_list->scrollToBottom(messageKey(m_messages.last().id));
        }
        if (revision != m_observedRevision && state)
            m_list->scrollToBottom(m_liveKey);
    }
    m_observedCount = count;
    m_observedRevision = revision;
    m_observing = true;
}

// Returns null for a live key without a run state, or for an unknown key. The clock callback holds
// a QPointer, so a card that outlives the model gets a default Timestamp instead of touching a
// destroyed model.
QWidget* ChatView::makeItem(const QString& key)
{
    if (key == startersKey)
        return makeStarters();
    if (m_shownChatID && key == m_liveKey) {
        const ChatRunState* state = m_model.runState(*m_shownChatID);
        if (!state)
            return nullptr;
        QPointer<PindrelModel> model(&m_model);
        auto* card = new LiveRunView(*state, [model] { return model ? model->now() : Timestamp{}; });
        m_liveCard = card;
        return card;
    }
    const qsizetype index = m_messageIndex.value(key, -1);
    if (index < 0 || !m_shownChatID)
        return nullptr;
    return new MessageBubble(m_model, m_messages.at(index), *m_shownChatID);
}

// Gives a rough height from font metrics, added up part by part. For example, a text width of 350
// with an average character width of 7 gives 50 characters per line. A 120-character text with one
// newline then counts 1 + 1 + floor(120 / 50) = 4 lines. Unknown keys estimate to 0.
int ChatView::estimateItem(const QString& key, int width) const
{
    const QFontMetrics body(ViewStyle::font(TextRole::body));
    const QFontMetrics caption(ViewStyle::font(TextRole::caption));
    if (key == startersKey)
        return body.height() + 14;
    if (key.startsWith(QLatin1String("live-")))
        return 3 * caption.lineSpacing() + 2 * 14 + 10;
    const qsizetype index = m_messageIndex.value(key, -1);
    if (index < 0)
        return 0;
    const ChatMessage& message = m_messages.at(index);
    // The width is floored at 60 so a very narrow list still yields a positive count of characters
    // per line.
    const int textWidth = std::max(60, width - MessageBubble::farSideGap - 24);
    const qsizetype breaks = message.text.count(u'\n');
    const double perLine = std::max(1.0, textWidth / std::max(1.0, double(body.averageCharWidth())));
    const int lines = int(breaks + 1 + std::floor(double(message.text.size()) / perLine));
    const int buttonHeight = body.height() + 14;
    int height = 24 + caption.lineSpacing() + 6 + lines * body.lineSpacing();
    if (message.reasoning && !message.reasoning->isEmpty())
        height += body.lineSpacing() + 6;
    if (message.activities)
        height += int(message.activities->size()) * (caption.lineSpacing() + 16 + 6);
    if (message.appIssue)
        height += 2 * caption.lineSpacing() + buttonHeight + 12;
    if (message.appIDs)
        height += int(message.appIDs->size()) * (buttonHeight + 6);
    if (message.elapsedSeconds)
        height += caption.lineSpacing() + 6;
    if (message.role == ChatMessage::Role::system)
        height += buttonHeight + 6;
    return height;
}

// Builds a centred row of two buttons. Each puts a starter text into the composer through the
// model and then focuses the composer. The row is listed only while the chat has no user message.
QWidget* ChatView::makeStarters()
{
    auto* starters = new QWidget;
    starters->setObjectName(QStringLiteral("chat-starters"));
    auto* row = new QHBoxLayout(starters);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    auto* buildApp = new QPushButton(QStringLiteral("Build an app"), starters);
    buildApp->setObjectName(QStringLiteral("starter-build-app"));
    connect(buildApp, &QPushButton::clicked, this, [this] {
        m_model.setComposerText(buildAppStarter);
        focusComposer();
    });
    row->addWidget(buildApp);
    auto* createGame = new QPushButton(QStringLiteral("Create a game"), starters);
    createGame->setObjectName(QStringLiteral("starter-create-game"));
    connect(createGame, &QPushButton::clicked, this, [this] {
        m_model.setComposerText(createGameStarter);
        focusComposer();
    });
    row->addWidget(createGame);
    row->addStretch(1);
    return starters;
}

// The preview is wanted when there is an active app and the presented flag is on; the page width
// decides inline versus sheet. Every path leaves at most one of the two open.
void ChatView::updatePreview()
{
    const std::optional<WorkspaceAppDescriptor> app = m_model.activeChatApp();
    const bool wanted = app && m_model.isChatPreviewPresented();
    const bool wide = width() >= inlinePreviewWidth;

    if (wanted && wide) {
        const QString key = previewKey(app->id, app->modifiedAt);
        // Suppose the splitter is 1001 wide with a 1-pixel handle. That gives a total of 1000, so
        // a 520 pane gets sizes {480, 520}. At a total of 800, the conversation keeps its floor of
        // 380.
        if (!m_inlinePane || key != m_inlineKey) {
            // A new app or a new version of it: a fresh pane that loads it anew, at the same width.
            int paneWidth = previewIdealWidth;
            if (QWidget* old = m_inlinePane.data()) {
                paneWidth = old->width();
                old->hide();
                // Detaching takes the old pane out of the splitter right away, so the new pane
                // becomes index 1, which setStretchFactor and setSizes expect.
                old->setParent(nullptr);
                old->deleteLater();
            }
            QWidget* pane = new AppPreviewPane(m_model, *app, true);
            pane->setMinimumWidth(previewMinimumWidth);
            m_split->addWidget(pane);
            m_split->setStretchFactor(1, 0);
            const int total = m_split->width() - m_split->handleWidth();
            m_split->setSizes({std::max(conversationMinimumWidth, total - paneWidth), paneWidth});
            m_inlinePane = pane;
            m_inlineKey = key;
        }
    } else if (QWidget* old = m_inlinePane.data()) {
        // Later: the pane may be the sender of the click that closed it.
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
        m_inlinePane = nullptr;
        m_inlineKey.clear();
    }

    // A sheet showing a different app is closed and reopened for the active one. When the page is
    // wide or the preview is not wanted, any sheet is closed.
    if (wanted && !wide) {
        if (m_sheet && m_sheetAppID != app->id)
            closeSheet();
        if (!m_sheet)
            openSheet();
    } else {
        closeSheet();
    }
}

// Parented to the window and shown with open(), so it is window-modal without blocking this call.
void ChatView::openSheet()
{
    const std::optional<WorkspaceAppDescriptor> app = m_model.activeChatApp();
    if (!app)
        return;
    auto* sheet = new QDialog(window());
    sheet->setObjectName(QStringLiteral("app-preview-sheet"));
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle(app->displayName());
    sheet->setMinimumSize(620, 540);
    sheet->resize(720, 540);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new AppPreviewPane(m_model, *app, true, sheet));
    // Closing the sheet by any means turns the preview off; the page closing it (the page grew wide
    // enough for the preview to sit inline, or the flag went off) leaves the flag alone.
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        // A finished signal from a sheet that has already been replaced is ignored, apart from
        // deleting that sheet.
        if (m_sheet == sheet) {
            m_sheet = nullptr;
            m_sheetAppID.clear();
            if (!m_closingSheet)
                m_model.setChatPreviewPresented(false);
        }
        sheet->deleteLater();
    });
    m_sheet = sheet;
    m_sheetAppID = app->id;
    sheet->open();
}

// m_closingSheet is true only during reject, which tells the finished handler this close came from
// the page. If the handler did not clear m_sheet, it is cleared and deleted here.
void ChatView::closeSheet()
{
    QDialog* sheet = m_sheet.data();
    if (!sheet)
        return;
    m_closingSheet = true;
    sheet->reject();
    m_closingSheet = false;
    if (m_sheet == sheet) {
        m_sheet = nullptr;
        m_sheetAppID.clear();
        sheet->deleteLater();
    }
}

void ChatView::focusComposer()
{
    m_composer->focusField();
}

// A resize can cross inlinePreviewWidth, moving the preview between the splitter and the sheet.
void ChatView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updatePreview();
}

// Window-system shows, such as restoring a minimised window, are skipped. The first show does not
// scroll to the top; later shows by the application do.
void ChatView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    // A page that comes on screen shows the first messages, and the composer has the focus.
    if (m_shownBefore)
        m_list->scrollToTop();
    m_shownBefore = true;
    focusComposer();
    updatePreview();
}

} // namespace pindrel
