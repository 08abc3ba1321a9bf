#pragma once

#include <QCoro/QCoroTask>
#include <QUrl>

#include <chrono>

// Opens a web address in the desktop's browser through its opener, xdg-open,
// and tells whether that worked. The opener is run as a child of ours, so that
// its exit status is seen: it fails on a desktop with no browser set up, and
// it is missing altogether on some. Its output (which may repeat the address
// with its query) goes nowhere. An opener that has not exited within
// `verdictWait` is taken to have opened the page (some run the browser in the
// foreground); it is left running. Main thread only.
namespace WebBrowserOpener {

inline constexpr std::chrono::seconds verdictWait {5};

// False for any address that is not http(s), without running anything.
QCoro::Task<bool> open(QUrl url);

} // namespace WebBrowserOpener
