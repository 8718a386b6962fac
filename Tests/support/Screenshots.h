#pragma once

// Writes what a widget shows to build/test/screenshots/<name>.png, so a reviewer can look at every
// main view without running the app. Only the GUI test programs include this header.
#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace pindrel::test {

inline QString screenshotFolder()
{
    return QStringLiteral(PINDREL_BIN_DIR "/../screenshots");
}

// Lays the widget out at the given size, lets pending events (layouts, timers at zero) run, and saves
// it. Returns the file's path, or an empty string when it could not be written.
inline QString saveScreenshot(QWidget& widget, const QString& name, QSize size = {})
{
    if (size.isValid())
        widget.resize(size);
    widget.show();
    QApplication::processEvents();
    QDir().mkpath(screenshotFolder());
    const QString path = QDir(screenshotFolder()).absoluteFilePath(name + QStringLiteral(".png"));
    return widget.grab().save(path) ? path : QString();
}

// Writes a window with a sheet (a window-modal dialog) over it, drawn where a sheet shows: centred
// near the top of the window's content, with a soft shadow. Both must be laid out (shown).
inline QString saveSheetScreenshot(QWidget& window, QWidget& sheet, const QString& name, int top = 60)
{
    QApplication::processEvents();
    QPixmap canvas = window.grab();
    const QPixmap dialog = sheet.grab();
    {
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::Antialiasing);
        const QSize size = dialog.deviceIndependentSize().toSize();
        const QRect place(QPoint((window.width() - size.width()) / 2, top), size);
        // Dim the window a little and draw a shadow, as a desktop does under a modal sheet.
        painter.fillRect(canvas.rect(), QColor(0, 0, 0, 28));
        for (int spread = 12; spread > 0; spread -= 2) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(0, 0, 0, 5));
            painter.drawRoundedRect(place.adjusted(-spread, -spread + 4, spread, spread + 4), 10 + spread, 10 + spread);
        }
        painter.drawPixmap(place.topLeft(), dialog);
        painter.setPen(QColor(0, 0, 0, 60));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(place).adjusted(-0.5, -0.5, 0.5, 0.5));
    }
    QDir().mkpath(screenshotFolder());
    const QString path = QDir(screenshotFolder()).absoluteFilePath(name + QStringLiteral(".png"));
    return canvas.save(path) ? path : QString();
}

} // namespace pindrel::test
