/*
 * Renders a plain text wrapped to the widget's width, with mouse selection and copying. splitFrom
 * cuts the text into paragraphs, each with an estimated height until layOut builds its QTextLayout
 * at m_width. updateTops then sums the heights into running tops, which paragraphAt
 * binary-searches by y. Painting and hit-testing lay out only the paragraphs they touch, except
 * that texts up to exactLayoutLimit characters are laid out whole whenever the width changes. The
 * selection is a pair of text offsets (anchor and cursor), drawn as one format range per
 * paragraph. Height changes reach parent layouts through noteHeightChange, which calls
 * updateGeometry only when the total differs from the last one reported.
 */
#include "ui/PlainTextView.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace pindrel {
namespace {

// Texts up to this length are laid out whole at every width asked for (exact heights, cheap); longer
// ones only where they are painted.
constexpr qsizetype exactLayoutLimit = 6000;
// Texts up to this length report the width of their widest line as their preferred width.
constexpr qsizetype naturalWidthLimit = 1500;
// The preferred width of longer texts: wider than any page, so they fill what they are given.
constexpr int wideWidth = 4000;

} // namespace

// Turning on height-for-width makes parent layouts ask heightForWidth. splitFrom(0) gives the
// empty text its single empty paragraph, so the list starts with one entry.
PlainTextView::PlainTextView(QWidget* parent)
    : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    splitFrom(0);
}

PlainTextView::~PlainTextView() = default;

void PlainTextView::setText(const SharedText& text)
{
    const QStringView shown = m_text.view();
    const QStringView next = text.view();
    // Snapshots of one growing text share their storage, so an extension is usually recognised by
    // its address alone; any other text is compared once.
    const bool extends = next.size() >= shown.size()
        && (shown.isEmpty() || next.data() == shown.data() || next.startsWith(shown));
    // Extends and has the same length means the same characters, so only the handle is replaced,
    // with no re-split, layout or repaint.
    if (extends && next.size() == shown.size()) {
        m_text = text;
        return;
    }
    int repaintFrom = 0;
    // On an extension only the last paragraph is re-split, because appended characters can only
    // lengthen it or add paragraphs after it. For example, "a\nb" grown to "a\nbc\nd" re-splits
    // from offset 2 into (2,2) and (5,1). This also strips a trailing '\r' once its '\n' arrives.
    // updateTops runs first so that the repaint starts at that paragraph's current top.
    if (extends && !m_paragraphs.empty()) {
        updateTops();
        const std::size_t last = m_paragraphs.size() - 1;
        repaintFrom = m_tops[last];
        m_text = text;
        splitFrom(last);
    } else {
        // A replacement invalidates the old offsets, so the selection collapses to 0, and the
        // signal fires only if the selection had moved from there.
        m_text = text;
        m_paragraphs.clear();
        splitFrom(0);
        if (m_anchor != 0 || m_cursor != 0) {
            m_anchor = m_cursor = 0;
            Q_EMIT selectionChanged();
        }
    }
    // The preferred width depends on the content, so sizeHint must measure again.
    m_naturalWidth = -1;
    // Short texts get exact layouts at once, but only if a width is known (m_width is -1 before
    // the first resize or height query).
    if (m_width >= 0 && m_text.size() <= exactLayoutLimit) {
        for (std::size_t i = 0; i < m_paragraphs.size(); ++i)
            layOut(i);
    }
    // For a replacement repaintFrom is 0, so the whole widget is repainted; for an extension only
    // the part from the last old paragraph down.
    update(QRect(0, repaintFrom, width(), std::max(0, height() - repaintFrom)));
    noteHeightChange();
}

