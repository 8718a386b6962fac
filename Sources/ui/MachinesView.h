#pragma once

#include <QImage>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QTimer;

namespace pindrel {

class DisclosureGroup;
class PindrelModel;

// The QR code of a text: its UTF-8 bytes at error correction level M, each module 8 by 8 pixels,
// black on white with a margin of one module. A null image when the text cannot be encoded.
QImage pairingQRImage(const QString& value);

// Draws pairingQRImage(value) scaled to fit without smoothing (modules stay sharp), inside 8 points of
// white padding on a rounded white card ("pairing-qr-code"). Draws nothing without an image.
class CompanionPairingQRCodeView : public QWidget {
public:
    explicit CompanionPairingQRCodeView(QWidget* parent = nullptr);
    void setValue(const QString& value);
    const QString& value() const { return m_value; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_value;
};

// The companion controls ("companion-controls"), on the Devices page and in the settings form. They
// follow the model's companion properties and call its companion actions:
//  - the status with its symbol, green when online ("companion-status");
//  - the signed-in account ("companion-account"), when there is one;
//  - "Pair Android" and "Disconnect" while online, else "Connect this computer" ("Connecting…" and
//    disabled while connecting); always "Open Pindrel Web" (opens the web client's https address);
//  - the hint while offline; the web sign-in code while the model holds one ("companion-approval-code");
//  - the pairing row while the model holds a link: the QR code, "Expires in m:ss" and "Copy Pairing
//    Link" until the link expires (checked every second on the model's clock), then the expired text;
//  - "Advanced connection settings": the route, and "Create O-Vrane API Key".
class CompanionConnectionControls : public QWidget {
    Q_OBJECT
public:
    // `openURL` opens the web client's address (null: the desktop's default browser).
    explicit CompanionConnectionControls(PindrelModel& model, std::function<void(const QUrl&)> openURL = {},
                                         QWidget* parent = nullptr);

    // Redraws from the model (also every second while a pairing link is held).
    void refresh();

    // The web client's address: the "pindrel.companion.web-client-url" setting, else
    // https://web.pindrel.app; only an https address is opened.
    static QUrl webClientURL();

private:
    PindrelModel& m_model;
    std::function<void(const QUrl&)> m_openURL;
    QLabel* m_statusIcon = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_account = nullptr;
    QPushButton* m_pair = nullptr;
    QPushButton* m_disconnect = nullptr;
    QPushButton* m_connect = nullptr;
    QLabel* m_hint = nullptr;
    QWidget* m_code = nullptr;
    QLabel* m_codeText = nullptr;
    QWidget* m_pairing = nullptr;
    CompanionPairingQRCodeView* m_qr = nullptr;
    QLabel* m_countdown = nullptr;
    QLabel* m_expired = nullptr;
    QLabel* m_route = nullptr;
    DisclosureGroup* m_advanced = nullptr;
    QTimer* m_ticker = nullptr;
};

// The Devices page ("devices-page"): this computer's description and the companion controls, in a
// scroll area, at most 760 points wide, at the top left.
class MachinesView : public QWidget {
    Q_OBJECT
public:
    explicit MachinesView(PindrelModel& model, std::function<void(const QUrl&)> openURL = {}, QWidget* parent = nullptr);
    CompanionConnectionControls* controls() const { return m_controls; }

private:
    CompanionConnectionControls* m_controls = nullptr;
};

} // namespace pindrel
