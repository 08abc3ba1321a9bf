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
#include "Async/Clock.h"
#include "Core/UserDefaults.h"
#include "Services/Auth/AuthServiceProtocol.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/FloatingPill/FloatingPillWindowController.h"
#include "UI/Panels/AccountDropdownView.h"
#include "../FloatingPill/PillTestSupport.h"
#include "support/AudioTestSupport.h"

#include <QDir>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QWidget>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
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

// A real compositing manager (xcompmgr) starts and stops while the pill, its
// hint and the account menu are on screen: each time every one of them is
// drawn whole again, its own drawing over the backdrop, not an empty shape.
// The screen is read from the root window, where the compositing manager
// draws what it composes.
class RealCompositingManagerX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        UserDefaults::setStandard(&defaults);
        Clock::setShared(&clock);
        DSAnimatedValue::setAnimationsEnabled(false);
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        selection = XInternAtom(display, "_NET_WM_CM_S0", False);
        ASSERT_EQ(XGetSelectionOwner(display, selection), Window(None)) << "the test display has no compositor";
        ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("xcompmgr")).isEmpty())
            << "xcompmgr is not installed (scripts/install-deps installs it)";
    }
    void TearDown() override
    {
        stopCompositor();
        if (display)
            XCloseDisplay(display);
        DSAnimatedValue::setAnimationsEnabled(true);
        Clock::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }

    bool selectionOwned() { return XGetSelectionOwner(display, selection) != None; }
    // Starts xcompmgr and waits until it owns the selection and the
    // application has seen it.
    bool startCompositor()
    {
        compositor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        compositor.setStandardOutputFile(QProcess::nullDevice());
        compositor.start(QStringLiteral("xcompmgr"), {QStringLiteral("-n")});
        if (!compositor.waitForStarted(5000))
            return false;
        return AudioTestSupport::waitUntil(
            [&] { return selectionOwned() && CompositingManager::shared().isRunning(); }, 10000);
    }
    bool stopCompositor()
    {
        if (compositor.state() != QProcess::NotRunning) {
            compositor.terminate();
            if (!compositor.waitForFinished(3000)) {
                compositor.kill();
                compositor.waitForFinished(3000);
            }
        }
        return AudioTestSupport::waitUntil(
            [&] { return !selectionOwned() && !CompositingManager::shared().isRunning(); }, 10000);
    }

    // The screen's pixels over rect, read from the root window.
    QImage screen(const QRect& rect)
    {
        QImage image(rect.size(), QImage::Format_RGB32);
        XImage* shot = XGetImage(display, DefaultRootWindow(display), rect.x(), rect.y(), unsigned(rect.width()),
            unsigned(rect.height()), AllPlanes, ZPixmap);
        if (!shot)
            return {};
        for (int y = 0; y < rect.height(); ++y)
            for (int x = 0; x < rect.width(); ++x) {
                const unsigned long pixel = XGetPixel(shot, x, y);
                image.setPixel(x, y, qRgb(int((pixel >> 16) & 0xff), int((pixel >> 8) & 0xff), int(pixel & 0xff)));
            }
        XDestroyImage(shot);
        return image;
    }
    // What the window should show inside its shape: its own drawing over
    // the backdrop. probe: a part of its shape, in its coordinates, away from
    // the antialiased edge.
    static QImage expected(QWidget* window, const QRect& probe)
    {
        QImage image(probe.size(), QImage::Format_RGB32);
        image.fill(backdropColor);
        QPainter painter(&image);
        painter.drawImage(QPoint(0, 0), window->grab(probe).toImage());
        return image;
    }
    // Whether the screen shows the window's drawing in probe (a few pixels of
    // rounding aside).
    bool drawn(QWidget* window, const QRect& probe)
    {
        if (!window->isVisible())
            return false;
        const QImage want = expected(window, probe);
        const QImage got = screen(probe.translated(window->geometry().topLeft()));
        if (got.size() != want.size())
            return false;
        int wrong = 0;
        for (int y = 0; y < want.height(); ++y)
            for (int x = 0; x < want.width(); ++x) {
                const QRgb a = want.pixel(x, y), b = got.pixel(x, y);
                if (std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                        std::abs(qBlue(a) - qBlue(b))})
                    > 12)
                    ++wrong;
            }
        return wrong <= want.width() * want.height() / 100;
    }
    // The probe shows more than one colour: the window's content (a symbol,
    // text), not only its fill, is what is compared.
    static bool hasContent(QWidget* window, const QRect& probe)
    {
        const QImage want = expected(window, probe);
        for (int y = 0; y < want.height(); ++y)
            for (int x = 0; x < want.width(); ++x)
                if (want.pixel(x, y) != want.pixel(0, 0))
                    return true;
        return false;
    }

    UserDefaults defaults {QString()};
    TestClock clock;
    Display* display = nullptr;
    Atom selection = None;
    QProcess compositor;
};

// The account service as the menu sees it: nobody signed in.
class SignedOut : public QObject, public AuthServiceProtocol {
    Q_OBJECT
public:
    bool isAuthenticated() const override { return false; }
    bool isLoading() const override { return false; }
    std::optional<AuthError> error() const override { return std::nullopt; }
    std::optional<AuthUser> currentUser() const override { return std::nullopt; }
    bool isNewUser() const override { return false; }
    QCoro::Task<void> startLogin() override { co_return; }
    QCoro::Task<void> startRegistration() override { co_return; }
    QCoro::Task<void> createAnonymousSession() override { co_return; }
    void cancelAuth() override { }
    QCoro::Task<void> logout() override { co_return; }
    QCoro::Task<void> checkExistingSession() override { co_return; }
    QCoro::Task<void> refreshAccessToken() override { co_return; }
    QCoro::Task<void> deleteAccount() override { co_return; }
    QCoro::Task<void> syncDeviceInfo() override { co_return; }
};

