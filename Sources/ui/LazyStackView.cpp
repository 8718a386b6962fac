/*
 * Shows a long vertical stack of widgets, building only those near the viewport. Each key maps to
 * an Item that holds an optional widget, a cached height and a measured flag. Unbuilt items use
 * the estimate callback. m_tops holds the top of each item, plus one extra entry for the content
 * height. Changes schedule a zero-delay timer that calls relayout. relayout finds the scroll
 * position to keep, measures the items in and around view until their heights stop changing, sets
 * the scroll bar and then lets place show, hide and position the built widgets.
 */
#include "ui/LazyStackView.h"

#include <QEvent>
#include <QLayout>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTimerEvent>

#include <algorithm>

namespace pindrel {

LazyStackView::LazyStackView(Factory factory, Estimate estimate, QWidget* parent)
    : QAbstractScrollArea(parent)
    , m_factory(std::move(factory))
    , m_estimate(std::move(estimate))
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    verticalScrollBar()->setSingleStep(24);
    // One entry for an empty stack: the content height, 0.
    m_tops = {0};
}

LazyStackView::~LazyStackView() = default;

void LazyStackView::setKeys(const QStringList& keys)
{
    std::vector<Item> items;
    items.reserve(std::size_t(keys.size()));
    QHash<QString, std::size_t> index;
    index.reserve(keys.size());
    for (const QString& key : keys) {
        // A repeated key is skipped; only its first occurrence gets an item.
        if (index.contains(key))
            continue;
        Item item;
        item.key = key;
        if (const auto found = m_index.constFind(key); found != m_index.cend())
            item = std::move(m_items[*found]);
        index.insert(key, items.size());
        items.push_back(std::move(item));
    }
    // Widgets of items that went away.
    for (Item& item : m_items) {
        // Kept keys are in the new index, so only the widgets of keys that were removed are
        // dropped.
        if (item.widget && !index.contains(item.key))
            drop(item);
    }
    // A pin on a key that is gone is cleared.
    if (m_pinned && !index.contains(*m_pinned))
        m_pinned.reset();
    m_items = std::move(items);
    m_index = std::move(index);
    m_keys = keys;
    scheduleLayout();
}

void LazyStackView::reset(const QStringList& keys)
{
    for (Item& item : m_items)
        drop(item);
    m_items.clear();
    m_index.clear();
    m_bottomTarget.reset();
    m_pinned.reset();
    setKeys(keys);
    // Set after setKeys; the layout setKeys scheduled then scrolls to the top.
    m_toTop = true;
}

QWidget* LazyStackView::widgetFor(const QString& key) const
{
    const auto found = m_index.constFind(key);
    return found == m_index.cend() ? nullptr : m_items[*found].widget.data();
}

void LazyStackView::scrollToBottom(const QString& key)
{
    if (!m_index.contains(key))
        return;
    // Applied at the next relayout, where it becomes the pin. The pin stays until the user
    // scrolls, scrollToTop or reset runs, or its key is removed.
    m_bottomTarget = key;
    m_toTop = false;
    scheduleLayout();
}

void LazyStackView::scrollToTop()
{
    m_bottomTarget.reset();
    m_pinned.reset();
    m_toTop = true;
    scheduleLayout();
}

void LazyStackView::layoutNow()
{
    // Runs at once instead of waiting for the timer; relayout stops the pending timer.
    relayout();
}

void LazyStackView::setSpacing(int spacing)
{
    m_spacing = spacing;
    scheduleLayout();
}

void LazyStackView::setMargins(int margins)
{
    m_margins = margins;
    // -1 never equals a computed width, so the next relayout marks every item for measuring again.
    m_width = -1;
    scheduleLayout();
}

void LazyStackView::drop(Item& item)
{
    if (QWidget* widget = item.widget.data()) {
        // Later: the widget may be the sender of the signal that led here.
        widget->hide();
        // The widget is hidden now so it leaves the screen, and deleted later so it is not
        // destroyed during the signal that may have led here.
        widget->deleteLater();
    }
    item.widget = nullptr;
}

