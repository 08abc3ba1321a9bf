#pragma once

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

// One detected meeting: the catalogue's name of the application holding it
// (none when no known application was found) and when it was seen.
struct MeetingInfo {
    std::optional<QString> detectedApp;
    QDateTime timestamp;

    // The line shown to the user: "meeting.appRunning" with the name, else
    // "meeting.audioCallDetected".
    QString displayText() const;
};

// The one meeting detector as the alert coordinator and the recording start
// hold it. Main thread only.
class MeetingDetectorServiceProtocol {
public:
    virtual ~MeetingDetectorServiceProtocol() = default;

    std::function<void(const MeetingInfo&)> onMeetingDetected;
    std::function<void()> onMeetingEnded;
    std::function<void()> onCameraSessionStarted;

    virtual bool isMeetingActive() const = 0;
    virtual bool isMeetingLikelyNow() const = 0;
    virtual bool isCameraActiveNow() const = 0;
    virtual bool isOutputRunningNow() const = 0;

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;

    // A judgement of this moment; changes nothing.
    virtual std::optional<MeetingInfo> checkMeetingNow() = 0;

    // The first running catalogue application (visible or not): its display
    // name, and its application id.
    virtual std::optional<QString> detectRunningMeetingAppPublic() const = 0;
    virtual std::optional<QString> detectRunningMeetingAppBundleId() const = 0;
};
