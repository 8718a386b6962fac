/*
 * Builds the card for one live run and keeps it in step with the run's state and the clock. The
 * constructor builds the widget tree once. After that, setRun copies each new state and passes it
 * to four updaters (header, tool rows, reasoning, answer), and each updater touches a widget only
 * when its text or visibility would change. The clock part runs separately: tick snaps the current
 * time to whole seconds after the start, stores it in m_tickDate and refreshes the elapsed label
 * and idle notice. scheduleTick restarts the timer for the next whole second, and the timer runs
 * only while the card is shown.
 */
#include "ui/LiveRunView.h"

#include "ui/ActivitySpinner.h"
#include "ui/DisclosureGroup.h"
#include "ui/ElidedLabel.h"
#include "ui/PlainTextView.h"
#include "ui/ToolActivityRow.h"
#include "ui/ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimerEvent>
#include <QVBoxLayout>

#include <cmath>

namespace pindrel {
namespace {

// Minimum width of the spacer after the card, so the card never takes the full row.
constexpr int gapAfterCard = 90;

// The rounded card behind the run's contents.
class CardFrame : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // Corner radius 13, filled with the palette's secondary colour at 9% opacity over the
        // whole widget.
        ViewStyle::fillRounded(painter, QRectF(rect()), 13, ViewStyle::withOpacity(ViewStyle::secondary(palette()), 0.09));
    }
};

// Whole seconds from `earlier` to `later`, truncated toward zero.
int64_t wholeSeconds(const Timestamp& later, const Timestamp& earlier)
{
    // Example: 100.7 − 40.2 = 60.5 gives 60, and −2.7 gives −2; NaN or an infinity gives 0, and
    // the clamp keeps the int64 conversion in range.
    const double seconds = later.secondsSinceReferenceDate - earlier.secondsSinceReferenceDate;
    if (!std::isfinite(seconds))
        return 0;
    return static_cast<int64_t>(std::trunc(std::clamp(seconds, -9.0e15, 9.0e15)));
}

} // namespace

QString LiveRunView::elapsedText(int64_t seconds)
{
    // Negative input shows as "0:00"; 3725 gives 62 and 5, so "62:05".
    seconds = std::max<int64_t>(0, seconds);
    return QString::number(seconds / 60) + u':' + QString::asprintf("%02d", int(seconds % 60));
}

QString LiveRunView::idleNotice(HarnessKind harness, int64_t idleSeconds)
{
    return QStringLiteral("Waiting for ") + HarnessKinds::displayName(harness) + QStringLiteral(" · no new activity for ")
        + QString::number(idleSeconds) + u's';
}

QString LiveRunView::harnessLine(HarnessKind harness, const std::optional<QString>& modelID)
{
    QString line = HarnessKinds::displayName(harness);
    if (modelID)
        line += QStringLiteral(" · ") + *modelID;
    return line;
}

