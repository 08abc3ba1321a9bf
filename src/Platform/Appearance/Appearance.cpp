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
    return desktopIsDark() ? AppearanceName::darkAqua : AppearanceName::aqua;
}

bool Appearance::desktopIsDark() const
{
    if (m_desktopPalette)
        return m_desktopPalette->color(QPalette::Window).lightnessF() < 0.5;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5;
    return false;
}

void Appearance::setApplicationPalette(const QPalette& palette)
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    if (!m_desktopPalette)
        m_desktopPalette = QGuiApplication::palette();
    m_settingPalette = true;
    QGuiApplication::setPalette(palette);
    m_settingPalette = false;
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
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange
        && !m_settingPalette && !m_desktopPalette && !m_forced)
        emit changed();
    return QObject::eventFilter(watched, event);
}
