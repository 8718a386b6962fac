/*
 * The Assets library page: a tree of the workspace's assets folder on the left and an
 * AssetPreviewPane on the right. Every change (reload, create, rename, delete, import) rescans the
 * folder through WorkspaceAssetStore into m_nodes, rebuilds the tree from them and hands the
 * chosen node to the preview. The chosen node is kept as a copy in m_selected and found again by
 * id. Open folders are remembered by id in m_expanded, so a rebuilt tree reopens them. An import
 * runs on the global thread pool through a shared ImportJob: the worker measures, copies item by
 * item and posts its result back to finishImport on the main thread, while a timer polls the job
 * to draw progress; m_import allows one import at a time.
 */
#include "ui/AssetsLibraryView.h"

#include "app/PindrelModel.h"
#include "platform/FileTree.h"
#include "ui/AssetPreviewPane.h"
#include "ui/DesktopFiles.h"
#include "ui/ElidedLabel.h"
#include "ui/SystemSymbol.h"
#include "ui/UnavailableContentView.h"
#include "ui/ViewStyle.h"
#include "workspace/WorkspaceAssetStore.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <atomic>
#include <numeric>

namespace pindrel {

namespace {

// The role under which each row keeps its node's id; choose, find, the row menu and the expand and
// collapse handlers all read it back from column 0.
constexpr int kIdRole = Qt::UserRole;
// Minimum row height in pixels that RowDelegate enforces; a taller hint from the style is kept as
// it is.
constexpr int kRowHeight = 26;
// How often the progress of a running import is measured.
constexpr int kProgressIntervalMs = 250;

// Rows of a sidebar's height, whatever the style's own spacing.
class RowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Keeps the style's width and only raises short rows: a style hint 20 pixels high becomes 26,
    // one 30 high stays 30.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(std::max(size.height(), kRowHeight));
        return size;
    }
};

// The bytes of the regular files of an item (a folder with everything below it); links inside a
// folder are not followed. 0 for what does not exist.
qint64 bytesOf(const QString& path)
{
    // The item itself is looked at first: a plain file gives its own size, and anything that is
    // neither a folder nor a file, a missing path included, gives 0.
    const QFileInfo item(path);
    if (!item.isDir())
        return item.isFile() ? item.size() : 0;
    qint64 total = 0;
    // Hidden and System widen the walk to dot-files and other entries the default filter leaves
    // out; NoDotAndDotDot keeps "." and ".." out of the walk.
    QDirIterator entries(path, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        entries.next();
        const QFileInfo entry = entries.fileInfo();
        // Only regular files found in the folder add bytes; a link is skipped, so the size of what
        // it points to is not counted.
        if (entry.isFile() && !entry.isSymLink())
            total += entry.size();
    }
    return total;
}

