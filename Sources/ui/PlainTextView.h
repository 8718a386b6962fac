#pragma once

#include "decoding/SharedText.h"

#include <QWidget>

#include <memory>
#include <vector>

class QTextLayout;

namespace pindrel {

// Shows a plain text (never interpreted as markup), wrapped to the widget's width, selectable with the
// mouse and copyable, at whatever length a harness produces.
//
// The text is kept as paragraphs (split at line feeds, and very long lines additionally at a space) that
// are laid out only when they are painted or hit; the others count with an estimated height until
// then. So a long answer costs little until it is on screen, a resize lays out only what is visible,
// and a text that grows at its end (a streamed answer) lays out only its last paragraph anew.
class PlainTextView : public QWidget {
    Q_OBJECT
public:
    explicit PlainTextView(QWidget* parent = nullptr);
    ~PlainTextView() override;

    // Shows `text`. When it extends the text shown, only the added end is split and laid out anew;
    // anything else replaces the text (and clears the selection).
    void setText(const SharedText& text);
    const SharedText& text() const { return m_text; }
    QString toPlainText() const { return m_text.toString(); }

    QString selectedText() const;
    void selectAll();
    void clearSelection();

    // Width: the widest line without wrapping (short texts) or a wide preference (long ones).
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

    // The longest paragraph kept in one piece; longer lines are split at a space.
    static constexpr qsizetype maximumParagraph = 3000;

Q_SIGNALS:
    void selectionChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    struct Paragraph {
        qsizetype start = 0;
        qsizetype length = 0; // without its line end
        std::unique_ptr<QTextLayout> layout; // laid out at m_width, or null
        int height = 0;                      // exact when laid out, else an estimate
    };

    // Splits the text from paragraph `first` (which is replaced) to its end.
    void splitFrom(std::size_t first);
    void resetGeometryCache();
    // Makes `width` the layout width: drops the layouts made for another width and re-estimates.
    void setLayoutWidth(int width) const;
    int estimate(const Paragraph& paragraph, int width) const;
    void layOut(std::size_t index) const;
    // Lays out the paragraphs that intersect [top, bottom] (and settles their positions).
    void layOutRange(int top, int bottom) const;
    void updateTops() const;
    std::size_t paragraphAt(int y) const;
    qsizetype positionAt(const QPoint& point) const;
    int totalHeight() const;
    void copySelection() const;
    void noteHeightChange();

    SharedText m_text;
    mutable std::vector<Paragraph> m_paragraphs;
    mutable std::vector<int> m_tops; // top of each paragraph, then the total height
    mutable bool m_topsDirty = true;
    mutable int m_width = -1;
    mutable int m_naturalWidth = -1; // cached sizeHint width; -1: not computed
    // The font's average character width and line spacing, for estimates (-1: not read yet).
    mutable qreal m_charWidth = -1;
    mutable qreal m_lineSpacing = -1;
    int m_reportedHeight = -1;
    qsizetype m_anchor = 0;
    qsizetype m_cursor = 0;
    bool m_selecting = false;
};

} // namespace pindrel
