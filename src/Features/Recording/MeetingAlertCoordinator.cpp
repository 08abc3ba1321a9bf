/*
 * Turns a detected meeting into an offer to record it, shown as a prompt in the pill or as a
 * banner, and follows that offer until it is accepted, declined, timed out or overtaken by a
 * recording. Detector callbacks, pill answers and store changes are queued to a later main-thread
 * turn, so their handlers test the state again when they run. An accepted offer starts a hands-off
 * recording and pauses the detector; later status changes resume it and put the meeting mode back.
 * Dismissals feed a cooldown and a count that hold back new offers.
 */
#include "Features/Recording/MeetingAlertCoordinator.h"

#include "Async/MainThread.h"
#include "Core/NotificationNames.h"
#include "Localization/LocalizationManager.h"
#include "Services/Logging/LoggingService.h"
#include "Services/MeetingDetection/MeetingBannerControllerProtocol.h"
#include "Services/Settings/UserSettings.h"

#include <QPointer>

namespace {

const QString category = QStringLiteral("MeetingDetection");

void info(const QString& message)
{
    appLog(message, LoggingService::Level::info, category);
}

double secondsBetween(Clock::TimePoint earlier, Clock::TimePoint later)
{
    // Keeps fractions of a second: 1500 ms apart gives 1.5.
    return std::chrono::duration<double>(later - earlier).count();
}

bool isBusy(const RecordingState::Status& status)
{
    return status.isRecordingLike() || status.kind() == RecordingState::Status::Kind::processing;
}

// Runs fn on a later turn of the main thread if the coordinator still exists.
template <typename T, typename Fn> void later(QPointer<T> self, Fn fn)
{
    postToMainThread([self, fn = std::move(fn)]() mutable {
        // The pointer is tested when the call runs, not when it is posted, so fn can use its own
        // copy of it without another test.
        if (self)
            fn();
    });
}

} // namespace

// DismissTracker

void DismissTracker::record()
{
    m_timestamps.push_back(Clock::shared().now());
}

void DismissTracker::reset()
{
    m_timestamps.clear();
}

int DismissTracker::recentDismissCount() const
{
    // The window is as long as the coordinator's cooldown. Older entries stay in the list and are
    // merely not counted; one exactly as old as the window is already out.
    const auto since = Clock::shared().now() - std::chrono::milliseconds(MeetingAlertCoordinator::cooldownDurationMs);
    int count = 0;
    for (const auto& timestamp : m_timestamps) {
        if (timestamp > since)
            ++count;
    }
    return count;
}

// MeetingAlertCoordinator

MeetingAlertCoordinator::MeetingAlertCoordinator(std::shared_ptr<RecordingStore> recordingStore,
    std::shared_ptr<MeetingDetectorServiceProtocol> detector,
    std::unique_ptr<MeetingBannerControllerProtocol> bannerController)
    : m_detector(std::move(detector))
    , m_recordingStore(recordingStore)
    , m_bannerController(std::move(bannerController))
{
}

// Takes back the timer and the observers registered elsewhere. The detector's callbacks may stay
// installed, because they hold a QPointer and later() drops their calls once this object is gone.
MeetingAlertCoordinator::~MeetingAlertCoordinator()
{
    cancelAutoDismissTimer();
    stopRecordingStateObservation();
    auto& center = NotificationCenter::shared();
    if (m_pillAcceptObserver)
        center.removeObserver(*m_pillAcceptObserver);
    if (m_pillDeclineObserver)
        center.removeObserver(*m_pillDeclineObserver);
}

void MeetingAlertCoordinator::start()
{
    if (m_isStarted)
        return;
    m_isStarted = true;
    QPointer<MeetingAlertCoordinator> self(this);
    // The callbacks are set before the detector starts, so that a meeting reported during its
    // start is not missed.
    m_detector->onMeetingDetected = [self](const MeetingInfo& meeting) {
        later(self, [self, meeting] { self->handleMeetingDetected(meeting); });
    };
    m_detector->onMeetingEnded = [self] { later(self, [self] { self->handleMeetingEnded(); }); };
    m_detector->onCameraSessionStarted = [self] { later(self, [self] { self->resetCooldownForNewSession(); }); };
    m_detector->start();
    startRecordingStateObservation();
    info(QStringLiteral("[MeetingCoordinator] Started"));
}

