// For comparison: an empty Widgets window of the same size in a program that links nothing else,
// ended at its first paint the same way.
#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <unistd.h>

namespace {

class FirstExposure : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed())
            QTimer::singleShot(0, [] { ::_exit(0); });
        return false;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Pindrel"));
    window.resize(1180, 760);
    FirstExposure watcher;
    window.winId();
    window.windowHandle()->installEventFilter(&watcher);
    window.show();
    return application.exec();
}