// A window-modal alert with a name field: the create and rename alerts.
QDialog* nameAlert(QWidget* parent, const QString& title, const QString& name, const QString& confirm,
                   const QString& confirmName)
{
    // The dialog deletes itself once closed and is window-modal, so callers open() it and read the
    // field in a handler for accepted rather than after exec().
    auto* alert = new QDialog(parent);
    alert->setObjectName(QStringLiteral("asset-name-alert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->setWindowTitle(title);
    auto* column = new QVBoxLayout(alert);
    auto* heading = new QLabel(title, alert);
    heading->setTextFormat(Qt::PlainText);
    ViewStyle::apply(*heading, TextRole::headline);
    column->addWidget(heading);
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(QStringLiteral("Name"), alert);
    row->addWidget(label);
    auto* field = new QLineEdit(name, alert);
    field->setObjectName(QStringLiteral("asset-name-field"));
    field->setMinimumWidth(260);
    label->setBuddy(field);
    row->addWidget(field, 1);
    column->addLayout(row);
    auto* buttons = new QDialogButtonBox(alert);
    QPushButton* cancel = buttons->addButton(QDialogButtonBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancel-asset-name"));
    // AcceptRole makes this button emit the box's accepted signal, wired to accept below; as the
    // default button it also answers Return in the field.
    QPushButton* ok = buttons->addButton(confirm, QDialogButtonBox::AcceptRole);
    // Callers pass different names for the create and rename cases, so each confirm button can be
    // found by its own name.
    ok->setObjectName(confirmName);
    ok->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, alert, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, alert, &QDialog::reject);
    column->addWidget(buttons);
    // The name without its extension is selected, ready to be typed over.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Worked example: "photo.png" has its dot at 5, so "photo" is selected; "New Folder" has no
    // dot (-1) and is selected whole; ".hidden" has its dot at 0, which is not above 0, so the
    // whole name is selected rather than nothing.
    field->setSelection(0, dot > 0 ? dot : name.size());
    field->setFocus();
    return alert;
}

} // namespace

// One import: what it copies, and what the worker tells the page while it copies.
struct AssetsLibraryView::ImportJob {
    // The pointer becomes null if the page is destroyed while the worker still runs; the queued
    // finish checks it before calling back.
    QPointer<AssetsLibraryView> view; // read on the main thread only
    QString root;
    QStringList sources;
    // Root plus the trimmed file name of each source; the progress label names the item from it,
    // and its size on disk measures how much of the current item has landed.
    QStringList targets; // where each item lands
    // Written by the worker before `total` is published, read only after it.
    std::vector<qint64> sizes;
    std::atomic<qint64> total{-1}; // -1: still measuring
    // Index of the item being copied, written by the worker; the reader clamps it to the last
    // source.
    std::atomic<int> current{0};
};

// Builds both columns and wires their signals; the tree is filled only by reload, which runs when
// the page is shown, so until then the empty view stands in the tree's place.
AssetsLibraryView::AssetsLibraryView(PindrelModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_revealer([](const QString& path) { DesktopFiles::revealInFileManager(path); })
{
    setObjectName(QStringLiteral("assets-library"));
    // The default chooser runs a modal file dialog and returns the chosen paths, or an empty list
    // when cancelled, which chooseImport takes as nothing to import.
    m_chooser = [this](ImportKind kind) {
        QFileDialog chooser(this, kind == ImportKind::files ? QStringLiteral("Import Files") : QStringLiteral("Import Folder"));
        chooser.setObjectName(QStringLiteral("import-chooser"));
        chooser.setFileMode(kind == ImportKind::files ? QFileDialog::ExistingFiles : QFileDialog::Directory);
        // Folders only when picking a folder; for files the option is cleared so files are listed.
        chooser.setOption(QFileDialog::ShowDirsOnly, kind == ImportKind::folder);
        // Choosing, not managing: no new folders, no renaming in the chooser.
        chooser.setOption(QFileDialog::ReadOnly, true);
        chooser.setLabelText(QFileDialog::Accept, QStringLiteral("Import"));
        return chooser.exec() == QDialog::Accepted ? chooser.selectedFiles() : QStringList();
    };

    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setObjectName(QStringLiteral("assets-split"));
    // Neither column can be dragged to nothing; with the minimum widths of 240 and 300 this sets
    // how narrow the split can get.
    split->setChildrenCollapsible(false);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(split);

    // The tree column.
    auto* treePane = new QWidget(split);
    treePane->setObjectName(QStringLiteral("assets-tree-pane"));
    // The tree column stays between 240 and 420 pixels however the splitter is dragged.
    treePane->setMinimumWidth(240);
    treePane->setMaximumWidth(420);
    auto* treeColumn = new QVBoxLayout(treePane);
    treeColumn->setContentsMargins(0, 0, 0, 0);
    treeColumn->setSpacing(0);

    auto* header = new QWidget(treePane);
    header->setObjectName(QStringLiteral("assets-header"));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 16, 16, 16);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = new QLabel(QStringLiteral("Assets"), header);
    title->setTextFormat(Qt::PlainText);
    ViewStyle::apply(*title, TextRole::title2, QFont::DemiBold);
    titles->addWidget(title);
    auto* path = new ElidedLabel(header);
    path->setObjectName(QStringLiteral("assets-path"));
    path->setFont(ViewStyle::monospacedFont(TextRole::caption));
    ViewStyle::makeSecondary(*path);
    path->setFullText(root());
    m_path = path;
    titles->addWidget(m_path);
    headerRow->addLayout(titles, 1);

    m_add = new QToolButton(header);
    m_add->setObjectName(QStringLiteral("add-asset"));
    m_add->setIcon(systemSymbol(QStringLiteral("plus")));
    m_add->setIconSize(QSize(16, 16));
    m_add->setAutoRaise(true);
    // Pressing the button opens its menu at once; the button has no action of its own.
    m_add->setPopupMode(QToolButton::InstantPopup);
    m_add->setToolTip(QStringLiteral("Add"));
    m_add->setAccessibleName(QStringLiteral("Add"));
    auto* addMenu = new QMenu(m_add);
    addMenu->setObjectName(QStringLiteral("add-asset-menu"));
    QAction* newFolder = addMenu->addAction(QStringLiteral("New Folder"));
    newFolder->setObjectName(QStringLiteral("new-folder"));
    connect(newFolder, &QAction::triggered, this, [this] { openCreateAlert(CreateMode::folder); });
    QAction* newText = addMenu->addAction(QStringLiteral("New Text File"));
    newText->setObjectName(QStringLiteral("new-text-file"));
    connect(newText, &QAction::triggered, this, [this] { openCreateAlert(CreateMode::textFile); });
    addMenu->addSeparator();
    // The desktop's chooser picks either files or one folder, never both at once: one item each.
    m_importFiles = addMenu->addAction(QStringLiteral("Import Files…"));
    m_importFiles->setObjectName(QStringLiteral("import-files"));
    connect(m_importFiles, &QAction::triggered, this, [this] { chooseImport(ImportKind::files); });
    m_importFolder = addMenu->addAction(QStringLiteral("Import Folder…"));
    m_importFolder->setObjectName(QStringLiteral("import-folder"));
    connect(m_importFolder, &QAction::triggered, this, [this] { chooseImport(ImportKind::folder); });
    m_add->setMenu(addMenu);
    headerRow->addWidget(m_add);

    auto* refresh = new QToolButton(header);
    refresh->setObjectName(QStringLiteral("refresh-assets"));
    refresh->setIcon(systemSymbol(QStringLiteral("arrow.clockwise")));
    refresh->setIconSize(QSize(16, 16));
    refresh->setAutoRaise(true);
    refresh->setToolTip(QStringLiteral("Refresh"));
    refresh->setAccessibleName(QStringLiteral("Refresh"));
    connect(refresh, &QToolButton::clicked, this, &AssetsLibraryView::reload);
    headerRow->addWidget(refresh);
    treeColumn->addWidget(header);
    treeColumn->addWidget(ViewStyle::divider(treePane));

    m_stack = new QStackedWidget(treePane);
    m_empty = new UnavailableContentView(QStringLiteral("No Assets"), QStringLiteral("folder"),
                                         QStringLiteral("Import files or create a folder to start."), m_stack);
    m_empty->setObjectName(QStringLiteral("assets-empty"));
    // The empty view takes drops and is watched by eventFilter, so items can be dropped in before
    // any asset exists.
    m_empty->setAcceptDrops(true);
    m_empty->installEventFilter(this);
    m_stack->addWidget(m_empty);

    m_tree = new QTreeWidget(m_stack);
    m_tree->setObjectName(QStringLiteral("assets-tree"));
    m_tree->setHeaderHidden(true);
    m_tree->setColumnCount(1);
    m_tree->setFrameShape(QFrame::NoFrame);
    // The chosen item shows in the preview; rows carry no highlight of their own.
    m_tree->setSelectionMode(QAbstractItemView::NoSelection);
    m_tree->setIconSize(QSize(16, 16));
    m_tree->setUniformRowHeights(true);
    m_tree->setItemDelegate(new RowDelegate(m_tree));
    m_tree->setAcceptDrops(true);
    // The filter goes on the viewport, which is where a tree widget's drag and drop events arrive.
    m_tree->viewport()->installEventFilter(this);
    m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    QPalette treeColours = m_tree->palette();
    // The tree's background takes the window colour, so the column reads as a sidebar rather than
    // a white list.
    treeColours.setColor(QPalette::Base, treeColours.color(QPalette::Window));
    m_tree->setPalette(treeColours);
    // Clicking and activating (for example Return on the current row) both choose; a null item is
    // ignored.
    auto chooseRow = [this](QTreeWidgetItem* item) {
        if (item)
            choose(item->data(0, kIdRole).toString());
    };
    connect(m_tree, &QTreeWidget::itemClicked, this, chooseRow);
    connect(m_tree, &QTreeWidget::itemActivated, this, chooseRow);
    // Open folders are kept by id outside the tree, so buildTree can reopen them after clear() and
    // a rescan; renameItem moves an entry to the new id.
    connect(m_tree, &QTreeWidget::itemExpanded, this,
            [this](QTreeWidgetItem* item) { m_expanded.insert(item->data(0, kIdRole).toString()); });
    connect(m_tree, &QTreeWidget::itemCollapsed, this,
            [this](QTreeWidgetItem* item) { m_expanded.erase(item->data(0, kIdRole).toString()); });
    connect(m_tree, &QTreeWidget::customContextMenuRequested, this, &AssetsLibraryView::showRowMenu);
    m_stack->addWidget(m_tree);
    treeColumn->addWidget(m_stack, 1);

    m_progressRow = new QWidget(treePane);
    m_progressRow->setObjectName(QStringLiteral("assets-import-progress"));
    auto* progressColumn = new QVBoxLayout(m_progressRow);
    progressColumn->setContentsMargins(16, 8, 16, 12);
    progressColumn->setSpacing(4);
    m_progressText = new QLabel(m_progressRow);
    m_progressText->setObjectName(QStringLiteral("assets-import-text"));
    m_progressText->setTextFormat(Qt::PlainText);
    // Ignored width lets a long item name be cut off instead of widening the tree column.
    m_progressText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    ViewStyle::apply(*m_progressText, TextRole::caption);
    ViewStyle::makeSecondary(*m_progressText);
    progressColumn->addWidget(m_progressText);
    m_progress = new QProgressBar(m_progressRow);
    m_progress->setObjectName(QStringLiteral("assets-import-bar"));
    m_progress->setTextVisible(false);
    m_progress->setMaximumHeight(6);
    progressColumn->addWidget(m_progress);
    // The row stays hidden until importPaths shows it, and finishImport hides it again; the timer
    // below is started and stopped at the same points.
    m_progressRow->hide();
    treeColumn->addWidget(m_progressRow);
    m_progressTimer = new QTimer(this);
    m_progressTimer->setInterval(kProgressIntervalMs);
    connect(m_progressTimer, &QTimer::timeout, this, &AssetsLibraryView::updateImportProgress);

    // The preview column.
    m_preview = new AssetPreviewPane(root(), split);
    m_preview->setMinimumWidth(300);

    split->addWidget(treePane);
    split->addWidget(m_preview);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    // setSizes spreads the splitter's width by these weights, so the tree's share is small and is
    // held up by its 240 minimum while the preview takes the rest.
    split->setSizes({320, 10000});

    m_stack->setCurrentWidget(m_empty);
}

AssetsLibraryView::~AssetsLibraryView() = default;

QString AssetsLibraryView::root() const
{
    // Worked out from the model on every call, so each scan and store call uses the workspace
    // folder current at that moment.
    return m_model.workspaceFolder() + QStringLiteral("/assets");
}

void AssetsLibraryView::setRevealer(Revealer revealer)
{
    // Copied here first and moved to the preview second, so the row menu and the preview's button
    // reveal the same way.
    m_revealer = revealer;
    m_preview->setRevealer(std::move(revealer));
}

void AssetsLibraryView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Coming on screen, not a window being restored.
    if (!event->spontaneous())
        reload();
}

