#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <utility>

namespace pindrel {

// Runs `work(object)` on the main thread, after what was posted before it, unless the object is gone
// by then. Safe from any thread: the application object, which outlives every model and view, carries
// the call, and the object is only looked at on the main thread.
template <class T, class F>
void postToMainThread(const QPointer<T>& object, F&& work)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [object, work = std::forward<F>(work)]() mutable {
            if (T* alive = object.data())
                work(*alive);
        },
        Qt::QueuedConnection);
}

} // namespace pindrel
