#pragma once

// Writes what a widget shows to build/test/screenshots/<name>.png, so a reviewer can look at every
// main view without running the app. Only the GUI test programs include this header.
#include <QApplication>
#include <QDir>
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

} // namespace pindrel::test
