/*
 * Builds the model-choosing dialog over PindrelModel's catalog. A search text, a harness filter
 * and a provider filter narrow the catalog. relist computes a Listing (the matching options, the
 * current selection and per-harness groups) and turns it into string keys for a LazyStackView. The
 * view then asks makeItem and estimateItem for each key, and makeItem reads the stored m_listing
 * back, so keys and listing must come from the same relist. Clicking a row or "Select Model" goes
 * through choose, which sets m_chosen, selects the model and accepts. After that, the model's
 * change signals no longer rebuild the list.
 */
#include "ui/AIModelPickerView.h"

#include "app/PindrelModel.h"
#include "ui/AIModelRow.h"
#include "ui/ActivitySpinner.h"
#include "ui/LazyStackView.h"
#include "ui/SystemSymbol.h"
#include "ui/UnavailableContentView.h"
#include "ui/ViewStyle.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace pindrel {

namespace {

// Spacing of the lazy list's items, which carry these margins themselves because the list has
// none.
constexpr int kHeadingTopPadding = 12;
constexpr int kSideMargin = 20;
constexpr int kItemSpacing = 8;
constexpr int kBottomMargin = 20;

// Item keys: relist builds them and makeItem and estimateItem parse them, so the three must agree
// on these spellings.
const QString currentHeadingKey = QStringLiteral("current");
const QString pinnedPrefix = QStringLiteral("pinned:");
const QString groupPrefix = QStringLiteral("group:");
const QString rowPrefix = QStringLiteral("row:");
const QString endKey = QStringLiteral("end");

// The search row's ground: the faintest shade of the text colour, at half strength, rounded.
class SearchPanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // Rounded with an 8-pixel radius over the whole panel; the line edit inside is made
        // transparent so this ground shows through.
        ViewStyle::fillRounded(painter, rect(), 8, ViewStyle::withOpacity(ViewStyle::quaternary(palette()), 0.5));
    }
};

QPushButton* button(const QString& title, QWidget* parent)
{
    auto* result = new QPushButton(title, parent);
    // No button of the sheet is bound to Return.
    result->setAutoDefault(false);
    result->setDefault(false);
    return result;
}

// A label with its own text, never taken for rich text.
QLabel* label(const QString& text, QWidget* parent)
{
    auto* result = new QLabel(text, parent);
    result->setTextFormat(Qt::PlainText);
    return result;
}

// Icons in the solid form of the palette's secondary text colour.
QIcon symbol(const char* name, const QPalette& palette)
{
    return systemSymbol(QString::fromLatin1(name), ViewStyle::solid(ViewStyle::secondary(palette), palette));
}

} // namespace

