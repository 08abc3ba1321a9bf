#pragma once

class QWidget;

// Sizes a window with a layout to what it holds: its width at least
// minimumWidth, wider where a line that does not wrap (a title, a button row)
// needs it, and its height that of its content at that width. Qt's own first
// size measures wrapping text at the layout's preferred width, which can be
// wider than the window may be: the height then falls short and the layout
// squeezes the buttons. Call it once the content is built, and again after a
// part of it appeared or went.
void dsFitWindow(QWidget* window, int minimumWidth);
