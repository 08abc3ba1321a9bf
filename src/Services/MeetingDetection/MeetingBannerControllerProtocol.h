#pragma once

#include <QString>

#include <functional>

// The meeting banner as the alert coordinator drives it. The controller hides
// the banner itself when one of its buttons is pressed, before it calls the
// matching callback; hide() on a hidden banner does nothing. Main thread only.
class MeetingBannerControllerProtocol {
public:
    virtual ~MeetingBannerControllerProtocol() = default;
    virtual void show(const QString& subtitle, const QString& actionTitle, std::function<void()> onStartRecording,
        std::function<void()> onDismiss)
        = 0;
    virtual void hide() = 0;
    virtual bool isBannerVisible() const = 0;
};