void AssetsLibraryView::reload()
{
    // Replacing m_nodes leaves any pointer from an earlier find dangling, which is why chosen
    // nodes are always held as copies.
    m_nodes = WorkspaceAssetStore::scan(root());
    // The chosen copy stays as it was while its item is still there.
    if (m_selected && !find(m_nodes, m_selected->id))
        m_selected.reset();
    // showSelection passes the same copy back, and the preview reads the file again.
    buildTree();
    showSelection();
}

void AssetsLibraryView::buildTree()
{
    m_tree->clear();
    addRows(nullptr, m_nodes);
    // The cast gives both branches of the conditional one pointer type.
    m_stack->setCurrentWidget(m_nodes.empty() ? m_empty : static_cast<QWidget*>(m_tree));
}

void AssetsLibraryView::addRows(QTreeWidgetItem* parent, const std::vector<WorkspaceAssetNode>& nodes)
{
    for (const WorkspaceAssetNode& node : nodes) {
        // Top-level rows are added to the tree itself, nested rows under their parent row.
        auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(m_tree);
        item->setText(0, node.name);
        item->setData(0, kIdRole, node.id);
        item->setIcon(0, systemSymbol(node.isDirectory ? QStringLiteral("folder") : icon(node.path)));
        if (node.isDirectory) {
            // Every folder can be opened, an empty one too.
            item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
            // A folder whose children are not set still gets its indicator but no rows.
            addRows(item, node.children ? *node.children : std::vector<WorkspaceAssetNode>{});
            // Reopening happens after the children are added; any itemExpanded this raises only
            // re-inserts an id already in the set.
            if (m_expanded.contains(node.id))
                item->setExpanded(true);
        }
    }
}