// The shown callers pass 0 only with an empty list, where splitting starts at offset 0. An index
// beyond the list also starts from offset 0 and appends.
void PlainTextView::splitFrom(std::size_t first)
{
    const QStringView text = m_text.view();
    qsizetype position = first < m_paragraphs.size() ? m_paragraphs[first].start : 0;
    m_paragraphs.erase(m_paragraphs.begin() + qsizetype(std::min(first, m_paragraphs.size())), m_paragraphs.end());
    const qsizetype size = text.size();
    auto add = [&](qsizetype start, qsizetype length) {
        Paragraph paragraph;
        paragraph.start = start;
        paragraph.length = length;
        // Without a known width heights stay 0 until setLayoutWidth estimates them.
        paragraph.height = m_width >= 0 ? estimate(paragraph, m_width) : 0;
        m_paragraphs.push_back(std::move(paragraph));
    };
    while (true) {
        qsizetype lineFeed = text.indexOf(u'\n', position);
        if (lineFeed < 0)
            lineFeed = size;
        qsizetype end = lineFeed;
        // The '\r' of a CRLF is left out of the paragraph: "ab\r\ncd" gives (0,2) and (4,2). A
        // text ending in '\n' leaves a final empty paragraph at its end.
        if (end > position && lineFeed < size && text[end - 1] == u'\r')
            --end;
        // A very long line is kept in pieces, cut after a space where there is one.
        while (end - position > maximumParagraph) {
            qsizetype cut = position + maximumParagraph;
            // This looks for a space only in the second half of the piece, so pieces stay over
            // half the maximum. With no space, the cut is hard: a 7000-character run becomes 3000,
            // 3000 and 1000.
            for (qsizetype i = cut; i > position + maximumParagraph / 2; --i) {
                if (text[i - 1].isSpace()) {
                    cut = i;
                    break;
                }
            }
            // The cut is moved back one unit so that a surrogate pair stays in one piece.
            if (text[cut - 1].isHighSurrogate())
                --cut;
            add(position, cut - position);
            position = cut;
        }
        add(position, end - position);
        if (lineFeed >= size)
            break;
        position = lineFeed + 1;
    }
    m_topsDirty = true;
}

int PlainTextView::estimate(const Paragraph& paragraph, int width) const
{
    // Metrics are read lazily; changeEvent resets them to -1 on a font change.
    if (m_charWidth < 0) {
        const QFontMetricsF metrics(font());
        m_charWidth = metrics.averageCharWidth();
        m_lineSpacing = metrics.lineSpacing();
    }
    const bool lastAndEmpty = paragraph.length == 0 && !m_paragraphs.empty() && &paragraph == &m_paragraphs.back();
    if (lastAndEmpty)
        return 0;
    // The estimate is at least one line. For example, 250 characters at an average width of 7 in
    // 700 px is 2.5, rounded up to 3 lines; at a spacing of 16 that is 48. The trailing empty
    // paragraph counts 0, as layOut gives it.
    const qreal advance = paragraph.length * m_charWidth;
    const int lines = std::max(1, int(std::ceil(advance / std::max(1, width))));
    return int(std::ceil(lines * m_lineSpacing));
}

void PlainTextView::setLayoutWidth(int width) const
{
    // Repeated calls from paint and resize at the same width keep the existing layouts. The method
    // is const because only mutable caches change.
    if (width == m_width)
        return;
    m_width = width;
    for (Paragraph& paragraph : m_paragraphs) {
        // Wrapping depends on the width, so every layout is dropped and each height becomes an
        // estimate again.
        paragraph.layout.reset();
        paragraph.height = estimate(paragraph, width);
    }
    m_topsDirty = true;
    if (m_text.size() <= exactLayoutLimit) {
        for (std::size_t i = 0; i < m_paragraphs.size(); ++i)
            layOut(i);
    }
}