TEST_F(RealCompositingManagerX11Test, PillHintAndAccountMenuAreDrawnWholeAsTheCompositingManagerComesAndGoes)
{
    Backdrop backdrop;
    backdrop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    backdrop.show();
    ASSERT_TRUE(AudioTestSupport::waitUntil([&] {
        return QGuiApplication::primaryScreen()->grabWindow(0, 650, 350, 1, 1).toImage().pixelColor(0, 0)
            == backdropColor;
    }));

    PillTestStore pill;
    FloatingPillWindowController controller;
    controller.setUp(pill.store, {}, {});
    FloatingPillWindow& pillWindow = controller.window();
    controller.show();
    // Inside its capsule (a disc while idle), clear of the rounded ends.
    const auto pillProbe = [&] {
        const int inset = pillWindow.height() / 5;
        return QRect(QPoint(), pillWindow.size()).adjusted(inset, inset, -inset, -inset);
    };
    controller.showHint(QStringLiteral("⌃⇧Space"));
    FloatingHintWindow* hint = controller.hintWindow();
    ASSERT_NE(hint, nullptr);
    hint->finishFade();
    const auto hintProbe = [&] {
        const auto* tooltip = qobject_cast<PillTooltip*>(hint->findChild<PillTooltip*>());
        const QRectF capsule = tooltip->capsuleRect().translated(tooltip->pos());
        return capsule.adjusted(capsule.height() / 2, 4, -capsule.height() / 2, -4).toAlignedRect()
            & QRect(QPoint(), hint->size());
    };

    SignedOut session;
    AccountDropdownView account(session, false);
    account.setFixedWidth(240);
    account.move(700, 500);
    account.show();
    QWidget* menu = account.popover();
    const auto menuProbe = [&] { return QRect(QPoint(), menu->size()).adjusted(12, 12, -12, -12); };
    const auto openMenu = [&] {
        if (!account.isPopoverShown())
            account.togglePopover();
        return AudioTestSupport::waitUntil([&] { return menu->isVisible(); });
    };
    ASSERT_TRUE(openMenu());

    struct Shown {
        const char* name;
        QWidget* window;
        std::function<QRect()> probe;
    };
    const std::vector<Shown> shown {
        {"pill", &pillWindow, pillProbe},
        {"hint", hint, hintProbe},
        {"account menu", menu, menuProbe},
    };
    // Each state's screen is also kept as a picture, to be looked at.
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    QDir().mkpath(folder);
    int picture = 0;
    const auto expectAllDrawn = [&](const char* when) {
        QRect around;
        for (const Shown& s : shown) {
            ASSERT_TRUE(hasContent(s.window, s.probe())) << s.name << ": the probe holds its content";
            EXPECT_TRUE(AudioTestSupport::waitUntil([&] { return drawn(s.window, s.probe()); }))
                << s.name << " is drawn " << when;
            around |= s.window->geometry();
        }
        screen(around.adjusted(-16, -16, 16, 16))
            .save(folder
                + QStringLiteral("/compositing-%1-%2.png")
                      .arg(++picture)
                      .arg(QString::fromLatin1(when).replace(QLatin1Char(' '), QLatin1Char('-'))));
    };
    expectAllDrawn("without a compositing manager");

    ASSERT_TRUE(startCompositor());
    expectAllDrawn("once a compositing manager runs");
    EXPECT_TRUE(pillWindow.testAttribute(Qt::WA_TranslucentBackground));
    // The menu made anew when it opens next, and the hint shown again.
    account.togglePopover();
    ASSERT_TRUE(AudioTestSupport::waitUntil([&] { return menu->testAttribute(Qt::WA_TranslucentBackground); }));
    ASSERT_TRUE(openMenu());
    controller.hideHint();
    hint->finishFade();
    controller.showHint(QStringLiteral("⌃⇧Space"));
    hint->finishFade();
    expectAllDrawn("when shown again under the compositing manager");

    ASSERT_TRUE(stopCompositor());
    expectAllDrawn("once the compositing manager stopped");
    // The menu still open from before is cut to its rounded shape at once: its
    // corner shows what lies under it, not black.
    EXPECT_TRUE(AudioTestSupport::waitUntil([&] {
        return screen(QRect(menu->geometry().topLeft(), QSize(1, 1))).pixelColor(0, 0) == backdropColor;
    })) << "the open menu's corner is not cut";
    account.togglePopover();
    ASSERT_TRUE(AudioTestSupport::waitUntil([&] { return !menu->testAttribute(Qt::WA_TranslucentBackground); }));
    ASSERT_TRUE(openMenu());
    // A hint hidden while the compositing manager went appears whole later.
    controller.hideHint();
    hint->finishFade();
    ASSERT_TRUE(startCompositor());
    ASSERT_TRUE(stopCompositor());
    controller.showHint(QStringLiteral("⌃⇧Space"));
    hint->finishFade();
    expectAllDrawn("when shown again without a compositing manager");

    account.togglePopover();
    controller.hide();
}

} // namespace

#include "ShapedWindow_x11.moc"