AIModelPickerView::AIModelPickerView(PindrelModel& model, QWidget* parent)
    : QDialog(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("ai-model-picker"));
    setWindowTitle(QStringLiteral("Select AI Model"));
    setMinimumSize(700, 540);
    // The ideal size is cut to the screen's available area but never below the minimum. For
    // example, a 640×480 area gives 640×480, which is then raised to 700×540.
    QSize ideal(780, 660);
    if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
        ideal = ideal.boundedTo(screen->availableSize()).expandedTo(minimumSize());
    resize(ideal);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // 1. Header.
    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(20, 20, 20, 20);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    auto* title = label(QStringLiteral("Select AI Model"), header);
    title->setObjectName(QStringLiteral("ai-model-picker-title"));
    title->setFont(ViewStyle::font(TextRole::title2, QFont::DemiBold));
    m_subtitle = label(QString(), header);
    m_subtitle->setObjectName(QStringLiteral("ai-model-picker-subtitle"));
    ViewStyle::makeSecondary(*m_subtitle);
    titles->addWidget(title);
    titles->addWidget(m_subtitle);
    headerRow->addLayout(titles, 1);
    QPushButton* done = button(QStringLiteral("Done"), header);
    done->setObjectName(QStringLiteral("ai-model-picker-done"));
    // Done closes without a choice; only choose accepts the dialog.
    connect(done, &QPushButton::clicked, this, &QDialog::reject);
    headerRow->addWidget(done, 0, Qt::AlignTop);
    root->addWidget(header);

    // 2. Search and filters.
    auto* controls = new QWidget(this);
    auto* controlColumn = new QVBoxLayout(controls);
    controlColumn->setContentsMargins(20, 0, 20, 16);
    controlColumn->setSpacing(12);

    auto* search = new SearchPanel(controls);
    auto* searchRow = new QHBoxLayout(search);
    searchRow->setContentsMargins(10, 10, 10, 10);
    searchRow->setSpacing(8);
    auto* magnifier = new QLabel(search);
    magnifier->setPixmap(symbol("magnifyingglass", palette()).pixmap(QSize(16, 16), devicePixelRatioF()));
    searchRow->addWidget(magnifier);
    m_search = new QLineEdit(search);
    m_search->setObjectName(QStringLiteral("ai-model-search"));
    m_search->setPlaceholderText(QStringLiteral("Search model, provider, or harness…"));
    m_search->setAccessibleName(QStringLiteral("Search models"));
    m_search->setFrame(false);
    // A transparent base lets the SearchPanel's rounded ground show behind the text.
    QPalette searchColours = m_search->palette();
    searchColours.setColor(QPalette::Base, Qt::transparent);
    m_search->setPalette(searchColours);
    searchRow->addWidget(m_search, 1);
    m_clear = new QToolButton(search);
    m_clear->setObjectName(QStringLiteral("ai-model-clear-search"));
    m_clear->setIcon(symbol("xmark.circle.fill", palette()));
    m_clear->setIconSize(QSize(16, 16));
    m_clear->setAutoRaise(true);
    m_clear->setToolTip(QStringLiteral("Clear search"));
    m_clear->setAccessibleName(QStringLiteral("Clear search"));
    m_clear->setCursor(Qt::ArrowCursor);
    // Shown only while the search has text, by the textChanged handler.
    m_clear->hide();
    searchRow->addWidget(m_clear);
    // Icon only; updateRefresh swaps it with the spinner while a refresh runs.
    m_refresh = button(QString(), search);
    m_refresh->setObjectName(QStringLiteral("ai-model-refresh"));
    m_refresh->setIcon(systemSymbol(u"arrow.clockwise", ViewStyle::primary(palette())));
    m_refresh->setToolTip(QStringLiteral("Refresh models"));
    m_refresh->setAccessibleName(QStringLiteral("Refresh models"));
    searchRow->addWidget(m_refresh);
    m_refreshing = new ActivitySpinner(ActivitySpinner::Size::small, search);
    m_refreshing->setObjectName(QStringLiteral("ai-model-refreshing"));
    m_refreshing->setToolTip(QStringLiteral("Discovering models"));
    searchRow->addWidget(m_refreshing);
    controlColumn->addWidget(search);

    auto* countRow = new QHBoxLayout;
    m_count = label(QString(), controls);
    m_count->setObjectName(QStringLiteral("ai-model-count"));
    ViewStyle::apply(*m_count, TextRole::caption);
    ViewStyle::makeSecondary(*m_count);
    countRow->addWidget(m_count);
    countRow->addStretch(1);
    m_filtersToggle = button(QStringLiteral("Filters"), controls);
    m_filtersToggle->setObjectName(QStringLiteral("ai-model-filters"));
    countRow->addWidget(m_filtersToggle);
    controlColumn->addLayout(countRow);

    m_filters = new QWidget(controls);
    m_filters->setObjectName(QStringLiteral("ai-model-filter-row"));
    m_filters->setFont(ViewStyle::font(TextRole::callout));
    auto* filterRow = new QHBoxLayout(m_filters);
    filterRow->setContentsMargins(0, 0, 0, 0);
    filterRow->setSpacing(16);
    // Makes a captioned combo box in the filter row and stores it through the reference, so
    // m_harnessPicker and m_providerPicker exist after the two calls.
    const auto picker = [&](const QString& title, QComboBox*& combo, const char* name) {
        auto* pair = new QHBoxLayout;
        pair->setSpacing(6);
        auto* caption = label(title, m_filters);
        combo = new QComboBox(m_filters);
        combo->setObjectName(QString::fromLatin1(name));
        combo->setAccessibleName(title);
        combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        caption->setBuddy(combo);
        pair->addWidget(caption);
        pair->addWidget(combo);
        filterRow->addLayout(pair);
    };
    picker(QStringLiteral("Harness"), m_harnessPicker, "ai-model-harness-filter");
    picker(QStringLiteral("Provider"), m_providerPicker, "ai-model-provider-filter");
    // The empty data stands for "no harness filter". Harness entries carry raw value strings,
    // unlike the custom harness box, which carries the enum as an int.
    m_harnessPicker->addItem(QStringLiteral("All harnesses"), QString());
    for (const HarnessKind harness : HarnessKinds::all)
        m_harnessPicker->addItem(HarnessKinds::displayName(harness), HarnessKinds::rawValue(harness));
    m_showUnavailable = new QCheckBox(QStringLiteral("Show unavailable"), m_filters);
    m_showUnavailable->setObjectName(QStringLiteral("ai-model-show-unavailable"));
    filterRow->addWidget(m_showUnavailable);
    filterRow->addStretch(1);
    // Hidden until the Filters button toggles it.
    m_filters->hide();
    controlColumn->addWidget(m_filters);
    root->addWidget(controls);

    // 3. Divider; 4. the list.
    root->addWidget(ViewStyle::divider(this, ViewStyle::quaternary(palette())));
    m_listStack = new QStackedWidget(this);
    // The list builds widgets only on demand: makeItem creates the item for a key and estimateItem
    // gives a height guess for keys not yet built.
    m_list = new LazyStackView([this](const QString& key) { return makeItem(key); },
                               [this](const QString& key, int width) { return estimateItem(key, width); }, m_listStack);
    m_list->setObjectName(QStringLiteral("ai-model-list"));
    m_list->setFrameShape(QFrame::NoFrame);
    // The items carry the side margins and heading spacing themselves.
    m_list->setMargins(0);
    m_list->setSpacing(kItemSpacing);
    // Shown instead of the list when relist finds no options.
    auto* empty = new UnavailableContentView(QStringLiteral("No Models Found"), QStringLiteral("magnifyingglass"),
                                             QStringLiteral("Change the filters, refresh, or enter a custom Model ID."),
                                             m_listStack);
    empty->setObjectName(QStringLiteral("ai-model-empty"));
    m_empty = empty;
    m_listStack->addWidget(m_list);
    m_listStack->addWidget(m_empty);
    root->addWidget(m_listStack, 1);

    // 5. Divider; 6. footer.
    root->addWidget(ViewStyle::divider(this, ViewStyle::quaternary(palette())));
    auto* footer = new QWidget(this);
    auto* footerColumn = new QVBoxLayout(footer);
    footerColumn->setContentsMargins(16, 16, 16, 16);
    footerColumn->setSpacing(10);
    auto* statusRow = new QHBoxLayout;
    m_catalogStatus = label(QString(), footer);
    m_catalogStatus->setObjectName(QStringLiteral("ai-model-catalog-status"));
    ViewStyle::apply(*m_catalogStatus, TextRole::caption);
    ViewStyle::makeSecondary(*m_catalogStatus);
    statusRow->addWidget(m_catalogStatus, 1);
    m_customToggle = button(QStringLiteral("Custom Model…"), footer);
    m_customToggle->setObjectName(QStringLiteral("ai-custom-model"));
    statusRow->addWidget(m_customToggle);
    footerColumn->addLayout(statusRow);

    m_custom = new QWidget(footer);
    m_custom->setObjectName(QStringLiteral("ai-custom-model-row"));
    auto* customRow = new QHBoxLayout(m_custom);
    customRow->setContentsMargins(0, 0, 0, 0);
    customRow->setSpacing(10);
    auto* harnessBox = new QWidget(m_custom);
    harnessBox->setFixedWidth(190);
    auto* harnessPair = new QHBoxLayout(harnessBox);
    harnessPair->setContentsMargins(0, 0, 0, 0);
    harnessPair->setSpacing(6);
    auto* harnessCaption = label(QStringLiteral("Harness"), harnessBox);
    m_customHarness = new QComboBox(harnessBox);
    m_customHarness->setObjectName(QStringLiteral("ai-custom-harness"));
    m_customHarness->setAccessibleName(QStringLiteral("Harness"));
    harnessCaption->setBuddy(m_customHarness);
    for (const HarnessKind harness : HarnessKinds::all)
        m_customHarness->addItem(HarnessKinds::displayName(harness), static_cast<int>(harness));
    harnessPair->addWidget(harnessCaption);
    harnessPair->addWidget(m_customHarness, 1);
    customRow->addWidget(harnessBox);
    m_customModelID = new QLineEdit(m_custom);
    m_customModelID->setObjectName(QStringLiteral("ai-custom-model-id"));
    m_customModelID->setPlaceholderText(QStringLiteral("Exact Model ID (provider/model for Pi or OpenCode)"));
    m_customModelID->setAccessibleName(QStringLiteral("Exact Model ID"));
    customRow->addWidget(m_customModelID, 1);
    m_selectCustom = button(QStringLiteral("Select Model"), m_custom);
    m_selectCustom->setObjectName(QStringLiteral("ai-custom-select"));
    customRow->addWidget(m_selectCustom);
    m_custom->hide();
    footerColumn->addWidget(m_custom);
    root->addWidget(footer);

    // Behaviour.
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString& text) {
        // The clear button follows the text, also when the clear button itself empties the field.
        m_clear->setVisible(!text.isEmpty());
        relist();
    });
    connect(m_clear, &QToolButton::clicked, this, [this] { m_search->clear(); });
    connect(m_refresh, &QPushButton::clicked, this, [this] { m_model.refreshAIModels(); });
    connect(m_filtersToggle, &QPushButton::clicked, this, [this] {
        const bool shown = m_filters->isHidden();
        m_filters->setVisible(shown);
        m_filtersToggle->setText(shown ? QStringLiteral("Hide Filters") : QStringLiteral("Filters"));
    });
    connect(m_harnessPicker, &QComboBox::currentIndexChanged, this, [this] {
        m_harnessFilter = m_harnessPicker->currentData().toString();
        // Any harness change, also back to all harnesses, starts the provider filter over.
        m_providerFilter.clear();
        // updateProviders runs before relist, so the provider picker lists only the new harness's
        // providers. Because the filter was just cleared, its "All providers" entry is the one
        // selected.
        updateProviders();
        relist();
    });
    connect(m_providerPicker, &QComboBox::currentIndexChanged, this, [this] {
        m_providerFilter = m_providerPicker->currentData().toString();
        relist();
    });
    connect(m_showUnavailable, &QCheckBox::toggled, this, &AIModelPickerView::relist);
    connect(m_customToggle, &QPushButton::clicked, this, [this] {
        const bool shown = m_custom->isHidden();
        m_custom->setVisible(shown);
        m_customToggle->setText(shown ? QStringLiteral("Hide Custom Model") : QStringLiteral("Custom Model…"));
    });
    connect(m_customHarness, &QComboBox::currentIndexChanged, this, &AIModelPickerView::updateCustomEntry);
    connect(m_customModelID, &QLineEdit::textChanged, this, &AIModelPickerView::updateCustomEntry);
    connect(m_selectCustom, &QPushButton::clicked, this, [this] {
        choose(static_cast<HarnessKind>(m_customHarness->currentData().toInt()), m_customModelID->text());
    });

    // A catalog change can alter the refresh state, the provider set, whether a harness is
    // installed, and the rows.
    connect(&m_model, &PindrelModel::aiModelsChanged, this, [this] {
        updateRefresh();
        updateProviders();
        updateCustomEntry();
        relist();
    });
    // A selection the catalog lacks adds a row (and maybe a provider).
    const auto selectionChanged = [this] {
        // After choose, the model's own change signals arrive while the dialog closes; they are
        // ignored.
        if (m_chosen)
            return;
        updateProviders();
        relist();
    };
    connect(&m_model, &PindrelModel::selectedHarnessChanged, this, selectionChanged);
    connect(&m_model, &PindrelModel::selectedModelIDChanged, this, selectionChanged);
    connect(&m_model, &PindrelModel::runningChatsChanged, this, &AIModelPickerView::updateHeader);
    connect(&m_model, &PindrelModel::selectedChatIDChanged, this, &AIModelPickerView::updateHeader);

    // The initial fill; providers are listed before relist so the picker is populated when the
    // first listing is built.
    updateHeader();
    updateRefresh();
    updateProviders();
    updateCustomEntry();
    relist();
}

