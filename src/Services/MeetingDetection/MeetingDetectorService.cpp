/*
 * Turns the monitor's device flags into meeting started and meeting ended callbacks. Device
 * changes, application launches, start and resume all lead to evaluateAudioState(), which reports
 * a camera at once but lets running audio wait on a timer that ends in confirmMeetingDetected().
 * m_isMeetingActive keeps one meeting from being reported twice, and a pause holds back all
 * evaluation. The running applications only supply a name here, while checkMeetingNow() judges the
 * same flags on request, without the timer, and for audio alone also demands a visible known
 * application.
 */
#include "Services/MeetingDetection/MeetingDetectorService.h"

#include "Async/Clock.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Workspace/RunningApplications.h"
#include "Services/Logging/LoggingService.h"
#include "Services/MeetingDetection/AudioDeviceMonitorProtocol.h"

#include <QPointer>

namespace {

const QString category = QStringLiteral("MeetingDetection");
const QString decisionCategory = QStringLiteral("MeetingDecision");

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

void info(const QString& message, const QString& logCategory = category)
{
    appLog(message, LoggingService::Level::info, logCategory);
}

QString orUnknown(const std::optional<QString>& value)
{
    return value ? *value : QStringLiteral("unknown");
}

using Row = std::pair<const char*, const char*>;

// Keys are matched exactly, case included; if an id were listed twice, the later row would replace
// the earlier one.
QHash<QString, QString> tableOf(std::initializer_list<Row> rows)
{
    QHash<QString, QString> table;
    for (const Row& row : rows)
        table.insert(QString::fromUtf8(row.first), QString::fromUtf8(row.second));
    return table;
}

} // namespace

QString MeetingInfo::displayText() const
{
    if (detectedApp)
        return LocalizationManager::shared().t(QStringLiteral("meeting.appRunning")).arg(*detectedApp);
    return LocalizationManager::shared().t(QStringLiteral("meeting.audioCallDetected"));
}

// Application ids as the Linux desktop reports them: the WM_CLASS class and
// instance of the windows (compared exactly, so both spellings are listed where
// they differ) and the desktop-file or Flatpak id.
const QHash<QString, QString>& MeetingDetectorService::meetingBundleIDs()
{
    // Built at the first call and kept until the program ends, which is why a reference can be
    // returned.
    static const QHash<QString, QString> table = tableOf({
        {"zoom", "Zoom"},
        {"Zoom", "Zoom"},
        {"us.zoom.Zoom", "Zoom"},
        {"teams", "Teams"},
        {"Microsoft Teams - Preview", "Teams"},
        {"teams-for-linux", "Teams"},
        {"com.github.IsmaelMartinez.teams_for_linux", "Teams"},
        {"webex", "Webex"},
        {"Webex", "Webex"},
        {"CiscoCollabHost", "Webex"},
        {"gotomeeting", "GoTo Meeting"},
        {"GoTo Meeting", "GoTo Meeting"},
        {"ringcentral", "RingCentral"},
        {"RingCentral", "RingCentral"},
        {"amazon-chime", "Amazon Chime"},
        {"jitsi meet", "Jitsi Meet"},
        {"Jitsi Meet", "Jitsi Meet"},
        {"org.jitsi.jitsi-meet", "Jitsi Meet"},
        {"facetime", "FaceTime"},
        {"telegram-desktop", "Telegram"},
        {"TelegramDesktop", "Telegram"},
        {"org.telegram.desktop", "Telegram"},
        {"whatsapp-for-linux", "WhatsApp"},
        {"com.github.eneshecan.WhatsAppForLinux", "WhatsApp"},
        {"signal", "Signal"},
        {"Signal", "Signal"},
        {"signal-desktop", "Signal"},
        {"org.signal.Signal", "Signal"},
        {"skype", "Skype"},
        {"Skype", "Skype"},
        {"skypeforlinux", "Skype"},
        {"com.skype.Client", "Skype"},
        {"ViberPC", "Viber"},
        {"com.viber.Viber", "Viber"},
        {"caprine", "Messenger"},
        {"Caprine", "Messenger"},
        {"com.sindresorhus.Caprine", "Messenger"},
        {"line", "LINE"},
        {"wechat", "WeChat"},
        {"com.tencent.WeChat", "WeChat"},
        {"kakaotalk", "KakaoTalk"},
        {"dingtalk", "DingTalk"},
        {"com.alibabainc.dingtalk", "DingTalk"},
        {"lark", "Lark"},
        {"bytedance-lark", "Lark"},
        {"feishu", "Feishu"},
        {"bytedance-feishu", "Feishu"},
        {"wemeetapp", "Tencent Meeting"},
        {"com.tencent.wemeet", "Tencent Meeting"},
        {"discord", "Discord"},
        {"Discord", "Discord"},
        {"com.discordapp.Discord", "Discord"},
        {"TeamSpeak 3", "TeamSpeak"},
        {"com.teamspeak.TeamSpeak", "TeamSpeak"},
        {"slack", "Slack"},
        {"Slack", "Slack"},
        {"com.slack.Slack", "Slack"},
        {"mattermost", "Mattermost"},
        {"Mattermost", "Mattermost"},
        {"com.mattermost.Desktop", "Mattermost"},
        {"rocket.chat", "Rocket.Chat"},
        {"Rocket.Chat", "Rocket.Chat"},
        {"chat.rocket.RocketChat", "Rocket.Chat"},
    });
    return table;
}

