// The handheld's sections of the settings form, on the real host controller and gateway (on
// 127.0.0.1) with the handheld stand-in: pairing requests and prompts waiting for the user, paired
// handhelds, the gateway's switch and address, the memory-stick exchange, the emulator's "Open
// PPSSPP", and the desktop's file dialog the controller's choosers become.
#include "psp/PSPHandheld.h"
#include "psp/PSPTransportIdentity.h"
#include "support/PSPHostFixture.h"
#include "support/Screenshots.h"

#include "ui/DisclosureGroup.h"
#include "ui/PSPHostSettingsView.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

using namespace pindrel;
using namespace pindrel::test;

namespace {

// Fixture for the handheld settings section. Each test calls show() to build the controller, a
// host window and the view inside it, then drives the view with real mouse and key events and
// reads its labels by object name. m_view is owned by m_window through Qt parenting, so it is
// valid only while the window exists.
class PSPSettingsSection : public PSPHostFixture {
protected:
    void SetUp() override
    {
        PSPHostFixture::SetUp();
        // Wrapped so that a fatal failure while loading the identity stops SetUp before any test
        // body runs.
        ASSERT_NO_FATAL_FAILURE(useSharedIdentity());
    }
    // The order of teardown matters. The handheld goes first, since it talks to the controller's
    // gateway. The window goes next, because it deletes the view, and the view refers to the
    // controller, which goes last.
    void TearDown() override
    {
        m_handheld.reset();
        m_window.reset();
        m_controller.reset();
    }

    // The section on a configured controller, in a window of the settings window's width.
    void show(PSPCompanionController::Options options)
    {
        // Replaces any earlier controller. show() is meant to be called once per test, before any
        // helper that reads m_view.
        m_controller = configured(std::move(options));
        m_window = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(m_window.get());
        column->setContentsMargins(20, 20, 20, 20);
        // Parented to the window, which deletes the view, so m_view is never deleted directly.
        m_view = new PSPHostSettingsView(*m_controller, m_window.get());
        column->addWidget(m_view);
        // The stretch keeps the section at its natural height at the top of the column.
        column->addStretch(1);
        m_window->resize(620, 900);
        m_window->show();
        // Clicks go to widget centres, so the window must be exposed and laid out before anything
        // is clicked.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    }
    void show() { show(options()); }

    // Looks up a descendant of the view by exact object name. A miss is recorded with EXPECT and
    // returns null, because gtest's ASSERT cannot be used in a function that returns a value.
    template <typename T = QWidget>
    T* part(const char* name) const
    {
        T* found = m_view->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << "no " << name;
        return found;
    }
    // Only blocks whose own hidden flag is clear are counted, so notices or devices that have been
    // withdrawn but not yet deleted drop out.
    QList<QWidget*> blocks(const char* name) const
    {
        QList<QWidget*> shown;
        for (QWidget* block : m_view->findChildren<QWidget*>(QString::fromLatin1(name))) {
            if (!block->isHidden())
                shown.append(block);
        }
        return shown;
    }
    // Shown on screen: the widget and every parent up to the section.
    bool visible(QWidget* widget) const { return widget && widget->isVisibleTo(m_view); }
    // The ASSERTs here return only from click(), not from the calling test. processEvents lets
    // queued handlers run before the caller checks the result.
    static void click(QWidget* widget)
    {
        ASSERT_NE(widget, nullptr);
        ASSERT_TRUE(widget->isEnabled());
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
        QApplication::processEvents();
    }
    void openAdvanced()
    {
        // The disclosure button toggles the group, so it is clicked only when the group is
        // collapsed; calling this twice leaves the group open.
        auto* advanced = part<DisclosureGroup>("psp-advanced");
        if (!advanced->isExpanded())
            click(advanced->disclosureButton());
        ASSERT_TRUE(advanced->isExpanded());
        // Lays the opened group out before its controls are clicked.
        QApplication::processEvents();
        // Activating the layout gives the newly shown controls real geometry, because clicks land
        // at their centres.
        m_window->layout()->activate();
    }
    // Types an address into "Companion IPv4" and switches the gateway on with the switch.
    void switchOn(const QString& host)
    {
        openAdvanced();
        auto* field = part<QLineEdit>("psp-gateway-host");
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, host);
        ASSERT_EQ(m_controller->host(), host);
        auto* gateway = part<QCheckBox>("psp-gateway-enabled");
        // click() requires an enabled widget, and a switch inside a collapsed group would not be
        // visible, so visibility is asserted first.
        ASSERT_TRUE(gateway->isVisible());
        click(gateway);
    }