void LazyStackView::scheduleLayout()
{
    // A zero-delay timer folds many changes in one event-loop turn into a single relayout.
    if (!m_layoutTimer.isActive())
        m_layoutTimer.start(0, this);
}

void LazyStackView::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_layoutTimer.timerId())
        return QAbstractScrollArea::timerEvent(event);
    relayout();
}

int LazyStackView::itemHeight(Item& item)
{
    if (item.height < 0)
        item.height = std::max(0, m_estimate ? m_estimate(item.key, m_width) : 0);
    return item.height;
}

namespace {

// Brings the layouts inside `root` up to date, innermost first. A layout passes a change of its content
// up only when it is activated (normally by an event later on), so without this a widget could report
// the size it had before its last change.
void settleLayouts(QWidget* root)
{
    const QList<QWidget*> descendants = root->findChildren<QWidget*>();
    for (auto it = descendants.crbegin(); it != descendants.crend(); ++it) {
        if (QLayout* layout = (*it)->layout(); layout && !(*it)->isHidden())
            layout->activate();
    }
    if (QLayout* layout = root->layout())
        layout->activate();
}

} // namespace

bool LazyStackView::measure(Item& item)
{
    QWidget* widget = item.widget.data();
    if (!widget) {
        widget = m_factory(item.key);
        // When the factory returns null, an empty widget stands in, so the item still has a widget
        // and a height.
        if (!widget)
            widget = new QWidget;
        // The widget stays hidden until place gives it a geometry.
        widget->hide();
        widget->setParent(viewport());
        item.widget = widget;
    }
    settleLayouts(widget);
    int height = widget->hasHeightForWidth() ? widget->heightForWidth(m_width) : -1;
    if (height < 0)
        height = widget->sizeHint().height();
    // The height is clamped between the minimum and maximum height. The upper bound is raised to
    // the minimum when needed, keeping std::clamp's lo <= hi.
    height = std::clamp(height, widget->minimumHeight(), std::max(widget->minimumHeight(), widget->maximumHeight()));
    const bool changed = height != item.height;
    item.height = height;
    item.measured = true;
    // Returns whether the height changed, which tells relayout the tops have moved.
    return changed;
}

// Example: margins 8, spacing 4 and heights 20 and 30 give tops 8 and 32, and a content height of
// 62 + 8 = 70.
void LazyStackView::computeTops()
{
    const std::size_t count = m_items.size();
    m_tops.resize(count + 1);
    if (count == 0) {
        m_tops[0] = 0;
        return;
    }
    int y = m_margins;
    for (std::size_t i = 0; i < count; ++i) {
        m_tops[i] = y;
        y += itemHeight(m_items[i]);
        if (i + 1 < count)
            y += m_spacing;
    }
    m_tops[count] = y + m_margins;
}

