/*
 * Turns key presses from two sources into one handler call with a stored key code and a time. A
 * local monitor is an event filter on the application object and translates Qt's key events; a
 * global one owns an X11 tap whose key codes pass through as they are. The presence of the tap
 * tells the two apart, and the destructor undoes whichever registration was made.
 */
#include "App/KeyDownMonitor.h"

#include "Platform/Input/X11KeyEventTap.h"
#include "Platform/Input/X11KeyMap.h"

#include <QCoreApplication>
#include <QKeyEvent>

#include <X11/keysym.h>

KeyDownMonitor::KeyDownMonitor(Handler handler)
    : m_handler(std::move(handler))
{
}

KeyDownMonitor::~KeyDownMonitor()
{
    if (m_tap)
        m_tap->remove();
    else if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

std::unique_ptr<KeyDownMonitor> KeyDownMonitor::local(Handler handler)
{
    if (!QCoreApplication::instance())
        return nullptr;
    std::unique_ptr<KeyDownMonitor> monitor(new KeyDownMonitor(std::move(handler)));
    QCoreApplication::instance()->installEventFilter(monitor.get());
    return monitor;
}

std::unique_ptr<KeyDownMonitor> KeyDownMonitor::global(Handler handler)
{
    std::unique_ptr<KeyDownMonitor> monitor(new KeyDownMonitor(std::move(handler)));
    monitor->m_tap = std::make_unique<X11KeyEventTap>();
    KeyDownMonitor* self = monitor.get();
    // The tap's callback holds a bare pointer to the monitor, which owns the tap. The handler's
    // result is dropped here, since a listener cannot consume a press.
    const bool installed = monitor->m_tap->install(
        [self](const KeyTapEvent& event) {
            if (event.type == KeyTapEvent::Type::keyDown)
                self->m_handler(event.keyCode, event.time);
        },
        {});
    if (!installed)
        return nullptr;
    return monitor;
}

bool KeyDownMonitor::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    const auto* key = static_cast<const QKeyEvent*>(event);
    // On X11 the native key is the keysym; other platforms give none, and
    // there only the keys named here are known.
    quint32 keysym = key->nativeVirtualKey();
    if (!keysym && key->key() == Qt::Key_Escape)
        keysym = XK_Escape;
    const auto keyCode = X11KeyMap::keyCodeForKeysym(keysym);
    // A press without a stored key code never reaches the handler and travels on as usual.
    if (!keyCode)
        return QObject::eventFilter(watched, event);
    return m_handler(*keyCode, key->timestamp());
}
