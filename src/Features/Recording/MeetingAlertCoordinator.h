#pragma once

#include "Async/Clock.h"
#include "Core/NotificationCenter.h"
#include "Features/Recording/RecordingStore.h"
#include "Services/MeetingDetection/MeetingAlertCoordinatorProtocol.h"
#include "Services/MeetingDetection/MeetingDetectorServiceProtocol.h"

#include <QObject>

#include <memory>
#include <optional>
#include <vector>

class MeetingBannerControllerProtocol;

// The times of the user's dismissals of a meeting offer, on Clock::shared().
class DismissTracker {
public:
    void record();
    void reset();
    // Dismissals strictly later than an hour ago.
    int recentDismissCount() const;
    // Three or more within the hour.
    bool isSuppressed() const { return recentDismissCount() >= 3; }

private:
    std::vector<Clock::TimePoint> m_timestamps;
};

// Turns the detector's reports into an offer to record the meeting: the pill's
// meeting question (through "murmelo.meetingSwitchSuggested") or, with the
// pill switched off, the banner. Offers are held back while a recording runs,
// for 5 s after one in automatic mode, after three dismissals within the hour
// and for an hour after a dismissal; a new camera session forgives them. Every
// offer withdraws itself after 120 s. An accepted offer starts a hands-off
// meeting recording and pauses the detector until that recording is over.
//
// Everything runs on the main thread; detector callbacks, pill answers, the
// timer and store changes are each handled on a later turn and only while the
// coordinator exists. Timers and times come from Clock::shared().
class MeetingAlertCoordinator final : public QObject, public MeetingAlertCoordinatorProtocol {
public:
    static constexpr int postRecordingCooldownMs = 5000;
    static constexpr int cooldownDurationMs = 3600 * 1000;
    static constexpr int autoDismissDelayMs = 120 * 1000;

    // The store is held weakly, the detector strongly. A null banner controller
    // stands for a desktop without the banner: it never shows.
    MeetingAlertCoordinator(std::shared_ptr<RecordingStore> recordingStore,
        std::shared_ptr<MeetingDetectorServiceProtocol> detector,
        std::unique_ptr<MeetingBannerControllerProtocol> bannerController);
    ~MeetingAlertCoordinator() override;

    void start() override;
    void stop() override;

private:
    void handleMeetingDetected(const MeetingInfo& info);
    void handleMeetingEnded();
    void resetCooldownForNewSession();

    void showPillMeetingPrompt(const MeetingInfo& info);
    void tearDownPillMeetingPrompt(const QString& reason);
    // Tears the question down and takes it off the pill: what it asks about
    // is over.
    void withdrawPillMeetingPrompt(const QString& reason);
    void showBanner(const QString& subtitle);
    void handleStartRecording();
    void handleDismiss();
    void startAutoDismissTimer();
    void cancelAutoDismissTimer();
    void autoDismiss();
    bool isCooldownActive() const;
    bool isBannerVisible() const;
    void hideBanner();

    void startRecordingStateObservation();
    void stopRecordingStateObservation();
    void handleStatusTransition(const RecordingState::Status& from, const RecordingState::Status& to);
    void restoreSystemAudioCaptureSetting();
    void clearPreConfirmation();

    std::shared_ptr<MeetingDetectorServiceProtocol> m_detector;
    std::weak_ptr<RecordingStore> m_recordingStore;
    std::unique_ptr<MeetingBannerControllerProtocol> m_bannerController;
    DismissTracker m_dismissTracker;
    std::optional<Clock::TimePoint> m_lastDismissTime;
    quint64 m_autoDismissTimer = 0;
    bool m_isStarted = false;
    std::optional<bool> m_wasSystemAudioCaptureAllowed;
    bool m_recordingStartedViaBanner = false;
    bool m_isPillMeetingPromptActive = false;
    std::optional<NotificationCenter::Token> m_pillAcceptObserver;
    std::optional<NotificationCenter::Token> m_pillDeclineObserver;
    std::optional<Clock::TimePoint> m_lastRecordingFinishedTime;
    // The pre-confirmation this coordinator set and no recording has taken yet.
    bool m_hasPendingPreConfirmation = false;

    // Following the store: its observer, the status seen last, and whether a
    // look at the new status is already queued.
    std::optional<RecordingStore::ObserverId> m_storeObserver;
    std::weak_ptr<RecordingStore> m_observedStore;
    RecordingState::Status m_observedStatus;
    bool m_statusCheckQueued = false;
};
