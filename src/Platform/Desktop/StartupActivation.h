#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

// The token with which a launcher lets the program it starts take the focus:
// DESKTOP_STARTUP_ID on X11 (startup notification, carrying the launch's
// timestamp as "_TIME<n>") and XDG_ACTIVATION_TOKEN on Wayland. A second start
// hands its token to the running instance as a line before its request
// ("startup-id <id>", "activation-token <token>"); the running instance keeps
// it for the window it brings forward, which then counts as the answer to the
// user's launch instead of a window stealing the focus. Main thread only.
namespace StartupActivation {

static constexpr qsizetype maxTokenLength = 256;

// The token lines for the running instance, from a second start's environment.
QStringList messagesFromEnvironment(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

// Takes a forwarded token line for the next bringForward(); false (and
// nothing kept) for any other line or a malformed token.
bool accept(const QString& message);

// Raises and activates window, under the kept token (then spent). The
// launcher's startup notification ends either way.
void bringForward(QWidget* window);

// Ends a kept startup notification that no window answered (a link opened
// without bringing a window forward), so the launcher stops waiting.
void finish();

// What is kept for the next window; for tests.
std::optional<QString> pendingStartupId();
std::optional<QString> pendingActivationToken();

// The launch's timestamp in a startup id ("…_TIME<n>"), if it carries one.
std::optional<unsigned long> startupTimestamp(const QString& startupId);

} // namespace StartupActivation
