#pragma once
// Renders panel views to build/tests/gallery/panels-<name>-<light|dark>.png
// for a person to look at.

#include "Platform/Appearance/Appearance.h"
#include "Platform/Fonts/FontRegistry.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>

#include <functional>

namespace PanelsGallery {

inline void spin()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Runs the event loop until condition holds; false after ms of real time.
inline bool spinUntil(const std::function<bool()>& condition, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(500);
    }
    return true;
}

// Builds the view once per appearance and saves what it draws.
inline void render(const QString& name, const std::function<QWidget*()>& build)
{
    FontRegistry::registerInterFonts();
    DSAnimatedValue::setAnimationsEnabled(false);
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const bool dark : {false, true}) {
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
        std::unique_ptr<QWidget> widget(build());
        widget->show();
        spin();
        const QString path = folder + QStringLiteral("/panels-") + name + (dark ? "-dark.png" : "-light.png");
        EXPECT_TRUE(widget->grab().save(path)) << path.toStdString();
    }
    Appearance::shared().setApplicationAppearance(std::nullopt);
    DSAnimatedValue::setAnimationsEnabled(true);
}

} // namespace PanelsGallery
