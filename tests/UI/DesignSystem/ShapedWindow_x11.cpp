// Rounded windows on an X server without a compositing manager: their
// transparent pixels would show black there, so the pill, its satellites, the
// meeting banner and the pop-ups are opaque and cut to their shape, and only
// become translucent while a compositing manager (here the test, owning its
// selection) runs.
#include "Platform/Windowing/CompositingManager.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/FloatingPill/FloatingHintWindow.h"
#include "UI/FloatingPill/FloatingPillWindow.h"
#include "UI/FloatingPill/PillTooltips.h"
#include "UI/FloatingPill/SessionTimeLimitWarningTooltip.h"
#include "UI/MeetingBanner/MeetingBannerView.h"
#include "UI/MeetingBanner/MeetingBannerWindow.h"
#include "UI/Settings/HotkeyRecorderView.h"
#include "support/AudioTestSupport.h"

#include <QEnterEvent>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

const QColor backdropColor(0, 200, 0);
const QColor capsuleColor(200, 0, 0);

// A plain green window under the tested ones: what their corners must show.
class Backdrop : public QWidget {
public:
    Backdrop()
        : QWidget(nullptr, Qt::FramelessWindowHint)
    {
        setGeometry(0, 0, 1100, 600);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), backdropColor); }
};

// The pill's content: a red capsule filling it.
class Capsule : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        DSPaint::fill(painter, DSPaint::capsule(QRectF(rect())), capsuleColor);
    }
};

class ShapedWindowX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        selection = XInternAtom(display, "_NET_WM_CM_S0", False);
        ASSERT_EQ(XGetSelectionOwner(display, selection), Window(None)) << "the test display has no compositor";
    }
    void TearDown() override
    {
        if (compositor)
            XDestroyWindow(display, compositor);
        if (display)
            XCloseDisplay(display);
    }

    static QColor screenPixel(const QPoint& at)
    {
        return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixelColor(0, 0);
    }
    int depth(QWidget* window)
    {
        XWindowAttributes attributes {};
        XGetWindowAttributes(display, Window(window->winId()), &attributes);
        return attributes.depth;
    }
    // The window is on screen, drawn and opaque: its corners show the
    // backdrop. probe is a point of the window's own fill.
    void expectOpaqueWithClearCorners(QWidget* window, const QPoint& probe, const char* name)
    {
        EXPECT_FALSE(window->testAttribute(Qt::WA_TranslucentBackground)) << name;
        EXPECT_EQ(depth(window), 24) << name << ": no alpha channel";
        const QColor fill = window->grab().toImage().pixelColor(probe);
        const QRect frame = window->geometry();
        EXPECT_TRUE(AudioTestSupport::waitUntil([&] { return screenPixel(frame.topLeft() + probe) == fill; }))
            << name << " is drawn";
        for (const QPoint& corner : {frame.topLeft(), frame.topRight(), frame.bottomLeft(), frame.bottomRight()})
            EXPECT_EQ(screenPixel(corner).name(), backdropColor.name())
                << name << ": the corner shows what lies behind, not black";
    }
    void setCompositorRunning(bool running)
    {
        if (running) {
            compositor = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
            XSetSelectionOwner(display, selection, compositor, CurrentTime);
        } else {
            XDestroyWindow(display, compositor);
            compositor = 0;
        }
        XFlush(display);
    }

    Display* display = nullptr;
    Atom selection = None;
    Window compositor = 0;
};

