#include "UI/PageLeaveGuard.h"

#include <QWidget>

#include <algorithm>
#include <vector>

namespace {

std::vector<PageLeaveGuard*>& livingGuards()
{
    static std::vector<PageLeaveGuard*> guards;
    return guards;
}

PageLeaveGuard* firstGuardWithUnsavedEdits()
{
    for (PageLeaveGuard* guard : livingGuards()) {
        if (guard->hasUnsavedEdits())
            return guard;
    }
    return nullptr;
}

} // namespace

PageLeaveGuard::PageLeaveGuard()
{
    livingGuards().push_back(this);
}

PageLeaveGuard::~PageLeaveGuard()
{
    auto& guards = livingGuards();
    guards.erase(std::remove(guards.begin(), guards.end(), this), guards.end());
}

void PageLeaveGuard::confirmLeavingAll(Road road, std::function<void()> then)
{
    PageLeaveGuard* guard = firstGuardWithUnsavedEdits();
    if (!guard) {
        if (then)
            then();
        return;
    }
    // The question is the page's own: its window comes forward to show it.
    if (auto* page = dynamic_cast<QWidget*>(guard)) {
        QWidget* window = page->window();
        window->show();
        window->raise();
        window->activateWindow();
    }
    // The next page with an edit (if any) is asked once this one has settled.
    guard->confirmLeave([road, then = std::move(then)] { confirmLeavingAll(road, then); }, road);
}

void PageLeaveGuard::keepAllUnsavedEdits()
{
    // A copy: a save may make a page go.
    const std::vector<PageLeaveGuard*> guards = livingGuards();
    for (PageLeaveGuard* guard : guards) {
        const auto& now = livingGuards();
        if (std::find(now.begin(), now.end(), guard) != now.end() && guard->hasUnsavedEdits())
            guard->keepUnsavedEdits();
    }
}