// Consulted only through effectiveBundleIDs() while a camera is in use, so with audio alone an
// open browser never gives a meeting its name.
const QHash<QString, QString>& MeetingDetectorService::browserBundleIDs()
{
    static const QHash<QString, QString> table = tableOf({
        {"epiphany", "GNOME Web"},
        {"Epiphany", "GNOME Web"},
        {"org.gnome.Epiphany", "GNOME Web"},
        {"google-chrome", "Chrome"},
        {"Google-chrome", "Chrome"},
        {"com.google.Chrome", "Chrome"},
        {"chromium", "Chromium"},
        {"Chromium", "Chromium"},
        {"chromium-browser", "Chromium"},
        {"Chromium-browser", "Chromium"},
        {"org.chromium.Chromium", "Chromium"},
        {"google-chrome-unstable", "Chrome Canary"},
        {"Google-chrome-unstable", "Chrome Canary"},
        {"firefox", "Firefox"},
        {"Firefox", "Firefox"},
        {"firefox-esr", "Firefox"},
        {"Firefox-esr", "Firefox"},
        {"org.mozilla.firefox", "Firefox"},
        {"microsoft-edge", "Edge"},
        {"Microsoft-edge", "Edge"},
        {"com.microsoft.Edge", "Edge"},
        {"arc", "Arc"},
        {"brave-browser", "Brave"},
        {"Brave-browser", "Brave"},
        {"com.brave.Browser", "Brave"},
        {"opera", "Opera"},
        {"Opera", "Opera"},
        {"com.opera.Opera", "Opera"},
        {"vivaldi-stable", "Vivaldi"},
        {"Vivaldi-stable", "Vivaldi"},
        {"com.vivaldi.Vivaldi", "Vivaldi"},
        {"yandex-browser", "Yandex Browser"},
        {"Yandex-browser", "Yandex Browser"},
        {"ru.yandex.Browser", "Yandex Browser"},
    });
    return table;
}

// audioMonitor must not be null, because start() and the state queries use it unchecked. A null
// application list is replaced by the X11 one.
MeetingDetectorService::MeetingDetectorService(
    std::unique_ptr<AudioDeviceMonitorProtocol> audioMonitor, std::unique_ptr<RunningApplications> applications)
    : m_audioMonitor(std::move(audioMonitor))
    , m_applications(applications ? std::move(applications) : makeX11RunningApplications())
{
}

MeetingDetectorService::~MeetingDetectorService()
{
    // Stopping an active meeting still calls onMeetingEnded from here, so what that callback
    // captured must outlive the service. The monitor's hook is cleared separately because stop()
    // leaves it installed.
    stop();
    if (m_audioMonitor)
        m_audioMonitor->setOnStateChanged(nullptr);
    if (m_applications)
        m_applications->setOnApplicationLaunched(nullptr);
}

