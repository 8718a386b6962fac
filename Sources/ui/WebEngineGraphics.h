#pragma once

namespace pindrel::WebEngineGraphics {

// Qt WebEngine draws through an OpenGL context that it shares with the rest of the GUI, and by
// default creates it while the QApplication is being built: that loads the GL driver and costs more
// than the whole main window does before its first paint.
//
// defer(), called before the QApplication exists, sets the shared context up without creating it,
// so start-up does not wait for the driver. prepare() then creates it; call it before the first web
// view (or anything else drawing with OpenGL) is made. It is idempotent and cheap after the first
// call. The program calls it once its main window is on screen.
void defer();
void prepare();

// Whether defer() holds a context that prepare() has not tried to create yet.
bool isDeferred();

} // namespace pindrel::WebEngineGraphics
