// The model picker over the main window, on a catalog discovered from fake harness CLIs: listing,
// pinning, search and filters, choosing a row or an exact model id, refreshing, and closing.
#include "ModelCatalogSupport.h"
#include "WindowFixture.h"

#include "ui/AIModelPickerView.h"
#include "ui/AIModelRow.h"
#include "ui/LazyStackView.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>

namespace pindrel::test {
namespace {

// Chooses the entry titled `text` of a pop-up menu the way a user does: opens it and clicks the entry.
void chooseEntry(QComboBox* combo, const QString& text)
{
    // ASSERT in a void helper returns at once, so a missing combo never reaches `findText`.
    ASSERT_NE(combo, nullptr);
    // `findText` gives -1 for an unknown title, which the next check reports with the title.
    const int index = combo->findText(text);
    ASSERT_GE(index, 0) << text.toStdString();
    // The pop-up must be on screen before the click, or the click would not reach its view.
    combo->showPopup();
    QAbstractItemView* view = combo->view();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view->window()));
    const QModelIndex entry = view->model()->index(index, 0);
    // Scrolling first keeps `visualRect` inside the viewport for long lists such as the ten
    // harness entries.
    view->scrollTo(entry);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(entry).center());
    // Lets the combo take the click and emit its change before the index is checked.
    QApplication::processEvents();
    ASSERT_EQ(combo->currentIndex(), index) << text.toStdString();
}

// Returns titles in display order, so comparisons with it also check the order.
QStringList entries(const QComboBox* combo)
{
    QStringList result;
    for (int index = 0; index < combo->count(); ++index)
        result.append(combo->itemText(index));
    return result;
}

// Fixture for the picker sheet over the main window; `m_catalog` holds the fake CLIs whose catalog
// each test opens the window on, and every helper re-finds the sheet so it keeps working across
// closes and reopens.
class ModelPickerTest : public WindowFixture {
protected:
    // The window on the sample chats with the sample catalog (discovered unless told otherwise).
    void openWithCatalog(bool discovered = true)
    {
        // The catalog is assigned before `openWindow`, so the window opens with it in place.
        catalog = m_catalog.make();
        openWindow();
        if (discovered) {
            // Refreshing here and waiting for it to finish means the picker starts on discovered
            // rows; passing false leaves the catalog never refreshed, which is what the refresh
            // test needs.
            model->refreshAIModels();
            ASSERT_TRUE(waitUntil([&] { return !model->isRefreshingAIModels(); }));
        }
    }

    // Opens the sheet as the main window does, and waits until it has the keyboard unless told not
    // to (then nothing has run on the event loop since it came on screen).
    AIModelPickerView* open(bool waitForKeyboard = true)
    {
        // Goes through the model flag the main window uses; the sheet is then looked up rather
        // than built by the test.
        model->setAIModelPickerPresented(true);
        auto* sheet = qobject_cast<AIModelPickerView*>(content().aiModelPicker());
        // EXPECT rather than ASSERT because the helper returns a value; callers assert on the
        // result.
        EXPECT_NE(sheet, nullptr);
        if (sheet && waitForKeyboard) {
            // As the window manager does with a new window.
            QApplication::setActiveWindow(sheet);
            EXPECT_TRUE(QTest::qWaitForWindowActive(sheet));
        }
        // With `waitForKeyboard` false this returns before the event loop runs, so a refresh
        // started by opening is still in progress for the caller.
        return sheet;
    }
    // Asked anew on each call, so it is null once the sheet has closed, which tests use to check
    // closing.
    AIModelPickerView* picker() const { return qobject_cast<AIModelPickerView*>(content().aiModelPicker()); }

    template <typename T = QWidget>
    T* part(const char* name) const
    {
        // Finds a descendant by object name; with no sheet it yields null and records a failure
        // naming the part.
        T* found = picker() ? picker()->findChild<T*>(QString::fromLatin1(name)) : nullptr;
        EXPECT_NE(found, nullptr) << "no " << name;
        return found;
    }
    LazyStackView* list() const { return part<LazyStackView>("ai-model-list"); }
    QStringList keys() const { return list()->keys(); }
    QString count() const { return part<QLabel>("ai-model-count")->text(); }
    // "No Models Found" is shown in place of the list.
    bool showsEmptyState() const
    {
        // The list and the "No Models Found" page are pages of one QStackedWidget, the list's
        // parent.
        auto* stack = qobject_cast<QStackedWidget*>(list()->parentWidget());
        return stack && stack->currentWidget() == part<QWidget>("ai-model-empty");
    }

