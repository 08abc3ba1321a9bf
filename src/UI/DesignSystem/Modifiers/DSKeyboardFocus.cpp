#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"

#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSMetrics.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>

#include <algorithm>
#include <vector>

namespace {

const char* const kFocusRadiusProperty = "dsFocusRadius";
const char* const kFocusInsetsProperty = "dsFocusInsets";

// The ring around one control, drawn on a transparent child of the control's
// window, above everything else in it. It watches the control and each of its
// ancestors, so it moves with scrolling and layout and goes when any of them
// is hidden.
class FocusIndicatorOverlay : public QWidget {
public:
    explicit FocusIndicatorOverlay(QWidget* target)
        : QWidget(target->window())
        , m_target(target)
    {
        setObjectName(QStringLiteral("dsFocusIndicator"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        for (QWidget* w = target; w; w = w->parentWidget()) {
            w->installEventFilter(this);
            if (w->isWindow())
                break;
        }
        DSPaint::repaintOnStyleChanges(this);
        follow();
    }

    QWidget* target() const { return m_target; }

    void follow()
    {
        QWidget* window = parentWidget();
        if (!m_target || !window || m_target->window() != window || !m_target->isVisible()) {
            hide();
            return;
        }
        // One more pixel than the ring for its antialiased edge.
        const qreal out = DSFocusIndicator::outset + 1;
        const QRectF shape = DSKeyboardFocus::shapeRect(m_target);
        const QPoint origin = m_target->mapTo(window, QPoint(0, 0));
        const QRect ring = shape.adjusted(-out, -out, out, out).toAlignedRect().translated(origin);
        // A control in a scroll area shows no ring outside the area's viewport.
        QRect clip = window->rect();
        for (QWidget* w = m_target->parentWidget(); w && w != window; w = w->parentWidget()) {
            auto* area = qobject_cast<QAbstractScrollArea*>(w->parentWidget());
            if (area && area->viewport() == w)
                clip &= QRect(w->mapTo(window, QPoint(0, 0)), w->size());
        }
        const QRect visible = ring & clip;
        if (visible.isEmpty()) {
            hide();
            return;
        }
        m_origin = QPointF(origin - visible.topLeft());
        setGeometry(visible);
        raise();
        show();
        update();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide: follow(); break;
        default: break;
        }
        return false;
    }

    void paintEvent(QPaintEvent*) override
    {
        if (!m_target)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal out = DSFocusIndicator::outset;
        const QRectF ring = DSKeyboardFocus::shapeRect(m_target).translated(m_origin).adjusted(-out, -out, out, out);
        DSPaint::strokeInside(painter, ring, DSKeyboardFocus::shapeRadius(m_target) + out,
            DSColor::focusIndicator().resolved(), DSFocusIndicator::width);
    }

private:
    QPointer<QWidget> m_target;
    QPointF m_origin; // the target's origin in this widget
};

bool isKeyboardReason(Qt::FocusReason reason)
{
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
}

struct IndicatorCallback {
    quint64 id;
    std::function<void()> changed;
};

// The listeners registered now, by the id their IndicatorListener holds.
std::vector<IndicatorCallback>& indicatorCallbacks()
{
    static std::vector<IndicatorCallback> callbacks;
    return callbacks;
}

// Whether a key press presses the control it is sent to: Space, Return or
// Enter on anything but a text field (which types them, or ends its edit).
bool pressesControl(const QWidget* widget, const QKeyEvent* key)
{
    const int code = key->key();
    return (code == Qt::Key_Space || code == Qt::Key_Return || code == Qt::Key_Enter)
        && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && !key->isAutoRepeat()
        && !widget->testAttribute(Qt::WA_InputMethodEnabled);
}

// Hands each focus the keyboard moves to a widget inside one area (or each
// key press on the focused widget inside it) to a callback. Installed after
// the tracker, the filter sees a key before the tracker lets Return press
// a button.
class KeyboardFocusWithin : public QObject {
public:
    enum class Watch { focus, press };

    KeyboardFocusWithin(QWidget* within, Watch watch, std::function<void(QWidget*)> callback)
        : QObject(within)
        , m_within(within)
        , m_watch(watch)
        , m_callback(std::move(callback))
    {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        const bool matches = m_watch == Watch::focus
            ? event->type() == QEvent::FocusIn && isKeyboardReason(static_cast<QFocusEvent*>(event)->reason())
            // A key a child ignores goes on to its parents: only the focused widget counts.
            : event->type() == QEvent::KeyPress && widget->hasFocus()
                && pressesControl(widget, static_cast<QKeyEvent*>(event));
        if (matches && m_within->isAncestorOf(widget))
            m_callback(widget);
        return false;
    }

private:
    QWidget* m_within; // the parent: it outlives the filter
    Watch m_watch;
    std::function<void(QWidget*)> m_callback;
};

// Watches every event of the application for input and focus changes.
class KeyboardFocusTracker : public QObject {
public:
    using QObject::QObject;

