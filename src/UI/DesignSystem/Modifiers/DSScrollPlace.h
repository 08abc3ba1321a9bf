#pragma once

class QScrollArea;

// Keeps the place of a scroll area whose content is built anew (or which is
// itself replaced by a new area), beside DSFocusKeeper, which keeps the keys.
//
// Made before the rebuild (and before the focus keeper, which moves the
// focus aside), it notes how far the area was scrolled and whether the
// control with the window's focus was inside it, in view. restore() after the
// rebuild lays the new content out at once (the layouts would do it on the
// next turn of the event loop, after a frame shown at the top) and scrolls it
// as far as before, or as far as it now goes. showFocus(), once the focus was
// given, brings the control that has it into view with its focus ring, moving
// as little as it can, when the keys were in view before: keys the user had
// scrolled away from do not pull the list back. Main thread only.
class DSScrollPlace {
public:
    // area: the area before the rebuild (none: the place is the top).
    explicit DSScrollPlace(const QScrollArea* area);

    void restore(QScrollArea* area) const;
    void showFocus(QScrollArea* area) const;

private:
    int m_value = 0;
    bool m_focusInView = false;
};
