/*
 * Sizes a prompt against the single-argument limit in three parts: a fixed allowance for what the
 * builder puts beside the prompt, a byte cost per text that matches how the argument is encoded,
 * and a greedy walk from the newest entry back to the oldest that keeps the longest run of entries
 * fitting the room left. The cost function is chosen once by harness, so the same walk serves both
 * UTF-8 and JSON-escaped prompts.
 */
#include "harness/HarnessPromptBudget.h"

#include "harness/HarnessProcessBuilder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace pindrel {

namespace {

// Room for an option name the builder joins to the prompt ("--prompt=", "-q").
constexpr qsizetype optionNameBytes = 64;

} // namespace

HarnessPromptBudget::HarnessPromptBudget(HarnessKind harness, std::optional<QString> modelID)
    : m_harness(harness), m_modelID(std::move(modelID))
{
}

qsizetype HarnessPromptBudget::bytes() const
{
    // For Ollama the allowance is the compact JSON request body itself, built with the trimmed
    // model id, so a longer model name leaves less room for the prompt.
    if (m_harness != HarnessKind::ollama)
        return HarnessProcessBuilder::maximumArgumentBytes - optionNameBytes;
    // The request body with an empty prompt is what surrounds it.
    const QJsonObject message{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), QString()}};
    const QJsonObject body{{QStringLiteral("model"), m_modelID.value_or(QString()).trimmed()},
                           {QStringLiteral("messages"), QJsonArray{message}},
                           {QStringLiteral("stream"), true}};
    return HarnessProcessBuilder::maximumArgumentBytes - QJsonDocument(body).toJson(QJsonDocument::Compact).size();
}

qsizetype HarnessPromptBudget::cost(QStringView text) const
{
    return m_harness == HarnessKind::ollama ? jsonStringBytes(text) : utf8Bytes(text);
}

qsizetype HarnessPromptBudget::firstThatFits(const QStringList& entries, QStringView separator, qsizetype room) const
{
    const qsizetype separatorBytes = cost(separator);
    qsizetype first = entries.size();
    // Walks from newest to oldest and charges a separator for every entry after the first one
    // kept. Example: entries of 10, 20 and 30 bytes, separator 2, room 35: the 30 fits (room 5),
    // then 20 plus 2 does not, so 2 is returned.
    for (qsizetype i = entries.size() - 1; i >= 0; --i) {
        const qsizetype needed = cost(entries[i]) + (first < entries.size() ? separatorBytes : 0);
        if (needed > room)
            break;
        room -= needed;
        first = i;
    }
    return first;
}

qsizetype HarnessPromptBudget::utf8Bytes(QStringView text)
{
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        // A valid high-low pair is one code point above U+FFFF, which UTF-8 writes in four bytes,
        // so both units are consumed together.
        if (QChar::isHighSurrogate(u) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            bytes += 4;
            ++i;
        } else {
            bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : 3; // a lone surrogate becomes a 3-byte replacement
        }
    }
    return bytes;
}

qsizetype HarnessPromptBudget::jsonStringBytes(QStringView text)
{
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            bytes += 4;
            ++i;
        } else if (u < 0x20 || u == 0x7f || QChar::isSurrogate(u)) {
            bytes += 6; // \uXXXX (a short form such as \n is smaller)
        } else if (u == u'"' || u == u'\\') {
            bytes += 2;
        } else {
            bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        }
    }
    return bytes;
}

} // namespace pindrel
