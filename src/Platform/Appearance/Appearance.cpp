#include "Platform/Appearance/Appearance.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

Appearance& Appearance::shared()
{
    static Appearance* instance = [] {
        auto* a = new Appearance;
        if (auto* app = QCoreApplication::instance()) {
            a->moveToThread(app->thread());
            app->installEventFilter(a);
        }
        return a;
    }();
    return *instance;
}

Appearance::Appearance(QObject* parent)
    : QObject(parent)
{
}

bool Appearance::isDark(AppearanceName appearance)
{
    return appearance == AppearanceName::darkAqua || appearance == AppearanceName::vibrantDark;
}

AppearanceName Appearance::current() const
{
    if (m_forced)
        return *m_forced;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        const QColor window = QGuiApplication::palette().color(QPalette::Window);
        return window.lightnessF() < 0.5 ? AppearanceName::darkAqua : AppearanceName::aqua;
    }
    return AppearanceName::aqua;
}

void Appearance::setApplicationAppearance(std::optional<AppearanceName> appearance)
{
    if (m_forced == appearance)
        return;
    m_forced = appearance;
    emit changed();
}

std::optional<AppearanceName> Appearance::bestMatch(AppearanceName appearance, const QList<AppearanceName>& candidates)
{
    for (AppearanceName candidate : candidates) {
        if (candidate == appearance)
            return candidate;
    }
    for (AppearanceName candidate : candidates) {
        if (isDark(candidate) == isDark(appearance))
            return candidate;
    }
    return std::nullopt;
}

bool Appearance::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange && !m_forced)
        emit changed();
    return QObject::eventFilter(watched, event);
}