void PlainTextView::layOut(std::size_t index) const
{
    Paragraph& paragraph = m_paragraphs[index];
    // Without a width nothing can wrap, so the paragraph keeps its estimate.
    if (paragraph.layout || m_width < 0)
        return;
    if (paragraph.length == 0 && index + 1 == m_paragraphs.size()) {
        // The empty end after a final line feed (or an empty text) takes no room.
        paragraph.height = 0;
        m_topsDirty = true;
        return;
    }
    // The layout gets its own copy of the paragraph's slice, so its positions count from the
    // paragraph start.
    auto layout = std::make_unique<QTextLayout>(m_text.view().sliced(paragraph.start, paragraph.length).toString(),
                                                font());
    QTextOption option(Qt::AlignLeading);
    // Words wrap at word boundaries where possible and anywhere otherwise, so no line exceeds the
    // width. A width of 0 is raised to 1.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(layoutDirection());
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    layout->beginLayout();
    qreal y = 0;
    while (true) {
        QTextLine line = layout->createLine();
        if (!line.isValid())
            break;
        line.setLeadingIncluded(true);
        line.setLineWidth(std::max(1, m_width));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout->endLayout();
    // Tops are marked dirty only when the exact height differs from the estimate it replaces.
    const int height = int(std::ceil(y));
    if (height != paragraph.height)
        m_topsDirty = true;
    paragraph.height = height;
    paragraph.layout = std::move(layout);
}

void PlainTextView::updateTops() const
{
    // m_tops holds one entry per paragraph plus the total. For heights 16, 32 and 0 it is 0, 16,
    // 48, 48.
    if (!m_topsDirty && m_tops.size() == m_paragraphs.size() + 1)
        return;
    m_tops.resize(m_paragraphs.size() + 1);
    int y = 0;
    for (std::size_t i = 0; i < m_paragraphs.size(); ++i) {
        m_tops[i] = y;
        y += m_paragraphs[i].height;
    }
    m_tops.back() = y;
    m_topsDirty = false;
}

int PlainTextView::totalHeight() const
{
    updateTops();
    return m_tops.back();
}

std::size_t PlainTextView::paragraphAt(int y) const
{
    updateTops();
    if (m_paragraphs.empty())
        return 0;
    // The last paragraph whose top is at or above y.
    const auto after = std::upper_bound(m_tops.begin(), m_tops.end() - 1, y);
    const std::size_t index = after == m_tops.begin() ? 0 : std::size_t(after - m_tops.begin() - 1);
    return std::min(index, m_paragraphs.size() - 1);
}

void PlainTextView::layOutRange(int top, int bottom) const
{
    // Laying a paragraph out settles its height, which moves those below it; repeat until the range
    // holds only laid-out paragraphs.
    for (int pass = 0; pass < 8; ++pass) {
        bool changed = false;
        updateTops();
        for (std::size_t i = paragraphAt(top); i < m_paragraphs.size() && m_tops[i] <= bottom; ++i) {
            // The trailing empty paragraph never gets a layout, so it is skipped; otherwise every
            // pass would count as a change.
            if (!m_paragraphs[i].layout && !(m_paragraphs[i].length == 0 && i + 1 == m_paragraphs.size())) {
                layOut(i);
                changed = true;
            }
        }
        if (!changed)
            break;
    }
}

QSize PlainTextView::sizeHint() const
{
    // The width is cached until the text, font or direction changes. For short texts it is the
    // widest unwrapped paragraph plus 1, capped at 4000.
    if (m_naturalWidth < 0) {
        if (m_text.size() > naturalWidthLimit) {
            m_naturalWidth = wideWidth;
        } else {
            const QFontMetricsF metrics(font());
            qreal widest = 0;
            for (const Paragraph& paragraph : m_paragraphs) {
                widest = std::max(widest, metrics.horizontalAdvance(
                                              m_text.view().sliced(paragraph.start, paragraph.length).toString()));
            }
            m_naturalWidth = std::min(wideWidth, int(std::ceil(widest)) + 1);
        }
    }
    // The height is a sum of estimates at the preferred width, not of exact layouts.
    int height = 0;
    for (const Paragraph& paragraph : m_paragraphs)
        height += estimate(paragraph, std::max(1, m_naturalWidth));
    return {m_naturalWidth, height};
}

QSize PlainTextView::minimumSizeHint() const
{
    const QFontMetricsF metrics(font());
    // The minimum is about four average characters wide, or the preferred width if that is
    // narrower. Height is left to heightForWidth.
    return {std::min(sizeHint().width(), int(std::ceil(metrics.averageCharWidth() * 4))), 0};
}

int PlainTextView::heightForWidth(int width) const
{
    if (width <= 0)
        return 0;
    // For the current width, or for any width of a short text, this switches the layout width and
    // returns the tops' total (exact where laid out).
    if (width == m_width || m_text.size() <= exactLayoutLimit) {
        setLayoutWidth(width);
        return totalHeight();
    }
    // A long text asked about another width: an estimate, keeping the layouts made for the current one.
    int height = 0;
    for (const Paragraph& paragraph : m_paragraphs)
        height += estimate(paragraph, width);
    return height;
}

void PlainTextView::noteHeightChange()
{
    // Painting calls this too. Calling updateGeometry only on a real change keeps paint and
    // relayout from triggering each other endlessly.
    const int height = totalHeight();
    if (height != m_reportedHeight) {
        m_reportedHeight = height;
        updateGeometry();
    }
}

void PlainTextView::paintEvent(QPaintEvent* event)
{
    // Layout, tops and the paragraph loop must come in this order. The clip range is laid out
    // before tops are read, so drawing positions match the settled heights.
    setLayoutWidth(width());
    const QRect clip = event->rect();
    layOutRange(clip.top(), clip.bottom());
    updateTops();

    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
    const qsizetype selectionStart = std::min(m_anchor, m_cursor);
    const qsizetype selectionEnd = std::max(m_anchor, m_cursor);
    for (std::size_t i = paragraphAt(clip.top()); i < m_paragraphs.size() && m_tops[i] <= clip.bottom(); ++i) {
        const Paragraph& paragraph = m_paragraphs[i];
        // Only the trailing empty paragraph is expected to lack a layout here.
        if (!paragraph.layout)
            continue;
        QList<QTextLayout::FormatRange> selections;
        // The selection is clipped to the paragraph: a selection of 5–12 over a paragraph at 10
        // with length 8 gives range start 0, length 2. Line ends between paragraphs are not
        // highlighted.
        const qsizetype from = std::max(selectionStart, paragraph.start);
        const qsizetype to = std::min(selectionEnd, paragraph.start + paragraph.length);
        if (to > from) {
            QTextLayout::FormatRange range;
            range.start = int(from - paragraph.start);
            range.length = int(to - from);
            range.format.setBackground(palette().brush(group, QPalette::Highlight));
            range.format.setForeground(palette().brush(group, QPalette::HighlightedText));
            selections.append(range);
        }
        paragraph.layout->draw(&painter, QPointF(0, m_tops[i]), selections, clip);
    }
    painter.end();
    // Laying out the range may have changed heights, which parents must hear about.
    noteHeightChange();
}

// The text is rewrapped at the new width, and any change in total height is reported.
void PlainTextView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    setLayoutWidth(width());
    noteHeightChange();
}

