#pragma once

#include <QAbstractButton>
#include <QString>

namespace pindrel {

// One command of the command palette: a symbol, a title over a one-line subtitle, and at the far end
// a shortcut hint. The row has no background and no hover effect of its own; the whole row takes
// the click. Its texts are drawn verbatim.
class CommandRow : public QAbstractButton {
    Q_OBJECT
public:
    CommandRow(const QString& title, const QString& subtitle, const QString& symbol, const QString& shortcut,
               QWidget* parent = nullptr);

    const QString& title() const { return m_title; }
    const QString& subtitle() const { return m_subtitle; }
    const QString& symbol() const { return m_symbol; }
    const QString& shortcut() const { return m_shortcut; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const QString m_title;
    const QString m_subtitle;
    const QString m_symbol;
    const QString m_shortcut;
};

} // namespace pindrel
