// The real program, ended as soon as its main window is first on screen: what the start-up
// benchmark times as a whole process.
#include "ui/MainWindow.h"
#include "ui/PindrelMacApp.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    return pindrel::PindrelMacApp::run(argc, argv, [](pindrel::PindrelMacApp& app) {
        QObject::connect(&app.mainWindow(), &pindrel::MainWindow::firstPainted, [] {
            std::fflush(nullptr);
            ::_exit(0);
        });
    });
}