void MeetingAlertCoordinator::stop()
{
    if (!m_isStarted)
        return;
    // Cleared first, because a detection queued before the stop may still run afterwards;
    // handleMeetingDetected tests this flag and ignores it.
    m_isStarted = false;
    m_detector->stop();
    cancelAutoDismissTimer();
    stopRecordingStateObservation();
    hideBanner();
    withdrawPillMeetingPrompt(QStringLiteral("coordinator stopped"));
    clearPreConfirmation();
    info(QStringLiteral("[MeetingCoordinator] Stopped"));
}

bool MeetingAlertCoordinator::isBannerVisible() const
{
    return m_bannerController && m_bannerController->isBannerVisible();
}

void MeetingAlertCoordinator::hideBanner()
{
    if (m_bannerController)
        m_bannerController->hide();
}

bool MeetingAlertCoordinator::isCooldownActive() const
{
    // Without a dismissal there is no cooldown. The division by 1000.0 is in floating point, so
    // the limit keeps its fraction of a second.
    return m_lastDismissTime && secondsBetween(*m_lastDismissTime, Clock::shared().now()) < cooldownDurationMs / 1000.0;
}

// Decides whether a detection becomes an offer. The tests run from a busy recorder through the
// automatic mode's pause, the dismiss backoff and the cooldown to the display settings; the pill
// is preferred and the banner is used only when the pill is switched off.
void MeetingAlertCoordinator::handleMeetingDetected(const MeetingInfo& meeting)
{
    if (!m_isStarted)
        return;
    const auto store = m_recordingStore.lock();
    if (store && isBusy(store->state().status)) {
        info(QStringLiteral("[MeetingCoordinator] Suppressed: recording in progress"));
        return;
    }
    UserSettings& settings = UserSettings::shared();
    bool preConfirmed = false;
    if (settings.meetingMode() == MeetingModePreference::automatic) {
        // This pause applies in automatic mode only. It returns before the pre-confirmation is
        // set, so there is nothing to take back.
        if (m_lastRecordingFinishedTime) {
            const double since = secondsBetween(*m_lastRecordingFinishedTime, Clock::shared().now());
            if (since < postRecordingCooldownMs / 1000.0) {
                info(QStringLiteral("[MeetingCoordinator] Auto mode: suppressed (post-recording cooldown, ")
                    + QString::asprintf("%.1f", since) + QStringLiteral("s ago)"));
                return;
            }
        }
        if (store) {
            store->send(RecordingAction::setMeetingPreConfirmed(true));
            // Remembers that the store's flag was set for an offer, so that clearPreConfirmation
            // can undo it if the offer ends without a recording.
            m_hasPendingPreConfirmation = true;
            preConfirmed = true;
        }
        info(QStringLiteral("[MeetingCoordinator] Auto mode: pre-confirmed meeting (") + meeting.displayText()
            + QStringLiteral("), showing UI prompt"));
    }

    // An offer that is not made takes its pre-confirmation back with it.
    auto drop = [this, preConfirmed] {
        if (preConfirmed)
            clearPreConfirmation();
    };
    if (m_dismissTracker.isSuppressed()) {
        info(QStringLiteral("[MeetingCoordinator] Suppressed: dismiss backoff active (")
            + QString::number(m_dismissTracker.recentDismissCount()) + QStringLiteral(" dismisses in last hour)"));
        return drop();
    }
    if (isCooldownActive()) {
        info(QStringLiteral("[MeetingCoordinator] Suppressed: cooldown active"));
        return drop();
    }
    if (settings.boolForKey(QStringLiteral("showFloatingPill"), true)) {
        showPillMeetingPrompt(meeting);
        return;
    }
    if (!settings.boolForKey(QStringLiteral("showMeetingBanner"), true))
        return drop();
    // No drop here: the banner on screen is still an open offer, and the pre-confirmation belongs
    // to it.
    if (isBannerVisible()) {
        info(QStringLiteral("[MeetingCoordinator] Suppressed: banner already visible"));
        return;
    }
    if (!m_bannerController)
        return drop();
    showBanner(meeting.displayText());
}

