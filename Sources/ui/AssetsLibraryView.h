#pragma once

#include "workspace/WorkspaceAssetNode.h"

#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QAction;
class QLabel;
class QProgressBar;
class QStackedWidget;
class QTimer;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace pindrel {

class AssetPreviewPane;
class PindrelModel;

// The page of the Assets section: the shared assets folder of the workspace ("assets" in the model's
// workspace folder) as a tree beside the preview of the chosen item. The user creates folders and
// empty text files, imports files and folders (from a file chooser or dropped on the tree), renames
// items, shows them in the file manager and deletes them after a confirmation. All file work goes
// through WorkspaceAssetStore, which owns the name rules and the error texts; the page keeps only
// transient state.
//
// The tree is rescanned when the page comes on screen, by "Refresh" and after each successful
// create, rename, import or delete; the folder is not watched. The chosen item is a copy of its node
// taken when it was chosen; a rescan keeps that copy while an item with its id still exists and
// drops it otherwise. Every failure is shown in the "Asset Error" alert and changes nothing else.
//
// Imports copy on a worker thread, one at a time, with their progress below the tree; the page stays
// usable meanwhile. An import stops at its first failing item; what was copied before it stays, and
// the tree is not rescanned after a failure.
class AssetsLibraryView : public QWidget {
    Q_OBJECT
public:
    explicit AssetsLibraryView(PindrelModel& model, QWidget* parent = nullptr);
    ~AssetsLibraryView() override;

    enum class CreateMode { folder, textFile };
    // What the import chooser is asked for: files (several) or one folder.
    enum class ImportKind { files, folder };

    // The assets folder.
    QString root() const;
    const std::vector<WorkspaceAssetNode>& nodes() const { return m_nodes; }
    const std::optional<WorkspaceAssetNode>& selected() const { return m_selected; }
    QTreeWidget* tree() const { return m_tree; }
    AssetPreviewPane* previewPane() const { return m_preview; }
    bool isImporting() const { return bool(m_import); }

    // Rescans the folder.
    void reload();
    // Chooses the node with that id (none when the tree holds none), as a click on its row does.
    void choose(const QString& id);
    // Copies the items into the assets folder on a worker thread; false (nothing started) while
    // another import runs or when the list is empty. importFinished follows.
    bool importPaths(const QStringList& paths);

    // Asks the user for what to import; by default the desktop's file chooser. Empty: cancelled.
    using ImportChooser = std::function<QStringList(ImportKind kind)>;
    void setImportChooser(ImportChooser chooser) { m_chooser = std::move(chooser); }
    // What "Show in File Manager" calls with an item's path; by default the desktop's reveal.
    using Revealer = std::function<void(const QString& path)>;
    void setRevealer(Revealer revealer);

    // The text of a depth-first search of the tree for an id (the store's rule for an item's path).
    static const WorkspaceAssetNode* find(const std::vector<WorkspaceAssetNode>& nodes, const QString& id);
    // The symbol name of a file's row, from its extension.
    static QString icon(const QString& path);

Q_SIGNALS:
    // An import ended; `succeeded` is false when an item failed (the alert shows why).
    void importFinished(bool succeeded);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct ImportJob;

    void buildTree();
    void addRows(QTreeWidgetItem* parent, const std::vector<WorkspaceAssetNode>& nodes);
    void showSelection();
    void openCreateAlert(CreateMode mode);
    void createItem(CreateMode mode, const QString& name);
    void openRenameAlert(const WorkspaceAssetNode& node);
    void renameItem(const WorkspaceAssetNode& node, const QString& name);
    void confirmDelete(const WorkspaceAssetNode& node);
    void deleteSelected();
    void chooseImport(ImportKind kind);
    void showError(const QString& message);
    void showRowMenu(const QPoint& position);
    void updateImportProgress();
    void finishImport(bool succeeded, const QString& message);

    PindrelModel& m_model;
    std::vector<WorkspaceAssetNode> m_nodes;
    std::optional<WorkspaceAssetNode> m_selected;
    // Ids of the folders open in the tree, kept across rescans.
    std::set<QString> m_expanded;

    QLabel* m_path = nullptr;
    QToolButton* m_add = nullptr;
    QAction* m_importFiles = nullptr;
    QAction* m_importFolder = nullptr;
    QStackedWidget* m_stack = nullptr;
    QWidget* m_empty = nullptr;
    QTreeWidget* m_tree = nullptr;
    AssetPreviewPane* m_preview = nullptr;
    QWidget* m_progressRow = nullptr;
    QLabel* m_progressText = nullptr;
    QProgressBar* m_progress = nullptr;
    QTimer* m_progressTimer = nullptr;

    std::shared_ptr<ImportJob> m_import;
    ImportChooser m_chooser;
    Revealer m_revealer;
};

} // namespace pindrel
