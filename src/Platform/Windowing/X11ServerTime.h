#pragma once

#include <QtGlobal>

#include <optional>

// The X server's clock, in milliseconds: the time it stamps input events with
// (QInputEvent::timestamp() on X11, also for an event the server held back
// and delivers later, such as a click the window manager replays after it
// has handled it). Read from the SYNC extension's "SERVERTIME" counter on the
// application's display connection, in a few round trips (errors are caught).
// Nothing on other platforms, without a display or without the counter. Main
// thread only.
namespace X11ServerTime {

std::optional<quint32> now();

// Whether an input event stamped stamp was made at time or before it. The
// clock is 32 bits wide and wraps (after 49.7 days): stamps within half of
// its range are compared.
bool isAtOrBefore(quint64 stamp, quint32 time);

} // namespace X11ServerTime