    // The notice block of the notice whose id starts with `prefix`, once it is shown.
    QWidget* noticeBlock(const QString& prefix)
    {
        QWidget* found = nullptr;
        // Pumps events until a visible notice's noticeID property starts with `prefix`. If several
        // match, the last one in findChildren order is taken. If pumpUntil gives up, this returns
        // null.
        pumpUntil([&] {
            for (QWidget* block : blocks("psp-notice")) {
                if (block->property("noticeID").toString().startsWith(prefix))
                    found = block;
            }
            return found != nullptr;
        });
        EXPECT_NE(found, nullptr) << "no notice " << prefix.toStdString();
        return found;
    }
    static QString text(QWidget* block, const char* name)
    {
        auto* label = block ? block->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
        return label ? label->text() : QString("<none>");
    }

    std::unique_ptr<PSPCompanionController> m_controller;
    std::unique_ptr<QWidget> m_window;
    PSPHostSettingsView* m_view = nullptr;
    std::unique_ptr<PSPHandheld> m_handheld;
};

TEST_F(PSPSettingsSection, ShowsWhatWaitsForTheUserAsPlainTextAndPassesDecisionsOn)
{
    ASSERT_NO_FATAL_FAILURE(show());
    // Nothing waits and nothing is paired: only "Advanced", collapsed.
    EXPECT_FALSE(visible(part("psp-notices")));
    EXPECT_FALSE(visible(part("psp-devices")));
    EXPECT_FALSE(part<DisclosureGroup>("psp-advanced")->isExpanded());
    EXPECT_FALSE(visible(part("psp-open-ppsspp")));

    switchOn("127.0.0.1");
    ASSERT_TRUE(m_controller->enabled());
    // The status names the address followed by the port the gateway chose, so only its start is
    // compared.
    ASSERT_TRUE(pumpUntil([&] { return part<QLabel>("psp-status")->text().startsWith("Ready · 127.0.0.1:"); }));
    m_handheld = std::make_unique<PSPHandheld>(QString("https://127.0.0.1:%1").arg(m_controller->port()),
                                               m_controller->certificatePath());
    ASSERT_TRUE(m_handheld->isRunning());

    // A pairing: the code the handheld shows is the code in its own label; the host approves it.
    const QString secret = "secret-of-the-handheld-0001";
    // pairStart answers 202 while the host has not yet decided. Its reply carries the pairing id
    // and the code that the notice must show.
    const QJsonObject started = m_handheld->send({{"op", "pairStart"}, {"name", "Lounge PSP"}, {"secret", secret}});
    ASSERT_EQ(started["status"].toInt(), 202);
    QWidget* pairing = noticeBlock("pair:");
    ASSERT_NE(pairing, nullptr);
    EXPECT_EQ(text(pairing, "psp-notice-title"), "Pair Lounge PSP");
    EXPECT_EQ(text(pairing, "psp-notice-code"), started["json"]["code"].toString());
    EXPECT_EQ(text(pairing, "psp-notice-detail"), "Compare this code with the PSP, then approve. Expires in two minutes.");
    click(pairing->findChild<QPushButton*>("psp-notice-approve"));
    // The confirmation is sent with the same secret as pairStart, after the host approved. Once it
    // succeeds, the notice is gone and one device row is shown.
    const QJsonObject paired = m_handheld->send({{"op", "pairConfirm"}, {"id", started["json"]["id"]}, {"secret", secret}, {"wait", true}});
    ASSERT_EQ(paired["status"].toInt(), 200);
    ASSERT_TRUE(pumpUntil([&] { return blocks("psp-notice").isEmpty() && blocks("psp-device").size() == 1; }));
    EXPECT_EQ(text(blocks("psp-device").first(), "psp-device-name"), "Lounge PSP");

    // A prompt of the paired handheld, and a second handheld whose name pretends to carry a code.
    const QJsonObject conversation = m_handheld->request(
        "POST", "/psp/v1/conversations", QJsonObject{{"routeId", localRoute}, {"requestId", "conversation-request-01"}, {"label", "Snake"}});
    ASSERT_EQ(conversation["status"].toInt(), 201) << QJsonDocument(conversation).toJson().toStdString();
    // The prompt carries HTML tags, '&' and '<', so a label that rendered rich text would show
    // something other than this string.
    const QString prompt = "<b>make</b> a snake game & keep the score < 100";
    const QJsonObject waiting = m_handheld->request("POST", "/psp/v1/conversations/" + conversation["json"]["id"].toString() + "/messages",
                                                    QJsonObject{{"text", prompt}, {"requestId", "prompt-request-0001"}});
    ASSERT_EQ(waiting["status"].toInt(), 202);
    PSPHandheld other(QString("https://127.0.0.1:%1").arg(m_controller->port()), m_controller->certificatePath());
    // The second name contains markup and a six-digit string. The title must show it literally,
    // while the code label comes only from the server's reply.
    const QJsonObject second = other.send({{"op", "pairStart"}, {"name", "<i>Den</i> PSP · 111111"}, {"secret", "secret-of-the-other-0002"}});
    ASSERT_EQ(second["status"].toInt(), 202);

    QWidget* run = noticeBlock("run:");
    QWidget* otherPairing = noticeBlock("pair:");
    ASSERT_TRUE(run && otherPairing);
    EXPECT_EQ(text(run, "psp-notice-title"), "Run PSP prompt");
    EXPECT_EQ(text(run, "psp-notice-detail"), prompt);
    // Run notices have no code label; only pairing notices do.
    EXPECT_EQ(run->findChild<QLabel*>("psp-notice-code"), nullptr);
    EXPECT_EQ(text(otherPairing, "psp-notice-title"), "Pair <i>Den</i> PSP · 111111");
    EXPECT_EQ(text(otherPairing, "psp-notice-code"), second["json"]["code"].toString());
    // Every label in the section, not just notice labels, must use plain-text format.
    for (QLabel* label : m_view->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    openAdvanced();
    saveScreenshot(*m_window, "psp-settings-section");

    // Declining the prompt ends its run as denied; declining the pairing drops it; revoking
    // withdraws the paired handheld.
    click(run->findChild<QPushButton*>("psp-notice-decline"));
    // Following the run from cursor 0 reports the state the host's decline gave it.
    const QJsonObject denied = m_handheld->send({{"op", "follow"}, {"runId", waiting["json"]["id"]}, {"cursor", 0}});
    EXPECT_EQ(denied["state"], "denied");
    // The second pairing is looked up again here, because the earlier pointer's block may have
    // been rebuilt by the notices that changed since.
    click(noticeBlock("pair:")->findChild<QPushButton*>("psp-notice-decline"));
    ASSERT_TRUE(pumpUntil([&] { return blocks("psp-notice").isEmpty(); }));
    click(blocks("psp-device").first()->findChild<QPushButton*>("psp-device-revoke"));
    ASSERT_TRUE(pumpUntil([&] { return blocks("psp-device").isEmpty(); }));
    EXPECT_FALSE(visible(part("psp-devices")));
    // Once revoked, the handheld's authenticated requests are refused with 401.
    EXPECT_EQ(m_handheld->request("GET", "/psp/v1/conversations")["status"].toInt(), 401);
}

TEST_F(PSPSettingsSection, TheAddressIsEditedOnlyWhileTheGatewayIsOff)
{
    ASSERT_NO_FATAL_FAILURE(show());
    openAdvanced();
    auto* field = part<QLineEdit>("psp-gateway-host");
    auto* gateway = part<QCheckBox>("psp-gateway-enabled");
    auto* exportFiles = part<QPushButton>("psp-export-trust");
    EXPECT_TRUE(field->isEnabled());
    // Exporting the trust files needs a running gateway, so it is disabled while the switch is
    // off.
    EXPECT_FALSE(exportFiles->isEnabled());
    EXPECT_FALSE(gateway->isChecked());

    // Not a private address: the switch shows off again, the reason shows in the status row.
    switchOn("8.8.8.8");
    EXPECT_FALSE(m_controller->enabled());
    EXPECT_FALSE(gateway->isChecked());
    // The status row shows the controller's invalid-address message word for word, and the field
    // stays editable so the address can be corrected.
    EXPECT_EQ(part<QLabel>("psp-status")->text(), PSPGatewayError::invalidAddress().message());
    EXPECT_TRUE(field->isEnabled());

    switchOn("127.0.0.1");
    EXPECT_TRUE(gateway->isChecked());
    // While the gateway runs, the address is locked and the export is offered.
    EXPECT_FALSE(field->isEnabled());
    EXPECT_TRUE(exportFiles->isEnabled());

    // A second click on the switch turns the gateway off again, which unlocks the field and
    // disables the export.
    click(gateway);
    EXPECT_FALSE(m_controller->enabled());
    EXPECT_TRUE(field->isEnabled());
    EXPECT_FALSE(exportFiles->isEnabled());
}

TEST_F(PSPSettingsSection, AMemoryStickRequestIsSentOnlyOnARouteTheUserChose)
{
    QTemporaryDir stick;
    ASSERT_TRUE(stick.isValid());
    const QString folder = stick.filePath("PSP/GAME/PINDREL");
    // A request file in the folder layout the controller reads, with markup in the prompt to check
    // that the preview shows it literally.
    writeFile(folder + "/usb-request.json",
              QJsonDocument(QJsonObject{{"version", 1}, {"requestId", "0123456789abcdef0123456789abcdef"}, {"deviceModel", "PSP Go"},
                                        {"prompt", "make a <snake> game"}})
                  .toJson(QJsonDocument::Compact));
    ASSERT_NO_FATAL_FAILURE(show());
    // The folder chooser is replaced by a presenter that returns the temporary folder at once, so
    // no dialog opens.
    m_controller->setPanelPresenter([folder](const PSPOpenPanel&) { return std::optional<QString>(folder); });
    EXPECT_FALSE(visible(part("psp-usb-request")));
    EXPECT_EQ(part<QLabel>("psp-usb-status")->text(), PSPCompanionController::initialUSBStatus);

    click(part("psp-usb-choose-folder"));
    ASSERT_TRUE(visible(part("psp-usb-request")));
    EXPECT_TRUE(part<QLabel>("psp-usb-preview")->text().contains("make a <snake> game"));
    auto* routes = part<QComboBox>("psp-usb-route");
    ASSERT_EQ(m_controller->usbRoutes().size(), 1);
    // Index 0 is a placeholder. With one route the combo holds two items, and nothing is
    // preselected.
    ASSERT_EQ(routes->count(), 2);
    EXPECT_EQ(routes->itemText(0), "Choose route explicitly");
    EXPECT_EQ(routes->itemText(1), m_controller->usbRoutes().first().title);
    EXPECT_EQ(routes->currentIndex(), 0);
    EXPECT_FALSE(part<QPushButton>("psp-usb-send")->isEnabled()) << "one route is still not chosen for the user";

    // Chosen as a user does: the pop-up menu opened and its entry clicked.
    routes->showPopup();
    QAbstractItemView* menu = routes->view();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu->window()));
    // Clicks the centre of row 1 in the opened pop-up, which sets the controller's selected route.
    QTest::mouseClick(menu->viewport(), Qt::LeftButton, {}, menu->visualRect(menu->model()->index(1, 0)).center());
    QApplication::processEvents();
    EXPECT_EQ(m_controller->selectedUSBRoute(), m_controller->usbRoutes().first().id);
    EXPECT_TRUE(part<QPushButton>("psp-usb-send")->isEnabled());

