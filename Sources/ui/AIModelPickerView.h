#pragma once

#include "common/HarnessKind.h"
#include "harness/AIModelOption.h"

#include <QDialog>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace pindrel {

class ActivitySpinner;
class LazyStackView;
class PindrelModel;

// The AI model picker: a sheet in which the user chooses the harness and model of the next message.
// It lists the model's catalog rows grouped by harness, with a search field, harness and provider
// filters, a switch that also lists unavailable models, the current choice pinned on top while
// nothing narrows the list, a refresh of the catalog and a custom entry for an exact model id.
// Clicking a row or "Select Model" stores the choice in the model and closes the sheet; "Done" and
// Escape close it and change nothing. Return starts nothing anywhere in the sheet.
//
// Everything it keeps (search text, filters, the custom entry) lives as long as one presentation:
// each presentation makes a new sheet. The first time it comes on screen it focuses the search
// field, fills the custom entry with the current selection and, when the catalog was never
// refreshed in this process, starts a refresh.
class AIModelPickerView : public QDialog {
    Q_OBJECT
public:
    explicit AIModelPickerView(PindrelModel& model, QWidget* parent = nullptr);

    // What the list shows for a search text and filters (computed afresh on every change).
    struct Listing {
        // The rows that pass the search and filters, in catalog order; an unavailable row only with
        // `showsUnavailable` or when it is the current choice.
        QList<AIModelOption> options;
        // The current choice is pinned on top: search text and both filters are "" (untrimmed).
        bool pinsCurrent = false;
        // The first row of the whole catalog that is the current choice.
        std::optional<AIModelOption> current;
        // Per harness in declaration order, its rows of `options` (without the current choice while
        // it is pinned); harnesses without rows are left out.
        QList<std::pair<HarnessKind, QList<AIModelOption>>> groups;
    };
    static Listing listing(const PindrelModel& model, const QString& query, const QString& harnessFilter,
                           const QString& providerFilter, bool showsUnavailable);
    // The provider filter's entries: the distinct providers of the catalog rows of the harness ("" for
    // all harnesses), unavailable rows included, sorted.
    static QStringList providers(const QList<AIModelOption>& rows, const QString& harnessFilter);

    // The listing on screen now.
    const Listing& currentListing() const { return m_listing; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void relist();
    void updateHeader();
    void updateRefresh();
    void updateProviders();
    void updateCustomEntry();
    QWidget* makeItem(const QString& key);
    int estimateItem(const QString& key, int width) const;
    void choose(HarnessKind harness, const QString& modelID);

    PindrelModel& m_model;
    bool m_appeared = false;
    bool m_chosen = false;
    QString m_harnessFilter;
    QString m_providerFilter;
    Listing m_listing;

    QLabel* m_subtitle = nullptr;
    QLineEdit* m_search = nullptr;
    QToolButton* m_clear = nullptr;
    QPushButton* m_refresh = nullptr;
    ActivitySpinner* m_refreshing = nullptr;
    QLabel* m_count = nullptr;
    QPushButton* m_filtersToggle = nullptr;
    QWidget* m_filters = nullptr;
    QComboBox* m_harnessPicker = nullptr;
    QComboBox* m_providerPicker = nullptr;
    QCheckBox* m_showUnavailable = nullptr;
    QStackedWidget* m_listStack = nullptr;
    LazyStackView* m_list = nullptr;
    QWidget* m_empty = nullptr;
    QLabel* m_catalogStatus = nullptr;
    QPushButton* m_customToggle = nullptr;
    QWidget* m_custom = nullptr;
    QComboBox* m_customHarness = nullptr;
    QLineEdit* m_customModelID = nullptr;
    QPushButton* m_selectCustom = nullptr;
};

} // namespace pindrel
