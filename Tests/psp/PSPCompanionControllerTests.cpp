// The PSP host controller without a running gateway: what configure() restores from the user's
// settings, what it does before it is configured, and the memory-stick prompt flow from a folder laid
// out as a stick to an answer written back, with the run on the real runner and sandbox.
#include "psp/PSPStateFile.h"
#include "support/PSPHostFixture.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

using namespace pindrel;
using test::PSPHostFixture;
using test::readFile;
using test::writeFile;

namespace {

// 32 hex digits. The preview and the queued status show only its first eight, here 01234567.
const QString requestID = "0123456789abcdef0123456789abcdef";
// End of the usb status after a successful submit. The text before it is "Request " and eight
// characters of the notice's id.
const QString queuedSuffix = "… queued. Approve its prompt below before AI runs.";
// End of the usb status once the stick holds a final answer, after the state word such as
// completed or denied.
const QString ejectSuffix = ". Safely eject the USB drive and view the reply on PSP.";

// Adds a temporary folder laid out as a memory stick, with PSP/GAME/PINDREL created in SetUp.
// Helpers write the handheld's request and read back the answer file and the state file. withStick
// gives a controller whose chooser records each panel and answers with a fixed folder.
class PSPHostController : public PSPHostFixture {
protected:
    void SetUp() override
    {
        PSPHostFixture::SetUp();
        // A fatal failure in SetUp ends SetUp, and googletest then skips the test body.
        ASSERT_TRUE(m_stick.isValid());
        m_usbFolder = m_stick.filePath("PSP/GAME/PINDREL");
        ASSERT_TRUE(QDir().mkpath(m_usbFolder));
    }

    // Writes compact JSON with version 1. The defaults give the shared requestID; tests pass
    // another id to act as the handheld replacing its request.
    void writeRequest(const QString& id = requestID, const QString& prompt = "make a snake game", const QString& model = "PSP Go")
    {
        writeFile(m_usbFolder + "/usb-request.json",
                  QJsonDocument(QJsonObject{{"version", 1}, {"requestId", id}, {"deviceModel", model}, {"prompt", prompt}})
                      .toJson(QJsonDocument::Compact));
    }
    // A missing or invalid file gives an empty object, so field checks then fail on empty values
    // instead of crashing.
    QJsonObject response() const { return QJsonDocument::fromJson(readFile(m_usbFolder + "/usb-response.json")).object(); }

    // A controller whose file chooser picks `folder` (the stick's PINDREL folder unless told).
    std::unique_ptr<PSPCompanionController> withStick(std::optional<QString> folder = std::nullopt)
    {
        auto controller = configured();
        const QString chosen = folder.value_or(m_usbFolder);
        // Each panel is appended to m_panels so tests can check the chooser's message and flags.
        // The folder is captured by value.
        controller->setPanelPresenter([this, chosen](const PSPOpenPanel& panel) -> std::optional<QString> {
            m_panels.append(panel);
            return chosen;
        });
        return controller;
    }

    PSPState stateOnDisk() const
    {
        // A missing or undecodable state file reads as a default-constructed PSPState.
        return PSPStateFile::decode(readFile(m_support + "/psp/state.json")).value_or(PSPState{});
    }

    // The notice of the one memory-stick prompt, once the service has reported it.
    QString promptNotice(PSPCompanionController& controller)
    {
        // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns
        // a value. On a timeout, value(0) gives an empty id.
        EXPECT_TRUE(pumpUntil([&] { return controller.notices().size() == 1; }));
        return controller.notices().value(0).id;
    }

    QTemporaryDir m_stick;
    QString m_usbFolder;
    QList<PSPOpenPanel> m_panels;
};

} // namespace