    // A route that is no longer offered: not listed, still chosen until the user picks again.
    m_controller->setSelectedUSBRoute("codex/gone");
    // An unknown route ID leaves the combo with no current item instead of adding an entry for it.
    EXPECT_EQ(routes->currentIndex(), -1);
    EXPECT_EQ(routes->count(), 2);
    m_controller->setSelectedUSBRoute(m_controller->usbRoutes().first().id);

    click(part("psp-usb-send"));
    // Sending only queues the request. It still appears as a run notice that must be approved,
    // like a handheld's prompt.
    EXPECT_TRUE(part<QLabel>("psp-usb-status")->text().endsWith("… queued. Approve its prompt below before AI runs."))
        << part<QLabel>("psp-usb-status")->text().toStdString();
    QWidget* notice = noticeBlock("run:");
    EXPECT_TRUE(text(notice, "psp-notice-detail").contains("make a <snake> game"));

    // A failed read empties the preview, and the request's rows go.
    writeFile(folder + "/usb-request.json", "{");
    click(part("psp-usb-read-request"));
    EXPECT_FALSE(visible(part("psp-usb-request")));
    // The status leaves its initial text to report the failed read.
    EXPECT_NE(part<QLabel>("psp-usb-status")->text(), PSPCompanionController::initialUSBStatus);
}

