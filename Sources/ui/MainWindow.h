#pragma once

#include <QMainWindow>

namespace pindrel {

// The main window ("main"): titled "Pindrel", 1180 by 760 by default.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
};

} // namespace pindrel