void AIModelPickerView::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Work below is done on the first show only.
    if (m_appeared)
        return;
    m_appeared = true;
    m_search->setFocus(Qt::OtherFocusReason);
    // The custom entry starts from the model's current harness and model ID.
    m_customHarness->setCurrentIndex(m_customHarness->findData(static_cast<int>(m_model.selectedHarness())));
    m_customModelID->setText(m_model.selectedModelID());
    updateCustomEntry();
    // Discovery starts by itself only when the model reports no earlier refresh.
    if (!m_model.aiModelsLastRefreshedAt())
        m_model.refreshAIModels();
}

// Two passes over the catalog. Options keep each match that is available, or is shown because
// unavailable ones are wanted, or is the selected model, so the selection is never filtered out
// for being unavailable. The current option is the first selected one in the whole catalog,
// whatever the filters.
AIModelPickerView::Listing AIModelPickerView::listing(const PindrelModel& model, const QString& query,
                                                      const QString& harnessFilter, const QString& providerFilter,
                                                      bool showsUnavailable)
{
    Listing result;
    const QList<AIModelOption> rows = model.availableAIModels();
    for (const AIModelOption& option : rows) {
        if (!option.matches(query, harnessFilter, providerFilter))
            continue;
        if (option.isAvailable || showsUnavailable || model.isSelectedAIModel(option))
            result.options.append(option);
    }
    // The current choice is pinned only when no search text and no filter are set.
    result.pinsCurrent = query.isEmpty() && harnessFilter.isEmpty() && providerFilter.isEmpty();
    for (const AIModelOption& option : rows) {
        if (model.isSelectedAIModel(option)) {
            result.current = option;
            break;
        }
    }
    // Groups follow the order of HarnessKinds::all and omit the pinned option, so it appears once.
    // For example, options A (selected, harness X), B (X) and C (Y) with no filters give pinned A,
    // group X [B] and group Y [C].
    for (const HarnessKind harness : HarnessKinds::all) {
        QList<AIModelOption> group;
        for (const AIModelOption& option : std::as_const(result.options)) {
            if (option.harness == harness && !(result.pinsCurrent && model.isSelectedAIModel(option)))
                group.append(option);
        }
        if (!group.isEmpty())
            result.groups.append({harness, group});
    }
    return result;
}