void MeetingAlertCoordinator::showPillMeetingPrompt(const MeetingInfo& meeting)
{
    // The pre-confirmation stays set here too, since the prompt already showing can still be
    // accepted.
    if (m_isPillMeetingPromptActive) {
        info(QStringLiteral("[MeetingCoordinator] Suppressed: pill meeting prompt already active"));
        return;
    }
    m_isPillMeetingPromptActive = true;
    auto& center = NotificationCenter::shared();
    QPointer<MeetingAlertCoordinator> self(this);
    // The answer is handled on a later turn, so the observer is not removed while its own
    // notification is being delivered.
    m_pillAcceptObserver
        = center.observe(NotificationNames::meetingSwitchAccepted, nullptr, [self](const Notification&) {
              later(self, [self] {
                  // Accept, decline and withdrawal can be queued in the same turn. The first to
                  // run clears the flag, and the others stop here.
                  if (!self->m_isPillMeetingPromptActive)
                      return;
                  info(QStringLiteral("[MeetingCoordinator] Pill meeting prompt accepted — starting recording"));
                  self->tearDownPillMeetingPrompt(QStringLiteral("accepted"));
                  self->handleStartRecording();
              });
          });
    m_pillDeclineObserver
        = center.observe(NotificationNames::meetingSwitchDeclined, nullptr, [self](const Notification&) {
              later(self, [self] {
                  if (!self->m_isPillMeetingPromptActive)
                      return;
                  info(QStringLiteral("[MeetingCoordinator] Pill meeting prompt declined"));
                  self->tearDownPillMeetingPrompt(QStringLiteral("declined"));
                  self->handleDismiss();
              });
          });
    // Posted after both observers are in place, so that an immediate answer finds them.
    center.post(NotificationNames::meetingSwitchSuggested);
    startAutoDismissTimer();
    info(QStringLiteral("[MeetingCoordinator] Showing pill meeting prompt: ") + meeting.displayText());
}

// Ends the listening without telling the pill; withdrawPillMeetingPrompt adds that message. The
// flag makes a second call do nothing.
void MeetingAlertCoordinator::tearDownPillMeetingPrompt(const QString& reason)
{
    if (!m_isPillMeetingPromptActive)
        return;
    m_isPillMeetingPromptActive = false;
    auto& center = NotificationCenter::shared();
    if (m_pillAcceptObserver)
        center.removeObserver(*m_pillAcceptObserver);
    m_pillAcceptObserver.reset();
    if (m_pillDeclineObserver)
        center.removeObserver(*m_pillDeclineObserver);
    m_pillDeclineObserver.reset();
    info(QStringLiteral("[MeetingCoordinator] Pill prompt torn down: ") + reason);
}

void MeetingAlertCoordinator::withdrawPillMeetingPrompt(const QString& reason)
{
    if (!m_isPillMeetingPromptActive)
        return;
    tearDownPillMeetingPrompt(reason);
    // Its observers gone, the question's buttons would answer nothing: it
    // leaves the pill. Only this coordinator's own question is taken back: one
    // torn down as a recording started may be answering that recording now.
    NotificationCenter::shared().post(NotificationNames::meetingSwitchWithdrawn);
}

// The caller has checked that the banner controller exists. The button callbacks may outlive the
// coordinator, hence the QPointer tests.
void MeetingAlertCoordinator::showBanner(const QString& subtitle)
{
    QPointer<MeetingAlertCoordinator> self(this);
    m_bannerController->show(
        subtitle, LocalizationManager::shared().t(QStringLiteral("meeting.start")),
        [self] {
            if (self)
                self->handleStartRecording();
        },
        [self] {
            if (self)
                self->handleDismiss();
        });
    startAutoDismissTimer();
}

void MeetingAlertCoordinator::startAutoDismissTimer()
{
    // One timer serves both kinds of offer. An older one still pending would close the new offer
    // too early.
    cancelAutoDismissTimer();
    QPointer<MeetingAlertCoordinator> self(this);
    m_autoDismissTimer = Clock::shared().schedule(
        Clock::Duration(autoDismissDelayMs), this, [self] { later(self, [self] { self->autoDismiss(); }); });
}

void MeetingAlertCoordinator::cancelAutoDismissTimer()
{
    if (m_autoDismissTimer)
        Clock::shared().cancelScheduled(m_autoDismissTimer);
    m_autoDismissTimer = 0;
}

