// Revealing files in the file manager over D-Bus (a bus and a file manager of the test's own), and
// opening files with the desktop's default application only when that cannot run them.
#include "support/FolderFixture.h"

#include "platform/Subprocess.h"
#include "ui/DesktopFiles.h"

#include <QDBusConnection>
#include <QDesktopServices>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace pindrel::test {
namespace {

// The file manager's side of the freedesktop "ShowItems" call: records what it was asked to show.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // Every URI from each ShowItems call is appended to this list. A test that clears it between
    // cases sees only the latest reveal. An empty list means nothing has been shown yet, and the
    // waits poll for that.
    QStringList shown;
    // Overwritten on each call. The reveal test expects the startup id the app sends to be an
    // empty string.
    QString startupID;

public Q_SLOTS:
    // With ExportAllSlots this public slot becomes the D-Bus method ShowItems. Its QStringList and
    // QString parameters map to an array of strings and a string, so a caller's arguments must
    // match that signature.
    void ShowItems(const QStringList& uris, const QString& startupId)
    {
        shown += uris;
        startupID = startupId;
    }
};

// Stands in for the desktop's default application: records the URLs it was asked to open.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    // QDesktopServices appends here, in call order, each file URL it is asked to open, because
    // SetUp makes this object the handler for the file scheme. An empty list means nothing was
    // opened.
    QList<QUrl> urls;

public Q_SLOTS:
    // Qt invokes the handler by name, so this slot's name must match the "open" string passed to
    // setUrlHandler.
    void open(const QUrl& url) { urls.append(url); }
};

