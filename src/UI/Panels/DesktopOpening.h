#pragma once

#include "Platform/Desktop/WebBrowserOpener.h"

#include <QString>
#include <QUrl>

#include <functional>

class QWidget;

// How the windows open an address outside the program: through the
// desktop's opener (WebBrowserOpener). When it failed, or gave no answer in
// time, a notice by the control that asked says so and offers what the user
// needs to go on by hand (AddressNotice): at once while the program is
// active, else once the user is back in it; one notice per address. Nothing
// of the address or the text is logged or printed.
namespace DesktopOpening {

using Done = std::function<void(WebBrowserOpener::Verdict)>;

// Opens a web page; unless it surely opened, the notice by anchor offers the
// address to copy. done, when given, is told the verdict (while anchor lives).
void openPage(const QUrl& page, QWidget* anchor, Done done = {});

// Opens a new e-mail to the recipient of a "mailto:" address; unless it surely
// opened, the notice by anchor offers the recipient's address to copy.
void writeTo(const QUrl& mailto, QWidget* anchor);

// Opens an e-mail in the e-mail program (a "mailto:" address); unless it
// surely opened, the notice by anchor offers text, the message, to copy.
void sendMail(const QUrl& mailto, const QString& text, QWidget* anchor);

} // namespace DesktopOpening
