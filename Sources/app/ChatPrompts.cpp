/*
 * Builds the texts handed to a harness. These are a chat title cut from the first message, a
 * transcript that replays earlier turns when no native session can be resumed, and the workspace
 * instructions wrapped around a prompt. argumentBytes is the shared size measure, and transcript
 * uses it to fit messages into a byte budget.
 */
#include "app/ChatPrompts.h"

#include <QTextBoundaryFinder>

namespace pindrel::ChatPrompts {

namespace {

constexpr int titleLength = 42;
const QString transcriptHeader = QStringLiteral("Continue this Pindrel conversation.\n\n");
const QString separator = QStringLiteral("\n\n");

QString line(const ChatMessage& message)
{
    // Anything that is not a user message is labelled Assistant; transcript skips system messages
    // before calling this.
    return (message.role == ChatMessage::Role::user ? QStringLiteral("User: ") : QStringLiteral("Assistant: "))
        + message.text;
}

} // namespace

QString title(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int characters = 0;
    qsizetype end = 0;
    // Each step moves to the next grapheme boundary. For "ab" the boundaries are 1 and 2, then
    // toNextBoundary returns -1 and end stays 2, so a short text comes back whole.
    while (characters < titleLength) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            break;
        end = next;
        ++characters;
    }
    return text.left(end);
}

qsizetype argumentBytes(QStringView text, bool jsonEscaped)
{
    qsizetype bytes = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Counted per UTF-16 unit. "é" (U+00E9) costs 2, and a letter followed by a quote costs 2
        // plain and 3 escaped.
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

QString transcript(const QList<ChatMessage>& earlier, const QString& newText, qsizetype budget, bool jsonEscaped)
{
    const QString tail = QStringLiteral("\n\nUser: ") + newText + QStringLiteral("\nAssistant:");
    // Header and tail are charged up front, so the new text is included even when it alone exceeds
    // the budget. In that case no earlier message fits.
    qsizetype used = argumentBytes(transcriptHeader, jsonEscaped) + argumentBytes(tail, jsonEscaped);
    const qsizetype separatorBytes = argumentBytes(separator, jsonEscaped);

    // Newest first, until the next older message no longer fits.
    QStringList kept;
    for (qsizetype i = earlier.size() - 1; i >= 0; --i) {
        if (earlier[i].role == ChatMessage::Role::system)
            continue;
        QString text = line(earlier[i]);
        const qsizetype cost = argumentBytes(text, jsonEscaped) + (kept.isEmpty() ? 0 : separatorBytes);
        // Stops at the first message that does not fit, so a smaller older message is not taken
        // and the kept run stays contiguous with the newest.
        if (used + cost > budget)
            break;
        used += cost;
        kept.append(std::move(text));
    }
    std::reverse(kept.begin(), kept.end());
    return transcriptHeader + kept.join(separator) + tail;
}

QString workspace(const QString& prompt, const QString& chatFolder, const std::optional<QString>& activeAppFolder,
                  const QString& assetsFolder)
{
    QString text = QStringLiteral("Pindrel workspace: chat folder ") + chatFolder + QStringLiteral(".\n");
    if (activeAppFolder)
        text += QStringLiteral("Active app: ") + *activeAppFolder
            + QStringLiteral(". Update this existing app in place. Use the chat folder only for scratch work.");
    else
        text += QStringLiteral("For app or game requests, create runnable HTML with relative assets in the chat folder. "
                               "Pindrel publishes completed HTML apps to Apps.");
    text += QStringLiteral("\nUse Pindrel's built-in preview. Do not launch external browsers.\nShared assets: ")
        + assetsFolder + QStringLiteral(".\n\nUser: ") + prompt;
    return text;
}

} // namespace pindrel::ChatPrompts
