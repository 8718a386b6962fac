/*
 * Builds a preview pane as a bar over a content area. The bar holds the app's name, Reload and
 * either the embedded or the library controls. Below a divider, the content is a LocalAppWebView
 * for a runnable app or an "App Cannot Run" notice. showContent is the one place that swaps the
 * content widget, and it keeps m_content and m_webView in step. setApp reuses the web view when
 * both apps can run, and reload rebuilds it.
 */
#include "ui/AppPreviewPane.h"

#include "app/PindrelModel.h"
#include "ui/DesktopFiles.h"
#include "ui/LocalAppWebView.h"
#include "ui/SystemSymbol.h"
#include "ui/UnavailableContentView.h"
#include "ui/ViewStyle.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace pindrel {

namespace {

// Shared maker for the bar's flat icon buttons: the help text serves as both tooltip and
// accessible name, and the object name lets each button be found by name.
QToolButton* iconButton(const QString& symbol, const QString& help, const QString& name, QWidget* parent)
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

AppPreviewPane::AppPreviewPane(PindrelModel& model, const WorkspaceAppDescriptor& app, bool embedded, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_app(app)
    , m_embedded(embedded)
    , m_revealer([](const QString& path) { DesktopFiles::revealInFileManager(path); })
{
    setObjectName(QStringLiteral("app-preview-pane"));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);

    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("app-preview-bar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);

    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    // The folder's name exactly as it is, cut off rather than widening the pane.
    m_title = new QLabel(m_app.displayName(), bar);
    m_title->setObjectName(QStringLiteral("app-preview-title"));
    m_title->setTextFormat(Qt::PlainText);
    // With the Ignored horizontal policy, a long name never raises the pane's minimum width.
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    ViewStyle::apply(*m_title, TextRole::headline);
    names->addWidget(m_title);
    auto* kind = new QLabel(QStringLiteral("Local app"), bar);
    kind->setObjectName(QStringLiteral("app-preview-kind"));
    kind->setTextFormat(Qt::PlainText);
    kind->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    ViewStyle::apply(*kind, TextRole::caption);
    ViewStyle::makeSecondary(*kind);
    names->addWidget(kind);
    row->addLayout(names, 1);

    auto* reloadButton = iconButton(QStringLiteral("arrow.clockwise"), QStringLiteral("Restart the app preview"),
                                    QStringLiteral("reload-app-preview"), bar);
    reloadButton->setText(QStringLiteral("Reload"));
    // The button shows a short label, so its accessible name matches that label while the tooltip
    // keeps the longer help text.
    reloadButton->setAccessibleName(QStringLiteral("Reload"));
    reloadButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(reloadButton, &QToolButton::clicked, this, &AppPreviewPane::reload);
    row->addWidget(reloadButton);
    addControls(*row);
    m_column->addWidget(bar);

    m_column->addWidget(ViewStyle::divider(this));

    showContent();
}

void AppPreviewPane::addControls(QLayout& bar)
{
    // The buttons are parented to the widget that owns the bar's layout, so they sit inside the
    // bar.
    QWidget* parent = bar.parentWidget();
    if (m_embedded) {
        auto* open = iconButton(QStringLiteral("arrow.up.left.and.arrow.down.right"), QStringLiteral("Open in Apps"),
                                QStringLiteral("open-in-apps"), parent);
        connect(open, &QToolButton::clicked, this, [this] { m_model.openApp(m_app.id); });
        bar.addWidget(open);
        auto* close = iconButton(QStringLiteral("xmark"), QStringLiteral("Close preview"),
                                 QStringLiteral("close-preview"), parent);
        connect(close, &QToolButton::clicked, this, [this] { m_model.setChatPreviewPresented(false); });
        bar.addWidget(close);
        return;
    }
    auto* edit = new QPushButton(QStringLiteral("Edit in Chat"), parent);
    edit->setObjectName(QStringLiteral("edit-in-chat"));
    edit->setAutoDefault(false);
    QPalette colours = edit->palette();
    // Highlight colours mark "Edit in Chat" as the bar's prominent action.
    colours.setColor(QPalette::Button, colours.color(QPalette::Highlight));
    colours.setColor(QPalette::ButtonText, colours.color(QPalette::HighlightedText));
    edit->setPalette(colours);
    connect(edit, &QPushButton::clicked, this, [this] { m_model.editApp(m_app.id); });
    bar.addWidget(edit);

    auto* more = iconButton(QStringLiteral("ellipsis.circle"), QStringLiteral("More"), QStringLiteral("app-preview-menu"),
                            parent);
    // The menu button carries no tooltip but keeps "More" as its accessible name; InstantPopup
    // opens the menu on the first click.
    more->setToolTip(QString());
    more->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(more);
    QAction* reveal = menu->addAction(QStringLiteral("Show Files in File Manager"));
    reveal->setObjectName(QStringLiteral("show-files-in-file-manager"));
    connect(reveal, &QAction::triggered, this, [this] { m_revealer(m_app.directoryPath); });
    more->setMenu(menu);
    bar.addWidget(more);
}

void AppPreviewPane::setApp(const WorkspaceAppDescriptor& app)
{
    // This is read before m_app is replaced. Staying in place needs both the old and the new app
    // runnable and a live web view; any other change, such as runnable to not runnable, rebuilds
    // the content.
    const bool wasRunnable = m_app.isRunnable();
    m_app = app;
    m_title->setText(m_app.displayName());
    if (wasRunnable && m_app.isRunnable() && m_webView) {
        // The same view loads the new page. indexPath is dereferenced only after isRunnable has
        // held.
        m_webView->updatePage(*m_app.indexPath, m_app.directoryPath);
        return;
    }
    showContent();
}

void AppPreviewPane::reload()
{
    // The counter counts every request, even for an app that cannot run; that app's notice is left
    // as it is.
    ++m_previewRevision;
    if (m_app.isRunnable())
        showContent();
}

void AppPreviewPane::showContent()
{
    if (m_content) {
        m_column->removeWidget(m_content);
        // The old page and its profile go at once: a reload must not keep two engines' memory.
        delete m_content;
        m_content = nullptr;
        // m_webView points at the same widget as m_content, so both are cleared together and
        // neither dangles.
        m_webView = nullptr;
    }
    if (m_app.isRunnable()) {
        m_webView = new LocalAppWebView(*m_app.indexPath, m_app.directoryPath, this);
        m_content = m_webView;
    } else {
        m_content = new UnavailableContentView(QStringLiteral("App Cannot Run"), QStringLiteral("exclamationmark.triangle"),
                                               QStringLiteral("This app does not contain index.html yet."), this);
        m_content->setObjectName(QStringLiteral("app-cannot-run"));
    }
    // Stretch 1 gives the content all the height below the bar and the divider.
    m_column->addWidget(m_content, 1);
}

} // namespace pindrel
