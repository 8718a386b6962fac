#include "ui/MainWindow.h"

namespace pindrel {

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
{
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Pindrel"));
    resize(1180, 760);
}

} // namespace pindrel
