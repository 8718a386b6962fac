/*
 * Lays out the main window's content and mirrors two model flags as window-modal sheets. Whenever
 * the model's selected section changes, showSelectedSection() creates the new page through
 * SectionPages and deletes the old one later. Each Sheet turns its flag into a dialog in sync().
 * Two things drive sync(): the flag's change signal, and one deferred call after the first show.
 * When a dialog is closed by any means, the flag is written back to false.
 */
#include "ui/ContentView.h"

#include "app/PindrelModel.h"
#include "ui/CommandPaletteView.h"
#include "ui/SectionPages.h"
#include "ui/SidebarView.h"

#include <QDialog>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

namespace pindrel {

class ContentView::Sheet {
public:
    Sheet(std::function<bool()> isPresented, std::function<void(bool)> setPresented, std::function<QDialog*()> make)
        : m_isPresented(std::move(isPresented))
        , m_setPresented(std::move(setPresented))
        , m_make(std::move(make))
    {
    }

    ~Sheet()
    {
        // A dialog still open when its Sheet is destroyed is deleted with it; the QPointer is null
        // if the dialog is already gone.
        if (m_dialog)
            delete m_dialog.data();
    }

    QDialog* dialog() const { return m_dialog; }

    void sync()
    {
        if (m_isPresented() && !m_dialog) {
            QDialog* dialog = m_make();
            m_dialog = dialog;
            // The dialog is the connection's context object, so this handler cannot run after the
            // dialog has been destroyed.
            QObject::connect(dialog, &QDialog::finished, dialog, [this, dialog] {
                // The slot is cleared only if no newer dialog has taken it in the meantime.
                if (m_dialog == dialog)
                    m_dialog.clear();
                // Deleted later because finished is emitted from inside the dialog's own code.
                dialog->deleteLater();
                // Keys go back to the window the sheet was over, as they did before it opened.
                if (QWidget* host = dialog->parentWidget(); host && host->isVisible())
                    host->activateWindow();
                // When the flag turned false first (the reject() below), it is already false and
                // is not written again.
                if (m_isPresented())
                    m_setPresented(false);
            });
            // Window-modal, and returns at once.
            dialog->open();
        } else if (!m_isPresented() && m_dialog) {
            // This closes through finished, so the handler above does the clearing and the
            // deletion.
            m_dialog->reject();
        }
    }

private:
    std::function<bool()> m_isPresented;
    std::function<void(bool)> m_setPresented;
    std::function<QDialog*()> m_make;
    QPointer<QDialog> m_dialog;
};

namespace {

constexpr int kSidebarMinimumWidth = 220;
constexpr int kSidebarIdealWidth = 250;
constexpr int kSidebarMaximumWidth = 310;

} // namespace

ContentView::ContentView(PindrelModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("content"));
    setMinimumSize(900, 620);

    m_split = new QSplitter(Qt::Horizontal, this);
    m_split->setObjectName(QStringLiteral("split-view"));
    // Neither pane can be dragged down to nothing.
    m_split->setChildrenCollapsible(false);
    m_split->setHandleWidth(1);

    m_sidebar = new SidebarView(m_model, m_split);
    m_sidebar->setMinimumWidth(kSidebarMinimumWidth);
    m_sidebar->setMaximumWidth(kSidebarMaximumWidth);

    m_detail = new QWidget(m_split);
    m_detail->setObjectName(QStringLiteral("detail"));
    m_detailLayout = new QVBoxLayout(m_detail);
    m_detailLayout->setContentsMargins(0, 0, 0, 0);
    m_detailLayout->setSpacing(0);

    m_split->addWidget(m_sidebar);
    m_split->addWidget(m_detail);
    m_split->setStretchFactor(0, 0);
    m_split->setStretchFactor(1, 1);
    // The first split assumes 1180 pixels of width: 250 for the sidebar and 930 for the page. The
    // stretch factors then give any later extra width to the page alone.
    m_split->setSizes({kSidebarIdealWidth, 1180 - kSidebarIdealWidth});

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_split);

    m_commandPalette = std::make_unique<Sheet>(
        [this] { return m_model.isCommandPalettePresented(); },
        [this](bool presented) { m_model.setCommandPalettePresented(presented); },
        [this] { return new CommandPaletteView(m_model, window()); });
    m_aiModelPicker = std::make_unique<Sheet>(
        [this] { return m_model.isAIModelPickerPresented(); },
        [this](bool presented) { m_model.setAIModelPickerPresented(presented); },
        [this] { return SectionPages::createAIModelPicker(m_model, window()); });

    connect(&m_model, &PindrelModel::selectedSectionChanged, this, &ContentView::showSelectedSection);
    connect(&m_model, &PindrelModel::commandPalettePresentedChanged, this, [this] { m_commandPalette->sync(); });
    connect(&m_model, &PindrelModel::aiModelPickerPresentedChanged, this, [this] { m_aiModelPicker->sync(); });

    showSelectedSection();
}

ContentView::~ContentView() = default;

CommandPaletteView* ContentView::commandPalette() const
{
    return qobject_cast<CommandPaletteView*>(m_commandPalette->dialog());
}

QDialog* ContentView::aiModelPicker() const
{
    return m_aiModelPicker->dialog();
}

void ContentView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Only the first show schedules the deferred sync.
    if (m_shown)
        return;
    m_shown = true;
    // A flag set before the window existed (the model picker asked for at launch) opens its sheet
    // once the window is on screen.
    QTimer::singleShot(0, this, [this] {
        m_commandPalette->sync();
        m_aiModelPicker->sync();
    });
}

void ContentView::showSelectedSection()
{
    const PindrelSection section = m_model.selectedSection();
    // Writing the same section again keeps the page (and what it holds).
    if (m_page && section == m_pageSection)
        return;
    if (m_page) {
        // The page may be in the middle of one of its own handlers (a button that changed the
        // section), so it goes once control is back in the event loop.
        QWidget* old = m_page;
        m_detailLayout->removeWidget(old);
        old->hide();
        old->deleteLater();
    }
    m_pageSection = section;
    m_page = SectionPages::create(section, m_model);
    m_detailLayout->addWidget(m_page);
    m_page->show();
}

} // namespace pindrel
