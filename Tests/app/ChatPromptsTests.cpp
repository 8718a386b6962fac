// The texts the model builds for a harness: the chat title, the transcript and the workspace prompt.
#include "app/ChatPrompts.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

using namespace pindrel;

namespace {

// Every message gets the same timestamp of 1, so the prompts under test vary only with role and
// text.
ChatMessage message(ChatMessage::Role role, const QString& text)
{
    return ChatMessage::make(role, text, Timestamp{1});
}

} // namespace

// The title is cut at 42 user-perceived characters, not UTF-16 units. Forty-three letters lose
// one. The snake emoji is two units but one character. The joined family and "e" plus its
// combining accent count one each. Each pair of regional indicators is one flag, so only the first
// flag is kept.
TEST(ChatPrompts, TitleKeepsFortyTwoCharactersAsTheUserSeesThem)
{
    const struct {
        QString text;
        QString title;
    } cases[] = {
        {QStringLiteral("short"), QStringLiteral("short")},
        {QString(42, QLatin1Char('a')), QString(42, QLatin1Char('a'))},
        {QString(43, QLatin1Char('a')), QString(42, QLatin1Char('a'))},
        // 41 letters, then an emoji of two UTF-16 units: kept whole as the 42nd character.
        {QString(41, QLatin1Char('b')) + QStringLiteral("🐍tail"), QString(41, QLatin1Char('b')) + QStringLiteral("🐍")},
        // A family emoji joined by zero-width joiners and a letter with a combining accent count one each.
        {QString(40, QLatin1Char('c')) + QStringLiteral("👩‍👩‍👧e\u0301x"), QString(40, QLatin1Char('c')) + QStringLiteral("👩‍👩‍👧e\u0301")},
        {QString(41, QLatin1Char('d')) + QStringLiteral("🇫🇷🇩🇪"), QString(41, QLatin1Char('d')) + QStringLiteral("🇫🇷")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChatPrompts::title(c.text), c.title) << c.text.toStdString();
}

TEST(ChatPrompts, TranscriptFormat)
{
    const QList<ChatMessage> chat = {
        message(ChatMessage::Role::assistant, QStringLiteral("Welcome")),
        message(ChatMessage::Role::user, QStringLiteral("make a game")),
        message(ChatMessage::Role::assistant, QStringLiteral("partial")),
        message(ChatMessage::Role::system, QStringLiteral("Codex failed badly")),
    };
    // The expected text shows the system message left out, each kept message written as "Role:
    // text" with blank lines between them, and the typed text followed by a single newline and an
    // open "Assistant:". A budget of 1 << 20 keeps everything.
    EXPECT_EQ(ChatPrompts::transcript(chat, QStringLiteral("again"), 1 << 20, false),
              QStringLiteral("Continue this Pindrel conversation.\n\nAssistant: Welcome\n\nUser: make a game\n\n"
                             "Assistant: partial\n\nUser: again\nAssistant:"));
    // With no history the blank-line separators still surround the empty history, so four newlines
    // follow the header.
    EXPECT_EQ(ChatPrompts::transcript({}, QStringLiteral("hi"), 1 << 20, false),
              QStringLiteral("Continue this Pindrel conversation.\n\n\n\nUser: hi\nAssistant:"));
}

TEST(ChatPrompts, TranscriptKeepsTheNewestWholeMessagesThatFit)
{
    QList<ChatMessage> chat;
    for (int i = 0; i < 10; ++i)
        chat << message(i % 2 ? ChatMessage::Role::assistant : ChatMessage::Role::user, QStringLiteral("m%1 ").arg(i) + QString(100, 'x'));
    // The full transcript's own argumentBytes serves as an exact budget, so one byte less must
    // drop something.
    const QString all = ChatPrompts::transcript(chat, QStringLiteral("new"), 1 << 20, false);
    const qsizetype full = ChatPrompts::argumentBytes(all, false);
    EXPECT_EQ(ChatPrompts::transcript(chat, QStringLiteral("new"), full, false), all) << "exactly fitting keeps all";

    // One byte short drops only m0: messages go oldest first, and the result stays within the
    // budget.
    const QString cut = ChatPrompts::transcript(chat, QStringLiteral("new"), full - 1, false);
    EXPECT_FALSE(cut.contains(QStringLiteral("m0 "))) << "the oldest goes first";
    EXPECT_TRUE(cut.contains(QStringLiteral("Assistant: m1 ")));
    EXPECT_LE(ChatPrompts::argumentBytes(cut, false), full - 1);

    // A budget of 10 is smaller than the header, yet the header and typed text stay; only the
    // history is emptied.
    const QString none = ChatPrompts::transcript(chat, QStringLiteral("new"), 10, false);
    EXPECT_EQ(none, QStringLiteral("Continue this Pindrel conversation.\n\n\n\nUser: new\nAssistant:")) << "the typed text always";

    // A message too big to fit stops the walk: no older message is taken past the gap.
    chat[8].text = QString(5000, 'y');
    // With m8 grown to 5000 characters, m9 fits within 2000 bytes but m8 does not. The walk stops
    // at m8, so m7 is left out even though it alone would fit.
    const QString gap = ChatPrompts::transcript(chat, QStringLiteral("new"), 2000, false);
    EXPECT_TRUE(gap.contains(QStringLiteral("m9 ")));
    EXPECT_FALSE(gap.contains(QStringLiteral("m7 ")));
}

// The samples cover JSON-escaped quote and backslash, control characters, multibyte UTF-8, emoji
// sequences and the empty string.
TEST(ChatPrompts, ArgumentBytesNeverUndercountsTheRealSize)
{
    const QStringList samples = {QStringLiteral("plain"), QStringLiteral("quote \" and \\ backslash"),
                                 QStringLiteral("line\nfeed\ttab\r\x01\x7f"), QStringLiteral("é ü ß"),
                                 QStringLiteral("中文 🐍 👩‍👩‍👧"), QString()};
    for (const QString& text : samples) {
        // With escaping off, the count must be at least the UTF-8 byte length.
        EXPECT_GE(ChatPrompts::argumentBytes(text, false), text.toUtf8().size()) << text.toStdString();
        QByteArray body = QJsonDocument(QJsonObject{{"c", text}}).toJson(QJsonDocument::Compact);
        // The escaped length is the compact JSON of {"c": text} minus the 8 bytes of {"c":""}.
        // sizeof counts the terminating NUL, hence the minus 1.
        const qsizetype escaped = body.size() - qsizetype(sizeof("{\"c\":\"\"}") - 1);
        EXPECT_GE(ChatPrompts::argumentBytes(text, true), escaped) << text.toStdString();
    }
}

TEST(ChatPrompts, WorkspacePromptNamesTheFoldersAndTheActiveApp)
{
    // Without an active app, the prompt says where to create the HTML and that it gets published.
    // The paths are inserted as given.
    EXPECT_EQ(ChatPrompts::workspace(QStringLiteral("hi"), QStringLiteral("/s/workspace/sessions/abc"), std::nullopt,
                                     QStringLiteral("/s/workspace/assets")),
              QStringLiteral("Pindrel workspace: chat folder /s/workspace/sessions/abc.\n"
                             "For app or game requests, create runnable HTML with relative assets in the chat folder. "
                             "Pindrel publishes completed HTML apps to Apps.\n"
                             "Use Pindrel's built-in preview. Do not launch external browsers.\n"
                             "Shared assets: /s/workspace/assets.\n\nUser: hi"));
    // With an active app, its line replaces the create-and-publish line and the chat folder
    // becomes scratch space.
    EXPECT_EQ(ChatPrompts::workspace(QStringLiteral("hi"), QStringLiteral("/c"), QStringLiteral("/s/workspace/apps/snake"),
                                     QStringLiteral("/a")),
              QStringLiteral("Pindrel workspace: chat folder /c.\n"
                             "Active app: /s/workspace/apps/snake. Update this existing app in place. "
                             "Use the chat folder only for scratch work.\n"
                             "Use Pindrel's built-in preview. Do not launch external browsers.\n"
                             "Shared assets: /a.\n\nUser: hi"));
}
