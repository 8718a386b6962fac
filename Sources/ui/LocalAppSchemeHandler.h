#pragma once

#include <QString>
#include <QWebEngineUrlSchemeHandler>

namespace pindrel {

// Serves the files of one app folder to the web view it belongs to, under the local app scheme (see
// LocalAppScheme.h): a GET (or HEAD) request whose path leads, after standardizing it and resolving
// every symbolic link, to a regular file inside the folder gets that file with a type taken from its
// name; a folder stands for its "index.html". Everything else fails: another folder's host, a path
// that leads out of the folder, a missing file (not found), a device or pipe, other methods (denied).
//
// The folder can move (the view then loads another app in place); requests for the old folder's
// host fail from then on.
class LocalAppSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    explicit LocalAppSchemeHandler(QObject* parent = nullptr);

    const QString& folder() const { return m_folder; }
    void setFolder(const QString& folder) { m_folder = folder; }

    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    QString m_folder;
};

} // namespace pindrel
