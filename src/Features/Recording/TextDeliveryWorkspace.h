#pragma once

#include <QString>

#include <memory>
#include <optional>

// The desktop as the stop road sees it when it hands the text over: which
// application is in front (and whether that is this program), whether the
// application a recording began in still runs, and bringing one to the front.
class TextDeliveryWorkspace {
public:
    struct Application {
        qint64 processId = 0;
        QString name;
        bool isOwn = false; // this program itself
    };

    virtual ~TextDeliveryWorkspace() = default;
    virtual std::optional<Application> frontmost() = 0;
    virtual bool isRunning(qint64 processId) = 0;
    virtual void activate(qint64 processId) = 0;
    virtual void activateSelf() = 0;

    // Over the X11 display named by the environment.
    static std::shared_ptr<TextDeliveryWorkspace> makeDesktop();
};
