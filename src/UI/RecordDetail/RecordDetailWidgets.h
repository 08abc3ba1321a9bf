#pragma once

#include "UI/DesignSystem/Components/DSText.h"

#include <QAbstractButton>
#include <QLabel>

#include <optional>

// Text the user can select and copy, in a design-system font and colour token
// (re-read when the appearance or the theme changes). Plain text unless
// rich text is asked for; links open only through the owner's handler.
class SelectableText : public QLabel {
    Q_OBJECT
public:
    SelectableText(const QString& text, const QFont& font, DSColorToken color, Qt::TextFormat format = Qt::PlainText,
        QWidget* parent = nullptr);
    void setColor(DSColorToken color);

private:
    void applyColor();
    DSColorToken m_color;
    QString m_richText; // the text as given, when it is rich text
};

// The small rounded control the page is built from: an optional leading
// symbol, a text and an optional trailing symbol that is a button of its own
// (trailingClicked), on a capsule or rounded rectangle with a fill and an
// outline drawn inside the edge. Colours are tokens read at paint time.
// Tab reaches it and Return or Space presses it (a click does not take the
// focus); a chip that is no control (a badge) is given Qt::NoFocus.
class ChipButton : public QAbstractButton {
    Q_OBJECT
public:
    struct Look {
        std::optional<QString> symbol;
        qreal symbolSize = 10;
        bool symbolBold = false;
        QFont font;
        DSColorToken foreground;
        DSColorToken fill;
        DSColorToken border;
        qreal borderWidth = 1;
        qreal radius = -1; // negative: capsule
        qreal horizontalPadding = 10;
        qreal verticalPadding = 5;
        qreal spacing = 4;
        qreal symbolFrameHeight = 13;
        std::optional<QString> trailingSymbol;
        qreal trailingSymbolSize = 8;
        DSColorToken trailingColor;
        qreal opacity = 1;
    };

    ChipButton(const QString& text, Look look, QWidget* parent = nullptr);

    QString chipText() const { return m_text; }
    const Look& look() const { return m_look; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // The trailing symbol's clickable box.
    QRectF trailingRect() const;
    // For a chip whose trailing symbol is its only control (a tag's remove
    // mark): the body takes no click, and Return or Space presses the symbol.
    void setKeyboardPressesTrailing(bool on);
    // Draws the focus ring just inside the chip's edge, for a chip in a strip
    // that leaves no room around it.
    void keepFocusRingInside();

signals:
    void trailingClicked();

protected:
    Look& mutableLook() { return m_look; }
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QString m_text;
    Look m_look;
    bool m_trailingPressed = false;
    bool m_keyboardPressesTrailing = false;
};

// A widget that only paints a fill and an outline behind its layout (cards,
// banners, the tab row). Colours are tokens read at paint time.
class ShapeFrame : public QWidget {
    Q_OBJECT
public:
    ShapeFrame(
        DSColorToken fill, qreal radius, DSColorToken border = {}, qreal borderWidth = 0, QWidget* parent = nullptr);
    void setShadow(bool shadow) { m_shadow = shadow; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DSColorToken m_fill;
    qreal m_radius;
    DSColorToken m_border;
    qreal m_borderWidth;
    bool m_shadow = false;
};

// A colour token of a fixed colour, or a token at an opacity.
DSColorToken fixedToken(const QColor& color);
DSColorToken fadedToken(DSColorToken token, qreal opacity);
