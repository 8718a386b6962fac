/*
 * Builds the composer band and keeps its field in step with the model's draft for the selected
 * chat. Each edit in the field is written to the model and then read back. Draft changes that come
 * from the model are written into the field under the m_syncing guard, so they are not echoed
 * back. updateState() recomputes the send button and the hint line whenever the draft, the running
 * chats or the selected chat change. Both Return and the button send through
 * PindrelModel::sendMessage().
 */
#include "ui/ComposerView.h"

#include "app/PindrelModel.h"
#include "ui/SystemSymbol.h"
#include "ui/ViewStyle.h"

#include <QAbstractTextDocumentLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>

#include <cmath>

namespace pindrel {
namespace {

// The field's inset inside its rounded ground, the same on all four sides.
constexpr int fieldPadding = 12;

// The rounded, lightly filled ground the field sits on (the field itself draws no border or bezel).
class FieldGround : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // The quaternary colour at 65% opacity, with 12-pixel corners.
        ViewStyle::fillRounded(painter, QRectF(rect()), 12, ViewStyle::withOpacity(ViewStyle::quaternary(palette()), 0.65));
    }
};

// The circular send button, filled with the accent colour while it can send.
class SendButton : public QPushButton {
public:
    explicit SendButton(QWidget* parent)
        : QPushButton(parent)
    {
        setFixedSize(30, 30);
        setCursor(Qt::PointingHandCursor);
        // Tab reaches the button, but clicking it does not take focus away from the field.
        setFocusPolicy(Qt::TabFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPalette& colours = palette();
        QColor fill = isEnabled() ? ViewStyle::accent(colours) : ViewStyle::tertiary(colours);
        // Pressing darkens the accent by 15%; a disabled button keeps the tertiary fill.
        if (isEnabled() && isDown())
            fill = fill.darker(115);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        QColor glyph = isEnabled() ? colours.color(QPalette::HighlightedText) : colours.color(QPalette::Window);
        // Forced opaque, so a translucent palette colour cannot dim the arrow against the fill.
        glyph.setAlpha(255);
        const QIcon icon = systemSymbol(u"arrow.up", glyph);
        const int size = 16;
        icon.paint(&painter, QRect((width() - size) / 2, (height() - size) / 2, size, size));
        if (hasFocus()) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(ViewStyle::withOpacity(ViewStyle::accent(colours), 0.5), 2));
            painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
        }
    }
};

} // namespace

ComposerField::ComposerField(PindrelModel& model, QWidget* parent)
    : QTextEdit(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("composer-field"));
    setAccessibleName(QStringLiteral("Message"));
    setAcceptRichText(false);
    setPlaceholderText(QStringLiteral("Message Pindrel…"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Tab moves focus onward instead of inserting a tab character.
    setTabChangesFocus(true);
    setLineWrapMode(QTextEdit::WidgetWidth);
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setFont(ViewStyle::font(TextRole::body));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { updateGeometry(); });
}

QSize ComposerField::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int line = metrics.lineSpacing();
    const int content = int(std::ceil(document()->size().height()));
    // The height follows the document, held between one and seven lines: with 17-pixel lines a
    // 100-pixel document stays at 100, and a 150-pixel one is capped at 119, with the rest
    // scrolling inside.
    const int height = std::clamp(content, minimumLines * line, maximumLines * line);
    return {QTextEdit::sizeHint().width(), height + 2 * frameWidth()};
}

QSize ComposerField::minimumSizeHint() const
{
    // Only the width has a small fixed floor; the height stays the current line-clamped height.
    return {80, sizeHint().height()};
}

void ComposerField::keyPressEvent(QKeyEvent* event)
{
    const bool returnKey = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Without Shift, Return sends only on the first press and only while the selected chat is
    // idle. Repeats of a held key, and Return during a run, fall through to QTextEdit's own
    // handling below.
    if (returnKey && !event->isAutoRepeat() && !(event->modifiers() & Qt::ShiftModifier)
        && !m_model.isSelectedChatRunning()) {
        // Sends, or does nothing for a blank draft; either way the field never sees the key.
        m_model.sendMessage();
        event->accept();
        return;
    }
    if (returnKey && (event->modifiers() & Qt::ShiftModifier)) {
        // A line break, as the hint line promises.
        textCursor().insertText(QStringLiteral("\n"));
        ensureCursorVisible();
        event->accept();
        return;
    }
    QTextEdit::keyPressEvent(event);
}

ComposerView::ComposerView(PindrelModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("composer"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(6);

    auto* input = new QHBoxLayout;
    input->setSpacing(12);
    auto* ground = new FieldGround(this);
    auto* groundLayout = new QVBoxLayout(ground);
    groundLayout->setContentsMargins(fieldPadding, fieldPadding, fieldPadding, fieldPadding);
    m_field = new ComposerField(model, ground);
    groundLayout->addWidget(m_field);
    input->addWidget(ground, 1, Qt::AlignBottom);

    m_send = new SendButton(this);
    m_send->setObjectName(QStringLiteral("send-message"));
    m_send->setToolTip(QStringLiteral("Send message"));
    m_send->setAccessibleName(QStringLiteral("Send message"));
    // Ctrl+Return clicks the button too; while the button is disabled the shortcut does nothing,
    // so the same draft and run rules apply.
    m_send->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    connect(m_send, &QPushButton::clicked, this, [this] { m_model.sendMessage(); });
    input->addWidget(m_send, 0, Qt::AlignBottom);
    column->addLayout(input);

    m_hint = new QLabel(this);
    m_hint->setObjectName(QStringLiteral("composer-hint"));
    m_hint->setTextFormat(Qt::PlainText);
    ViewStyle::apply(*m_hint, TextRole::caption2);
    ViewStyle::makeSecondary(*m_hint);
    column->addWidget(m_hint);

    connect(m_field, &QTextEdit::textChanged, this, [this] {
        // Set while syncFromModel() writes the field, so that write is not sent back to the model.
        if (m_syncing)
            return;
        m_model.setComposerText(m_field->toPlainText());
        // The model may refuse the text (no chat selected): the field shows what the model holds.
        syncFromModel();
        updateState();
    });
    connect(&model, &PindrelModel::composerTextChanged, this, [this] {
        syncFromModel();
        updateState();
    });
    connect(&model, &PindrelModel::runningChatsChanged, this, &ComposerView::updateState);
    connect(&model, &PindrelModel::selectedChatIDChanged, this, &ComposerView::updateState);

    // The first pull, so a chat that already has a draft shows it at once.
    syncFromModel();
    updateState();
}

void ComposerView::focusField()
{
    m_field->setFocus(Qt::OtherFocusReason);
    QTextCursor cursor = m_field->textCursor();
    cursor.movePosition(QTextCursor::End);
    m_field->setTextCursor(cursor);
}

void ComposerView::syncFromModel()
{
    const QString draft = m_model.composerText();
    // Matching text is left alone, so typing does not move the caret to the end on every
    // keystroke.
    if (m_field->toPlainText() == draft)
        return;
    m_syncing = true;
    m_field->setPlainText(draft);
    QTextCursor cursor = m_field->textCursor();
    cursor.movePosition(QTextCursor::End);
    m_field->setTextCursor(cursor);
    m_syncing = false;
}

void ComposerView::updateState()
{
    const bool running = m_model.isSelectedChatRunning();
    // Sending needs a draft with more than whitespace and an idle chat; a draft of only spaces and
    // line breaks keeps the button disabled.
    m_send->setEnabled(!m_model.composerText().trimmed().isEmpty() && !running);
    m_hint->setText(running ? runningHint : idleHint);
}

} // namespace pindrel