// Each provider ID of the harness (of all harnesses when the filter is empty) appears once; the
// set drops repeats.
QStringList AIModelPickerView::providers(const QList<AIModelOption>& rows, const QString& harnessFilter)
{
    QSet<QString> seen;
    QStringList result;
    for (const AIModelOption& option : rows) {
        if ((harnessFilter.isEmpty() || HarnessKinds::rawValue(option.harness) == harnessFilter)
            && !seen.contains(option.providerID)) {
            seen.insert(option.providerID);
            result.append(option.providerID);
        }
    }
    // Sorted by raw provider ID, not by the label shown.
    std::sort(result.begin(), result.end());
    return result;
}

void AIModelPickerView::updateHeader()
{
    m_subtitle->setText(m_model.isSelectedChatRunning() ? QStringLiteral("Applies to your next message.")
                                                        : QStringLiteral("Choose a model. Your selection is remembered."));
}

void AIModelPickerView::updateRefresh()
{
    // The refresh button and the spinner are always in opposite states.
    const bool refreshing = m_model.isRefreshingAIModels();
    m_refresh->setVisible(!refreshing);
    m_refreshing->setVisible(refreshing);
    m_catalogStatus->setText(m_model.aiModelCatalogStatus());
}

void AIModelPickerView::updateProviders()
{
    const QStringList entries = providers(m_model.availableAIModels(), m_harnessFilter);
    // Blocks currentIndexChanged while the picker is refilled; otherwise clearing and adding
    // entries would overwrite m_providerFilter through the picker's handler.
    const QSignalBlocker blocker(m_providerPicker);
    m_providerPicker->clear();
    m_providerPicker->addItem(QStringLiteral("All providers"), QString());
    for (const QString& provider : entries)
        m_providerPicker->addItem(ViewStyle::buttonTitle(AIModelRow::providerLabel(provider)), provider);
    // A provider that the catalog no longer offers stays chosen (and lists nothing), as it was picked.
    int index = m_providerPicker->findData(m_providerFilter);
    // An empty filter matches the "All providers" entry, whose data is also an empty string, so an
    // entry is appended only for a named provider that is missing.
    if (index < 0) {
        m_providerPicker->addItem(AIModelRow::providerLabel(m_providerFilter), m_providerFilter);
        index = m_providerPicker->count() - 1;
    }
    m_providerPicker->setCurrentIndex(index);
}