    // The row of an option, built (scrolled into view) so it can be clicked; `pinned` for the current
    // choice's row on top.
    AIModelRow* row(const QString& optionID, bool pinned = false)
    {
        // List keys are "current" for the pinned heading, "pinned:" plus the id for the current
        // choice on top, "row:" plus the id inside a group, "group:" plus a harness, and "end".
        const QString key = (pinned ? QStringLiteral("pinned:") : QStringLiteral("row:")) + optionID;
        // Checking the key first reports the missing key instead of a null widget further on.
        if (!keys().contains(key)) {
            ADD_FAILURE() << "not listed: " << key.toStdString();
            return nullptr;
        }
        // Rows are built when scrolled into view, so the key is scrolled in, laid out at once, and
        // events settle before its widget is asked for.
        list()->scrollToBottom(key);
        list()->layoutNow();
        QApplication::processEvents();
        auto* found = qobject_cast<AIModelRow*>(list()->widgetFor(key));
        EXPECT_NE(found, nullptr) << key.toStdString();
        if (found) {
            // A row's object name is "ai-model-" plus its option id, e.g.
            // "ai-model-claude/sonnet".
            EXPECT_EQ(found->objectName(), QStringLiteral("ai-model-") + optionID);
        }
        return found;
    }
    void click(QWidget* widget)
    {
        ASSERT_NE(widget, nullptr);
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
        QApplication::processEvents();
    }
    void search(const QString& text)
    {
        QLineEdit* field = part<QLineEdit>("ai-model-search");
        // Select-all and Backspace clear the old text, then typing goes in key by key as a user's
        // would; an empty `text` only clears.
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
        QApplication::processEvents();
    }
    // The rows a group heading counts ("· 2").
    QString groupCount(const char* harness)
    {
        // E.g. "claude" gives the key "group:claude"; the heading too is built only once scrolled
        // into view.
        const QString key = QStringLiteral("group:") + QLatin1String(harness);
        list()->scrollToBottom(key);
        list()->layoutNow();
        QWidget* heading = list()->widgetFor(key);
        if (!heading)
            return QStringLiteral("(not built)");
        return heading->findChild<QLabel*>(QStringLiteral("ai-model-group-count"))->text();
    }

    SampleCatalog m_catalog;
};

// The sample catalog: 27 available rows, and one unavailable row for each of OpenCode 2, AGY, Hermes.
constexpr int kAvailableRows = 27;

