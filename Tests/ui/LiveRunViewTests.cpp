/*
 * Tests the live run card and its tool activity rows. The card shows a ChatRunState that each test
 * changes with apply and passes in again with setRun. It reads time from a clock the test sets
 * before calling tick. A recorded harness output is decoded line by line, and the card is compared
 * with the run state after every event. Tool rows are also built alone to check their status words
 * and icons, their expanded content, and the height cap on long output.
 */
#include "decoding/HarnessStreamDecoder.h"
#include "support/TestPaths.h"
#include "ui/DisclosureGroup.h"
#include "ui/ElidedLabel.h"
#include "ui/LiveRunView.h"
#include "ui/PlainTextView.h"
#include "ui/ToolActivityRow.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace pindrel {
namespace {

// Every time in these tests is an offset from this start. The run's start and the card's clock
// therefore agree.
const Timestamp start{700000000.0};

// For example, at(1.5) is start plus 1.5 seconds.
Timestamp at(double seconds)
{
    return Timestamp{start.secondsSinceReferenceDate + seconds};
}

// A card on a clock the test sets.
struct Card {
    // The view's clock is a lambda that reads now through this. Assigning card.now before tick()
    // moves the card's time.
    explicit Card(const ChatRunState& run)
        : view(run, [this] { return now; })
    {
        view.resize(700, 400);
        view.show();
        // The card is shown and events are processed, so visibility checks reflect the laid-out
        // state.
        QApplication::processEvents();
    }
    QLabel* label(const char* name) { return view.findChild<QLabel*>(QLatin1String(name)); }
    bool visible(const char* name)
    {
        QWidget* widget = view.findChild<QWidget*>(QLatin1String(name));
        // A missing widget counts as not visible.
        return widget && widget->isVisible();
    }
    // Returns an empty string when the notice is hidden, so tests compare against QString().
    QString idle() { return visible("live-run-idle") ? label("live-run-idle")->text() : QString(); }