void AssetsLibraryView::showSelection()
{
    m_preview->setNode(m_selected);
}

void AssetsLibraryView::choose(const QString& id)
{
    // An id no longer in the scan clears the choice, so the preview shows its prompt.
    const WorkspaceAssetNode* node = find(m_nodes, id);
    m_selected = node ? std::optional<WorkspaceAssetNode>(*node) : std::nullopt;
    showSelection();
}

// Depth-first, each node before its children; the pointer returned points into `nodes` and lives
// only as long as that vector.
const WorkspaceAssetNode* AssetsLibraryView::find(const std::vector<WorkspaceAssetNode>& nodes, const QString& id)
{
    for (const WorkspaceAssetNode& node : nodes) {
        if (node.id == id)
            return &node;
        if (node.children) {
            if (const WorkspaceAssetNode* found = find(*node.children, id))
                return found;
        }
    }
    return nullptr;
}

QString AssetsLibraryView::icon(const QString& path)
{
    // The store's image check comes first, so any file it counts as an image gets "photo" whatever
    // its extension.
    if (WorkspaceAssetStore::isImage(path))
        return QStringLiteral("photo");
    // Lowercased suffix after the last dot: "Clip.MOV" matches "mov", while "notes.tar.gz" gives
    // "gz" and falls through to "doc".
    const QString extension = QFileInfo(path).suffix().toLower();
    static const QStringList sounds{QStringLiteral("mp3"), QStringLiteral("wav"), QStringLiteral("m4a"), QStringLiteral("aac")};
    static const QStringList films{QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("m4v"), QStringLiteral("webm")};
    static const QStringList texts{QStringLiteral("txt"), QStringLiteral("md"),   QStringLiteral("json"), QStringLiteral("js"),
                                   QStringLiteral("ts"),  QStringLiteral("css"),  QStringLiteral("html"), QStringLiteral("xml"),
                                   QStringLiteral("yaml"), QStringLiteral("yml")};
    if (sounds.contains(extension))
        return QStringLiteral("waveform");
    if (films.contains(extension))
        return QStringLiteral("film");
    if (texts.contains(extension))
        return QStringLiteral("doc.text");
    return QStringLiteral("doc");
}

