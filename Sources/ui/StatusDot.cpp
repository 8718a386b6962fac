/*
 * Draws a fixed 7-by-7 antialiased filled circle whose colour is chosen at paint time from its
 * running flag and the current palette.
 */
#include "ui/StatusDot.h"

#include "ui/ViewStyle.h"

#include <QPainter>

namespace pindrel {

namespace {

constexpr int kDiameter = 7;
// The blue of a run in progress.
constexpr QColor kRunningBlue(0x0a, 0x84, 0xff);

} // namespace

StatusDot::StatusDot(QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(kDiameter, kDiameter);
}

void StatusDot::setRunning(bool running)
{
    // An unchanged state skips the repaint.
    if (running == m_running)
        return;
    m_running = running;
    update();
}

QColor StatusDot::fillColour() const
{
    // The secondary colour is read from the palette at each call, so it follows palette changes on
    // the next paint.
    return m_running ? kRunningBlue : ViewStyle::secondary(palette());
}

QSize StatusDot::sizeHint() const
{
    return {kDiameter, kDiameter};
}

void StatusDot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fillColour());
    painter.drawEllipse(QRectF(rect()));
}

} // namespace pindrel
