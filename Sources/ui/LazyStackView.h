#pragma once

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QHash>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace pindrel {

// A vertically scrolling stack of widgets that are made only when they come into view, for lists too
// long to build whole (a chat of thousands of messages). Each item has a key; its widget is made by the
// factory the first time the item nears the visible area, gets the full content width and the height
// it asks for at that width, and is kept (with its own state) while its key stays. Items never built
// count with an estimated height.
//
// Positions follow from heights, so nothing is measured that is not near the screen. When heights
// settle (an estimate replaced by a measurement, a widget that grows), the first visible item that was
// already on screen keeps its place, so the content in view does not jump. Scrolling to an item brings
// its bottom edge to the bottom of the visible area, and keeps it there while heights settle, until the
// user scrolls.
class LazyStackView : public QAbstractScrollArea {
    Q_OBJECT
public:
    // Makes the widget of an item (its parent is set by the view).
    using Factory = std::function<QWidget*(const QString& key)>;
    // The expected height of an item at a content width, for items not built yet.
    using Estimate = std::function<int(const QString& key, int width)>;

    LazyStackView(Factory factory, Estimate estimate, QWidget* parent = nullptr);
    ~LazyStackView() override;

    // The items in order. Widgets of keys that stay are kept (and re-measured); those of keys that go are
    // deleted; new keys are built when they come into view. The scroll position stays.
    void setKeys(const QStringList& keys);
    // Replaces every item, drops every widget and shows the top.
    void reset(const QStringList& keys);
    const QStringList& keys() const { return m_keys; }
    // The widget of an item that has been built, or null.
    QWidget* widgetFor(const QString& key) const;

    // Brings the item's bottom edge to the bottom of the visible area (for the last item, the end of
    // the content), without animation. An unknown key is ignored.
    void scrollToBottom(const QString& key);
    void scrollToTop();

    // Lays out now whatever is pending (it also happens on its own, once per turn of the event loop).
    void layoutNow();

    // Space between items and around the whole stack.
    void setSpacing(int spacing);
    void setMargins(int margins);

protected:
    bool viewportEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void timerEvent(QTimerEvent* event) override;

private:
    struct Item {
        QString key;
        QPointer<QWidget> widget;
        int height = -1;       // the last measurement or estimate; -1: not known at this width
        bool measured = false; // height measured from the built widget at the current width
    };

    void scheduleLayout();
    void relayout();
    int itemHeight(Item& item);
    bool measure(Item& item);
    void computeTops();
    void place();
    std::size_t firstIntersecting(int y) const;
    void drop(Item& item);

    Factory m_factory;
    Estimate m_estimate;
    QStringList m_keys;
    std::vector<Item> m_items;
    QHash<QString, std::size_t> m_index;
    std::vector<int> m_tops; // each item's top in content coordinates, then the content height
    int m_width = -1;
    int m_spacing = 14;
    int m_margins = 20;
    std::optional<QString> m_bottomTarget;
    // The item whose bottom the last scroll request aligned with the bottom of the visible area. It
    // stays aligned while heights settle (an item laid out lazily, a card that grows) until the user
    // scrolls.
    std::optional<QString> m_pinned;
    bool m_toTop = false;
    // A zero timer runs the pending layout once the events at hand are handled (no wake-up of the
    // event loop, however often a layout is asked for).
    QBasicTimer m_layoutTimer;
    bool m_inLayout = false;
};

} // namespace pindrel
