/*
 * Builds the page widget for each PindrelSection on the given model, and assembles the settings
 * form from its parts. Each call constructs a new widget, so no page state carries over between
 * calls. The settings form is built with its own companion connection controls and PSP host
 * settings. Sections without a real view yet get a FeaturePlaceholder.
 */
#include "ui/SectionPages.h"

#include "app/PindrelModel.h"
#include "ui/AIModelPickerView.h"
#include "ui/AppsLibraryView.h"
#include "ui/AssetsLibraryView.h"
#include "ui/ChatView.h"
#include "ui/FeaturePlaceholder.h"
#include "ui/MachinesView.h"
#include "ui/PSPHostSettingsView.h"
#include "ui/SettingsView.h"

#include <QDialog>
#include <QWidget>

namespace pindrel::SectionPages {

namespace {

// The page of a view that is not built yet.
QWidget* emptyPage(const char* name)
{
    auto* page = new QWidget;
    page->setObjectName(QString::fromLatin1(name));
    return page;
}

QWidget* createChatsPage(PindrelModel& model)
{
    return new ChatView(model);
}

QWidget* createAppsPage(PindrelModel& model)
{
    return new AppsLibraryView(model);
}

QWidget* createAssetsPage(PindrelModel& model)
{
    return new AssetsLibraryView(model);
}

QWidget* createTasksPage(PindrelModel&)
{
    // Tasks has no view of its own yet, only a placeholder with a title and a description; the
    // model is not used.
    return new FeaturePlaceholder(QStringLiteral("Tasks"),
                                  QStringLiteral("Scheduled and background agent tasks will appear here."),
                                  QStringLiteral("checklist"));
}

QWidget* createMachinesPage(PindrelModel& model)
{
    return new MachinesView(model);
}

} // namespace

QWidget* create(PindrelSection section, PindrelModel& model)
{
    switch (section) {
    case PindrelSection::chats:
        return createChatsPage(model);
    case PindrelSection::apps:
        return createAppsPage(model);
    case PindrelSection::assets:
        return createAssetsPage(model);
    case PindrelSection::tasks:
        return createTasksPage(model);
    case PindrelSection::machines:
        return createMachinesPage(model);
    case PindrelSection::settings:
        return createSettingsView(model);
    }
    // Reached only for a value that no case lists, which yields an empty named widget rather than
    // null.
    return emptyPage("empty-page");
}

QWidget* createCompanionConnectionControls(PindrelModel& model)
{
    return new CompanionConnectionControls(model);
}

QWidget* createPSPHostSettings(PindrelModel&)
{
    // The model is unused; the view works on the process-wide PSP companion controller.
    return new PSPHostSettingsView(PSPCompanionController::shared());
}

QWidget* createSettingsView(PindrelModel& model)
{
    // Both embedded widgets are built fresh for each form. The form places them in its own column.
    return new SettingsView(model, createCompanionConnectionControls(model), createPSPHostSettings(model));
}

QDialog* createAIModelPicker(PindrelModel& model, QWidget* parent)
{
    return new AIModelPickerView(model, parent);
}

} // namespace pindrel::SectionPages