// The constructor ends by calling tick before setRun, because setRun's updateClockedHeader reads
// m_tickDate, which tick sets first.
LiveRunView::LiveRunView(const ChatRunState& run, Clock clock, QWidget* parent)
    : QWidget(parent)
    , m_run(run)
    , m_clock(std::move(clock))
{
    setObjectName(QStringLiteral("chat-live-run"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    m_card = new CardFrame(this);
    m_card->setObjectName(QStringLiteral("live-run-card"));
    m_card->setMaximumWidth(maximumCardWidth);
    QSizePolicy cardPolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Height-for-width lets the card's height follow its word-wrapped contents at whatever width
    // it gets.
    cardPolicy.setHeightForWidth(true);
    m_card->setSizePolicy(cardPolicy);
    auto* card = new QVBoxLayout(m_card);
    card->setContentsMargins(14, 14, 14, 14);
    card->setSpacing(10);
    row->addWidget(m_card, 1, Qt::AlignTop);
    // The flexible gap of at least 90 points after the card.
    row->addSpacerItem(new QSpacerItem(gapAfterCard, 0, QSizePolicy::MinimumExpanding, QSizePolicy::Minimum));

    // Header.
    auto* header = new QVBoxLayout;
    header->setSpacing(5);
    auto* status = new QHBoxLayout;
    status->setSpacing(8);
    m_spinner = new ActivitySpinner(ActivitySpinner::Size::small, m_card);
    status->addWidget(m_spinner, 0, Qt::AlignVCenter);
    m_phase = new QLabel(m_card);
    m_phase->setObjectName(QStringLiteral("live-run-phase"));
    m_phase->setTextFormat(Qt::PlainText);
    m_phase->setFont(ViewStyle::font(TextRole::callout, QFont::DemiBold));
    // An ignored horizontal policy keeps a long phase from widening the card; the label takes only
    // the width left beside the spinner and elapsed time.
    m_phase->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    status->addWidget(m_phase, 1);
    m_elapsed = new QLabel(m_card);
    m_elapsed->setObjectName(QStringLiteral("live-run-elapsed"));
    m_elapsed->setTextFormat(Qt::PlainText);
    ViewStyle::apply(*m_elapsed, TextRole::caption);
    ViewStyle::makeSecondary(*m_elapsed);
    status->addWidget(m_elapsed, 0, Qt::AlignVCenter);
    header->addLayout(status);

    m_harness = new ElidedLabel(m_card);
    m_harness->setObjectName(QStringLiteral("live-run-harness"));
    ViewStyle::apply(*m_harness, TextRole::caption);
    ViewStyle::makeSecondary(*m_harness);
    header->addWidget(m_harness);

    m_idle = new QLabel(m_card);
    m_idle->setObjectName(QStringLiteral("live-run-idle"));
    m_idle->setTextFormat(Qt::PlainText);
    m_idle->setWordWrap(true);
    ViewStyle::apply(*m_idle, TextRole::caption);
    ViewStyle::makeSecondary(*m_idle);
    m_idle->hide();
    header->addWidget(m_idle);
    card->addLayout(header);

    // Tool rows.
    m_toolBox = new QWidget(m_card);
    m_toolBox->setObjectName(QStringLiteral("live-run-tools"));
    m_toolLayout = new QVBoxLayout(m_toolBox);
    m_toolLayout->setContentsMargins(0, 0, 0, 0);
    m_toolLayout->setSpacing(10);
    m_toolBox->hide();
    card->addWidget(m_toolBox);

    // Reasoning: collapsed at first; its text is laid out only while it is open.
    m_reasoningGroup = new DisclosureGroup(QStringLiteral("Reasoning"), ViewStyle::font(TextRole::body), m_card);
    m_reasoningGroup->setObjectName(QStringLiteral("live-run-reasoning"));
    m_reasoningGroup->setContentSpacing(6);
    m_reasoningGroup->hide();
    // The text view is created only on the group's first request, so m_reasoning stays null until
    // then; updateReasoning checks for that.
    connect(m_reasoningGroup, &DisclosureGroup::contentRequested, this, [this] {
        m_reasoning = new PlainTextView;
        m_reasoning->setObjectName(QStringLiteral("live-run-reasoning-text"));
        m_reasoning->setFont(ViewStyle::font(TextRole::caption));
        m_reasoningGroup->setContent(m_reasoning);
    });
    // Opening the group pushes the current reasoning, catching up on text that streamed while it
    // was collapsed.
    connect(m_reasoningGroup, &DisclosureGroup::expandedChanged, this, [this] { updateReasoning(); });
    card->addWidget(m_reasoningGroup);

    // Answer.
    m_answer = new PlainTextView(m_card);
    m_answer->setObjectName(QStringLiteral("live-run-text"));
    m_answer->setFont(ViewStyle::font(TextRole::body));
    m_answer->hide();
    card->addWidget(m_answer);

    m_phase->setText(run.phase);
    m_harness->setFullText(harnessLine(run.harness, run.modelID));
    tick();
    setRun(run);
}

void LiveRunView::setRun(const ChatRunState& run)
{
    // Compared before m_run is overwritten.
    const bool sameRun = run.id == m_run.id;
    m_run = run;
    // Streaming sends many states a second: only what can differ is compared or redrawn.
    if (m_phase->text() != m_run.phase)
        m_phase->setText(m_run.phase);
    // The harness line is rebuilt only for a different run id, or when nothing has been shown yet.
    if (!sameRun || m_harness->fullText().isEmpty())
        m_harness->setFullText(harnessLine(m_run.harness, m_run.modelID));
    updateClockedHeader();
    updateTools();
    updateReasoning();
    updateAnswer();
}

void LiveRunView::tick()
{
    // Without a clock the time is the start itself, so elapsed stays 0.
    const Timestamp now = m_clock ? m_clock() : m_run.startedAt;
    // Ticks lie at whole seconds after the start.
    const int64_t elapsed = std::max<int64_t>(0, wholeSeconds(now, m_run.startedAt));
    // Example: start 1000.0, now 1063.4, elapsed 63, tick date 1063.0, text "1:03".
    m_tickDate = Timestamp{m_run.startedAt.secondsSinceReferenceDate + double(elapsed)};
    const QString text = elapsedText(elapsed);
    if (m_elapsed->text() != text)
        m_elapsed->setText(text);
    updateClockedHeader();
    // tick reschedules only when the timer is already running, so calls from the constructor or
    // while hidden never start it.
    if (m_timer.isActive())
        scheduleTick();
}

void LiveRunView::updateClockedHeader()
{
    // Idle time is measured to the tick date, so the notice advances in step with the elapsed
    // label. Example: last activity 1040.5 and tick date 1063.0 give 22, which is at least 15, so
    // "... for 22s".
    const int64_t idle = wholeSeconds(m_tickDate, m_run.lastActivityAt);
    const bool showIdle = idle >= idleNoticeSeconds;
    if (showIdle) {
        const QString notice = idleNotice(m_run.harness, idle);
        if (m_idle->text() != notice)
            m_idle->setText(notice);
    }
    // isVisibleTo(this) reads the label's own flag, whether or not the card itself is on screen.
    if (m_idle->isVisibleTo(this) != showIdle)
        m_idle->setVisible(showIdle);
}

void LiveRunView::updateTools()
{
    for (qsizetype i = 0; i < m_run.tools.size(); ++i) {
        const HarnessToolActivity& tool = m_run.tools.at(i);
        if (ToolActivityRow* row = m_toolRows.value(tool.id)) {
            row->setTool(tool);
            continue;
        }
        auto* row = new ToolActivityRow(tool, m_toolBox);
        m_toolRows.insert(tool.id, row);
        // Rows keep the order in which their ids were first reported.
        m_toolLayout->insertWidget(int(std::min<qsizetype>(i, m_toolLayout->count())), row);
    }
    const bool any = !m_run.tools.isEmpty();
    if (m_toolBox->isVisibleTo(this) != any)
        m_toolBox->setVisible(any);
}

void LiveRunView::updateReasoning()
{
    const bool any = !m_run.reasoning.isEmpty();
    if (m_reasoningGroup->isVisibleTo(this) != any)
        m_reasoningGroup->setVisible(any);
    // While collapsed, or before the view exists, the text is not set.
    if (m_reasoning && m_reasoningGroup->isExpanded())
        m_reasoning->setText(m_run.reasoning);
}

void LiveRunView::updateAnswer()
{
    const bool any = !m_run.text.isEmpty();
    // An empty answer is not pushed; the view is only hidden, keeping its last text.
    if (any)
        m_answer->setText(m_run.text);
    if (m_answer->isVisibleTo(this) != any)
        m_answer->setVisible(any);
}

void LiveRunView::scheduleTick()
{
    // The next whole second after the start, by the clock.
    const Timestamp now = m_clock ? m_clock() : m_tickDate;
    // Example: since = 63.4 gives untilNext 0.6, so 600 ms; since = 63.0 gives a full 1000 ms. A
    // negative or non-finite value falls back to one second.
    const double since = now.secondsSinceReferenceDate - m_run.startedAt.secondsSinceReferenceDate;
    double untilNext = 1.0;
    if (std::isfinite(since) && since >= 0)
        untilNext = 1.0 - std::fmod(since, 1.0);
    // Rounded up to whole milliseconds so the delay is not short of the boundary; clamped to
    // 1..1000 so a zero interval never occurs.
    m_timer.start(std::clamp(int(std::ceil(untilNext * 1000)), 1, 1000), this);
}

void LiveRunView::timerEvent(QTimerEvent* event)
{
    // Timers other than the tick timer go to the base class.
    if (event->timerId() != m_timer.timerId())
        return QWidget::timerEvent(event);
    tick();
}

void LiveRunView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Refreshes the header after time spent hidden, then starts the timer, which tick on its own
    // would not start.
    tick();
    scheduleTick();
}

void LiveRunView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // No ticks run while hidden; showEvent catches up.
    m_timer.stop();
}

} // namespace pindrel