TEST_F(PSPHostController, TheSavedPortAndAddressAreRestored)
{
    struct Case {
        const char* name;
        QVariantMap saved;
        QStringList lan;
        QString host;
        uint16_t port;
    };
    const QStringList lan = {"10.0.0.5", "192.168.1.20"};
    const Case cases[] = {
        {"nothing saved", {}, lan, "10.0.0.5", 8765},
        {"port 80", {{"pindrel.psp.port", 80}}, lan, "10.0.0.5", 8765},
        {"port 1024", {{"pindrel.psp.port", 1024}}, lan, "10.0.0.5", 8765},
        {"port 70000", {{"pindrel.psp.port", 70000}}, lan, "10.0.0.5", 8765},
        {"port 0", {{"pindrel.psp.port", 0}}, lan, "10.0.0.5", 8765},
        {"port 1025", {{"pindrel.psp.port", 1025}}, lan, "10.0.0.5", 1025},
        {"port 65535", {{"pindrel.psp.port", 65535}}, lan, "10.0.0.5", 65535},
        {"the loopback address, LAN addresses present", {{"pindrel.psp.host", "127.0.0.1"}}, lan, "127.0.0.1", 8765},
        // A LAN address this computer still has is used again, even when it is not the first.
        {"a LAN address still present", {{"pindrel.psp.host", "192.168.1.20"}}, lan, "192.168.1.20", 8765},
        {"a LAN address that is gone", {{"pindrel.psp.host", "192.168.7.7"}}, lan, "10.0.0.5", 8765},
        {"no LAN address at all", {{"pindrel.psp.host", "192.168.1.20"}}, {}, "127.0.0.1", 8765},
    };
    for (const Case& c : cases) {
        QFile::remove(m_settingsPath);
        saveSettings(c.saved);
        const QByteArray settingsBefore = settingsFile();
        auto options = this->options();
        // The row's address list is copied into the lambda, so configure() sees exactly this row's
        // addresses.
        options.lanAddresses = [lan = c.lan] { return lan; };
        auto controller = configured(options);
        EXPECT_EQ(controller->host(), c.host) << c.name;
        EXPECT_EQ(controller->port(), c.port) << c.name;
        EXPECT_FALSE(controller->enabled()) << c.name;
        EXPECT_EQ(controller->status(), "Disabled") << c.name;
        EXPECT_EQ(settingsFile(), settingsBefore) << c.name << ": restoring writes nothing";
    }
}

// The enabled switch stays saved as on, but the gateway does not start. The status names the
// missing address, and host() reports the address offered instead.
TEST_F(PSPHostController, AGatewayLeftOnForAnAddressThatIsGoneStaysOffAndSaysWhy)
{
    saveSettings({{"pindrel.psp.host", "192.168.7.7"}, {"pindrel.psp.port", 8770}, {"pindrel.psp.enabled", true}});
    const QByteArray settingsBefore = settingsFile();
    auto controller = configured();
    EXPECT_FALSE(controller->enabled());
    EXPECT_EQ(controller->status(), "The PSP gateway stayed off: 192.168.7.7 is no longer an address of this computer. "
                                    "Check the address under Advanced, then switch the gateway on.");
    EXPECT_EQ(controller->host(), "192.168.1.20") << "the address offered for the next switch-on";
    EXPECT_EQ(settingsFile(), settingsBefore) << "the switch stays saved for the next start";
}

// Before configure(), decide, revoke and setEnabled(true) have no effect: the controller stays off
// with the unavailable status and no settings file appears. After the first configure, a second
// call with other folders is ignored: its folder is never created and the certificate stays under
// the first support folder.
TEST_F(PSPHostController, BeforeConfigureNothingRunsAndASecondConfigureChangesNothing)
{
    PSPCompanionController controller(options());
    controller.decide("pair:anything", true);
    controller.revoke("device");
    controller.setEnabled(true);
    EXPECT_FALSE(controller.enabled());
    EXPECT_EQ(controller.status(), "Companion runtime unavailable");
    controller.setEnabled(false); // already off: nothing is written
    EXPECT_FALSE(QFile::exists(m_settingsPath));
    EXPECT_FALSE(controller.isConfigured());
    EXPECT_EQ(controller.certificatePath(), QString());

    controller.configure(m_support, m_workspace);
    // Waits until the first configure has produced routes, so the second call comes after its work
    // is visible.
    ASSERT_TRUE(pumpUntil([&] { return !controller.usbRoutes().isEmpty(); }));
    const QString other = m_folder.filePath("other");
    controller.configure(other, other + "/workspace");
    EXPECT_TRUE(QFile::exists(m_support + "/psp/state.json"));
    EXPECT_FALSE(QFile::exists(other));
    EXPECT_TRUE(controller.certificatePath().startsWith(m_support + "/psp/tls/"));
    EXPECT_EQ(controller.usbRoutes(), (QList<PSPUSBRoute>{{localRoute, "Ollama · qwen3:4b-tool"}}));
}

