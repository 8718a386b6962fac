/*
 * Builds a centred placeholder page as one vertical column: stretch, symbol, heading, wrapped
 * description, a hidden row of actions, stretch. addAction later finds that row by its object name
 * and fills it, so the constructor must name it "unavailable-actions" before any action is added.
 */
#include "ui/UnavailableContentView.h"

#include "ui/SystemSymbol.h"
#include "ui/ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace pindrel {

UnavailableContentView::UnavailableContentView(const QString& title, const QString& symbol, const QString& description,
                                               QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("unavailable-content"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(8);
    // The stretches above and below share the spare height equally, which keeps the whole block
    // vertically centred.
    column->addStretch(1);

    auto* image = new QLabel(this);
    image->setObjectName(QStringLiteral("unavailable-symbol"));
    image->setProperty("symbol", symbol);
    // The symbol is drawn in the secondary colour flattened onto the window colour, at 44 by 44.
    image->setPixmap(systemSymbol(symbol, ViewStyle::solid(ViewStyle::secondary(palette()), palette())).pixmap(44, 44));
    image->setAlignment(Qt::AlignCenter);
    column->addWidget(image);
    column->addSpacing(4);

    auto* heading = new QLabel(title, this);
    heading->setObjectName(QStringLiteral("unavailable-title"));
    heading->setTextFormat(Qt::PlainText);
    heading->setAlignment(Qt::AlignCenter);
    heading->setFont(ViewStyle::font(TextRole::title2, QFont::Bold));
    column->addWidget(heading);

    auto* text = new QLabel(description, this);
    text->setObjectName(QStringLiteral("unavailable-description"));
    text->setTextFormat(Qt::PlainText);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    ViewStyle::apply(*text, TextRole::body);
    ViewStyle::makeSecondary(*text);
    column->addWidget(text);

    auto* actions = new QWidget(this);
    actions->setObjectName(QStringLiteral("unavailable-actions"));
    auto* row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 8, 0, 0);
    row->addStretch(1);
    // Two stretches with nothing between them; addAction puts each button just before the last
    // one, so the buttons stay centred and appear in the order they were added.
    row->addStretch(1);
    // Hidden until the first action, so a page without actions leaves no empty gap under the
    // description.
    actions->hide();
    column->addWidget(actions);
    column->addStretch(1);
}

QPushButton* UnavailableContentView::addAction(const QString& title, bool prominent)
{
    auto* actions = findChild<QWidget*>(QStringLiteral("unavailable-actions"));
    auto* row = static_cast<QHBoxLayout*>(actions->layout());
    auto* button = new QPushButton(title, actions);
    if (prominent) {
        QPalette colours = button->palette();
        colours.setColor(QPalette::Button, colours.color(QPalette::Highlight));
        colours.setColor(QPalette::ButtonText, colours.color(QPalette::HighlightedText));
        button->setPalette(colours);
        button->setDefault(true);
    }
    row->insertWidget(row->count() - 1, button);
    actions->show();
    return button;
}

} // namespace pindrel
