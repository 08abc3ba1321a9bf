#include "Platform/Windowing/CompositingManager.h"

#include "Platform/Input/X11Session.h"

#include <QByteArray>
#include <QSocketNotifier>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

CompositingManager& CompositingManager::shared()
{
    // Lives as long as the process: its connection is closed with it.
    static CompositingManager* instance = new CompositingManager();
    return *instance;
}

CompositingManager::CompositingManager()
{
    Display* application = X11Session::qtDisplay();
    if (!application)
        return;
    // A connection of our own on the application's display: its events are
    // read here, never mixed with the toolkit's.
    m_display = XOpenDisplay(XDisplayString(application));
    if (!m_display)
        return;
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(DefaultScreen(application));
    m_selection = XInternAtom(m_display, name.constData(), False);
    int errorBase = 0;
    if (XFixesQueryExtension(m_display, &m_xfixesEventBase, &errorBase)) {
        int major = 0, minor = 0;
        XFixesQueryVersion(m_display, &major, &minor);
        // A new owner, and the owner's going by release, window destruction or
        // disconnection.
        XFixesSelectSelectionInput(m_display, RootWindow(m_display, DefaultScreen(application)), m_selection,
            XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask
                | XFixesSelectionClientCloseNotifyMask);
        m_notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(m_display), QSocketNotifier::Read);
        connect(m_notifier.get(), &QSocketNotifier::activated, this, &CompositingManager::readEvents);
    }
    m_running = XGetSelectionOwner(m_display, m_selection) != None;
    // The notifier only wakes for bytes still unread by Xlib.
    readEvents();
}

CompositingManager::~CompositingManager()
{
    m_notifier.reset();
    if (m_display)
        XCloseDisplay(m_display);
}

void CompositingManager::readEvents()
{
    bool changed = false;
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        if (event.type == m_xfixesEventBase + XFixesSelectionNotify)
            changed = true;
    }
    if (changed)
        update();
}

void CompositingManager::update()
{
    // The owner is asked again: the events of a quick release and take-over
    // may arrive together.
    const bool running = XGetSelectionOwner(m_display, m_selection) != None;
    if (running == m_running)
        return;
    m_running = running;
    emit runningChanged(running);
}
