/*
 * Builds a heading above a SectionBox that holds the rows in a vertical layout with 1-pixel
 * spacing. addRow parents each row to the box, so the box's paintEvent finds the rows among its
 * children. The paintEvent draws a separator in each gap between visible rows. Rows get the
 * default padding only when they have no margins of their own. valueLabel makes right-aligned
 * value widgets, which addLabeledRow reparents into its row.
 */
#include "ui/FormSection.h"

#include "ui/ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace pindrel {

namespace {

constexpr qreal kCornerRadius = 8;
constexpr int kRowHorizontalPadding = 12;
// Default row padding; the horizontal value also insets the separators.
constexpr int kRowVerticalPadding = 9;

// The rounded box behind a section's rows: the base colour of fields (a shade apart from the window)
// with a hairline outline, and a hairline between neighbouring rows.
class SectionBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPalette& colours = palette();
        // The half-pixel inset puts the 1-pixel outline on pixel centres, so it stays inside the
        // widget and sharp.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(ViewStyle::quaternary(colours), 1));
        painter.setBrush(colours.color(QPalette::Base));
        painter.drawRoundedRect(box, kCornerRadius, kCornerRadius);

        // Antialiasing is off for the separators, so horizontal lines land on whole pixels.
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setPen(QPen(ViewStyle::quaternary(colours), 1));
        QWidget* previous = nullptr;
        // Rows are found by walking the box's children, in parenting order, which matches the
        // layout order from addRow; hidden rows are skipped so no double line appears.
        for (QObject* child : children()) {
            auto* row = qobject_cast<QWidget*>(child);
            if (!row || row->isHidden())
                continue;
            if (previous) {
                // This is the middle of the gap between the rows. For a row ending at y=39 and the
                // next starting at y=41, (39 + 41 + 1) / 2 = 40 is the spacing pixel.
                const int y = (previous->geometry().bottom() + row->geometry().top() + 1) / 2;
                // The end point is inclusive, so the -1 makes the margin on the right equal the
                // margin on the left.
                painter.drawLine(kRowHorizontalPadding, y, width() - kRowHorizontalPadding - 1, y);
            }
            previous = row;
        }
    }
};

} // namespace

FormSection::FormSection(const QString& title, QWidget* parent)
    : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // The heading is plain text in the headline font, inset 4 pixels on both sides.
    m_heading = new QLabel(title, this);
    m_heading->setTextFormat(Qt::PlainText);
    m_heading->setFont(ViewStyle::font(TextRole::headline));
    m_heading->setContentsMargins(4, 0, 4, 0);
    column->addWidget(m_heading);

    m_box = new SectionBox(this);
    m_rows = new QVBoxLayout(m_box);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(1);
    column->addWidget(m_box);
}

void FormSection::addRow(QWidget* row)
{
    // Reparenting into the box comes first; the box's paintEvent only sees its own children.
    row->setParent(m_box);
    // Rows keep their own margins when they set any; others get the section's padding.
    if (row->contentsMargins().isNull())
        row->setContentsMargins(kRowHorizontalPadding, kRowVerticalPadding, kRowHorizontalPadding, kRowVerticalPadding);
    m_rows->addWidget(row);
}

QWidget* FormSection::addLabeledRow(const QString& label, QWidget* value)
{
    // The row has no parent yet; addRow parents it into the box.
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(16);
    auto* title = new QLabel(label, row);
    title->setTextFormat(Qt::PlainText);
    line->addWidget(title, 0, Qt::AlignVCenter);
    // The stretch pushes the value to the right edge.
    line->addStretch(1);
    value->setParent(row);
    line->addWidget(value, 0, Qt::AlignVCenter);
    addRow(row);
    return row;
}

QLabel* FormSection::valueLabel(const QString& text)
{
    // The label has no parent until addLabeledRow reparents it into a row.
    auto* value = new QLabel(text);
    value->setTextFormat(Qt::PlainText);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The text gets the secondary colour through ViewStyle::makeSecondary.
    ViewStyle::makeSecondary(*value);
    return value;
}

} // namespace pindrel