// Answers from the monitor's flags at this moment, so it can be true while isMeetingActive() is
// still false during the 15 s wait.
bool MeetingDetectorService::isMeetingLikelyNow() const
{
    return m_audioMonitor->isMeetingLikely();
}

bool MeetingDetectorService::isCameraActiveNow() const
{
    return m_audioMonitor->isCameraInUse();
}

bool MeetingDetectorService::isOutputRunningNow() const
{
    return m_audioMonitor->isOutputRunning();
}

void MeetingDetectorService::start()
{
    if (m_isStarted)
        return;
    m_isStarted = true;
    m_isPaused = false;
    QPointer<MeetingDetectorService> self(this);
    // Installed before monitoring begins, so that a change told during or right after the start is
    // not lost.
    m_audioMonitor->setOnStateChanged([self] {
        if (self)
            self->evaluateAudioState();
    });
    m_audioMonitor->startMonitoring();
    // Taken after the monitor has started, so a camera already known to be on is not mistaken for
    // one just turned on: the evaluation below reports the meeting but no new camera session. If
    // the first camera reading comes later, it does count as off to on.
    m_previousCameraState = m_audioMonitor->isCameraInUse();
    // A launch changes no device flag; it only runs the same evaluation once more.
    m_applications->setOnApplicationLaunched([self] {
        if (self)
            self->evaluateAudioState();
    });
    info(QStringLiteral("[MeetingDetector] Service started"));
    // State that was in place when monitoring began may come without a hook call, so it is
    // evaluated here.
    evaluateAudioState();
}

void MeetingDetectorService::stop()
{
    if (!m_isStarted)
        return;
    // Cleared first, so that an evaluation set off while the parts below are stopping returns at
    // once.
    m_isStarted = false;
    cancelStabilization();
    m_audioMonitor->stopMonitoring();
    m_applications->setOnApplicationLaunched(nullptr);
    // An open meeting is closed with its ended callback, and the flag is cleared before the call
    // so the callback already reads isMeetingActive() as false.
    if (m_isMeetingActive) {
        m_isMeetingActive = false;
        if (auto ended = onMeetingEnded)
            ended();
    }
    info(QStringLiteral("[MeetingDetector] Service stopped"));
}

// While paused neither m_isMeetingActive nor m_previousCameraState is updated, so a call that ends
// in this time gives no onMeetingEnded. A camera that was off before the pause and is on at resume
// is seen there as a new session.
void MeetingDetectorService::pause()
{
    m_isPaused = true;
    cancelStabilization();
    info(QStringLiteral("[MeetingDetector] Service paused (recording in progress)"));
}

void MeetingDetectorService::resume()
{
    m_isPaused = false;
    // Forgets the meeting without an ended callback, so a call still going on is detected afresh:
    // at once with a camera, 15 s after this point with audio alone.
    m_isMeetingActive = false;
    evaluateAudioState();
    info(QStringLiteral("[MeetingDetector] Service resumed"));
}

void MeetingDetectorService::cancelStabilization()
{
    // Zero means that no wait is running; evaluateAudioState() relies on this to decide whether to
    // start one.
    if (m_stabilizationTimer)
        Clock::shared().cancelScheduled(m_stabilizationTimer);
    m_stabilizationTimer = 0;
}

