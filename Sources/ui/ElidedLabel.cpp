/*
 * Keeps the full text apart from what QLabel shows. elide() writes the shortened line into
 * QLabel::setText and sets the tooltip. It runs again whenever the text, the size or the font
 * changes.
 */
#include "ui/ElidedLabel.h"

#include <QEvent>
#include <QFontMetrics>

namespace pindrel {

ElidedLabel::ElidedLabel(QWidget* parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // The height is fixed at one line, while the width follows the layout.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setFullText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    setToolTip(QString());
    // The size hints depend on the text, so the layout must ask for them again.
    updateGeometry();
    elide();
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    // The minimum is the smaller of the text width and three average characters, so short text is
    // not padded and long text can shrink a long way.
    return {std::min(metrics.horizontalAdvance(m_text), metrics.averageCharWidth() * 3), metrics.height()};
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    // Line breaks in a one-line label show as spaces.
    QString line = m_text;
    line.replace(u'\n', u' ');
    return {metrics.horizontalAdvance(line) + 1, metrics.height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        elide();
}

void ElidedLabel::elide()
{
    QString line = m_text;
    line.replace(u'\n', u' ');
    // width() is passed as is, floored at 0; Qt::ElideRight puts the ellipsis at the end.
    const QString shown = QFontMetrics(font()).elidedText(line, Qt::ElideRight, std::max(0, width()));
    QLabel::setText(shown);
    // A tooltip appears only when the text was cut, and it shows the full text with its line
    // breaks.
    setToolTip(shown != line ? m_text : QString());
}

} // namespace pindrel