TEST_F(PSPHostController, AStickPromptIsQueuedOnTheChosenRouteAndItsAnswerWrittenBack)
{
    writeRequest();
    auto controller = withStick();
    // The chooser asks for an existing folder only. The chosen folder is read at once, giving a
    // preview of the model, eight characters of the id and the prompt.
    controller->chooseUSBFolder();
    ASSERT_EQ(m_panels.size(), 1);
    EXPECT_EQ(m_panels[0].message, "Select the PINDREL folder on your mounted PSP Memory Stick/PSP Go internal storage.");
    EXPECT_TRUE(m_panels[0].chooseFolders);
    EXPECT_FALSE(m_panels[0].canCreateFolders);
    EXPECT_EQ(controller->usbPreview(), "PSP Go · 01234567… · make a snake game");
    EXPECT_EQ(controller->usbStatus(), "Review the prompt and select its exact AI route.");

    // Offered routes are never chosen for the user.
    ASSERT_EQ(controller->usbRoutes().size(), 1);
    // With a route offered but none selected, the submit is refused and state.json gets no run.
    controller->submitUSB();
    EXPECT_EQ(controller->usbStatus(), "Read a request and explicitly select an available AI model.");
    EXPECT_TRUE(stateOnDisk().runs.isEmpty());

    controller->setSelectedUSBRoute(localRoute);
    controller->submitUSB();
    const QString queued = controller->usbStatus();
    ASSERT_TRUE(queued.startsWith("Request ") && queued.endsWith(queuedSuffix)) << queued.toStdString();
    // The stick gets a waiting_approval answer as soon as the run is queued, before anyone
    // approves it.
    EXPECT_EQ(response()["state"], "waiting_approval") << "answered on the stick before any approval";
    EXPECT_EQ(response()["requestId"], requestID);

    // Submitting the same request again keeps the status and leaves one run in the state file.
    controller->submitUSB();
    EXPECT_EQ(controller->usbStatus(), queued) << "the same request gives the same run";
    EXPECT_EQ(stateOnDisk().runs.size(), 1);

    const QString notice = promptNotice(*controller);
    // Skipping the first four characters of the notice id gives the eight characters the status
    // shows, tying the status to the notice.
    EXPECT_EQ("Request " + notice.mid(4, 8) + queuedSuffix, queued);
    // Approving runs the prompt. pumpUntil then waits until the answer is on the stick and the
    // status reads completed, after which no notice is left.
    controller->decide(notice, true);
    ASSERT_TRUE(pumpUntil([&] { return controller->usbStatus() == "completed" + ejectSuffix; })) << controller->usbStatus().toStdString();
    EXPECT_EQ(response(), (QJsonObject{{"version", 1}, {"requestId", requestID}, {"state", "completed"}, {"text", "Local answer"}}));
    EXPECT_TRUE(controller->notices().isEmpty());
}

TEST_F(PSPHostController, ADeclinedStickPromptAnswersDenied)
{
    writeRequest();
    auto controller = withStick();
    controller->chooseUSBFolder();
    controller->setSelectedUSBRoute(localRoute);
    controller->submitUSB();
    // Declining writes a denied answer to the stick instead of running the prompt.
    controller->decide(promptNotice(*controller), false);
    ASSERT_TRUE(pumpUntil([&] { return controller->usbStatus() == "denied" + ejectSuffix; })) << controller->usbStatus().toStdString();
    EXPECT_EQ(response()["state"], "denied");
}

TEST_F(PSPHostController, ARequestChangedOnTheStickIsNeitherSubmittedNorAnswered)
{
    writeRequest();
    auto controller = withStick();
    controller->chooseUSBFolder();
    controller->setSelectedUSBRoute(localRoute);

    // The handheld wrote a new request after this one was read.
    writeRequest("ffffffffffffffffffffffffffffffff");
    // The request on the stick no longer matches the one read, so the submit stops before anything
    // is queued or written.
    controller->submitUSB();
    EXPECT_EQ(controller->usbStatus(), "The USB request changed. Read it again before submitting.");
    EXPECT_TRUE(stateOnDisk().runs.isEmpty());
    EXPECT_FALSE(QFile::exists(m_usbFolder + "/usb-response.json"));

    // Read again and submitted; then replaced once more before the run ends: the stick keeps the
    // answer it had, never this run's answer over the newer request.
    controller->readUSBRequest();
    // After readUSBRequest picks up the new request, the submit goes through. Its waiting answer
    // is kept in `waiting` to compare later.
    controller->submitUSB();
    ASSERT_EQ(response()["state"], "waiting_approval");
    const QByteArray waiting = readFile(m_usbFolder + "/usb-response.json");
    writeRequest("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee");
    const QString statusBefore = controller->usbStatus();
    controller->decide(promptNotice(*controller), true);
    ASSERT_TRUE(pumpUntil([&] {
        const PSPState state = stateOnDisk();
        return !state.runs.isEmpty() && state.runs.begin()->state == "completed";
    }));
    ASSERT_TRUE(pumpUntil([&] { return controller->notices().isEmpty(); }));
    // The run has completed, but the request on the stick is now a different one. The sync must
    // leave the answer file byte-for-byte as it was and leave the status unchanged.
    controller->syncUSBResponse();
    EXPECT_EQ(readFile(m_usbFolder + "/usb-response.json"), waiting);
    EXPECT_EQ(controller->usbStatus(), statusBefore);
}