TEST_F(PSPSettingsSection, OpenPPSSPPIsOfferedOnceTheEmulatorIsSetUp)
{
    QTemporaryDir tools;
    ASSERT_TRUE(tools.isValid());
    // The fake emulator is linked into the tools folder under the program name that the controller
    // looks for there.
    ASSERT_TRUE(QFile::link(fixturePath("psp/fake-ppsspp"), tools.filePath("PPSSPPSDL")));
    // A 64-byte file, 4 header bytes plus 60 filler bytes, placed where the controller expects the
    // game under its resource folder.
    writeFile(tools.filePath("resources/PSP/PINDREL/EBOOT.PBP"), QByteArray("\0PBP", 4) + QByteArray(60, 'x'));
    auto options = this->options();
    options.resourceFolders = {tools.filePath("resources")};
    options.emulator = {{tools.path()}, tools.filePath("home"), tools.filePath("home/.config")};
    options.launchArguments = QStringList{"pindrel"};
    ASSERT_NO_FATAL_FAILURE(show(options));
    EXPECT_FALSE(visible(part("psp-open-ppsspp")));

    // Setting up shows Open PPSSPP and also starts the emulator, whose client then asks to pair.
    click(part("psp-setup-ppsspp"));
    EXPECT_TRUE(visible(part("psp-open-ppsspp")));
    ASSERT_TRUE(pumpUntil([&] { return part<QLabel>("psp-status")->text() == "PPSSPP opened. Approve the matching code below."; }))
        << part<QLabel>("psp-status")->text().toStdString();
    // The emulated client asks to pair.
    QWidget* pairing = noticeBlock("pair:");
    ASSERT_NE(pairing, nullptr);
    EXPECT_TRUE(text(pairing, "psp-notice-title").startsWith("Pair PPSSPP <emulator> & co"));
    // The fake emulator writes its log as it boots; the test waits until the boot line appears.
    ASSERT_TRUE(pumpUntil([&] { return readFile(tools.filePath("ppsspp.log")).contains("--- booted"); }));
}

