/*
 * Implements the workspace interface by passing its calls on to the X11Workspace functions, and
 * translates the frontmost application into the interface's own type. The class holds no state;
 * callers get it through makeDesktop, as its name is local here.
 */
#include "Features/Recording/TextDeliveryWorkspace.h"

#include "Platform/Workspace/FrontmostApplication.h"

#include <QCoreApplication>

namespace {
class DesktopWorkspace final : public TextDeliveryWorkspace {
public:
    std::optional<Application> frontmost() override
    {
        const std::optional<FrontmostApplication> app = X11Workspace::frontmostApplication();
        if (!app)
            return std::nullopt;
        // isOwn comes from comparing process ids, so another running copy of the program does not
        // count as own.
        return Application {
            app->processId, app->name, app->processId == QCoreApplication::applicationPid(), app->window};
    }
    bool isRunning(qint64 processId) override { return X11Workspace::hasWindowOfProcess(processId); }
    void activate(qint64 processId) override { X11Workspace::activateApplication(processId); }
    void activateSelf() override { X11Workspace::activateApplication(QCoreApplication::applicationPid()); }
    bool hasWindow(quintptr window) override { return X11Workspace::hasWindow(window); }
    void activateWindow(quintptr window) override { X11Workspace::activateWindow(window); }
};
} // namespace

std::shared_ptr<TextDeliveryWorkspace> TextDeliveryWorkspace::makeDesktop()
{
    return std::make_shared<DesktopWorkspace>();
}