void AIModelPickerView::updateCustomEntry()
{
    const auto harness = static_cast<HarnessKind>(m_customHarness->currentData().toInt());
    // Selecting needs a model ID that is not blank and a harness the model reports as installed.
    m_selectCustom->setEnabled(!m_customModelID->text().trimmed().isEmpty() && m_model.isHarnessInstalled(harness));
}

void AIModelPickerView::relist()
{
    // The sheet is closing with a choice; the list it leaves needs no update.
    if (m_chosen)
        return;
    // The listing is kept in m_listing because makeItem looks options up in it by key.
    m_listing = listing(m_model, m_search->text(), m_harnessFilter, m_providerFilter, m_showUnavailable->isChecked());
    // The count includes the pinned current option, which is also in options.
    m_count->setText(QString::number(m_listing.options.size()) + QStringLiteral(" choices on this computer"));
    if (m_listing.options.isEmpty()) {
        m_listStack->setCurrentWidget(m_empty);
        // Emptied so that no items from an earlier listing stay behind the empty view.
        m_list->reset({});
        return;
    }
    QStringList keys;
    // For the example in listing, the keys are "current", "pinned:" plus A's id, "group:" plus X's
    // raw value, "row:" plus B's id, the same pair for Y and C, and then "end".
    if (m_listing.pinsCurrent && m_listing.current) {
        keys.append(currentHeadingKey);
        keys.append(pinnedPrefix + m_listing.current->id());
    }
    for (const auto& [harness, rows] : std::as_const(m_listing.groups)) {
        keys.append(groupPrefix + HarnessKinds::rawValue(harness));
        for (const AIModelOption& option : rows)
            keys.append(rowPrefix + option.id());
    }
    keys.append(endKey);
    m_list->reset(keys);
    m_listStack->setCurrentWidget(m_list);
}

