#pragma once

#include <QMargins>
#include <QRectF>

#include <functional>
#include <memory>

class QScrollArea;
class QWidget;

// Keyboard use of every control of the application, in one place.
//
// The focus indicator: a control that receives focus from the keyboard (Tab,
// Shift+Tab, a shortcut, or focus handed on — a page opened, a popup closed,
// the focused control disabled or hidden — while the keyboard was the last
// thing used) shows a ring in the design
// system's focus colour around its shape (DSFocusIndicator); focus that
// follows a click shows none, and a click anywhere takes a shown ring away.
// One tracker watches focus and input for the whole application; one overlay
// on the focused control's window draws the ring above the control, clipped
// by the scroll area the control sits in, and follows it as it moves. Controls
// draw nothing themselves; they only describe their shape (setShape).
//
// Activation: Return and Enter press a focused button (any QAbstractButton
// but a QPushButton, which has its own default-button rules), as Space does.
// A button that toggles (a check box, a radio button) is left to Space: on
// it, Return reaches its window, so that a dialog confirms.
//
// Scrolling to the focused control: a list or grid brings a control into view
// when it takes the focus from the keyboard, and when a key presses it while
// it has the focus (the user may have scrolled it away meanwhile): what the
// keys are on is seen before it acts. The focus a mouse press gives must not
// scroll: the control would move from under the pointer, and the release,
// landing on something else, would do nothing.
//
// Main thread only.
namespace DSKeyboardFocus {

// Starts the tracker for the application (once; later calls do nothing).
void install();

// The shape the ring goes around: widget's rectangle less insets, with corners
// of radius (DSRadius::full for a capsule). Without it, the whole widget with
// DSRadius::sm corners.
void setShape(QWidget* widget, qreal radius, QMargins insets = {});
// The control's shape in its own coordinates, and its corner radius.
QRectF shapeRect(const QWidget* widget);
qreal shapeRadius(const QWidget* widget);

// The control whose ring is shown now (null when none is).
QWidget* indicatedWidget();

// A listener of the ring, registered for as long as this object lives. Held
// as a member of the object the listener works on (declared last, so that it
// goes first), it stops as that object's destruction begins: before its base
// classes delete its children, whose focus going away would otherwise call
// the listener on a half-destroyed object.
class IndicatorListener {
public:
    explicit IndicatorListener(std::function<void()> changed);
    ~IndicatorListener();
    IndicatorListener(const IndicatorListener&) = delete;
    IndicatorListener& operator=(const IndicatorListener&) = delete;

private:
    quint64 m_id = 0;
};
// Calls changed() whenever the ring moves to another control or goes away,
// for as long as the returned listener lives.
[[nodiscard]] std::unique_ptr<IndicatorListener> onIndicatorChange(std::function<void()> changed);

// Calls onFocus with each widget inside `within` that takes the focus from the
// keyboard (Tab, Shift+Tab, a shortcut), for as long as `within` lives. Only
// focus coming in calls it, which no destruction sends (a widget that goes
// clears the focus), so it may use what owns `within`.
void onKeyboardFocusWithin(QWidget* within, std::function<void(QWidget*)> onFocus);
// Calls onPress with the control inside `within` that has the focus when a
// key presses it (Space, Return or Enter; not in a text field, where those
// keys type or end the edit), before the control answers the key.
void onKeyboardPressWithin(QWidget* within, std::function<void(QWidget*)> onPress);
// The usual case of both: the scroll area brings a control inside it into
// view, with margins around it, when the control takes the focus from the
// keyboard or a key presses it.
void scrollToKeyboardFocus(QScrollArea* area, int xMargin, int yMargin);

} // namespace DSKeyboardFocus
