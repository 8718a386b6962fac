#pragma once

#include <QWidget>

class QPushButton;

namespace pindrel {

// The standard presentation of a page with nothing to show yet: a large symbol over a heading, a
// one-sentence description below, and optional actions, centred in the page.
class UnavailableContentView : public QWidget {
    Q_OBJECT
public:
    UnavailableContentView(const QString& title, const QString& symbol, const QString& description,
                           QWidget* parent = nullptr);

    // Adds an action button under the description; `prominent` fills it with the accent colour.
    QPushButton* addAction(const QString& title, bool prominent = false);
};

} // namespace pindrel
