#pragma once

// A main window on a model whose harness turns run for real (a scripted harness through the real
// runner and sandbox helper), by default with a dozen chats a user could have.
#include "app/ModelRunSupport.h"
#include "support/SampleChats.h"
#include "ui/ContentView.h"
#include "ui/MainWindow.h"

#include <QApplication>
#include <QTest>

#include <memory>

namespace pindrel::test {

class WindowFixture : public ModelRunFixture {
protected:
    void TearDown() override
    {
        window.reset();
        model.reset();
        ModelRunFixture::TearDown();
    }

    // Builds the model (on the sample chats unless told otherwise) and shows its main window, active.
    void openWindow(bool withSampleChats = true)
    {
        if (withSampleChats) {
            ASSERT_TRUE(writeSampleState(support(), Timestamp::fromSystemTime(clock.now())));
        }
        model = makeRunModel();
        window = std::make_unique<MainWindow>(*model);
        window->show();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    // The named widget (or action) of the window, its sheets included; fails the test when absent.
    template <typename T = QWidget>
    T* find(const QString& name) const
    {
        T* found = window->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << "no " << name.toStdString();
        return found;
    }

    ContentView& content() const { return *window->content(); }

    // Presses keys in the window (or in the widget that has its focus).
    void press(QKeyCombination keys)
    {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
        QTest::keyClick(target, keys.key(), keys.keyboardModifiers());
        QApplication::processEvents();
    }

    std::unique_ptr<PindrelModel> model;
    std::unique_ptr<MainWindow> window;
};

} // namespace pindrel::test
