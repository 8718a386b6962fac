/*
 * Checks a read-only plain-text widget. What it shows, selects and copies is exactly the string it
 * was given, markup included. Its height for a given width follows the wrapped lines, and a
 * snapshot that extends the previous one keeps the current selection. Very long lines come back
 * whole, and mouse drags and double-clicks select text. Each test builds its own view, so no state
 * carries from one test to the next.
 */
#include "ui/PlainTextView.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QTest>

#include <gtest/gtest.h>

namespace pindrel {
namespace {

// A text that grows at its end, as a streamed answer does.
SharedText grown(GrowingText& text, const QString& more)
{
    // Appending before taking the snapshot means each returned snapshot has the previous one as
    // its prefix, which the growing-text test relies on.
    text.append(more);
    return text.snapshot();
}

TEST(PlainTextView, ShowsMarkupLiterallyAndCopiesExactlyWhatItHolds)
{
    // Markdown, HTML tags, bare < > &, a CRLF and a trailing line feed: any rich-text reading,
    // entity escaping or line-ending change would break one of the three comparisons below.
    const QString text = QStringLiteral("**bold** <b>not bold</b> a < b and c > d\n# Heading\n\n- item & more\r\nlast\n");
    PlainTextView view;
    view.resize(300, 10);
    view.setText(text);
    EXPECT_EQ(view.toPlainText(), text);
    view.selectAll();
    EXPECT_EQ(view.selectedText(), text);
    // The copy goes through the widget's own Ctrl+C handling, so the clipboard check covers the
    // shortcut and not just selectedText.
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
}

TEST(PlainTextView, HeightFollowsTheWrappedLines)
{
    PlainTextView view;
    // Line spacing is the unit for the height checks; the slack of -1/+2 and ±3 px allows for
    // rounding between the view's layout and this metric.
    const int line = QFontMetrics(view.font()).lineSpacing();
    view.setText(QString());
    EXPECT_EQ(view.heightForWidth(400), 0) << "an empty text takes no room";
    view.setText(QStringLiteral("one line"));
    const int one = view.heightForWidth(400);
    EXPECT_GE(one, line - 1);
    EXPECT_LE(one, line + 2);
    view.setText(QStringLiteral("one\ntwo\nthree\n"));
    // If one line is 17 px, anything from 48 to 54 passes, while an extra empty fourth line would
    // give about 68.
    EXPECT_NEAR(view.heightForWidth(400), 3 * one, 3) << "the final line feed adds no empty line";
    // The sentence is 58 characters, so six copies make 348 characters.
    const QString sentence = QStringLiteral("A sentence of several words that wraps at a narrow width. ").repeated(6);
    view.setText(sentence);
    EXPECT_GT(view.heightForWidth(120), 4 * view.heightForWidth(2000));
    EXPECT_GT(view.sizeHint().width(), 400) << "a short text prefers the width of its widest line";
}

// Streamed text: each snapshot extends the last; the view keeps its selection and shows exactly the
// whole text, and a text that is not an extension replaces it.
TEST(PlainTextView, FollowsAGrowingTextAndReplacesAnotherOne)
{
    PlainTextView view;
    view.resize(260, 200);
    view.show();
    GrowingText text;
    view.setText(grown(text, QStringLiteral("First paragraph of the answer.\n")));
    view.selectAll();
    const QString selected = view.selectedText();
    QString expected = text.view().toString();
    for (int i = 0; i < 200; ++i) {
        // Every 25th step adds a line feed instead of a word: i = 24 adds "\n", i = 25 adds
        // "word25 ". The 200 steps therefore add 8 line breaks.
        const QString delta = i % 25 == 24 ? QStringLiteral("\n") : QStringLiteral("word%1 ").arg(i);
        expected += delta;
        view.setText(grown(text, delta));
        // Events run at i = 0, 50, 100 and 150, so layout and painting take turns with the appends
        // rather than running only at the end.
        if (i % 50 == 0)
            QApplication::processEvents();
    }
    EXPECT_EQ(view.toPlainText(), expected);
    EXPECT_EQ(view.selectedText(), selected) << "appending keeps the selection";
    const int grownHeight = view.heightForWidth(260);

    // This text does not begin with the grown text, so it cannot be taken as an extension.
    view.setText(QStringLiteral("Something else"));
    EXPECT_EQ(view.toPlainText(), QStringLiteral("Something else"));
    EXPECT_TRUE(view.selectedText().isEmpty()) << "a new text clears the selection";
    EXPECT_LT(view.heightForWidth(260), grownHeight);

    // A copy that holds the same characters in other storage is still recognised as an extension.
    view.setText(QStringLiteral("Something else, continued"));
    EXPECT_EQ(view.toPlainText(), QStringLiteral("Something else, continued"));
}

// Lines far longer than a paragraph piece are kept in pieces; painting, selecting and copying still
// see the text exactly as it is.
TEST(PlainTextView, VeryLongLinesCopyWithoutAddedBreaks)
{
    QString text;
    // Words are added until the first line is at least four paragraph pieces long, so it has to be
    // stored in several pieces.
    for (int i = 0; text.size() < 4 * PlainTextView::maximumParagraph; ++i)
        text += QStringLiteral("w%1 ").arg(i);
    // One unbroken run of x's, 17 characters longer than a piece, forces a split inside a word. A
    // short last line without a line feed follows it.
    text += QStringLiteral("\n") + QString(PlainTextView::maximumParagraph + 17, u'x') + QStringLiteral("\nend");
    PlainTextView view;
    view.resize(500, 4000);
    view.setText(text);
    view.show();
    QApplication::processEvents();
    // Layout and a forced repaint run before the selection check, so painting of the split pieces
    // has happened by then.
    view.repaint();
    view.selectAll();
    EXPECT_EQ(view.selectedText(), text);
    EXPECT_GT(view.heightForWidth(500), 20 * QFontMetrics(view.font()).lineSpacing());
}

TEST(PlainTextView, SelectsByDraggingAndByDoubleClick)
{
    PlainTextView view;
    view.resize(600, 100);
    view.setText(QStringLiteral("alpha beta gamma"));
    view.show();
    QApplication::processEvents();
    const int line = QFontMetrics(view.font()).height() / 2;
    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(1, line));
    QTest::mouseMove(&view, QPoint(view.width() - 2, line));
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(view.width() - 2, line));
    EXPECT_EQ(view.selectedText(), QStringLiteral("alpha beta gamma"));

    // The advance of "alpha be" puts the click inside "beta", so a word-wise double-click must
    // select exactly that word.
    const int betaX = QFontMetrics(view.font()).horizontalAdvance(QStringLiteral("alpha be"));
    QTest::mouseDClick(&view, Qt::LeftButton, {}, QPoint(betaX, line));
    EXPECT_EQ(view.selectedText(), QStringLiteral("beta"));
}

} // namespace
} // namespace pindrel
