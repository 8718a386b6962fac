#pragma once

#include <QWebEngineUrlRequestInterceptor>

namespace pindrel {

// Keeps an app's web view to its own files: every request (page, frame, script, image, fetch, ...)
// whose scheme is not the local app scheme is blocked, except the in-page kinds "data", "blob" and
// "about", which reach nothing outside the page. So an app reaches neither the network nor a file://
// URL, in a frame neither. Which local app files a request reaches is the scheme handler's to judge.
class LocalAppRequestInterceptor : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    explicit LocalAppRequestInterceptor(QObject* parent = nullptr);

    static bool allows(const QUrl& url);

    void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

} // namespace pindrel
