/*
 * Builds the Devices page and the companion controls inside it, turning the model's companion
 * state into widgets and clicks into model actions. CompanionConnectionControls creates all of its
 * widgets once in its constructor, and refresh() then rereads every companion property to set
 * texts, colours and visibility. refresh runs once at construction, on each companionChanged
 * signal from the model, and once a second from a timer that runs only while the model holds a
 * pairing link. The link is shown as a QR code by CompanionPairingQRCodeView, which encodes it
 * again through pairingQRImage at every paint. MachinesView only places the controls under a
 * heading on a scrolling page.
 */
#include "ui/MachinesView.h"

#include "app/PindrelModel.h"
#include "companion/CompanionSettings.h"
#include "ui/DisclosureGroup.h"
#include "ui/SystemSymbol.h"
#include "ui/ViewStyle.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <qrencode.h>

#include <memory>

namespace pindrel {

namespace {

// Pixels per QR module in the source image that pairingQRImage builds. The view scales that image
// again when it paints, so this value sets only the source resolution.
constexpr int moduleScale = 8;
// Fixed side of the QR view. With qrPadding on every side, the code itself is drawn into a
// 140-pixel square.
constexpr int qrFrame = 156;
constexpr int qrPadding = 8;
// Settings key read by webClientURL. Its value is checked there and is never opened as it stands.
const QString webClientURLKey = QStringLiteral("pindrel.companion.web-client-url");
const QUrl defaultWebClientURL(QStringLiteral("https://web.pindrel.app"));

QColor onlineGreen()
{
    return QColor(0x34, 0xA8, 0x53);
}

// Each label made here is plain text, so model strings are never read as rich text, and it wraps
// long lines. `secondary` dims it through ViewStyle.
QLabel* textLabel(const QString& text, TextRole role, QWidget* parent, bool secondary = false)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    ViewStyle::apply(*label, role);
    if (secondary)
        ViewStyle::makeSecondary(*label);
    return label;
}

} // namespace

QImage pairingQRImage(const QString& value)
{
    // The code carries the UTF-8 bytes as 8-bit data. Version 0 lets libqrencode choose the
    // smallest symbol that fits at level M.
    const QByteArray bytes = value.toUtf8();
    // Owning the result with QRcode_free as deleter releases the code on every return path.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    // libqrencode returns null when it cannot encode the data, for example when it is too long for
    // any version at level M. The caller then gets a null QImage.
    if (!code)
        return {};
    const int modules = code->width;
    // Adds one module of white margin on each side. A 21-module code gives (21 + 2) × 8 = 184
    // pixels square, and a 25-module code gives 216.
    const int side = (modules + 2) * moduleScale;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            // Only the lowest bit of each data byte marks a dark module; libqrencode uses the
            // other bits for its own flags.
            if (code->data[y * modules + x] & 1)
                painter.fillRect((x + 1) * moduleScale, (y + 1) * moduleScale, moduleScale, moduleScale, Qt::black);
        }
    }
    return image;
}

CompanionPairingQRCodeView::CompanionPairingQRCodeView(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("pairing-qr-code"));
    setFixedSize(qrFrame, qrFrame);
}

void CompanionPairingQRCodeView::setValue(const QString& value)
{
    // An equal value skips the repaint. Any change schedules one through update(), and the new
    // image is built at that paint.
    if (value == m_value)
        return;
    m_value = value;
    update();
}