void PlainTextView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange) {
        const int width = m_width;
        // m_width is cleared first so that setLayoutWidth(width) does not return early on an
        // unchanged width. Every layout and estimate is rebuilt with the new font or direction.
        m_width = -1;
        m_naturalWidth = -1;
        m_charWidth = -1;
        for (Paragraph& paragraph : m_paragraphs)
            paragraph.layout.reset();
        if (width >= 0)
            setLayoutWidth(width);
        noteHeightChange();
        update();
    }
}

qsizetype PlainTextView::positionAt(const QPoint& point) const
{
    if (m_paragraphs.empty() || m_width < 0)
        return 0;
    // y is clamped into the text so that a drag above or below it still hits a paragraph.
    const int y = std::clamp(point.y(), 0, std::max(0, totalHeight() - 1));
    std::size_t index = paragraphAt(y);
    // Laying out settles heights that can move paragraph boundaries. The paragraph at y is
    // therefore found, laid out, found again and laid out again before tops are read.
    layOut(index);
    index = paragraphAt(y);
    layOut(index);
    updateTops();
    const Paragraph& paragraph = m_paragraphs[index];
    if (!paragraph.layout)
        return paragraph.start;
    // A point below all text maps to the end of the text.
    if (point.y() >= m_tops.back())
        return m_text.size();
    const qreal localY = point.y() - m_tops[index];
    const int lines = paragraph.layout->lineCount();
    for (int i = 0; i < lines; ++i) {
        const QTextLine line = paragraph.layout->lineAt(i);
        // The line taken is the first whose bottom is below the point, or the last line. xToCursor
        // gives an offset inside the paragraph, which is added to its start.
        if (localY < line.y() + line.height() || i == lines - 1)
            return paragraph.start + line.xToCursor(point.x());
    }
    return paragraph.start;
}