TEST_F(ModelPickerTest, ListsTheCatalogByHarnessWithTheCurrentChoicePinned)
{
    openWithCatalog();
    // Each case gives the opening keys to compare, a group key that must be absent ("" skips it),
    // and the expected row count.
    const struct {
        const char* name;
        HarnessKind harness;
        const char* modelID;
        QStringList head; // the first keys of the list
        const char* absentGroup;
        int listed;
    } cases[] = {
        {"a model of a harness with others", HarnessKind::claude, "sonnet",
         {"current", "pinned:claude/sonnet", "group:pi", "row:pi/__default__"}, "", kAvailableRows},
        {"a missing harness's default: listed although unavailable, with no group of its own", HarnessKind::hermes, "",
         {"current", "pinned:hermes/__default__", "group:pi"}, "group:hermes", kAvailableRows + 1},
        {"Ollama with a blank id while its server lists models: nothing is the current choice", HarnessKind::ollama,
         "", {"group:pi", "row:pi/__default__"}, "", kAvailableRows},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Chosen before each opening; Escape at the end of the loop closes the sheet so the next
        // case opens a new one.
        model->selectAIModel(c.harness, QString::fromLatin1(c.modelID));
        ASSERT_NE(open(), nullptr);
        // Only the first keys are compared; `mid` takes as many as the case lists.
        EXPECT_EQ(keys().mid(0, c.head.size()), c.head);
        // Hermes' default counts: 27 available rows plus the unavailable pinned one gives 28.
        EXPECT_EQ(count(), QString::number(c.listed) + QStringLiteral(" choices on this computer"));
        EXPECT_EQ(picker()->currentListing().options.size(), c.listed);
        if (*c.absentGroup) {
            EXPECT_FALSE(keys().contains(QLatin1String(c.absentGroup)));
        }
        // OpenCode 2 and AGY rows are unavailable, so they stay out of the list without "Show
        // unavailable".
        for (const char* missing : {"row:opencode2/__default__", "row:agy/__default__"})
            EXPECT_FALSE(keys().contains(QLatin1String(missing))) << missing;
        EXPECT_EQ(QApplication::focusWidget(), part<QWidget>("ai-model-search")) << "typing goes to the search";
        // `openWithCatalog` already refreshed, so opening must not start another refresh.
        EXPECT_FALSE(model->isRefreshingAIModels()) << "a refreshed catalog is not refreshed again";
        EXPECT_EQ(part<QLabel>("ai-model-picker-subtitle")->text(), QStringLiteral("Choose a model. Your selection is remembered."));
        EXPECT_EQ(part<QLabel>("ai-model-catalog-status")->text(), model->aiModelCatalogStatus());
        QTest::keyClick(picker(), Qt::Key_Escape);
        ASSERT_EQ(picker(), nullptr);
    }

    // The pinned row is drawn as the choice; its group neither lists nor counts it.
    model->selectAIModel(HarnessKind::claude, QStringLiteral("sonnet"));
    ASSERT_NE(open(), nullptr);
    AIModelRow* pinned = row(QStringLiteral("claude/sonnet"), true);
    ASSERT_NE(pinned, nullptr);
    EXPECT_TRUE(pinned->isSelectedRow());
    EXPECT_TRUE(pinned->isEnabled());
    // Detail text is provider, harness and machine joined by " · ".
    EXPECT_EQ(pinned->detailText(), QStringLiteral("anthropic · Claude Code · This Computer"));
    EXPECT_EQ(pinned->modelIDText(), QStringLiteral("sonnet")) << "the id differs from the name \"Sonnet\"";
    // The current choice appears only as the pinned row, not again in its group.
    EXPECT_FALSE(keys().contains(QStringLiteral("row:claude/sonnet")));
    // Claude's heading counts its rows without the pinned sonnet, giving "· 2".
    EXPECT_EQ(groupCount("claude"), QStringLiteral("· 2"));
    AIModelRow* other = row(QStringLiteral("claude/opus"));
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(other->isSelectedRow());
    AIModelRow* pi = row(QStringLiteral("pi/__default__"));
    ASSERT_NE(pi, nullptr);
    // A default row shows "Harness settings" where a provider would be, and has no model id.
    EXPECT_EQ(pi->detailText(), QStringLiteral("Harness settings · Pi · This Computer"));
    EXPECT_EQ(pi->modelIDText(), QString()) << "a default row has no model id";

    // The unavailable current choice is listed dimmed, takes no click and says so.
    QTest::keyClick(picker(), Qt::Key_Escape);
    // A blank id selects Hermes' default although Hermes is not available.
    model->selectAIModel(HarnessKind::hermes, QString());
    ASSERT_NE(open(), nullptr);
    AIModelRow* missing = row(QStringLiteral("hermes/__default__"), true);
    ASSERT_NE(missing, nullptr);
    EXPECT_FALSE(missing->isEnabled());
    // Clicking a disabled row leaves the sheet open and the choice unchanged.
    click(missing);
    EXPECT_NE(picker(), nullptr) << "the sheet stays open";
    EXPECT_EQ(model->selectedHarness(), HarnessKind::hermes);
}