// A response file holding another requestId is never overwritten, and the status asks the user to
// review it on the handheld. The prompt is still queued, so state.json holds one run.
TEST_F(PSPHostController, AnAnswerOwnedByAnotherRequestIsNotReplaced)
{
    writeRequest();
    const QByteArray other = R"({"version":1,"requestId":"ffffffffffffffffffffffffffffffff","state":"completed","text":"an older answer"})";
    writeFile(m_usbFolder + "/usb-response.json", other);
    auto controller = withStick();
    controller->chooseUSBFolder();
    controller->setSelectedUSBRoute(localRoute);
    controller->submitUSB();
    EXPECT_EQ(controller->usbStatus(), "Another request owns usb-response.json. Review it on the PSP before continuing.");
    EXPECT_EQ(readFile(m_usbFolder + "/usb-response.json"), other);
    EXPECT_EQ(stateOnDisk().runs.size(), 1) << "the prompt itself is queued";
}

TEST_F(PSPHostController, AStickEjectedMidFlowShowsTheReadErrorAndTheAnswerArrivesOnceItIsBack)
{
    writeRequest();
    auto controller = withStick();
    controller->chooseUSBFolder();
    controller->setSelectedUSBRoute(localRoute);
    controller->submitUSB();
    const QString notice = promptNotice(*controller);

    // Ejected: the mount point is empty.
    const QString mounted = m_stick.filePath("PSP");
    const QString away = m_folder.filePath("unmounted-PSP");
    // Ejecting is simulated by renaming the stick's PSP folder away, and mounting by renaming it
    // back.
    ASSERT_TRUE(QDir().rename(mounted, away));
    controller->decide(notice, true);
    // Expected wording: "Could not read", the quoted folder path, then the system's text for a
    // missing file or folder.
    const QString gone = "Could not read \"" + m_usbFolder + "\": No such file or directory";
    ASSERT_TRUE(pumpUntil([&] { return controller->usbStatus() == gone; })) << controller->usbStatus().toStdString();
    ASSERT_TRUE(pumpUntil([&] { return controller->notices().isEmpty(); }));
    // The run still completes while the stick is away; only writing its answer fails.
    ASSERT_TRUE(pumpUntil([&] {
        const PSPState state = stateOnDisk();
        return !state.runs.isEmpty() && state.runs.begin()->state == "completed";
    }));

    // Mounted again: the sync writes the final answer.
    ASSERT_TRUE(QDir().rename(away, mounted));
    // Once the folder is back, syncUSBResponse writes the run's final answer and sets the status
    // to completed.
    controller->syncUSBResponse();
    EXPECT_EQ(controller->usbStatus(), "completed" + ejectSuffix);
    EXPECT_EQ(response()["text"], "Local answer");
}

