#pragma once

// Driving a real web page in the GUI tests: waiting for loads and running scripts, with generous
// limits that only end a test that would otherwise hang.
#include <QSignalSpy>
#include <QString>
#include <QTest>
#include <QVariant>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include <optional>

namespace pindrel::test {

inline constexpr int kPageLimitMs = 30000;

// Waits for the page's next load to finish (or for one that finished since `spy` was made).
inline bool waitForLoad(QSignalSpy& spy, int count = 1)
{
    return QTest::qWaitFor([&] { return spy.count() >= count; }, kPageLimitMs);
}

// The value of a script, run in the page's main world.
inline QVariant evaluate(QWebEnginePage& page, const QString& script)
{
    std::optional<QVariant> result;
    page.runJavaScript(script, [&result](const QVariant& value) { result = value; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, kPageLimitMs)) << script.toStdString();
    return result.value_or(QVariant());
}

// Awaits a script expression that may give a promise: "ok:<value>" or "error:<reason>".
inline QString settle(QWebEnginePage& page, const QString& expression)
{
    evaluate(page, QStringLiteral("window.__settled = null; Promise.resolve().then(() => (%1))"
                                  ".then(v => { window.__settled = 'ok:' + v; }, e => { window.__settled = 'error:' + e; });"
                                  " true")
                       .arg(expression));
    QString settled;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            settled = evaluate(page, QStringLiteral("window.__settled")).toString();
            return !settled.isEmpty();
        },
        kPageLimitMs))
        << expression.toStdString();
    return settled;
}

inline QString quotedForScript(const QString& text)
{
    return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\''), QStringLiteral("\\'"))
        + QLatin1Char('\'');
}

// The text an XMLHttpRequest from the page gets, or "error:..." when it fails.
inline QString requestText(QWebEnginePage& page, const QString& url)
{
    return settle(page, QStringLiteral("new Promise((resolve, reject) => { const request = new XMLHttpRequest();"
                                       " request.open('GET', %1);"
                                       " request.onload = () => request.status >= 200 && request.status < 300"
                                       " ? resolve(request.responseText) : reject('status ' + request.status);"
                                       " request.onerror = () => reject('failed'); request.send(); })")
                            .arg(quotedForScript(url)));
}

// The text a fetch() from the page gets, or "error:..." when it fails.
inline QString fetchText(QWebEnginePage& page, const QString& url)
{
    return settle(page, QStringLiteral("fetch(%1).then(r => r.ok ? r.text() : Promise.reject('status ' + r.status))")
                            .arg(quotedForScript(url)));
}

} // namespace pindrel::test
