#include "ui/WebEngineGraphics.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QSurfaceFormat>

// The shared context that QtGui hands to every context created with Qt::AA_ShareOpenGLContexts,
// and that Qt WebEngine uses. QtGui exports these two for exactly this (Qt WebEngine declares them
// the same way).
QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);
Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();
QT_END_NAMESPACE

namespace pindrel::WebEngineGraphics {

namespace {

QOpenGLContext* deferredContext = nullptr;
// prepare() tries once: without OpenGL the context stays invalid, as it would have at start.
bool prepared = false;

void deleteDeferredContext()
{
    if (qt_gl_global_share_context() == deferredContext)
        qt_gl_set_global_share_context(nullptr);
    delete deferredContext;
    deferredContext = nullptr;
}

} // namespace

void defer()
{
    if (QCoreApplication::instance() || qt_gl_global_share_context())
        return;
    // Both QtGui and Qt WebEngine create the shared context at start only when none is set yet.
    deferredContext = new QOpenGLContext;
    qt_gl_set_global_share_context(deferredContext);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qAddPostRoutine(deleteDeferredContext);
}

void prepare()
{
    if (!deferredContext || prepared)
        return;
    prepared = true;
    // Made before any screen existed: it takes the primary one now.
    deferredContext->setScreen(QGuiApplication::primaryScreen());
    deferredContext->setFormat(QSurfaceFormat::defaultFormat());
    deferredContext->create();
}

bool isDeferred()
{
    return deferredContext && !prepared;
}

} // namespace pindrel::WebEngineGraphics