// Choosing PSP/GAME instead of PINDREL is refused and keeps the preview, but the request read
// earlier is dropped, so a later submit is refused. Choosing the right folder reads the request
// again. Removing the request file and reading again clears the preview, while the selected route
// stays.
TEST_F(PSPHostController, AFailedFolderChoiceKeepsThePreviewAndAFailedReadClearsIt)
{
    writeRequest();
    auto controller = withStick();
    controller->chooseUSBFolder();
    const QString preview = controller->usbPreview();
    ASSERT_FALSE(preview.isEmpty());

    // The GAME folder instead of PINDREL.
    controller->setPanelPresenter([this](const PSPOpenPanel&) { return std::optional<QString>(m_stick.filePath("PSP/GAME")); });
    controller->chooseUSBFolder();
    EXPECT_EQ(controller->usbStatus(), "Choose a real, non-symlink PSP/GAME/PINDREL directory.");
    EXPECT_EQ(controller->usbPreview(), preview);
    controller->setSelectedUSBRoute(localRoute);
    controller->submitUSB();
    EXPECT_EQ(controller->usbStatus(), "Read a request and explicitly select an available AI model.") << "the request was cleared";
    controller->readUSBRequest(); // no folder: nothing happens
    EXPECT_EQ(controller->usbPreview(), preview);

    // A cancelled chooser changes nothing.
    controller->setPanelPresenter([](const PSPOpenPanel&) { return std::optional<QString>(); });
    controller->chooseUSBFolder();
    EXPECT_EQ(controller->usbStatus(), "Read a request and explicitly select an available AI model.");

    controller->setPanelPresenter([this](const PSPOpenPanel&) { return std::optional<QString>(m_usbFolder); });
    controller->chooseUSBFolder();
    EXPECT_EQ(controller->usbPreview(), preview);
    QFile::remove(m_usbFolder + "/usb-request.json");
    controller->readUSBRequest();
    EXPECT_EQ(controller->usbPreview(), QString());
    EXPECT_EQ(controller->usbStatus(), "No usb-request.json found. Create a prompt on the PSP first.");
    EXPECT_EQ(controller->selectedUSBRoute(), localRoute) << "the chosen route stays chosen";
}

// Each accented letter is two UTF-16 code units, so 400 letters are prompt.left(800). The preview
// counts a letter with its combining mark as one character, not each code unit.
TEST_F(PSPHostController, ThePreviewShowsTheFirst400CharactersAndEightOfTheRequestID)
{
    // 500 accented letters, each written as a letter and a combining mark.
    QString prompt;
    for (int i = 0; i < 500; ++i)
        prompt += QString::fromUtf8("e\u0301");
    writeRequest(requestID, prompt, "PSP-2000");
    auto controller = withStick();
    controller->chooseUSBFolder();
    EXPECT_EQ(controller->usbPreview(), "PSP-2000 · 01234567… · " + prompt.left(800));
}

// prepareUSBSeed refuses until a folder is chosen, and writes no file. A folder with no request is
// still kept, and the seed then holds 64 bytes.
TEST_F(PSPHostController, TheSeedIsPreparedOnlyInAChosenFolder)
{
    auto controller = withStick();
    controller->prepareUSBSeed();
    EXPECT_EQ(controller->usbStatus(), "Choose your PSP PINDREL folder first.");
    EXPECT_FALSE(QFile::exists(m_usbFolder + "/rng.seed"));

    controller->chooseUSBFolder(); // no request yet: the folder is kept all the same
    EXPECT_EQ(controller->usbStatus(), "No usb-request.json found. Create a prompt on the PSP first.");
    controller->prepareUSBSeed();
    EXPECT_EQ(controller->usbStatus(), "USB entropy seed ready. Safely eject, then create a PSP prompt.");
    EXPECT_EQ(readFile(m_usbFolder + "/rng.seed").size(), 64);
}

// With no shipped build, the chooser asks for a file, not a folder, and its answer is returned.
// Once a build exists under Resources/PSP/PINDREL, that path is returned and the chooser does not
// open again.
TEST_F(PSPHostController, TheClientBuildShippedBesideTheProgramIsUsedElseTheUserPicksOne)
{
    auto options = this->options();
    const QString resources = m_folder.filePath("Resources");
    options.resourceFolders = {resources};
    PSPCompanionController controller(options);
    QList<PSPOpenPanel> panels;
    controller.setPanelPresenter([&](const PSPOpenPanel& panel) {
        panels.append(panel);
        return std::optional<QString>("/downloads/EBOOT.PBP");
    });
    EXPECT_EQ(controller.clientBuild(), "/downloads/EBOOT.PBP");
    ASSERT_EQ(panels.size(), 1);
    EXPECT_EQ(panels[0].message, "Select EBOOT.PBP from your Pindrel PSP download.");
    EXPECT_FALSE(panels[0].chooseFolders);

    writeFile(resources + "/PSP/PINDREL/EBOOT.PBP", QByteArray("\0PBP", 4) + QByteArray(60, 'x'));
    EXPECT_EQ(controller.clientBuild(), resources + "/PSP/PINDREL/EBOOT.PBP");
    EXPECT_EQ(panels.size(), 1) << "no chooser when the build is shipped";
}