void AssetsLibraryView::openCreateAlert(CreateMode mode)
{
    const bool folder = mode == CreateMode::folder;
    QDialog* alert = nameAlert(this, folder ? QStringLiteral("New Folder") : QStringLiteral("New Text File"),
                               folder ? QStringLiteral("New Folder") : QStringLiteral("untitled.txt"),
                               QStringLiteral("Create"), QStringLiteral("create-asset"));
    alert->setObjectName(QStringLiteral("asset-create-alert"));
    // The field nameAlert built is reached by its object name.
    auto* field = alert->findChild<QLineEdit*>(QStringLiteral("asset-name-field"));
    // The field is read when accepted fires, so the name is the one typed at confirmation.
    connect(alert, &QDialog::accepted, this, [this, mode, field] { createItem(mode, field->text()); });
    alert->open();
}

void AssetsLibraryView::createItem(CreateMode mode, const QString& name)
{
    // The name goes to the store as typed: trimming and checking are its own.
    const auto created = mode == CreateMode::folder ? WorkspaceAssetStore::createFolder(root(), name)
                                                    : WorkspaceAssetStore::createTextFile(root(), name);
    if (!created) {
        showError(created.error().message());
        return;
    }
    // Rescans directly rather than through reload, so the choice moves to the new item instead of
    // being kept.
    m_nodes = WorkspaceAssetStore::scan(root());
    buildTree();
    // A new item the tree leaves out (a name starting with a dot) leaves nothing chosen.
    const WorkspaceAssetNode* node = find(m_nodes, resolvedPath(*created));
    m_selected = node ? std::optional<WorkspaceAssetNode>(*node) : std::nullopt;
    showSelection();
}

