#pragma once

#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Tokens/DSMetrics.h"

#include <QAbstractButton>

#include <functional>

class DSHover;

// A button that draws itself with a given function (the panels' small
// capsule, link and close buttons). The size is fixed by the caller.
class PanelButton : public QAbstractButton {
    Q_OBJECT
public:
    using Painter = std::function<void(QPainter&, const QRectF&, const PanelButton&)>;

    PanelButton(QSize size, Painter painter, QWidget* parent = nullptr);

    QSize sizeHint() const override { return m_size; }
    void setFixedHint(QSize size);
    // The pointer is over it and it is enabled: what a painter shows a hover by.
    bool isHovered() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QSize m_size;
    Painter m_painter;
    DSHover* m_pointer;
};

// Text from outside (errors, release notes): plain, wrapped within the
// widget's width to at most maxLines lines, the last one cut with "…".
class ElidedText : public QWidget {
    Q_OBJECT
public:
    ElidedText(const QFont& font, DSColorToken color, int maxLines, QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return m_text; }
    // The lines as drawn at the current width.
    QStringList shownLines() const { return linesFor(width()); }
    Qt::Alignment alignment() const { return m_alignment; }
    void setAlignment(Qt::Alignment alignment);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList linesFor(int width) const;

    QString m_text;
    QFont m_font;
    DSColorToken m_color;
    int m_maxLines;
    Qt::Alignment m_alignment = Qt::AlignLeft | Qt::AlignVCenter;
};

// The application's own icon in a square of side points, its corners
// rounded by radius.
class AppIconView : public QWidget {
    Q_OBJECT
public:
    AppIconView(int side, qreal radius, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal m_radius;
};

// A rounded card: fill, an outline inside the edge and a drop shadow (the
// widget keeps room for the shadow around the card).
class PanelCard : public QWidget {
    Q_OBJECT
public:
    struct Look {
        qreal radius;
        DSColorToken fill;
        DSColorToken outline;
        qreal outlineWidth;
        const DSShadowStyle* shadow;
    };
    PanelCard(Look look, QWidget* parent = nullptr);
    QRect cardRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Look m_look;
    QMargins m_shadowRoom;
};

// The background of a settings page: the canvas colour of the appearance.
class CanvasPage : public QWidget {
    Q_OBJECT
public:
    explicit CanvasPage(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
