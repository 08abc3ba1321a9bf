#include "App/ApplicationQuitShortcut.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QKeySequence>

ApplicationQuitShortcut::ApplicationQuitShortcut(std::function<void()> quit, QObject* parent)
    : QObject(parent)
    , m_quit(std::move(quit))
{
}

void ApplicationQuitShortcut::install(QCoreApplication& app)
{
    app.installEventFilter(this);
}

bool ApplicationQuitShortcut::eventFilter(QObject* watched, QEvent* event)
{
    // The press reaches the native window first and then the widget with the
    // keyboard: only the widget's is taken, so that it can be asked first.
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
        return QObject::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->isAutoRepeat() || QKeySequence(key->keyCombination()) != QKeySequence(Qt::CTRL | Qt::Key_Q))
        return QObject::eventFilter(watched, event);
    QKeyEvent override(QEvent::ShortcutOverride, key->key(), key->modifiers(), key->nativeScanCode(),
        key->nativeVirtualKey(), key->nativeModifiers(), key->text());
    override.ignore();
    QCoreApplication::sendEvent(watched, &override);
    if (override.isAccepted())
        return false;
    if (m_quit)
        m_quit();
    return true;
}
