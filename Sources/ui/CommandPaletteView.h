#pragma once

#include "app/PindrelSection.h"

#include <QDialog>
#include <QList>
#include <QString>

class QLineEdit;

namespace pindrel {

class CommandRow;
class PindrelModel;

// The command palette: a sheet over the main window with a search field and the commands "New Chat"
// and "Open <section>" for the sections whose raw value contains the search text. Running a command
// (clicking its row) calls the model and closes the palette; Escape closes it and runs nothing.
// Return in the search field does nothing, and no row is preselected.
class CommandPaletteView : public QDialog {
    Q_OBJECT
public:
    explicit CommandPaletteView(PindrelModel& model, QWidget* parent = nullptr);

    // The sections offered for a search text: all six for a blank text, else, in sidebar order, those
    // whose raw value contains the trimmed text in any case ("mach" finds machines, "dev" does not).
    static QList<PindrelSection> sections(const QString& query);
    // The shortcut hint shown on a section's row ("Ctrl+1" ... "Ctrl+5", "Ctrl+,").
    static QString shortcut(PindrelSection section);

    // The rows shown now, in order ("New Chat" first).
    QList<CommandRow*> visibleRows() const;

private:
    void filter();

    PindrelModel& m_model;
    QLineEdit* m_search = nullptr;
    CommandRow* m_newChatRow = nullptr;
    QList<CommandRow*> m_sectionRows;
};

} // namespace pindrel
