#pragma once

// Published app folders for the preview tests: "game" with a page that runs scripts and reads its
// own files, a sibling "game-2" whose name starts with the same letters, and a secret file outside
// the apps folder that a symbolic link inside "game" points to.
#include "support/FolderFixture.h"

#include <QDir>
#include <QString>

namespace pindrel::test {

inline const QByteArray kGameIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Game</title>
<script src="app.js"></script>
<script type="module">import { score } from "./lib/score.mjs"; document.body.dataset.module = String(score);</script>
</head>
<body><h1 id="heading">Tap to start</h1>
<a id="sub" href="sub/page.html">Level 2</a>
</body></html>
)";

// Writes the apps of the preview tests into `apps` (made when missing); `secretFolder` receives the
// file outside, "secret.txt".
inline void writeTestApps(const QString& apps, const QString& secretFolder)
{
    writeFile(secretFolder + QStringLiteral("/secret.txt"), "top secret");
    writeFile(apps + QStringLiteral("/game/index.html"), kGameIndex);
    writeFile(apps + QStringLiteral("/game/app.js"),
              "window.addEventListener('DOMContentLoaded', () => { document.body.dataset.ran = 'yes'; });\n");
    writeFile(apps + QStringLiteral("/game/lib/score.mjs"), "export const score = 42;\n");
    writeFile(apps + QStringLiteral("/game/data.json"), R"({"level":1})");
    writeFile(apps + QStringLiteral("/game/sub/page.html"),
              "<!doctype html><html><head><title>Level 2</title></head><body>level two</body></html>");
    writeFile(apps + QStringLiteral("/game/has spaces & 100%.txt"), "odd name");
    makeLink(QStringLiteral("data.json"), apps + QStringLiteral("/game/link-in.json"));
    makeLink(secretFolder + QStringLiteral("/secret.txt"), apps + QStringLiteral("/game/link-out.txt"));
    makeLink(secretFolder, apps + QStringLiteral("/game/outside"));
    makeLink(QStringLiteral("../game-2"), apps + QStringLiteral("/game/sibling"));
    writeFile(apps + QStringLiteral("/game-2/index.html"),
              "<!doctype html><html><head><title>Game 2</title></head><body>second game \u00b7 zweites Spiel</body></html>");
    writeFile(apps + QStringLiteral("/game-2/data.json"), R"({"level":2})");
}

} // namespace pindrel::test
