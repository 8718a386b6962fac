/*
 * Shows one chat message as a rounded bubble, placed on the trailing side for user messages and on
 * the leading side for all others. build() deletes the bubble's contents and recreates them from
 * m_message each time setMessage receives a different message. Before doing so it records which
 * reasoning group and tool rows were open, and reopens them afterwards. Only system messages get
 * the Try Again and Change AI Model buttons. Those bubbles listen to the model's chat signals so
 * that updateActions can reset the retry button's visibility and enabled state. Every button
 * forwards to a model action, and preview buttons pass this bubble's chat ID.
 */
#include "ui/MessageBubble.h"

#include "app/PindrelModel.h"
#include "ui/DisclosureGroup.h"
#include "ui/PlainTextView.h"
#include "ui/SystemSymbol.h"
#include "ui/ToolActivityRow.h"
#include "ui/ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSet>
#include <QVBoxLayout>

#include <cmath>

namespace pindrel {
namespace {

// The rounded bubble behind one message, in its role's fill.
class BubbleFrame : public QWidget {
public:
    // `user` fixes the fill colour for the frame's lifetime; it is not updated if the role changes
    // later.
    BubbleFrame(bool user, QWidget* parent)
        : QWidget(parent)
        , m_user(user)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // User messages use the accent colour at 14% opacity; every other role uses the secondary
        // colour at 9%.
        const QColor fill = m_user ? ViewStyle::withOpacity(ViewStyle::accent(palette()), 0.14)
                                   : ViewStyle::withOpacity(ViewStyle::secondary(palette()), 0.09);
        ViewStyle::fillRounded(painter, QRectF(rect()), 13, fill);
    }

private:
    bool m_user;
};

// A row holding one widget at its natural width on the leading side.
QWidget* leading(QWidget* widget, QWidget* parent)
{
    // Reparents `widget` into a new row whose trailing stretch keeps the widget at its natural
    // width instead of stretching it across the bubble.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    widget->setParent(row);
    layout->addWidget(widget);
    layout->addStretch(1);
    return row;
}

} // namespace

QString MessageBubble::roleLabel(ChatMessage::Role role)
{
    // Every role other than user, system included, gets the second label.
    return role == ChatMessage::Role::user ? QStringLiteral("You") : QStringLiteral("Pindrel");
}

std::optional<QString> MessageBubble::runTimeText(std::optional<double> elapsedSeconds)
{
    // A missing, NaN or infinite time produces no label at all.
    if (!elapsedSeconds || !std::isfinite(*elapsedSeconds))
        return std::nullopt;
    // Truncates toward zero. 12.9 becomes 12 and reads "Run time: 12s", while −0.5 becomes −0 and
    // reads "Run time: 0s".
    const double whole = std::trunc(*elapsedSeconds);
    // Only values with a 64-bit whole-number form are shown (2^63 itself is already out of range).
    constexpr double limit = 9223372036854775808.0;
    // The range kept is [−2^63, 2^63), exactly qint64's range, so the cast below is always
    // defined.
    if (whole >= limit || whole < -limit)
        return std::nullopt;
    return QStringLiteral("Run time: ") + QString::number(static_cast<qint64>(whole)) + u's';
}