QWidget* AIModelPickerView::makeItem(const QString& key)
{
    // Heading items get the side margins and the heading top padding, and no bottom padding; the
    // list's spacing separates them from the rows below.
    const auto heading = [](QWidget* content, const char* name) {
        auto* item = new QWidget;
        item->setObjectName(QString::fromLatin1(name));
        auto* row = new QHBoxLayout(item);
        row->setContentsMargins(kSideMargin, kHeadingTopPadding, kSideMargin, 0);
        row->setSpacing(6);
        row->addWidget(content);
        return std::pair{item, row};
    };
    if (key == currentHeadingKey) {
        auto* text = label(QStringLiteral("Current choice"), nullptr);
        text->setFont(ViewStyle::font(TextRole::headline));
        auto [item, row] = heading(text, "ai-model-current-heading");
        row->addStretch(1);
        return item;
    }
    if (key.startsWith(groupPrefix)) {
        const auto harness = HarnessKinds::fromRaw(key.mid(groupPrefix.size()));
        // A group key whose harness cannot be parsed yields no item.
        if (!harness)
            return nullptr;
        // The number shown is the size of that harness's group in the current listing, so it
        // excludes the pinned option.
        qsizetype count = 0;
        for (const auto& group : std::as_const(m_listing.groups)) {
            if (group.first == *harness)
                count = group.second.size();
        }
        auto* icon = new QLabel;
        const QFont headline = ViewStyle::font(TextRole::headline);
        const int size = QFontMetrics(headline).height();
        icon->setPixmap(systemSymbol(HarnessKinds::symbol(*harness), ViewStyle::primary(palette()))
                            .pixmap(QSize(size, size), devicePixelRatioF()));
        auto [item, row] = heading(icon, nullptr);
        item->setObjectName(QStringLiteral("ai-model-group-") + HarnessKinds::rawValue(*harness));
        auto* name = label(HarnessKinds::displayName(*harness), item);
        name->setFont(headline);
        auto* number = label(QStringLiteral("· ") + QString::number(count), item);
        number->setObjectName(QStringLiteral("ai-model-group-count"));
        ViewStyle::apply(*number, TextRole::caption);
        ViewStyle::makeSecondary(*number);
        row->addWidget(name);
        // Aligned on the baseline so the smaller caption sits on the headline's text line.
        row->addWidget(number, 0, Qt::AlignBaseline);
        row->addStretch(1);
        return item;
    }
    if (key == endKey) {
        // The list's bottom margin, less the spacing before it.
        auto* item = new QWidget;
        // With the 8-pixel list spacing before it, this 12-pixel item makes a 20-pixel bottom
        // margin.
        item->setFixedHeight(kBottomMargin - kItemSpacing);
        return item;
    }
    const bool pinned = key.startsWith(pinnedPrefix);
    const QString id = key.mid(pinned ? pinnedPrefix.size() : rowPrefix.size());
    std::optional<AIModelOption> found;
    // A pinned key is resolved against the current option; a row key is resolved by searching the
    // options for the first one with that id.
    if (pinned && m_listing.current && m_listing.current->id() == id) {
        found = m_listing.current;
    } else {
        for (const AIModelOption& option : std::as_const(m_listing.options)) {
            if (option.id() == id) {
                found = option;
                break;
            }
        }
    }
    // An id that is no longer in the listing yields no item.
    if (!found)
        return nullptr;
    auto* row = new AIModelRow(*found, m_model.isSelectedAIModel(*found));
    row->setObjectName(QStringLiteral("ai-model-") + found->id());
    row->setContentsMargins(kSideMargin, 0, kSideMargin, 0);
    // The option is captured by value, so the click still works after a later relist replaces
    // m_listing.
    connect(row, &AIModelRow::clicked, this, [this, option = *found] {
        // An option without a model ID is chosen with an empty ID.
        choose(option.harness, option.modelID.value_or(QString()));
    });
    return row;
}

// The width is ignored. Headings are guessed at their top padding plus one headline line and 2
// pixels, and every model row at 88 pixels until it is built.
int AIModelPickerView::estimateItem(const QString& key, int) const
{
    if (key == endKey)
        return kBottomMargin - kItemSpacing;
    if (key == currentHeadingKey || key.startsWith(groupPrefix))
        return kHeadingTopPadding + QFontMetrics(ViewStyle::font(TextRole::headline)).height() + 2;
    return 88;
}

void AIModelPickerView::choose(HarnessKind harness, const QString& modelID)
{
    // Set before selectAIModel, whose change signals would otherwise rebuild the providers and the
    // list during the close.
    m_chosen = true;
    m_model.selectAIModel(harness, modelID);
    accept();
}

} // namespace pindrel
