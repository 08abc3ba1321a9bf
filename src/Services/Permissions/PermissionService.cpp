/*
 * Answers and requests the microphone, accessibility and screen capture permissions by asking the
 * replaceable functions in platform(). A microphone probe yields one Boolean, which
 * microphoneStates() widens to a record and capture pair and unifiedStatus() folds into a single
 * status. Requests are coroutines that probe on a worker thread and, on failure, may lead through
 * openPane() to desktop settings or an explanation text. Test mode is checked ahead of the probes
 * and answers as granted. The platform table, the presenter and the accessibility prompt flag are
 * shared by the whole process, not held per service object.
 */
#include "Services/Permissions/PermissionService.h"

#include "Services/ServiceContainer.h"
#include "Core/SystemLog.h"
#include "Core/UserDefaults.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Input/X11Session.h"
#include "Platform/Workspace/DesktopSettings.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Permissions/MicrophoneProbe.h"

#include <QCoro/QCoroFuture>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QtConcurrent/QtConcurrentRun>

namespace {

const QString category = QStringLiteral("PermissionService");
const QString microphoneUnreachableToldKey = QStringLiteral("microphoneUnreachableTold");
// Written only by requestAccessibilityPermission(): set when the explanation is due, cleared when
// a later request finds access granted. It is not stored, so each start begins with false.
bool s_hasShownAccessibilityPrompt = false;

// The function-local static is built on first use, so setting a presenter does not depend on the
// order in which other globals are initialised.
PermissionService::ExplanationPresenter& explanationPresenter()
{
    static PermissionService::ExplanationPresenter presenter;
    return presenter;
}

// An empty isTestMode function counts as not being in test mode.
bool testMode()
{
    const auto& check = PermissionService::platform().isTestMode;
    return check && check();
}

// The two platform states as Linux has them: one fact, whether a source
// answers, stands for both.
struct MicrophoneStates
{
    PermissionService::RecordPermission record;
    PermissionService::CaptureAuthorization capture;
};

// Yields just two pairs, granted with authorized or denied with denied, which unifiedStatus()
// folds to granted and denied.
MicrophoneStates microphoneStates(bool available)
{
    if (available)
        return {PermissionService::RecordPermission::granted, PermissionService::CaptureAuthorization::authorized};
    return {PermissionService::RecordPermission::denied, PermissionService::CaptureAuthorization::denied};
}

// A platform without a probe function counts as having no microphone. The probe runs on the
// calling thread, so how long it may block depends on where this is called.
bool probeMicrophone()
{
    const auto& probe = PermissionService::platform().microphoneAvailable;
    return probe && probe();
}

QString recordText(PermissionService::RecordPermission record)
{
    switch (record) {
    case PermissionService::RecordPermission::granted: return QStringLiteral("granted");
    case PermissionService::RecordPermission::denied: return QStringLiteral("denied");
    case PermissionService::RecordPermission::undetermined: return QStringLiteral("undetermined");
    case PermissionService::RecordPermission::unknown: break;
    }
    return QStringLiteral("unknown");
}

QString captureText(PermissionService::CaptureAuthorization capture)
{
    // Switching on the number lets a value outside the enum still be logged recognisably: 7
    // becomes "unknown(7)".
    switch (int(capture)) {
    case 0: return QStringLiteral("notDetermined");
    case 1: return QStringLiteral("restricted");
    case 2: return QStringLiteral("denied");
    case 3: return QStringLiteral("authorized");
    }
    return QStringLiteral("unknown(") + QString::number(int(capture)) + QStringLiteral(")");
}

QString answerText(bool allowed)
{
    return allowed ? QStringLiteral("ALLOWED") : QStringLiteral("DENIED");
}

// Prefers the desktop file name and falls back to the application name in lower case. Both can be
// empty, so the caller has to check the result.
QString applicationId()
{
    QString id = QGuiApplication::desktopFileName();
    if (id.isEmpty())
        id = QCoreApplication::applicationName().toLower();
    return id;
}

} // namespace

PermissionService::Platform PermissionService::defaultPlatform()
{
    Platform p;
    p.isTestMode = [] { return ServiceContainer::isTestMode(); };
    p.microphoneAvailable = [] { return MicrophoneProbe::hasUsableSource(); };
    // The Boolean is dropped on purpose: this function only marks the moment when an answer is
    // there, and microphoneAvailable is asked for the answer itself.
    p.microphoneAnswered = []() -> QCoro::Task<void> { static_cast<void>(co_await MicrophoneProbe::completeAnswer()); };
    p.accessibilityTrusted = [] { return X11Session::isAvailable(); };
    // Only the microphone pane has a settings page here. The other panes return false without
    // touching the desktop, which sends openPane() on to the explanation.
    p.openSettingsPane = [](PrivacyPane pane) {
        return pane == PrivacyPane::microphone && DesktopSettings::open(DesktopSettings::Page::sound);
    };
    p.showExplanation = [](PrivacyPane pane, const QString& text) {
        logInfo(QStringLiteral("[PermissionService] ") + text, category);
        // The presenter is looked up at the time of the call, so one that is set after this
        // platform was built is still used.
        if (const ExplanationPresenter& present = explanationPresenter())
            present(pane, text);
    };
    return p;
}