// Takes back an unanswered offer. Unlike handleDismiss it records no dismissal, so a timeout
// starts no cooldown and adds nothing to the backoff count.
void MeetingAlertCoordinator::autoDismiss()
{
    const QString delay = QString::number(autoDismissDelayMs / 1000);
    bool withdrew = false;
    if (isBannerVisible()) {
        hideBanner();
        withdrew = true;
        info(QStringLiteral("[MeetingCoordinator] Banner auto-dismissed after ") + delay + QStringLiteral("s"));
    }
    if (m_isPillMeetingPromptActive) {
        withdrew = true;
        withdrawPillMeetingPrompt(QStringLiteral("auto-dismiss after ") + delay + QStringLiteral("s"));
    }
    // The timer can outlast a pill prompt that was torn down when a recording started. It then
    // finds nothing to withdraw and must leave the pre-confirmation alone, as that recording may
    // be using it.
    if (withdrew)
        clearPreConfirmation();
    m_autoDismissTimer = 0;
}

// Shared by the pill's accept and the banner's button. The pre-confirmation, the meeting mode and
// hands-off are all set before startRecording is sent, so the recording starts with them in place.
void MeetingAlertCoordinator::handleStartRecording()
{
    const auto store = m_recordingStore.lock();
    if (!store)
        return;
    cancelAutoDismissTimer();
    store->send(RecordingAction::setMeetingPreConfirmed(true));
    // With the flag cleared, a meeting end or a timeout during the recording no longer resets the
    // store's pre-confirmation.
    m_hasPendingPreConfirmation = false; // the recording takes it over
    UserSettings& settings = UserSettings::shared();
    const MeetingModePreference previous = settings.meetingMode();
    // False means the mode was off and has to return to off afterwards. With off before, this
    // stores false and the mode becomes manual; with manual or automatic it stores true and the
    // mode is left as it is.
    m_wasSystemAudioCaptureAllowed = previous != MeetingModePreference::off;
    m_recordingStartedViaBanner = true;
    if (previous == MeetingModePreference::off) {
        settings.setMeetingMode(MeetingModePreference::manual);
        info(QStringLiteral("[MeetingCoordinator] Switched meetingMode to manual for banner-initiated recording"));
    }
    store->send(RecordingAction::setHandsOff(true));
    store->send(RecordingAction::startRecording());
    // Detection rests while this recording runs; handleStatusTransition resumes it on idle or on
    // an error.
    m_detector->pause();
    info(QStringLiteral("[MeetingCoordinator] Started recording via banner (prevMode=")
        + MeetingModePreferences::rawValue(previous) + QStringLiteral(")"));
}

// A refusal by the user counts twice: as an entry for the backoff count and as the start of the
// cooldown.
void MeetingAlertCoordinator::handleDismiss()
{
    cancelAutoDismissTimer();
    m_dismissTracker.record();
    m_lastDismissTime = Clock::shared().now();
    clearPreConfirmation();
    info(QStringLiteral("[MeetingCoordinator] Dismissed (count=")
        + QString::number(m_dismissTracker.recentDismissCount()) + QStringLiteral(")"));
}

void MeetingAlertCoordinator::handleMeetingEnded()
{
    if (isBannerVisible()) {
        hideBanner();
        cancelAutoDismissTimer();
        info(QStringLiteral("[MeetingCoordinator] Banner hidden: meeting ended"));
    }
    // Does nothing if no pill prompt is active, so it can follow the banner branch without a test.
    withdrawPillMeetingPrompt(QStringLiteral("meeting ended"));
    clearPreConfirmation();
}

void MeetingAlertCoordinator::resetCooldownForNewSession()
{
    // Both values are read before the reset, because the log line below depends on what was there.
    const bool hadCooldown = isCooldownActive();
    const int count = m_dismissTracker.recentDismissCount();
    m_lastDismissTime.reset();
    m_dismissTracker.reset();
    if (hadCooldown || count > 0)
        info(QStringLiteral("[MeetingCoordinator] Cooldown/dismiss reset — new camera session detected"));
}

void MeetingAlertCoordinator::clearPreConfirmation()
{
    // Only a pre-confirmation set for an offer is taken back; one that a recording has taken over
    // is no longer marked here.
    if (!m_hasPendingPreConfirmation)
        return;
    m_hasPendingPreConfirmation = false;
    if (const auto store = m_recordingStore.lock())
        store->send(RecordingAction::setMeetingPreConfirmed(false));
}

