/*
 * Draws an indeterminate spinner as eight spokes around a centre, with the darkest spoke stepping
 * one place clockwise every 100 ms. The timer runs only between showEvent and hideEvent, so a
 * hidden spinner asks for no repaints. Each tick advances m_step and requests one paint.
 */
#include "ui/ActivitySpinner.h"

#include <QPainter>
#include <QTimerEvent>

#include <cmath>

namespace pindrel {
namespace {

constexpr int spokes = 8;
constexpr int frameMilliseconds = 100;

} // namespace

ActivitySpinner::ActivitySpinner(Size size, QWidget* parent)
    : QWidget(parent)
    , m_diameter(size == Size::mini ? 11 : size == Size::small ? 15 : 22)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QStringLiteral("In progress"));
}

QSize ActivitySpinner::sizeHint() const
{
    return {m_diameter, m_diameter};
}

void ActivitySpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal side = std::min(box.width(), box.height());
    const QPointF centre = box.center();
    const qreal outer = side / 2;
    const qreal inner = outer * 0.45;
    QPen pen(palette().color(QPalette::WindowText));
    // The stroke grows with the box: at 22 px the side is 21, giving 21/9 ≈ 2.3; the two smaller
    // sizes stay at 1.2.
    pen.setWidthF(std::max(1.2, side / 9));
    pen.setCapStyle(Qt::RoundCap);
    for (int i = 0; i < spokes; ++i) {
        // The newest spoke is the darkest; the others fade behind it.
        const int age = (m_step - i + spokes) % spokes;
        QColor colour = pen.color();
        // Alpha falls from 0.9 at age 0 to 0.15 at age 7; age 3 gives 0.9 − 0.75·3/7 ≈ 0.58.
        colour.setAlphaF(0.9 - 0.75 * age / (spokes - 1));
        QPen spoke = pen;
        spoke.setColor(colour);
        painter.setPen(spoke);
        const qreal angle = 2 * M_PI * i / spokes - M_PI / 2;
        const QPointF direction(std::cos(angle), std::sin(angle));
        // Spoke 0 points up, and because y grows downwards higher indices go clockwise; the outer
        // end stops half a stroke short so the round cap stays inside.
        painter.drawLine(centre + direction * inner, centre + direction * (outer - pen.widthF() / 2));
    }
}

void ActivitySpinner::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_timer.timerId())
        return QWidget::timerEvent(event);
    m_step = (m_step + 1) % spokes;
    update();
}

void ActivitySpinner::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_timer.start(frameMilliseconds, this);
}

void ActivitySpinner::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_timer.stop();
}

} // namespace pindrel
