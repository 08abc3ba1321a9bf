#pragma once

#include <QString>

#include <memory>
#include <optional>

// The desktop as the recording roads see it: which application is in front
// (and whether that is this program), whether the application or the window a
// recording began in is still there, and bringing one to the front. A window
// that names no process is known by its window alone.
class TextDeliveryWorkspace {
public:
    struct Application {
        qint64 processId = 0;
        QString name;
        bool isOwn = false; // this program itself
        quintptr window = 0; // the active window; 0 when unknown
    };

    virtual ~TextDeliveryWorkspace() = default;
    virtual std::optional<Application> frontmost() = 0;
    virtual bool isRunning(qint64 processId) = 0;
    virtual void activate(qint64 processId) = 0;
    virtual void activateSelf() = 0;
    // A desktop that tells no windows apart has none of them.
    virtual bool hasWindow(quintptr) { return false; }
    virtual void activateWindow(quintptr) { }

    // Over the X11 display named by the environment.
    static std::shared_ptr<TextDeliveryWorkspace> makeDesktop();
};