MessageBubble::MessageBubble(PindrelModel& model, const ChatMessage& message, const QUuid& chatID, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_message(message)
    , m_chatID(chatID)
{
    setObjectName(QStringLiteral("message-bubble"));
    const bool user = message.role == ChatMessage::Role::user;
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_bubble = new BubbleFrame(user, this);
    m_bubble->setObjectName(QStringLiteral("message-bubble-frame"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Height-for-width lets the wrapped text's height follow the width the bubble receives.
    policy.setHeightForWidth(true);
    m_bubble->setSizePolicy(policy);
    m_content = new QVBoxLayout(m_bubble);
    m_content->setContentsMargins(12, 12, 12, 12);
    m_content->setSpacing(6);
    // The spacer on the far side is at least farSideGap wide and takes up the spare width, so a
    // bubble never spans the whole row.
    auto* gap = new QSpacerItem(farSideGap, 0, QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
    if (user) {
        row->addSpacerItem(gap);
        row->addWidget(m_bubble, 0, Qt::AlignTop);
    } else {
        row->addWidget(m_bubble, 0, Qt::AlignTop);
        row->addSpacerItem(gap);
    }
    build();

    // Only system bubbles create the retry button, so only they subscribe to these signals.
    // build() has already called updateActions once.
    if (message.role == ChatMessage::Role::system) {
        // "Try Again" follows the chat's last message and its running state.
        connect(&model, &PindrelModel::chatChanged, this, [this](const QUuid& chatID) {
            if (chatID == m_chatID)
                updateActions();
        });
        // Changes to the list, the selection or the running state can all change which message is
        // last or whether a retry is allowed.
        connect(&model, &PindrelModel::chatsChanged, this, &MessageBubble::updateActions);
        connect(&model, &PindrelModel::selectedChatIDChanged, this, &MessageBubble::updateActions);
        connect(&model, &PindrelModel::runningChatsChanged, this, &MessageBubble::updateActions);
    }
}

void MessageBubble::setMessage(const ChatMessage& message)
{
    // An equal message skips the rebuild, so the existing widgets, scroll-sensitive layout and
    // open state stay untouched.
    if (message == m_message)
        return;
    m_message = message;
    build();
}

void MessageBubble::build()
{
    // Keep what the user opened across a rebuild of the same message.
    const bool reasoningOpen = m_reasoning && m_reasoning->isExpanded();
    QSet<QString> openTools;
    // Tool rows are matched by tool ID; a row whose ID is absent after the rebuild simply has no
    // state to restore.
    for (ToolActivityRow* row : m_bubble->findChildren<ToolActivityRow*>()) {
        if (row->isExpanded())
            openTools.insert(row->tool().id);
    }
    // Removes every layout item and deletes its widget. Widgets created by the lambdas below are
    // owned by these items, so nothing from the old build is left behind.
    while (QLayoutItem* item = m_content->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // These pointers refer to widgets that were just deleted. Clearing them lets updateActions
    // detect a bubble that has no retry button.
    m_reasoning = nullptr;
    m_tryAgain = nullptr;

    auto* role = new QLabel(roleLabel(m_message.role), m_bubble);
    role->setObjectName(QStringLiteral("message-role"));
    role->setTextFormat(Qt::PlainText);
    role->setFont(ViewStyle::font(TextRole::caption, QFont::DemiBold));
    ViewStyle::makeSecondary(*role);
    m_content->addWidget(role);

    // A reasoning group appears only when the text is present and non-empty.
    if (m_message.reasoning && !m_message.reasoning->isEmpty()) {
        m_reasoning = new DisclosureGroup(QStringLiteral("Reasoning"), ViewStyle::font(TextRole::body), m_bubble);
        m_reasoning->setObjectName(QStringLiteral("message-reasoning"));
        m_reasoning->setContentSpacing(6);
        // The text is laid out only once the group is opened.
        connect(m_reasoning, &DisclosureGroup::contentRequested, this, [this] {
            auto* text = new PlainTextView;
            text->setObjectName(QStringLiteral("message-reasoning-text"));
            text->setFont(ViewStyle::font(TextRole::caption));
            // value_or guards against the message having changed to one without reasoning between
            // the build and the group being opened.
            text->setText(m_message.reasoning.value_or(QString()));
            m_reasoning->setContent(text);
        });
        m_content->addWidget(m_reasoning);
        // Reopening after adding the group to the layout restores what the user had expanded
        // before the rebuild.
        if (reasoningOpen)
            m_reasoning->setExpanded(true);
    }

    if (m_message.activities) {
        for (const HarnessToolActivity& tool : *m_message.activities) {
            auto* row = new ToolActivityRow(tool, m_bubble);
            m_content->addWidget(row);
            if (openTools.contains(tool.id))
                row->setExpanded(true);
        }
    }

    m_text = new PlainTextView(m_bubble);
    m_text->setObjectName(QStringLiteral("message-text"));
    m_text->setFont(ViewStyle::font(TextRole::body));
    m_text->setText(m_message.text);
    m_content->addWidget(m_text);

    if (m_message.appIssue) {
        auto* issue = new QLabel(*m_message.appIssue, m_bubble);
        issue->setObjectName(QStringLiteral("message-app-issue"));
        issue->setTextFormat(Qt::PlainText);
        issue->setWordWrap(true);
        issue->setTextInteractionFlags(Qt::TextSelectableByMouse);
        ViewStyle::apply(*issue, TextRole::caption, std::nullopt, ViewStyle::red(palette()));
        m_content->addWidget(issue);
        // Created without a parent; leading() places it into its row inside the bubble.
        auto* openApps = new QPushButton(QStringLiteral("Open Apps"));
        openApps->setObjectName(QStringLiteral("open-apps"));
        connect(openApps, &QPushButton::clicked, this, [this] { m_model.select(PindrelSection::apps); });
        m_content->addWidget(leading(openApps, m_bubble));
    }

    if (m_message.appIDs) {
        // A single app gets the generic title, while several apps are told apart by a title that
        // includes each ID.
        const bool single = m_message.appIDs->size() == 1;
        for (const QString& appID : *m_message.appIDs) {
            auto* preview = new QPushButton(
                systemSymbol(u"play.rectangle"),
                single ? QStringLiteral("Open preview") : ViewStyle::buttonTitle(QStringLiteral("Preview ") + appID));
            preview->setObjectName(QStringLiteral("open-app-preview"));
            preview->setProperty("appID", appID);
            // `appID` is captured by value, because the loop variable does not outlive the loop.
            connect(preview, &QPushButton::clicked, this, [this, appID] { m_model.previewApp(appID, m_chatID); });
            m_content->addWidget(leading(preview, m_bubble));
        }
    }

    if (const auto runTime = runTimeText(m_message.elapsedSeconds)) {
        auto* label = new QLabel(*runTime, m_bubble);
        label->setObjectName(QStringLiteral("message-run-time"));
        label->setTextFormat(Qt::PlainText);
        ViewStyle::apply(*label, TextRole::caption);
        ViewStyle::makeSecondary(*label);
        m_content->addWidget(label);
    }

    if (m_message.role == ChatMessage::Role::system) {
        auto* actions = new QWidget(m_bubble);
        actions->setObjectName(QStringLiteral("message-actions"));
        auto* row = new QHBoxLayout(actions);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        m_tryAgain = new QPushButton(QStringLiteral("Try Again"), actions);
        m_tryAgain->setObjectName(QStringLiteral("try-again"));
        connect(m_tryAgain, &QPushButton::clicked, this, [this] { m_model.retryLastMessage(); });
        row->addWidget(m_tryAgain);
        auto* change = new QPushButton(QStringLiteral("Change AI Model…"), actions);
        change->setObjectName(QStringLiteral("change-ai-model"));
        connect(change, &QPushButton::clicked, this, [this] { m_model.setAIModelPickerPresented(true); });
        row->addWidget(change);
        row->addStretch(1);
        m_content->addWidget(actions);
        // Sets the initial state immediately, since the model's signals may not fire again for
        // this bubble.
        updateActions();
    }
}

void MessageBubble::updateActions()
{
    if (!m_tryAgain)
        return;
    // Only the last message of the selected chat offers a retry.
    bool last = false;
    // With no selected chat, or an empty one, the retry button stays hidden.
    if (const auto selected = m_model.selectedChatID()) {
        if (const ChatSession* chat = m_model.chat(*selected); chat && !chat->messages.isEmpty())
            last = chat->messages.last().id == m_message.id;
    }
    m_tryAgain->setVisible(last);
    // The button is disabled while the selected chat is running, whichever chat this bubble
    // belongs to.
    m_tryAgain->setEnabled(!m_model.isSelectedChatRunning());
}

} // namespace pindrel
