/*
 * Shows the workspace's apps as a list beside a detail area, with both driven by the model's
 * workspaceApps and selectedAppID. A user click in the list writes the model's selection. Model
 * signals flow back through updateList, updateSelection and updateDetail in that order.
 * m_updatingSelection marks the stretches where the view itself changes the list, so those changes
 * are not echoed into the model. The detail area holds either the "Select an App" notice or one
 * AppPreviewPane, which is kept or replaced according to the app's modification time.
 */
#include "ui/AppsLibraryView.h"

#include "app/PindrelModel.h"
#include "ui/AppPreviewPane.h"
#include "ui/SystemSymbol.h"
#include "ui/UnavailableContentView.h"
#include "ui/ViewStyle.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace pindrel {

namespace {

// These item data roles carry each row's app id and runnability; updateList sets them, the
// delegate and the selection handler read them.
constexpr int kIdRole = Qt::UserRole;
constexpr int kRunnableRole = Qt::UserRole + 1;

constexpr int kRowHeight = 44;
constexpr int kSymbolSize = 20;

} // namespace

// One app of the list: its symbol (the app symbol when it can run, a warning otherwise), its name
// and below it "Ready" or "Missing index.html".
class AppsLibraryView::RowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        // Every row is 44 px high, which matches setUniformItemSizes on the list.
        return QSize(option.rect.width(), kRowHeight);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& given, const QModelIndex& index) const override
    {
        QStyleOptionViewItem option = given;
        initStyleOption(&option, index);
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        // The row's background (selection, hover) as the style draws it, without its text.
        option.text.clear();
        option.icon = QIcon();
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &option, painter, widget);

        const bool selected = option.state & QStyle::State_Selected;
        const bool runnable = index.data(kRunnableRole).toBool();
        const QPalette& colours = option.palette;
        // On a selected row, name, caption and symbol all use the highlighted text colour so they
        // read on the selection fill.
        const QColor primary = selected ? colours.color(QPalette::HighlightedText) : ViewStyle::primary(colours);
        const QColor secondary = selected ? colours.color(QPalette::HighlightedText) : ViewStyle::secondary(colours);

        const QRect row = option.rect.adjusted(10, 0, -10, 0);
        // The symbol is centred vertically, then moved down one pixel. For a 44 px row the centre
        // is top+21, so the symbol spans top+12 to top+31.
        const QRect symbolRect(row.left(), row.center().y() - kSymbolSize / 2 + 1, kSymbolSize, kSymbolSize);
        const QIcon symbol = runnable ? systemSymbol(QStringLiteral("app.fill"), ViewStyle::solid(primary, colours))
                                      : systemSymbol(QStringLiteral("exclamationmark.triangle"), ViewStyle::solid(secondary, colours));
        symbol.paint(painter, symbolRect);

        // The text starts 10 px after the symbol's last pixel: with the row inset by 10, that is
        // 30 px from the row's left edge.
        const int textLeft = symbolRect.right() + 1 + 10;
        const QRect textRect(textLeft, row.top(), row.right() - textLeft, row.height());
        const QFont nameFont = ViewStyle::font(TextRole::body);
        const QFont captionFont = ViewStyle::font(TextRole::caption);
        const QFontMetrics nameMetrics(nameFont);
        const QFontMetrics captionMetrics(captionFont);
        const int textHeight = nameMetrics.height() + 2 + captionMetrics.height();
        // Name, a 2 px gap and the caption are centred as one block in the row's height.
        const int top = textRect.top() + (textRect.height() - textHeight) / 2;

        painter->save();
        painter->setFont(nameFont);
        painter->setPen(primary);
        // A name wider than the text area is cut at the right with an ellipsis.
        const QString name = nameMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, textRect.width());
        painter->drawText(QRect(textRect.left(), top, textRect.width(), nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          name);
        painter->setFont(captionFont);
        painter->setPen(secondary);
        painter->drawText(QRect(textRect.left(), top + nameMetrics.height() + 2, textRect.width(), captionMetrics.height()),
                          Qt::AlignLeft | Qt::AlignVCenter,
                          runnable ? QStringLiteral("Ready") : QStringLiteral("Missing index.html"));
        painter->restore();
    }
};