TEST_F(ShapedWindowX11Test, TranslucentOnlyWhileACompositingManagerRuns)
{
    Backdrop backdrop;
    backdrop.show();
    ASSERT_TRUE(AudioTestSupport::waitUntil([&] { return screenPixel(QPoint(650, 350)) == backdropColor; }));

    FloatingPillWindow pill;
    pill.setContent(new Capsule);
    pill.setGeometry(100, 100, 120, 40);
    pill.show();
    HotkeyPopover popover(QStringLiteral("Hotkey"), {});
    popover.move(300, 100);
    popover.show();
    ASSERT_FALSE(CompositingManager::shared().isRunning());
    expectOpaqueWithClearCorners(&pill, QPoint(60, 20), "pill");
    expectOpaqueWithClearCorners(&popover, QPoint(popover.width() / 2, 4), "pop-up");

    // A compositing manager starts: the pill on screen turns translucent at
    // once; the open pop-up keeps its window until it closes.
    setCompositorRunning(true);
    ASSERT_TRUE(AudioTestSupport::waitUntil([&] { return CompositingManager::shared().isRunning(); }));
    EXPECT_TRUE(pill.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(pill.isVisible());
    EXPECT_EQ(depth(&pill), 32);
    EXPECT_FALSE(popover.testAttribute(Qt::WA_TranslucentBackground));
    popover.close();
    EXPECT_TRUE(AudioTestSupport::waitUntil([&] { return popover.testAttribute(Qt::WA_TranslucentBackground); }));
    popover.show();
    EXPECT_EQ(depth(&popover), 32);
    popover.close();

    // It stops: opaque again, with clear corners.
    setCompositorRunning(false);
    ASSERT_TRUE(AudioTestSupport::waitUntil([&] { return !CompositingManager::shared().isRunning(); }));
    ASSERT_TRUE(pill.isVisible());
    expectOpaqueWithClearCorners(&pill, QPoint(60, 20), "pill");
    EXPECT_FALSE(popover.testAttribute(Qt::WA_TranslucentBackground));
}

// The satellites above the pill and the meeting banner: their shapes come from
// their content (a tooltip's capsule without its shadow; the banner's card
// and, while the pointer is over it, the close button over its corner).
TEST_F(ShapedWindowX11Test, SatellitesAndBannerAreCutToTheirContentWithoutACompositingManager)
{
    Backdrop backdrop;
    backdrop.show();
    ASSERT_TRUE(AudioTestSupport::waitUntil([&] { return screenPixel(QPoint(650, 350)) == backdropColor; }));

    struct Case {
        const char* name;
        std::function<PillTooltip*()> make;
    };
    const std::vector<Case> cases {
        {"hint", [] { return new HintTooltip(QStringLiteral("⌃⇧Space")); }},
        {"meeting badge", [] { return new MeetingBadgeTooltip; }},
        {"meeting switch",
            [] {
                return new MeetingSwitchPromptView(
                    {}, {}, QStringLiteral("pill.meetingDetected"), QStringLiteral("person.2.wave.2"), {});
            }},
        {"notification", [] { return new SavedToHistoryTooltip; }},
        {"session warning", [] { return new SessionTimeLimitWarningTooltip(120, {}); }},
    };
    std::vector<std::unique_ptr<FloatingHintWindow>> satellites;
    std::vector<QPoint> probes;
    int y = 10;
    for (const Case& c : cases) {
        auto window = std::make_unique<FloatingHintWindow>();
        PillTooltip* tooltip = c.make();
        window->setContent(tooltip);
        window->setFrame(QRect(QPoint(20, y), tooltip->sizeHint()), 0);
        window->show();
        const QRectF capsule = tooltip->capsuleRect();
        probes.push_back(QPoint(int(capsule.left() + 6), int(capsule.center().y())));
        y += window->height() + 4;
        satellites.push_back(std::move(window));
    }

    MeetingBannerWindow banner;
    auto* view = new MeetingBannerView(QStringLiteral("Call"), QStringLiteral("Start"), {}, {}, &banner);
    banner.setGeometry(QRect(QPoint(600, 10), view->sizeHint()));
    banner.show();
    const QPoint bannerProbe(int(view->cardRect().left() + 4), int(view->cardRect().center().y()));
    const QPoint closeCentre = view->closeButton()->geometry().center();

    ASSERT_FALSE(CompositingManager::shared().isRunning());
    for (std::size_t i = 0; i < satellites.size(); ++i)
        expectOpaqueWithClearCorners(satellites[i].get(), probes[i], cases[i].name);
    expectOpaqueWithClearCorners(&banner, bannerProbe, "banner");
    // The close button's corner of the window shows what lies behind, until
    // the pointer comes over the banner and the button with it.
    EXPECT_EQ(screenPixel(banner.geometry().topLeft() + closeCentre).name(), backdropColor.name());
    QEnterEvent enter(QPointF(100, 30), QPointF(100, 30), QPointF(100, 30));
    QCoreApplication::sendEvent(view, &enter);
    const QColor closeFill = MeetingBannerView::closeBgColor().resolved();
    EXPECT_TRUE(AudioTestSupport::waitUntil([&] {
        const QColor drawn = screenPixel(banner.geometry().topLeft() + closeCentre + QPoint(0, -5));
        return drawn != backdropColor && std::abs(drawn.red() - closeFill.red()) < 8
            && std::abs(drawn.green() - closeFill.green()) < 8;
    })) << "the close button is drawn over the card's corner";
    EXPECT_EQ(screenPixel(banner.geometry().topLeft()).name(), backdropColor.name());

    // A compositing manager starts: all of them turn translucent, as before.
    setCompositorRunning(true);
    ASSERT_TRUE(AudioTestSupport::waitUntil([&] { return CompositingManager::shared().isRunning(); }));
    for (std::size_t i = 0; i < satellites.size(); ++i) {
        EXPECT_TRUE(satellites[i]->testAttribute(Qt::WA_TranslucentBackground)) << cases[i].name;
        EXPECT_TRUE(satellites[i]->mask().isEmpty()) << cases[i].name;
        EXPECT_EQ(depth(satellites[i].get()), 32) << cases[i].name;
    }
    EXPECT_TRUE(banner.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(banner.mask().isEmpty());
    EXPECT_EQ(depth(&banner), 32);
    setCompositorRunning(false);
    ASSERT_TRUE(AudioTestSupport::waitUntil([&] { return !CompositingManager::shared().isRunning(); }));
    EXPECT_FALSE(banner.testAttribute(Qt::WA_TranslucentBackground));
    for (auto& satellite : satellites)
        satellite->orderOut();
    banner.hide();
}

} // namespace