void AssetsLibraryView::openRenameAlert(const WorkspaceAssetNode& node)
{
    QDialog* alert = nameAlert(this, QStringLiteral("Rename"), node.name, QStringLiteral("Rename"), QStringLiteral("rename-asset"));
    alert->setObjectName(QStringLiteral("asset-rename-alert"));
    auto* field = alert->findChild<QLineEdit*>(QStringLiteral("asset-name-field"));
    // The node is captured by value; renameItem later uses its old path and id.
    connect(alert, &QDialog::accepted, this, [this, node, field] { renameItem(node, field->text()); });
    alert->open();
}

void AssetsLibraryView::renameItem(const WorkspaceAssetNode& node, const QString& name)
{
    // The store gets the node's old path, so a node held since an earlier scan still names the
    // item as it was then.
    const auto renamed = WorkspaceAssetStore::rename(root(), node.path, name);
    if (!renamed) {
        showError(renamed.error().message());
        return;
    }
    // An open folder stays open under its new name.
    if (m_expanded.erase(node.id))
        m_expanded.insert(resolvedPath(*renamed));
    m_nodes = WorkspaceAssetStore::scan(root());
    buildTree();
    const WorkspaceAssetNode* found = find(m_nodes, resolvedPath(*renamed));
    m_selected = found ? std::optional<WorkspaceAssetNode>(*found) : std::nullopt;
    showSelection();
}

void AssetsLibraryView::confirmDelete(const WorkspaceAssetNode& node)
{
    // Choosing the row first makes the preview show what is about to go and gives deleteSelected
    // its item.
    m_selected = node;
    showSelection();
    const QString title = QStringLiteral("Delete ") + node.name + QStringLiteral("?");
    auto* confirmation = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
    confirmation->setObjectName(QStringLiteral("asset-delete-confirmation"));
    confirmation->setAttribute(Qt::WA_DeleteOnClose);
    confirmation->setWindowModality(Qt::WindowModal);
    confirmation->setTextFormat(Qt::PlainText);
    confirmation->setInformativeText(QStringLiteral("This removes the item from the global /assets workspace."));
    QPushButton* remove = confirmation->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("confirm-delete"));
    QPushButton* cancel = confirmation->addButton(QMessageBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancel-delete"));
    // Cancel is the default, so Return does not delete.
    confirmation->setDefaultButton(cancel);
    // deleteSelected reads m_selected when Delete is clicked, not the node passed here.
    connect(remove, &QPushButton::clicked, this, &AssetsLibraryView::deleteSelected);
    confirmation->open();
}

