#include "platform/Subprocess.h"
#include "ui/MainWindow.h"

#include <QApplication>

int main(int argc, char** argv)
{
    pindrel::ignoreSigpipe();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pindrel"));
    QApplication::setOrganizationName(QStringLiteral("Pindrel"));

    pindrel::MainWindow window;
    window.show();
    return app.exec();
}
