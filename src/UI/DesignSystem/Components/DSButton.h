#pragma once

#include "UI/DesignSystem/Tokens/DSMetrics.h"
#include "UI/Theme/AppTheme.h"

#include <QAbstractButton>
#include <QFont>

#include <optional>

class DSAnimatedValue;

enum class DSButtonVariant { primary, secondary, ghost, destructive };
enum class DSButtonSize { sm, md, lg };

namespace DSButtonSizes {
QFont font(DSButtonSize size);
qreal verticalPadding(DSButtonSize size);
qreal horizontalPadding(DSButtonSize size);
qreal radius(DSButtonSize size);
qreal iconSize(DSButtonSize size);
} // namespace DSButtonSizes

// What a button of the design system draws for one state.
struct DSButtonColors {
    AdaptiveColor foreground;
    AdaptiveColor background;
    AdaptiveColor border;
    qreal borderWidth = 0;
};

// A push button drawn entirely by the design system (no platform chrome). It
// tracks the pointer (hover) and the press; pressing shrinks it slightly with a
// short spring, hovering blends to the hovered look over 0.15 s. Clicks run
// once through QAbstractButton's clicked(). While disabled it is drawn at
// DSColor::disabledOpacity, unless dimsWhenDisabled() says it shows that state
// its own way, and it neither takes the hovered look nor shows the pointing
// hand.
class DSButtonBase : public QAbstractButton {
    Q_OBJECT
public:
    explicit DSButtonBase(QWidget* parent = nullptr);

    bool isHovered() const { return m_hovered; }
    bool isPressed() const { return isDown(); }
    // The scale the button settles on for its state (1 or the press scale).
    qreal targetScale() const;

protected:
    // The shape the button draws in, before scaling (the widget by default).
    virtual QRectF shapeRect() const { return QRectF(rect()); }
    virtual qreal pressedScale() const { return 0; } // 0: no press effect
    // Whether a disabled button is drawn faded (see the class comment).
    virtual bool dimsWhenDisabled() const { return true; }
    // Blend from the idle to the hovered look, 0…1.
    qreal hoverProgress() const;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    virtual void paintButton(QPainter& painter, const QRectF& shape) = 0;
    virtual const DSAnimationSpec& pressAnimation() const;
    virtual const DSAnimationSpec& hoverAnimation() const;

private:
    void setHovered(bool hovered);
    void updatePressScale();
    void followEnabled();

    bool m_pointerInside = false;
    bool m_hovered = false;
    DSAnimatedValue* m_hover;
    DSAnimatedValue* m_scale;
};

// Mixes two colours (resolved) by t in 0…1.
QColor dsMix(const QColor& from, const QColor& to, qreal t);

// The general button: four variants, three sizes, an optional leading symbol,
// a spinner in its place while loading, and optionally the full width offered.
// Loading never enables or disables the button: its owner disables it while
// a click can do nothing, as in any other state. A disabled button that is
// loading keeps its full look (the spinner shows why it waits).
class DSButton : public DSButtonBase {
    Q_OBJECT
public:
    DSButton(const QString& title, const std::optional<QString>& icon, DSButtonVariant variant, DSButtonSize size,
        bool fullWidth = false, bool isLoading = false, QWidget* parent = nullptr);

    static DSButtonColors colors(DSButtonVariant variant, bool hovered);
    // A spinner on its own: a small ghost button, loading and disabled (it
    // only shows that work runs).
    static DSButton* spinner(QWidget* parent = nullptr);

    QString title() const { return m_title; }
    std::optional<QString> icon() const { return m_icon; }
    DSButtonVariant variant() const { return m_variant; }
    DSButtonSize buttonSize() const { return m_size; }
    bool isFullWidth() const { return m_fullWidth; }
    bool isLoading() const { return m_loading; }
    void setLoading(bool loading);
    // The content's natural width (symbol or spinner, gap, title), without padding.
    qreal contentWidth() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    qreal pressedScale() const override { return DSAnimation::pressScale; }
    bool dimsWhenDisabled() const override { return !m_loading; }
    void paintButton(QPainter& painter, const QRectF& shape) override;
    const DSAnimationSpec& pressAnimation() const override;
    const DSAnimationSpec& hoverAnimation() const override;

private:
    QString m_title;
    std::optional<QString> m_icon;
    DSButtonVariant m_variant;
    DSButtonSize m_size;
    bool m_fullWidth;
    bool m_loading = false;
    DSAnimatedValue* m_spin;
};

// The brand-coloured button: a diagonal gradient in the theme's brand colour,
// white text and a soft shadow that deepens under the pointer. The widget
// keeps room around the shape for the deeper shadow.
class DSBrandButton : public DSButtonBase {
    Q_OBJECT
public:
    DSBrandButton(const QString& title, const std::optional<QString>& icon, DSButtonSize size, bool fullWidth = false,
        QWidget* parent = nullptr);

    const DSShadowStyle& currentShadow() const;
    AdaptiveColor brandColor() const;
    QRectF shapeRect() const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    qreal pressedScale() const override { return DSAnimation::pressScale; }
    void paintButton(QPainter& painter, const QRectF& shape) override;
    const DSAnimationSpec& pressAnimation() const override;
    const DSAnimationSpec& hoverAnimation() const override;

private:
    QString m_title;
    std::optional<QString> m_icon;
    DSButtonSize m_size;
    bool m_fullWidth;
};

// The brand button keeps more room for its shadow below than above: a row
// that centres its widgets would set its shape higher than its neighbours'.
// Add the returned holder to the row in the button's place: it moves the
// button down by the difference, so that the shapes line up.
QWidget* dsCenteredOnShape(DSBrandButton* button, QWidget* parent = nullptr);

// A square button that shows only a symbol.
class DSIconButton : public DSButtonBase {
    Q_OBJECT
public:
    DSIconButton(const QString& icon, DSButtonVariant variant, DSButtonSize size, QWidget* parent = nullptr);

    QString iconName() const { return m_icon; }
    DSButtonVariant variant() const { return m_variant; }
    AdaptiveColor foregroundColor() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintButton(QPainter& painter, const QRectF& shape) override;
    const DSAnimationSpec& hoverAnimation() const override;

private:
    QString m_icon;
    DSButtonVariant m_variant;
    DSButtonSize m_size;
};
