#pragma once

#include <QString>
#include <QWidget>

class QLabel;

namespace pindrel {

// A page for content that is not available: a large symbol and a heading centred in the page with
// one explanatory sentence below. Nothing on it can be clicked.
class FeaturePlaceholder : public QWidget {
    Q_OBJECT
public:
    FeaturePlaceholder(const QString& title, const QString& subtitle, const QString& symbol, QWidget* parent = nullptr);

    const QString& title() const { return m_title; }
    const QString& subtitle() const { return m_subtitle; }
    const QString& symbol() const { return m_symbol; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void updateSymbol();

    const QString m_title;
    const QString m_subtitle;
    const QString m_symbol;
    QLabel* m_symbolLabel = nullptr;
};

} // namespace pindrel
