#pragma once

#include "app/ChatMessage.h"

#include <QDialog>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <cstdint>
#include <optional>

class QLabel;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QToolButton;

namespace pindrel {

class ActivitySpinner;
class ComposerView;
class ElidedLabel;
class LazyStackView;
class LiveRunView;
class PindrelModel;
class UnavailableContentView;

// The page of the Chats section: the selected chat in three bands. The header shows the chat's title
// (and the app it edits), the live run's phase with "Stop", the app-preview switch and the AI model
// button; the conversation shows the messages, the two starters of a chat without a user message and
// the live run card; the composer writes the next message. Beside the conversation, or in a sheet
// while the page is narrower than 880 points, it shows the app the chat builds.
//
// Everything shown is read from the model; every control calls one model operation or sets one model
// property. The conversation is built lazily (only the messages near the screen exist as widgets) and
// a streaming run updates only its card. It scrolls to the end only when the chat's message count or
// its run's revision changes; a page that comes on screen shows the first messages.
class ChatView : public QWidget {
    Q_OBJECT
public:
    explicit ChatView(PindrelModel& model, QWidget* parent = nullptr);
    ~ChatView() override;

    // The page width from which the app preview sits beside the conversation instead of in a sheet.
    static constexpr int inlinePreviewWidth = 880;

    static inline const QString buildAppStarter = QStringLiteral("Build an app that ");
    static inline const QString createGameStarter = QStringLiteral("Build a simple game where ");

    // The scroll and identity key of the live run card of a chat: "live-" and the chat's id in upper case.
    static QString liveKey(const QUuid& chatID);
    // The identity of an inline preview: the app's id, "-", and its modification time in seconds since
    // 1970 (0 without one).
    static QString previewKey(const QString& appID, const std::optional<QDateTime>& modifiedAt);

    LazyStackView* conversation() const { return m_list; }
    ComposerView* composer() const { return m_composer; }
    // The sheet that shows the preview while the page is narrow, or null.
    QDialog* previewSheet() const { return m_sheet; }
    // The inline preview pane, or null.
    QWidget* inlinePreview() const { return m_inlinePane; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildHeader(QWidget* header);
    void updateHeader();
    void updateRunChip();
    void updateModelButton();
    void updateConversation();
    void updateLiveCard();
    void applyScrollRules();
    void updatePreview();
    void openSheet();
    void closeSheet();
    void focusComposer();
    QWidget* makeItem(const QString& key);
    int estimateItem(const QString& key, int width) const;
    QWidget* makeStarters();

    PindrelModel& m_model;

    // Header.
    ElidedLabel* m_title = nullptr;
    QLabel* m_editing = nullptr;
    QWidget* m_runChip = nullptr;
    QLabel* m_runPhase = nullptr;
    QPushButton* m_stop = nullptr;
    QToolButton* m_previewToggle = nullptr;
    QPushButton* m_modelButton = nullptr;
    QLabel* m_modelIcon = nullptr;
    ElidedLabel* m_modelName = nullptr;
    ElidedLabel* m_modelDetail = nullptr;

    // Conversation.
    QSplitter* m_split = nullptr;
    QStackedWidget* m_conversationStack = nullptr;
    UnavailableContentView* m_empty = nullptr;
    LazyStackView* m_list = nullptr;
    ComposerView* m_composer = nullptr;

    // What the conversation shows: the chat, its messages (shared with the model's list) and the
    // index of each message's key.
    std::optional<QUuid> m_shownChatID;
    QList<ChatMessage> m_messages;
    QHash<QString, qsizetype> m_messageIndex;
    QPointer<LiveRunView> m_liveCard;
    bool m_liveInList = false;
    QString m_liveKey; // liveKey() of the chat on screen
    // The values the scrolling rules watch, as last seen.
    qsizetype m_observedCount = 0;
    std::optional<int64_t> m_observedRevision;
    // False until the first values are recorded: nothing scrolls when the page is first shown.
    bool m_observing = false;

    // Preview.
    QPointer<QWidget> m_inlinePane;
    QString m_inlineKey;
    QPointer<QDialog> m_sheet;
    QString m_sheetAppID;
    bool m_closingSheet = false;
    bool m_shownBefore = false;
};

} // namespace pindrel
