#pragma once

// A model whose workspace holds published apps, for the library and preview tests.
#include "app/ModelTestSupport.h"
#include "support/FolderFixture.h"

#include <QApplication>
#include <QDirIterator>
#include <QTest>

#include <memory>

namespace pindrel::test {

class AppsFixture : public ModelFixture {
protected:
    void TearDown() override
    {
        // Views go before the model they show.
        views.clear();
        model.reset();
        ModelFixture::TearDown();
    }

    QString appsFolder() const { return support() + QStringLiteral("/workspace/apps"); }
    QString appFolder(const QString& id) const { return appsFolder() + QLatin1Char('/') + id; }

    // Writes an app whose page is titled with its id; `changedAt` (seconds after 2020) becomes the
    // modification time of everything in it, so the catalog lists newer apps first.
    void writeApp(const QString& id, long changedAt, bool runnable = true)
    {
        const QString folder = appFolder(id);
        if (runnable) {
            writeFile(folder + QStringLiteral("/index.html"),
                      QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>%1</title></head>"
                                     "<body><h1 id=\"heading\">%1</h1></body></html>")
                          .arg(id.toHtmlEscaped())
                          .toUtf8());
        } else {
            writeFile(folder + QStringLiteral("/README.md"), "not built yet");
        }
        setAppTime(id, changedAt);
    }

    void setAppTime(const QString& id, long changedAt)
    {
        QDirIterator items(appFolder(id), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (items.hasNext())
            setModified(items.next(), changedAt);
        setModified(appFolder(id), changedAt);
    }

    // Builds the model (which scans the apps folder at start).
    void startModel() { model = makeModel(); }

    // Rescans the apps folder as "Refresh" does and waits for the result to reach the model.
    void rescan()
    {
        const int revision = model->workspaceRevision();
        model->refreshWorkspaceApps();
        model->waitForAppPublication();
        ASSERT_TRUE(QTest::qWaitFor([&] { return model->workspaceRevision() > revision; }, 30000));
    }

    // Keeps a view alive until the model goes, and shows it.
    template <typename View>
    View& show(std::unique_ptr<View> view, QSize size = QSize(1000, 640))
    {
        View& shown = *view;
        shown.resize(size);
        shown.show();
        QApplication::processEvents();
        views.push_back(std::move(view));
        return shown;
    }

    std::unique_ptr<PindrelModel> model;
    std::vector<std::unique_ptr<QWidget>> views;
};

} // namespace pindrel::test
