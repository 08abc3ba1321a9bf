#pragma once

// The key events this process sends through XTest, so that the session-wide
// key listener can tell them from the user's: XTest events of every client
// arrive from the same virtual device. The sender notes each event before it
// sends it; the listener takes the note back when the event arrives. Notes are
// kept only while a listener is installed. Main thread only.
namespace X11SyntheticKeys {

void noteSent(int x11KeyCode, bool press);
// True, and the note is dropped, when this event is one we sent.
bool takeNote(int x11KeyCode, bool press);

void addListener();
void removeListener();

} // namespace X11SyntheticKeys