void PermissionService::setExplanationPresenter(ExplanationPresenter presenter)
{
    explanationPresenter() = std::move(presenter);
}

// Built from defaultPlatform() on the first call and handed out by reference, so whatever a caller
// replaces in it holds for every later call in the process.
PermissionService::Platform& PermissionService::platform()
{
    static Platform p = defaultPlatform();
    return p;
}

PermissionService::PermissionService(QObject* parent) : QObject(parent) {}

// The record permission leads, and the capture value only settles the cases it leaves open. Denied
// with notDetermined gives notDetermined, while undetermined with restricted gives denied. An
// unknown record gives notDetermined whatever the capture value is.
PermissionStatus PermissionService::unifiedStatus(RecordPermission record, CaptureAuthorization capture)
{
    switch (record) {
    case RecordPermission::granted:
        return PermissionStatus::granted;
    case RecordPermission::denied:
        return capture == CaptureAuthorization::notDetermined ? PermissionStatus::notDetermined
                                                               : PermissionStatus::denied;
    case RecordPermission::undetermined:
        return capture == CaptureAuthorization::denied || capture == CaptureAuthorization::restricted
            ? PermissionStatus::denied
            : PermissionStatus::notDetermined;
    case RecordPermission::unknown:
        break;
    }
    return PermissionStatus::notDetermined;
}

// Looks once, on the calling thread. With the default platform the main thread does not wait, so a
// call made before the first source list has arrived reports denied even if a microphone is there;
// await microphoneAnswered() first when that matters.
PermissionStatus PermissionService::currentMicrophonePermissionStatus()
{
    if (testMode())
        return PermissionStatus::granted;
    const auto states = microphoneStates(probeMicrophone());
    return unifiedStatus(states.record, states.capture);
}

