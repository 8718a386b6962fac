#include "ui/LazyStackView.h"

#include <QApplication>
#include <QHash>
#include <QPointer>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <memory>

namespace pindrel {
namespace {

// Lets pending layouts (a zero timer) and size changes run.
void settle()
{
    for (int i = 0; i < 4; ++i)
        QApplication::processEvents();
}

// Items "0".."n-1" whose widgets are plain boxes of a fixed height per key; the estimate is off on
// purpose, so measurements change the positions.
class Stack {
public:
    explicit Stack(int count, int estimate = 40)
        : view(
              [this](const QString& key) {
                  ++built;
                  auto* widget = new QWidget;
                  widget->setObjectName(key);
                  widget->setFixedHeight(heights.value(key, 70));
                  return widget;
              },
              [estimate](const QString&, int) { return estimate; })
    {
        view.setSpacing(10);
        view.setMargins(20);
        view.resize(400, 300);
        for (int i = 0; i < count; ++i)
            keys.append(QString::number(i));
        view.reset(keys);
        view.show();
        settle();
    }
    QRect geometry(const QString& key) { return view.widgetFor(key) ? view.widgetFor(key)->geometry() : QRect(); }
    int viewportHeight() { return view.viewport()->height(); }

    QHash<QString, int> heights;
    QStringList keys;
    int built = 0;
    LazyStackView view;
};

TEST(LazyStackView, BuildsOnlyTheItemsNearTheScreen)
{
    Stack stack(2000);
    EXPECT_GT(stack.built, 2);
    EXPECT_LT(stack.built, 15);
    EXPECT_EQ(stack.view.verticalScrollBar()->value(), 0);
    EXPECT_EQ(stack.geometry(QStringLiteral("0")).topLeft(), QPoint(20, 20));
    EXPECT_EQ(stack.geometry(QStringLiteral("1")).top(), 20 + 70 + 10);
    EXPECT_EQ(stack.view.widgetFor(QStringLiteral("1500")), nullptr);

    stack.view.scrollToBottom(QStringLiteral("1500"));
    stack.view.layoutNow();
    EXPECT_LT(stack.built, 30);
    // The item's bottom edge is at the bottom of the visible area.
    EXPECT_EQ(stack.geometry(QStringLiteral("1500")).bottom() + 1, stack.viewportHeight());
    EXPECT_TRUE(stack.view.widgetFor(QStringLiteral("1500"))->isVisible());
}

TEST(LazyStackView, ScrollingToTheLastItemShowsTheEndOfTheContent)
{
    Stack stack(50);
    stack.view.scrollToBottom(QStringLiteral("49"));
    stack.view.layoutNow();
    QScrollBar* bar = stack.view.verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(stack.geometry(QStringLiteral("49")).bottom() + 1 + 20, stack.viewportHeight());
    stack.view.scrollToTop();
    stack.view.layoutNow();
    EXPECT_EQ(bar->value(), 0);
}

// Items measured while scrolling up replace estimates above the screen; what is on screen stays put.
TEST(LazyStackView, ContentInViewKeepsItsPlaceWhenHeightsAboveSettle)
{
    Stack stack(400);
    stack.view.scrollToBottom(QStringLiteral("300"));
    stack.view.layoutNow();
    const QRect before = stack.geometry(QStringLiteral("300"));
    stack.view.verticalScrollBar()->setValue(stack.view.verticalScrollBar()->value() - 150);
    settle();
    const QRect after = stack.geometry(QStringLiteral("300"));
    EXPECT_EQ(after.top(), before.top() + 150) << "a scroll of 150 moves the item by exactly 150";

    // A widget on screen that grows pushes only what is below it.
    QWidget* item = stack.view.widgetFor(QStringLiteral("298"));
    ASSERT_NE(item, nullptr);
    const QRect above = stack.geometry(QStringLiteral("298"));
    item->setFixedHeight(170);
    settle();
    EXPECT_EQ(stack.geometry(QStringLiteral("298")).top(), above.top());
    EXPECT_EQ(stack.geometry(QStringLiteral("298")).height(), 170);
    EXPECT_EQ(stack.geometry(QStringLiteral("299")).top(), above.top() + 170 + 10);
}

// After scrolling to an item, its bottom stays at the bottom of the visible area while it grows (a
// streamed card, a long text laid out as it comes into view), until the user scrolls.
TEST(LazyStackView, AScrolledToItemStaysAlignedUntilTheUserScrolls)
{
    Stack stack(30);
    stack.view.scrollToBottom(QStringLiteral("29"));
    stack.view.layoutNow();
    QWidget* last = stack.view.widgetFor(QStringLiteral("29"));
    ASSERT_NE(last, nullptr);
    last->setFixedHeight(200);
    settle();
    QScrollBar* bar = stack.view.verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(stack.geometry(QStringLiteral("29")).bottom() + 1 + 20, stack.viewportHeight());

    bar->setValue(bar->value() - 100);
    settle();
    const int top = stack.geometry(QStringLiteral("29")).top();
    last->setFixedHeight(260);
    settle();
    EXPECT_EQ(stack.geometry(QStringLiteral("29")).top(), top) << "after a scroll of the user's, it grows downwards";
    EXPECT_LT(bar->value(), bar->maximum());
}

TEST(LazyStackView, KeysThatStayKeepTheirWidgets)
{
    Stack stack(5);
    QPointer<QWidget> kept = stack.view.widgetFor(QStringLiteral("1"));
    QPointer<QWidget> dropped = stack.view.widgetFor(QStringLiteral("2"));
    ASSERT_TRUE(kept && dropped);
    stack.view.setKeys({QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("3"), QStringLiteral("4"), QStringLiteral("5")});
    settle();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(stack.view.widgetFor(QStringLiteral("1")), kept.data());
    EXPECT_TRUE(dropped.isNull());
    EXPECT_EQ(stack.geometry(QStringLiteral("3")).top(), stack.geometry(QStringLiteral("1")).bottom() + 1 + 10);

    stack.view.reset({QStringLiteral("1")});
    settle();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(kept.isNull()) << "a reset builds everything anew";
}

} // namespace
} // namespace pindrel
