/*
 * Builds the environments child processes get: a snapshot of this process's variables, the
 * KEY=value list a spawn takes, and copies of an environment whose PATH is rebuilt with install
 * folders in front. The forms without arguments read the live environment and home folder on each
 * call.
 */
#include "harness/HarnessEnvironment.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QStringList>

namespace pindrel {

namespace {

// Map keys are case-sensitive, so only an upper-case PATH entry is read or replaced.
const QString pathKey = QStringLiteral("PATH");

} // namespace

EnvironmentMap applicationEnvironment()
{
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    EnvironmentMap map;
    for (const QString& key : system.keys())
        map.insert(key, system.value(key));
    return map;
}

std::vector<std::string> environmentEntries(const EnvironmentMap& environment)
{
    std::vector<std::string> entries;
    entries.reserve(static_cast<size_t>(environment.size()));
    // QMap iterates in key order, so the entries come out sorted by name; toStdString gives UTF-8.
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        entries.push_back((it.key() + u'=' + it.value()).toStdString());
    return entries;
}

EnvironmentMap harnessEnvironment(const EnvironmentMap& application, const QString& homeFolder)
{
    EnvironmentMap environment = application;
    QStringList entries = {QString::fromLatin1(homebrewBinFolder), QStringLiteral("/usr/local/bin"),
                           homeFolder + QStringLiteral("/.local/bin"), QStringLiteral("/usr/bin"),
                           QStringLiteral("/bin")};
    // The application's own PATH goes last, so the fixed folders win for a program found in both:
    // home /h and PATH "/opt/x" give "<brew>:/usr/local/bin:/h/.local/bin:/usr/bin:/bin:/opt/x";
    // with no PATH the list ends at /bin.
    if (auto own = application.constFind(pathKey); own != application.constEnd())
        entries.append(*own);
    environment.insert(pathKey, entries.join(QLatin1Char(':')));
    return environment;
}

EnvironmentMap harnessEnvironment()
{
    return harnessEnvironment(applicationEnvironment(), QDir::homePath());
}

namespace HarnessKinds {

EnvironmentMap processEnvironment(const EnvironmentMap& application, const QString& homeFolder)
{
    EnvironmentMap environment = application;
    // Home folders come first here, and /usr/bin and /bin appear only through the application's
    // PATH or the fallback: no PATH gives
    // "/h/.local/bin:/h/.opencode/bin:<brew>:/usr/local/bin:/usr/bin:/bin".
    const QStringList entries = {
        homeFolder + QStringLiteral("/.local/bin"),
        homeFolder + QStringLiteral("/.opencode/bin"),
        QString::fromLatin1(homebrewBinFolder),
        QStringLiteral("/usr/local/bin"),
        application.value(pathKey, QStringLiteral("/usr/bin:/bin")),
    };
    environment.insert(pathKey, entries.join(QLatin1Char(':')));
    return environment;
}

EnvironmentMap processEnvironment()
{
    return processEnvironment(applicationEnvironment(), QDir::homePath());
}

} // namespace HarnessKinds

} // namespace pindrel
