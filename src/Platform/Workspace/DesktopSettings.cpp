/*
 * Opens a settings page by sending a D-Bus message to the GNOME settings application. The desktop
 * is checked first, then the session bus, then which of two service names the bus knows; the first
 * one known gets the request. The reply is not awaited, so success means the message was handed to
 * the bus, not that the page appeared.
 */
#include "Platform/Workspace/DesktopSettings.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariantList>
#include <QVariantMap>

namespace DesktopSettings {

namespace {

QString gnomePanel(Page page)
{
    switch (page) {
    case Page::sound:
        return QStringLiteral("sound");
    }
    return {};
}

bool isGnomeLike()
{
    // The variable is a colon-separated list, so one match is enough: "ubuntu:GNOME" becomes
    // "ubuntu" and "gnome" and is accepted.
    const QByteArray desktops = qgetenv("XDG_CURRENT_DESKTOP").toLower();
    for (const QByteArray& name : desktops.split(':')) {
        if (name == "gnome" || name == "unity" || name == "budgie" || name == "pop")
            return true;
    }
    return false;
}

// org.freedesktop.Application.ActivateAction("launch-panel", [<(panel, [])>], {})
bool activateGnomePanel(const QString& service, const QString& panel)
{
    // The object path follows from the service name: "org.gnome.Settings" gives
    // "/org/gnome/Settings".
    QString path = QLatin1Char('/') + service;
    path.replace(QLatin1Char('.'), QLatin1Char('/'));
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.Application"),
                                                       QStringLiteral("ActivateAction"));
    // The panel name and its empty argument list must travel as one D-Bus structure inside a
    // variant, hence the marshalling by hand.
    QDBusArgument target;
    target.beginStructure();
    target << panel << QVariantList{};
    target.endStructure();
    call << QStringLiteral("launch-panel")
         << QVariantList{QVariant::fromValue(QDBusVariant(QVariant::fromValue(target)))} << QVariantMap{};
    // The bus starts the settings application when needed; its start may take
    // longer than anyone should wait on, so the call is not awaited.
    return QDBusConnection::sessionBus().send(call);
}

} // namespace

bool open(Page page)
{
    if (!isGnomeLike() || !QDBusConnection::sessionBus().isConnected())
        return false;
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    if (!bus)
        return false;
    // Both lists are needed: a service may be startable but not running, or running without the
    // bus being able to start it.
    const QStringList activatable = bus->activatableServiceNames().value();
    const QStringList running = bus->registeredServiceNames().value();
    for (const QString& service : {QStringLiteral("org.gnome.Settings"), QStringLiteral("org.gnome.ControlCenter")}) {
        if (activatable.contains(service) || running.contains(service))
            return activateGnomePanel(service, gnomePanel(page));
    }
    return false;
}

} // namespace DesktopSettings
