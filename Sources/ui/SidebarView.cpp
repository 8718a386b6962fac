/*
 * Builds the sidebar's scrolling list of rows and its footer once, then keeps them in step with
 * the model through its signals. Section rows sit in an exclusive QButtonGroup whose ids are the
 * section values, so a click maps straight back to a section and the model's
 * selectedSectionChanged checks the matching row. Recent-chat rows are a fixed pool of
 * recentChatLimit widgets, filled or hidden by updateRecentChats, with m_recentChatIDs recording
 * which chat each visible row opens. The widget paints its own background, the footer bar and the
 * right-edge hairline, so the scroll area and list are made transparent.
 */
#include "ui/SidebarView.h"

#include "app/PindrelModel.h"
#include "ui/SidebarRow.h"
#include "ui/StatusDot.h"
#include "ui/ViewStyle.h"

#include <QButtonGroup>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace pindrel {

namespace {

// The sidebar's own background: a shade off the window colour, so the column reads as a sidebar.
QColor sidebarBackground(const QPalette& palette)
{
    const QColor window = palette.color(QPalette::Window);
    // A lightness over 128 is treated as a light theme: the colour is darkened slightly, otherwise
    // lightened, so the sidebar stays a shade off the window either way.
    return window.lightness() > 128 ? window.darker(103) : window.lighter(112);
}

// The footer's bar: a little further off than the sidebar.
QColor barBackground(const QPalette& palette)
{
    const QColor window = palette.color(QPalette::Window);
    // Same rule as the sidebar with larger factors (107 and 122 against 103 and 112), so the
    // footer stands out from the list above it.
    return window.lightness() > 128 ? window.darker(107) : window.lighter(122);
}

QLabel* makeGroupHeader(const QString& text, const QString& name, QWidget* parent)
{
    auto* header = new QLabel(text, parent);
    header->setObjectName(name);
    // Plain text so a header is shown exactly as given.
    header->setTextFormat(Qt::PlainText);
    header->setFont(ViewStyle::font(TextRole::subheadline, QFont::DemiBold));
    QPalette palette = header->palette();
    palette.setColor(QPalette::WindowText, ViewStyle::secondary(palette));
    header->setPalette(palette);
    header->setContentsMargins(8, 0, 8, 2);
    return header;
}

// A row's objectName part for a section: its raw value in lower case ("machines").
QString sectionKey(PindrelSection section)
{
    // For example, a raw value "Machines" becomes "machines", giving the object name
    // "sidebar-section-machines".
    return PindrelSections::rawValue(section).toLower();
}

} // namespace