TEST_F(ModelPickerTest, SearchingOrFilteringListsTheChoiceInItsGroup)
{
    openWithCatalog();
    model->selectAIModel(HarnessKind::claude, QStringLiteral("sonnet"));
    ASSERT_NE(open(), nullptr);
    // The queries run in order on one open sheet; `pinned` is true only for empty text, since any
    // text, even spaces or a filter, unpins.
    const struct {
        const char* query;
        int listed;
        bool pinned;
    } searches[] = {
        {"", kAvailableRows, true},
        {"   ", kAvailableRows, false},           // lists all, but the untrimmed text unpins
        {"tHiS cOmPuTeR", kAvailableRows, false}, // every row's machine
        {"claude", 5, false},                     // names, ids, providers and the harness name
        {"sonnet ANTHROPIC", 3, false},
        {"configured", 2, false},                 // Pi's and OpenCode's defaults (shown "Harness settings")
        {"settings", 0, false},                   // the label is not searched
        {"zzz", 0, false},
    };
    // Rows matched by "configured" show "Harness settings", yet searching "settings" finds
    // nothing: the provider id is searched, not its label.
    for (const auto& s : searches) {
        SCOPED_TRACE(s.query);
        search(QString::fromLatin1(s.query));
        EXPECT_EQ(count(), QString::number(s.listed) + QStringLiteral(" choices on this computer"));
        // The "current" heading exists exactly when the choice is pinned.
        EXPECT_EQ(keys().contains(QStringLiteral("current")), s.pinned);
        // The empty state replaces the list exactly when no row matches.
        EXPECT_EQ(showsEmptyState(), s.listed == 0);
        // Unpinned, the choice sits inside its group and is still drawn as selected.
        if (!s.pinned && keys().contains(QStringLiteral("row:claude/sonnet"))) {
            AIModelRow* choice = row(QStringLiteral("claude/sonnet"));
            ASSERT_NE(choice, nullptr);
            EXPECT_TRUE(choice->isSelectedRow()) << "still drawn as the choice";
        }
    }

    // The clear button shows only with a search text, and empties it.
    auto* clear = part<QToolButton>("ai-model-clear-search");
    // The last query, "zzz", is still in the field, so the clear button shows.
    EXPECT_TRUE(clear->isVisible());
    EXPECT_EQ(clear->toolTip(), QStringLiteral("Clear search"));
    click(clear);
    EXPECT_EQ(part<QLineEdit>("ai-model-search")->text(), QString());
    EXPECT_FALSE(clear->isVisible());
    // Clearing the text pins the choice again.
    EXPECT_TRUE(keys().contains(QStringLiteral("current")));

    // Filters: the harness narrows the providers; changing it starts the provider filter over.
    auto* filters = part<QPushButton>("ai-model-filters");
    // The filter row stays hidden until the Filters button is pressed.
    EXPECT_FALSE(part<QWidget>("ai-model-filter-row")->isVisible());
    click(filters);
    EXPECT_TRUE(part<QWidget>("ai-model-filter-row")->isVisible());
    EXPECT_EQ(filters->text(), QStringLiteral("Hide Filters"));
    auto* harness = part<QComboBox>("ai-model-harness-filter");
    auto* provider = part<QComboBox>("ai-model-provider-filter");
    EXPECT_EQ(entries(harness), (QStringList{"All harnesses", "Pi", "OpenCode", "OpenCode 2", "Codex", "Claude Code",
                                             "AGY", "Hermes", "Gemini CLI", "Ollama"}));
    // Providers are sorted by id; the "configured" id is shown as "Harness settings", which is why
    // it falls between anthropic and google.
    EXPECT_EQ(entries(provider), (QStringList{"All providers", "anthropic", "Harness settings", "google", "ollama",
                                              "openai", "opencode"}));
    chooseEntry(harness, QStringLiteral("Pi"));
    // Pi narrows providers to its own: anthropic, configured, google and openai.
    EXPECT_EQ(entries(provider), (QStringList{"All providers", "anthropic", "Harness settings", "google", "openai"}));
    EXPECT_FALSE(keys().contains(QStringLiteral("current"))) << "a filter unpins";
    // Pi has 4 available rows.
    EXPECT_EQ(count(), QStringLiteral("4 choices on this computer"));
    chooseEntry(provider, QStringLiteral("openai"));
    // One group, its one match and the closing "end" key; no pinned row while filtering.
    EXPECT_EQ(keys(), (QStringList{"group:pi", "row:pi/openai/gpt-5", "end"}));
    EXPECT_EQ(harness->currentText(), QStringLiteral("Pi")) << "the provider leaves the harness alone";
    // Changing the harness resets the provider to "All providers".
    chooseEntry(harness, QStringLiteral("All harnesses"));
    EXPECT_EQ(provider->currentText(), QStringLiteral("All providers"));
    EXPECT_EQ(count(), QString::number(kAvailableRows) + QStringLiteral(" choices on this computer"));
    // With both filters back to "All", the choice is pinned again.
    EXPECT_TRUE(keys().contains(QStringLiteral("current")));
    chooseEntry(harness, QStringLiteral("Claude Code"));
    chooseEntry(provider, QStringLiteral("anthropic"));
    // The reset happens even when moving straight from Claude Code to Codex.
    chooseEntry(harness, QStringLiteral("Codex"));
    EXPECT_EQ(provider->currentText(), QStringLiteral("All providers")) << "also between two harnesses";

    // Unavailable rows only with "Show unavailable": dimmed, unclickable, marked.
    chooseEntry(harness, QStringLiteral("Hermes"));
    // Hermes' only row is unavailable, so the empty state shows until the checkbox is ticked.
    EXPECT_TRUE(showsEmptyState());
    part<QCheckBox>("ai-model-show-unavailable")->click();
    EXPECT_EQ(keys(), (QStringList{"group:hermes", "row:hermes/__default__", "end"}));
    AIModelRow* hermes = row(QStringLiteral("hermes/__default__"));
    ASSERT_NE(hermes, nullptr);
    EXPECT_FALSE(hermes->isEnabled());
    EXPECT_FALSE(hermes->option().isAvailable);
    chooseEntry(harness, QStringLiteral("All harnesses"));
    // Showing unavailable rows adds the three unavailable ones: 27 + 3 = 30.
    EXPECT_EQ(count(), QString::number(kAvailableRows + 3) + QStringLiteral(" choices on this computer"));
    click(filters);
    EXPECT_FALSE(part<QWidget>("ai-model-filter-row")->isVisible());
    EXPECT_EQ(filters->text(), QStringLiteral("Filters"));
}

