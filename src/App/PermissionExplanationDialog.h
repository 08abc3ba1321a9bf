#pragma once

#include "Services/Permissions/PermissionService.h"

#include <QString>

#include <chrono>

// The dialog in which the application shows a permission explanation: a
// non-modal message box with the text as plain text and one button, one per
// pane at a time (a second request brings the open one forward with the new
// text), with the keyboard only while the program has it. Main thread only.
namespace PermissionExplanationDialog {

// The explanation that no microphone answers is the user's to know once: it
// is noted as told (PermissionService::hasToldMicrophoneUnreachable), and the
// box goes by itself as soon as a microphone answers.
void show(PermissionService::PrivacyPane pane, const QString& text);

// How often the box that says no microphone answers looks again.
inline constexpr std::chrono::milliseconds microphoneLookInterval {1000};

// Makes the permission service present its explanations in this dialog.
void install();

} // namespace PermissionExplanationDialog
