#pragma once

#include "workspace/WorkspaceAppDescriptor.h"

class QWidget;

namespace pindrel {

class PindrelModel;

// The preview pane of one app as the chat page embeds it, beside the conversation or in its sheet: the
// running app under a bar with "Open in Apps" (shows the app in the Apps library) and "Close preview"
// (turns the chat's preview off). The chat page makes a new pane whenever the app or its modification
// time changes, so a pane only ever shows the app it was made for.
QWidget* makeEmbeddedAppPreview(PindrelModel& model, const WorkspaceAppDescriptor& app, QWidget* parent = nullptr);

} // namespace pindrel
