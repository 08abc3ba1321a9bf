#include "UI/WindowActivation.h"

#include "Platform/Input/X11UserPresence.h"
#include "Platform/Workspace/FrontmostApplication.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <memory>
#include <vector>

namespace WindowActivation {

namespace {

struct ShownByItselfState {
    int depth = 0;
    bool programWasActive = true;
};

ShownByItselfState& shownByItself()
{
    static ShownByItselfState state;
    return state;
}

// The acts still waiting for their answers, latest last.
std::vector<const UserAct*>& pendingActs()
{
    static std::vector<const UserAct*> acts;
    return acts;
}

// The windows the program showed by itself without the keyboard, until the
// user acts in the program. A window manager may hand one of them the
// focus as it maps (when no application had it): that is not the user
// coming to the program.
QList<QPointer<QWindow>>& shownWithoutTheKeyboard()
{
    static QList<QPointer<QWindow>> windows;
    return windows;
}

// A click or key in one of the program's windows: the user acts in the program.
bool isTheUsersInputInTheProgram(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    return (type == QEvent::MouseButtonPress || type == QEvent::KeyPress) && qobject_cast<QWindow*>(watched);
}

// Forgets the windows shown without the keyboard once the user acts in the program.
class UsersInputWatch : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (isTheUsersInputInTheProgram(watched, event))
            shownWithoutTheKeyboard().clear();
        return false;
    }
};

void noteShownWithoutTheKeyboard(QWindow* window)
{
    static UsersInputWatch* const watch = [] {
        auto* filter = new UsersInputWatch;
        filter->setParent(qApp);
        qApp->installEventFilter(filter);
        return filter;
    }();
    Q_UNUSED(watch);
    shownWithoutTheKeyboard().append(QPointer<QWindow>(window));
}

void forgetShownWithoutTheKeyboard(QWidget* window)
{
    if (QWindow* handle = window->windowHandle())
        shownWithoutTheKeyboard().removeAll(QPointer<QWindow>(handle));
}

// The user is in the program: it has the focus, by the user's own act (a
// click or key in one of its windows, or a change of the focus to a window
// that the program did not show by itself).
bool userIsInTheProgram()
{
    QWindow* focus = QGuiApplication::focusWindow();
    if (!focus)
        return false;
    // The top-level window (the focus may be in a native child of it).
    while (QWindow* parent = focus->parent())
        focus = parent;
    QList<QPointer<QWindow>>& unasked = shownWithoutTheKeyboard();
    unasked.removeAll(QPointer<QWindow>());
    return !unasked.contains(QPointer<QWindow>(focus));
}

// Runs its call once the user is back in the program, unless its context
// is gone first: at the user's first click or key in one of the program's
// windows. A change of the focus alone does not count: the window manager
// may hand the focus to one of the program's windows by itself.
class UserReturnWatch : public QObject {
public:
    UserReturnWatch(QObject* context, std::function<void()> then)
        : QObject(context)
        , m_then(std::move(then))
    {
        qApp->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Looked at once the input is handled (and the windows shown without
        // the keyboard are forgotten).
        if (isTheUsersInputInTheProgram(watched, event))
            QMetaObject::invokeMethod(
                this, [this] { check(); }, Qt::QueuedConnection);
        return false;
    }

private:
    void check()
    {
        if (!m_then || !userIsInTheProgram())
            return;
        std::function<void()> then = std::move(m_then);
        m_then = nullptr;
        qApp->removeEventFilter(this);
        deleteLater();
        then();
    }

    std::function<void()> m_then;
};

QList<quintptr> ourWindowIds()
{
    QList<quintptr> ids;
    for (QWindow* window : QGuiApplication::allWindows()) {
        if (window->handle())
            ids << quintptr(window->winId());
    }
    return ids;
}

} // namespace

bool programIsActive()
{
    return QGuiApplication::focusWindow() != nullptr;
}

QMetaObject::Connection onFocusChange(QObject* context, std::function<void()> changed)
{
    // Queued: when the focus window changes, the widgets' active window and
    // the pop-ups Qt closes on a loss of the focus follow only afterwards.
    return QObject::connect(
        qGuiApp, &QGuiApplication::focusWindowChanged, context, [changed = std::move(changed)] { changed(); },
        Qt::QueuedConnection);
}

