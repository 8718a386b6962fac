/*
 * A fixed table of a dozen sample chats is turned into a persisted UI state and written to disk.
 * sampleChats holds the table as a function-local static. sampleState walks it in table order,
 * building each chat's messages and fields from its entries and stepping the creation time back
 * after each one. writeSampleState encodes the result into the support folder. Nothing is
 * randomised beyond what ChatSession::make does, so the same `newest` gives the same chats, times
 * and titles.
 */
#pragma once

// A model state as a user who has worked with Pindrel for a while would have it: a dozen chats, the
// newest first, most of them answered by a harness (some with tool calls and a published app).
// Screenshots and the start-up benchmark use it, so what they show is what a user would see.
#include "app/ChatMessage.h"
#include "app/ChatSession.h"
#include "app/PersistedUIState.h"
#include "app/PindrelModel.h"
#include "app/Timestamp.h"
#include "decoding/HarnessToolActivity.h"

#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace pindrel::test {

// Plain C strings keep the table a constant aggregate. Each nullptr field is tested in
// sampleState, which then leaves the matching chat or message field unset.
struct SampleChat {
    const char* title;
    const char* harness; // raw value, or nullptr for a chat that never ran
    const char* model;   // nullptr: the harness's default
    const char* prompt;
    const char* answer;
    const char* appID;   // nullptr: no app published
    double elapsedSeconds;
};

// Newest first.
inline const QList<SampleChat>& sampleChats()
{
    // Built once, on the first call, and returned by reference, so every caller reads the same
    // list. Its order is the order of state.chats.
    static const QList<SampleChat> chats = {
        {"Breakout game with power-ups", "claude", "claude-sonnet-4-5",
         "Build a Breakout game with power-ups that widen the paddle or split the ball.",
         "I built Breakout in index.html: the paddle follows the mouse or the arrow keys, bricks drop a power-up "
         "one time in eight (a wider paddle for ten seconds, or three balls), and the level restarts when the last "
         "ball is lost.",
         "breakout", 84.2},
        {"Pomodoro timer & task list", "codex", nullptr,
         "A pomodoro timer with a small task list; tasks get a tomato for every finished session.",
         "Done. The timer runs 25/5 minute cycles with a long break after four, and every finished session adds a "
         "tomato to the task at the top of the list. Tasks are kept in localStorage.",
         "pomodoro-timer", 61.0},
        {"Budget tracker with monthly charts", "opencode", "anthropic/claude-sonnet-4-5",
         "Track expenses by category and show a bar chart per month.",
         "The tracker has a form for date, amount and category, a table you can sort, and a canvas bar chart per "
         "month. Everything is plain HTML, CSS and JavaScript with no libraries.",
         "budget-tracker", 132.7},
        {"Markdown notes with live preview", "gemini", "gemini-2.5-pro",
         "Notes app: markdown on the left, rendered preview on the right.",
         "Notes are listed on the left; editing one shows the rendered markdown beside it as you type. Headings, "
         "lists, code blocks and links are supported.",
         "markdown-notes", 97.4},
        {"Weather dashboard for three cities", "pi", nullptr,
         "A dashboard card per city with temperature, wind and a 5-day outlook (use made-up data).",
         "Three cards for Lisbon, Oslo and Tokyo with sample data, a °C/°F switch and a five-day strip with icons "
         "drawn in CSS.",
         "weather-dashboard", 45.9},
        {"Tetris clone with keyboard controls", "claude", nullptr,
         "Classic Tetris: arrows to move, up to rotate, space to drop, with a next-piece preview.",
         "Tetris is in index.html: the seven pieces with wall kicks, a next-piece preview, line clears with a flash "
         "and the speed rising every ten lines.",
         "tetris", 118.3},
        {"Recipe scaler: cups to grams", "ollama", "llama3.2",
         "Scale a recipe for a number of servings and convert cups to grams for flour, sugar and butter.",
         "Here is a single-page scaler: paste the ingredients, choose the servings, and each line is scaled and "
         "converted where a density is known.",
         nullptr, 23.5},
        {"Pixel-art editor with a 32×32 canvas", "codex", "gpt-5-codex",
         "Pixel-art editor, 32×32, palette of 16 colours, export PNG.",
         "The editor has a 32×32 grid, a 16-colour palette, fill and eraser tools, undo, and an export button that "
         "downloads a PNG at 10× scale.",
         "pixel-editor", 76.1},
        {"Flashcards for Spanish verbs", "opencode", nullptr,
         "Flashcards that drill the present tense of 30 common Spanish verbs.",
         "Each card shows a verb and a person; flip it to see the form, then mark it known or not. Cards you miss "
         "come back sooner.",
         "spanish-flashcards", 58.8},
        {"Habit tracker with streaks", "gemini", nullptr,
         "Habit tracker: check off habits per day and show the current streak.",
         "Add habits, tick them off on a week grid, and each habit shows its current and best streak.",
         "habit-tracker", 49.0},
        {"Unit converter", "pi", nullptr,
         "Length, weight and temperature converter.",
         "A converter with three tabs; values convert as you type in either field.",
         "unit-converter", 31.2},
        {"Ideas for a rainy-day game", nullptr, nullptr, "Give me five ideas for a small game to build today.", nullptr,
         nullptr, 0},
    };
    return chats;
}