// `providers` gathers the provider ids of rows whose harness matches the filter (empty for all),
// available or not, each once and sorted.
TEST(ModelPickerProviders, AreTheSortedProvidersOfTheHarnessAvailableOrNot)
{
    // Only harness, provider and availability vary; the other fields are fixed placeholders.
    const auto option = [](HarnessKind harness, const char* provider, bool available) {
        return AIModelOption{harness, QStringLiteral("m"), QStringLiteral("m"), QString::fromLatin1(provider), {}, available};
    };
    const QList<AIModelOption> rows{option(HarnessKind::pi, "zen", true), option(HarnessKind::pi, "configured", true),
                                    option(HarnessKind::pi, "zen", false), option(HarnessKind::ollama, "ollama", false),
                                    option(HarnessKind::codex, "openai", true)};
    // "zen" appears in two rows but is listed once; the unavailable Ollama row still adds
    // "ollama".
    EXPECT_EQ(AIModelPickerView::providers(rows, QString()), (QStringList{"configured", "ollama", "openai", "zen"}));
    EXPECT_EQ(AIModelPickerView::providers(rows, QStringLiteral("ollama")), QStringList{"ollama"});
    // No row has that harness, so the list is empty.
    EXPECT_EQ(AIModelPickerView::providers(rows, QStringLiteral("gemini")), QStringList{});
}

