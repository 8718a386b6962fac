// The memory-stick exchange of the PSP host controller.
#include "psp/PSPCompanionController.h"

#include "platform/Graphemes.h"
#include "psp/PSPRecords.h"

namespace pindrel {

namespace {

// Shown whenever the folder is gone or the stick's request no longer equals the one read and
// previewed, so nothing is queued that the user has not reviewed.
const QString changedRequest = QStringLiteral("The USB request changed. Read it again before submitting.");

// Builds the one-line preview from the device model, the first 8 characters of the request id
// followed by an ellipsis, and at most 400 characters of the prompt, all cut by user-perceived
// characters rather than code units.
QString previewOf(const PSPUSBExchange::Request& request)
{
    return request.deviceModel + QStringLiteral(" · ") + firstGraphemes(request.requestId, 8) + QStringLiteral("… · ")
        + firstGraphemes(request.prompt, 400);
}

// True only for the five final states; the live "waiting_approval" and "running" give false, so
// only a finished run gets the eject message.
bool isFinal(const QString& state)
{
    return state == PSPRunState::completed || state == PSPRunState::failed || state == PSPRunState::denied
        || state == PSPRunState::interrupted || state == PSPRunState::cancelled;
}

} // namespace

void PSPCompanionController::chooseUSBFolder()
{
    PSPOpenPanel panel;
    panel.message = QStringLiteral("Select the PINDREL folder on your mounted PSP Memory Stick/PSP Go internal storage.");
    panel.chooseFolders = true;
    panel.canCreateFolders = false;
    panel.startFolder = removableMediaFolder();
    const auto chosen = presentPanel(panel);
    // Cancelling keeps the previously chosen folder and request as they were.
    if (!chosen)
        return;
    // A folder that fails the check clears both the folder and the request read from it, so
    // submitUSB and syncUSBResponse stop acting on the earlier stick.
    if (auto valid = PSPUSBExchange::validateFolder(*chosen); !valid) {
        m_usbFolder.reset();
        m_usbRequest.reset();
        setUSBStatus(PSPUSBExchange::message(valid.error()));
        return;
    }
    m_usbFolder = *chosen;
    readUSBRequest();
}

void PSPCompanionController::readUSBRequest()
{
    if (!m_usbFolder)
        return;
    auto request = PSPUSBExchange::readRequest(*m_usbFolder);
    // A failed read also clears the preview, so no stale prompt stays on screen to be submitted.
    if (!request) {
        m_usbRequest.reset();
        setUSBPreview(QString());
        setUSBStatus(PSPUSBExchange::message(request.error()));
        return;
    }
    m_usbRequest = *request;
    setUSBPreview(previewOf(*request));
    setUSBStatus(QStringLiteral("Review the prompt and select its exact AI route."));
}

void PSPCompanionController::prepareUSBSeed()
{
    if (!m_usbFolder) {
        setUSBStatus(QStringLiteral("Choose your PSP PINDREL folder first."));
        return;
    }
    if (auto prepared = PSPUSBExchange::prepareEntropy(*m_usbFolder); !prepared) {
        setUSBStatus(PSPUSBExchange::message(prepared.error()));
        return;
    }
    setUSBStatus(QStringLiteral("USB entropy seed ready. Safely eject, then create a PSP prompt."));
}

void PSPCompanionController::submitUSB()
{
    // Both a read request and a route picked by the user are required; an empty route id is never
    // replaced by a default.
    if (!m_service || !m_usbRequest || m_selectedUSBRoute.isEmpty()) {
        setUSBStatus(QStringLiteral("Read a request and explicitly select an available AI model."));
        return;
    }
    if (!m_usbFolder) {
        setUSBStatus(changedRequest);
        return;
    }
    // The stick is read again just before queuing and compared whole with the reviewed request, so
    // a request swapped on the stick in the meantime is refused.
    const auto current = PSPUSBExchange::readRequest(*m_usbFolder);
    if (!current) {
        setUSBStatus(PSPUSBExchange::message(current.error()));
        return;
    }
    if (!(*current == *m_usbRequest)) {
        setUSBStatus(changedRequest);
        return;
    }
    const auto runID = m_service->submitUSB(*m_usbRequest, m_selectedUSBRoute);
    // No run id means the service refused the request, and nothing was queued.
    if (!runID) {
        setUSBStatus(QStringLiteral("Route unavailable or conflicting request ID. AI was not started."));
        return;
    }
    setUSBStatus(QStringLiteral("Request ") + runID->left(8) + QStringLiteral("… queued. Approve its prompt below before AI runs."));
    // Writes whatever answer the service already holds for this request to the stick straight
    // away, without waiting for the next change of the service.
    syncUSBResponse();
}

void PSPCompanionController::syncUSBResponse()
{
    if (!m_service || !m_usbFolder || !m_usbRequest)
        return;
    const auto response = m_service->usbResponse(m_usbRequest->requestId);
    // No answer for this request id yet: nothing is written and the status stays as it was.
    if (!response)
        return;
    const auto current = PSPUSBExchange::readRequest(*m_usbFolder);
    if (!current) {
        setUSBStatus(PSPUSBExchange::message(current.error()));
        return;
    }
    // A newer request on the stick is never answered with this one's answer.
    if (!(*current == *m_usbRequest))
        return;
    // The answer is written on every call, live states included; only a final state below changes
    // the status text.
    if (auto written = PSPUSBExchange::writeResponse(*response, *m_usbFolder); !written) {
        setUSBStatus(PSPUSBExchange::message(written.error()));
        return;
    }
    if (isFinal(response->state))
        setUSBStatus(response->state + QStringLiteral(". Safely eject the USB drive and view the reply on PSP."));
}

} // namespace pindrel