void MeetingDetectorService::evaluateAudioState()
{
    if (!m_isStarted || m_isPaused)
        return;
    const bool camera = m_audioMonitor->isCameraInUse();
    const bool likely = m_audioMonitor->isMeetingLikely();

    // Only the step from off to on counts, and it is told before any meeting detection from the
    // same evaluation.
    if (camera && !m_previousCameraState) {
        info(QStringLiteral("[MeetingDetector] Camera session started (off→on), resetting cooldown"));
        if (auto started = onCameraSessionStarted)
            started();
    }
    m_previousCameraState = camera;

    // The camera needs no waiting time. Any audio wait is cancelled first, or it would report the
    // same meeting a second time when it fires. The application may be hidden here, and the
    // meeting is reported even if none is found.
    if (camera && !m_isMeetingActive) {
        cancelStabilization();
        m_isMeetingActive = true;
        const MeetingInfo meeting {detectRunningMeetingApp(false), Clock::shared().wallNow()};
        info(QStringLiteral("[MeetingDetector] Meeting detected via camera! app=") + orUnknown(meeting.detectedApp));
        if (auto detected = onMeetingDetected)
            detected(meeting);
        return;
    }

    if (likely && !m_isMeetingActive) {
        // A running wait is left alone, so repeated hook calls do not prolong it: with both
        // directions running from 0 s and another change at 5 s, it still fires at 15 s. If audio
        // stops at 10 s and returns at 12 s, the branch below has cancelled it and the new one
        // fires at 27 s.
        if (!m_stabilizationTimer) {
            QPointer<MeetingDetectorService> self(this);
            m_stabilizationTimer = Clock::shared().schedule(Clock::Duration(stabilizationDelayMs), this, [self] {
                if (self)
                    self->confirmMeetingDetected();
            });
        }
        return;
    }

    // Either signal keeps a meeting alive: one found by camera goes on after the camera is turned
    // off as long as input and output both run. Once neither holds it ends at once, with no delay
    // like the one at the start.
    if (!likely && !camera) {
        cancelStabilization();
        if (m_isMeetingActive) {
            m_isMeetingActive = false;
            info(QStringLiteral("[MeetingDetector] Meeting ended (audio+camera no longer active)"));
            if (auto ended = onMeetingEnded)
                ended();
        }
    }
}

void MeetingDetectorService::confirmMeetingDetected()
{
    // The timer has fired, so its id must go before any return; left set, it would make
    // evaluateAudioState() believe a wait is still running and never begin another.
    m_stabilizationTimer = 0;
    // The flags are read again, since the timer itself knows nothing of the state at the end of
    // the wait.
    if (!m_isStarted || m_isPaused || !m_audioMonitor->isMeetingLikely())
        return;
    m_isMeetingActive = true;
    // Only an active or visible application gives its name here. Without one the meeting is still
    // reported, with no name, and displayText() falls back to the general text.
    const MeetingInfo meeting {detectRunningMeetingApp(true), Clock::shared().wallNow()};
    info(QStringLiteral("[MeetingDetector] Meeting detected! app=") + orUnknown(meeting.detectedApp));
    if (auto detected = onMeetingDetected)
        detected(meeting);
}

// Works whether the service is started, paused or already in a meeting, because it reads only the
// monitor and the application list.
std::optional<MeetingInfo> MeetingDetectorService::checkMeetingNow()
{
    const bool likely = m_audioMonitor->isMeetingLikely();
    const bool camera = m_audioMonitor->isCameraInUse();
    const bool input = m_audioMonitor->isInputRunning();
    const bool output = m_audioMonitor->isOutputRunning();
    info(QStringLiteral("[MeetingDetector] checkMeetingNow: isMeetingLikely=") + flag(likely)
            + QStringLiteral(" inputRunning=") + flag(input) + QStringLiteral(" outputRunning=") + flag(output)
            + QStringLiteral(" camera=") + flag(camera),
        decisionCategory);

    // A camera is enough by itself, so the result may carry no application name.
    if (camera) {
        const auto app = detectRunningMeetingApp(false);
        info(QStringLiteral("[MeetingDetector] checkMeetingNow → DETECTED via camera — app=") + orUnknown(app),
            decisionCategory);
        return MeetingInfo {app, Clock::shared().wallNow()};
    }
    if (!likely) {
        info(QStringLiteral("[MeetingDetector] checkMeetingNow → NOT LIKELY (input=") + flag(input)
                + QStringLiteral(" output=") + flag(output) + QStringLiteral(")"),
            decisionCategory);
        return std::nullopt;
    }
    // Stricter than the timed detection: running audio without an active or visible known
    // application is no meeting here. The applications that run unseen are listed for the log
    // only.
    const auto app = detectRunningMeetingApp(true);
    if (!app) {
        const QStringList running = listRunningMeetingApps();
        info(QStringLiteral("[MeetingDetector] checkMeetingNow → NO FOREGROUND APP (running but not visible: ")
                + (running.isEmpty() ? QStringLiteral("none") : running.join(QStringLiteral(", ")))
                + QStringLiteral(")"),
            decisionCategory);
        return std::nullopt;
    }
    const auto bundle = detectRunningMeetingAppBundleId();
    info(QStringLiteral("[MeetingDetector] checkMeetingNow → DETECTED: app=") + *app + QStringLiteral(" bundleId=")
            + orUnknown(bundle) + QStringLiteral(" (input=") + flag(input) + QStringLiteral(" output=") + flag(output)
            + QStringLiteral(")"),
        decisionCategory);
    return MeetingInfo {app, Clock::shared().wallNow()};
}

