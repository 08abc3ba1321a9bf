#pragma once

#include "Platform/Appearance/Appearance.h"

#include <QPalette>

// What Qt draws by itself (message boxes, menus, calendars, plain line edits,
// scroll areas) takes its colours from the application palette. These give
// that palette the design system's colours, so it follows the appearance and
// the selected theme like the components do.
namespace DSApplicationStyle {

// The design system's colours as a palette for an appearance: the canvas as
// window, the surface as field fill, the primary label colour for text, the
// accent for selections; disabled text in the tertiary label colour.
QPalette palette(AppearanceName appearance);

// Gives the application the Fusion style and palette(current appearance),
// now and whenever the appearance or the selected theme changes, and starts
// the keyboard focus indicator (DSKeyboardFocus). Calling it again does
// nothing more.
void install();

} // namespace DSApplicationStyle
