#pragma once

class QScrollArea;

// Keeps the place of a scroll area whose content is built anew (or which is
// itself replaced by a new area), beside DSFocusKeeper, which keeps the keys.
//
// Made before the rebuild, it notes how far the area was scrolled. restore()
// after the rebuild lays the new content out at once (the layouts would do it
// on the next turn of the event loop, after a frame shown at the top) and
// scrolls it as far as before, or as far as it now goes. showFocus(), once the
// focus was given, brings the control that has the window's focus, when it is
// inside the area, into view with its focus ring, moving as little as it can.
// Main thread only.
class DSScrollPlace {
public:
    // area: the area before the rebuild (none: the place is the top).
    explicit DSScrollPlace(const QScrollArea* area);

    void restore(QScrollArea* area) const;
    static void showFocus(QScrollArea* area);

private:
    int m_value = 0;
};
