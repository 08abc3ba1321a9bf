/*
 * Supplies the design system's colours as pairs of a light and a dark value; choosing between the
 * two is left to the caller. Some pairs are constants, while others read ThemeManager::palette()
 * at every call, so a stored pair does not follow a later change of palette. Hover, active, subtle
 * and similar variants are made by scaling alpha with opacity(). Text on fills and the focus
 * indicator are instead chosen by measuring contrast.
 */
#include "UI/DesignSystem/Tokens/DSColor.h"

#include "UI/Theme/ThemeManager.h"

#include <cmath>

namespace {

constexpr qreal hoverFactor = 0.85;
constexpr qreal activeFactor = 0.7;
constexpr qreal subtleFactor = 0.08;

QColor rgb(float r, float g, float b, float a = 1.0f)
{
    return QColor::fromRgbF(r, g, b, a);
}

QColor white(float w, float a = 1.0f)
{
    return QColor::fromRgbF(w, w, w, a);
}

AdaptiveColor pair(QColor light, QColor dark)
{
    return AdaptiveColor {std::move(light), std::move(dark)};
}

} // namespace

namespace DSColor {

// Scales the alpha a colour already has rather than replacing it: black at 0.1 with a factor of
// 0.5 ends at 0.05. The product must stay within 0 to 1, the range QColor accepts.
AdaptiveColor opacity(const AdaptiveColor& color, qreal factor)
{
    auto fade = [factor](QColor c) {
        c.setAlphaF(float(c.alphaF() * factor));
        return c;
    };
    return pair(fade(color.light), fade(color.dark));
}

AdaptiveColor fixed(const QColor& color)
{
    return pair(color, color);
}

// The WCAG contrast ratio: channels are made linear, then weighted into a luminance. The order of
// the arguments does not matter, and results run from 1 for equal colours to 21 for black on white
// (1.05 / 0.05). Alpha is ignored, so a translucent colour is measured as if it were opaque.
double contrastRatio(const QColor& a, const QColor& b)
{
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

AdaptiveColor textOnFill(const AdaptiveColor& fill)
{
    // 3:1 is the floor for bold control text; white passes it on every
    // accent and error fill of the light appearance.
    const QColor dark = ThemeManager::palette().surface.dark;
    // A fill of luminance 0.25 gives white 1.05 / 0.30 = 3.5, so white stays; one of 0.5 gives
    // 1.05 / 0.55, about 1.9, so the theme's dark surface colour is used, without a contrast check
    // of its own. Each side of the pair is decided separately.
    const auto pick = [&](const QColor& background) {
        return contrastRatio(Qt::white, background) >= 3.0 ? QColor(Qt::white) : dark;
    };
    return {pick(fill.light), pick(fill.dark)};
}

// The desktop's standard colours, drawn the same way on every Linux desktop:
// label levels are black or white at falling opacity, as the usual toolkits do.
AdaptiveColor textPrimary()
{
    // Can be built once and kept because it does not depend on the theme; a colour read from the
    // palette must not be cached like this.
    static const AdaptiveColor color = pair(white(0, 0.85f), white(1, 0.85f));
    return color;
}

// Secondary text is still text to read: it stands out at least 4.5:1 from
// every surface and theme fill it is set on, the palest (a theme's tinted
// surface) included; at half opacity black would not on light fills.
AdaptiveColor textSecondary()
{
    static const AdaptiveColor color = pair(white(0, 0.6f), white(1, 0.55f));
    return color;
}

AdaptiveColor textTertiary()
{
    return pair(white(0, 0.26f), white(1, 0.25f));
}
AdaptiveColor textDisabled()
{
    return pair(white(0, 0.1f), white(1, 0.1f));
}

AdaptiveColor foreground()
{
    return ThemeManager::palette().foreground;
}
AdaptiveColor themeCream()
{
    return ThemeManager::palette().cream;
}
AdaptiveColor themeSurface()
{
    return ThemeManager::palette().surface;
}

// Constant under every theme, unlike themeSurface() and surfaceSubtle(), which return the
// palette's surface.
AdaptiveColor surface()
{
    return pair(white(1), rgb(0.118f, 0.118f, 0.118f));
}
AdaptiveColor surfaceElevated()
{
    return pair(white(1), white(0.18f));
}
AdaptiveColor surfaceSubtle()
{
    return ThemeManager::palette().surface;
}
AdaptiveColor surfaceInset()
{
    return pair(rgb(0.94f, 0.93f, 0.92f), white(0.14f));
}
AdaptiveColor canvas()
{
    return pair(rgb(0.925f, 0.925f, 0.925f), rgb(0.196f, 0.196f, 0.196f));
}
AdaptiveColor border()
{
    return pair(white(0, 0.1f), white(1, 0.1f));
}
AdaptiveColor borderStrong()
{
    return pair(white(0.82f), white(0.40f));
}
AdaptiveColor divider()
{
    return opacity(border(), 0.5);
}

namespace Accent {
// Comes from the palette's member called dark, itself a light and dark pair; the member called
// accent feeds Brand::base() instead.
AdaptiveColor base()
{
    return ThemeManager::palette().dark;
}
AdaptiveColor text()
{
    return base();
}
// Lowers alpha instead of choosing another colour, so whatever is painted beneath shows through
// and affects the result.
AdaptiveColor hover()
{
    return opacity(base(), hoverFactor);
}
AdaptiveColor active()
{
    return opacity(base(), activeFactor);
}
AdaptiveColor subtle()
{
    return opacity(base(), subtleFactor);
}
} // namespace Accent

AdaptiveColor focusIndicator()
{
    const AdaptiveColor accent = Accent::base();
    const AdaptiveColor canvasColor = canvas();
    const AdaptiveColor surfaceColor = surface();
    // Moves the colour in tenths towards black or white until it reaches 3:1 against both
    // backgrounds; one that already does keeps its colour. Alpha is made full first because
    // contrastRatio() ignores it. Each step is measured from start, so steps are even: a channel
    // of 0.8 going to black is 0.56 at step 3. Step 10 lands on the end colour itself, which ends
    // the search.
    const auto readable = [](QColor color, const QColor& back1, const QColor& back2, const QColor& towards) {
        color.setAlpha(255);
        const QColor start = color;
        for (int step = 1; step <= 10; ++step) {
            if (contrastRatio(color, back1) >= 3.0 && contrastRatio(color, back2) >= 3.0)
                break;
            const qreal t = step / 10.0;
            color = QColor::fromRgbF(float(start.redF() + (towards.redF() - start.redF()) * t),
                float(start.greenF() + (towards.greenF() - start.greenF()) * t),
                float(start.blueF() + (towards.blueF() - start.blueF()) * t));
        }
        return color;
    };
    // Light backgrounds need a darker ring and dark ones a lighter ring, hence the opposite
    // directions.
    return pair(readable(accent.light, canvasColor.light, surfaceColor.light, Qt::black),
        readable(accent.dark, canvasColor.dark, surfaceColor.dark, Qt::white));
}

namespace Brand {
AdaptiveColor base()
{
    return ThemeManager::palette().accent;
}
AdaptiveColor text()
{
    return base();
}
AdaptiveColor hover()
{
    return opacity(base(), hoverFactor);
}
AdaptiveColor active()
{
    return opacity(base(), activeFactor);
}
AdaptiveColor subtle()
{
    return opacity(base(), subtleFactor);
}
} // namespace Brand

namespace Semantic {
AdaptiveColor success()
{
    return pair(rgb(0.13f, 0.77f, 0.37f), rgb(0.45f, 0.75f, 0.40f));
}
AdaptiveColor successSubtle()
{
    return pair(rgb(0.94f, 0.99f, 0.95f), rgb(0.13f, 0.25f, 0.15f));
}
AdaptiveColor warning()
{
    return pair(rgb(0.96f, 0.62f, 0.04f), rgb(1.00f, 0.75f, 0.20f));
}
AdaptiveColor warningSubtle()
{
    return pair(rgb(1.00f, 0.98f, 0.92f), rgb(0.28f, 0.22f, 0.10f));
}
AdaptiveColor error()
{
    return pair(rgb(0.94f, 0.27f, 0.27f), rgb(0.90f, 0.40f, 0.35f));
}
AdaptiveColor errorSubtle()
{
    return pair(rgb(1.00f, 0.95f, 0.95f), rgb(0.28f, 0.14f, 0.14f));
}
// Follows the theme through the accent, whereas success, warning and error are constants.
AdaptiveColor info()
{
    return Accent::base();
}
AdaptiveColor infoSubtle()
{
    return Accent::subtle();
}
} // namespace Semantic

namespace Recording {
AdaptiveColor idle()
{
    return Semantic::success();
}
AdaptiveColor active()
{
    return Semantic::error();
}
AdaptiveColor activeGlow()
{
    return opacity(Semantic::error(), 0.25);
}
AdaptiveColor processing()
{
    return Brand::base();
}
} // namespace Recording

// Only a translucent window has something behind it to blend with; there the surface's alpha drops
// from 1 to 0.82. Otherwise the surface stays opaque.
AdaptiveColor ultraThinMaterial(bool translucentWindow)
{
    return translucentWindow ? opacity(surface(), 0.82) : surface();
}

} // namespace DSColor
