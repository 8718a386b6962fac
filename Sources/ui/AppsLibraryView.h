#pragma once

#include "workspace/WorkspaceAppDescriptor.h"

#include <QDateTime>
#include <QWidget>

#include <optional>

class QLabel;
class QListWidget;
class QStackedWidget;
class QVBoxLayout;

namespace pindrel {

class AppPreviewPane;
class PindrelModel;

// The page of the Apps section: the published apps of the workspace in a list beside the preview of
// the selected one. The list and the selection are the model's (workspaceApps, selectedAppID); the
// page keeps no state of its own.
//
// When the page comes on screen, and after each rescan while it is on screen, the selection is
// reconciled with the list: a selection that names a listed app stays, anything else moves to the
// first app (or to none when there are no apps).
//
// The preview pane lives as long as the selected app's modification time stays the same: a
// republished app (a new time) gets a fresh pane, and so does another app with another time; another
// app with the same time is shown in the same pane.
class AppsLibraryView : public QWidget {
    Q_OBJECT
public:
    explicit AppsLibraryView(PindrelModel& model, QWidget* parent = nullptr);

    QListWidget* list() const { return m_list; }
    // The selected app's preview; null when no listed app is selected.
    AppPreviewPane* previewPane() const { return m_pane; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    class RowDelegate;

    void reload();
    void updateList();
    void updateSelection();
    void updateDetail();
    std::optional<WorkspaceAppDescriptor> selectedApp() const;

    PindrelModel& m_model;
    QLabel* m_count = nullptr;
    QStackedWidget* m_listStack = nullptr;
    QWidget* m_emptyList = nullptr;
    QListWidget* m_list = nullptr;
    QVBoxLayout* m_detailLayout = nullptr;
    QWidget* m_detail = nullptr;
    QWidget* m_noSelection = nullptr;
    AppPreviewPane* m_pane = nullptr;
    // The identity of the pane: the modification time of the app it was made for.
    std::optional<QDateTime> m_paneModifiedAt;
    bool m_updatingSelection = false;
};

} // namespace pindrel