    // Declared before view, so it already holds start when the view's constructor may read the
    // clock.
    Timestamp now = start;
    LiveRunView view;
};

TEST(LiveRunView, ElapsedTimeCountsMinutesWithoutHours)
{
    const struct {
        int64_t seconds;
        const char* text;
    } cases[] = {{0, "0:00"}, {59, "0:59"}, {60, "1:00"}, {3725, "62:05"}, {75 * 60 + 30, "75:30"}};
    for (const auto& c : cases)
        EXPECT_EQ(LiveRunView::elapsedText(c.seconds), QLatin1String(c.text)) << c.seconds;
}

// The idle notice appears at the tick 15 seconds after the last activity, not at 14; a new event hides it
// at once; elapsed time is whole seconds since the start.
TEST(LiveRunView, IdleNoticeFromFifteenSilentSeconds)
{
    ChatRunState run(HarnessKind::codex, QStringLiteral("gpt-5.1-codex"), start);
    Card card(run);
    EXPECT_EQ(card.label("live-run-phase")->text(), QStringLiteral("Thinking"));
    EXPECT_EQ(card.label("live-run-elapsed")->text(), QStringLiteral("0:00"));
    EXPECT_EQ(card.view.findChild<ElidedLabel*>(QStringLiteral("live-run-harness"))->fullText(),
              QStringLiteral("Codex · gpt-5.1-codex"));
    EXPECT_FALSE(card.visible("live-run-tools"));
    EXPECT_FALSE(card.visible("live-run-reasoning"));
    EXPECT_FALSE(card.visible("live-run-text")) << "a run with nothing yet shows its header alone";

    // At 14.9 s the elapsed label shows 0:14, because whole seconds are truncated. The idle notice
    // stays hidden.
    card.now = at(14.9);
    card.view.tick();
    EXPECT_EQ(card.idle(), QString());
    EXPECT_EQ(card.label("live-run-elapsed")->text(), QStringLiteral("0:14"));
    // Exactly 15.0 s is the first tick that shows the notice.
    card.now = at(15.0);
    card.view.tick();
    EXPECT_EQ(card.idle(), QStringLiteral("Waiting for Codex · no new activity for 15s"));

    card.now = at(42.5);
    card.view.tick();
    // The seconds in the notice keep growing with the silence: 42.5 s shows 42s.
    EXPECT_EQ(card.idle(), QStringLiteral("Waiting for Codex · no new activity for 42s"));

    // Any event moves the last activity; the card redraws with the latest tick's time at once.
    run.apply(HarnessEvent::activity(), at(42.5));
    // setRun after apply hides the notice at once, without waiting for a tick.
    card.view.setRun(run);
    EXPECT_EQ(card.idle(), QString());
    // Ticks lie at whole seconds after the start: the tick at 57 s is 14.5 s after the activity.
    card.now = at(57.9);
    card.view.tick();
    EXPECT_EQ(card.idle(), QString());
    card.now = at(58.0);
    card.view.tick();
    // The tick at 58 s is 58 − 42.5 = 15.5 s after the activity. That reaches the threshold and
    // shows as 15s.
    EXPECT_EQ(card.idle(), QStringLiteral("Waiting for Codex · no new activity for 15s"));
    // Elapsed time still counts from the run's start, not from the last activity.
    EXPECT_EQ(card.label("live-run-elapsed")->text(), QStringLiteral("0:58"));
}

TEST(LiveRunView, HarnessLineWithoutModelHasNoSeparator)
{
    // With no model, the line is the harness name alone.
    EXPECT_EQ(LiveRunView::harnessLine(HarnessKind::claude, std::nullopt), QStringLiteral("Claude Code"));
    EXPECT_EQ(LiveRunView::harnessLine(HarnessKind::ollama, QStringLiteral("qwen3:4b-tool")),
              QStringLiteral("Ollama · qwen3:4b-tool"));
}

// A recorded Claude Code turn, decoded line by line: after every event the card shows exactly the run
// state it was given (answer text, one row per tool, reasoning present but collapsed).
TEST(LiveRunView, FollowsARecordedTurnEventByEvent)
{
    QFile file(test::fixturePath(QStringLiteral("harness-output/claude/turn1.stdout.jsonl")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The run has no model, so the harness line has no separator.
    ChatRunState run(HarnessKind::claude, std::nullopt, start);
    Card card(run);
    int events = 0;
    // Each decoded event is applied one second after the previous one. After each event, the text,
    // the row count and the phase must match the run state.
    HarnessStreamDecoder decoder(HarnessKind::claude, [&](const HarnessEvent& event) {
        run.apply(event, at(++events));
        card.view.setRun(run);
        auto* text = card.view.findChild<PlainTextView*>(QStringLiteral("live-run-text"));
        EXPECT_EQ(text->toPlainText(), run.text.toString());
        EXPECT_EQ(card.view.findChildren<ToolActivityRow*>().size(), run.tools.size());
        EXPECT_EQ(card.label("live-run-phase")->text(), run.phase);
    });
    // readLine keeps each newline, so the decoder receives whole lines. finish() passes on
    // whatever is left.
    while (!file.atEnd())
        decoder.append(file.readLine());
    decoder.finish();
    ASSERT_GT(events, 5);
    // Lets pending layout and visibility changes run before the final checks.
    QApplication::processEvents();

    EXPECT_TRUE(card.visible("live-run-text"));
    EXPECT_EQ(card.view.findChild<PlainTextView*>(QStringLiteral("live-run-text"))->toPlainText(), QStringLiteral("Done."));
    const QList<ToolActivityRow*> rows = card.view.findChildren<ToolActivityRow*>();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0]->tool().name, QStringLiteral("Write"));
    EXPECT_EQ(rows[0]->status(), QStringLiteral("Done"));
    auto* reasoning = card.view.findChild<DisclosureGroup*>(QStringLiteral("live-run-reasoning"));
    ASSERT_TRUE(reasoning && reasoning->isVisible());
    EXPECT_FALSE(reasoning->isExpanded());
    // A closed group's content is null. The reasoning text view is built only when the group
    // expands.
    EXPECT_EQ(reasoning->content(), nullptr) << "a closed group lays nothing out";
    // Expanding the group builds the reasoning text view that the next lookup finds.
    reasoning->disclosureButton()->click();
    auto* thought = card.view.findChild<PlainTextView*>(QStringLiteral("live-run-reasoning-text"));
    ASSERT_NE(thought, nullptr);
    EXPECT_EQ(thought->toPlainText(), run.reasoning.toString());
}

// Lets nested layouts pass their new sizes up, one level per round.
void settleLayouts()
{
    // Six rounds give layouts up to six levels deep a chance to pass their sizes up.
    for (int i = 0; i < 6; ++i)
        QApplication::processEvents();
}

// Builds a tool activity always named Shell, with a fixed JSON arguments string. Only the id,
// status, detail and output vary.
HarnessToolActivity tool(const QString& id, HarnessToolStatus status, std::optional<QString> detail = std::nullopt,
                         std::optional<QString> output = std::nullopt)
{
    HarnessToolActivity activity;
    activity.id = id;
    activity.name = QStringLiteral("Shell");
    activity.status = status;
    activity.detail = std::move(detail);
    activity.output = std::move(output);
    activity.arguments = QStringLiteral(R"({"command":"never shown"})");
    return activity;
}

// Rows start collapsed, keep their expanded flag while updates of the same call arrive, and stay in the
// order in which their ids were first reported.
TEST(LiveRunView, ToolRowsKeepTheirPlaceAndExpandedFlag)
{
    ChatRunState run(HarnessKind::codex, std::nullopt, start);
    // Row a exists before the card is built, so the card creates it in its constructor.
    run.apply(HarnessEvent::tool(tool(QStringLiteral("a"), HarnessToolStatus::running, QStringLiteral("ls -la"))), at(1));
    Card card(run);
    QList<ToolActivityRow*> rows = card.view.findChildren<ToolActivityRow*>();
    ASSERT_EQ(rows.size(), 1);
    ToolActivityRow* first = rows[0];
    EXPECT_FALSE(first->isExpanded());
    // The row is expanded through its toggle button, the way a user would do it.
    first->findChild<QToolButton*>(QStringLiteral("disclosure-toggle"))->click();
    EXPECT_TRUE(first->isExpanded());

    // A new id b arrives, and then a is updated to completed with output. The order of first
    // reports stays a, b.
    run.apply(HarnessEvent::tool(tool(QStringLiteral("b"), HarnessToolStatus::running)), at(2));
    run.apply(HarnessEvent::tool(tool(QStringLiteral("a"), HarnessToolStatus::completed, QStringLiteral("ls -la"),
                                      QStringLiteral("total 0"))),
              at(3));
    card.view.setRun(run);
    QApplication::processEvents();
    rows.clear();
    // Rows are taken from the tools box's direct children and sorted by y. That reads their order
    // on screen rather than their order as children.
    auto* box = card.view.findChild<QWidget*>(QStringLiteral("live-run-tools"));
    for (QObject* object : box->children()) {
        if (auto* row = qobject_cast<ToolActivityRow*>(object))
            rows.append(row);
    }
    ASSERT_EQ(rows.size(), 2);
    const QList<ToolActivityRow*> ordered = [&] {
        QList<ToolActivityRow*> list = rows;
        std::sort(list.begin(), list.end(), [](ToolActivityRow* l, ToolActivityRow* r) { return l->y() < r->y(); });
        return list;
    }();
    // The same pointer shows that row a was updated in place, not rebuilt.
    EXPECT_EQ(ordered[0], first) << "the same row, updated in place, stays first";
    EXPECT_TRUE(first->isExpanded());
    EXPECT_EQ(first->status(), QStringLiteral("Done"));
    EXPECT_EQ(first->findChild<PlainTextView*>(QStringLiteral("tool-output"))->toPlainText(), QStringLiteral("total 0"));
    // A newly reported row starts collapsed.
    EXPECT_FALSE(ordered[1]->isExpanded());
    EXPECT_EQ(ordered[1]->tool().id, QStringLiteral("b"));
}

TEST(ToolActivityRow, StatusWordsAndSymbols)
{
    const struct {
        HarnessToolStatus status;
        const char* word;
        const char* symbol; // empty: the spinner
    } cases[] = {
        {HarnessToolStatus::running, "Running", ""},
        {HarnessToolStatus::completed, "Done", "checkmark.circle"},
        {HarnessToolStatus::failed, "Failed", "exclamationmark.circle"},
        {HarnessToolStatus::stopped, "Stopped", "stop.circle"},
    };
    for (const auto& c : cases) {
        ToolActivityRow row(tool(QStringLiteral("t"), c.status));
        row.show();
        EXPECT_EQ(row.status(), QLatin1String(c.word));
        EXPECT_EQ(row.findChild<QLabel*>(QStringLiteral("tool-status"))->text(), QLatin1String(c.word));
        auto* icon = row.findChild<QLabel*>(QStringLiteral("tool-status-icon"));
        // The icon is visible only for statuses with a symbol. A running tool shows the spinner
        // instead.
        EXPECT_EQ(icon->isVisible(), *c.symbol != '\0') << c.word;
        if (*c.symbol) {
            // The chosen symbol's name is read from the label's "symbol" property.
            EXPECT_EQ(icon->property("symbol").toString(), QLatin1String(c.symbol));
        }
    }
    // A failed tool's symbol is drawn in red.
    ToolActivityRow failed(tool(QStringLiteral("t"), HarnessToolStatus::failed));
    const QImage image = failed.findChild<QLabel*>(QStringLiteral("tool-status-icon"))->pixmap().toImage();
    bool red = false;
    // The scan stops at the first pixel that is opaque enough (alpha over 100), strongly red (red
    // over 150) and low in green (green under 100).
    for (int y = 0; y < image.height() && !red; ++y) {
        for (int x = 0; x < image.width() && !red; ++x) {
            const QColor pixel = image.pixelColor(x, y);
            red = pixel.alpha() > 100 && pixel.red() > 150 && pixel.green() < 100;
        }
    }
    EXPECT_TRUE(red);
}

// What an expanded row shows for each combination of detail and output.
TEST(ToolActivityRow, ExpandedContent)
{
    const struct {
        HarnessToolStatus status;
        std::optional<QString> detail;
        std::optional<QString> output;
        const char* placeholder; // null: none shown
    } cases[] = {
        {HarnessToolStatus::running, QStringLiteral("npm test"), std::nullopt, nullptr},
        {HarnessToolStatus::running, std::nullopt, std::nullopt, "Waiting for tool output…"},
        {HarnessToolStatus::completed, std::nullopt, std::nullopt, "No additional output."},
        {HarnessToolStatus::failed, std::nullopt, std::nullopt, "No additional output."},
        {HarnessToolStatus::stopped, std::nullopt, std::nullopt, "No additional output."},
        {HarnessToolStatus::completed, std::nullopt, QStringLiteral("ok"), nullptr},
    };
    for (const auto& c : cases) {
        ToolActivityRow row(tool(QStringLiteral("t"), c.status, c.detail, c.output));
        row.resize(400, 100);
        row.show();
        // The row is expanded directly, without clicking its toggle.
        row.setExpanded(true);
        auto* detail = row.findChild<PlainTextView*>(QStringLiteral("tool-detail"));
        auto* output = row.findChild<QWidget*>(QStringLiteral("tool-output-box"));
        auto* placeholder = row.findChild<QLabel*>(QStringLiteral("tool-placeholder"));
        // Detail and output are each shown only when given. The placeholder appears only when
        // neither is given: a running tool says it is waiting, and a finished one says there is no
        // additional output.
        EXPECT_EQ(detail->isVisible(), c.detail.has_value());
        if (c.detail) {
            EXPECT_EQ(detail->toPlainText(), *c.detail);
        }
        EXPECT_EQ(output->isVisible(), c.output.has_value());
        EXPECT_EQ(placeholder->isVisible(), c.placeholder != nullptr);
        if (c.placeholder) {
            EXPECT_EQ(placeholder->text(), QString::fromUtf8(c.placeholder));
        }
    }
}

// Long output scrolls inside a box that is never taller than 180 points.
TEST(ToolActivityRow, LongOutputScrollsInsideItsBox)
{
    QString output;
    // Two hundred lines make the output far taller than the cap.
    for (int i = 0; i < 200; ++i)
        output += QStringLiteral("line %1 of the build log\n").arg(i);
    ToolActivityRow row(tool(QStringLiteral("t"), HarnessToolStatus::completed, std::nullopt, output));
    row.resize(420, 100);
    row.show();
    row.setExpanded(true);
    settleLayouts();
    // After the layouts settle, the row is resized to its preferred height for a width of 420, so
    // the box takes the height the layout wants.
    row.resize(420, row.heightForWidth(420));
    QApplication::processEvents();
    auto* box = row.findChild<QScrollArea*>(QStringLiteral("tool-output-box"));
    // The box stops at maximumOutputHeight, and the rest of the output scrolls inside it.
    EXPECT_EQ(box->height(), ToolActivityRow::maximumOutputHeight);
    EXPECT_GT(box->verticalScrollBar()->maximum(), 0);
    // Everything in the row apart from the box adds less than 120.
    EXPECT_LT(row.height(), ToolActivityRow::maximumOutputHeight + 120);

    // setTool on the same row replaces its output. The box then shrinks to fit the short text.
    row.setTool(tool(QStringLiteral("t"), HarnessToolStatus::completed, std::nullopt, QStringLiteral("short")));
    settleLayouts();
    row.resize(420, row.heightForWidth(420));
    QApplication::processEvents();
    EXPECT_LT(box->height(), 60) << "short output takes only its own height";
}

} // namespace
} // namespace pindrel