// Catalogue lookups.

QHash<QString, QString> MeetingDetectorService::effectiveBundleIDs() const
{
    // Asked anew at each lookup, so the same running browser can be found while the camera is on
    // and missed once it is off.
    if (!m_audioMonitor->isCameraInUse())
        return meetingBundleIDs();
    QHash<QString, QString> merged = browserBundleIDs();
    for (auto it = meetingBundleIDs().begin(); it != meetingBundleIDs().end(); ++it)
        merged.insert(it.key(), it.value()); // the meeting table's name wins
    return merged;
}

std::optional<QString> MeetingDetectorService::knownId(
    const RunningApplication& app, const QHash<QString, QString>& table)
{
    // The application's own id order decides which id is returned, and with it the one that
    // appears in logs and in Match.
    for (const QString& id : app.applicationIds) {
        if (table.contains(id))
            return id;
    }
    return std::nullopt;
}

// Returns the first fit in the order of the application list. If a hidden Slack is listed before a
// visible Zoom, requireVisible=true passes over Slack and gives Zoom, while false gives Slack.
std::optional<MeetingDetectorService::Match> MeetingDetectorService::findRunningMeetingApp(bool requireVisible) const
{
    const QHash<QString, QString> table = effectiveBundleIDs();
    for (const RunningApplication& app : m_applications->list()) {
        const auto id = knownId(app, table);
        if (!id || app.isTerminated)
            continue;
        const QString name = table.value(*id);
        // Being the active application is enough even without a visible window, and the other way
        // round.
        if (!requireVisible || app.isActive || app.hasVisibleWindow)
            return Match {name, *id};
        info(QStringLiteral("[MeetingDetector] ") + name + QStringLiteral(" (") + *id
            + QStringLiteral(") running but not foreground/visible — skipping (requireVisible=true)"));
    }
    return std::nullopt;
}

std::optional<QString> MeetingDetectorService::detectRunningMeetingApp(bool requireVisible) const
{
    if (const auto match = findRunningMeetingApp(requireVisible))
        return match->name;
    return std::nullopt;
}

std::optional<QString> MeetingDetectorService::detectRunningMeetingAppPublic() const
{
    return detectRunningMeetingApp(false);
}

// Uses the same search as detectRunningMeetingAppPublic(), hidden applications included, so both
// describe the same application as long as the list and the camera state do not change between the
// calls.
std::optional<QString> MeetingDetectorService::detectRunningMeetingAppBundleId() const
{
    if (const auto match = findRunningMeetingApp(false))
        return match->applicationId;
    return std::nullopt;
}

QStringList MeetingDetectorService::listRunningMeetingApps() const
{
    const QHash<QString, QString> table = effectiveBundleIDs();
    QStringList entries;
    for (const RunningApplication& app : m_applications->list()) {
        const auto id = knownId(app, table);
        if (!id || app.isTerminated)
            continue;
        // An entry reads like "Zoom(us.zoom.Zoom,vis=false,active=false)", which shows why an
        // application failed the visibility test.
        entries.append(table.value(*id) + QStringLiteral("(") + *id + QStringLiteral(",vis=")
            + flag(app.hasVisibleWindow) + QStringLiteral(",active=") + flag(app.isActive) + QStringLiteral(")"));
    }
    return entries;
}
