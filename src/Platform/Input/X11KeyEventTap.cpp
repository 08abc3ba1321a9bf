/*
 * Listens to the keyboard of the whole session through XInput2 raw events and takes hotkey keys
 * from other programs with passive grabs. Both use a separate X connection, whose socket wakes
 * readEvents(). That drops events of master devices and our own synthetic keys, and passes the
 * rest to handleRawKey(), which tracks the held keys and calls the handler. The grabs only keep
 * keys from the focused application; the events they produce are thrown away. install() and
 * remove() bracket all of this state.
 */
#include "Platform/Input/X11KeyEventTap.h"

#include "Platform/Input/X11KeyGrabProbe.h"

#include "Platform/Input/X11ErrorTrap.h"
#include "Platform/Input/X11KeyMap.h"
#include "Platform/Input/X11Session.h"
#include "Platform/Input/X11SyntheticKeys.h"

#include <QSocketNotifier>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

X11KeyEventTap::X11KeyEventTap(QObject* parent) : QObject(parent) {}

X11KeyEventTap::~X11KeyEventTap()
{
    remove();
}

bool X11KeyEventTap::install(Handler handler, const QList<KeyGrab>& grabs)
{
    // A second install() replaces the first, grabs and connection included.
    remove();
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    int event = 0, error = 0;
    int major = 2, minor = 0;
    // Raw events need version 2 of the extension. Nothing has been stored in m_display yet, so
    // closing the local connection is all the cleanup required.
    if (!XQueryExtension(display, "XInputExtension", &m_xiOpcode, &event, &error)
        || XIQueryVersion(display, &major, &minor) != Success || major < 2) {
        XCloseDisplay(display);
        return false;
    }

    X11Session::InputDevices devices = X11Session::inputDevices(display);
    m_masterDevices = std::move(devices.masters);
    m_xtestDevices = std::move(devices.xtestKeyboards);
    X11Session::selectRawEvents(display, {XI_RawKeyPress, XI_RawKeyRelease});

    m_display = display;
    m_handler = std::move(handler);
    m_grabs = grabs;
    m_enabled = true;
    m_heldKeys.clear();
    m_heldModifiers.clear();
    applyGrabs(true);

    X11SyntheticKeys::addListener();
    m_notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(display), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &X11KeyEventTap::readEvents);
    // The requests above waited for replies and may have queued events that the notifier would not
    // announce.
    readEvents();
    return true;
}

void X11KeyEventTap::remove()
{
    if (!m_display)
        return;
    // The notifier goes while its descriptor is still open, and the grabs are released while there
    // is a connection to release them on.
    m_notifier.reset();
    applyGrabs(false);
    X11SyntheticKeys::removeListener();
    XCloseDisplay(m_display);
    m_display = nullptr;
    m_handler = nullptr;
    m_grabs.clear();
    m_takenGrabs.clear();
    m_heldKeys.clear();
    m_heldModifiers.clear();
}

void X11KeyEventTap::setEnabled(bool enabled)
{
    if (!m_display || enabled == m_enabled)
        return;
    m_enabled = enabled;
    applyGrabs(enabled);
    readEvents(); // the grab requests may have queued events without waking the notifier
}

unsigned int X11KeyEventTap::numLockMask() const
{
    unsigned int result = 0;
    const KeyCode numLock = XKeysymToKeycode(m_display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(m_display);
    if (!map)
        return Mod2Mask;
    // Unused slots of the map hold 0, so a keyboard without Num Lock (key code 0) must skip the
    // search or it would match them. A find in row 4 gives 1 << 4, which is Mod2Mask, also the
    // fallback.
    for (int modifier = 0; modifier < 8 && numLock; ++modifier) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            if (map->modifiermap[modifier * map->max_keypermod + k] == numLock)
                result = 1u << modifier;
        }
    }
    XFreeModifiermap(map);
    return result ? result : Mod2Mask;
}

