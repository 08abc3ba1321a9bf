#pragma once

#include "UI/Theme/AppTheme.h"

// The colour vocabulary of the design system. Every token is an AdaptiveColor:
// a light and a dark member, chosen where the colour is drawn (resolved()), so
// a switch of appearance needs no new read. Theme-bound tokens read the
// selected theme's palette on every call, so a theme change shows at the next
// repaint. Nothing here keeps state.
namespace DSColor {

// The token's colour with its opacity multiplied by factor, on both members.
AdaptiveColor opacity(const AdaptiveColor& color, qreal factor);
// One colour for both appearances.
AdaptiveColor fixed(const QColor& color);
// The opacity a disabled button is drawn at, its label and fill alike: the
// desktop's own buttons fade the same way when they take no clicks.
inline constexpr qreal disabledOpacity = 0.5;
// The contrast ratio of two opaque colours (1 to 21, by relative luminance).
double contrastRatio(const QColor& a, const QColor& b);
// Text drawn on a solid fill: white, unless the fill is so light in an
// appearance (a theme's pale accent in dark mode) that white cannot be read
// on it; then the theme's darkest surface.
AdaptiveColor textOnFill(const AdaptiveColor& fill);

// Label colours of the desktop, first to fourth level.
AdaptiveColor textPrimary();
AdaptiveColor textSecondary();
AdaptiveColor textTertiary();
AdaptiveColor textDisabled();

AdaptiveColor foreground();
AdaptiveColor themeCream();
AdaptiveColor themeSurface();

AdaptiveColor surface();
AdaptiveColor surfaceElevated();
AdaptiveColor surfaceSubtle();
AdaptiveColor surfaceInset();
AdaptiveColor canvas();
AdaptiveColor border();
AdaptiveColor borderStrong();
AdaptiveColor divider();

// Built on the palette field "dark".
namespace Accent {
AdaptiveColor base();
AdaptiveColor text();
AdaptiveColor hover();
AdaptiveColor active();
AdaptiveColor subtle();
} // namespace Accent

// The keyboard focus indicator: the accent, darkened in the light appearance
// and lightened in the dark one as far as needed to stand out 3:1 from the
// window background and the card surface (a theme's pale or deep accent would
// not).
AdaptiveColor focusIndicator();

// Built on the palette field "accent".
namespace Brand {
AdaptiveColor base();
AdaptiveColor text();
AdaptiveColor hover();
AdaptiveColor active();
AdaptiveColor subtle();
} // namespace Brand

namespace Semantic {
AdaptiveColor success();
AdaptiveColor successSubtle();
AdaptiveColor warning();
AdaptiveColor warningSubtle();
AdaptiveColor error();
AdaptiveColor errorSubtle();
AdaptiveColor info();
AdaptiveColor infoSubtle();
} // namespace Semantic

// Colours of the recording indicator.
namespace Recording {
AdaptiveColor idle();
AdaptiveColor active();
AdaptiveColor activeGlow();
AdaptiveColor processing();
} // namespace Recording

// The translucent backdrop of floating surfaces (pill, toast). Without a
// compositor behind the window there is nothing to see through, so it is the
// opaque surface colour.
AdaptiveColor ultraThinMaterial(bool translucentWindow);

} // namespace DSColor
