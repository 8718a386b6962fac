#pragma once

#include <QWidget>

namespace pindrel {

// A small filled circle: blue while something runs, the secondary text colour otherwise.
class StatusDot : public QWidget {
    Q_OBJECT
public:
    explicit StatusDot(QWidget* parent = nullptr);

    bool isRunning() const { return m_running; }
    void setRunning(bool running);
    // The colour the dot is filled with now.
    QColor fillColour() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_running = false;
};

} // namespace pindrel
