#include "ui/PindrelMacApp.h"

#include "platform/Subprocess.h"
#include "platform/SupportFolder.h"
#include "ui/LocalAppScheme.h"
#include "ui/MainWindow.h"
#include "ui/SettingsWindow.h"
#include "ui/WebEngineGraphics.h"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QMimeData>
#include <QTimer>

#include <cstdio>

namespace pindrel {

PindrelMacApp::PindrelMacApp(PindrelModel::Options options, QObject* parent)
    : QObject(parent)
    , m_model(std::make_unique<PindrelModel>(std::move(options)))
    , m_mainWindow(std::make_unique<MainWindow>(*m_model))
{
    connect(m_mainWindow.get(), &MainWindow::settingsRequested, this, &PindrelMacApp::showSettings);
}

PindrelMacApp::~PindrelMacApp()
{
    // The windows go before the model they show.
    m_settingsWindow.reset();
    m_mainWindow.reset();
}

void PindrelMacApp::show()
{
    m_mainWindow->show();
}

void PindrelMacApp::showSettings()
{
    if (!m_settingsWindow)
        m_settingsWindow = std::make_unique<SettingsWindow>(*m_model);
    m_settingsWindow->show();
    m_settingsWindow->raise();
    m_settingsWindow->activateWindow();
}

void PindrelMacApp::copySecretToClipboard(const QString& text)
{
    auto* data = new QMimeData;
    data->setText(text);
    // Clipboard managers keep entries with this hint out of their history.
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    QGuiApplication::clipboard()->setMimeData(data);
}

int PindrelMacApp::run(int argc, char** argv, const std::function<void(PindrelMacApp&)>& started)
{
    ignoreSigpipe();
    WebEngineGraphics::defer();
    LocalAppScheme::registerScheme();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pindrel"));
    QApplication::setOrganizationName(QStringLiteral("Pindrel"));

    // A data folder that cannot be named as text would have everything kept in a different folder.
    if (const auto folder = defaultSupportFolder(); !folder) {
        std::fprintf(stderr, "pindrel: %s\n", qPrintable(folder.error().text));
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Pindrel"), folder.error().text, QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return 1;
    }

    PindrelModel::Options options;
    options.companionControllerFactory = makeCompanionController;
    options.copySecret = copySecretToClipboard;
    PindrelMacApp app(std::move(options));
    if (started)
        started(app);
    // The web views' OpenGL context is made once the window is on screen, not before.
    connect(&app.mainWindow(), &MainWindow::firstPainted, &app,
            [] { QTimer::singleShot(0, [] { WebEngineGraphics::prepare(); }); });
    app.show();
    return application.exec();
}

} // namespace pindrel
