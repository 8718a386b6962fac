#pragma once

// A main window on a model whose harness turns run for real (a scripted harness through the real
// runner and sandbox helper), by default with a dozen chats a user could have.
#include "app/ModelRunSupport.h"
#include "harness/HarnessCatalog.h"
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
        // A catalog refresh may still be discovering: it ends before the children are counted.
        if (model) {
            EXPECT_TRUE(waitUntil([&] { return !model->isRefreshingAIModels(); }));
        }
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
        PindrelModel::Options options = runOptions();
        options.catalog = catalog ? catalog : quietCatalog();
        model = std::make_unique<PindrelModel>(options);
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

    // A catalog that finds no harness and no Ollama server, so a refresh (the model picker starts one
    // when it first opens) starts no process.
    static std::shared_ptr<HarnessCatalog> quietCatalog()
    {
        HarnessCatalog::Options options;
        options.executablePath = [](HarnessKind) { return std::optional<QString>(); };
        options.ollamaTagsURL = QUrl(QStringLiteral("http://127.0.0.1:9/api/tags"));
        return std::make_shared<HarnessCatalog>(options);
    }

    // The model catalog of the window's model; null: quietCatalog().
    std::shared_ptr<HarnessCatalog> catalog;
    std::unique_ptr<PindrelModel> model;
    std::unique_ptr<MainWindow> window;
};

} // namespace pindrel::test
