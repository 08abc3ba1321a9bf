#pragma once

#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Tokens/DSMetrics.h"

#include <QBoxLayout>
#include <QLineEdit>
#include <QWidget>

#include <optional>

// A shape that holds content: a rounded rectangle (or capsule) filled with a
// colour token, an outline drawn inside its edge and an optional drop shadow.
// The widget keeps room for the shadow around the shape; the content sits in
// contentLayout(), inset from the shape by the padding.
class DSSurface : public QWidget {
    Q_OBJECT
public:
    struct Look {
        DSColorToken fill;
        qreal radius = 0; // DSRadius::full for a capsule
        DSColorToken border;
        qreal borderWidth = 0;
        std::optional<DSShadowStyle> shadow;
    };

    DSSurface(Look look, QMargins padding, QBoxLayout::Direction direction, QWidget* parent = nullptr);

    QBoxLayout* contentLayout() const { return m_layout; }
    const Look& look() const { return m_look; }
    void setLook(Look look);
    QMargins padding() const { return m_padding; }
    // The shape inside the widget (the widget minus the shadow's room).
    QRectF shapeRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void applyMargins();

    Look m_look;
    QMargins m_padding;
    QBoxLayout* m_layout;
};

// dsShadow: gives a surface a drop shadow (or takes it away).
void dsShadow(DSSurface* surface, std::optional<DSShadowStyle> style);

// A card: content inset by padding on a surface-coloured rounded rectangle of
// the radius, with an outline (the border colour at half strength, or a clear
// outline of the same width) and, when asked, the card shadow.
class DSCard : public DSSurface {
    Q_OBJECT
public:
    DSCard(qreal padding, qreal radius, bool border, bool shadow, QWidget* parent = nullptr);
    bool hasBorder() const { return m_hasBorder; }
    bool hasShadow() const { return m_hasShadow; }

private:
    bool m_hasBorder;
    bool m_hasShadow;
};

// dsCard: wraps content in a card.
DSCard* dsCard(QWidget* content, qreal padding = DSSpacing::cardPadding, qreal radius = DSRadius::lg,
    bool border = true, bool shadow = true);

// A text field in the design system's look (dsInput): inset text on the inset
// surface, with an outline that shows focus (accent, 1.5 points) and errors
// (error colour, 1.5 points, focused or not), animated with the fast timing.
class DSInputField : public QLineEdit {
    Q_OBJECT
public:
    explicit DSInputField(bool isError = false, QWidget* parent = nullptr);

    bool isError() const { return m_isError; }
    void setError(bool isError);
    bool isFocused() const { return m_isFocused; }

    // The outline this field settles on for its current state.
    AdaptiveColor borderColor() const;
    qreal borderWidth() const;

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setFocused(bool focused);
    void refreshPalette();

    bool m_isError;
    bool m_isFocused = false;
    AdaptiveColor m_previousBorder;
    qreal m_previousWidth = 1;
    class DSAnimatedValue* m_transition;
};

// A title with an optional subtitle below it, 4 points apart.
class DSSectionHeader : public QWidget {
    Q_OBJECT
public:
    explicit DSSectionHeader(
        const QString& title, const std::optional<QString>& subtitle = std::nullopt, QWidget* parent = nullptr);
    DSText* titleText() const { return m_title; }
    DSText* subtitleText() const { return m_subtitle; }

private:
    DSText* m_title;
    DSText* m_subtitle = nullptr;
};
