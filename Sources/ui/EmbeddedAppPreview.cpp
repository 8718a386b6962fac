/*
 * Builds an app preview pane: a bar with the app's name and two buttons, a rule, and a body. The
 * body is an unavailable-content view. The buttons act on the model through a guarded pointer, so
 * a click made after the model is gone does nothing. Everything is parented to the pane, and the
 * pane goes to the caller's parent.
 */
#include "ui/EmbeddedAppPreview.h"

#include "app/PindrelModel.h"
#include "ui/ElidedLabel.h"
#include "ui/SystemSymbol.h"
#include "ui/UnavailableContentView.h"
#include "ui/ViewStyle.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>

namespace pindrel {
namespace {

// Makes an auto-raised 16-pixel symbol button. The help text serves as both the tooltip and the
// accessible name.
QToolButton* barButton(const QString& symbol, const QString& help, const QString& name, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setIcon(systemSymbol(symbol));
    button->setIconSize(QSize(16, 16));
    button->setAutoRaise(true);
    button->setToolTip(help);
    button->setAccessibleName(help);
    return button;
}

} // namespace

// Until the web view of the app preview is part of the application, the pane shows the app's name
// and keeps the two controls of the embedded bar.
QWidget* makeEmbeddedAppPreview(PindrelModel& model, const WorkspaceAppDescriptor& app, QWidget* parent)
{
    auto* pane = new QWidget(parent);
    pane->setObjectName(QStringLiteral("app-preview-pane"));
    // Stores the app id on the pane as a dynamic property, where other code can read it back.
    pane->setProperty("appID", app.id);
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget(pane);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 8, 8, 8);
    row->setSpacing(4);
    auto* title = new ElidedLabel(bar);
    title->setFont(ViewStyle::font(TextRole::headline));
    title->setFullText(app.displayName());
    row->addWidget(title, 1);
    // The id is copied out so the lambdas do not hold a reference to the descriptor, which may not
    // outlive the pane.
    const QString appID = app.id;
    // QPointer becomes null when the model is destroyed, which the click handlers test.
    QPointer<PindrelModel> owner(&model);
    auto* open = barButton(QStringLiteral("arrow.up.left.and.arrow.down.right"), QStringLiteral("Open in Apps"),
                           QStringLiteral("open-in-apps"), bar);
    // With the pane as the context object, the connection ends when the pane is destroyed.
    QObject::connect(open, &QToolButton::clicked, pane, [owner, appID] {
        if (owner)
            owner->openApp(appID);
    });
    row->addWidget(open);
    auto* close = barButton(QStringLiteral("xmark"), QStringLiteral("Close preview"), QStringLiteral("close-preview"), bar);
    // Closing only tells the model the preview is off; the pane itself is not deleted here.
    QObject::connect(close, &QToolButton::clicked, pane, [owner] {
        if (owner)
            owner->setChatPreviewPresented(false);
    });
    row->addWidget(close);
    column->addWidget(bar);

    auto* line = new QFrame(pane);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    // QPalette::Mid gives the rule a muted colour that follows the theme.
    line->setForegroundRole(QPalette::Mid);
    column->addWidget(line);

    auto* body = new UnavailableContentView(app.displayName(), QStringLiteral("play.rectangle"),
                                            QStringLiteral("The app runs here once the preview is available."), pane);
    // Stretch 1 gives all the spare height to the body, so the bar and the rule keep their natural
    // height.
    column->addWidget(body, 1);
    return pane;
}

} // namespace pindrel
