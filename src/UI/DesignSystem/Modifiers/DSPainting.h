#pragma once

#include "UI/DesignSystem/Tokens/DSMetrics.h"

#include <QMargins>
#include <QObject>
#include <QPainterPath>

#include <functional>

class QPainter;
class QCalendarWidget;
class QScrollBar;
class QWidget;

// Painting helpers shared by the components: shapes, strokes drawn inside an
// edge, drop shadows and the repaint hook for theme and appearance changes.
namespace DSPaint {

// A rounded rectangle; a radius past half the short side gives a capsule.
QPainterPath roundedRect(const QRectF& rect, qreal radius);
QPainterPath capsule(const QRectF& rect);

void fill(QPainter& painter, const QPainterPath& shape, const QColor& color);
// A stroke of width drawn inside the edge of the rounded rectangle rect, so it
// adds nothing to the shape's size. Butt caps, mitre joins, no dash.
void strokeInside(QPainter& painter, const QRectF& rect, qreal radius, const QColor& color, qreal width);
// The card of a pop-up window that fills rect: the elevated surface within a
// one-pixel border, both following its rounded corners.
void elevatedCard(QPainter& painter, const QRectF& rect, qreal radius);

// Room around a shape that its shadow needs: the blur on every side, moved by
// the offset.
QMargins shadowMargins(const DSShadowStyle& style);
// Paints the blurred shadow of shape (colour resolved now).
void shadow(QPainter& painter, const QPainterPath& shape, const DSShadowStyle& style);

// Repaints widget whenever the appearance or the selected theme changes.
void repaintOnStyleChanges(QWidget* widget);
// Runs apply now and again, while widget lives, whenever the appearance or the
// selected theme changes: for colours handed to palettes and style sheets.
void followStyleChanges(QWidget* widget, const std::function<void()>& apply);
// Gives a plain text field (line edit, text edit) drawn on a shape of its
// parent the design system's text colours: no fill of its own, primary label
// text, tertiary placeholder, a brand-tinted selection; it follows style
// changes.
void plainFieldColors(QWidget* field);
// Gives a vertical scroll bar the design system's look: a slim rounded thumb in
// the foreground colour on a clear track, no arrows; it follows style changes.
void slimScrollIndicator(QScrollBar* bar);
// Gives a calendar (a date field's picker) the design system's colours in the
// current appearance: an elevated surface with primary labels; the month and
// year bar on the inset surface; the selected day in an opaque accent tint of
// that surface. Qt would draw the bar and the selected day in the accent
// itself, a light fill in dark mode. It follows style changes.
void calendarColors(QCalendarWidget* calendar);

// Draws what the painter paints next at DSColor::disabledOpacity while widget
// is disabled, label and fill alike: the look of a disabled button of the
// design system, for a control that paints itself.
void fadeWhenDisabled(QPainter& painter, const QWidget* widget);

} // namespace DSPaint

// The pointer over a control that paints itself, answered as the design
// system's buttons answer it: hovered() holds while the pointer is over the
// widget and the widget is enabled, and the widget offers its cursor (the
// pointing hand unless told otherwise) while enabled, the arrow while
// disabled. A cursor the widget's owner sets later becomes the one it offers
// while enabled. Enabled again with the pointer still over it, it is hovered
// again. Whenever hovered() changes, changed runs with the new state and the
// widget is repainted. Lives as a child of widget.
class DSHover : public QObject {
public:
    explicit DSHover(QWidget* widget, std::function<void(bool hovered)> changed = {},
        Qt::CursorShape enabledCursor = Qt::PointingHandCursor);

    bool hovered() const { return m_hovered; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow();
    void applyCursor();

    QWidget* m_widget;
    std::function<void(bool)> m_changed;
    Qt::CursorShape m_enabledCursor;
    bool m_pointerInside = false;
    bool m_hovered = false;
    bool m_applyingCursor = false;
};

// Applies transform to value only when condition holds; otherwise returns the
// value unchanged without calling transform.
template <class T, class F> T dsIf(bool condition, T value, F&& transform)
{
    if (condition)
        return transform(std::move(value));
    return value;
}
