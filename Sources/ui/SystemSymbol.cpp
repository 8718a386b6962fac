/*
 * Turns a symbol name into an icon: the name must be in the table, an untinted symbol prefers the
 * desktop theme's icon when the entry names one the theme has, and otherwise a bundled SVG is
 * recoloured and rendered at several sizes. Bundled results are kept in a process-wide cache keyed
 * by name and colour, so each pair is rendered at most once.
 */
#include "ui/SystemSymbol.h"

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QHash>
#include <QImageReader>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QStringList>

#include <iterator>

namespace pindrel {
namespace {

struct SymbolEntry {
    // The symbol name the views pass in; it also names the bundled SVG resource.
    const char16_t* name;
    // A freedesktop icon-theme name that fits, or empty when no standard name does.
    const char16_t* themeName;
};

// Sorted by name. The bundled fallback of each is ":/icons/<name>.svg".
constexpr SymbolEntry kSymbols[] = {
    {u"app.fill", u"application-x-executable"},
    {u"arrow.clockwise", u"view-refresh"},
    {u"arrow.up", u"go-up"},
    {u"arrow.up.forward.square", u""},
    {u"arrow.up.left.and.arrow.down.right", u"view-fullscreen"},
    {u"brain", u""},
    {u"bubble.left", u""},
    {u"bubble.left.and.bubble.right", u"internet-chat"},
    {u"checklist", u""},
    {u"checkmark.circle", u""},
    {u"checkmark.circle.fill", u""},
    {u"chevron.down", u"go-down"},
    {u"desktopcomputer", u"computer"},
    {u"doc", u"text-x-generic"},
    {u"doc.on.doc", u"edit-copy"},
    {u"doc.text", u"text-x-generic"},
    {u"doc.text.magnifyingglass", u""},
    {u"ellipsis.circle", u"view-more"},
    {u"exclamationmark.circle", u"dialog-error"},
    {u"exclamationmark.triangle", u"dialog-warning"},
    {u"film", u"video-x-generic"},
    {u"folder", u"folder"},
    {u"folder.badge.plus", u"folder-new"},
    {u"gamecontroller", u"input-gaming"},
    {u"gearshape", u"preferences-system"},
    {u"key", u"dialog-password"},
    {u"magnifyingglass", u"edit-find"},
    {u"pencil", u"document-edit"},
    {u"photo", u"image-x-generic"},
    {u"pin", u""},
    {u"pin.fill", u""},
    {u"play.rectangle", u""},
    {u"plus", u"list-add"},
    {u"qrcode", u""},
    {u"sidebar.right", u""},
    {u"square.and.arrow.down", u"document-import"},
    {u"square.and.pencil", u"document-new"},
    {u"square.grid.2x2", u"view-grid"},
    {u"stop.circle", u""},
    {u"stop.fill", u"media-playback-stop"},
    {u"terminal", u"utilities-terminal"},
    {u"trash", u"edit-delete"},
    {u"waveform", u"audio-x-generic"},
    {u"xmark", u"window-close"},
    {u"xmark.circle.fill", u"edit-clear"},
};

const SymbolEntry* findSymbol(QStringView name)
{
    // Linear search over the table; an unknown name gives null.
    for (const SymbolEntry& entry : kSymbols) {
        if (name == QStringView(entry.name))
            return &entry;
    }
    return nullptr;
}

QIcon bundledSymbol(QStringView name, const QColor& tint)
{
    QFile file(QStringLiteral(":/icons/%1.svg").arg(name));
    // A missing resource gives a null icon, which systemSymbol then caches like any other result.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The bundled drawings stroke and fill with "currentColor"; give them the colour they are shown in.
    QByteArray svg = file.readAll();
    // HexRgb carries no alpha, so the SVG is drawn opaque and any transparency is applied to the
    // rendered image below.
    svg.replace("currentColor", tint.name(QColor::HexRgb).toLatin1());
    QIcon icon;
    // The same recoloured SVG is rendered at each size so the icon has a sharp pixmap for common
    // sizes; a size that fails to render is skipped, and if all fail the icon is empty.
    for (const int size : {16, 20, 24, 32, 48, 64, 96, 128}) {
        QBuffer buffer(&svg);
        QImageReader reader(&buffer, "svg");
        reader.setScaledSize(QSize(size, size));
        QImage image = reader.read();
        if (image.isNull())
            continue;
        // SVG colours are opaque; a translucent tint (the palette's secondary text) fades the drawing.
        if (tint.alpha() < 255) {
            image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
            QPainter painter(&image);
            // DestinationIn keeps the drawing's shape and scales every pixel's alpha by the tint's
            // alpha.
            painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            painter.fillRect(image.rect(), QColor(0, 0, 0, tint.alpha()));
        }
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

} // namespace

QIcon systemSymbol(QStringView name, const QColor& tint)
{
    const SymbolEntry* entry = findSymbol(name);
    if (!entry)
        return {};
    // With no tint, the application palette's text colour is used, read at each call.
    const QColor colour = tint.isValid() ? tint : QApplication::palette().color(QPalette::WindowText);
    // A tinted symbol keeps its colour, which a theme icon would not.
    if (!tint.isValid() && entry->themeName[0] != u'\0') {
        const QString themeName = QString::fromUtf16(entry->themeName);
        if (QIcon::hasThemeIcon(themeName))
            return QIcon::fromTheme(themeName);
    }
    static QHash<QString, QIcon> cache;
    // The key carries the alpha as well (HexArgb), for example "folder|#ff000000", so the same
    // colour at different opacities is cached apart.
    const QString key = name.toString() + u'|' + colour.name(QColor::HexArgb);
    if (const auto found = cache.constFind(key); found != cache.cend())
        return *found;
    const QIcon icon = bundledSymbol(name, colour);
    // Null icons are cached too, so a failed load is not retried for that name and colour.
    cache.insert(key, icon);
    return icon;
}

QStringList systemSymbolNames()
{
    QStringList names;
    // The names come out in table order, one for each entry.
    names.reserve(static_cast<qsizetype>(std::size(kSymbols)));
    for (const SymbolEntry& entry : kSymbols)
        names.append(QString::fromUtf16(entry.name));
    return names;
}

} // namespace pindrel