// Following the recording status: every change of the store's state queues one
// look at the status (changes in the same turn share it), which compares the
// status seen last with the status now.

void MeetingAlertCoordinator::startRecordingStateObservation()
{
    stopRecordingStateObservation();
    const auto store = m_recordingStore.lock();
    if (!store)
        return;
    // Kept apart from m_recordingStore so that the observer is removed from the very store it was
    // added to.
    m_observedStore = store;
    // The starting point for the first comparison; without it the first change would be compared
    // with an outdated status.
    m_observedStatus = store->state().status;
    QPointer<MeetingAlertCoordinator> self(this);
    m_storeObserver = store->addObserver([self] {
        if (!self || self->m_statusCheckQueued)
            return;
        self->m_statusCheckQueued = true;
        later(self, [self] {
            self->m_statusCheckQueued = false;
            // The observation may have been stopped after this check was queued.
            if (!self->m_storeObserver)
                return;
            const auto store = self->m_recordingStore.lock();
            if (!store)
                return;
            // Copied before the member is overwritten, as the transition needs both values.
            const RecordingState::Status previous = self->m_observedStatus;
            self->m_observedStatus = store->state().status;
            self->handleStatusTransition(previous, self->m_observedStatus);
        });
    });
}

void MeetingAlertCoordinator::stopRecordingStateObservation()
{
    if (m_storeObserver) {
        if (const auto store = m_observedStore.lock())
            store->removeObserver(*m_storeObserver);
    }
    // An empty observer also tells a check still in the queue to do nothing.
    m_storeObserver.reset();
    m_observedStore.reset();
}

void MeetingAlertCoordinator::handleStatusTransition(
    const RecordingState::Status& from, const RecordingState::Status& to)
{
    using Kind = RecordingState::Status::Kind;
    // A recording from any source ends an open offer. The prompt is torn down without posting the
    // withdrawal, so the pill keeps whatever it shows for the recording.
    if (isBusy(to)) {
        if (isBannerVisible()) {
            hideBanner();
            cancelAutoDismissTimer();
        }
        tearDownPillMeetingPrompt(QStringLiteral("recording started"));
        return;
    }
    if (to.kind() == Kind::idle) {
        // Recording counts as well as processing, because changes within one turn are merged:
        // recording, processing, idle may arrive here as recording to idle.
        const bool recordingEnded = from.kind() == Kind::recording || from.kind() == Kind::recordingOffline
            || from.kind() == Kind::processing;
        // A start from an offer that fell back before it recorded is over too:
        // the mode goes back and detection goes on.
        const bool offerStartFellBack = from.kind() == Kind::connecting && m_recordingStartedViaBanner;
        if (!recordingEnded && !offerStartFellBack)
            return;
        if (m_recordingStartedViaBanner) {
            restoreSystemAudioCaptureSetting();
            m_recordingStartedViaBanner = false;
        }
        // A start that fell back from connecting recorded nothing, so it does not begin the pause
        // that automatic mode keeps after a recording.
        if (recordingEnded)
            m_lastRecordingFinishedTime = Clock::shared().now();
        m_detector->resume();
        return;
    }
    // An error resumes detection at once, without setting the finish time. A later step from error
    // to idle matches neither test above and returns early, so nothing is restored twice.
    if (to.kind() == Kind::error) {
        if (m_recordingStartedViaBanner) {
            restoreSystemAudioCaptureSetting();
            m_recordingStartedViaBanner = false;
        }
        m_detector->resume();
    }
}

void MeetingAlertCoordinator::restoreSystemAudioCaptureSetting()
{
    // No value means there is nothing to restore. The reset at the end brings back that state, so
    // one accepted offer changes the mode back at most once.
    if (!m_wasSystemAudioCaptureAllowed)
        return;
    if (!*m_wasSystemAudioCaptureAllowed) {
        UserSettings::shared().setMeetingMode(MeetingModePreference::off);
        info(QStringLiteral("[MeetingCoordinator] Restored meetingMode to off after banner recording"));
    }
    m_wasSystemAudioCaptureAllowed.reset();
}
