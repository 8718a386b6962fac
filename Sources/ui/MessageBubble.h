#pragma once

#include "app/ChatMessage.h"

#include <QUuid>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace pindrel {

class DisclosureGroup;
class PindrelModel;
class PlainTextView;

// One message of the chat on screen: the user's on the trailing side, the assistant's and the system's
// on the leading side, each in a rounded bubble as wide as its widest content (a 90-point gap on the far
// side bounds it). Top to bottom: who wrote it, the reasoning (collapsed), the tool calls, the text, a
// failed app registration with "Open Apps", one preview button per app the turn produced, the run
// time, and on system messages "Try Again" (only on the chat's last message, disabled while the chat
// runs) and "Change AI Model…". Each button calls one operation of the model.
class MessageBubble : public QWidget {
    Q_OBJECT
public:
    MessageBubble(PindrelModel& model, const ChatMessage& message, const QUuid& chatID, QWidget* parent = nullptr);

    // Shows a newer version of the same message (its apps or app issue filled in); the expanded flags
    // of its groups stay.
    void setMessage(const ChatMessage& message);
    const ChatMessage& message() const { return m_message; }
    const QUuid& chatID() const { return m_chatID; }

    // "You" for the user, "Pindrel" for the assistant and the system.
    static QString roleLabel(ChatMessage::Role role);
    // "Run time: 12s" (seconds truncated toward zero); none for a value that is not finite or has no
    // whole-number form, which only an edited state file can hold.
    static std::optional<QString> runTimeText(std::optional<double> elapsedSeconds);

    static constexpr int farSideGap = 90;

private:
    void build();
    void updateActions();

    PindrelModel& m_model;
    ChatMessage m_message;
    QUuid m_chatID;
    QWidget* m_bubble = nullptr;
    QVBoxLayout* m_content = nullptr;
    DisclosureGroup* m_reasoning = nullptr;
    PlainTextView* m_text = nullptr;
    QPushButton* m_tryAgain = nullptr;
};

} // namespace pindrel
