#include "UI/WindowActivation.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <memory>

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

ShownByItself::ShownByItself()
{
    if (shownByItself().depth++ == 0)
        shownByItself().programWasActive = programIsActive();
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

} // namespace WindowActivation