QString PlainTextView::selectedText() const
{
    const qsizetype start = std::min(m_anchor, m_cursor);
    // The end is clamped to the text length before slicing.
    const qsizetype end = std::min(std::max(m_anchor, m_cursor), m_text.size());
    if (end <= start)
        return {};
    return m_text.view().sliced(start, end - start).toString();
}

void PlainTextView::selectAll()
{
    m_anchor = 0;
    m_cursor = m_text.size();
    update();
    // The signal fires even if everything was already selected.
    Q_EMIT selectionChanged();
}

void PlainTextView::clearSelection()
{
    if (m_anchor == m_cursor)
        return;
    // Clearing collapses both ends to offset 0, not to the cursor.
    m_anchor = m_cursor = 0;
    update();
    Q_EMIT selectionChanged();
}

void PlainTextView::copySelection() const
{
    const QString selected = selectedText();
    // An empty selection leaves the clipboard unchanged.
    if (!selected.isEmpty())
        QGuiApplication::clipboard()->setText(selected);
}

void PlainTextView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    const qsizetype position = positionAt(event->position().toPoint());
    // Shift keeps the old anchor, so the click extends the selection instead of starting a new
    // one.
    if (!(event->modifiers() & Qt::ShiftModifier))
        m_anchor = position;
    m_cursor = position;
    m_selecting = true;
    update();
    Q_EMIT selectionChanged();
}

void PlainTextView::mouseMoveEvent(QMouseEvent* event)
{
    // Moves are tracked only between a left press and its release.
    if (!m_selecting)
        return QWidget::mouseMoveEvent(event);
    const qsizetype position = positionAt(event->position().toPoint());
    // The repaint and signal happen only when the hit offset actually moves.
    if (position != m_cursor) {
        m_cursor = position;
        update();
        Q_EMIT selectionChanged();
    }
}

void PlainTextView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !m_selecting)
        return QWidget::mouseReleaseEvent(event);
    m_selecting = false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    // On platforms with a selection clipboard, a finished drag also fills that buffer.
    if (clipboard->supportsSelection() && m_anchor != m_cursor)
        clipboard->setText(selectedText(), QClipboard::Selection);
}

void PlainTextView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseDoubleClickEvent(event);
    const qsizetype position = positionAt(event->position().toPoint());
    const QString text = m_text.view().toString();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
    finder.setPosition(position);
    // The word is found on a copy of the whole text. For "hello world" clicked at 7, the previous
    // boundary is 6 and the next is 11, so "world" is selected; at a boundary such as 5, the span
    // reaching to the next boundary is selected. A -1 result falls back to the text's start or
    // end.
    qsizetype start = finder.isAtBoundary() ? position : finder.toPreviousBoundary();
    finder.setPosition(position);
    qsizetype end = finder.toNextBoundary();
    if (start < 0)
        start = 0;
    if (end < 0)
        end = text.size();
    m_anchor = start;
    m_cursor = end;
    m_selecting = false;
    update();
    Q_EMIT selectionChanged();
}

void PlainTextView::keyPressEvent(QKeyEvent* event)
{
    // Only the platform's copy and select-all shortcuts are handled; other keys go to QWidget.
    // Focus comes from a click (ClickFocus).
    if (event == QKeySequence::Copy) {
        copySelection();
        return;
    }
    if (event == QKeySequence::SelectAll) {
        selectAll();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PlainTextView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    QAction* copy = menu.addAction(tr("Copy"), this, &PlainTextView::copySelection);
    // Copy is disabled while the selection is empty.
    copy->setEnabled(m_anchor != m_cursor);
    menu.addAction(tr("Select All"), this, &PlainTextView::selectAll);
    menu.exec(event->globalPos());
}

void PlainTextView::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    // The highlight uses the Active or Inactive colour group by focus, so the text is repainted
    // when focus changes.
    update();
}

void PlainTextView::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    update();
}

} // namespace pindrel
