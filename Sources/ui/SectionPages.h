#pragma once

#include "app/PindrelSection.h"

class QDialog;
class QWidget;

namespace pindrel {

class PindrelModel;

// Where the views the main window hosts come from: one function per place, each building its view
// on the one model. A page is built anew each time its section is shown, so its own transient state
// (a search text, a scroll position) starts over.
namespace SectionPages {

// The page of a section (the detail column of the main window).
QWidget* create(PindrelSection section, PindrelModel& model);

// The settings form: the Settings section's page and the content of the settings window. It places
// the two views below; each is made anew for every form.
QWidget* createSettingsView(PindrelModel& model);

// The companion connection controls (connect this computer, the web sign-in code, Android pairing,
// API keys): the Devices page shows them, and the settings form shows them as its "Devices and Web"
// section. Null while there are none; the form then leaves that section out.
QWidget* createCompanionConnectionControls(PindrelModel& model);

// The PSP host settings of the shared host controller, placed directly in the settings form after
// "Devices and Web"; they bring their own sections (FormSection gives them the form's look).
QWidget* createPSPHostSettings(PindrelModel& model);

// The AI model picker sheet, shown window-modal over `parent`.
QDialog* createAIModelPicker(PindrelModel& model, QWidget* parent);

} // namespace SectionPages

} // namespace pindrel