// Each test gets its own temporary folder and its own dbus-daemon. The file manager's name is
// owned on that bus only when a test calls startFileManager.
class DesktopFilesTest : public testing::Test {
protected:
    // The URL handler is installed before the bus starts. Any open during a test then lands in
    // opened instead of reaching a real application.
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
        startBus();
    }

    // The file handler is unset first because opened is destroyed with the fixture. The named
    // connections are dropped before the daemon is stopped.
    void TearDown() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QDBusConnection::disconnectFromBus(QStringLiteral("file-manager"));
        QDBusConnection::disconnectFromBus(QStringLiteral("app"));
        // m_bus stays null if spawning the daemon failed, so there may be nothing to stop.
        if (m_bus) {
            // Sending SIGTERM and then waiting reaps the daemon before the temporary folder
            // holding its socket is removed.
            m_bus->sendSignal(SIGTERM);
            m_bus->wait();
        }
    }

    // Joins the folder and the name with one slash and does not normalise the result. For example,
    // path("apps/my game/") keeps its trailing slash.
    QString path(const char* name) const { return m_folder.path() + QLatin1Char('/') + QLatin1String(name); }

    // A message bus of the test's own, with no services to start on demand.
    void startBus()
    {
        // %1 becomes the socket path inside the test folder. The policy lets any connection own
        // any name and send to any destination, so the fake file manager can claim the
        // FileManager1 name.
        writeFile(path("bus.conf"), QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                                        .arg(path("bus"))
                                        .toUtf8());
        SubprocessSpec spec;
        spec.executable = "dbus-daemon";
        spec.arguments = {"--nofork", "--print-address", "--config-file=" + path("bus.conf").toStdString()};
        spec.captureStderr = false;
        // On failure, the spawn result's error message becomes the assertion's text.
        auto bus = Subprocess::spawn(spec);
        ASSERT_TRUE(bus.has_value()) << bus.error().message().toStdString();
        m_bus = std::move(*bus);
        // With --print-address the daemon writes its address as one line on stdout. Reading a byte
        // at a time up to the newline consumes only that line. A closed pipe or a failed read ends
        // the loop with whatever was read.
        QByteArray address;
        char c;
        while (!address.endsWith('\n') && ::read(m_bus->stdoutFd(), &c, 1) == 1)
            address.append(c);
        // trimmed() drops the newline. An empty address means the daemon printed nothing before
        // its stdout closed, and the test fails here.
        m_address = QString::fromUtf8(address.trimmed());
        ASSERT_FALSE(m_address.isEmpty());
    }

    // Qt hands back the open connection when the name "app" is already in use. Naming it lets
    // TearDown disconnect it.
    QDBusConnection appBus() { return QDBusConnection::connectToBus(m_address, QStringLiteral("app")); }

    // Puts the fake file manager on the bus.
    void startFileManager()
    {
        // This is a connection separate from appBus, so the reveal call travels through the daemon
        // from one connection to the other.
        QDBusConnection connection = QDBusConnection::connectToBus(m_address, QStringLiteral("file-manager"));
        ASSERT_TRUE(connection.isConnected());
        // The object is exported before the service name is claimed. The name therefore appears
        // only once something at the path can answer.
        ASSERT_TRUE(connection.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager,
                                              QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(connection.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    }

    FakeFileManager fileManager;
    OpenedUrls opened;

private:
    // Destroyed after TearDown has stopped the daemon. The socket and config files go with the
    // folder.
    QTemporaryDir m_folder;
    std::unique_ptr<Subprocess> m_bus;
    QString m_address;
};

TEST_F(DesktopFilesTest, RevealsThroughTheFileManager)
{
    startFileManager();
    writeFile(path("apps/my game/index.html"), "<html></html>");
    // The path has a trailing slash and a space. The expectation shows the slash dropped and the
    // space encoded as %20.
    DesktopFiles::revealInFileManager(path("apps/my game/"), appBus());
    // The call reaches the fake file manager asynchronously. qWaitFor runs the event loop for up
    // to 30 s so ShowItems can be dispatched.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fileManager.shown.isEmpty(); }, 30000));
    EXPECT_EQ(fileManager.shown, QStringList{QStringLiteral("file://") + path("apps/my%20game")});
    EXPECT_EQ(fileManager.startupID, QString());
    // When the file manager answers, nothing falls back to the default application.
    EXPECT_TRUE(opened.urls.isEmpty());
}

TEST_F(DesktopFilesTest, WithoutAFileManagerOpensTheFolderAround)
{
    writeFile(path("apps/game/index.html"), "<html></html>");
    // A bus where no file manager answers.
    DesktopFiles::revealInFileManager(path("apps/game"), appBus());
    // With no owner of the FileManager1 name, the fallback opens the parent folder: apps/game
    // gives apps. It arrives asynchronously, hence the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.urls.isEmpty(); }, 30000));
    EXPECT_EQ(opened.urls, QList<QUrl>{QUrl::fromLocalFile(path("apps"))});

    // No bus at all.
    opened.urls.clear();
    // The socket at this address does not exist, so the connection is not connected. The fallback
    // opens the folder around index.html, apps/game. The check right after the call, with no wait,
    // shows this happens before the call returns.
    DesktopFiles::revealInFileManager(path("apps/game/index.html"),
                                      QDBusConnection::connectToBus(QStringLiteral("unix:path=") + path("no-bus"),
                                                                    QStringLiteral("nowhere")));
    EXPECT_EQ(opened.urls, QList<QUrl>{QUrl::fromLocalFile(path("apps/game"))});
    // Removes the failed named connection so later tests do not get it back from connectToBus.
    QDBusConnection::disconnectFromBus(QStringLiteral("nowhere"));
}

TEST_F(DesktopFilesTest, OpensOnlyWhatCannotRun)
{
    startFileManager();
    writeFile(path("assets/notes.txt"), "notes");
    writeFile(path("assets/picture.png"), "not really a picture");
    writeFile(path("assets/run.sh"), "#!/bin/sh\necho hi\n");
    // The 0755 mode sets the executable bits that make run.sh count as runnable.
    ASSERT_EQ(::chmod(QFile::encodeName(path("assets/run.sh")).constData(), 0755), 0);
    writeFile(path("assets/launcher.desktop"), "[Desktop Entry]\nType=Application\nExec=sh\n");
    // The upper-case copy checks that the .desktop suffix is matched regardless of case.
    writeFile(path("assets/LAUNCHER.DESKTOP"), "[Desktop Entry]\nType=Application\nExec=sh\n");
    // Without the suffix, only the file's content marks it as a launcher.
    writeFile(path("assets/unnamed"), "[Desktop Entry]\nType=Application\nName=x\nExec=sh\n");
    // harmless.txt is a link to run.sh, and its .txt name must not let it open. notes-link.txt
    // links to notes.txt and still opens.
    makeLink(path("assets/run.sh"), path("assets/harmless.txt"));
    makeLink(path("assets/notes.txt"), path("assets/notes-link.txt"));
    const struct {
        const char* name;
        bool opens;
    } cases[] = {
        {"assets/notes.txt", true},
        {"assets/picture.png", true},
        {"assets/notes-link.txt", true},
        {"assets/run.sh", false},         // executable
        {"assets/launcher.desktop", false}, // a desktop launcher by name
        {"assets/LAUNCHER.DESKTOP", false},
        {"assets/unnamed", false},          // a desktop launcher by content
        {"assets/harmless.txt", false},     // a link to an executable
    };
    QDBusConnection bus = appBus();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both recorders are cleared for each case, so every expectation sees only this case's
        // calls.
        opened.urls.clear();
        fileManager.shown.clear();
        // The query and the open must agree. The open's return value says whether the file went to
        // the default application.
        EXPECT_EQ(DesktopFiles::mayOpenWithDefaultApplication(path(c.name)), c.opens);
        EXPECT_EQ(DesktopFiles::openWithDefaultApplication(path(c.name), bus), c.opens);
        if (c.opens) {
            // An openable file is handed over before the call returns, so no wait is needed.
            EXPECT_EQ(opened.urls, QList<QUrl>{QUrl::fromLocalFile(path(c.name))});
        } else {
            // Revealed instead, never opened.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !fileManager.shown.isEmpty(); }, 30000));
            // A refused file is revealed as a fully encoded URL of the file itself, not of its
            // folder.
            EXPECT_EQ(fileManager.shown, QStringList{QUrl::fromLocalFile(path(c.name)).toString(QUrl::FullyEncoded)});
            EXPECT_TRUE(opened.urls.isEmpty());
        }
    }
}

} // namespace
} // namespace pindrel::test

#include "DesktopFilesTests.moc"
