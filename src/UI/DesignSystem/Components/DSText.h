#pragma once

#include "UI/Theme/AppTheme.h"

#include <QFont>
#include <QWidget>

#include <functional>

// A colour token read where it is drawn, so theme changes show on repaint.
using DSColorToken = std::function<AdaptiveColor()>;

// Plain text in a design-system font and colour token, drawn verbatim. One
// line by default; with wrapping it breaks within a maximum width, with extra
// space between lines. Optionally drawn half a point low (dsLabelCentered).
class DSText : public QWidget {
    Q_OBJECT
public:
    DSText(const QString& text, const QFont& font, DSColorToken color, QWidget* parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString& text);
    void setColor(DSColorToken color);
    QColor currentColor() const { return m_color().resolved(); }
    void setWrapping(qreal maxWidth, qreal lineSpacing, Qt::Alignment alignment);
    void setBaselineCorrected(bool corrected);
    // Digits of equal width (time displays).
    void setTabularDigits(bool tabular);
    const QFont& textFont() const { return m_font; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return m_wrap; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QSizeF layoutSize(qreal width) const;

    QString m_text;
    QFont m_font;
    DSColorToken m_color;
    bool m_wrap = false;
    qreal m_maxWidth = 0;
    qreal m_lineSpacing = 0;
    Qt::Alignment m_alignment = Qt::AlignLeft | Qt::AlignVCenter;
    bool m_baselineCorrected = false;
};

// A design-system symbol at a point size, tinted with a colour token, framed
// to a fixed box (the symbol centred in it).
class DSSymbol : public QWidget {
    Q_OBJECT
public:
    DSSymbol(const QString& name, qreal pointSize, DSColorToken color, QSize frame, QWidget* parent = nullptr);

    QString name() const { return m_name; }
    qreal pointSize() const { return m_pointSize; }
    void setColor(DSColorToken color);
    QColor currentColor() const { return m_color().resolved(); }
    QSize sizeHint() const override { return m_frame; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_name;
    qreal m_pointSize;
    DSColorToken m_color;
    QSize m_frame;
};
