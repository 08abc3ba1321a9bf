/*
 * Draws and measures the brand-styled text buttons. brandButtonLook() maps style, enabled and
 * pressed to colours, paddings and an animation, and the button asks it again for each size hint
 * and each paint, so no colours are stored in the widget. Size hint and painting share one label
 * font, which keeps the text fitting the button.
 */
#include "UI/DesignSystem/Components/BrandButton.h"

#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Theme/ThemeManager.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace {

// Shared by the focus shape, the fill and the border, so that the three outlines coincide.
constexpr qreal brandRadius = 8;

AdaptiveColor gray(qreal opacity)
{
    return DSColor::fixed(QColor::fromRgbF(0.5f, 0.5f, 0.5f, float(opacity)));
}

// The label of a disabled gold, secondary or ghost button: secondary text
// faded as a disabled control fades. Secondary text itself is strong enough
// to read at 4.5:1; at full strength it would stand out as much as the
// enabled label it replaces.
AdaptiveColor disabledLabel()
{
    return DSColor::opacity(DSColor::textSecondary(), DSColor::disabledOpacity);
}

} // namespace

namespace MurmeloFont {
const QFont& buttonLabel()
{
    // Built on the first call and not at program start, since a QFont needs the QGuiApplication to
    // exist.
    static const QFont font = DSFont::inter(14, DSFont::Weight::semibold);
    return font;
}
} // namespace MurmeloFont

namespace MurmeloAnimation {
const DSAnimationSpec& snappy()
{
    // Static because looks carry the address of this object in pressAnimation; a local one would
    // leave them dangling.
    static const DSAnimationSpec spec = DSAnimationSpec::spring(0.25, 0.82);
    return spec;
}

const DSAnimationSpec& quick()
{
    static const DSAnimationSpec spec = DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.15);
    return spec;
}
} // namespace MurmeloAnimation

BrandButtonLook brandButtonLook(BrandButtonStyle style, bool enabled, bool pressed)
{
    const ThemePalette palette = ThemeManager::palette();
    const AdaptiveColor clear = DSColor::fixed(Qt::transparent);
    BrandButtonLook look;
    // The same factor as BrandButton::pressedScale(); change the two together.
    look.scale = pressed ? 0.975 : 1.0;
    look.verticalPadding = 9;
    look.horizontalPadding = 20;
    look.pressAnimation = &MurmeloAnimation::snappy();
    switch (style) {
    case BrandButtonStyle::primary:
        look.fill = enabled ? palette.dark : gray(0.4);
        // Derived from the fill, so it must follow the line above; the label then suits the
        // disabled grey as well as the theme's dark colour.
        look.label = DSColor::textOnFill(look.fill);
        look.opacity = pressed ? 0.85 : 1.0;
        break;
    case BrandButtonStyle::gold:
        look.label = enabled ? palette.accent : disabledLabel();
        look.fill = enabled ? DSColor::opacity(palette.accent, 0.12) : gray(0.08);
        look.border = enabled ? DSColor::opacity(palette.accent, 0.25) : clear;
        break;
    case BrandButtonStyle::secondary:
        look.label = enabled ? palette.foreground : disabledLabel();
        // Fill and border are the same whether enabled or not; only the label shows that a
        // secondary button is disabled.
        look.fill = DSColor::opacity(palette.surface, 0.8);
        look.border = DSColor::opacity(palette.primary, 0.15);
        look.horizontalPadding = 16;
        break;
    case BrandButtonStyle::ghost:
        look.label = enabled ? palette.primary : disabledLabel();
        // Ghost is the one style whose fill depends on being pressed; unpressed, it draws a
        // transparent one.
        look.fill = pressed ? DSColor::opacity(palette.primary, 0.06) : clear;
        look.horizontalPadding = 12;
        look.verticalPadding = 7;
        look.pressAnimation = &MurmeloAnimation::quick();
        break;
    }
    return look;
}

BrandButton::BrandButton(const QString& title, BrandButtonStyle style, QWidget* parent)
    : DSButtonBase(parent)
    , m_style(style)
{
    setText(title);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    DSKeyboardFocus::setShape(this, brandRadius);
    // The pressed fill of the ghost style and the enabled look are drawn anew.
    connect(this, &QAbstractButton::pressed, this, qOverload<>(&QWidget::update));
    connect(this, &QAbstractButton::released, this, qOverload<>(&QWidget::update));
}

QSize BrandButton::sizeHint() const
{
    const BrandButtonLook look = currentLook();
    const QFontMetricsF metrics(MurmeloFont::buttonLabel());
    // Text 61.3 wide and 17 high gives a primary button 62 + 40 = 102 by 17 + 18 = 35, and a ghost
    // button 62 + 24 = 86 by 17 + 14 = 31.
    return QSize(qCeil(std::ceil(metrics.horizontalAdvance(text())) + 2 * look.horizontalPadding),
        qCeil(std::ceil(metrics.height()) + 2 * look.verticalPadding));
}

const DSAnimationSpec& BrandButton::pressAnimation() const
{
    // Enabled and pressed are fixed here because the animation depends on the style alone. The
    // look is a temporary, but its pointer leads to a static spec, so the returned reference stays
    // valid.
    return *brandButtonLook(m_style, true, false).pressAnimation;
}

void BrandButton::paintButton(QPainter& painter, const QRectF& shape)
{
    const BrandButtonLook look = currentLook();
    // Applies to everything painted below, so a pressed primary button fades its fill and label
    // together to 0.85.
    painter.setOpacity(look.opacity);
    DSPaint::fill(painter, DSPaint::roundedRect(shape, brandRadius), look.fill.resolved());
    if (look.border)
        DSPaint::strokeInside(painter, shape, brandRadius, look.border->resolved(), 1);
    painter.setFont(MurmeloFont::buttonLabel());
    painter.setPen(look.label.resolved());
    painter.drawText(shape, Qt::AlignCenter | Qt::TextSingleLine, text());
}
