/*
 * Keeps one live window per identifier: the first open builds, tags, stores and announces it
 * before bringing it forward, and later ones reuse it.
 */
#include "UI/WindowRegistry.h"

#include "UI/WindowActivation.h"

namespace {
const char* const kIdentifierProperty = "murmeloWindowIdentifier";
}

WindowRegistry::WindowRegistry(QObject* parent)
    : QObject(parent)
{
}

WindowRegistry::~WindowRegistry()
{
    // A window destroyed earlier has left a null QPointer here, on which delete does nothing.
    for (const QPointer<QWidget>& window : std::as_const(m_windows))
        delete window.data();
}

void WindowRegistry::declare(const QString& identifier, Factory factory)
{
    // Declaring an identifier again swaps its factory but keeps its first place in the order; a
    // window already built stays.
    if (!m_factories.contains(identifier))
        m_order.append(identifier);
    m_factories.insert(identifier, std::move(factory));
}

QWidget* WindowRegistry::window(const QString& identifier) const
{
    return m_windows.value(identifier).data();
}

QWidget* WindowRegistry::open(const QString& identifier)
{
    QWidget* existing = window(identifier);
    if (!existing) {
        const Factory factory = m_factories.value(identifier);
        if (!factory)
            return nullptr;
        existing = factory();
        if (!existing)
            return nullptr;
        // Tagged and stored before the signal, so that a receiver can already use identifierOf()
        // and window().
        existing->setProperty(kIdentifierProperty, identifier);
        m_windows.insert(identifier, existing);
        emit windowCreated(identifier, existing);
    }
    WindowActivation::bringForward(existing);
    return existing;
}

void WindowRegistry::hide(const QString& identifier)
{
    if (QWidget* existing = window(identifier))
        existing->hide();
}

QString WindowRegistry::identifierOf(const QWidget* window)
{
    return window ? window->property(kIdentifierProperty).toString() : QString();
}
