#include "harness/HarnessPromptBudget.h"

namespace pindrel::HarnessPromptBudget {

qsizetype argumentBytes(QStringView text, bool jsonEscaped)
{
    qsizetype bytes = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x80) {
            if (!jsonEscaped)
                bytes += 1;
            else if (u < 0x20 || u == 0x7f)
                bytes += 6; // \u00XX (a short form such as \n is smaller)
            else if (u == u'"' || u == u'\\')
                bytes += 2;
            else
                bytes += 1;
        } else if (u < 0x800) {
            bytes += 2;
        } else {
            bytes += 3; // a surrogate half counts 3, so a pair counts 6 for its 4 bytes
        }
    }
    return bytes;
}

qsizetype newestThatFit(const QStringList& entries, QStringView separator, qsizetype budget, bool jsonEscaped)
{
    const qsizetype separatorBytes = argumentBytes(separator, jsonEscaped);
    qsizetype used = 0;
    qsizetype kept = 0;
    for (qsizetype i = entries.size() - 1; i >= 0; --i) {
        const qsizetype cost = argumentBytes(entries[i], jsonEscaped) + (kept == 0 ? 0 : separatorBytes);
        if (used + cost > budget)
            break;
        used += cost;
        ++kept;
    }
    return kept;
}

} // namespace pindrel::HarnessPromptBudget
