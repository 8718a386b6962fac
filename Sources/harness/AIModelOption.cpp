/*
 * Derives list and route identifiers for a model option, filters options for the picker, and
 * hashes them. The matches method first rejects on the exact harness and provider strings, then
 * requires every lowercased query word to occur somewhere in one lowercased string built from the
 * option's visible fields.
 */
#include "harness/AIModelOption.h"

#include <QHashFunctions>
#include <QStringList>

#include <utility>

namespace pindrel {

// Characters are gathered into current and flushed at each whitespace run, so leading, trailing or
// repeated whitespace never yields an empty piece; for example "  gpt  4 " gives "gpt" and "4".
QStringList splitAtWhitespace(const QString& text)
{
    QStringList result;
    QString current;
    for (QChar c : text) {
        if (c.isSpace()) {
            if (!current.isEmpty())
                result.append(std::exchange(current, QString()));
        } else {
            current.append(c);
        }
    }
    if (!current.isEmpty())
        result.append(current);
    return result;
}

QString AIModelOption::id() const
{
    // Without a model id the option still gets a key distinct from any real model id, ending in
    // "/__default__".
    return HarnessKinds::rawValue(harness) + u'/' + modelID.value_or(QStringLiteral("__default__"));
}

QString AIModelOption::routeID() const
{
    return modelID ? HarnessKinds::rawValue(harness) + u'/' + *modelID : HarnessKinds::rawValue(harness);
}

bool AIModelOption::matches(const QString& query, const QString& harnessID, const QString& providerFilter) const
{
    if (!harnessID.isEmpty() && harnessID != HarnessKinds::rawValue(harness))
        return false;
    if (!providerFilter.isEmpty() && providerFilter != providerID)
        return false;
    const QStringList tokens = splitAtWhitespace(query.toLower());
    if (tokens.isEmpty())
        return true;
    // Tokens never contain whitespace, so a token can never match across the space that joins two
    // fields.
    const QString haystack = QStringList{name, modelID.value_or(QString()), providerID,
                                         HarnessKinds::displayName(harness), machineName()}
                                 .join(u' ')
                                 .toLower();
    for (const QString& token : tokens) {
        if (!haystack.contains(token))
            return false;
    }
    return true;
}

size_t qHash(const AIModelOption& option, size_t seed)
{
    QtPrivate::QHashCombine combine;
    seed = combine(seed, static_cast<int>(option.harness));
    // Hashing has_value separately keeps an absent model id and an empty one from always
    // colliding, matching the defaulted operator== that tells them apart.
    seed = combine(seed, option.modelID.has_value());
    seed = combine(seed, option.modelID.value_or(QString()));
    seed = combine(seed, option.name);
    seed = combine(seed, option.providerID);
    seed = combine(seed, option.status);
    seed = combine(seed, option.isAvailable);
    return seed;
}

} // namespace pindrel
