#pragma once

#include "UI/Theme/AppTheme.h"

#include <QEasingCurve>

// Distances, radii, icon sizes (points), shadows and motion of the design system.

namespace DSSpacing {
inline constexpr qreal xxxs = 2;
inline constexpr qreal xxs = 4;
inline constexpr qreal xs = 6;
inline constexpr qreal sm = 8;
inline constexpr qreal md = 12;
inline constexpr qreal lg = 16;
inline constexpr qreal xl = 20;
inline constexpr qreal xxl = 24;
inline constexpr qreal xxxl = 32;
inline constexpr qreal huge = 40;
inline constexpr qreal massive = 56;

inline constexpr qreal pagePadding = 28;
inline constexpr qreal cardPadding = 16;
inline constexpr qreal titleSubtitle = 6;
inline constexpr qreal sectionHeaderToContent = 12;
inline constexpr qreal betweenSections = 20;
inline constexpr qreal sectionItemGap = 12;
inline constexpr qreal dividerPadding = 20;
inline constexpr qreal badgeGap = 8;
inline constexpr qreal tagGap = 6;
inline constexpr qreal actionBarGap = 8;
inline constexpr qreal lineSpacing = 5;
inline constexpr qreal transcriptionLineSpacing = 8;
inline constexpr qreal cardLineSpacing = 6;
inline constexpr qreal sidebarHorizontalPadding = 12;
inline constexpr qreal sidebarItemVerticalPadding = 8;
inline constexpr qreal sidebarItemSpacing = 2;
} // namespace DSSpacing

namespace DSRadius {
inline constexpr qreal xs = 4;
inline constexpr qreal sm = 8;
inline constexpr qreal md = 12;
inline constexpr qreal lg = 14;
inline constexpr qreal xl = 16;
inline constexpr qreal xxl = 20;
// Clamped to half the short side where it is drawn: a capsule.
inline constexpr qreal full = 9999;
} // namespace DSRadius

namespace DSIconSize {
inline constexpr qreal xs = 12;
inline constexpr qreal sm = 14;
inline constexpr qreal md = 16;
inline constexpr qreal lg = 20;
inline constexpr qreal xl = 24;
} // namespace DSIconSize

// A drop shadow: colour, blur radius and offset in points (positive y falls down).
struct DSShadowStyle {
    AdaptiveColor color;
    qreal radius = 0;
    qreal x = 0;
    qreal y = 0;
};

namespace DSShadow {
const DSShadowStyle& sm();
const DSShadowStyle& md();
const DSShadowStyle& lg();
const DSShadowStyle& xl();
const DSShadowStyle& card();
const DSShadowStyle& cardHover();
const DSShadowStyle& elevated();
const DSShadowStyle& actionBar();
const DSShadowStyle& pill();
// Follows the selected theme: computed on every read.
DSShadowStyle focusRing();
} // namespace DSShadow

// The keyboard focus indicator (DSKeyboardFocus): a stroke of width points in
// DSColor::focusIndicator(), gap points outside the control's shape, its
// corners rounded by the shape's radius plus the gap.
namespace DSFocusIndicator {
inline constexpr qreal width = 2;
inline constexpr qreal gap = 2;
// Room the indicator needs around a control's shape.
inline constexpr qreal outset = width + gap;
} // namespace DSFocusIndicator

// A timing: an easing curve over a duration, or a spring given by its
// response and damping fraction. Springs are played as a curve of their
// response's length: an overshooting one when under-damped past 0.75.
struct DSAnimationSpec {
    enum class Kind { easeOut, easeInOut, linear, spring };
    Kind kind = Kind::easeInOut;
    qreal duration = 0; // seconds (the response for a spring)
    qreal dampingFraction = 1;
    qreal blendDuration = 0;

    static DSAnimationSpec curve(Kind kind, qreal seconds) { return {kind, seconds, 1, 0}; }
    static DSAnimationSpec spring(qreal response, qreal damping, qreal blend = 0)
    {
        return {Kind::spring, response, damping, blend};
    }
    int milliseconds() const { return qRound(duration * 1000); }
    QEasingCurve easing() const;
};

namespace DSAnimation {
const DSAnimationSpec& fast();
const DSAnimationSpec& normal();
const DSAnimationSpec& slow();
const DSAnimationSpec& spring();
const DSAnimationSpec& springSnappy();
const DSAnimationSpec& springGentle();
const DSAnimationSpec& springEntrance();
inline constexpr qreal hoverScale = 1.015;
inline constexpr qreal pressScale = 0.97;
} // namespace DSAnimation
