/*
 * Supplies the shadow and motion values that widgets read, and turns a motion spec into a Qt
 * easing curve. Fixed black shadows and all the motion specs are built once in function-local
 * statics and returned by reference. The focus ring is returned by value instead, since its colour
 * depends on the selected theme.
 */
#include "UI/DesignSystem/Tokens/DSMetrics.h"

#include "UI/DesignSystem/Tokens/DSColor.h"

namespace {

// The shadow is black in both appearances and has no sideways offset; only strength, blur and
// vertical offset vary.
DSShadowStyle blackShadow(qreal opacity, qreal radius, qreal y)
{
    return DSShadowStyle {DSColor::fixed(QColor::fromRgbF(0, 0, 0, float(opacity))), radius, 0, y};
}

} // namespace

QEasingCurve DSAnimationSpec::easing() const
{
    switch (kind) {
    case Kind::easeOut: return QEasingCurve(QEasingCurve::OutCubic);
    case Kind::easeInOut: return QEasingCurve(QEasingCurve::InOutCubic);
    case Kind::linear: return QEasingCurve(QEasingCurve::Linear);
    case Kind::spring:
        // OutBack runs past its end value and comes back; less damping gives more overshoot. A
        // damping of 0.7 gives 1.70158 * 0.3, about 0.51, against Qt's default of 1.70158. At 0.75
        // and above, as with 0.8 or 0.85, OutQuart settles without passing the end.
        if (dampingFraction < 0.75) {
            QEasingCurve curve(QEasingCurve::OutBack);
            curve.setOvershoot(float(1.70158 * (1.0 - dampingFraction)));
            return curve;
        }
        return QEasingCurve(QEasingCurve::OutQuart);
    }
    return QEasingCurve(QEasingCurve::Linear);
}

// Caching is possible because these colours do not depend on the theme.
#define DS_SHADOW(name, opacity, radius, y)                                                                            \
    const DSShadowStyle& name()                                                                                        \
    {                                                                                                                  \
        static const DSShadowStyle style = blackShadow(opacity, radius, y);                                            \
        return style;                                                                                                  \
    }

namespace DSShadow {
DS_SHADOW(sm, 0.06, 4, 2)
DS_SHADOW(md, 0.10, 12, 6)
DS_SHADOW(lg, 0.14, 24, 10)
DS_SHADOW(xl, 0.20, 32, 12)
DS_SHADOW(card, 0.07, 8, 3)
DS_SHADOW(cardHover, 0.14, 20, 8)
DS_SHADOW(elevated, 0.18, 28, 12)
DS_SHADOW(actionBar, 0.10, 14, -4)
DS_SHADOW(pill, 0.28, 20, 8)

DSShadowStyle focusRing()
{
    // A static here would freeze the accent of whichever theme was selected at the first read.
    return DSShadowStyle {DSColor::opacity(DSColor::Accent::base(), 0.35), 6, 0, 0};
}
} // namespace DSShadow

// The commas inside a spec such as curve(K::easeOut, 0.15) are within parentheses, so the macro
// receives the whole call as one argument.
#define DS_ANIMATION(name, spec)                                                                                       \
    const DSAnimationSpec& name()                                                                                      \
    {                                                                                                                  \
        static const DSAnimationSpec value = spec;                                                                     \
        return value;                                                                                                  \
    }

namespace DSAnimation {
using K = DSAnimationSpec::Kind;
DS_ANIMATION(fast, DSAnimationSpec::curve(K::easeOut, 0.15))
DS_ANIMATION(normal, DSAnimationSpec::curve(K::easeInOut, 0.2))
DS_ANIMATION(slow, DSAnimationSpec::curve(K::easeInOut, 0.35))
DS_ANIMATION(spring, DSAnimationSpec::spring(0.35, 0.7))
DS_ANIMATION(springSnappy, DSAnimationSpec::spring(0.25, 0.8))
DS_ANIMATION(springGentle, DSAnimationSpec::spring(0.5, 0.85))
DS_ANIMATION(springEntrance, DSAnimationSpec::spring(0.5, 0.8))
} // namespace DSAnimation