QString PermissionService::explanationText(PrivacyPane pane)
{
    LocalizationManager& texts = LocalizationManager::shared();
    switch (pane) {
    case PrivacyPane::microphone:
        return texts.t(QStringLiteral("permissions.microphoneExplanation"));
    case PrivacyPane::accessibility:
        return texts.t(QStringLiteral("permissions.accessibilityExplanation"));
    case PrivacyPane::screenCapture:
        return texts.t(QStringLiteral("permissions.screenCaptureExplanation"));
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // when a new pane is not handled.
    return {};
}

QString PermissionService::settingsFallbackText(PrivacyPane pane)
{
    // A microphone that answers is no fault to explain: the user only learns
    // where the desktop keeps its sound settings. The main thread never waits
    // for the sound server here; what it has said so far decides.
    if (pane == PrivacyPane::microphone && probeMicrophone())
        return LocalizationManager::shared().t(QStringLiteral("permissions.microphoneSettingsPlace"));
    return explanationText(pane);
}

void PermissionService::openPane(PrivacyPane pane)
{
    // Desktop settings where one is known; otherwise a short text that fits
    // the state.
    const auto& platformNow = platform();
    // A missing function and one that returns false are treated alike: both fall through to the
    // explanation.
    if (platformNow.openSettingsPane && platformNow.openSettingsPane(pane))
        return;
    if (platformNow.showExplanation)
        platformNow.showExplanation(pane, settingsFallbackText(pane));
}

void PermissionService::openMicrophonePreferences()
{
    openPane(PrivacyPane::microphone);
}

void PermissionService::openAccessibilityPreferences()
{
    openPane(PrivacyPane::accessibility);
}

void PermissionService::openScreenCapturePreferences()
{
    openPane(PrivacyPane::screenCapture);
}

QCoro::Task<bool> PermissionService::requestMicrophoneRecordPermissionViaSystemPrompt()
{
    // There is no prompt on Linux: asking again means looking again, off the
    // main thread, since the sound server may be slow to answer.
    const auto probe = platform().microphoneAvailable;
    if (!probe)
        co_return false;
    // The lambda owns a copy of the function, so the worker thread reads neither platform() nor
    // this object, and replacing the platform meanwhile does not affect a running probe.
    co_return co_await QtConcurrent::run([probe] { return probe(); });
}

// Completes at once in test mode, or when the platform has no such function; otherwise it lasts as
// long as the platform's own wait.
QCoro::Task<void> PermissionService::microphoneAnswered()
{
    if (testMode())
        co_return;
    if (const auto& answered = platform().microphoneAnswered)
        co_await answered();
}

// Waits for the sound server's answer, probes on a worker thread, then acts on the folded status.
// A denied status gets one more probe before the settings are opened.
QCoro::Task<bool> PermissionService::requestMicrophonePermission()
{
    if (testMode())
        co_return true;
    // The service can be destroyed while the coroutine is suspended. The pointer then becomes
    // null, so it is tested after an await before members are used again.
    QPointer<PermissionService> self(this);
    // Right after a start the sound server may not have listed its sources
    // yet, or may be slow to answer at all: the microphone is judged on its
    // complete answer (or its silence past the bound), never on a look that
    // came too early.
    co_await microphoneAnswered();
    if (!self)
        co_return false;
    // The probe function is copied into the lambda here, on the calling thread, before the worker
    // starts.
    const bool available = co_await QtConcurrent::run([probe = platform().microphoneAvailable] {
        return probe && probe();
    });
    if (!self)
        co_return false;
    const auto states = microphoneStates(available);
    const PermissionStatus status = unifiedStatus(states.record, states.capture);
    logInfo(QStringLiteral("[PermissionService] requestMicrophonePermission: status=") + permissionStatusName(status)
                + QStringLiteral(" record=") + recordText(states.record) + QStringLiteral(" capture=")
                + captureText(states.capture),
            category);
    switch (status) {
    case PermissionStatus::granted:
        logInfo(QStringLiteral("[PermissionService] Microphone already granted"), category);
        co_return true;
    case PermissionStatus::notDetermined: {
        logInfo(QStringLiteral("[PermissionService] Microphone not determined. Requesting system dialog…"), category);
        const bool allowed = co_await requestMicrophoneRecordPermissionViaSystemPrompt();
        logInfo(QStringLiteral("[PermissionService] Microphone dialog result: ") + answerText(allowed), category);
        co_return allowed;
    }
    case PermissionStatus::denied:
        break;
    }
    logWarning(QStringLiteral("[PermissionService] Microphone denied/restricted. Trying request permission to re-sync…"),
               category);
    // The second look can differ from the first: a microphone plugged in between the two turns
    // false into true, and the request succeeds without opening any settings.
    const bool allowed = co_await requestMicrophoneRecordPermissionViaSystemPrompt();
    if (allowed) {
        logInfo(QStringLiteral("[PermissionService] requestAccess() returned ALLOWED while status was denied. Treating "
                               "as granted."),
                category);
        co_return true;
    }
    logWarning(QStringLiteral("[PermissionService] requestAccess() still DENIED. Opening desktop settings…"), category);
    // The await above may have outlived the service. In that case no settings are opened, but the
    // caller still gets false.
    if (self)
        self->openMicrophonePreferences();
    co_return false;
}

// Returns at once when granted. A denied status goes straight to
// resetMicrophonePermissionAndRequest(), and an undetermined one goes through the normal request
// first and reaches the reset only if it is still undetermined afterwards.
QCoro::Task<bool> PermissionService::ensureMicrophonePermissionWithPrompt()
{
    if (testMode())
        co_return true;
    QPointer<PermissionService> self(this);
    // This look does not wait for the first source list on the main thread, so an early denied is
    // possible; the path taken for it probes again on a worker thread.
    const PermissionStatus status = currentMicrophonePermissionStatus();
    if (status == PermissionStatus::granted)
        co_return true;
    if (status == PermissionStatus::denied)
        co_return co_await resetMicrophonePermissionAndRequest();
    if (co_await requestMicrophonePermission())
        co_return true;
    // The status is read anew because the request may have changed it, and the object is tested
    // first because the next call is made on it.
    if (self && currentMicrophonePermissionStatus() == PermissionStatus::notDetermined)
        co_return co_await self->resetMicrophonePermissionAndRequest();
    co_return false;
}

// Logs the state before, probes again on a worker thread and logs the state after. Unlike
// requestMicrophonePermission(), a negative answer opens no settings here; only a missing
// application id does.
QCoro::Task<bool> PermissionService::resetMicrophonePermissionAndRequest()
{
    if (testMode())
        co_return true;
    const QString id = applicationId();
    if (id.isEmpty()) {
        logError(QStringLiteral("[PermissionService] ❌ Cannot reset Microphone permission: bundle identifier is "
                                "nil/empty"),
                 category);
        openMicrophonePreferences();
        co_return false;
    }
    QPointer<PermissionService> self(this);
    // This probe only feeds the log line below. The result of the method comes from the request
    // that follows.
    const auto before = microphoneStates(probeMicrophone());
    logWarning(QStringLiteral("[PermissionService] 🧹 Reset mic permission: bundleId=") + id + QStringLiteral(" unified=")
                   + permissionStatusName(unifiedStatus(before.record, before.capture)) + QStringLiteral(" record=")
                   + recordText(before.record) + QStringLiteral(" capture=") + captureText(before.capture),
               category);
    // Linux keeps no stored microphone decision, so there is nothing to clear
    // and no tool to run: the road goes straight on to asking again.
    logInfo(QStringLiteral("[PermissionService] 🔁 Re-requesting microphone access after reset…"), category);
    // Started right before the request, so the logged time covers the new probe and its thread
    // hand-over but not the look above.
    QElapsedTimer elapsed;
    elapsed.start();
    const bool allowed = co_await requestMicrophoneRecordPermissionViaSystemPrompt();
    // With the service gone the answer is still valid and is returned; only the closing log entry
    // is left out.
    if (!self)
        co_return allowed;
    // Derived from the answer just received instead of a further probe, so the logged states
    // cannot contradict the returned value.
    const auto after = microphoneStates(allowed);
    const PermissionStatus unified = unifiedStatus(after.record, after.capture);
    logInfo(QStringLiteral("[PermissionService] request after reset result=") + answerText(allowed)
                + QStringLiteral(" elapsedMs=") + QString::number(elapsed.elapsed()) + QStringLiteral(" unified=")
                + permissionStatusName(unified) + QStringLiteral(" record=") + recordText(after.record)
                + QStringLiteral(" capture=") + captureText(after.capture),
            category);
    co_return allowed;
}

PermissionStatus PermissionService::checkMicrophonePermission()
{
    return currentMicrophonePermissionStatus();
}

// Does not touch the prompt flag, even when the answer is true; only a request clears it. An empty
// platform function counts as not granted.
bool PermissionService::checkAccessibilityPermission()
{
    if (testMode())
        return true;
    const auto& trusted = platform().accessibilityTrusted;
    return trusted && trusted();
}

// The answer depends on earlier requests in this process. Without access, the first request shows
// the explanation and the next ones open the preferences; all of them return false. Requests
// finding no, no, yes, no therefore explain, open the preferences, return true, and explain again.
QCoro::Task<bool> PermissionService::requestAccessibilityPermission()
{
    if (testMode())
        co_return true;
    if (checkAccessibilityPermission()) {
        // Cleared so that access lost later is explained afresh instead of leading straight to the
        // preferences.
        s_hasShownAccessibilityPrompt = false;
        co_return true;
    }
    if (s_hasShownAccessibilityPrompt) {
        systemLog(QStringLiteral("[PermissionService] Accessibility permission still not granted, opening desktop settings"));
        openAccessibilityPreferences();
        co_return false;
    }
    // Linux has no prompt to grant this: the explanation tells what is needed.
    s_hasShownAccessibilityPrompt = true;
    // The flag is set before this call and regardless of whether the function exists, so the next
    // unsuccessful request moves on to the preferences either way.
    if (const auto& show = platform().showExplanation)
        show(PrivacyPane::accessibility, explanationText(PrivacyPane::accessibility));
    systemLog(QStringLiteral("[PermissionService] Showed accessibility permission prompt"));
    co_return false;
}

bool PermissionService::hasShownAccessibilityPromptThisSession()
{
    return s_hasShownAccessibilityPrompt;
}

bool PermissionService::hasToldMicrophoneUnreachable()
{
    return UserDefaults::standard().boolValue(microphoneUnreachableToldKey);
}

void PermissionService::setToldMicrophoneUnreachable(bool told)
{
    UserDefaults& defaults = UserDefaults::standard();
    // False is stored as the absence of the key, so the settings hold an entry only while the user
    // has been told.
    if (told)
        defaults.setValue(microphoneUnreachableToldKey, true);
    else
        defaults.remove(microphoneUnreachableToldKey);
}

QCoro::Task<PermissionCheckResult> PermissionService::checkAllPermissions()
{
    PermissionCheckResult result;
    // Read before the await, so it reflects the moment of the call, while the microphone value is
    // as fresh as the probe. In test mode it is already true.
    result.accessibility = checkAccessibilityPermission();
    if (testMode()) {
        result.microphone = true;
        co_return result;
    }
    // A single worker probe without the wait for the server's complete answer. It opens no
    // settings and shows nothing, whatever the result.
    result.microphone = co_await requestMicrophoneRecordPermissionViaSystemPrompt();
    co_return result;
}

bool PermissionService::hasScreenCapturePermission()
{
    // The computer's audio comes from the sound server's monitor source; no
    // gate stands in front of it.
    return true;
}

bool PermissionService::requestScreenCapturePermission()
{
    if (testMode())
        return true;
    if (hasScreenCapturePermission()) {
        logInfo(QStringLiteral("[PermissionService] Screen Capture already granted"), category);
        return true;
    }
    openScreenCapturePreferences();
    return false;
}
