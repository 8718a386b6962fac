#pragma once

#include <QTextEdit>
#include <QWidget>

class QLabel;
class QPushButton;

namespace pindrel {

class PindrelModel;

// The text field of the composer: the selected chat's draft, growing from one to seven lines and
// scrolling inside beyond that. Return sends (through the model) unless Shift is held or the chat is
// running; only the first press of the key sends, and a blank draft is consumed without sending.
class ComposerField : public QTextEdit {
    Q_OBJECT
public:
    ComposerField(PindrelModel& model, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    static constexpr int minimumLines = 1;
    static constexpr int maximumLines = 7;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    PindrelModel& m_model;
};

// The bottom band of the chat page: the draft field, the circular send button and a one-line hint. The
// field edits the model's draft of the selected chat, so each chat keeps its own unsent text; it stays
// editable while the chat runs, and only sending waits for the run to end.
class ComposerView : public QWidget {
    Q_OBJECT
public:
    explicit ComposerView(PindrelModel& model, QWidget* parent = nullptr);

    ComposerField* field() const { return m_field; }
    QPushButton* sendButton() const { return m_send; }
    // Gives the field the keyboard focus, with the caret at the end of the draft.
    void focusField();

    static inline const QString idleHint = QStringLiteral("Enter to send · Shift+Enter for a new line");
    static inline const QString runningHint = QStringLiteral("You can draft your next message while the AI works.");

private:
    void syncFromModel();
    void updateState();

    PindrelModel& m_model;
    ComposerField* m_field = nullptr;
    QPushButton* m_send = nullptr;
    QLabel* m_hint = nullptr;
    bool m_syncing = false;
};

} // namespace pindrel