std::size_t LazyStackView::firstIntersecting(int y) const
{
    // The first item whose bottom lies below y.
    const std::size_t count = m_items.size();
    std::size_t low = 0;
    std::size_t high = count;
    while (low < high) {
        const std::size_t middle = (low + high) / 2;
        // The tops rise with the index, so the search is a binary search; it returns count when
        // every item ends at or above y.
        if (m_tops[middle] + m_items[middle].height <= y)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

void LazyStackView::relayout()
{
    // Measuring and setting the scroll bar can send events that call back in; the guard ignores
    // them until it is released at the end of this function.
    if (m_inLayout)
        return;
    m_layoutTimer.stop();
    const QScopedValueRollback guard(m_inLayout, true);

    const int width = std::max(1, viewport()->width() - 2 * m_margins);
    // A new width makes every cached height stale, including the estimates, which take the width.
    if (width != m_width) {
        m_width = width;
        for (Item& item : m_items) {
            item.measured = false;
            item.height = -1;
        }
    }
    const int viewHeight = viewport()->height();
    // Built ahead of the visible area, so scrolling a little finds its items ready.
    const int overscan = viewHeight / 2;
    const std::size_t count = m_items.size();

    std::optional<std::size_t> target;
    if (m_bottomTarget)
        m_pinned = m_bottomTarget;
    m_bottomTarget.reset();
    if (m_pinned) {
        if (const auto found = m_index.constFind(*m_pinned); found != m_index.cend())
            target = *found;
        else
            m_pinned.reset();
    }
    const bool toTop = m_toTop && !target;
    m_toTop = false;

    int scroll = verticalScrollBar()->value();
    computeTops();
    // What keeps its place: the first visible item that was on screen already.
    std::size_t anchor = 0;
    int anchorOffset = 0;
    // The anchor is the first item in view that was already built and measured; keeping its offset
    // from the top holds the content still while estimates above it turn into real heights.
    if (!target && !toTop && count > 0) {
        const std::size_t first = std::min(firstIntersecting(scroll), count - 1);
        anchor = first;
        for (std::size_t i = first; i < count && m_tops[i] < scroll + viewHeight; ++i) {
            if (m_items[i].measured && m_items[i].widget) {
                anchor = i;
                break;
            }
        }
        anchorOffset = m_tops[anchor] - scroll;
    }

    // Measuring changes the tops and so which items are in view, so this repeats up to eight times
    // and stops once nothing changes.
    for (int pass = 0; pass < 8; ++pass) {
        computeTops();
        const int content = m_tops[count];
        if (target) {
            int bottom = m_tops[*target] + m_items[*target].height;
            // For the last item, the content height is used as its bottom, so the bottom margin
            // shows too.
            if (*target + 1 == count)
                bottom = content;
            scroll = bottom - viewHeight;
        } else if (toTop) {
            scroll = 0;
        } else if (count > 0) {
            scroll = m_tops[anchor] - anchorOffset;
        }
        scroll = std::clamp(scroll, 0, std::max(0, content - viewHeight));
        bool changed = false;
        if (target && !m_items[*target].measured)
            changed |= measure(m_items[*target]);
        for (std::size_t i = firstIntersecting(std::max(0, scroll - overscan));
             i < count && m_tops[i] < scroll + viewHeight + overscan; ++i) {
            if (!m_items[i].measured)
                changed |= measure(m_items[i]);
        }
        if (!changed)
            break;
    }
    computeTops();

    QScrollBar* bar = verticalScrollBar();
    bar->setRange(0, std::max(0, m_tops[count] - viewHeight));
    bar->setPageStep(std::max(1, viewHeight));
    // This may call scrollContentsBy. m_inLayout makes that call return at once, so it does not
    // clear the pin.
    bar->setValue(scroll);
    place();
}

void LazyStackView::place()
{
    const int scroll = verticalScrollBar()->value();
    const int viewHeight = viewport()->height();
    const int overscan = viewHeight / 2;
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        Item& item = m_items[i];
        QWidget* widget = item.widget.data();
        if (!widget)
            continue;
        const int top = m_tops[i];
        // Built items far from the view, or not yet measured, are hidden but kept, so scrolling
        // back does not rebuild them.
        const bool near = item.measured && top + item.height > scroll - overscan && top < scroll + viewHeight + overscan;
        if (!near) {
            if (!widget->isHidden())
                widget->hide();
            continue;
        }
        // Positions are in viewport coordinates, so the scroll offset is subtracted from the top.
        const QRect geometry(m_margins, top - scroll, m_width, item.height);
        if (widget->geometry() != geometry)
            widget->setGeometry(geometry);
        if (widget->isHidden())
            widget->show();
    }
}

bool LazyStackView::viewportEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::LayoutRequest:
        // An item's preferred size changed: measure the built ones again (those in view at once).
        for (Item& item : m_items) {
            // Only built items are marked; unbuilt items keep their estimates.
            if (item.widget)
                item.measured = false;
        }
        relayout();
        // Returning true consumes the event, since the layout has been handled here.
        return true;
    case QEvent::Resize:
        relayout();
        break;
    default:
        break;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void LazyStackView::scrollContentsBy(int, int)
{
    if (m_inLayout)
        return;
    // The user scrolled: what is in view stays where it is from now on.
    m_pinned.reset();
    // The viewport is not scrolled by pixels; relayout places the widgets again for the new scroll
    // value.
    relayout();
}

} // namespace pindrel
