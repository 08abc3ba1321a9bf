#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QMouseEvent;
class QVariantAnimation;

// Rectangles and points in the pill's own coordinates: screen points with y
// measured upwards from the bottom edge of the primary screen. Qt measures y
// downwards from the top; these helpers convert between the two.
namespace FloatingPillGeometry {
// The available area of the primary screen, y upwards; nothing without a screen.
std::optional<QRectF> visibleFrame();
// Default horizontal centre: a quarter of the way across from the left edge.
double anchorX(const QRectF& screenFrame);
QRect toQt(const QRectF& frame);
QRectF fromQt(const QRect& frame);
} // namespace FloatingPillGeometry

// The pill panel: a frameless, always-on-top tool window that is never
// activated and never takes keyboard focus. It keeps a stable anchor (centre
// and bottom edge) that every resize grows around, and moves only by its own
// drag, which holds a press back until release so that a click can be told
// from a drag. Main thread only.
class FloatingPillWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr QSizeF defaultSize {40, 40};
    static constexpr double dragThreshold = 3.0;

    FloatingPillWindow();
    ~FloatingPillWindow() override;

    // Places the panel at the saved place or at its default one, inside the
    // visible frame; does nothing without a screen.
    void positionAtBottomCenter(std::optional<double> savedCenterX, std::optional<double> savedOriginY);
    // Resizes about the stable centre, keeping the bottom edge.
    void updateSize(const QSizeF& size, bool animated);
    double anchorCenterX() const;

    // The panel's frame in pill coordinates (the target of a running resize).
    QRectF pillFrame() const;
    double stableCenterX() const { return m_stableCenterX; }
    double stableOriginY() const { return m_stableOriginY; }
    bool isDragging() const { return m_isDragging; }

    // Makes content the panel's only child, filling it; the panel watches its
    // mouse events for the drag.
    void setContent(QWidget* content);
    QWidget* content() const { return m_content; }

    bool allowsDragging = true;
    std::function<void(const QRectF& frame)> onDragEnd;
    std::function<void()> onPositionChanged;
    // Where the pointer is, in pill coordinates (replaceable for tests).
    std::function<QPointF()> globalMouseLocation;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void press();
    void drag();
    void release(QMouseEvent* event);
    void setPillFrame(const QRectF& frame);

    QWidget* m_content = nullptr;
    QVariantAnimation* m_resizeAnimation = nullptr;
    QRectF m_targetFrame;
    double m_stableCenterX = 0;
    double m_stableOriginY = 0;
    bool m_isDragging = false;
    bool m_isForwardingMouseUp = false;
    QPointF m_dragStartScreenLocation;
    QPointF m_dragStartWindowOrigin;
    std::unique_ptr<QMouseEvent> m_pendingMouseDown;
};
