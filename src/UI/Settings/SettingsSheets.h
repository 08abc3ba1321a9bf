#pragma once

#include <functional>

class QWidget;

// The small sheets the settings window opens. Their full content belongs to
// the account and information panels; until those exist these are plain
// confirmation sheets in the design system's look. Each is window-modal over
// parent and deletes itself when closed; exactly one of the actions runs.
void openEnhancedConsentSheet(
    QWidget* parent, bool isEnable, std::function<void()> onConfirm, std::function<void()> onCancel);
void openEnhancedInfoSheet(QWidget* parent, std::function<void()> onDismiss = {});
void openSyncConsentSheet(QWidget* parent, std::function<void()> onAgree, std::function<void()> onCancel);
