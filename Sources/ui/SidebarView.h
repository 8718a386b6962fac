#pragma once

#include "app/PindrelSection.h"

#include <QList>
#include <QUuid>
#include <QWidget>

class QButtonGroup;
class QLabel;

namespace pindrel {

class PindrelModel;
class SidebarRow;
class StatusDot;

// The sidebar column of the main window: a "New Chat" button, the six sections (exactly one of them
// highlighted: the model's selected section), the newest chats, and below the scrolling list a
// footer with a dot that is blue while the selected chat runs and the model's status line.
//
// Clicking a section row writes the model's selected section directly, so the status line keeps its
// text; the recent-chat rows open their chat and never show as selected.
class SidebarView : public QWidget {
    Q_OBJECT
public:
    // At most this many of the newest chats get a row.
    static constexpr int recentChatLimit = 8;

    explicit SidebarView(PindrelModel& model, QWidget* parent = nullptr);

    // The section row of `section`.
    SidebarRow* sectionRow(PindrelSection section) const;
    // The chats that have a row, in row order.
    const QList<QUuid>& recentChatIDs() const { return m_recentChatIDs; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void updateSelectedSection();
    void updateRecentChats();
    void updateFooter();

    PindrelModel& m_model;
    QButtonGroup* m_sectionGroup = nullptr;
    QList<SidebarRow*> m_sectionRows;
    QLabel* m_recentHeader = nullptr;
    QList<SidebarRow*> m_recentRows;
    QList<QUuid> m_recentChatIDs;
    QWidget* m_footer = nullptr;
    StatusDot* m_statusDot = nullptr;
    QLabel* m_statusText = nullptr;
};

} // namespace pindrel
