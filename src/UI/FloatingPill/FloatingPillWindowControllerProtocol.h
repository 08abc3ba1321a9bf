#pragma once

#include "Features/Recording/RecordingStore.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

// What the application delegate asks of the floating pill's window controller:
// the pill panel, its content over the recording store and its satellite
// windows (hotkey hint, meeting badge, meeting-switch prompt, saved-to-history
// tooltip, session countdown). Main thread only.
class FloatingPillWindowControllerProtocol {
public:
    using HoverChanged = std::function<void(bool isHovering, const QString& hotkey)>;
    using RecordingHoverChanged = std::function<void(bool isHovering)>;

    virtual ~FloatingPillWindowControllerProtocol() = default;

    // Gives the panel its content (the pill view over store with the two
    // hover callbacks) and places it at the saved position when both
    // coordinates are stored, else at its default place.
    virtual void setUp(std::shared_ptr<RecordingStore> store, HoverChanged onHoverChanged,
                       RecordingHoverChanged onRecordingHoverChanged) = 0;

    virtual void show() = 0;
    // Orders the pill out and hides the hint, badge, countdown and tooltip.
    virtual void hide() = 0;
    // Orders only the pill panel out.
    virtual void orderOutPanel() = 0;
    // Orders the saved-to-history tooltip window out, when there is one.
    virtual void orderOutNotificationWindow() = 0;

    virtual void showHint(const QString& hotkey) = 0;
    virtual void hideHint() = 0;
    virtual void showMeetingBadge() = 0;
    virtual void hideMeetingBadge() = 0;
    virtual bool isMeetingBadgeVisible() const = 0;
    // Invalidates and clears a pending meeting-switch hide timer.
    virtual void cancelMeetingSwitchHideTimer() = 0;
    virtual void showMeetingSwitchPrompt(const QString& labelKey, const QString& iconName,
                                         double autoDismissIntervalSeconds) = 0;
    virtual void scheduleMeetingSwitchHide(double delaySeconds) = 0;
    // Takes the meeting question off the screen at once, if it is there.
    virtual void hideMeetingSwitchPrompt() = 0;
    virtual void showSavedToHistoryTooltip(const std::optional<QString>& message) = 0;
    virtual void hideSavedToHistoryTooltip() = 0;
    virtual void showSessionTimeLimitWarning(int seconds) = 0;
    virtual void hideSessionTimeLimitWarning() = 0;
    virtual void updateState(const PillVisualState& state, const RecordingState::Status& status, bool isHandsOff) = 0;
};
