#pragma once

#include <QList>
#include <QtGlobal>

#include <functional>
#include <optional>

// One keyboard event of the whole session, in the stored key codes and flag
// bits of hotkeys. Modifier keys on their own give flagsChanged events.
struct KeyTapEvent
{
    enum class Type { keyDown, keyUp, flagsChanged };
    Type type = Type::keyDown;
    quint16 keyCode = 0;
    quint64 flags = 0; // modifier flags held after this event, with the side bits
    bool autoRepeat = false;
    // The window system's time of the event (on X11 the server's milliseconds),
    // 0 when the platform gives none. A press seen on two roads has one time.
    quint64 time = 0;
};

// A key that is taken from the focused application while the tap is enabled.
struct KeyGrab
{
    quint16 keyCode = 0;
    quint64 modifiers = 0;
    bool anyModifiers = false; // swallowed whatever modifiers are held
};

// Session-wide keyboard listener used by the hotkey service.
class KeyEventTap
{
public:
    using Handler = std::function<void(const KeyTapEvent&)>;

    virtual ~KeyEventTap() = default;

    // Starts listening; false when the listener cannot be installed. A grab
    // that another program already holds is not taken (see takenGrabs()).
    virtual bool install(Handler handler, const QList<KeyGrab>& grabs) = 0;
    virtual void remove() = 0;
    // A disabled tap delivers no events and swallows no keys.
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isInstalled() const = 0;
    // The grabs of the last install() or enable that another program held, so
    // their keys still reach the focused application.
    virtual QList<KeyGrab> takenGrabs() const = 0;
    // Whether another program holds grab's combination now, asked while the
    // tap holds nothing itself; nullopt when it cannot be told.
    virtual std::optional<bool> probeTaken(const KeyGrab& grab) const
    {
        Q_UNUSED(grab);
        return std::nullopt;
    }
};
