#include "UI/DesignSystem/Modifiers/DSShapedWindow.h"

#include "Platform/Windowing/CompositingManager.h"

#include <QBitmap>
#include <QEvent>
#include <QPainter>
#include <QPointer>
#include <QRegion>
#include <QWidget>
#include <QWindow>

namespace {

const char* const followerName = "DSShapedWindowFollower";

// QWidget::destroy() is protected; a class derived from QWidget may name it,
// and its member pointer then serves any widget.
struct NativeWindow : QWidget {
    // Drops the widget's native window together with everything made for it
    // (its backing store, the surface format): the next show makes all anew
    // for the widget's attributes of then.
    static void discard(QWidget* widget)
    {
        void (QWidget::*destroyWindow)(bool, bool) = &NativeWindow::destroy;
        (widget->*destroyWindow)(true, true);
    }
};

// Lives as a child of its window: keeps the kind of window in line with the
// compositing manager and the mask with the window's size.
class ShapedWindowFollower : public QObject {
public:
    ShapedWindowFollower(QWidget* window, DSShapedWindow::Shape shape)
        : QObject(window)
        , m_window(window)
        , m_shape(std::move(shape))
    {
        setObjectName(QLatin1String(followerName));
        window->installEventFilter(this);
        CompositingManager& compositor = CompositingManager::shared();
        connect(&compositor, &CompositingManager::runningChanged, this, [this](bool running) { apply(running); });
        apply(compositor.isRunning());
    }

    void updateMask()
    {
        // A translucent window is cut by its own alpha only while a compositing
        // manager blends it; a pop-up left translucent on screen after the
        // compositing manager went is cut by the mask until it is made anew.
        if (m_window->testAttribute(Qt::WA_TranslucentBackground) && CompositingManager::shared().isRunning()) {
            m_window->clearMask();
            return;
        }
        if (m_window->size().isEmpty())
            return;
        // The pixels whose centres lie inside the shape, as a fill without
        // antialiasing draws them: a polygon of the path would cut small
        // round ends to corners.
        QBitmap bitmap(m_window->size());
        bitmap.fill(Qt::color0);
        QPainter painter(&bitmap);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::color1);
        painter.drawPath(m_shape(QRectF(m_window->rect())));
        painter.end();
        m_window->setMask(bitmap);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_window)
            return false;
        if (event->type() == QEvent::Resize) {
            updateMask();
        } else if (event->type() == QEvent::Hide && m_pending) {
            // A pop-up that stayed as it was while on screen changes now.
            QPointer<ShapedWindowFollower> self(this);
            QMetaObject::invokeMethod(
                this,
                [self] {
                    if (self)
                        self->apply(CompositingManager::shared().isRunning());
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    void apply(bool translucent)
    {
        m_pending = false;
        if (m_window->testAttribute(Qt::WA_TranslucentBackground) == translucent) {
            updateMask();
            return;
        }
        const bool created = m_window->testAttribute(Qt::WA_WState_Created);
        const bool shown = m_window->isVisible();
        if (created && shown && m_window->windowType() == Qt::Popup) {
            m_pending = true;
            updateMask();
            return;
        }
        // A window with an alpha channel or without one: chosen when the native
        // window is made, so it is made anew, and with it the backing store
        // the widget draws into (one of the old window's depth would not
        // reach the new window: it would show an empty shape).
        if (shown)
            m_window->hide();
        if (created)
            NativeWindow::discard(m_window);
        m_window->setAttribute(Qt::WA_TranslucentBackground, translucent);
        // Opaque, the window paints its background under the shape's edge.
        if (!translucent)
            m_window->setAttribute(Qt::WA_NoSystemBackground, false);
        updateMask();
        if (shown)
            m_window->show();
    }

    QWidget* m_window;
    DSShapedWindow::Shape m_shape;
    bool m_pending = false;
};

} // namespace

namespace DSShapedWindow {

void follow(QWidget* window, Shape shape)
{
    new ShapedWindowFollower(window, std::move(shape));
}

void reshape(QWidget* window)
{
    if (auto* follower = window->findChild<QObject*>(QLatin1String(followerName), Qt::FindDirectChildrenOnly))
        static_cast<ShapedWindowFollower*>(follower)->updateMask();
}

bool isTranslucent(const QWidget* window)
{
    return window->window()->testAttribute(Qt::WA_TranslucentBackground);
}

} // namespace DSShapedWindow
