#pragma once

// The chat page on a real model: harness turns run for real (scripted harness programs under the
// sandbox helper), and the page is shown offscreen in a window of its own.
#include "app/ModelRunSupport.h"
#include "ui/ChatView.h"

#include "app/ChatMessage.h"
#include "app/ChatSession.h"
#include "ui/LazyStackView.h"

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QWidget>

#include <memory>

namespace pindrel::test {

// Lets queued layouts, posted results and paints run.
inline void settle()
{
    for (int i = 0; i < 6; ++i)
        QApplication::processEvents();
}

// One Codex JSONL record about an item ("item.started", "item.completed").
inline QString codexItem(const char* phase, const QJsonObject& item)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"type", phase}, {"item", item}}).toJson(QJsonDocument::Compact));
}

// The first widget of type T named `name` under `root`.
template <class T>
T* child(const QObject& root, const QString& name)
{
    return root.findChild<T*>(name);
}

class ChatPageFixture : public ModelRunFixture {
protected:
    ChatMessage message(ChatMessage::Role role, const QString& text)
    {
        return ChatMessage::make(role, text, Timestamp::fromSystemTime(clock.now()));
    }
    // A chat of `count` messages, user and assistant in turn, each a few lines long.
    ChatSession longChat(int count, const QString& title = QStringLiteral("Long chat"))
    {
        QList<ChatMessage> messages;
        for (int i = 0; i < count; ++i) {
            const bool user = i % 2 == 0;
            messages.append(message(user ? ChatMessage::Role::user : ChatMessage::Role::assistant,
                                    QStringLiteral("Message %1. ").arg(i)
                                        + QStringLiteral("Some words to wrap over a line or two. ").repeated(user ? 1 : 4)));
        }
        ChatSession chat = ChatSession::make(Timestamp::fromSystemTime(clock.now()), messages);
        chat.title = title;
        return chat;
    }
    // Adds chats in front of the model's and selects the first.
    void addChats(PindrelModel& model, const QList<ChatSession>& chats)
    {
        model.setChats(chats + model.chats());
        model.setSelectedChatID(chats.first().id);
    }

    void SetUp() override
    {
        ModelRunFixture::SetUp();
        ASSERT_TRUE(m_streams.isValid());
    }

    // The page in a window of its own, shown at `size`.
    std::unique_ptr<ChatView> showPage(PindrelModel& model, QSize size = {900, 700})
    {
        auto page = std::make_unique<ChatView>(model);
        page->resize(size);
        page->show();
        settle();
        return page;
    }

    // Makes the harness print the lines of `before`, wait until release() is called, then print the
    // lines of `after` and end. Each line is one output record.
    void scriptPaused(HarnessKind harness, const QStringList& before, const QStringList& after,
                      const QString& extra = QString())
    {
        scriptStages(harness, {before, after}, extra);
    }
    // The same with any number of stages: the harness prints the first, then each next one after a
    // release().
    void scriptStages(HarnessKind harness, const QList<QStringList>& stages, const QString& extra = QString())
    {
        QString body = extra;
        for (qsizetype i = 0; i < stages.size(); ++i) {
            const QString lines = m_streams.filePath(QStringLiteral("stage-%1.jsonl").arg(i));
            writeLines(lines, stages[i]);
            if (i > 0)
                body += QStringLiteral("\nwhile [ ! -f '%1' ]; do sleep 0.02; done").arg(marker(i));
            body += QStringLiteral("\ncat '%1'").arg(lines);
        }
        script(harness, body);
    }
    // Lets the harness go on to its next stage.
    void release()
    {
        QFile file(marker(++m_released));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

private:
    QString marker(int stage) const { return m_streams.filePath(QStringLiteral("release-%1").arg(stage)); }
    static void writeLines(const QString& path, const QStringList& lines)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        for (const QString& line : lines)
            file.write(line.toUtf8() + '\n');
    }

    QTemporaryDir m_streams;
    int m_released = 0;
};

} // namespace pindrel::test
