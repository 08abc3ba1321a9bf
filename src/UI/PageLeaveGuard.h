#pragma once

#include <functional>

// A page that may hold an unsaved edit, asked by its owner before the page is
// taken away (back, another section or record, the window closing). The page
// settles the edit with the user and then lets the owner go on.
//
// Every guard alive is known here, for the roads that take all pages away at
// once: the user's quit and sign-out ask each page in turn; where nobody can
// be asked (a termination signal, the desktop session ending, a close the
// program makes itself) each page keeps its edit, as the question's default
// answer does. Main thread only.
class PageLeaveGuard {
public:
    PageLeaveGuard();
    virtual ~PageLeaveGuard();
    PageLeaveGuard(const PageLeaveGuard&) = delete;
    PageLeaveGuard& operator=(const PageLeaveGuard&) = delete;

    // Why the page is going, which the question names: another page or
    // record takes its place, the program quits, or the user signs out.
    enum class Road { switching, quitting, signingOut };

    virtual bool hasUnsavedEdits() const = 0;
    // Calls leave once the page may go: at once when nothing is unsaved;
    // otherwise after the user saved or discarded the edit (queued, so the
    // owner may delete the page in it), never when they cancel.
    virtual void confirmLeave(std::function<void()> leave, Road road = Road::switching) = 0;
    // Saves an unsaved edit without asking (what the question's Save does).
    virtual void keepUnsavedEdits() = 0;

    // Asks every page that holds an unsaved edit, one after the other, its
    // window brought forward; runs then once each was saved or discarded (at
    // once when none holds one), never after a Cancel.
    static void confirmLeavingAll(Road road, std::function<void()> then);
    // Every page saves its unsaved edit.
    static void keepAllUnsavedEdits();
};
