#pragma once

#include "Platform/Workspace/RunningApplications.h"
#include "Services/MeetingDetection/AudioDeviceMonitorProtocol.h"
#include "Services/MeetingDetection/MeetingDetectorServiceProtocol.h"

#include <QHash>
#include <QObject>
#include <QStringList>

#include <memory>

// Decides from the monitor's flags when a call is under way and when it is
// over. A camera in use is a meeting at once (and a camera turning on starts a
// camera session); the default input and output both running is a meeting only
// after 15 s without a break; the meeting ends when neither is active. The
// application is named from a fixed catalogue of meeting applications (and of
// browsers while a camera is in use), keyed by Linux application ids.
// Timers run on Clock::shared(). Main thread only.
class MeetingDetectorService final : public QObject, public MeetingDetectorServiceProtocol {
public:
    static constexpr int stabilizationDelayMs = 15000;

    // Without an application list the X11 desktop's is used.
    explicit MeetingDetectorService(std::unique_ptr<AudioDeviceMonitorProtocol> audioMonitor,
        std::unique_ptr<RunningApplications> applications = nullptr);
    ~MeetingDetectorService() override;

    bool isMeetingActive() const override { return m_isMeetingActive; }
    bool isMeetingLikelyNow() const override;
    bool isCameraActiveNow() const override;
    bool isOutputRunningNow() const override;

    void start() override;
    void stop() override;
    void pause() override;
    void resume() override;

    std::optional<MeetingInfo> checkMeetingNow() override;

    std::optional<QString> detectRunningMeetingAppPublic() const override;
    std::optional<QString> detectRunningMeetingAppBundleId() const override;

    // Application id to display name; several ids share one name.
    static const QHash<QString, QString>& meetingBundleIDs();
    static const QHash<QString, QString>& browserBundleIDs();

private:
    struct Match {
        QString name;
        QString applicationId;
    };

    QHash<QString, QString> effectiveBundleIDs() const;
    // The id of app that the table knows, if any (its ids in their order).
    static std::optional<QString> knownId(const RunningApplication& app, const QHash<QString, QString>& table);
    std::optional<Match> findRunningMeetingApp(bool requireVisible) const;
    std::optional<QString> detectRunningMeetingApp(bool requireVisible) const;
    QStringList listRunningMeetingApps() const;

    void evaluateAudioState();
    void confirmMeetingDetected();
    void cancelStabilization();

    bool m_isMeetingActive = false;
    bool m_previousCameraState = false;
    std::unique_ptr<AudioDeviceMonitorProtocol> m_audioMonitor;
    std::unique_ptr<RunningApplications> m_applications;
    quint64 m_stabilizationTimer = 0;
    bool m_isPaused = false;
    bool m_isStarted = false;
};
