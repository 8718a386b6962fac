#pragma once

#include "app/ChatMessage.h"

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace pindrel::ChatPrompts {

// The title a new chat takes from its first message: the first 42 characters as the user sees them
// (grapheme clusters, so an emoji or an accented letter is never cut in half), without an ellipsis.
QString title(const QString& text);

// What a prompt costs in the one command-line argument that carries it, in bytes: its UTF-8 size,
// or, when it travels inside a JSON body (`jsonEscaped`), its size once escaped. Never less than the
// real size.
qsizetype argumentBytes(QStringView text, bool jsonEscaped);

// The transcript sent when the harness cannot resume its own session:
// "Continue this Pindrel conversation.\n\n", the earlier messages ("User: ..." or "Assistant: ...",
// system messages left out) joined by "\n\n", "\n\nUser: ", the new text and "\nAssistant:".
//
// A harness argument has a size limit, so a long chat keeps only its most recent whole messages that
// fit within `budget` bytes (as argumentBytes counts them); the new text is always kept whole.
QString transcript(const QList<ChatMessage>& earlier, const QString& newText, qsizetype budget, bool jsonEscaped);

// The prompt wrapped in the workspace instructions: the chat folder, the active app's folder (when
// the chat is linked to one) or the rule for new apps, the built-in preview, the shared assets folder.
QString workspace(const QString& prompt, const QString& chatFolder, const std::optional<QString>& activeAppFolder,
                  const QString& assetsFolder);

} // namespace pindrel::ChatPrompts
