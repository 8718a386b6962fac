#pragma once

#include "harness/AIModelOption.h"

#include <QAbstractButton>

namespace pindrel {

// One model of the model picker, drawn as a single borderless button: the harness's symbol (a check
// mark when it is the current choice), the name, "provider · harness · machine", the model id when it
// differs from the name, the catalog's status (two lines at most) and, for a model that cannot be used
// here, "Unavailable" at the far end. The current choice is tinted with the accent colour; an
// unavailable model is dimmed and takes no clicks. The row is inset by its contents margins; only the
// drawn rectangle takes clicks. Its texts are drawn verbatim.
class AIModelRow : public QAbstractButton {
    Q_OBJECT
public:
    AIModelRow(const AIModelOption& option, bool selected, QWidget* parent = nullptr);

    const AIModelOption& option() const { return m_option; }
    bool isSelectedRow() const { return m_selected; }

    // "Harness settings" for the provider "configured", else the provider id itself.
    static QString providerLabel(const QString& providerID);
    // The caption under the name: provider label, harness name and machine name joined by " · ".
    QString detailText() const;
    // The model id shown under the caption: only when it differs from the name.
    QString modelIDText() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;

private:
    struct Layout;
    Layout layoutFor(int width) const;

    const AIModelOption m_option;
    const bool m_selected;
};

} // namespace pindrel