TEST(PSPFileDialog, OpensWhereTheControllerAsksWithItsTexts)
{
    QTemporaryDir media;
    ASSERT_TRUE(media.isValid());
    ASSERT_TRUE(QDir().mkpath(media.filePath("STICK/PSP")));
    PSPOpenPanel panel;
    panel.message = "Choose your connected PSP's Memory Stick or internal storage.";
    panel.buttonTitle = "Install";
    panel.startFolder = media.path();

    // Runs once accepting and once cancelling the same panel. SCOPED_TRACE labels failures with
    // the pass.
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "chosen" : "cancelled");
        bool seen = false;
        // presentFileDialog blocks in the dialog's modal loop. This zero-delay timer fires inside
        // that loop, finds the dialog as the active modal widget, and closes it. The ASSERT inside
        // returns only from this lambda.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            seen = true;
            EXPECT_EQ(dialog->windowTitle(), panel.message);
            // Paths are compared canonically, so symbolic links in the temporary folder's path do
            // not make equal folders differ.
            EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(media.path()).canonicalPath());
            EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Install");
            EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
            EXPECT_TRUE(dialog->testOption(QFileDialog::ReadOnly)) << "no new folders on the stick";
            if (accept) {
                dialog->selectFile(media.filePath("STICK"));
                // As the accept button does.
                static_cast<QDialog*>(dialog)->accept();
            } else {
                dialog->reject();
            }
        });
        // Returns the chosen folder on accept and nothing on reject.
        const auto chosen = PSPHostSettingsView::presentFileDialog(panel);
        EXPECT_TRUE(seen);
        if (accept) {
            ASSERT_TRUE(chosen.has_value());
            EXPECT_EQ(QDir(*chosen).canonicalPath(), QDir(media.filePath("STICK")).canonicalPath());
        } else {
            EXPECT_FALSE(chosen.has_value());
        }
    }
}

} // namespace
