#pragma once

#include <QAbstractButton>
#include <QString>

namespace pindrel {

// One row of the sidebar: a symbol and a one-line title, cut short with an ellipsis when too long.
// A checkable row is drawn highlighted while checked. The title is drawn exactly as given (an "&"
// is a character, never a keyboard mnemonic), so rows take titles from chat records safely.
class SidebarRow : public QAbstractButton {
    Q_OBJECT
public:
    enum class SymbolStyle { accent, secondary };

    SidebarRow(const QString& symbol, const QString& title, QWidget* parent = nullptr);

    const QString& title() const { return m_title; }
    void setTitle(const QString& title);
    const QString& symbol() const { return m_symbol; }

    void setSemibold(bool semibold);
    void setSymbolStyle(SymbolStyle style);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString m_symbol;
    QString m_title;
    bool m_semibold = false;
    SymbolStyle m_symbolStyle = SymbolStyle::accent;
};

} // namespace pindrel
