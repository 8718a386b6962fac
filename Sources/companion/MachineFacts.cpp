/*
 * Reports the machine's display name, operating system version and CPU architecture. The name
 * comes from the first PRETTY_HOSTNAME line of an environment-style file that holds a non-blank
 * value, otherwise from the host name Qt reports.
 */
#include "companion/MachineFacts.h"

#include <QFile>
#include <QSysInfo>

namespace pindrel {

namespace {

// One value of an environment-style file: KEY=value, the value optionally in single or double quotes,
// with backslash escapes inside double quotes.
QString unquoted(const QString& raw)
{
    const QString value = raw.trimmed();
    if (value.size() >= 2 && value.front() == u'\'' && value.back() == u'\'')
        return value.mid(1, value.size() - 2);
    if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"') {
        QString result;
        const QString inner = value.mid(1, value.size() - 2);
        for (qsizetype i = 0; i < inner.size(); ++i) {
            // A backslash is dropped and the character after it kept as it is, so a\"b inside
            // double quotes becomes a"b; a lone trailing backslash stays.
            if (inner.at(i) == u'\\' && i + 1 < inner.size())
                ++i;
            result.append(inner.at(i));
        }
        return result;
    }
    return value;
}

} // namespace

QString MachineFacts::displayName(const QString& machineInfoPath)
{
    QFile file(machineInfoPath);
    if (file.open(QIODevice::ReadOnly)) {
        const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
        for (const QString& line : lines) {
            const QString trimmed = line.trimmed();
            if (!trimmed.startsWith(QLatin1StringView("PRETTY_HOSTNAME=")))
                continue;
            // 16 is the length of "PRETTY_HOSTNAME="; a blank value moves on to later lines, and
            // an unreadable file goes straight to the host name.
            const QString name = unquoted(trimmed.mid(16)).trimmed();
            if (!name.isEmpty())
                return name;
        }
    }
    return QSysInfo::machineHostName();
}

QString MachineFacts::operatingSystemVersion()
{
    return QSysInfo::prettyProductName();
}

QString MachineFacts::architecture()
{
    return QSysInfo::currentCpuArchitecture();
}

} // namespace pindrel
