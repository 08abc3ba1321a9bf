#pragma once

#include "Services/Permissions/PermissionService.h"

#include <QString>

// The dialog in which the application shows a permission explanation: a
// non-modal message box with the text as plain text and one button, one per
// pane at a time (a second request brings the open one forward with the new
// text), with the keyboard only while the program has it. Main thread only.
namespace PermissionExplanationDialog {

void show(PermissionService::PrivacyPane pane, const QString& text);

// Makes the permission service present its explanations in this dialog.
void install();

} // namespace PermissionExplanationDialog
