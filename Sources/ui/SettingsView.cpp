/*
 * Builds the settings form: a scrolling column, capped in width, of sections for the AI model,
 * devices, PSP host settings, workspace and about. It keeps the AI-model controls in step with
 * PindrelModel. User actions in the harness box, the model-id field and the refresh button go
 * straight to the model. The model's change signals come back through updateModel and
 * updateRefresh, which rewrite the controls without echoing those edits. At most one AI model
 * picker exists at a time, tracked in m_picker.
 */
#include "ui/SettingsView.h"

#include "app/PindrelModel.h"
#include "ui/AIModelPickerView.h"
#include "ui/DesktopFiles.h"
#include "ui/DisclosureGroup.h"
#include "ui/FormSection.h"
#include "ui/ViewStyle.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSysInfo>
#include <QVBoxLayout>

namespace pindrel {

namespace {

// The form's column never grows wider than this, so its rows stay readable in a wide main window.
constexpr int kMaximumFormWidth = 680;

// Plain text format keeps strings such as paths and model names from being read as markup.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A row holding one widget at its natural width, on the left.
QWidget* leadingRow(QWidget* content)
{
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    content->setParent(row);
    line->addWidget(content);
    line->addStretch(1);
    return row;
}

// A disclosure group as a form row; `content` is shown below its label while expanded.
DisclosureGroup* disclosureRow(const QString& title, const char* name, QWidget* content)
{
    auto* group = new DisclosureGroup(title, ViewStyle::font(TextRole::body));
    group->setObjectName(QString::fromLatin1(name));
    group->setContentsMargins(12, 9, 12, 9);
    group->setContentSpacing(8);
    content->setContentsMargins(20, 0, 0, 2);
    group->setContent(content);
    return group;
}

// "label   value" lines inside a disclosure group.
QWidget* labeledLines(const QList<std::pair<QString, QLabel*>>& lines)
{
    auto* box = new QWidget;
    auto* form = new QFormLayout(box);
    form->setContentsMargins(0, 0, 0, 0);
    form->setHorizontalSpacing(16);
    form->setVerticalSpacing(6);
    form->setLabelAlignment(Qt::AlignLeft);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    for (const auto& [title, value] : lines) {
        value->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        form->addRow(plainLabel(title), value);
    }
    return box;
}

} // namespace

SettingsView::SettingsView(PindrelModel& model, QWidget* companionControls, QWidget* pspSettings, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_reveal([](const QString& path) { DesktopFiles::revealInFileManager(path); })
{
    setObjectName(QStringLiteral("settings-form"));

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("settings-scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // A resizable widget makes the page follow the viewport's width, and with the horizontal bar
    // off, rows wrap instead of scrolling sideways.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget;
    page->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    auto* centre = new QHBoxLayout(page);
    centre->setContentsMargins(0, 0, 0, 0);
    auto* column = new QWidget(page);
    column->setMaximumWidth(kMaximumFormWidth);
    centre->addWidget(column);
    auto* sections = new QVBoxLayout(column);
    sections->setContentsMargins(20, 20, 20, 20);
    sections->setSpacing(22);
    scroll->setWidget(page);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);

    // 1. AI Model.
    auto* ai = new FormSection(QStringLiteral("AI Model"), column);
    ai->setObjectName(QStringLiteral("settings-ai-model"));
    m_selectedModel = FormSection::valueLabel();
    m_selectedModel->setObjectName(QStringLiteral("settings-selected-model"));
    ai->addLabeledRow(QStringLiteral("Selected model"), m_selectedModel);
    auto* change = new QPushButton(QStringLiteral("Change Model…"));
    change->setObjectName(QStringLiteral("settings-change-model"));
    change->setAutoDefault(false);
    connect(change, &QPushButton::clicked, this, &SettingsView::presentAIModelPicker);
    ai->addRow(leadingRow(change));
    auto* note = plainLabel(QStringLiteral("Your selection is saved. Pindrel uses exactly the model you choose."));
    note->setObjectName(QStringLiteral("settings-model-note"));
    note->setWordWrap(true);
    ViewStyle::apply(*note, TextRole::caption);
    ViewStyle::makeSecondary(*note);
    ai->addRow(note);

    auto* advanced = new QWidget;
    auto* advancedForm = new QFormLayout(advanced);
    advancedForm->setHorizontalSpacing(12);
    advancedForm->setVerticalSpacing(8);
    advancedForm->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    advancedForm->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    m_harness = new QComboBox;
    m_harness->setObjectName(QStringLiteral("settings-harness"));
    m_harness->setAccessibleName(QStringLiteral("Harness"));
    // Each item stores its harness as an int; updateModel and the activated handler map between
    // index and harness through this data.
    for (const HarnessKind harness : HarnessKinds::all)
        m_harness->addItem(HarnessKinds::displayName(harness), static_cast<int>(harness));
    m_harness->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    auto* harnessField = new QWidget;
    auto* harnessLine = new QHBoxLayout(harnessField);
    harnessLine->setContentsMargins(0, 0, 0, 0);
    harnessLine->addWidget(m_harness);
    harnessLine->addStretch(1);
    advancedForm->addRow(plainLabel(QStringLiteral("Harness")), harnessField);
    m_modelID = new QLineEdit;
    m_modelID->setObjectName(QStringLiteral("settings-model-id"));
    m_modelID->setAccessibleName(QStringLiteral("Exact Model ID"));
    advancedForm->addRow(plainLabel(QStringLiteral("Exact Model ID")), m_modelID);
    m_refresh = new QPushButton(QStringLiteral("Refresh Models"));
    m_refresh->setObjectName(QStringLiteral("settings-refresh-models"));
    m_refresh->setAutoDefault(false);
    auto* refreshField = new QWidget;
    auto* refreshLine = new QHBoxLayout(refreshField);
    refreshLine->setContentsMargins(0, 0, 0, 0);
    refreshLine->addWidget(m_refresh);
    refreshLine->addStretch(1);
    // An empty label puts the button in the field column, aligned with the controls above it.
    advancedForm->addRow(QString(), refreshField);
    ai->addRow(disclosureRow(QStringLiteral("Advanced model settings"), "settings-advanced-model", advanced));
    sections->addWidget(ai);

    // 2. Devices and Web: the companion connection controls of the Devices page.
    auto* devices = new FormSection(QStringLiteral("Devices and Web"), column);
    devices->setObjectName(QStringLiteral("settings-devices-and-web"));
    if (companionControls)
        devices->addRow(companionControls);
    // Without companion controls the whole section is hidden, not just left empty.
    devices->setVisible(companionControls != nullptr);
    sections->addWidget(devices);

    // 3. The PSP host settings, with sections of their own.
    if (pspSettings) {
        // The PSP settings bring their own sections, so they go into the column directly instead
        // of into a FormSection.
        pspSettings->setParent(column);
        sections->addWidget(pspSettings);
    }

    // 4. Workspace.
    auto* workspace = new FormSection(QStringLiteral("Workspace"), column);
    workspace->setObjectName(QStringLiteral("settings-workspace"));
    auto* show = new QPushButton(QStringLiteral("Show Files in File Manager"));
    show->setObjectName(QStringLiteral("settings-show-files"));
    show->setAutoDefault(false);
    // The folder is read at click time, not at construction.
    connect(show, &QPushButton::clicked, this, [this] { m_reveal(m_model.workspaceFolder()); });
    workspace->addRow(leadingRow(show));
    // The visible path is read once, here. The Ignored horizontal policy lets a long path be cut
    // off instead of widening the column, and the tooltip shows it in full.
    auto* path = plainLabel(m_model.workspaceFolder());
    path->setObjectName(QStringLiteral("settings-workspace-path"));
    path->setFont(ViewStyle::monospacedFont(TextRole::caption));
    path->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    path->setToolTip(m_model.workspaceFolder());
    workspace->addRow(disclosureRow(QStringLiteral("Workspace details"), "settings-workspace-details", path));
    sections->addWidget(workspace);

    // 5. About.
    auto* about = new FormSection(QStringLiteral("About"), column);
    about->setObjectName(QStringLiteral("settings-about"));
    QLabel* platform = FormSection::valueLabel(platformName());
    platform->setObjectName(QStringLiteral("settings-platform"));
    about->addLabeledRow(QStringLiteral("Platform"), platform);
    QLabel* architecture = FormSection::valueLabel(architectureName());
    architecture->setObjectName(QStringLiteral("settings-architecture"));
    QLabel* sharedCore = FormSection::valueLabel(PindrelModel::sharedCoreStatus());
    sharedCore->setObjectName(QStringLiteral("settings-shared-core"));
    about->addRow(disclosureRow(QStringLiteral("Technical details"), "settings-technical-details",
                                labeledLines({{QStringLiteral("Architecture"), architecture},
                                              {QStringLiteral("Shared Core"), sharedCore}})));
    sections->addWidget(about);
    sections->addStretch(1);

    // Behaviour.
    connect(m_harness, &QComboBox::activated, this, [this](int index) {
        m_model.selectHarness(static_cast<HarnessKind>(m_harness->itemData(index).toInt()));
    });
    connect(m_modelID, &QLineEdit::textEdited, this, [this](const QString& text) { m_model.setSelectedModelID(text); });
    connect(m_refresh, &QPushButton::clicked, this, [this] { m_model.refreshAIModels(); });
    connect(&m_model, &PindrelModel::selectedHarnessChanged, this, &SettingsView::updateModel);
    connect(&m_model, &PindrelModel::selectedModelIDChanged, this, &SettingsView::updateModel);
    // A new model list can change the selected model's name and the refreshing state, so both are
    // refreshed.
    connect(&m_model, &PindrelModel::aiModelsChanged, this, [this] {
        updateModel();
        updateRefresh();
    });
    // The initial fill, before any model signal has arrived.
    updateModel();
    updateRefresh();
}

// m_picker is null again once the picker has finished, so deleting it then does nothing.
SettingsView::~SettingsView()
{
    // The picker is a window of its own over this form's window; it goes with the form.
    delete m_picker.data();
}

QString SettingsView::platformName()
{
    const QString pretty = QSysInfo::prettyProductName();
    // The kernel type is the fallback when the pretty name is empty or begins with "Unknown".
    return pretty.isEmpty() || pretty.startsWith(QLatin1String("Unknown")) ? QSysInfo::kernelType() : pretty;
}

QString SettingsView::architectureName()
{
    return QSysInfo::currentCpuArchitecture();
}

void SettingsView::presentAIModelPicker()
{
    // A second request while a picker is open is ignored.
    if (m_picker)
        return;
    // The picker is parented to the form's top-level window, and open() shows it modal to that
    // window.
    auto* picker = new AIModelPickerView(m_model, window());
    m_picker = picker;
    connect(picker, &QDialog::finished, this, [this, picker] {
        // The picker is compared before clearing, so m_picker is cleared only if it still points
        // to this picker. deleteLater is used because this runs inside the picker's own signal.
        if (m_picker == picker)
            m_picker.clear();
        picker->deleteLater();
        // Keys go back to the window the picker was over.
        if (QWidget* host = picker->parentWidget(); host && host->isVisible())
            host->activateWindow();
    });
    picker->open();
}

void SettingsView::updateModel()
{
    m_selectedModel->setText(m_model.selectedAIModelName());
    {
        // Signals from the combo box are blocked while it follows the model. A harness that is not
        // listed gives index -1, which leaves the box empty.
        const QSignalBlocker blocker(m_harness);
        m_harness->setCurrentIndex(m_harness->findData(static_cast<int>(m_model.selectedHarness())));
    }
    // The field shows the id as stored; while it is being typed it already does.
    if (m_modelID->text() != m_model.selectedModelID())
        m_modelID->setText(m_model.selectedModelID());
}

void SettingsView::updateRefresh()
{
    // The button stays disabled while the model reports a refresh in progress. It is read again on
    // each aiModelsChanged.
    m_refresh->setEnabled(!m_model.isRefreshingAIModels());
}

} // namespace pindrel
