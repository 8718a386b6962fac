/*
 * Builds the command palette dialog: a borderless search field above a scrolling column of command
 * rows, one for a new chat and then one per section in PindrelSections::all order. Each edit of
 * the search text calls filter(), which hides the section rows that sections() rejects for that
 * text; the new-chat row is never hidden. Clicking any row calls one model operation and then
 * reject(), so a command closes the palette by the same path as Escape.
 */
#include "ui/CommandPaletteView.h"

#include "app/PindrelModel.h"
#include "ui/CommandRow.h"
#include "ui/SystemSymbol.h"
#include "ui/ViewStyle.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>

namespace pindrel {

namespace {

QString hint(QKeyCombination keys)
{
    // NativeText renders the combination in the platform's own key naming, so the same keys read
    // differently per platform.
    return QKeySequence(keys).toString(QKeySequence::NativeText);
}

} // namespace

CommandPaletteView::CommandPaletteView(PindrelModel& model, QWidget* parent)
    : QDialog(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("command-palette"));
    setWindowTitle(QStringLiteral("Command Palette"));
    // The size is fixed, so a long command list scrolls inside instead of growing the dialog.
    setFixedSize(520, 390);

    // Search row.
    auto* searchRow = new QWidget(this);
    auto* searchLayout = new QHBoxLayout(searchRow);
    searchLayout->setContentsMargins(14, 14, 14, 14);
    searchLayout->setSpacing(10);
    auto* magnifier = new QLabel(searchRow);
    // The glyph is rendered at the widget's device pixel ratio so it stays sharp on high-density
    // screens.
    magnifier->setPixmap(systemSymbol(u"magnifyingglass", ViewStyle::secondary(palette()))
                             .pixmap(QSize(16, 16), devicePixelRatioF()));
    m_search = new QLineEdit(searchRow);
    m_search->setObjectName(QStringLiteral("command-palette-search"));
    m_search->setPlaceholderText(QStringLiteral("Search commands…"));
    m_search->setFrame(false);
    m_search->setAccessibleName(QStringLiteral("Search commands"));
    // Borderless: the field takes the dialog's background.
    QPalette searchPalette = m_search->palette();
    searchPalette.setColor(QPalette::Base, Qt::transparent);
    m_search->setPalette(searchPalette);
    m_search->setFont(ViewStyle::font(TextRole::title3));
    searchLayout->addWidget(magnifier);
    searchLayout->addWidget(m_search, 1);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);

    // The commands.
    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(8, 8, 8, 8);
    rows->setSpacing(4);
    m_newChatRow = new CommandRow(QStringLiteral("New Chat"), QStringLiteral("Create an isolated conversation session"),
                                  QStringLiteral("square.and.pencil"), hint(Qt::CTRL | Qt::Key_N), list);
    m_newChatRow->setObjectName(QStringLiteral("command-new-chat"));
    // reject() emits finished, which ContentView's sheet wrapper uses to delete the dialog and
    // clear the model's palette flag.
    connect(m_newChatRow, &QAbstractButton::clicked, this, [this] {
        m_model.newChat();
        reject();
    });
    rows->addWidget(m_newChatRow);
    for (const PindrelSection section : PindrelSections::all) {
        const QString title = PindrelSections::title(section);
        auto* row = new CommandRow(QStringLiteral("Open ") + title, QStringLiteral("Navigate to ") + title,
                                   PindrelSections::symbol(section), shortcut(section), list);
        row->setObjectName(QStringLiteral("command-open-") + PindrelSections::rawValue(section).toLower());
        // The section is captured by value, so each row's handler keeps its own section after the
        // loop moves on.
        connect(row, &QAbstractButton::clicked, this, [this, section] {
            m_model.select(section);
            reject();
        });
        m_sectionRows.append(row);
        rows->addWidget(row);
    }
    rows->addStretch(1);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // setWidget hands the parentless list to the scroll area, which then owns it; widgetResizable
    // makes the list span the viewport's width.
    scroll->setWidget(list);
    // Neither the viewport nor the list paints a background, so the dialog's own background shows
    // through.
    scroll->viewport()->setAutoFillBackground(false);
    list->setAutoFillBackground(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(searchRow);
    layout->addWidget(divider);
    layout->addWidget(scroll, 1);

    connect(m_search, &QLineEdit::textChanged, this, &CommandPaletteView::filter);
    // Runs once with the empty search text, so every row starts shown.
    filter();
}

QList<PindrelSection> CommandPaletteView::sections(const QString& query)
{
    // A whitespace-only query trims to empty and keeps every section in PindrelSections::all
    // order; otherwise only a case-insensitive substring match on the raw value keeps a section.
    const QString trimmed = query.trimmed();
    QList<PindrelSection> matching;
    for (const PindrelSection section : PindrelSections::all) {
        if (trimmed.isEmpty() || PindrelSections::rawValue(section).contains(trimmed, Qt::CaseInsensitive))
            matching.append(section);
    }
    return matching;
}

QString CommandPaletteView::shortcut(PindrelSection section)
{
    switch (section) {
    case PindrelSection::chats:
        return hint(Qt::CTRL | Qt::Key_1);
    case PindrelSection::apps:
        return hint(Qt::CTRL | Qt::Key_2);
    case PindrelSection::assets:
        return hint(Qt::CTRL | Qt::Key_3);
    case PindrelSection::tasks:
        return hint(Qt::CTRL | Qt::Key_4);
    case PindrelSection::machines:
        return hint(Qt::CTRL | Qt::Key_5);
    case PindrelSection::settings:
        return hint(Qt::CTRL | Qt::Key_Comma);
    }
    // Reached only for a value outside the listed cases; that row then shows no hint.
    return {};
}

QList<CommandRow*> CommandPaletteView::visibleRows() const
{
    // The new-chat row always comes first, since filter() never hides it.
    QList<CommandRow*> rows{m_newChatRow};
    for (CommandRow* row : m_sectionRows) {
        if (!row->isHidden())
            rows.append(row);
    }
    return rows;
}

void CommandPaletteView::filter()
{
    const QList<PindrelSection> shown = sections(m_search->text());
    for (int index = 0; index < m_sectionRows.size(); ++index)
        m_sectionRows[index]->setHidden(!shown.contains(static_cast<PindrelSection>(index)));
}

} // namespace pindrel