    // Read while widgets are torn down (the overlay's own destructor sends
    // events here): neither pointer is ever cast to the overlay's class.
    QWidget* indicated() const { return m_overlay.isNull() ? nullptr : m_indicatedTarget.data(); }

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        QWidget* before = indicated();
        handle(object, event);
        if (indicated() != before)
            notify();
        return m_consumed;
    }

private:
    void notify()
    {
        // By id, looked up before each call: a listener may add another, or
        // end one (its object deleted by what an earlier one did).
        std::vector<quint64> ids;
        for (const IndicatorCallback& c : indicatorCallbacks())
            ids.push_back(c.id);
        for (quint64 id : ids) {
            const auto& now = indicatorCallbacks();
            const auto it = std::find_if(now.begin(), now.end(), [id](const IndicatorCallback& c) { return c.id == id; });
            if (it == now.end())
                continue;
            // A copy: the call may end this very listener.
            const std::function<void()> changed = it->changed;
            changed();
        }
    }

    void handle(QObject* object, QEvent* event)
    {
        m_consumed = false;
        switch (event->type()) {
        case QEvent::KeyPress: {
            m_keyboardLast = true;
            const auto* key = static_cast<QKeyEvent*>(event);
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
                && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && !key->isAutoRepeat()) {
                // A check box (any button that toggles) answers Space only:
                // Return goes on to its window, where a dialog confirms.
                auto* button = qobject_cast<QAbstractButton*>(object);
                if (button && !qobject_cast<QPushButton*>(button) && !button->isCheckable() && button->hasFocus()
                    && button->isEnabled()) {
                    button->click();
                    m_consumed = true;
                    return;
                }
            }
            break;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            m_keyboardLast = false;
            removeIndicator();
            break;
        case QEvent::FocusIn: {
            auto* widget = qobject_cast<QWidget*>(object);
            if (!widget || widget->isWindow() || widget == m_overlay)
                break;
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            // Focus handed on by the program (a page opened, a popup closed,
            // its holder disabled or hidden, which Qt reports as a Tab) shows
            // the ring when the keyboard led to it.
            const bool handedOn = m_holderWentAway;
            m_holderWentAway = false;
            const bool fromKeyboard
                = (isKeyboardReason(reason) && !handedOn) || (reason != Qt::MouseFocusReason && m_keyboardLast);
            removeIndicator();
            if (fromKeyboard) {
                m_overlay = new FocusIndicatorOverlay(widget);
                m_indicatedTarget = widget;
            }
            break;
        }
        case QEvent::FocusOut: {
            // Focus events also pass other objects (the style): only widgets count.
            auto* widget = qobject_cast<QWidget*>(object);
            if (!widget)
                break;
            m_holderWentAway = !widget->isWindow() && (!widget->isEnabled() || !widget->isVisible());
            if (!m_overlay.isNull() && m_indicatedTarget == object)
                removeIndicator();
            break;
        }
        default: break;
        }
    }

    void removeIndicator()
    {
        QWidget* overlay = m_overlay.data();
        m_overlay.clear();
        m_indicatedTarget.clear();
        delete overlay;
    }

    QPointer<QWidget> m_overlay;
    QPointer<QWidget> m_indicatedTarget;
    bool m_keyboardLast = false;
    bool m_consumed = false;
    // The control that lost focus last was disabled or hidden.
    bool m_holderWentAway = false;
};

QPointer<KeyboardFocusTracker>& tracker()
{
    static QPointer<KeyboardFocusTracker> instance;
    return instance;
}

} // namespace

namespace DSKeyboardFocus {

void install()
{
    if (tracker() || !qApp)
        return;
    tracker() = new KeyboardFocusTracker(qApp);
    qApp->installEventFilter(tracker());
}

void setShape(QWidget* widget, qreal radius, QMargins insets)
{
    widget->setProperty(kFocusRadiusProperty, radius);
    widget->setProperty(kFocusInsetsProperty, QVariant::fromValue(insets));
}

QRectF shapeRect(const QWidget* widget)
{
    const QVariant insets = widget->property(kFocusInsetsProperty);
    return QRectF(widget->rect().marginsRemoved(insets.isValid() ? insets.value<QMargins>() : QMargins()));
}

qreal shapeRadius(const QWidget* widget)
{
    const QVariant radius = widget->property(kFocusRadiusProperty);
    return radius.isValid() ? radius.toReal() : DSRadius::sm;
}

QWidget* indicatedWidget()
{
    return tracker() ? tracker()->indicated() : nullptr;
}

IndicatorListener::IndicatorListener(std::function<void()> changed)
{
    static quint64 lastId = 0;
    m_id = ++lastId;
    indicatorCallbacks().push_back({m_id, std::move(changed)});
}

IndicatorListener::~IndicatorListener()
{
    std::erase_if(indicatorCallbacks(), [this](const IndicatorCallback& c) { return c.id == m_id; });
}

std::unique_ptr<IndicatorListener> onIndicatorChange(std::function<void()> changed)
{
    return std::make_unique<IndicatorListener>(std::move(changed));
}

void onKeyboardFocusWithin(QWidget* within, std::function<void(QWidget*)> onFocus)
{
    new KeyboardFocusWithin(within, KeyboardFocusWithin::Watch::focus, std::move(onFocus));
}

void onKeyboardPressWithin(QWidget* within, std::function<void(QWidget*)> onPress)
{
    new KeyboardFocusWithin(within, KeyboardFocusWithin::Watch::press, std::move(onPress));
}

void scrollToKeyboardFocus(QScrollArea* area, int xMargin, int yMargin)
{
    const auto show
        = [area, xMargin, yMargin](QWidget* control) { area->ensureWidgetVisible(control, xMargin, yMargin); };
    onKeyboardFocusWithin(area->viewport(), show);
    onKeyboardPressWithin(area->viewport(), show);
}

} // namespace DSKeyboardFocus