void AssetsLibraryView::deleteSelected()
{
    if (!m_selected)
        return;
    // A failure leaves the choice and the tree as they were and only shows the store's message.
    const auto removed = WorkspaceAssetStore::remove(root(), m_selected->path);
    if (!removed) {
        showError(removed.error().message());
        return;
    }
    // Cleared before reload, so the rescan does not look for the removed item.
    m_selected.reset();
    reload();
}

void AssetsLibraryView::showError(const QString& message)
{
    auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Asset Error"), message, QMessageBox::Ok, this);
    alert->setObjectName(QStringLiteral("asset-error-alert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    // Plain text keeps a store message from being read as markup.
    alert->setTextFormat(Qt::PlainText);
    alert->open();
}

void AssetsLibraryView::showRowMenu(const QPoint& position)
{
    // The signal's position is in viewport coordinates, the same that itemAt takes and that popup
    // maps to the screen below.
    QTreeWidgetItem* item = m_tree->itemAt(position);
    const WorkspaceAssetNode* found = item ? find(m_nodes, item->data(0, kIdRole).toString()) : nullptr;
    if (!found)
        return;
    // A copy, because the actions fire after the menu closes and a rescan may have replaced the
    // node find pointed to.
    const WorkspaceAssetNode node = *found;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("asset-row-menu"));
    // Each right-click makes a new menu; this frees it once it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* reveal = menu->addAction(QStringLiteral("Show in File Manager"));
    reveal->setObjectName(QStringLiteral("reveal-asset-row"));
    connect(reveal, &QAction::triggered, this, [this, node] { m_revealer(node.path); });
    QAction* rename = menu->addAction(QStringLiteral("Rename…"));
    rename->setObjectName(QStringLiteral("rename-asset-row"));
    connect(rename, &QAction::triggered, this, [this, node] { openRenameAlert(node); });
    menu->addSeparator();
    QAction* remove = menu->addAction(systemSymbol(QStringLiteral("trash"), ViewStyle::red(palette())), QStringLiteral("Delete"));
    remove->setObjectName(QStringLiteral("delete-asset-row"));
    connect(remove, &QAction::triggered, this, [this, node] { confirmDelete(node); });
    menu->popup(m_tree->viewport()->mapToGlobal(position));
}

void AssetsLibraryView::chooseImport(ImportKind kind)
{
    // While an import runs nothing is chosen; the two import actions are disabled then as well.
    if (m_import)
        return;
    const QStringList chosen = m_chooser(kind);
    if (!chosen.isEmpty())
        importPaths(chosen);
}

bool AssetsLibraryView::eventFilter(QObject* watched, QEvent* event)
{
    // Only the empty view and the tree's viewport are handled; every other event goes to the base
    // filter.
    if (watched != m_empty && watched != m_tree->viewport())
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDropEvent*>(event);
        // While an import runs the drag is refused, so no drop is offered.
        if (drag->mimeData()->hasUrls() && !m_import)
            drag->acceptProposedAction();
        else
            drag->ignore();
        // Handled here and not passed on, so the tree's own drag and drop handling never sees
        // these events.
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        QStringList paths;
        for (const QUrl& url : drop->mimeData()->urls()) {
            // Anything that is not a local file goes to the store as it is and fails there.
            paths.append(url.isLocalFile() ? url.toLocalFile() : url.toString());
        }
        // importPaths refuses when an import is already running or nothing was dropped, and the
        // drop is then ignored.
        if (importPaths(paths))
            drop->acceptProposedAction();
        else
            drop->ignore();
        return true;
    }
    default:
        return QWidget::eventFilter(watched, event);
    }
}