void CompanionPairingQRCodeView::paintEvent(QPaintEvent*)
{
    // Built anew at each drawing; nothing is cached.
    const QImage image = pairingQRImage(m_value);
    // When encoding fails nothing is painted, not even the white card, so the widget shows as
    // empty space of its fixed size.
    if (image.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    ViewStyle::fillRounded(painter, QRectF(rect()), 12, Qt::white);
    // Smoothing is off so that the scaled modules keep hard edges instead of greyed borders.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    const QRect inner = rect().adjusted(qrPadding, qrPadding, -qrPadding, -qrPadding);
    // Worked example: 156 − 2 × 8 leaves a 140 × 140 inner square, so a 184-pixel image is drawn
    // scaled down into 140 pixels. Because the widget size is fixed and square, the centring
    // offsets come out as zero.
    const int side = std::min(inner.width(), inner.height());
    const QRect target(inner.x() + (inner.width() - side) / 2, inner.y() + (inner.height() - side) / 2, side, side);
    painter.drawImage(target, image);
}

QUrl CompanionConnectionControls::webClientURL()
{
    // A missing setting falls back to the default address. The result is used only when it parses
    // as valid, uses the https scheme and has a host. Anything else yields an empty QUrl, which
    // the Open button's handler ignores.
    const QUrl configured(CompanionSettings().value(webClientURLKey, defaultWebClientURL.toString()).toString());
    return configured.isValid() && configured.scheme() == QLatin1String("https") && !configured.host().isEmpty() ? configured : QUrl();
}

// A null `openURL` is replaced by a lambda that passes the address to QDesktopServices, so
// m_openURL is always callable.
CompanionConnectionControls::CompanionConnectionControls(PindrelModel& model, std::function<void(const QUrl&)> openURL, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_openURL(openURL ? std::move(openURL) : [](const QUrl& url) { QDesktopServices::openUrl(url); })
{
    setObjectName(QStringLiteral("companion-controls"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    // Status.
    auto* statusRow = new QWidget(this);
    auto* statusLayout = new QHBoxLayout(statusRow);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(6);
    m_statusIcon = new QLabel(statusRow);
    m_statusIcon->setObjectName(QStringLiteral("companion-status-symbol"));
    // Created empty; refresh fills in the text and the matching symbol.
    m_status = textLabel(QString(), TextRole::body, statusRow);
    m_status->setObjectName(QStringLiteral("companion-status"));
    statusLayout->addWidget(m_statusIcon);
    statusLayout->addWidget(m_status, 1);
    layout->addWidget(statusRow);

    m_account = textLabel(QString(), TextRole::caption, this, true);
    m_account->setObjectName(QStringLiteral("companion-account"));
    layout->addWidget(m_account);

    // Buttons.
    auto* buttons = new QWidget(this);
    auto* buttonLayout = new QHBoxLayout(buttons);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    // These buttons start visible, and refresh then sets which ones show: Pair and Disconnect only
    // while online, Connect only while offline, and Open Web always.
    m_pair = new QPushButton(QStringLiteral("Pair Android"), buttons);
    m_pair->setObjectName(QStringLiteral("pair-android-button"));
    m_disconnect = new QPushButton(QStringLiteral("Disconnect"), buttons);
    m_disconnect->setObjectName(QStringLiteral("disconnect-button"));
    m_connect = new QPushButton(QStringLiteral("Connect this computer"), buttons);
    m_connect->setObjectName(QStringLiteral("connect-button"));
    m_connect->setDefault(true);
    auto* openWeb = new QPushButton(QStringLiteral("Open Pindrel Web"), buttons);
    openWeb->setObjectName(QStringLiteral("open-web-button"));
    for (QPushButton* button : {m_pair, m_disconnect, m_connect, openWeb})
        buttonLayout->addWidget(button);
    buttonLayout->addStretch(1);
    layout->addWidget(buttons);
    // The buttons only call the model. Resulting changes come back through companionChanged and
    // refresh rather than being applied here.
    connect(m_pair, &QPushButton::clicked, this, [this] { m_model.createAndroidPairingCode(); });
    connect(m_disconnect, &QPushButton::clicked, this, [this] { m_model.disconnectWebCompanion(); });
    connect(m_connect, &QPushButton::clicked, this, [this] { m_model.connectWebCompanion(); });
    connect(openWeb, &QPushButton::clicked, this, [this] {
        // An empty address from a rejected setting turns this click into a no-op.
        if (const QUrl url = webClientURL(); url.isValid())
            m_openURL(url);
    });

    m_hint = textLabel(QStringLiteral("Connect once to access this computer from Pindrel Web and pair an Android device."),
                       TextRole::caption, this, true);
    m_hint->setObjectName(QStringLiteral("companion-hint"));
    layout->addWidget(m_hint);

    // Web sign-in code.
    m_code = new QWidget(this);
    auto* codeLayout = new QVBoxLayout(m_code);
    codeLayout->setContentsMargins(0, 0, 0, 0);
    codeLayout->setSpacing(14);
    codeLayout->addWidget(textLabel(QStringLiteral("Web sign-in code"), TextRole::caption, m_code));
    m_codeText = new QLabel(m_code);
    m_codeText->setObjectName(QStringLiteral("companion-approval-code"));
    m_codeText->setTextFormat(Qt::PlainText);
    // The code can be selected so it can be copied into the other client.
    m_codeText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont codeFont = ViewStyle::monospacedFont(TextRole::body);
    codeFont.setPointSizeF(26);
    codeFont.setWeight(QFont::DemiBold);
    m_codeText->setFont(codeFont);
    codeLayout->addWidget(m_codeText);
    codeLayout->addWidget(textLabel(QStringLiteral("Enter this code in Pindrel Web to approve access."), TextRole::caption, m_code, true));
    layout->addWidget(m_code);

    // Pairing.
    m_pairing = new QWidget(this);
    m_pairing->setObjectName(QStringLiteral("pairing-row"));
    auto* pairingLayout = new QVBoxLayout(m_pairing);
    pairingLayout->setContentsMargins(0, 0, 0, 0);
    // `valid` groups the QR code, the countdown and the copy button. refresh finds it again by its
    // object name, set below.
    auto* valid = new QWidget(m_pairing);
    auto* validLayout = new QHBoxLayout(valid);
    validLayout->setContentsMargins(0, 0, 0, 0);
    validLayout->setSpacing(16);
    m_qr = new CompanionPairingQRCodeView(valid);
    validLayout->addWidget(m_qr, 0, Qt::AlignVCenter);
    auto* side = new QWidget(valid);
    auto* sideLayout = new QVBoxLayout(side);
    sideLayout->setContentsMargins(0, 0, 0, 0);
    sideLayout->setSpacing(8);
    sideLayout->addStretch(1);
    sideLayout->addWidget(textLabel(QStringLiteral("Scan in Pindrel on Android"), TextRole::headline, side));
    m_countdown = textLabel(QString(), TextRole::body, side);
    m_countdown->setObjectName(QStringLiteral("pairing-countdown"));
    // Digits of one width, so the count-down does not jitter.
    m_countdown->setFont(ViewStyle::monospacedFont(TextRole::body));
    sideLayout->addWidget(m_countdown);
    auto* copy = new QPushButton(QStringLiteral("Copy Pairing Link"), side);
    copy->setObjectName(QStringLiteral("copy-pairing-link-button"));
    connect(copy, &QPushButton::clicked, this, [this] { m_model.copyCurrentAndroidPairingCode(); });
    sideLayout->addWidget(copy, 0, Qt::AlignLeft);
    sideLayout->addStretch(1);
    validLayout->addWidget(side, 1);
    // refresh looks this widget up with findChild by this exact name. Renaming it makes that
    // lookup return null.
    valid->setObjectName(QStringLiteral("pairing-valid"));
    pairingLayout->addWidget(valid);
    m_expired = textLabel(QStringLiteral("Pairing code expired. Select Pair Android to get a new code."), TextRole::body, m_pairing, true);
    m_expired->setObjectName(QStringLiteral("pairing-expired"));
    pairingLayout->addWidget(m_expired);
    layout->addWidget(m_pairing);

    // Advanced.
    m_advanced = new DisclosureGroup(QStringLiteral("Advanced connection settings"), ViewStyle::font(TextRole::body), this);
    m_advanced->setObjectName(QStringLiteral("companion-advanced"));
    auto* advanced = new QWidget;
    auto* advancedLayout = new QVBoxLayout(advanced);
    advancedLayout->setContentsMargins(0, 8, 0, 0);
    advancedLayout->setSpacing(10);
    m_route = new QLabel(advanced);
    m_route->setObjectName(QStringLiteral("companion-route"));
    m_route->setTextFormat(Qt::PlainText);
    m_route->setFont(ViewStyle::monospacedFont(TextRole::caption));
    m_route->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    advancedLayout->addWidget(m_route);
    auto* createKey = new QPushButton(QStringLiteral("Create O-Vrane API Key"), advanced);
    createKey->setObjectName(QStringLiteral("create-api-key-button"));
    connect(createKey, &QPushButton::clicked, this, [this] { m_model.copyCompanionApiKey(); });
    advancedLayout->addWidget(createKey, 0, Qt::AlignLeft);
    advancedLayout->addWidget(textLabel(QStringLiteral("Creates a new key and copies it once. Use it to connect an external client."),
                                        TextRole::caption, advanced, true));
    m_advanced->setContent(advanced);
    // The advanced section starts collapsed on every construction; its state is not stored.
    m_advanced->setExpanded(false);
    layout->addWidget(m_advanced);

    // The pairing row decides between the code and the expired text every second.
    m_ticker = new QTimer(this);
    // The timer is only configured here. refresh starts it when a pairing link appears and stops
    // it when the link goes away.
    m_ticker->setInterval(1000);
    connect(m_ticker, &QTimer::timeout, this, &CompanionConnectionControls::refresh);
    connect(&m_model, &PindrelModel::companionChanged, this, &CompanionConnectionControls::refresh);
    // Fills every label and sets every visibility before first show, so no placeholder state is
    // ever drawn.
    refresh();
}

void CompanionConnectionControls::refresh()
{
    const bool online = m_model.isCompanionOnline();
    const bool connecting = m_model.isCompanionConnecting();
    const QColor colour = online ? onlineGreen() : ViewStyle::secondary(palette());
    // The symbol is sized to the status font's line height so it lines up with the text next to
    // it.
    const int iconSize = QFontMetrics(m_status->font()).height();
    m_statusIcon->setPixmap(systemSymbol(online ? u"checkmark.circle.fill" : u"desktopcomputer", colour).pixmap(iconSize, iconSize));
    m_status->setText(m_model.companionStatusText());
    QPalette statusPalette = m_status->palette();
    statusPalette.setColor(QPalette::WindowText, colour);
    m_status->setPalette(statusPalette);

    m_account->setText(m_model.companionAccountText());
    // The account line is hidden while the model reports no account text, so it leaves no empty
    // gap.
    m_account->setVisible(!m_model.companionAccountText().isEmpty());

    m_pair->setVisible(online);
    m_disconnect->setVisible(online);
    m_connect->setVisible(!online);
    // Connect stays disabled while connecting, so it cannot be clicked again until the model
    // reports a change.
    m_connect->setText(connecting ? QStringLiteral("Connecting\u2026") : QStringLiteral("Connect this computer"));
    m_connect->setEnabled(!connecting);
    m_hint->setVisible(!online);

    m_codeText->setText(m_model.companionWebApprovalCode());
    m_code->setVisible(!m_model.companionWebApprovalCode().isEmpty());

    const QString link = m_model.companionPairingURI();
    m_pairing->setVisible(!link.isEmpty());
    // With no link, the timer is stopped so that refresh stops repeating every second.
    if (link.isEmpty()) {
        m_ticker->stop();
    } else {
        // Starts the timer only when it is idle, because start() on a running QTimer restarts its
        // interval. Otherwise frequent model changes could keep postponing the tick.
        if (!m_ticker->isActive())
            m_ticker->start();
        const auto expiresAt = m_model.companionPairingExpiresAt();
        const Timestamp now = m_model.now();
        // A link with no expiry time counts as expired. A valid link must be strictly before its
        // expiry.
        const bool valid = expiresAt && now < *expiresAt;
        m_pairing->findChild<QWidget*>(QStringLiteral("pairing-valid"))->setVisible(valid);
        m_expired->setVisible(!valid);
        if (valid) {
            // setValue repaints only when the link has changed, so the per-second refresh does not
            // re-encode the same link.
            m_qr->setValue(link);
            // Whole milliseconds first: the timestamps are doubles, and 61 s less a rounding error
            // must not read as 1:02.
            const qint64 milliseconds = qRound64(expiresAt->secondsSince(now) * 1000);
            // Rounds up to whole seconds. 61 000 ms gives 61, 60 001 ms also gives 61, and 59 000
            // ms gives 59, so "0:00" never shows while time remains.
            const int left = int((milliseconds + 999) / 1000);
            // Minutes are not padded; seconds are padded to two digits. 61 reads "1:01" and 5
            // reads "0:05".
            m_countdown->setText(QStringLiteral("Expires in %1:%2").arg(left / 60).arg(left % 60, 2, 10, QLatin1Char('0')));
        }
    }

    // The route shows only while the model reports one.
    m_route->setText(m_model.companionRoute());
    m_route->setVisible(!m_model.companionRoute().isEmpty());
}

MachinesView::MachinesView(PindrelModel& model, std::function<void(const QUrl&)> openURL, QWidget* parent)
    : QWidget(parent)
{
    // The page scrolls vertically when the window is shorter than its content, and the scroll area
    // resizes `page` to its own width.
    setObjectName(QStringLiteral("devices-page"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);

    auto* page = new QWidget;
    auto* pageLayout = new QHBoxLayout(page);
    pageLayout->setContentsMargins(24, 24, 24, 24);
    auto* content = new QWidget(page);
    content->setMaximumWidth(760);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(20);
    layout->addWidget(textLabel(QStringLiteral("Devices"), TextRole::title2, content));
    // itemAt(0) is the title label added just above, re-fonted in demibold, so the title must stay
    // the first item in this layout.
    static_cast<QLabel*>(layout->itemAt(0)->widget())->setFont(ViewStyle::font(TextRole::title2, QFont::DemiBold));
    layout->addWidget(textLabel(QStringLiteral("This Computer"), TextRole::headline, content));
    layout->addWidget(textLabel(QStringLiteral("Build and run apps locally. Connect it to use the same workspace from Pindrel Web or Android."),
                                TextRole::body, content, true));
    // `openURL` is passed on unchanged; a null value makes the controls fall back to the desktop
    // browser.
    m_controls = new CompanionConnectionControls(model, std::move(openURL), content);
    layout->addWidget(m_controls);
    // The stretch keeps the heading and controls at the top of a tall page.
    layout->addStretch(1);
    // As wide as the page allows up to 760 points; the rest of a wide window stays empty on the right.
    pageLayout->addWidget(content, 1, Qt::AlignTop);
    pageLayout->addStretch(0);
    scroll->setWidget(page);
}

} // namespace pindrel
