/*
 * Decides whether the application appears light or dark: a forced appearance wins, otherwise the
 * window colour of the desktop's palette decides. Once the application sets its own palette,
 * QGuiApplication::palette() no longer tells the desktop's, so a copy is kept in m_desktopPalette.
 * The event filter on the application object notices palette and theme changes, refreshes that
 * copy and emits changed() when the outcome may differ.
 */
#include "Platform/Appearance/Appearance.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QScopedValueRollback>

namespace {

bool hasGuiApplication()
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

} // namespace

Appearance& Appearance::shared()
{
    // Runs once and the instance is never deleted. The application object must exist by the first
    // call, or no event filter is installed.
    static Appearance* instance = [] {
        auto* a = new Appearance;
        if (auto* app = QCoreApplication::instance()) {
            // Qt runs an event filter only when it lives in the same thread as the object it
            // watches.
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

QPalette Appearance::desktopPalette() const
{
    if (m_desktopPalette)
        return *m_desktopPalette;
    if (hasGuiApplication())
        return QGuiApplication::palette();
    return QPalette();
}

bool Appearance::desktopIsDark() const
{
    if (!m_desktopPalette && !hasGuiApplication())
        return false;
    // A window colour of #303030 has lightness 48/255, about 0.19, and counts as dark; exactly 0.5
    // counts as light.
    return desktopPalette().color(QPalette::Window).lightnessF() < 0.5;
}

void Appearance::setPaletteQuietly(const QPalette& palette)
{
    // setPalette() sends ApplicationPaletteChange before it returns; the flag keeps eventFilter()
    // from taking that for a desktop change.
    const QScopedValueRollback<bool> setting(m_settingPalette, true);
    QGuiApplication::setPalette(palette);
}

void Appearance::setApplicationPalette(const QPalette& palette)
{
    if (!hasGuiApplication())
        return;
    // Only the first call may copy: by the second, the application palette is already our own.
    if (!m_desktopPalette)
        m_desktopPalette = QGuiApplication::palette();
    m_ownPalette = palette;
    setPaletteQuietly(palette);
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
    // No exact match, so the first candidate of equal darkness wins: vibrantDark against {aqua,
    // darkAqua} gives darkAqua.
    for (AppearanceName candidate : candidates) {
        if (isDark(candidate) == isDark(appearance))
            return candidate;
    }
    return std::nullopt;
}

void Appearance::takeDesktopPalette(const QPalette& palette)
{
    // Read before the copy is replaced, as desktopIsDark() judges by it. The copy is updated even
    // under a forced appearance, so that lifting it falls back to the current desktop.
    const bool wasDark = desktopIsDark();
    m_desktopPalette = palette;
    if (!m_forced && desktopIsDark() != wasDark)
        emit changed();
}

void Appearance::scheduleDesktopRead()
{
    // A theme change reaches each window; the flag folds that burst into one queued read.
    if (m_readScheduled)
        return;
    m_readScheduled = true;
    QMetaObject::invokeMethod(this, &Appearance::readDesktopPalette, Qt::QueuedConnection);
}

void Appearance::readDesktopPalette()
{
    m_readScheduled = false;
    if (!hasGuiApplication())
        return;
    if (!m_ownPalette) {
        takeDesktopPalette(QGuiApplication::palette());
        return;
    }
    // Qt fills every role a palette leaves unset from the desktop's palette:
    // for a moment the application's palette sets none, which shows the
    // desktop's whole; then it is the application's own again.
    QPalette none = *m_ownPalette;
    none.setResolveMask(0);
    setPaletteQuietly(none);
    const QPalette desktop = QGuiApplication::palette();
    setPaletteQuietly(*m_ownPalette);
    // Comes after our palette is back, so that slots of changed() don't run while the desktop's is
    // in place.
    takeDesktopPalette(desktop);
}

bool Appearance::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::ApplicationPaletteChange:
        // Not from setApplicationPalette(): the desktop's new palette, which a
        // platform plugin gave as the application palette.
        if (watched == QCoreApplication::instance() && !m_settingPalette && hasGuiApplication()) {
            if (m_ownPalette) {
                const QPalette desktop = QGuiApplication::palette();
                // The masks are compared too, since equal colours can still differ in which roles
                // were set explicitly.
                if (desktop != *m_ownPalette || desktop.resolveMask() != m_ownPalette->resolveMask()) {
                    setPaletteQuietly(*m_ownPalette);
                    takeDesktopPalette(desktop);
                }
            } else {
                // Before the application has its own palette, every change is
                // announced, as what is drawn follows the application palette.
                m_desktopPalette.reset();
                if (!m_forced)
                    emit changed();
            }
        }
        break;
    case QEvent::ThemeChange:
        // Sent to every window when the platform theme reports a change.
        scheduleDesktopRead();
        break;
    default: break;
    }
    return QObject::eventFilter(watched, event);
}