TEST_F(ModelPickerTest, ChoosingARowSelectsItOnceAndCloses)
{
    openWithCatalog();
    model->selectAIModel(HarnessKind::claude, QStringLiteral("sonnet"));
    // The cases run in order on the same model: the Codex default chosen second is the pinned row
    // clicked third. An empty `status` means the choice, status line and save count stay as they
    // were.
    const struct {
        const char* name;
        std::function<void()> act;
        HarnessKind harness;
        const char* modelID;
        const char* status; // "" when the choice is left alone (and the status line with it)
    } cases[] = {
        {"a row", [&] { click(row(QStringLiteral("pi/openai/gpt-5"))); }, HarnessKind::pi, "openai/gpt-5",
         "Selected openai/gpt-5 · Pi"},
        {"a harness's default row", [&] { click(row(QStringLiteral("codex/__default__"))); }, HarnessKind::codex, "",
         "Selected Harness default · Codex"},
        {"the current choice again", [&] { click(row(QStringLiteral("codex/__default__"), true)); }, HarnessKind::codex,
         "", "Selected Harness default · Codex"},
        {"Done", [&] { click(part<QPushButton>("ai-model-picker-done")); }, HarnessKind::codex, "", ""},
        {"Escape", [&] { QTest::keyClick(picker(), Qt::Key_Escape); }, HarnessKind::codex, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(open(), nullptr);
        // Status and save count are taken before acting so only this case's effect is measured.
        const QString status = model->statusText();
        const uint64_t saves = model->stateSaveCount();
        c.act();
        EXPECT_EQ(picker(), nullptr) << "closed";
        EXPECT_FALSE(model->isAIModelPickerPresented());
        EXPECT_EQ(model->selectedHarness(), c.harness);
        EXPECT_EQ(model->selectedModelID(), QLatin1String(c.modelID));
        EXPECT_EQ(model->statusText(), *c.status ? QString::fromUtf8(c.status) : status);
        // Re-choosing the current choice still saves once; Done and Escape save nothing.
        EXPECT_EQ(model->stateSaveCount() - saves, *c.status ? 1u : 0u) << "a choice saves once";
    }

    // Return in the search field starts nothing.
    ASSERT_NE(open(), nullptr);
    search(QStringLiteral("opus"));
    // Return in the search field does not pick the match; Codex, from the cases above, stays
    // chosen.
    QTest::keyClick(part<QLineEdit>("ai-model-search"), Qt::Key_Return);
    EXPECT_NE(picker(), nullptr);
    EXPECT_EQ(model->selectedHarness(), HarnessKind::codex);
}

TEST_F(ModelPickerTest, TheCustomEntryTakesAnExactIdForAnInstalledHarness)
{
    openWithCatalog();
    model->selectAIModel(HarnessKind::claude, QStringLiteral("sonnet"));
    ASSERT_NE(open(), nullptr);
    auto* toggle = part<QPushButton>("ai-custom-model");
    EXPECT_EQ(toggle->text(), QStringLiteral("Custom Model…"));
    EXPECT_FALSE(part<QWidget>("ai-custom-model-row")->isVisible());
    click(toggle);
    EXPECT_EQ(toggle->text(), QStringLiteral("Hide Custom Model"));
    auto* harness = part<QComboBox>("ai-custom-harness");
    auto* field = part<QLineEdit>("ai-custom-model-id");
    auto* select = part<QPushButton>("ai-custom-select");
    // The custom entry opens filled with the current harness and id.
    EXPECT_EQ(harness->currentText(), QStringLiteral("Claude Code")) << "filled with the current choice";
    EXPECT_EQ(field->text(), QStringLiteral("sonnet"));
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Exact Model ID (provider/model for Pi or OpenCode)"));
    EXPECT_TRUE(select->isEnabled());

    // The entries apply in order to the same field; Select is on only for a non-blank id on a
    // harness the fake catalog can run. The last leaves "  zen/unlisted  " typed.
    const struct {
        const char* harness;
        const char* text;
        bool enabled;
    } entries[] = {
        {"Claude Code", "", false},
        {"Claude Code", "   ", false},
        {"AGY", "gemini-3-pro", false}, // not installed
        {"Ollama", "llama3.2", false},  // no curl in this catalog's world
        {"Pi", "  zen/unlisted  ", true},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(std::string(e.harness) + " / " + e.text);
        // The harness is chosen before the text is replaced.
        chooseEntry(harness, QString::fromLatin1(e.harness));
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, QString::fromLatin1(e.text));
        EXPECT_EQ(select->isEnabled(), e.enabled);
    }

    // Hiding the entry keeps what was typed; Return in it starts nothing.
    click(toggle);
    click(toggle);
    EXPECT_EQ(field->text(), QStringLiteral("  zen/unlisted  "));
    // Return does not submit; the choice stays Claude Code.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_NE(picker(), nullptr);
    EXPECT_EQ(model->selectedHarness(), HarnessKind::claude);

    // An id the catalog lacks is taken as it is (trimmed) and is the current choice next time.
    click(select);
    EXPECT_EQ(picker(), nullptr);
    EXPECT_EQ(model->selectedHarness(), HarnessKind::pi);
    EXPECT_EQ(model->selectedModelID(), QStringLiteral("zen/unlisted"));
    EXPECT_EQ(model->statusText(), QStringLiteral("Selected zen/unlisted · Pi"));
    ASSERT_NE(open(), nullptr);
    // The saved id is pinned next time although the catalog does not list it.
    EXPECT_EQ(keys().mid(0, 2), (QStringList{"current", "pinned:pi/zen/unlisted"}));
    AIModelRow* saved = row(QStringLiteral("pi/zen/unlisted"), true);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->option().status, QStringLiteral("Saved selection · checked when used"));
    // The provider comes from the id's part before the slash: "zen".
    EXPECT_EQ(saved->option().providerID, QStringLiteral("zen"));
    EXPECT_TRUE(saved->isEnabled());
    QTest::keyClick(picker(), Qt::Key_Escape);

    // A harness default leaves the field empty and the button off until an id is typed.
    model->selectAIModel(HarnessKind::codex, QString());
    ASSERT_NE(open(), nullptr);
    click(part<QPushButton>("ai-custom-model"));
    // A harness default fills only the harness; the empty id keeps Select off.
    EXPECT_EQ(part<QComboBox>("ai-custom-harness")->currentText(), QStringLiteral("Codex"));
    EXPECT_EQ(part<QLineEdit>("ai-custom-model-id")->text(), QString());
    EXPECT_FALSE(part<QPushButton>("ai-custom-select")->isEnabled());
}

