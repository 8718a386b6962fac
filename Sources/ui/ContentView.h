#pragma once

#include "app/PindrelSection.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QDialog;
class QSplitter;
class QVBoxLayout;

namespace pindrel {

class CommandPaletteView;
class PindrelModel;
class SidebarView;

// The content of the main window: a split view with the sidebar on the left and the page of the
// model's selected section on the right, and the two sheets the model's flags open (the command
// palette and the AI model picker). It keeps no state of its own.
class ContentView : public QWidget {
    Q_OBJECT
public:
    explicit ContentView(PindrelModel& model, QWidget* parent = nullptr);
    ~ContentView() override;

    SidebarView* sidebar() const { return m_sidebar; }
    QSplitter* splitView() const { return m_split; }
    // The page shown now, and its section.
    QWidget* page() const { return m_page; }
    PindrelSection pageSection() const { return m_pageSection; }
    // The open sheets, or null.
    CommandPaletteView* commandPalette() const;
    QDialog* aiModelPicker() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Shows a dialog while a flag of the model holds: opens it (window-modal, made anew each time)
    // when the flag turns true, closes it when the flag turns false, and clears the flag when the
    // dialog is closed by any means.
    class Sheet;

    void showSelectedSection();

    PindrelModel& m_model;
    QSplitter* m_split = nullptr;
    SidebarView* m_sidebar = nullptr;
    QWidget* m_detail = nullptr;
    QVBoxLayout* m_detailLayout = nullptr;
    QPointer<QWidget> m_page;
    PindrelSection m_pageSection = PindrelSection::chats;
    std::unique_ptr<Sheet> m_commandPalette;
    std::unique_ptr<Sheet> m_aiModelPicker;
    bool m_shown = false;
};

} // namespace pindrel
