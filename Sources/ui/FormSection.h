#pragma once

#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace pindrel {

// One section of a grouped settings form: a heading over a rounded box whose rows are divided by
// thin lines. Every part of the settings form (and whatever plugs into it) builds its sections with
// this, so they share one look.
class FormSection : public QWidget {
    Q_OBJECT
public:
    explicit FormSection(const QString& title, QWidget* parent = nullptr);

    // Adds a row (owned by the section) under the last one. A row without contents margins of its own
    // gets the section's row padding as its contents margins.
    void addRow(QWidget* row);
    // Adds a row with `label` on the left and `value` on the right; returns the row.
    QWidget* addLabeledRow(const QString& label, QWidget* value);
    // A plain-text value label for addLabeledRow: right-aligned, selectable, eliding nothing.
    static QLabel* valueLabel(const QString& text = {});

    QLabel* heading() const { return m_heading; }

private:
    QLabel* m_heading = nullptr;
    QWidget* m_box = nullptr;
    QVBoxLayout* m_rows = nullptr;
};

} // namespace pindrel
