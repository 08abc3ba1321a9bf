/*
 * Carries a launcher's focus tokens from the environment of a second start to the window that
 * answers it. messagesFromEnvironment() turns them into lines, and accept() parses such lines in
 * the running instance and keeps the tokens in two variables of this file. bringForward() uses up
 * both; finish() uses up only the startup id. X requests are sent only when Qt has an X display.
 */
#include "Platform/Desktop/StartupActivation.h"

#include "Platform/Input/X11Session.h"

#include <QWidget>

// The X11 headers come after Qt's, whose names their macros would break.
#include "Platform/Input/X11ErrorTrap.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace StartupActivation {

namespace {

// Writer and parser share these prefixes. The trailing space belongs to them, so cutting off the
// prefix leaves the bare token.
const QString startupIdPrefix = QStringLiteral("startup-id ");
const QString activationTokenPrefix = QStringLiteral("activation-token ");

// At most one token of each kind is kept, and a newer one takes the place of the older.
std::optional<QString> keptStartupId;
std::optional<QString> keptActivationToken;

// Tokens are short printable ASCII without spaces, quotes or backslashes
// (which the notification's text would have to escape).
bool isWellFormed(const QString& token)
{
    if (token.isEmpty() || token.size() > maxTokenLength)
        return false;
    // The accepted range is 0x21 to 0x7e, which is why the toLatin1() conversions further down
    // lose nothing.
    for (const QChar c : token)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f || c == QLatin1Char('"') || c == QLatin1Char('\\'))
            return false;
    return true;
}

// A startup-notification message to every listener on the root window, in
// the protocol's 20-byte pieces: the first of type _NET_STARTUP_INFO_BEGIN.
void sendStartupMessage(Display* display, Window from, const QByteArray& text)
{
    const Atom begin = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
    const Atom more = XInternAtom(display, "_NET_STARTUP_INFO", False);
    // The closing null byte is sent too, as it marks the end of the message. With a 9-character
    // id, "remove: ID=" and the id make 20 bytes, so the null travels alone in a second event.
    const QByteArray bytes = text + '\0';
    for (qsizetype offset = 0; offset < bytes.size(); offset += 20) {
        // A fresh zeroed event for each piece pads a short last piece with zeros instead of
        // leftovers. The window stays the same throughout, because listeners use it to put the
        // pieces together.
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = from;
        event.xclient.message_type = offset == 0 ? begin : more;
        event.xclient.format = 8;
        const QByteArray piece = bytes.mid(offset, 20);
        std::copy(piece.begin(), piece.end(), event.xclient.data.b);
        XSendEvent(display, DefaultRootWindow(display), False, PropertyChangeMask, &event);
    }
}

// The startup id on the window and an activation request carrying the
// launch's time, which window managers weigh against the user's last input.
void activateUnderStartupId(Display* display, Window window, const QString& id)
{
    X11ErrorTrap trap(display);
    const QByteArray bytes = id.toLatin1();
    XChangeProperty(display, window, XInternAtom(display, "_NET_STARTUP_ID", False),
        XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
        reinterpret_cast<const unsigned char*>(bytes.constData()), int(bytes.size()));
    // Without a timestamp there is nothing for the window manager to weigh, so both the user time
    // and the activation request are left out. The startup id and the closing message are sent
    // regardless.
    if (const auto time = startupTimestamp(id)) {
        // Xlib reads format 32 property data as an array of long, even where long has 64 bits, so
        // the value must be stored in one.
        const long userTime = long(*time);
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32,
            PropModeReplace, reinterpret_cast<const unsigned char*>(&userTime), 1);
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1; // from an application
        event.xclient.data.l[1] = userTime;
        XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
            &event);
    }
    sendStartupMessage(display, window, "remove: ID=" + bytes);
    XFlush(display);
    trap.errors();
}

} // namespace

// Gives zero to two lines, the startup id first. An unset, empty or malformed variable adds none.
QStringList messagesFromEnvironment(const QProcessEnvironment& environment)
{
    QStringList lines;
    const QString startupId = environment.value(QStringLiteral("DESKTOP_STARTUP_ID"));
    if (isWellFormed(startupId))
        lines << startupIdPrefix + startupId;
    const QString token = environment.value(QStringLiteral("XDG_ACTIVATION_TOKEN"));
    if (isWellFormed(token))
        lines << activationTokenPrefix + token;
    return lines;
}

bool accept(const QString& message)
{
    if (message.startsWith(startupIdPrefix)) {
        const QString id = message.mid(startupIdPrefix.size());
        if (!isWellFormed(id))
            return false;
        // The old id has to be ended before it is overwritten, or its launcher would go on
        // waiting. A malformed line returns earlier and leaves the kept id alone.
        finish(); // an earlier launch nobody answered
        keptStartupId = id;
        return true;
    }
    if (message.startsWith(activationTokenPrefix)) {
        const QString token = message.mid(activationTokenPrefix.size());
        if (!isWellFormed(token))
            return false;
        keptActivationToken = token;
        return true;
    }
    return false;
}

void bringForward(QWidget* window)
{
    if (!window)
        return;
    // Qt's Wayland client activates the next window under this token.
    if (keptActivationToken)
        qputenv("XDG_ACTIVATION_TOKEN", keptActivationToken->toLatin1());
    // The variable has to be set before activateWindow() below. Dropping the kept copy stops a
    // later call from setting the same token again.
    keptActivationToken.reset();
    window->raise();
    window->activateWindow();
    if (!keptStartupId)
        return;
    const QString id = *keptStartupId;
    keptStartupId.reset();
    if (Display* display = X11Session::qtDisplay(); display && window->isWindow() && window->isVisible())
        activateUnderStartupId(display, Window(window->winId()), id);
}

void finish()
{
    if (!keptStartupId)
        return;
    const QByteArray id = keptStartupId->toLatin1();
    // Cleared before the display is looked up, so the id is gone even when there is no X display
    // to send the message on.
    keptStartupId.reset();
    Display* display = X11Session::qtDisplay();
    if (!display)
        return;
    X11ErrorTrap trap(display);
    // No window answered the launch, so the root window stands as the sender.
    sendStartupMessage(display, DefaultRootWindow(display), "remove: ID=" + id);
    XFlush(display);
    trap.errors();
}

std::optional<QString> pendingStartupId()
{
    return keptStartupId;
}

std::optional<QString> pendingActivationToken()
{
    return keptActivationToken;
}

std::optional<unsigned long> startupTimestamp(const QString& startupId)
{
    // The last "_TIME" counts, since the text before it is free-form. In "host-12_TIME3456" the
    // digits start five characters after the match and give 3456; "_TIME" followed by nothing or
    // by letters gives no timestamp.
    const qsizetype at = startupId.lastIndexOf(QStringLiteral("_TIME"));
    if (at < 0)
        return std::nullopt;
    bool ok = false;
    const unsigned long time = startupId.mid(at + 5).toULong(&ok);
    return ok ? std::optional<unsigned long>(time) : std::nullopt;
}

} // namespace StartupActivation
