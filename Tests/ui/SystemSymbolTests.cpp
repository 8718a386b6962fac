#include "ui/SystemSymbol.h"

#include <QIcon>
#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

namespace pindrel {
namespace {

// With no desktop icon theme (a fresh machine, the offscreen test platform), every symbol must still
// draw from the bundled set, in the colour asked for.
TEST(SystemSymbol, EveryNameDrawsWithoutAnIconTheme)
{
    QIcon::setThemeName(QStringLiteral("no-such-theme"));
    const QStringList names = systemSymbolNames();
    ASSERT_GE(names.size(), 30);
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const QIcon icon = systemSymbol(name, QColor(Qt::red));
        ASSERT_FALSE(icon.isNull());
        const QImage image = icon.pixmap(48, 48).toImage();
        ASSERT_FALSE(image.isNull());
        int tinted = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.alpha() > 128) {
                    EXPECT_GT(pixel.red(), 200);
                    EXPECT_LT(pixel.green(), 60);
                    ++tinted;
                }
            }
        }
        EXPECT_GT(tinted, 20) << "the drawing is empty";
    }
}

// Secondary text colours are translucent; a symbol drawn in one is as faint as the text beside it.
TEST(SystemSymbol, TranslucentTintFadesTheDrawing)
{
    QIcon::setThemeName(QStringLiteral("no-such-theme"));
    const QImage image = systemSymbol(u"checklist", QColor(0, 0, 0, 128)).pixmap(48, 48).toImage();
    int strongest = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            strongest = qMax(strongest, image.pixelColor(x, y).alpha());
    }
    EXPECT_GT(strongest, 100);
    EXPECT_LE(strongest, 130);
}

TEST(SystemSymbol, UnknownNameIsNull)
{
    EXPECT_TRUE(systemSymbol(u"no.such.symbol").isNull());
}

} // namespace
} // namespace pindrel
