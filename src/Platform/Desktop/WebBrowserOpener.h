#pragma once

#include <QCoro/QCoroTask>
#include <QUrl>

#include <chrono>

// Opens an address through the desktop's opener, xdg-open: a web page in the
// browser, a "mailto:" address in the e-mail program. It tells its caller what
// became of it and logs nothing itself (an address may carry secrets or the
// text of a message). The opener is run as a child of ours, so that its exit
// status is seen: it fails on a desktop with nothing set up for the address,
// and it is missing altogether on some. Its output, which may repeat the
// address, goes nowhere. Main thread only.
namespace WebBrowserOpener {

enum class Verdict {
    // The opener exited successfully.
    opened,
    // It could not be started, or it exited with a failure; also for an
    // address of another scheme, for which nothing is run.
    failed,
    // It was still running after `verdictWait`: some run the browser in the
    // foreground, some hang. Whether anything opened is unknown; the opener
    // is left running.
    undecided,
};

inline constexpr std::chrono::seconds verdictWait {5};

// The schemes handed to the opener: http, https and mailto.
bool opens(const QUrl& url);

QCoro::Task<Verdict> open(QUrl url);

} // namespace WebBrowserOpener