void X11KeyEventTap::applyGrabs(bool grab)
{
    if (!m_display || grab == m_grabbed)
        return;
    const Window root = DefaultRootWindow(m_display);
    const unsigned int numLock = numLockMask();
    // X matches a grab's modifiers exactly, so Caps Lock or Num Lock being on would defeat a
    // single grab. For Control (4), with Caps Lock 2 and Num Lock 16, the masks are 4, 6, 20 and
    // 22.
    const unsigned int lockVariants[] = {0, LockMask, numLock, LockMask | numLock};
    X11ErrorTrap trap(m_display);
    if (grab)
        m_takenGrabs.clear();
    for (const KeyGrab& keyGrab : std::as_const(m_grabs)) {
        const unsigned long keysym = X11KeyMap::keysymForKeyCode(keyGrab.keyCode);
        const KeyCode code = keysym ? XKeysymToKeycode(m_display, keysym) : 0;
        if (!code)
            continue;
        QList<unsigned int> masks;
        if (keyGrab.anyModifiers) {
            masks << AnyModifier;
        } else {
            const unsigned int modifiers = X11KeyMap::x11ModifierMask(keyGrab.modifiers);
            for (unsigned int variant : lockVariants)
                masks << (modifiers | variant);
        }
        if (!grab) {
            for (unsigned int mask : std::as_const(masks))
                XUngrabKey(m_display, code, mask, root);
            continue;
        }
        // A key another program holds (BadAccess) stays with it, under every
        // lock variant: our share of it is given back, so that the key is
        // either ours or not at all.
        const int errorsBefore = trap.errors();
        // The asynchronous modes keep keyboard and pointer events flowing while a grabbed key is
        // down.
        for (unsigned int mask : std::as_const(masks))
            XGrabKey(m_display, code, mask, root, True, GrabModeAsync, GrabModeAsync);
        if (trap.errors() != errorsBefore) {
            // Releasing a variant that was not obtained does nothing, so all of them can be given
            // back without noting which succeeded.
            for (unsigned int mask : std::as_const(masks))
                XUngrabKey(m_display, code, mask, root);
            m_takenGrabs << keyGrab;
        }
    }
    trap.errors();
    m_grabbed = grab;
}

// Built from the set of held keys, so when two held modifiers share a flag, releasing one leaves
// the flag set through the other.
quint64 X11KeyEventTap::currentFlags() const
{
    quint64 flags = 0;
    for (quint16 keyCode : m_heldModifiers) {
        if (const auto modifier = X11KeyMap::modifierKey(keyCode))
            flags |= modifier->flag | modifier->deviceBit;
    }
    return flags;
}

void X11KeyEventTap::readEvents()
{
    if (!m_display)
        return;
    // Handling a key can lead to remove(), which sets m_display to null, so it is tested again on
    // each turn.
    while (m_display && XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != m_xiOpcode)
            continue; // the key events of our own grabs are not needed
        if (!XGetEventData(m_display, cookie))
            continue;
        // The fields are copied out first because the event data must be freed before the handler
        // runs.
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            const int keyCode = raw->detail;
            const quint64 time = raw->time;
            const bool press = cookie->evtype == XI_RawKeyPress;
            const bool fromMaster = m_masterDevices.contains(raw->deviceid);
            // Our own synthetic keys (a paste shortcut, typed text) are no
            // hotkey presses.
            const bool ours
                = !fromMaster && m_xtestDevices.contains(raw->deviceid) && X11SyntheticKeys::takeNote(keyCode, press);
            XFreeEventData(m_display, cookie);
            if (!fromMaster && !ours)
                handleRawKey(keyCode, press, time);
            continue;
        }
        XFreeEventData(m_display, cookie);
    }
}

void X11KeyEventTap::handleRawKey(int x11KeyCode, bool press, quint64 time)
{
    const bool wasHeld = m_heldKeys.contains(x11KeyCode);
    if (press)
        m_heldKeys.insert(x11KeyCode);
    else
        m_heldKeys.remove(x11KeyCode);

    // Group 0 and level 0 name the key by its unshifted symbol in the first layout, so Shift or a
    // layout switch does not turn it into another key between press and release.
    const unsigned long keysym = XkbKeycodeToKeysym(m_display, KeyCode(x11KeyCode), 0, 0);
    const auto keyCode = X11KeyMap::keyCodeForKeysym(keysym);
    if (!keyCode)
        return; // a key no hotkey can name; it changes no modifier either

    KeyTapEvent event;
    event.keyCode = *keyCode;
    event.time = time;
    if (X11KeyMap::modifierKey(*keyCode)) {
        if (press == wasHeld)
            return; // repeat of a held modifier, or release of one never seen down
        if (press)
            m_heldModifiers.insert(*keyCode);
        else
            m_heldModifiers.remove(*keyCode);
        event.type = KeyTapEvent::Type::flagsChanged;
    } else {
        // A release without a press, as of a key already down when the tap was installed, is
        // dropped. Press, press, release gives keyDown, keyDown with autoRepeat, keyUp.
        if (!press && !wasHeld)
            return;
        event.type = press ? KeyTapEvent::Type::keyDown : KeyTapEvent::Type::keyUp;
        event.autoRepeat = press && wasHeld;
    }
    // Taken after the set was updated: the press of a modifier already carries its flag, and its
    // release no longer does.
    event.flags = currentFlags();
    // Held keys are tracked while the tap is disabled as well, so the flags are right once it is
    // enabled again.
    if (m_enabled && m_handler)
        m_handler(event);
}

// Passes on the key and its modifiers only; anyModifiers plays no part in the answer.
std::optional<bool> X11KeyEventTap::probeTaken(const KeyGrab& grab) const
{
    return X11KeyGrabProbe::isTakenByAnotherProgram(grab.keyCode, grab.modifiers);
}
