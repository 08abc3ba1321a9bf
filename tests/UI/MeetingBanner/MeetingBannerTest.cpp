// The meeting banner's controller (show, hide, the two buttons, a show while
// the previous banner is still fading out) and its view (layout, hover,
// appearance). Time runs on a TestClock; the slide animations are switched off.
#include "Async/Clock.h"
#include "Core/UserDefaults.h"
#include "Platform/Appearance/Appearance.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/MeetingBanner/MeetingBannerView.h"
#include "UI/MeetingBanner/MeetingBannerWindow.h"

#include <QDir>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>

#include <gtest/gtest.h>

namespace {

// Drives a controller without a window manager's or a user's help: buttons are clicked through the
// view, and the end of a fade is brought about by advancing the clock. Callbacks made by
// showBanner() write into calls, so a test can check which ran, and how often.
class MeetingBannerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UserDefaults::setStandard(&defaults);
        Clock::setShared(&clock);
        DSAnimatedValue::setAnimationsEnabled(false);
    }
    void TearDown() override
    {
        // The controller goes while the clock and the defaults it may use are still installed.
        // Waiting for the member's own destruction would be too late, as the shared pointers are
        // null by then.
        controller.reset();
        DSAnimatedValue::setAnimationsEnabled(true);
        Clock::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }
    // The callbacks hold this, so they are valid as long as the fixture, even after the controller
    // is reset.
    void showBanner(const QString& subtitle = QStringLiteral("Zoom call in progress"))
    {
        controller->show(
            subtitle, QStringLiteral("Record meeting"), [this] { calls << QStringLiteral("start"); },
            [this] { calls << QStringLiteral("dismiss"); });
    }
    // Fires whatever is due within the hide time. Until this is called, a hidden banner's panel is
    // still there.
    void finishHideAnimation() { clock.advance(Clock::Duration(MeetingBannerWindowController::hideDurationMs)); }

    UserDefaults defaults {QString()};
    TestClock clock;
    // Created with the fixture object, thus before SetUp() installs the clock and the defaults;
    // banners are shown after that.
    std::unique_ptr<MeetingBannerWindowController> controller = std::make_unique<MeetingBannerWindowController>();
    QStringList calls;
};

