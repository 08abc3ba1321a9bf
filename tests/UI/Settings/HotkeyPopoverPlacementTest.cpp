// The hotkey popover stays within the screen when a refusal makes it taller.
#include "Localization/LocalizationManager.h"
#include "UI/Settings/HotkeyRecorderView.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Lets events run until done() holds or a bound has passed.
template <typename Done> bool waitFor(Done done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

QRect globalRect(const QWidget* widget)
{
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

} // namespace

// Opened just above the screen's bottom edge, the popover fits; the refusal's
// sentence makes it taller, and it is placed again so that all of it, its
// buttons included, stays on the screen.
TEST(HotkeyPopoverPlacementTest, ARefusalKeepsThePopoverAndItsButtonsWithinTheScreen)
{
    const QString language = LocalizationManager::shared().locale();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    for (const char* locale : {"de", "ru"}) {
        SCOPED_TRACE(locale);
        LocalizationManager::shared().setLocale(QString::fromLatin1(locale));
        QWidget anchor;
        anchor.resize(420, 40);
        auto popover = std::make_unique<HotkeyPopover>(QStringLiteral("Hotkey"), HotkeyPopover::Actions {});
        popover->adjustSize();
        const int before = popover->height();
        // The popover's bottom a few pixels above the screen's.
        anchor.move(area.left() + 100, area.bottom() + 1 - before - anchor.height() - 8);
        anchor.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&anchor));
        popover->popUpBelow(&anchor);
        ASSERT_TRUE(waitFor([&] { return popover->isVisible(); }));
        EXPECT_TRUE(area.contains(popover->frameGeometry()));
        EXPECT_GE(popover->geometry().top(), globalRect(&anchor).bottom()) << "it opens below its anchor";

        emit popover->recorder()->engine().refused(HotkeyRecorderEngine::Refusal::takenFromEveryApplication);
        ASSERT_TRUE(waitFor([&] { return popover->height() > before; }));
        EXPECT_TRUE(waitFor([&] { return area.contains(popover->frameGeometry()); }))
            << popover->frameGeometry().y() << "+" << popover->frameGeometry().height() << " on a screen to "
            << area.bottom();
        EXPECT_TRUE(area.contains(globalRect(popover->cancelButton())));
        EXPECT_TRUE(area.contains(globalRect(popover->resetButton())));
        popover->close();
    }
    LocalizationManager::shared().setLocale(language);
}