TEST_F(ModelPickerTest, RefreshesWhenFirstOpenedAndOnRequest)
{
    // Without discovery the catalog has never refreshed, so it has no refresh time.
    openWithCatalog(false);
    EXPECT_EQ(model->aiModelsLastRefreshedAt(), std::nullopt);
    // Not waiting for the keyboard means no events have run, so the refresh that opening starts is
    // still running here.
    ASSERT_NE(open(false), nullptr);
    EXPECT_TRUE(model->isRefreshingAIModels()) << "never refreshed: opening refreshes";
    // The progress indicator takes the refresh button's place while discovery runs.
    EXPECT_TRUE(part<QWidget>("ai-model-refreshing")->isVisible());
    EXPECT_FALSE(part<QWidget>("ai-model-refresh")->isVisible());
    EXPECT_EQ(part<QLabel>("ai-model-catalog-status")->text(), QStringLiteral("Discovering models on this computer…"));
    ASSERT_TRUE(waitUntil([&] { return !model->isRefreshingAIModels(); }));
    EXPECT_FALSE(part<QWidget>("ai-model-refreshing")->isVisible());
    EXPECT_TRUE(part<QWidget>("ai-model-refresh")->isVisible());
    // When discovery ends, the status line shows the count of available rows, here 27.
    EXPECT_EQ(part<QLabel>("ai-model-catalog-status")->text(),
              QString::number(kAvailableRows) + QStringLiteral(" choices · availability checked when used"));
    // The open list is rebuilt with the rows that discovery found.
    EXPECT_TRUE(keys().contains(QStringLiteral("row:codex/__default__"))) << "the list follows the new rows";
    // Each refresh calls the fake "pi" CLI once: one call here, two after the manual refresh.
    EXPECT_EQ(m_catalog.programs().calls("pi").size(), 1);

    QTest::keyClick(picker(), Qt::Key_Escape);
    ASSERT_NE(open(), nullptr);
    // Reopening after a refresh starts no new one.
    EXPECT_FALSE(model->isRefreshingAIModels()) << "refreshed once: opening again does not";

    auto* refresh = part<QPushButton>("ai-model-refresh");
    EXPECT_EQ(refresh->toolTip(), QStringLiteral("Refresh models"));
    click(refresh);
    EXPECT_TRUE(model->isRefreshingAIModels());
    ASSERT_TRUE(waitUntil([&] { return !model->isRefreshingAIModels(); }));
    EXPECT_EQ(m_catalog.programs().calls("pi").size(), 2);
}

TEST_F(ModelPickerTest, WhileTheChatRunsTheChoiceAppliesToTheNextMessage)
{
    openWithCatalog();
    // The script keeps Pi running, so the chat stays busy while the sheet is open.
    script(HarnessKind::pi, QStringLiteral("exec sleep 60"));
    model->selectAIModel(HarnessKind::pi, QString());
    model->setComposerText(QStringLiteral("Make a clock"));
    model->sendMessage();
    ASSERT_TRUE(model->isSelectedChatRunning());
    ASSERT_NE(open(), nullptr);
    auto* subtitle = part<QLabel>("ai-model-picker-subtitle");
    EXPECT_EQ(subtitle->text(), QStringLiteral("Applies to your next message."));
    model->stopSelectedHarness();
    ASSERT_TRUE(waitUntil([&] { return !model->isSelectedChatRunning(); }));
    // The subtitle follows the chat's state while the sheet stays open.
    EXPECT_EQ(subtitle->text(), QStringLiteral("Choose a model. Your selection is remembered."));
}

} // namespace
} // namespace pindrel::test
