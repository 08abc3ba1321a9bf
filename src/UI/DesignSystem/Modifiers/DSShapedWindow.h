#pragma once

#include <QPainterPath>

#include <functional>

class QWidget;

// A frameless top-level window drawn as a rounded shape over what lies behind
// it. While a compositing manager runs the window is translucent, so the
// shape's soft edges blend with the desktop; without one its transparent
// pixels would show black, so the window is opaque and cut to its shape by a
// mask. The window follows the compositing manager coming and going: its
// native window is made anew for the other kind. A window on screen is hidden
// and shown again at once; a pop-up on screen keeps its window until it
// closes (hiding it would end it).
namespace DSShapedWindow {

// The window's shape within its rectangle.
using Shape = std::function<QPainterPath(const QRectF& rect)>;

// Call in the window's constructor, in place of setting a translucent
// background.
void follow(QWidget* window, Shape shape);

// The shape of a following window changed while its size stayed (other
// content, a part shown or hidden): cuts its mask anew.
void reshape(QWidget* window);

// Whether the window is drawn over the desktop (translucent) rather than
// opaque: what lies outside its shape, such as a shadow, shows only then.
bool isTranslucent(const QWidget* window);

} // namespace DSShapedWindow
