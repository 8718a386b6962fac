// The Devices page on a real model and companion controller, against the relay and account stand-ins
// over TLS: connecting, pairing with a QR code that a scanner reads back, its count-down and expiry,
// creating an API key, disconnecting, and opening the web client.

#include "app/ModelCompanionFixture.h"
#include "support/Screenshots.h"

#include "ui/DisclosureGroup.h"
#include "ui/MachinesView.h"

#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QToolButton>

using namespace pindrel;
using namespace std::chrono_literals;

namespace {

// Holds a MachinesView built on the fixture's model. The view's open-URL callback is recorded in
// m_openedPages, so the web button is checked without launching a browser.
class DevicesPage : public test::ModelCompanionFixture {
protected:
    // Looks up a child of the page by object name. A missing widget adds a non-fatal failure
    // naming it, and the function returns nullptr.
    template <class T = QWidget>
    T* find(const char* name) const
    {
        T* widget = m_page->findChild<T*>(QLatin1String(name));
        EXPECT_TRUE(widget) << name;
        return widget;
    }
    // isVisibleTo the page depends only on hiding within the page. It gives the same answer before
    // the page's own window is mapped.
    bool shown(const char* name) const { return find(name)->isVisibleTo(m_page.get()); }
    QString text(const char* name) const { return find<QLabel>(name)->text(); }
    // Runs the event loop until done() holds or 30 s pass.
    static bool waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, 30000); }

    std::unique_ptr<MachinesView> m_page;
    std::vector<QUrl> m_openedPages;
};

// What a QR scanner reads from an image.
QString scanned(const QImage& image, const QString& file)
{
    // Without zbarimg on the search path, the test fails with a setup hint. The empty string
    // returned then also fails the comparison.
    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty()) {
        ADD_FAILURE() << "zbarimg is needed (scripts/setup installs zbar-tools)";
        return {};
    }
    EXPECT_TRUE(image.save(file));
    QProcess scanner;
    // --raw prints only the decoded data and -q drops the summary, so the trimmed stdout is the
    // link alone.
    scanner.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
    EXPECT_TRUE(scanner.waitForFinished(60000));
    return QString::fromUtf8(scanner.readAllStandardOutput()).trimmed();
}

} // namespace

TEST_F(DevicesPage, ConnectPairCreateAKeyAndDisconnect)
{
    m_account->send({{"op", "approve"}, {"account", adaAnswer}, {"after", 1}});
    PindrelModel& model = makeModel();
    m_page = std::make_unique<MachinesView>(model, [this](const QUrl& url) { m_openedPages.push_back(url); });
    m_page->resize(900, 720);
    m_page->show();

    // Offline.
    EXPECT_EQ(text("companion-status"), "Companion not connected");
    EXPECT_FALSE(shown("companion-account"));
    auto* connectButton = find<QPushButton>("connect-button");
    EXPECT_TRUE(connectButton->isVisibleTo(m_page.get()));
    EXPECT_EQ(connectButton->text(), "Connect this computer");
    EXPECT_TRUE(connectButton->isEnabled());
    EXPECT_FALSE(shown("pair-android-button"));
    EXPECT_TRUE(shown("companion-hint"));
    EXPECT_FALSE(shown("pairing-row"));

    // The web button works while offline and records exactly one https URL.
    QTest::mouseClick(find<QPushButton>("open-web-button"), Qt::LeftButton);
    ASSERT_EQ(m_openedPages.size(), 1u);
    EXPECT_EQ(m_openedPages[0].scheme(), "https");

    // Connecting, then online.
    QTest::mouseClick(connectButton, Qt::LeftButton);
    // The button's text and disabled state change on the click itself, before any answer arrives.
    EXPECT_EQ(connectButton->text(), "Connecting\u2026");
    EXPECT_FALSE(connectButton->isEnabled());
    // On timeout, the status label's text is printed to show where connecting stopped.
    ASSERT_TRUE(waitFor([&] { return shown("pair-android-button"); })) << text("companion-status").toStdString();
    EXPECT_EQ(text("companion-status"), "Companion online");
    EXPECT_EQ(text("companion-account"), "@ada \u00B7 ada@example.test");
    EXPECT_TRUE(shown("disconnect-button"));
    EXPECT_FALSE(shown("connect-button"));
    EXPECT_FALSE(shown("companion-hint"));

    // Pairing: a QR code that reads back as exactly the link, and a count-down.
    QTest::mouseClick(find<QPushButton>("pair-android-button"), Qt::LeftButton);
    ASSERT_TRUE(shown("pairing-row"));
    EXPECT_TRUE(shown("pairing-valid"));
    EXPECT_FALSE(shown("pairing-expired"));
    const QString link = model.companionPairingURI();
    ASSERT_FALSE(link.isEmpty());
    // Starting pairing copies the link at once, so the clipboard record holds just that link.
    EXPECT_EQ(m_copied, QStringList{link});
    auto* qr = find<CompanionPairingQRCodeView>("pairing-qr-code");
    EXPECT_EQ(qr->size(), QSize(156, 156));
    // The widget as drawn and pairingQRImage are scanned separately. Both must encode exactly the
    // link.
    EXPECT_EQ(scanned(qr->grab().toImage(), m_dir.filePath("qr.png")), link);
    EXPECT_EQ(scanned(pairingQRImage(link), m_dir.filePath("qr-image.png")), link);
    const auto expiresAt = model.companionPairingExpiresAt()->toSystemTime();
    // The count-down shows minutes and seconds left, so 61 s before expiry reads 1:01.
    m_wallClock->set(expiresAt - 61s);
    ASSERT_TRUE(waitFor([&] { return text("pairing-countdown") == "Expires in 1:01"; })) << text("pairing-countdown").toStdString();

    // The advanced settings: the route and a new key.
    auto* advanced = find<DisclosureGroup>("companion-advanced");
    QTest::mouseClick(advanced->disclosureButton(), Qt::LeftButton);
    EXPECT_EQ(text("companion-route"), model.companionRoute());
    QTest::mouseClick(find<QPushButton>("create-api-key-button"), Qt::LeftButton);
    // Creating a key copies a second item. Only the count and the status text are checked, not the
    // key.
    ASSERT_EQ(m_copied.size(), 2);
    EXPECT_EQ(model.statusText(), "New O-Vrane API key copied \u00B7 shown once");
    test::saveScreenshot(*m_page, QStringLiteral("devices-page-connected"));

    // The pairing row turns to the expired text once the expiry is reached (the page looks every second).
    m_wallClock->set(expiresAt - 1ms);
    ASSERT_TRUE(waitFor([&] { return text("pairing-countdown") == "Expires in 0:01"; }));
    EXPECT_TRUE(shown("pairing-valid"));
    // At exactly the expiry time, the valid row gives way to the expired one.
    m_wallClock->set(expiresAt);
    ASSERT_TRUE(waitFor([&] { return shown("pairing-expired"); }));
    EXPECT_FALSE(shown("pairing-valid"));

    // Disconnecting.
    QTest::mouseClick(find<QPushButton>("disconnect-button"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return text("companion-status") == "Companion stopped"; }));
    EXPECT_TRUE(shown("connect-button"));
    EXPECT_FALSE(shown("pairing-row"));
    // Disconnecting hides pairing but keeps the account line.
    EXPECT_EQ(text("companion-account"), "@ada \u00B7 ada@example.test");
    // The page is destroyed here, before the fixture's teardown.
    m_page.reset();
}