void whenActive(QObject* context, std::function<void()> then)
{
    if (programIsActive()) {
        then();
        return;
    }
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = onFocusChange(context, [connection, then = std::move(then)] {
        if (!programIsActive())
            return;
        QObject::disconnect(*connection);
        then();
    });
}

void showByItself(QWidget* window)
{
    if (!window)
        return;
    if (userIsInTheProgram()) {
        window->show();
        window->raise();
        window->activateWindow();
        forgetShownWithoutTheKeyboard(window);
        return;
    }
    if (!window->isVisible()) {
        // The window manager is asked not to give it the focus as it maps
        // (on X11: a user time of 0). Later shows are the user's and activate.
        const bool without = window->testAttribute(Qt::WA_ShowWithoutActivating);
        window->setAttribute(Qt::WA_ShowWithoutActivating, true);
        if (QWindow* handle = window->windowHandle())
            handle->setProperty("_q_showWithoutActivating", true);
        window->show();
        window->setAttribute(Qt::WA_ShowWithoutActivating, without);
        if (QWindow* handle = window->windowHandle()) {
            handle->setProperty("_q_showWithoutActivating", without);
            noteShownWithoutTheKeyboard(handle);
        }
    }
    QApplication::alert(window);
}

UserAct::UserAct()
    : m_presses(std::make_unique<X11UserPresses>())
{
    pendingActs().push_back(this);
}

UserAct::~UserAct()
{
    std::vector<const UserAct*>& acts = pendingActs();
    acts.erase(std::remove(acts.begin(), acts.end(), this), acts.end());
}

bool UserAct::userWentElsewhere() const
{
    // Without the user's presses the act stands: the keyboard may have been
    // handed over by the desktop alone.
    if (!m_presses->isWatching())
        return false;
    return anotherApplicationHasTheKeyboard().value_or(false) && m_presses->count() > 0;
}

std::optional<bool> anotherApplicationHasTheKeyboard()
{
    const std::optional<X11Keyboard::Holder> holder = X11Keyboard::holder(ourWindowIds());
    if (!holder)
        return std::nullopt;
    return *holder == X11Keyboard::Holder::anotherClient;
}

ShownByItself::ShownByItself()
{
    if (shownByItself().depth++ != 0)
        return;
    const std::vector<const UserAct*>& acts = pendingActs();
    shownByItself().programWasActive = acts.empty() ? userIsInTheProgram() : !acts.back()->userWentElsewhere();
}

ShownByItself::~ShownByItself()
{
    --shownByItself().depth;
}

bool ShownByItself::isOn()
{
    return shownByItself().depth > 0;
}

bool ShownByItself::programWasActive()
{
    return !isOn() || shownByItself().programWasActive;
}

void bringForward(QWidget* window)
{
    if (!window)
        return;
    if (ShownByItself::programWasActive() || userIsInTheProgram()) {
        window->show();
        window->raise();
        window->activateWindow();
        forgetShownWithoutTheKeyboard(window);
        return;
    }
    showByItself(window);
}

void whenTheUserIsHere(QObject* context, std::function<void()> then)
{
    if (ShownByItself::programWasActive() || userIsInTheProgram()) {
        then();
        return;
    }
    // The user's return, not the program's own showing, lets it come.
    new UserReturnWatch(context, std::move(then));
}

namespace {

// Asks the window manager to activate a window once it is on screen: a
// window that was only just shown is not yet the window manager's, which
// would ignore the request.
class ActivationWhenExposed : public QObject {
public:
    explicit ActivationWhenExposed(QWindow* window)
        : QObject(window)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* window = static_cast<QWindow*>(watched);
        if (event->type() == QEvent::Expose && window->isExposed()) {
            X11Workspace::activateWindow(quintptr(window->winId()));
            deleteLater();
        }
        return false;
    }
};

} // namespace

void bringForwardAsAsked(QWidget* window)
{
    if (!window)
        return;
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    QWindow* handle = window->windowHandle();
    if (!handle || QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    if (handle->isExposed())
        X11Workspace::activateWindow(quintptr(handle->winId()));
    else
        new ActivationWhenExposed(handle);
}

} // namespace WindowActivation