bool AssetsLibraryView::importPaths(const QStringList& paths)
{
    if (m_import || paths.isEmpty())
        return false;
    auto job = std::make_shared<ImportJob>();
    job->view = this;
    job->root = root();
    job->sources = paths;
    for (const QString& source : paths)
        job->targets.append(job->root + QLatin1Char('/') + QFileInfo(standardizedPath(source)).fileName().trimmed());
    // m_import is set before the first update, so updateImportProgress has a job to draw; total is
    // still -1 then, so the bar starts busy.
    m_import = job;
    m_importFiles->setEnabled(false);
    m_importFolder->setEnabled(false);
    updateImportProgress();
    m_progressRow->show();
    m_progressTimer->start();

    // The task holds its own shared pointer, so the job outlives the page's reset in finishImport
    // and the page itself.
    QThreadPool::globalInstance()->start([job] {
        std::vector<qint64> sizes;
        for (const QString& source : job->sources)
            sizes.push_back(bytesOf(source));
        job->sizes = std::move(sizes);
        // The release store publishes `sizes` to the acquire load in updateImportProgress; sizes
        // are only read once total is 0 or more.
        job->total.store(std::accumulate(job->sizes.begin(), job->sizes.end(), qint64(0)), std::memory_order_release);

        bool succeeded = true;
        QString message;
        // One item at a time, so the page can tell which one is being copied.
        for (int index = 0; index < job->sources.size(); ++index) {
            // Set before copying each item, so the label names the item in progress.
            job->current.store(index);
            const auto imported = WorkspaceAssetStore::importItems(job->root, {job->sources[index]});
            if (!imported) {
                succeeded = false;
                message = imported.error().message();
                // Stops at the first failure; items copied before it stay in the folder.
                break;
            }
        }
        // Back on the main thread, where the page (when it still exists) takes the result.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [job, succeeded, message] {
                if (job->view)
                    job->view->finishImport(succeeded, message);
            },
            Qt::QueuedConnection);
    });
    return true;
}

void AssetsLibraryView::updateImportProgress()
{
    if (!m_import)
        return;
    const ImportJob& job = *m_import;
    const int count = int(job.sources.size());
    // count is at least 1, since importPaths refuses an empty list; with 3 items and current at 1
    // the label reads "Importing b.png (2 of 3)".
    const int index = std::min(job.current.load(), count - 1);
    const QString name = QFileInfo(job.targets[index]).fileName();
    const QString item = count > 1 ? QStringLiteral("Importing %1 (%2 of %3)").arg(name).arg(index + 1).arg(count)
                                   : QStringLiteral("Importing %1").arg(name);
    const qint64 total = job.total.load(std::memory_order_acquire);
    // While the worker still measures, a 0 to 0 range shows a busy bar with no numbers.
    if (total < 0) {
        m_progressText->setText(item);
        m_progress->setRange(0, 0);
        return;
    }
    // Worked example: sizes 100, 300 and 50, index 1, target at 120 bytes: done = 100 + min(120,
    // 300) = 220 of 450, and the bar reads 220 * 1000 / 450 = 488.
    qint64 done = std::accumulate(job.sizes.begin(), job.sizes.begin() + index, qint64(0));
    // The target is measured on disk at each tick; the cap keeps a larger item already at the
    // target from counting past its source.
    done += std::min(bytesOf(job.targets[index]), job.sizes[index]);
    m_progressText->setText(item + QStringLiteral(" · ") + AssetPreviewPane::sizeText(done) + QStringLiteral(" of ")
                            + AssetPreviewPane::sizeText(total));
    m_progress->setRange(0, 1000);
    // A total of 0 (only empty files) would divide by zero, so the bar stays at 0.
    m_progress->setValue(total > 0 ? int(done * 1000 / total) : 0);
}

void AssetsLibraryView::finishImport(bool succeeded, const QString& message)
{
    // Cleared first so a new import can start; the worker's own reference keeps the job alive
    // until its task ends.
    m_import.reset();
    m_progressTimer->stop();
    m_progressRow->hide();
    m_importFiles->setEnabled(true);
    m_importFolder->setEnabled(true);
    // Only success rescans; after a failure the tree keeps its old rows until the next reload
    // shows what was copied.
    if (succeeded)
        reload();
    else
        showError(message);
    // Emitted after the controls are restored and the tree rescanned.
    Q_EMIT importFinished(succeeded);
}

} // namespace pindrel
