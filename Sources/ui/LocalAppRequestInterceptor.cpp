/*
 * Blocks each web request whose URL scheme is not the local app scheme, "data", "blob" or "about";
 * allows holds the check so it can also be used on its own.
 */
#include "ui/LocalAppRequestInterceptor.h"

#include "ui/LocalAppScheme.h"

#include <QUrl>

namespace pindrel {

LocalAppRequestInterceptor::LocalAppRequestInterceptor(QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent)
{
}

bool LocalAppRequestInterceptor::allows(const QUrl& url)
{
    const QString scheme = url.scheme();
    return scheme == QLatin1String(LocalAppScheme::name) || scheme == QLatin1String("data")
        || scheme == QLatin1String("blob") || scheme == QLatin1String("about");
}

void LocalAppRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    if (!allows(info.requestUrl()))
        info.block(true);
}

} // namespace pindrel
