#include "ui/StatusDot.h"

#include "ui/ViewStyle.h"

#include <QPainter>

namespace pindrel {

namespace {

constexpr int kDiameter = 7;

} // namespace

StatusDot::StatusDot(QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(kDiameter, kDiameter);
}

void StatusDot::setRunning(bool running)
{
    if (running == m_running)
        return;
    m_running = running;
    update();
}

QColor StatusDot::fillColour() const
{
    return m_running ? ViewStyle::blue() : ViewStyle::secondaryText(palette());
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