AppsLibraryView::AppsLibraryView(PindrelModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("apps-library"));
    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setObjectName(QStringLiteral("apps-split"));
    // The list pane has a minimum width, so neither side can be dragged shut.
    split->setChildrenCollapsible(false);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(split);

    // The list pane.
    auto* listPane = new QWidget(split);
    listPane->setObjectName(QStringLiteral("apps-list-pane"));
    // The list pane is kept between 230 and 340 px wide.
    listPane->setMinimumWidth(230);
    listPane->setMaximumWidth(340);
    auto* listColumn = new QVBoxLayout(listPane);
    // The list pane's contents run to its edges.
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);

    auto* header = new QWidget(listPane);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 16, 16, 16);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = new QLabel(QStringLiteral("Apps"), header);
    title->setTextFormat(Qt::PlainText);
    // The title is set in the title2 role with a demibold weight.
    ViewStyle::apply(*title, TextRole::title2, QFont::DemiBold);
    titles->addWidget(title);
    m_count = new QLabel(header);
    m_count->setObjectName(QStringLiteral("apps-count"));
    m_count->setTextFormat(Qt::PlainText);
    // The count line under the title is a secondary caption.
    ViewStyle::apply(*m_count, TextRole::caption);
    ViewStyle::makeSecondary(*m_count);
    titles->addWidget(m_count);
    headerRow->addLayout(titles);
    headerRow->addStretch(1);
    auto* refresh = new QToolButton(header);
    refresh->setObjectName(QStringLiteral("refresh-apps"));
    refresh->setIcon(systemSymbol(QStringLiteral("arrow.clockwise")));
    refresh->setIconSize(QSize(16, 16));
    refresh->setAutoRaise(true);
    refresh->setToolTip(QStringLiteral("Refresh"));
    refresh->setAccessibleName(QStringLiteral("Refresh"));
    // Refresh only asks the model to rescan; the list follows through workspaceAppsChanged.
    connect(refresh, &QToolButton::clicked, this, [this] { m_model.refreshWorkspaceApps(); });
    headerRow->addWidget(refresh);
    listColumn->addWidget(header);

    listColumn->addWidget(ViewStyle::divider(listPane));

    m_listStack = new QStackedWidget(listPane);
    auto* empty = new UnavailableContentView(QStringLiteral("Build Your First App"), QStringLiteral("square.grid.2x2"),
                                             QStringLiteral("Describe an app in chat. Its preview appears as soon as it is ready."),
                                             m_listStack);
    empty->setObjectName(QStringLiteral("apps-empty"));
    // The empty state offers a prominent "Create App" that hands app creation to the model.
    QPushButton* create = empty->addAction(QStringLiteral("Create App"), true);
    create->setObjectName(QStringLiteral("create-app"));
    connect(create, &QPushButton::clicked, this, [this] { m_model.startCreatingApp(); });
    m_emptyList = empty;
    // Index 0 of the stack is the empty state and the list comes second; updateList picks between
    // them.
    m_listStack->addWidget(m_emptyList);

    m_list = new QListWidget(m_listStack);
    m_list->setObjectName(QStringLiteral("apps-list"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setUniformItemSizes(true);
    m_list->setItemDelegate(new RowDelegate(m_list));
    // A sidebar: the window's colour behind the rows.
    QPalette listColours = m_list->palette();
    listColours.setColor(QPalette::Base, listColours.color(QPalette::Window));
    m_list->setPalette(listColours);
    connect(m_list, &QListWidget::itemSelectionChanged, this, [this] {
        // Changes made by updateList and updateSelection are ignored here, so only a user's click
        // writes the model's selection.
        if (m_updatingSelection)
            return;
        const QList<QListWidgetItem*> selected = m_list->selectedItems();
        // An empty selection writes nullopt; otherwise the first selected row's id is written, and
        // single selection makes that the only one.
        m_model.setSelectedAppID(selected.isEmpty() ? std::nullopt
                                                    : std::optional<QString>(selected.first()->data(kIdRole).toString()));
    });
    m_listStack->addWidget(m_list);
    listColumn->addWidget(m_listStack, 1);

    // The detail pane.
    m_detail = new QWidget(split);
    m_detail->setObjectName(QStringLiteral("apps-detail"));
    // This minimum gives the preview room.
    m_detail->setMinimumWidth(520);
    m_detailLayout = new QVBoxLayout(m_detail);
    m_detailLayout->setContentsMargins(0, 0, 0, 0);
    m_noSelection = new UnavailableContentView(QStringLiteral("Select an App"), QStringLiteral("play.rectangle"),
                                               QStringLiteral("Choose a local Pindrel app to preview it."), m_detail);
    m_noSelection->setObjectName(QStringLiteral("select-an-app"));
    m_detailLayout->addWidget(m_noSelection);

    split->addWidget(listPane);
    split->addWidget(m_detail);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    // The large second size hands spare width to the detail pane, while the list pane's limits
    // keep it between 230 and 340 px.
    split->setSizes({270, 10000});

    connect(&m_model, &PindrelModel::workspaceAppsChanged, this, [this] {
        // The rebuild comes first: clearing and refilling the list drops its selection. The
        // selection is reconciled only while the page is visible, and before updateSelection, so
        // the list and the detail reflect the id it settles on.
        updateList();
        if (isVisible())
            reload();
        updateSelection();
        updateDetail();
    });
    connect(&m_model, &PindrelModel::selectedAppIDChanged, this, [this] {
        // Only the selection moved, so the rows stay as they are.
        updateSelection();
        updateDetail();
    });

    // The initial fill; it does not reconcile, since that waits for the page to come on screen.
    updateList();
    updateSelection();
    updateDetail();
}

void AppsLibraryView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Coming on screen, not a window being restored.
    if (!event->spontaneous())
        reload();
}

