#include "UI/WindowActivation.h"

#include "Platform/Input/X11UserPresence.h"
#include "Platform/Workspace/FrontmostApplication.h"

#include <QApplication>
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
    if (programIsActive()) {
        window->show();
        window->raise();
        window->activateWindow();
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
        if (QWindow* handle = window->windowHandle())
            handle->setProperty("_q_showWithoutActivating", without);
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
    shownByItself().programWasActive = acts.empty() ? programIsActive() : !acts.back()->userWentElsewhere();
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
    if (ShownByItself::programWasActive() || programIsActive()) {
        window->show();
        window->raise();
        window->activateWindow();
        return;
    }
    showByItself(window);
}

void whenTheUserIsHere(QObject* context, std::function<void()> then)
{
    if (ShownByItself::programWasActive() || programIsActive()) {
        then();
        return;
    }
    whenActive(context, std::move(then));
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