SidebarView::SidebarView(PindrelModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("sidebar"));

    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("sidebar-list"));
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(10, 10, 10, 10);
    rows->setSpacing(1);

    // New Chat: a button, never a selection.
    auto* newChat = new SidebarRow(QStringLiteral("square.and.pencil"), QStringLiteral("New Chat"), list);
    newChat->setObjectName(QStringLiteral("sidebar-new-chat"));
    newChat->setSemibold(true);
    // Not checkable, so this row is never left highlighted after a click.
    connect(newChat, &QAbstractButton::clicked, this, [this] { m_model.newChat(); });
    rows->addWidget(newChat);
    rows->addSpacing(12);

    // The sections: exactly one is checked, the selected one.
    rows->addWidget(makeGroupHeader(QStringLiteral("Workspace"), QStringLiteral("sidebar-workspace-header"), list));
    m_sectionGroup = new QButtonGroup(this);
    // Exclusive: checking one section row unchecks the others, so at most one is ever highlighted.
    m_sectionGroup->setExclusive(true);
    for (const PindrelSection section : PindrelSections::all) {
        auto* row = new SidebarRow(PindrelSections::symbol(section), PindrelSections::title(section), list);
        row->setObjectName(QStringLiteral("sidebar-section-") + sectionKey(section));
        row->setCheckable(true);
        // The section's integer value is its button id; the idClicked handler below casts it back.
        m_sectionGroup->addButton(row, static_cast<int>(section));
        m_sectionRows.append(row);
        rows->addWidget(row);
    }
    // A click writes the section itself (no status text), unlike the palette and the menus.
    connect(m_sectionGroup, &QButtonGroup::idClicked, this,
            [this](int id) { m_model.setSelectedSection(static_cast<PindrelSection>(id)); });
    rows->addSpacing(12);

    // The newest chats.
    m_recentHeader = makeGroupHeader(QStringLiteral("Recent Chats"), QStringLiteral("sidebar-recent-chats-header"), list);
    rows->addWidget(m_recentHeader);
    // Every recent row is created up front and reused; updateRecentChats only changes titles and
    // visibility.
    for (int index = 0; index < recentChatLimit; ++index) {
        auto* row = new SidebarRow(QStringLiteral("bubble.left"), QString(), list);
        row->setObjectName(QStringLiteral("sidebar-recent-chat-%1").arg(index + 1));
        row->setSymbolStyle(SidebarRow::SymbolStyle::secondary);
        connect(row, &QAbstractButton::clicked, this, [this, index] {
            // A row can be clicked while m_recentChatIDs is shorter than the pool, so the index is
            // checked before it is used.
            if (index < m_recentChatIDs.size())
                m_model.openChat(m_recentChatIDs[index]);
        });
        m_recentRows.append(row);
        rows->addWidget(row);
    }
    rows->addStretch(1);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("sidebar-scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Resizable so the list takes the scroll area's width and the trailing stretch fills any extra
    // height.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(list);
    // The sidebar paints the background behind the list.
    scroll->viewport()->setAutoFillBackground(false);
    // With no fill in the viewport or the list, the colour painted by SidebarView::paintEvent
    // shows through.
    list->setAutoFillBackground(false);

    // The footer stays below the list.
    auto* footer = new QWidget(this);
    // Kept so that paintEvent can fill the footer's geometry with the bar colour.
    m_footer = footer;
    footer->setObjectName(QStringLiteral("sidebar-footer"));
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(12, 12, 12, 12);
    footerRow->setSpacing(8);
    m_statusDot = new StatusDot(footer);
    m_statusDot->setObjectName(QStringLiteral("sidebar-status-dot"));
    m_statusText = new QLabel(footer);
    m_statusText->setObjectName(QStringLiteral("sidebar-status-text"));
    m_statusText->setTextFormat(Qt::PlainText);
    // Word wrap lets a long status line grow the footer downwards instead of widening the sidebar.
    m_statusText->setWordWrap(true);
    m_statusText->setFont(ViewStyle::font(TextRole::caption));
    QPalette statusPalette = m_statusText->palette();
    statusPalette.setColor(QPalette::WindowText, ViewStyle::secondary(statusPalette));
    m_statusText->setPalette(statusPalette);
    m_statusText->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The dot sits level with the middle of the status text's first line.
    auto* dotColumn = new QVBoxLayout;
    // The offset is half the difference between the line height and the dot; a 15-pixel line and
    // the 7-pixel dot give (15 - 7) / 2 = 4, and qMax keeps it at 0 if the dot is taller.
    dotColumn->setContentsMargins(0, qMax(0, (QFontMetrics(m_statusText->font()).height() - m_statusDot->height()) / 2), 0, 0);
    dotColumn->addWidget(m_statusDot);
    // The stretch pins the dot to the top as the wrapped text grows.
    dotColumn->addStretch(1);
    footerRow->addLayout(dotColumn);
    footerRow->addWidget(m_statusText, 1);

    auto* separator = new QFrame(this);
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Plain);
    separator->setFixedHeight(1);
    QPalette separatorPalette = separator->palette();
    QColor line = separatorPalette.color(QPalette::WindowText);
    // The separator's line is the text colour at 12 percent opacity, the same as the right-edge
    // hairline.
    line.setAlphaF(0.12f);
    separatorPalette.setColor(QPalette::WindowText, line);
    separator->setPalette(separatorPalette);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The scroll area takes all spare height, so the separator and footer stay at the bottom.
    layout->addWidget(scroll, 1);
    layout->addWidget(separator);
    layout->addWidget(footer);

    connect(&m_model, &PindrelModel::selectedSectionChanged, this, &SidebarView::updateSelectedSection);
    connect(&m_model, &PindrelModel::chatsChanged, this, &SidebarView::updateRecentChats);
    connect(&m_model, &PindrelModel::chatChanged, this, [this](const QUuid& chatID) {
        // A chat edit only refreshes the list when that chat currently has a row.
        if (m_recentChatIDs.contains(chatID))
            updateRecentChats();
    });
    connect(&m_model, &PindrelModel::runningChatsChanged, this, &SidebarView::updateFooter);
    connect(&m_model, &PindrelModel::selectedChatIDChanged, this, &SidebarView::updateFooter);
    connect(&m_model, &PindrelModel::statusTextChanged, this, &SidebarView::updateFooter);

    // Bring the rows and footer up to the model's current state, since the signals only report
    // later changes.
    updateSelectedSection();
    updateRecentChats();
    updateFooter();
}

SidebarRow* SidebarView::sectionRow(PindrelSection section) const
{
    // The section's integer value is used as an index into the rows in creation order; an index
    // out of range gives null.
    return m_sectionRows.value(static_cast<int>(section));
}

void SidebarView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), sidebarBackground(palette()));
    // Painted after the sidebar fill so the footer's own colour covers that area.
    painter.fillRect(m_footer->geometry(), barBackground(palette()));
    // A hairline along the edge it shares with the page.
    QColor line = palette().color(QPalette::WindowText);
    line.setAlphaF(0.12f);
    // One-pixel column at x = width() - 1, the full height of the sidebar.
    painter.fillRect(QRect(width() - 1, 0, 1, height()), line);
}

void SidebarView::updateSelectedSection()
{
    // With the exclusive group, checking this row unchecks the previous one; a section with no row
    // leaves the checked row as it was.
    if (SidebarRow* row = sectionRow(m_model.selectedSection()))
        row->setChecked(true);
}

void SidebarView::updateRecentChats()
{
    // Only the first recentChatLimit chats of the model's list get a row, in the model's order.
    const QList<ChatSession>& chats = m_model.chats();
    m_recentChatIDs.clear();
    for (int index = 0; index < recentChatLimit; ++index) {
        SidebarRow* row = m_recentRows[index];
        if (index < chats.size()) {
            // IDs are appended in row order, so index i of m_recentChatIDs belongs to row i.
            m_recentChatIDs.append(chats[index].id);
            row->setTitle(chats[index].title);
            row->setVisible(true);
        } else {
            // Hidden rows are emptied so no stale title lingers on them.
            row->setTitle(QString());
            row->setVisible(false);
        }
    }
    // The "Recent Chats" header shows only when at least one chat exists.
    m_recentHeader->setVisible(!chats.isEmpty());
}

void SidebarView::updateFooter()
{
    m_statusDot->setRunning(m_model.isSelectedChatRunning());
    m_statusText->setText(m_model.statusText());
}

} // namespace pindrel
