#include "app/ChatPrompts.h"

#include "harness/HarnessPromptBudget.h"

#include <QTextBoundaryFinder>

namespace pindrel::ChatPrompts {

namespace {

constexpr int titleLength = 42;
const QString transcriptHeader = QStringLiteral("Continue this Pindrel conversation.\n\n");
const QString separator = QStringLiteral("\n\n");

QString line(const ChatMessage& message)
{
    return (message.role == ChatMessage::Role::user ? QStringLiteral("User: ") : QStringLiteral("Assistant: "))
        + message.text;
}

} // namespace

QString title(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int characters = 0;
    qsizetype end = 0;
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
    return HarnessPromptBudget::argumentBytes(text, jsonEscaped);
}

QString transcript(const QList<ChatMessage>& earlier, const QString& newText, qsizetype budget, bool jsonEscaped)
{
    const QString tail = QStringLiteral("\n\nUser: ") + newText + QStringLiteral("\nAssistant:");
    QStringList lines;
    for (const ChatMessage& message : earlier) {
        if (message.role != ChatMessage::Role::system)
            lines.append(line(message));
    }
    const qsizetype fixed = argumentBytes(transcriptHeader, jsonEscaped) + argumentBytes(tail, jsonEscaped);
    const qsizetype kept = HarnessPromptBudget::newestThatFit(lines, separator, budget - fixed, jsonEscaped);
    return transcriptHeader + lines.mid(lines.size() - kept).join(separator) + tail;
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