// Separates two ideas that the other tests rely on: isBannerVisible() turns false as soon as
// hide() is called, while window() keeps the panel until the fade is over.
TEST_F(MeetingBannerTest, ShowPlacesTheBannerAtTheTopRightAndHideDiscardsIt)
{
    showBanner();
    ASSERT_TRUE(controller->isBannerVisible());
    MeetingBannerWindow* window = controller->window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    // All four flags must be set together. With WA_ShowWithoutActivating they keep the banner
    // above other windows without taking the keyboard from them.
    EXPECT_TRUE(window->windowFlags().testFlags(
        Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(window->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(window->size(), QSize(400, 80));
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // The position is compared with the controller's own calculation because the screen differs
    // between machines; the numbers are pinned in the next test.
    EXPECT_EQ(window->geometry(), MeetingBannerWindowController::restingGeometry(available, QSize(400, 80)));
    EXPECT_DOUBLE_EQ(window->windowOpacity(), 1.0);

    controller->hide();
    EXPECT_FALSE(controller->isBannerVisible());
    EXPECT_EQ(controller->window(), window) << "the panel stays while it fades out";
    finishHideAnimation();
    EXPECT_EQ(controller->window(), nullptr);
    EXPECT_TRUE(calls.isEmpty());
}

TEST_F(MeetingBannerTest, RestingPlaceIsSixPointsFromTheRightAndEightFromTheTop)
{
    // Across, 0 + 1440 - 400 - 6 = 1034; down, 25 + 8 = 33. The available area's own offset
    // counts, here a 25 pixel strip at the top.
    EXPECT_EQ(MeetingBannerWindowController::restingGeometry(QRect(0, 25, 1440, 875), QSize(400, 80)),
        QRect(1034, 33, 400, 80));
    // A second screen to the right and a larger panel: x is 2774, so neither the origin nor the
    // panel size may be assumed.
    EXPECT_EQ(MeetingBannerWindowController::restingGeometry(QRect(1920, 0, 1280, 800), QSize(420, 90)),
        QRect(1920 + 1280 - 420 - 6, 8, 420, 90));
}

// A show while a banner is up is dropped whole, its texts and its callbacks alike: the click
// writes "start", not "start2".
TEST_F(MeetingBannerTest, SecondShowWhileUpKeepsTheFirstBanner)
{
    showBanner(QStringLiteral("first"));
    MeetingBannerWindow* first = controller->window();
    controller->show(
        QStringLiteral("second"), QStringLiteral("Record"), [this] { calls << QStringLiteral("start2"); },
        [this] { calls << QStringLiteral("dismiss2"); });
    EXPECT_EQ(controller->window(), first);
    EXPECT_EQ(controller->view()->subtitle(), QStringLiteral("first"));
    controller->view()->startButton()->click();
    EXPECT_EQ(calls, QStringList {QStringLiteral("start")});
}

TEST_F(MeetingBannerTest, EachButtonHidesTheBannerBeforeItsCallbackRuns)
{
    for (const bool start : {true, false}) {
        SCOPED_TRACE(start ? "start" : "dismiss");
        calls.clear();
        // Starts as true, so that a callback that did not run would fail the check below as well.
        bool visibleInCallback = true;
        controller->show(
            QStringLiteral("Zoom call in progress"), QStringLiteral("Record meeting"),
            [&] {
                visibleInCallback = controller->isBannerVisible();
                calls << QStringLiteral("start");
            },
            [&] {
                visibleInCallback = controller->isBannerVisible();
                calls << QStringLiteral("dismiss");
            });
        MeetingBannerView* view = controller->view();
        ASSERT_NE(view, nullptr);
        if (start)
            view->startButton()->click();
        else
            view->closeButton()->click();
        EXPECT_EQ(calls, QStringList {start ? QStringLiteral("start") : QStringLiteral("dismiss")});
        // The callback already sees the banner as hidden, so it may ask the controller about its
        // state or have the owner hide it again.
        EXPECT_FALSE(visibleInCallback);
        EXPECT_FALSE(controller->isBannerVisible());
        // A second hide (the owner's) changes nothing.
        controller->hide();
        // Also clears the way for the second pass, which must begin with no panel left from the
        // first.
        finishHideAnimation();
        EXPECT_EQ(controller->window(), nullptr);
    }
}

TEST_F(MeetingBannerTest, HideWithoutABannerDoesNothing)
{
    controller->hide();
    EXPECT_FALSE(controller->isBannerVisible());
    // No timer may be left behind: one started here could later act on a banner shown in the
    // meantime.
    EXPECT_EQ(clock.pendingCount(), 0);
}

// Since hide() makes isBannerVisible() false at once, a show during the fade is not dropped as in
// the case above but gets a new panel. Two panels then exist together, and the timer of the first
// must not touch the second.
TEST_F(MeetingBannerTest, BannerShownDuringTheHideAnimationStaysAndCanBeHidden)
{
    showBanner(QStringLiteral("first"));
    MeetingBannerWindow* first = controller->window();
    controller->hide();
    showBanner(QStringLiteral("second"));
    MeetingBannerWindow* second = controller->window();
    // The clock has not moved, so the first panel still exists and the new one cannot have been
    // given its address.
    ASSERT_NE(second, first);
    EXPECT_TRUE(controller->isBannerVisible());

    // The first banner's fade ends: only its panel goes.
    finishHideAnimation();
    // The whole hide time has passed, yet only the first banner had been hidden, so the second
    // stays current and on screen.
    EXPECT_EQ(controller->window(), second);
    EXPECT_TRUE(second->isVisible());
    EXPECT_EQ(controller->view()->subtitle(), QStringLiteral("second"));

    controller->hide();
    EXPECT_FALSE(controller->isBannerVisible());
    finishHideAnimation();
    EXPECT_EQ(controller->window(), nullptr);
}

TEST_F(MeetingBannerTest, WithoutAScreenTheBannerIsBuiltButNotShownAndCanStillBeHidden)
{
    // A null screen leaves nothing to place the panel on. The controller still counts the banner
    // as up, and hiding it takes the usual path through the clock.
    controller->setScreenProvider([] { return nullptr; });
    showBanner();
    EXPECT_TRUE(controller->isBannerVisible());
    ASSERT_NE(controller->window(), nullptr);
    EXPECT_FALSE(controller->window()->isVisible());
    controller->hide();
    EXPECT_FALSE(controller->isBannerVisible());
    finishHideAnimation();
    EXPECT_EQ(controller->window(), nullptr);
}

TEST_F(MeetingBannerTest, ButtonPressedAfterTheControllerIsGoneStillRunsItsCallback)
{
    // The view outlives nothing of the controller's, so the wrappers are
    // driven through a view that was taken out of the panel first.
    showBanner();
    MeetingBannerView* view = controller->view();
    // A parent deletes its children. Taking the view out of the panel keeps it alive when the
    // controller goes, and owned deletes it at the end.
    view->setParent(nullptr);
    std::unique_ptr<MeetingBannerView> owned(view);
    controller.reset();
    // The click reaches the button's handler with no controller left to hide anything; the
    // caller's callback must run all the same.
    owned->closeButton()->click();
    EXPECT_EQ(calls, QStringList {QStringLiteral("dismiss")});
}

TEST_F(MeetingBannerTest, ViewLayoutWithAndWithoutStartButton)
{
    MeetingBannerView withButton(QStringLiteral("Zoom call in progress"), QStringLiteral("Record meeting"), {}, {});
    // A text of 500 wide letters and no start button: the width must stay fixed however long the
    // text is.
    MeetingBannerView withoutButton(QString(500, QChar('w')), std::nullopt, {}, {});
    for (MeetingBannerView* view : {&withButton, &withoutButton}) {
        EXPECT_EQ(view->sizeHint().width(), 390);
        EXPECT_EQ(view->cardRect().width(), 380);
        // The card begins 10 in from the left and top, which gives 10 + 380 = 390 in width. The
        // close button of 20 by 20 at (0, 0) has its centre at (10, 10), on the card's corner, so
        // it needs that margin.
        EXPECT_EQ(view->cardRect().topLeft(), QPointF(10, 10));
        EXPECT_EQ(view->closeButton()->geometry(), QRect(0, 0, 20, 20)) << "centred on the card's corner";
    }
    ASSERT_NE(withButton.startButton(), nullptr);
    EXPECT_EQ(withoutButton.startButton(), nullptr);
    EXPECT_TRUE(withButton.cardRect().contains(withButton.startButton()->geometry()));
    EXPECT_LE(withButton.sizeHint().height(), 80) << "fits the default panel";
}

// The view is not shown, so enter and leave are sent by hand. With animations off the opacity has
// its final value right after the event, and no clock step is needed.
TEST_F(MeetingBannerTest, ViewCloseButtonShowsOnlyWhileThePointerIsOverTheBanner)
{
    MeetingBannerView view(QStringLiteral("Call"), QStringLiteral("Record"), {}, {});
    EXPECT_DOUBLE_EQ(view.closeButtonOpacity(), 0);
    QEnterEvent enter(QPointF(50, 30), QPointF(50, 30), QPointF(50, 30));
    QCoreApplication::sendEvent(&view, &enter);
    EXPECT_TRUE(view.isHovered());
    EXPECT_DOUBLE_EQ(view.closeButtonOpacity(), 1);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&view, &leave);
    EXPECT_DOUBLE_EQ(view.closeButtonOpacity(), 0);

    MeetingBannerStartButton* button = view.startButton();
    // The button tracks hovering by itself, apart from the view, whose pointer has already left at
    // this point.
    QCoreApplication::sendEvent(button, &enter);
    EXPECT_TRUE(button->isHovered());
    EXPECT_DOUBLE_EQ(button->drawnOpacity(), 0.85);
    QCoreApplication::sendEvent(button, &leave);
    EXPECT_DOUBLE_EQ(button->drawnOpacity(), 1.0);
}

// The card is dark in light appearance and light in dark appearance; the
// renderings are kept for a look.
TEST_F(MeetingBannerTest, ViewRendersInvertedInBothAppearances)
{
    MeetingBannerView view(QStringLiteral("Zoom call in progress"), QStringLiteral("Record meeting"), {}, {});
    // Hovering brings up the close button, so that the saved pictures include it.
    QEnterEvent enter(QPointF(50, 30), QPointF(50, 30), QPointF(50, 30));
    QCoreApplication::sendEvent(&view, &enter);
    view.resize(400, 80);
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (AppearanceName appearance : {AppearanceName::aqua, AppearanceName::darkAqua}) {
        Appearance::shared().setApplicationAppearance(appearance);
        // Drawn at double resolution: a view of 400 by 80 makes an image of 800 by 160, and the
        // pixel ratio lets render() keep using the view's own units.
        QImage image(view.size() * 2, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(2);
        image.fill(QColor(128, 128, 160));
        // DrawChildren without the window background leaves the fill colour wherever the view
        // paints nothing, so the transparent margin can be told from the card.
        view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        const bool dark = Appearance::isDark(appearance);
        EXPECT_TRUE(image.save(QDir(folder).filePath(
            QStringLiteral("meeting-banner-%1.png").arg(dark ? QStringLiteral("dark") : QStringLiteral("light")))));
        // A point of the card left of the texts' end, below the subtitle.
        const QColor surface = image.pixelColor(QPoint(2 * 200, 2 * 66));
        if (dark)
            EXPECT_GT(surface.lightnessF(), 0.8);
        else
            EXPECT_LT(surface.lightnessF(), 0.3);
    }
    // The appearance is shared by the process and this fixture's TearDown() does not restore it.
    Appearance::shared().setApplicationAppearance(std::nullopt);
}

} // namespace
