// The main() of every test program: a Qt application object (offscreen unless told otherwise, so
// no display is needed), this process as the subreaper of everything its tests start, and a check
// after every test that no child process was left running.
#include "support/ChildProcessGuard.h"

#include <QCoreApplication>
#ifdef PINDREL_TEST_GUI
#include <QApplication>
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleTest(&argc, argv);
#ifdef PINDREL_TEST_GUI
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    pindrel::test::installChildProcessGuard();
    return RUN_ALL_TESTS();
}
