#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

namespace pindrel::LocalAppScheme {

// The URL scheme that serves a published app to its web view: "pindrel-app://<host>/<path>", where
// the host stands for one app folder (a digest of its canonical path, so two apps never share an
// origin, a cache entry or a storage area) and the path is a file's path relative to that folder.
//
// App pages are written by coding agents and remote clients, so they are never loaded as file://
// pages (which could read every file of the user): the scheme's handler answers only files whose
// canonical path lies inside the app folder.
inline constexpr char name[] = "pindrel-app";

// Declares the scheme to Qt WebEngine: a secure scheme with its own origins, reachable by fetch().
// Must run before the QApplication is created; later calls do nothing.
void registerScheme();

// The host that stands for an app folder: 32 lower-case hexadecimal digits of the SHA-256 of its
// canonical path (of the path as given when it does not exist).
QString hostFor(const QString& folder);

// The URL of a file inside an app folder; none when the file does not lie inside it.
std::optional<QUrl> urlFor(const QString& filePath, const QString& folder);

// Where a request for `url` is allowed to lead inside `folder`:
//  - the scheme and the folder's host must match;
//  - the URL's path (decoded, so an encoded "/" or ".." counts as one) is taken relative to the
//    folder and standardized; it must stay inside the folder (the folder itself counts as inside);
//  - when that item exists, its canonical path (every symbolic link resolved) must lie inside the
//    canonical folder too, so a link that leads out is refused and one that stays inside is not.
// Gives the standardized path (which may not exist), or none when the request is refused. The
// comparison is on whole path components: a sibling folder "game-2" never counts as inside "game".
std::optional<QString> confinedPath(const QUrl& url, const QString& folder);

// Whether `path` is `root` itself or lies below it (both standardized, compared component-wise and
// case-sensitively).
bool isInside(const QString& path, const QString& root);

} // namespace pindrel::LocalAppScheme