// The state file's content for those chats, the newest made at `newest` and each other one some
// hours earlier. The first chat is selected.
inline PersistedUIState sampleState(Timestamp newest)
{
    PersistedUIState state;
    // `at` is the creation time of the chat being built. It starts at `newest` and drops by 11820
    // seconds per chat, so the twelfth chat is made 11 × 11820 = 130020 seconds (about 36 hours)
    // before `newest`.
    double at = newest.secondsSinceReferenceDate;
    for (const SampleChat& sample : sampleChats()) {
        const Timestamp created{at};
        // Every chat opens with the welcome text at its creation time, including the one that
        // never ran.
        QList<ChatMessage> messages{ChatMessage::make(ChatMessage::Role::assistant, PindrelModel::welcomeText, created)};
        // The prompt comes 20 seconds after the chat was made.
        messages.append(ChatMessage::make(ChatMessage::Role::user, QString::fromUtf8(sample.prompt), Timestamp{at + 20}));
        // A chat with no answer ends at the user's prompt, with no assistant reply or tool
        // activity.
        if (sample.answer) {
            QList<HarnessToolActivity> activities;
            if (sample.appID) {
                activities.append({QStringLiteral("call-1"), QStringLiteral("write"), HarnessToolStatus::completed,
                                   QStringLiteral("apps/%1/index.html").arg(QLatin1String(sample.appID)), std::nullopt,
                                   std::nullopt});
                activities.append({QStringLiteral("call-2"), QStringLiteral("bash"), HarnessToolStatus::completed,
                                   QStringLiteral("ls -la"), QStringLiteral("index.html"), std::nullopt});
            }
            // The answer is stamped after its elapsed time. For the first chat, the prompt lands
            // at newest + 20 and the answer at newest + 104.2. The app list is passed only when an
            // app was published.
            messages.append(ChatMessage::make(
                ChatMessage::Role::assistant, QString::fromUtf8(sample.answer), Timestamp{at + 20 + sample.elapsedSeconds},
                activities, sample.elapsedSeconds,
                sample.appID ? std::optional<QStringList>(QStringList{QLatin1String(sample.appID)}) : std::nullopt));
        }
        ChatSession chat = ChatSession::make(created, messages);
        chat.title = QString::fromUtf8(sample.title);
        // The model is set only under a harness, so a chat that never ran has neither. A null
        // model leaves modelID unset, which stands for the harness's default.
        if (sample.harness) {
            chat.harnessID = QLatin1String(sample.harness);
            if (sample.model)
                chat.modelID = QString::fromUtf8(sample.model);
        }
        if (sample.appID)
            chat.appID = QLatin1String(sample.appID);
        state.chats.append(chat);
        // 3 × 3600 + 17 × 60 = 11820 seconds, so no two chats share an hour slot.
        at -= 3 * 3600 + 17 * 60;
    }
    // first() needs a non-empty list. The table's twelve entries guarantee that, and the first is
    // the newest chat.
    state.selectedChatID = state.chats.first().id;
    return state;
}

// Writes that state as "<supportFolder>/ui-state.json". False when it could not be written.
inline bool writeSampleState(const QString& supportFolder, Timestamp newest)
{
    // The folder is not created here. If supportFolder does not exist, open fails and the function
    // returns false.
    QFile file(supportFolder + QStringLiteral("/ui-state.json"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Truncate replaces any earlier state file. write returns -1 on error, and the check also
    // treats an empty encoding as a failure.
    return file.write(sampleState(newest).encode()) > 0;
}

} // namespace pindrel::test
