// With a window manager on a real X server, as in the application: the view
// in its scene's window under an update banner, the keys on a card's star,
// the application's Settings opened by their shortcut and closed with Escape.
// The window manager gives the window back its activation, and the keys go
// back to the star, not to the banner's button at the top of the window.
#include "MainWindowTestSupport.h"

#include "Data/Models/TranscriptionRecord.h"
#include "UI/MainWindow/HistoryRecordsList.h"
#include "UI/MainWindow/TranscriptionCard.h"
#include "UI/Settings/SettingsWindow.h"
#include "support/TestWindowManager.h"

#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

class MainWindowSettingsFocusX11Test : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        if (TestWindowManager::program().isEmpty())
            GTEST_SKIP() << "openbox is not installed";
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        ASSERT_TRUE(wm.start(display)) << wm.errorString().toStdString();
    }
    void TearDown() override
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        wm.stop();
        if (display)
            XCloseDisplay(display);
        MainWindowFixture::TearDown();
    }
    // Waits on the X server's answers only, with a safety limit.
    template <typename Condition> bool spinUntil(Condition condition, int limitMs = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition() && timer.elapsed() < limitMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        return condition();
    }
    // A key pressed and let go on the X server, as the keyboard does.
    void key(KeySym symbol, bool control = false)
    {
        const KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L);
        const KeyCode code = XKeysymToKeycode(display, symbol);
        if (control)
            XTestFakeKeyEvent(display, ctrl, True, CurrentTime);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        if (control)
            XTestFakeKeyEvent(display, ctrl, False, CurrentTime);
        XSync(display, False);
    }

    TestWindowManager wm;
    Display* display = nullptr;
};

} // namespace

TEST_F(MainWindowSettingsFocusX11Test, EscapeFromSettingsGivesTheKeysBack)
{
    add(QStringLiteral("a note"), now().addSecs(-60));
    context().save();
    MainWindowView::Factories factories;
    factories.banners = [](std::function<void(SettingsDestination)>, QWidget* parent) -> QWidget* {
        auto* banner = new QPushButton(QStringLiteral("Update"), parent);
        banner->setObjectName(QStringLiteral("updateBanner.button"));
        return banner;
    };
    factories.settingsSheet = [this](std::optional<SettingsDestination> d, QWidget* parent) -> QDialog* {
        return new SettingsWindow(d, SettingsEnvironment::standard(&context()), parent);
    };
    // As in the application: the view inside the scene's window.
    auto scene = std::make_unique<QWidget>();
    auto* sceneLayout = new QVBoxLayout(scene.get());
    sceneLayout->setContentsMargins(0, 0, 0, 0);
    auto* view = new MainWindowView(*store, tags, std::move(factories), {}, scene.get());
    sceneLayout->addWidget(view);
    scene->resize(1200, 800);
    scene->show();
    ASSERT_TRUE(spinUntil([&] { return scene->windowHandle() && scene->windowHandle()->isExposed(); }));
    scene->activateWindow();
    ASSERT_TRUE(spinUntil([&] { return view->isActiveWindow(); })) << "the window did not get the focus";
    TranscriptionCard* card = view->historyView()->recordsList()->builtCards().value(0);
    ASSERT_TRUE(card);
    QWidget* star = card->findChild<QWidget*>(QStringLiteral("history.card.star"));
    ASSERT_TRUE(star);
    star->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(spinUntil([&] { return QApplication::focusWidget() == star; }));

    key(XK_comma, true);
    ASSERT_TRUE(spinUntil([&] {
        auto* sheet = view->findChild<SettingsWindow*>();
        return sheet && sheet->isActiveWindow();
    })) << "Settings open and take the keys";
    key(XK_Escape);
    ASSERT_TRUE(spinUntil([&] { return !view->findChild<SettingsWindow*>() && view->isActiveWindow(); }))
        << "Settings close and the window has the keys again";
    QWidget* focus = nullptr;
    spinUntil([&] { return (focus = QApplication::focusWidget()) == star; }, 1000);
    ASSERT_TRUE(focus) << "nothing holds the keys";
    EXPECT_EQ(focus, star) << "the keys are on " << focus->objectName().toStdString() << " ("
                           << focus->metaObject()->className() << ")";
}
