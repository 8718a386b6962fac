/*
 * Builds a centred column of a symbol image, a bold heading and a muted subtitle. The symbol is
 * drawn as a pixmap in the palette's secondary colour. It is drawn again whenever the palette
 * changes, so it follows a theme switch. Title, subtitle and symbol name are fixed when the page
 * is made.
 */
#include "ui/FeaturePlaceholder.h"

#include "ui/SystemSymbol.h"
#include "ui/ViewStyle.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace pindrel {

namespace {

// Side length of the symbol in logical pixels; the pixmap is scaled by the device pixel ratio.
constexpr int kSymbolSize = 52;

} // namespace

FeaturePlaceholder::FeaturePlaceholder(const QString& title, const QString& subtitle, const QString& symbol, QWidget* parent)
    : QWidget(parent)
    , m_title(title)
    , m_subtitle(subtitle)
    , m_symbol(symbol)
{
    setObjectName(QStringLiteral("feature-placeholder"));

    m_symbolLabel = new QLabel(this);
    m_symbolLabel->setObjectName(QStringLiteral("feature-placeholder-symbol"));
    m_symbolLabel->setAlignment(Qt::AlignCenter);
    // The symbol name is the only accessible text the image has.
    m_symbolLabel->setAccessibleName(symbol);

    auto* heading = new QLabel(title, this);
    heading->setObjectName(QStringLiteral("feature-placeholder-title"));
    heading->setTextFormat(Qt::PlainText);
    heading->setAlignment(Qt::AlignCenter);
    heading->setWordWrap(true);
    heading->setFont(ViewStyle::font(TextRole::title2, QFont::Bold));

    auto* description = new QLabel(subtitle, this);
    description->setObjectName(QStringLiteral("feature-placeholder-subtitle"));
    description->setTextFormat(Qt::PlainText);
    description->setAlignment(Qt::AlignCenter);
    description->setWordWrap(true);
    // The subtitle's WindowText colour is set to the secondary colour of its own palette.
    QPalette palette = description->palette();
    palette.setColor(QPalette::WindowText, ViewStyle::secondary(palette));
    description->setPalette(palette);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(0);
    // Equal stretches above and below keep the group centred vertically.
    layout->addStretch(1);
    layout->addWidget(m_symbolLabel);
    layout->addSpacing(14);
    layout->addWidget(heading);
    layout->addSpacing(6);
    layout->addWidget(description);
    layout->addStretch(1);

    // Called here once, because no palette change comes before the first paint.
    updateSymbol();
}

void FeaturePlaceholder::changeEvent(QEvent* event)
{
    // The symbol's colour comes from the palette, so a new palette needs a new pixmap.
    if (event->type() == QEvent::PaletteChange)
        updateSymbol();
    QWidget::changeEvent(event);
}

void FeaturePlaceholder::updateSymbol()
{
    const QIcon icon = systemSymbol(m_symbol, ViewStyle::secondary(palette()));
    // The pixmap is requested at the widget's device pixel ratio, so it stays sharp on
    // high-density screens.
    m_symbolLabel->setPixmap(icon.pixmap(QSize(kSymbolSize, kSymbolSize), devicePixelRatioF()));
}

} // namespace pindrel
