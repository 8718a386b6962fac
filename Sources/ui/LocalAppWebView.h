#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>

#include <optional>

class QWebEngineProfile;
class QWebEnginePage;
class QWebEngineView;

namespace pindrel {

class LocalAppRequestInterceptor;
class LocalAppSchemeHandler;

// Runs one published app (the "index.html" of an app folder) in an embedded web view, confined to
// its folder. The view has a profile of its own, off the record (cookies, storage and caches live
// in memory and go with the view), so a new view always starts afresh. The page is served through
// the local app scheme, never as a file:// page: it can read the files inside its folder and
// nothing else, and reaches no other scheme (no network, no file:// URL).
//
// Navigation policy, in order: a frame other than the main frame may navigate (its requests are
// still confined), as may a request without a URL and an "about" page; a main-frame navigation
// elsewhere is allowed only within the app folder (judged by where its symbolic links lead) and
// cancelled otherwise, leaving the current page in place.
class LocalAppWebView : public QWidget {
    Q_OBJECT
public:
    // Builds the view and loads `indexPath` with `readAccessPath` (the app folder) as its root.
    LocalAppWebView(const QString& indexPath, const QString& readAccessPath, QWidget* parent = nullptr);
    ~LocalAppWebView() override;

    // Loads `indexPath` into this view unless it is the index it was last asked to load; the root
    // moves with a new index only. The page keeps its state when nothing changes.
    void updatePage(const QString& indexPath, const QString& readAccessPath);

    // The index this view was last asked to load, and the folder navigation is confined to.
    const std::optional<QString>& loadedIndexPath() const { return m_loadedIndexPath; }
    const std::optional<QString>& allowedRoot() const { return m_allowedRoot; }

    QWebEngineView* webView() const { return m_view; }
    QWebEnginePage* page() const { return m_page; }
    QWebEngineProfile* profile() const { return m_profile; }

    // The navigation policy above, for a navigation to `url` in the main frame or another frame.
    static bool allowsNavigation(const QUrl& url, bool isMainFrame, const std::optional<QString>& allowedRoot);

Q_SIGNALS:
    // A navigation was cancelled by the policy.
    void navigationRefused(const QUrl& url);

private:
    class Page;

    std::optional<QString> m_loadedIndexPath;
    std::optional<QString> m_allowedRoot;
    LocalAppSchemeHandler* m_schemeHandler = nullptr;
    LocalAppRequestInterceptor* m_interceptor = nullptr;
    QWebEngineProfile* m_profile = nullptr;
    QWebEnginePage* m_page = nullptr;
    QWebEngineView* m_view = nullptr;
};

} // namespace pindrel
