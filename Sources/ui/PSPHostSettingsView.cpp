/*
 * Builds the handheld settings panel as three FormSections stacked in one column and binds each
 * control to the PSPCompanionController. Clicks and edits go straight to controller calls, and
 * each of the controller's change signals runs one update method that rereads the matching
 * property. The constructor installs the controller's file chooser first, then creates every
 * widget, then connects both directions, and finally runs every update once so the controls start
 * from the controller's current values. Notices and paired devices are lists rebuilt from scratch,
 * each keeping a copy of the last list it drew so an unchanged republication leaves existing
 * buttons in place.
 */
#include "ui/PSPHostSettingsView.h"

#include "ui/DisclosureGroup.h"
#include "ui/FormSection.h"
#include "ui/ViewStyle.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace pindrel {

namespace {

QLabel* plainLabel(const QString& text = {})
{
    auto* label = new QLabel(text);
    // Labels built here show their text literally; Qt's default AutoText would render a string
    // that looks like HTML as rich text.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A caption in the secondary colour, wrapped.
QLabel* captionLabel(const QString& text, const char* name)
{
    QLabel* label = plainLabel(text);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    ViewStyle::apply(*label, TextRole::caption);
    ViewStyle::makeSecondary(*label);
    return label;
}

QPushButton* button(const QString& title, const char* name)
{
    auto* created = new QPushButton(title);
    created->setObjectName(QString::fromLatin1(name));
    // Auto-default is off, so inside a dialog, focusing this button does not make it the one that
    // Return presses.
    created->setAutoDefault(false);
    return created;
}

// A row of widgets at their natural widths, from the left.
QWidget* buttonRow(std::initializer_list<QWidget*> widgets)
{
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    for (QWidget* widget : widgets)
        line->addWidget(widget);
    // The trailing stretch takes the spare width, so the widgets keep their size hints and stay
    // packed at the left.
    line->addStretch(1);
    return row;
}

// A column whose rows are made anew on every change.
QWidget* listColumn(QVBoxLayout*& layout, const char* name, int spacing)
{
    auto* column = new QWidget;
    column->setObjectName(QString::fromLatin1(name));
    // The new layout is handed back through the reference parameter, so the caller keeps a pointer
    // for refilling the rows later while the returned widget goes into the form.
    layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return column;
}

// Empties a list column. Items are taken from the front until takeAt returns null. Each widget is
// hidden at once but deleted only later, because a rebuild can run from a signal raised inside
// that widget's own click handler. The taken layout item belongs to the caller and is deleted
// here.
void clear(QVBoxLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

// The pairing code at the end of a pairing notice's title ("Pair NAME · 123456"): the service puts
// it last, after the handheld's own name, which may hold anything.
std::pair<QString, QString> splitPairingCode(const PSPHostNotice& notice)
{
    // Only notices whose id starts with pair: carry a code; any other notice keeps its whole title
    // and an empty code.
    if (!notice.id.startsWith(QLatin1String("pair:")))
        return {notice.title, {}};
    // lastIndexOf takes the final separator, so a handheld name that itself contains the separator
    // stays in the title: for the title Pair My PSP · 0042 the separator is at 11 and the code is
    // mid(14), which is 0042.
    const qsizetype separator = notice.title.lastIndexOf(QStringLiteral(" · "));
    if (separator < 0)
        return {notice.title, {}};
    const QString code = notice.title.mid(separator + 3);
    // The tail must be non-empty and made only of ASCII digits; a tail such as 12a, or an empty
    // one, leaves the title whole and the code empty.
    bool digits = !code.isEmpty();
    for (const QChar c : code)
        digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    if (!digits)
        return {notice.title, {}};
    return {notice.title.left(separator), code};
}

} // namespace

PSPHostSettingsView::PSPHostSettingsView(PSPCompanionController& controller, QWidget* parent)
    : QWidget(parent), m_controller(controller)
{
    setObjectName(QStringLiteral("psp-host-settings"));
    // This is set before any widget exists, so every later controller action that needs a file or
    // folder opens presentFileDialog.
    m_controller.setPanelPresenter(&PSPHostSettingsView::presentFileDialog);

    auto* sections = new QVBoxLayout(this);
    sections->setContentsMargins(0, 0, 0, 0);
    sections->setSpacing(22);

    // 1. The emulator and a handheld.
    auto* companion = new FormSection(QStringLiteral("PSP Companion · Homebrew Preview"), this);
    companion->setObjectName(QStringLiteral("psp-companion"));
    QPushButton* setup = button(QStringLiteral("Set up PPSSPP"), "psp-setup-ppsspp");
    {
        // The prominent action: filled with the accent colour.
        QPalette colours = setup->palette();
        colours.setColor(QPalette::Button, colours.color(QPalette::Highlight));
        colours.setColor(QPalette::ButtonText, colours.color(QPalette::HighlightedText));
        setup->setPalette(colours);
    }
    QPushButton* install = button(QStringLiteral("Install on PSP…"), "psp-install");
    companion->addRow(buttonRow({setup, install}));
    m_openEmulator = button(QStringLiteral("Open PPSSPP"), "psp-open-ppsspp");
    companion->addRow(buttonRow({m_openEmulator}));
    // buttonRow reparented the button into its row widget. The whole row is named here and is
    // shown or hidden by updateEmulator, so no empty row remains when the emulator is not
    // prepared.
    m_openEmulator->parentWidget()->setObjectName(QStringLiteral("psp-open-ppsspp-row"));
    m_status = FormSection::valueLabel();
    m_status->setObjectName(QStringLiteral("psp-status"));
    m_status->setWordWrap(true);
    QWidget* statusRow = companion->addLabeledRow(QStringLiteral("Status"), m_status);
    // A long status wraps over the width of the row, not in a narrow column at its end.
    m_status->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The cast assumes addLabeledRow lays its row out with a box layout; stretch 4 gives the
    // status label most of the spare width beside its caption.
    static_cast<QBoxLayout*>(statusRow->layout())->setStretchFactor(m_status, 4);
    companion->addRow(captionLabel(QStringLiteral("Setup installs the app and connection files. Pindrel requests a code "
                                                  "automatically; compare it and approve here. Pairing is saved. Prompts "
                                                  "still require your approval."),
                                   "psp-companion-note"));
    sections->addWidget(companion);

    // 2. The memory-stick exchange.
    auto* usb = new FormSection(QStringLiteral("PSP USB AI · including PSP Street"), this);
    usb->setObjectName(QStringLiteral("psp-usb"));
    usb->addRow(captionLabel(QStringLiteral("Works without PSP Wi-Fi. Exit the PSP game, enable USB Mode, and choose its "
                                            "PINDREL folder on the computer. No API key is stored on the PSP."),
                             "psp-usb-note"));
    QPushButton* choose = button(QStringLiteral("Choose mounted PSP PINDREL folder"), "psp-usb-choose-folder");
    usb->addRow(buttonRow({choose}));
    QPushButton* seed = button(QStringLiteral("Prepare secure USB request seed"), "psp-usb-prepare-seed");
    QPushButton* read = button(QStringLiteral("Read USB request"), "psp-usb-read-request");
    usb->addRow(buttonRow({seed, read}));

    // The preview, the route chooser and the send button sit in one widget, so updateUSB can hide
    // them together until the controller has a request preview.
    m_usbRequestRows = new QWidget;
    m_usbRequestRows->setObjectName(QStringLiteral("psp-usb-request"));
    auto* request = new QVBoxLayout(m_usbRequestRows);
    request->setContentsMargins(0, 0, 0, 0);
    request->setSpacing(8);
    m_usbPreview = plainLabel();
    m_usbPreview->setObjectName(QStringLiteral("psp-usb-preview"));
    m_usbPreview->setWordWrap(true);
    // The preview is selectable so the user can copy the request text.
    m_usbPreview->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    ViewStyle::apply(*m_usbPreview, TextRole::caption);
    request->addWidget(m_usbPreview);
    m_usbRoute = new QComboBox;
    m_usbRoute->setObjectName(QStringLiteral("psp-usb-route"));
    m_usbRoute->setAccessibleName(QStringLiteral("AI model / harness"));
    m_usbRoute->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    auto* routeRow = new QWidget;
    auto* routeLine = new QHBoxLayout(routeRow);
    routeLine->setContentsMargins(0, 0, 0, 0);
    routeLine->setSpacing(12);
    routeLine->addWidget(plainLabel(QStringLiteral("AI model / harness")));
    routeLine->addWidget(m_usbRoute, 1);
    request->addWidget(routeRow);
    m_usbSend = button(QStringLiteral("Send USB request for approval"), "psp-usb-send");
    request->addWidget(buttonRow({m_usbSend}));
    usb->addRow(m_usbRequestRows);

    QPushButton* sync = button(QStringLiteral("Sync latest AI response to PSP"), "psp-usb-sync");
    usb->addRow(buttonRow({sync}));
    m_usbStatus = captionLabel(QString(), "psp-usb-status");
    usb->addRow(m_usbStatus);
    sections->addWidget(usb);

    // 3. What waits for the user, the paired handhelds, and the gateway.
    auto* approvals = new FormSection(QStringLiteral("PSP pairing and job approvals"), this);
    approvals->setObjectName(QStringLiteral("psp-approvals"));
    // Notices get no spacing because each notice block carries its own top and bottom margins of
    // 6; devices are spaced by 8.
    m_notices = listColumn(m_noticeList, "psp-notices", 0);
    approvals->addRow(m_notices);
    m_devices = listColumn(m_deviceList, "psp-devices", 8);
    approvals->addRow(m_devices);

    auto* advanced = new QWidget;
    auto* advancedForm = new QFormLayout(advanced);
    advancedForm->setHorizontalSpacing(12);
    advancedForm->setVerticalSpacing(8);
    advancedForm->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    m_gatewayEnabled = new QCheckBox(QStringLiteral("Enable PSP gateway"));
    m_gatewayEnabled->setObjectName(QStringLiteral("psp-gateway-enabled"));
    advancedForm->addRow(buttonRow({m_gatewayEnabled}));
    m_host = new QLineEdit;
    m_host->setObjectName(QStringLiteral("psp-gateway-host"));
    m_host->setAccessibleName(QStringLiteral("Companion IPv4"));
    advancedForm->addRow(plainLabel(QStringLiteral("Companion IPv4")), m_host);
    m_export = button(QStringLiteral("Export connection files…"), "psp-export-trust");
    advancedForm->addRow(buttonRow({m_export}));
    m_advanced = new DisclosureGroup(QStringLiteral("Advanced"), ViewStyle::font(TextRole::body));
    m_advanced->setObjectName(QStringLiteral("psp-advanced"));
    m_advanced->setContentsMargins(12, 9, 12, 9);
    m_advanced->setContentSpacing(8);
    // The left indent of 20 sets the gateway controls in from the disclosure title.
    advanced->setContentsMargins(20, 0, 0, 2);
    m_advanced->setContent(advanced);
    approvals->addRow(m_advanced);
    sections->addWidget(approvals);

    // Actions: each is one call of the controller.
    PSPCompanionController* psp = &m_controller;
    connect(setup, &QPushButton::clicked, psp, [psp] { psp->setupPPSSPP(); });
    connect(install, &QPushButton::clicked, psp, [psp] { psp->installOnPSP(); });
    connect(m_openEmulator, &QPushButton::clicked, psp, [psp] { psp->openPPSSPP(); });
    connect(choose, &QPushButton::clicked, psp, [psp] { psp->chooseUSBFolder(); });
    connect(seed, &QPushButton::clicked, psp, [psp] { psp->prepareUSBSeed(); });
    connect(read, &QPushButton::clicked, psp, [psp] { psp->readUSBRequest(); });
    connect(m_usbSend, &QPushButton::clicked, psp, [psp] { psp->submitUSB(); });
    connect(sync, &QPushButton::clicked, psp, [psp] { psp->syncUSBResponse(); });
    // activated fires only on a user choice, not on the setCurrentIndex in updateRoutes, so
    // redrawing the list never writes a selection back. The route id is the item's data, which is
    // empty for the placeholder.
    connect(m_usbRoute, &QComboBox::activated, this, [this](int index) {
        m_controller.setSelectedUSBRoute(m_usbRoute->itemData(index).toString());
    });
    connect(m_gatewayEnabled, &QCheckBox::clicked, this, [this](bool on) {
        m_controller.setEnabled(on);
        // A switch-on that failed leaves the gateway off: show it off again.
        updateGateway();
    });
    // textEdited, unlike textChanged, is not raised by the setText in updateGateway, so showing
    // the controller's host never echoes back as an edit.
    connect(m_host, &QLineEdit::textEdited, this, [this](const QString& text) { m_controller.setHost(text); });
    connect(m_export, &QPushButton::clicked, psp, [psp] { psp->exportTrust(); });

    // What the controller publishes.
    connect(psp, &PSPCompanionController::emulatorPreparedChanged, this, &PSPHostSettingsView::updateEmulator);
    connect(psp, &PSPCompanionController::statusChanged, this, &PSPHostSettingsView::updateStatus);
    connect(psp, &PSPCompanionController::usbPreviewChanged, this, &PSPHostSettingsView::updateUSB);
    connect(psp, &PSPCompanionController::usbStatusChanged, this, &PSPHostSettingsView::updateUSB);
    connect(psp, &PSPCompanionController::usbRoutesChanged, this, &PSPHostSettingsView::updateRoutes);
    connect(psp, &PSPCompanionController::selectedUSBRouteChanged, this, &PSPHostSettingsView::updateRoutes);
    connect(psp, &PSPCompanionController::noticesChanged, this, &PSPHostSettingsView::updateNotices);
    connect(psp, &PSPCompanionController::devicesChanged, this, &PSPHostSettingsView::updateDevices);
    connect(psp, &PSPCompanionController::enabledChanged, this, &PSPHostSettingsView::updateGateway);
    connect(psp, &PSPCompanionController::hostChanged, this, &PSPHostSettingsView::updateGateway);
    // Signals report only later changes, so every update runs once here to load the controller's
    // current values into the new controls.
    updateEmulator();
    updateStatus();
    updateUSB();
    updateRoutes();
    updateNotices();
    updateDevices();
    updateGateway();
}

std::optional<QString> PSPHostSettingsView::presentFileDialog(const PSPOpenPanel& panel)
{
    // QApplication::activeWindow can be null, in which case the dialog has no parent and opens as
    // a window of its own.
    QFileDialog dialog(QApplication::activeWindow(), panel.message, panel.startFolder);
    dialog.setObjectName(QStringLiteral("psp-file-dialog"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (panel.chooseFolders) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog.setFileMode(QFileDialog::ExistingFile);
    }
    // Without it the dialog offers no "New Folder".
    dialog.setOption(QFileDialog::ReadOnly, !panel.canCreateFolders);
    // An empty button title keeps the dialog's own accept label.
    if (!panel.buttonTitle.isEmpty())
        dialog.setLabelText(QFileDialog::Accept, panel.buttonTitle);
    dialog.setWindowModality(Qt::WindowModal);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    // Anything other than exactly one non-empty path counts as no choice, the same as a cancel.
    if (chosen.size() != 1 || chosen.first().isEmpty())
        return std::nullopt;
    return chosen.first();
}

void PSPHostSettingsView::updateEmulator()
{
    // The row is shown only while the controller reports the emulator as prepared.
    m_openEmulator->parentWidget()->setVisible(m_controller.emulatorPrepared());
}

void PSPHostSettingsView::updateStatus()
{
    m_status->setText(m_controller.status());
}

void PSPHostSettingsView::updateUSB()
{
    const QString& preview = m_controller.usbPreview();
    m_usbPreview->setText(preview);
    // An empty preview means no request has been read, so the route chooser and the send button
    // stay out of sight.
    m_usbRequestRows->setVisible(!preview.isEmpty());
    m_usbStatus->setText(m_controller.usbStatus());
}

void PSPHostSettingsView::updateRoutes()
{
    // The blocker silences the combo box's own signals while it is cleared and refilled, so the
    // rebuild raises no index changes.
    const QSignalBlocker blocker(m_usbRoute);
    m_usbRoute->clear();
    // No route is ever chosen for the user: the empty entry stays until one is picked.
    m_usbRoute->addItem(QStringLiteral("Choose route explicitly"), QString());
    for (const PSPUSBRoute& route : m_controller.usbRoutes())
        m_usbRoute->addItem(route.title, route.id);
    const QString& selected = m_controller.selectedUSBRoute();
    // A chosen route that is no longer offered shows as no entry.
    m_usbRoute->setCurrentIndex(m_usbRoute->findData(selected));
    // Send is enabled only when the controller's selected route id is non-empty.
    m_usbSend->setEnabled(!selected.isEmpty());
}

void PSPHostSettingsView::updateNotices()
{
    // The controller republishes its lists on every change of the service; blocks the user may be
    // about to click are only rebuilt when the list itself changed.
    const QList<PSPHostNotice>& notices = m_controller.notices();
    // m_shownNotices starts empty, so the first call always builds. Later calls compare whole
    // lists, so a change in any one notice rebuilds every block.
    if (m_shownNotices && *m_shownNotices == notices)
        return;
    m_shownNotices = notices;
    clear(m_noticeList);
    for (const PSPHostNotice& notice : notices) {
        auto* block = new QWidget;
        block->setObjectName(QStringLiteral("psp-notice"));
        // The notice id rides on the block as a property and is captured by value in both button
        // handlers below, so each decision names its own notice.
        block->setProperty("noticeID", notice.id);
        auto* column = new QVBoxLayout(block);
        column->setContentsMargins(0, 6, 0, 6);
        column->setSpacing(8);
        // The title and any pairing code are split apart so the code gets its own monospaced,
        // selectable label at the right of the heading.
        const auto [title, code] = splitPairingCode(notice);
        auto* heading = new QWidget;
        auto* headingLine = new QHBoxLayout(heading);
        headingLine->setContentsMargins(0, 0, 0, 0);
        headingLine->setSpacing(8);
        QLabel* titleLabel = plainLabel(title);
        titleLabel->setObjectName(QStringLiteral("psp-notice-title"));
        titleLabel->setWordWrap(true);
        titleLabel->setFont(ViewStyle::font(TextRole::headline));
        headingLine->addWidget(titleLabel, 1);
        if (!code.isEmpty()) {
            QLabel* codeLabel = plainLabel(code);
            codeLabel->setObjectName(QStringLiteral("psp-notice-code"));
            codeLabel->setAccessibleName(QStringLiteral("Pairing code"));
            codeLabel->setFont(ViewStyle::monospacedFont(TextRole::title3));
            codeLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
            headingLine->addWidget(codeLabel, 0, Qt::AlignRight | Qt::AlignVCenter);
        }
        column->addWidget(heading);
        QLabel* detail = plainLabel(notice.detail);
        detail->setObjectName(QStringLiteral("psp-notice-detail"));
        detail->setWordWrap(true);
        detail->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        ViewStyle::apply(*detail, TextRole::caption);
        column->addWidget(detail);
        QPushButton* approve = button(QStringLiteral("Approve"), "psp-notice-approve");
        QPushButton* decline = button(QStringLiteral("Decline"), "psp-notice-decline");
        column->addWidget(buttonRow({approve, decline}));
        PSPCompanionController* psp = &m_controller;
        const QString id = notice.id;
        connect(approve, &QPushButton::clicked, psp, [psp, id] { psp->decide(id, true); });
        connect(decline, &QPushButton::clicked, psp, [psp, id] { psp->decide(id, false); });
        m_noticeList->addWidget(block);
    }
    // A hidden column takes no room, so an empty list leaves no gap in the section.
    m_notices->setVisible(!notices.isEmpty());
}

void PSPHostSettingsView::updateDevices()
{
    const QList<std::pair<QString, QString>>& devices = m_controller.devices();
    // This is the same guard as in updateNotices: devices are compared as id and name pairs, and
    // only a changed list is redrawn.
    if (m_shownDevices && *m_shownDevices == devices)
        return;
    m_shownDevices = devices;
    clear(m_deviceList);
    for (const auto& [id, name] : devices) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("psp-device"));
        row->setProperty("deviceID", id);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        QLabel* label = plainLabel(name);
        label->setObjectName(QStringLiteral("psp-device-name"));
        line->addWidget(label, 1);
        QPushButton* revoke = button(QStringLiteral("Revoke"), "psp-device-revoke");
        line->addWidget(revoke);
        PSPCompanionController* psp = &m_controller;
        // Revoke passes the device id, not its shown name, to the controller.
        connect(revoke, &QPushButton::clicked, psp, [psp, id] { psp->revoke(id); });
        m_deviceList->addWidget(row);
    }
    m_devices->setVisible(!devices.isEmpty());
}

void PSPHostSettingsView::updateGateway()
{
    const bool on = m_controller.enabled();
    // setChecked raises toggled but not clicked, so this does not re-enter the click handler that
    // calls setEnabled.
    m_gatewayEnabled->setChecked(on);
    // The text is replaced only when it differs, since setText would move the cursor to the end
    // while the user is typing in the field.
    if (m_host->text() != m_controller.host())
        m_host->setText(m_controller.host());
    // The address is changed only while the gateway is off; the next switch-on uses it.
    m_host->setEnabled(!on);
    // Connection files can be exported only while the gateway is on.
    m_export->setEnabled(on);
}

} // namespace pindrel
