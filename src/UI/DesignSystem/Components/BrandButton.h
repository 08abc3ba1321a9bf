#pragma once

#include "UI/DesignSystem/Components/DSButton.h"

#include <QFont>

// The brand look of the sign-in, onboarding, voice-command and prompt buttons.
enum class BrandButtonStyle { primary, gold, secondary, ghost };

namespace MurmeloFont {
const QFont& buttonLabel();
} // namespace MurmeloFont

namespace MurmeloAnimation {
const DSAnimationSpec& snappy();
const DSAnimationSpec& quick();
} // namespace MurmeloAnimation

// What a brand button draws for one state, colours read from the selected
// theme's palette now.
struct BrandButtonLook {
    AdaptiveColor label;
    AdaptiveColor fill;
    std::optional<AdaptiveColor> border; // 1 point inside the edge
    qreal opacity = 1;
    qreal scale = 1;
    qreal horizontalPadding = 0;
    qreal verticalPadding = 0;
    const DSAnimationSpec* pressAnimation = nullptr;
};

BrandButtonLook brandButtonLook(BrandButtonStyle style, bool enabled, bool pressed);

// A text button in one of the brand styles; it reacts to being enabled and
// pressed, reading the theme at every repaint.
class BrandButton : public DSButtonBase {
    Q_OBJECT
public:
    BrandButton(const QString& title, BrandButtonStyle style, QWidget* parent = nullptr);

    BrandButtonStyle style() const { return m_style; }
    BrandButtonLook currentLook() const { return brandButtonLook(m_style, isEnabled(), isDown()); }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    qreal pressedScale() const override { return 0.975; }
    // The look of each style has its own disabled colours.
    bool dimsWhenDisabled() const override { return false; }
    void paintButton(QPainter& painter, const QRectF& shape) override;
    const DSAnimationSpec& pressAnimation() const override;

private:
    BrandButtonStyle m_style;
};
