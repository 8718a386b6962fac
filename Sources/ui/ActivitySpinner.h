#pragma once

#include <QBasicTimer>
#include <QWidget>

namespace pindrel {

// An indeterminate progress spinner: a ring of fading spokes that turns while the spinner is on screen.
class ActivitySpinner : public QWidget {
    Q_OBJECT
public:
    enum class Size { mini, small, regular };

    explicit ActivitySpinner(Size size = Size::small, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int m_diameter;
    int m_step = 0;
    QBasicTimer m_timer;
};

} // namespace pindrel