void AppsLibraryView::reload()
{
    const std::vector<WorkspaceAppDescriptor>& apps = m_model.workspaceApps();
    const std::optional<QString>& selected = m_model.selectedAppID();
    // An id that names a listed app is left alone. A missing id, or one no longer listed, moves to
    // the first app or to none.
    if (selected && std::any_of(apps.begin(), apps.end(), [&](const auto& app) { return app.id == *selected; }))
        return;
    // Written even when it stays the same (none for an empty list): the model saves every write.
    m_model.setSelectedAppID(apps.empty() ? std::nullopt : std::optional<QString>(apps.front().id));
}

std::optional<WorkspaceAppDescriptor> AppsLibraryView::selectedApp() const
{
    // Looks the model's id up among the apps; the result is nullopt when there is no id or the id
    // is not listed.
    const std::optional<QString>& selected = m_model.selectedAppID();
    if (!selected)
        return std::nullopt;
    // The search is linear and returns the first app with a matching id.
    for (const WorkspaceAppDescriptor& app : m_model.workspaceApps()) {
        if (app.id == *selected)
            return app;
    }
    return std::nullopt;
}

void AppsLibraryView::updateList()
{
    const std::vector<WorkspaceAppDescriptor>& apps = m_model.workspaceApps();
    // The caption counts all apps, including the ones that cannot run.
    m_count->setText(QStringLiteral("%1 local apps").arg(apps.size()));
    // The guard is raised because clear() drops the current selection, and the resulting
    // selection-changed signal would otherwise write "none" into the model.
    m_updatingSelection = true;
    m_list->clear();
    for (const WorkspaceAppDescriptor& app : apps) {
        auto* item = new QListWidgetItem(app.displayName(), m_list);
        item->setData(kIdRole, app.id);
        item->setData(kRunnableRole, app.isRunnable());
        // An empty tooltip keeps the row from showing its display text on hover.
        item->setToolTip(QString());
    }
    m_updatingSelection = false;
    // With no apps the stack shows the "Build Your First App" state instead of an empty list.
    m_listStack->setCurrentWidget(apps.empty() ? m_emptyList : static_cast<QWidget*>(m_list));
}

void AppsLibraryView::updateSelection()
{
    m_updatingSelection = true;
    const std::optional<QString>& selected = m_model.selectedAppID();
    QListWidgetItem* current = nullptr;
    // With no id the loop does not run, so the selection is cleared.
    for (int row = 0; selected && row < m_list->count(); ++row) {
        if (m_list->item(row)->data(kIdRole).toString() == *selected) {
            current = m_list->item(row);
            break;
        }
    }
    if (current) {
        // In single-selection mode setCurrentItem also selects the row; the guard keeps this from
        // writing back to the model.
        m_list->setCurrentItem(current);
        m_list->scrollToItem(current);
    } else {
        m_list->clearSelection();
    }
    m_updatingSelection = false;
}

void AppsLibraryView::updateDetail()
{
    const std::optional<WorkspaceAppDescriptor> app = selectedApp();
    // The pane is kept only when an app is selected and its modification time equals the one the
    // pane was made for; it then switches to that app's name and page.
    if (m_pane && app && m_paneModifiedAt == app->modifiedAt) {
        m_pane->setApp(*app);
        return;
    }
    if (m_pane) {
        m_detailLayout->removeWidget(m_pane);
        // hide takes the old pane off screen at once, and deleteLater destroys it once control
        // returns to the event loop.
        m_pane->hide();
        m_pane->deleteLater();
        m_pane = nullptr;
    }
    // The notice shows exactly when no listed app is selected.
    m_noSelection->setVisible(!app);
    if (!app)
        return;
    // The library variant of the pane, with "Edit in Chat" and the file menu.
    m_pane = new AppPreviewPane(m_model, *app, false, m_detail);
    // The pane's identity is recorded for the comparison above on the next update.
    m_paneModifiedAt = app->modifiedAt;
    m_detailLayout->addWidget(m_pane);
}

} // namespace pindrel
