/*
 * Hosts a web view for one local app. It uses an off-the-record profile that carries the app
 * scheme handler and the request interceptor, and a page whose main-frame navigations are checked
 * by allowsNavigation against the current root. updatePage points the handler at a new folder and
 * loads that folder's index. The destructor removes the view, the page and the profile in that
 * order.
 */
#include "ui/LocalAppWebView.h"

#include "ui/LocalAppRequestInterceptor.h"
#include "ui/LocalAppScheme.h"
#include "ui/LocalAppSchemeHandler.h"
#include "ui/WebEngineGraphics.h"

#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace pindrel {

class LocalAppWebView::Page : public QWebEnginePage {
public:
    Page(QWebEngineProfile* profile, LocalAppWebView* owner)
        : QWebEnginePage(profile, owner)
        , m_owner(owner)
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override
    {
        // Refused navigations are reported through navigationRefused and then dropped.
        if (LocalAppWebView::allowsNavigation(url, isMainFrame, m_owner->allowedRoot()))
            return true;
        Q_EMIT m_owner->navigationRefused(url);
        return false;
    }

private:
    LocalAppWebView* m_owner;
};

LocalAppWebView::LocalAppWebView(const QString& indexPath, const QString& readAccessPath, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("local-app-web-view"));
    WebEngineGraphics::prepare();

    m_schemeHandler = new LocalAppSchemeHandler(this);
    m_interceptor = new LocalAppRequestInterceptor(this);
    // A profile without a storage name is off the record.
    m_profile = new QWebEngineProfile;
    m_profile->installUrlSchemeHandler(LocalAppScheme::name, m_schemeHandler);
    m_profile->setUrlRequestInterceptor(m_interceptor);
    m_profile->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    m_profile->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    // Pages that name no encoding are read as UTF-8, which is what harnesses write.
    m_profile->settings()->setDefaultTextEncoding(QStringLiteral("utf-8"));

    m_page = new Page(m_profile, this);
    m_view = new QWebEngineView(this);
    m_view->setPage(m_page);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);

    updatePage(indexPath, readAccessPath);
}

LocalAppWebView::~LocalAppWebView()
{
    // A page must go before its profile.
    delete m_view;
    delete m_page;
    delete m_profile;
}

void LocalAppWebView::updatePage(const QString& indexPath, const QString& readAccessPath)
{
    // A call for the index already loaded returns early, so it causes no reload.
    if (m_loadedIndexPath == indexPath)
        return;
    m_loadedIndexPath = indexPath;
    m_allowedRoot = readAccessPath;
    // The folder is set before loading, so the new host's requests are served and the old host's
    // fail.
    m_schemeHandler->setFolder(readAccessPath);
    // An index outside its folder has no URL; a blank page then stands in for it.
    const std::optional<QUrl> url = LocalAppScheme::urlFor(indexPath, readAccessPath);
    m_page->load(url.value_or(QUrl(QStringLiteral("about:blank"))));
}

bool LocalAppWebView::allowsNavigation(const QUrl& url, bool isMainFrame, const std::optional<QString>& allowedRoot)
{
    // Subframe navigations pass here; their requests still go through the interceptor.
    if (!isMainFrame)
        return true;
    if (url.isEmpty())
        return true;
    // "about" is allowed so the about:blank fallback in updatePage can load.
    if (url.scheme() == QLatin1String("about"))
        return true;
    if (url.scheme() != QLatin1String(LocalAppScheme::name))
        return false;
    if (!allowedRoot)
        return false;
    // An app-scheme URL passes only if confinedPath accepts it for the current root.
    return LocalAppScheme::confinedPath(url, *allowedRoot).has_value();
}

} // namespace pindrel
