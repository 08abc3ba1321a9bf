/*
 * Drives the floating pill's view, its window controller, the waveform and the tooltips inside the
 * test process, with no recording service. States pushed through the test store reach the view,
 * and the tests read back the content shown, the recorded callbacks and the computed sizes. Time
 * moves through a test clock and settings live in a defaults object of the fixture, so delays and
 * saved positions can be checked exactly. Mouse input is sent as synthetic events or direct calls.
 * The last tests draw into images and PNG galleries. Language, appearance, animation switch and
 * user provider are shared by the process, so tests that change them have to put them back.
 */
#include "PillTestSupport.h"

#include "Core/CurrentUserProvider.h"
#include "Features/Recording/RecordingError.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Fonts/FontRegistry.h"
#include "Services/Network/NetworkFailure.h"
#include "Services/Settings/UserSettings.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/FloatingPill/FloatingPillView.h"
#include "UI/FloatingPill/FloatingPillWindow.h"
#include "UI/FloatingPill/FloatingPillWindowController.h"
#include "UI/FloatingPill/PillContents.h"
#include "UI/FloatingPill/PillTooltips.h"
#include "UI/FloatingPill/SessionTimeLimitWarningTooltip.h"
#include "UI/FloatingPill/WaveformView.h"
#include "UI/TextFitCheck.h"
#include "UI/Theme/ThemeManager.h"

#include <QDir>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

using Status = RecordingState::Status;

class FloatingPillTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Installed before any view or controller exists, so positions, onboarding flags and
        // timers come from the fixture instead of the real settings and the real time.
        UserDefaults::setStandard(&defaults);
        Clock::setShared(&clock);
        // The closures read the fixture's fields when they are called, not now. A test can
        // therefore change trusted or microphone between two clicks and have the same view see the
        // new value.
        FloatingPillView::Environment environment;
        environment.isProcessTrustedForAccessibility = [this] { return trusted; };
        environment.requestAccessibilityTrust = [this] { requests << "accessibility"; };
        environment.microphonePermissionStatus = [this] { return microphone; };
        // Both kinds of request end in one list, told apart by the flag: a denied microphone is
        // expected to give "resetMicrophone", an undecided one "requestMicrophone".
        environment.requestMicrophonePermission
            = [this](bool reset) { requests << (reset ? "resetMicrophone" : "requestMicrophone"); };
        environment.track = [this](const QString& name, const QVariantMap&) { tracked << name; };
        // A fixed key name, since the hover callbacks pass it on and the expected strings contain
        // it, as in "hint 1 Super_R".
        environment.hotkeyString = [] { return QStringLiteral("Super_R"); };
        FloatingPillView::setEnvironment(environment);
    }
    void TearDown() override
    {
        // The view goes first, while the environment, clock and defaults it may still use are in
        // place; the hooks are cleared after it.
        view.reset();
        FloatingPillView::setEnvironment(std::nullopt);
        Clock::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }
    // Builds the view on the fixture's store and replaces an earlier one. The two callbacks write
    // what they receive into hover as text, a bool becoming 1 or 0. The fixture owns the view; the
    // returned reference is valid until the next makeView or TearDown.
    FloatingPillView& makeView()
    {
        view = std::make_unique<FloatingPillView>(
            pill.store, [this](bool on, const QString& hotkey) { hover << QString("hint %1 %2").arg(on).arg(hotkey); },
            [this](bool on) { hover << QString("recordingHover %1").arg(on); });
        // The size of a recording pill. The click tests depend on it, because the dot and the stop
        // button are hit by coordinates measured from the left and right edges.
        view->resize(114, 40);
        return *view;
    }

    UserDefaults defaults {QString()};
    TestClock clock;
    PillTestStore pill;
    std::unique_ptr<FloatingPillView> view;
    // Accessibility and microphone start out permitted, so a test that says nothing about
    // permissions gets past both checks.
    bool trusted = true;
    PermissionStatus microphone = PermissionStatus::granted;
    QStringList requests;
    QStringList tracked;
    // Callback reports in the order they arrive; tests compare the whole list, so an extra or
    // swapped report fails as well as a missing one.
    QStringList hover;
};

// One view passes through all the cases in turn, so this also checks that a state leaves nothing
// behind which would keep the next content from showing.
TEST_F(FloatingPillTest, ShowsTheContentOfEachRecordingState)
{
    FloatingPillView& v = makeView();
    const QString cancelled = LocalizationManager::shared().t("error.cancelled");
    RecordingState command = pillState(Status::processing());
    // A command message that is set but empty differs from having none. The pill then shows empty
    // text, where a plain processing state shows the localised "pill.processing".
    command.commandStatusMessage = QString();
    // Microphone 0.2 against system audio 0.7: the waveform is expected to receive 0.7, neither
    // the sum nor the microphone's level.
    RecordingState both = pillState(Status::recording(), 0.2f);
    both.systemAudioLevel = 0.7f;

    struct Case {
        const char* name;
        RecordingState state;
        QWidget* content;
    };
    // The content pointers are taken once, before any state is set. The comparison works only
    // while the view keeps these widgets and switches between them; a view that rebuilt its
    // content on a change would break the cases.
    const std::vector<Case> cases {
        {"idle", pillState(Status::idle()), v.idleContent()},
        {"connecting", pillState(Status::connecting(), 0.4f), v.recordingContent()},
        {"recording hands-off", pillState(Status::recording(), 0.5f, true), v.recordingContent()},
        {"recording offline", pillState(Status::recordingOffline(), 0.5f), v.recordingContent()},
        {"processing", pillState(Status::processing()), v.processingContent()},
        {"command with empty text", command, v.processingContent()},
        {"error", pillState(Status::error(RecordingError::connectionFailed("down"))), v.errorContent()},
        {"cancelled", pillState(Status::error(RecordingError::cancelled())), v.errorContent()},
    };
    for (const Case& c : cases) {
        pill.set(c.state);
        EXPECT_EQ(v.currentContent(), c.content) << c.name;
    }

    pill.set(pillState(Status::recording(), 0.5f, true));
    EXPECT_TRUE(v.recordingContent()->showStopButton());
    pill.set(pillState(Status::recording(), 0.5f, false));
    EXPECT_FALSE(v.recordingContent()->showStopButton());
    // The louder of microphone and system audio drives the waveform.
    pill.set(both);
    EXPECT_FLOAT_EQ(v.recordingContent()->waveform()->audioLevel(), 0.7f);

    pill.set(pillState(Status::processing()));
    EXPECT_EQ(v.processingContent()->displayText(), LocalizationManager::shared().t("pill.processing"));
    pill.set(command);
    EXPECT_EQ(v.processingContent()->displayText(), QString());

    pill.set(pillState(Status::error(RecordingError::cancelled())));
    EXPECT_EQ(v.errorContent()->message(), cancelled);
    EXPECT_EQ(v.errorContent()->icon(), "xmark.circle.fill");
    // Changing the text alone changes the symbol: the cross belongs to exactly the localised
    // cancellation message, and one added character turns it into the warning triangle. A reworded
    // message has to stay equal to what the content compares with.
    v.errorContent()->setMessage(cancelled + "!");
    EXPECT_EQ(v.errorContent()->icon(), "exclamationmark.triangle.fill");

    // Attention is asked for after onboarding until the first recording, never while hovered.
    pill.set(pillState(Status::idle()));
    // An idle pill does not ask for attention until onboarding is marked as completed. Setting the
    // default on the next line is enough to change the answer; no new state is pushed through the
    // store.
    EXPECT_FALSE(v.idleContent()->attentionActive());
    defaults.setValue("onboardingCompleted", true);
    EXPECT_TRUE(v.idleContent()->attentionActive());
    v.pointerEntered();
    EXPECT_TRUE(v.idleContent()->isHovering());
    EXPECT_FALSE(v.idleContent()->attentionActive());

    // This test has not set meetingModeEnabled, so the first check shows that an absent key counts
    // as on; the inactive colour needs an explicit false.
    EXPECT_EQ(v.borderColor(), FloatingPillView::meetingColor());
    defaults.setValue("meetingModeEnabled", false);
    EXPECT_EQ(v.borderColor(), FloatingPillView::inactiveColor());
}

// Leaving the pill takes effect after 150 ms. The test clock makes that limit exact, so the checks
// stand on both sides of it.
TEST_F(FloatingPillTest, HoverExitWaitsAndReentryCancelsIt)
{
    FloatingPillView& v = makeView();
    v.pointerEntered();
    // Entering an idle pill turns on the hint and sends no recordingHover report; that one belongs
    // to a recording pill.
    EXPECT_EQ(hover, QStringList {"hint 1 Super_R"});
    v.pointerLeft();
    clock.advance(std::chrono::milliseconds(100));
    // Back after 100 ms, inside the 150 ms wait. The 500 ms that follow would let a pending exit
    // fire, so the hover surviving them shows that it was cancelled and not just postponed.
    v.pointerEntered();
    clock.advance(std::chrono::milliseconds(500));
    EXPECT_TRUE(v.isHoveringPill());
    // Both halves have to be false: no exit was sent to the store, and the store still holds the
    // hover.
    EXPECT_FALSE(pill.actions.contains("setHovering(false)") || pill.store->state().isHovering == false);

    hover.clear();
    v.pointerLeft();
    // 149 ms is the last moment without a report; the single millisecond further down completes
    // the 150 and ends the hover.
    clock.advance(std::chrono::milliseconds(149));
    EXPECT_TRUE(hover.isEmpty());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(v.isHoveringPill());
    EXPECT_FALSE(pill.store->state().isHovering);
    // The exit switches off both reports, although entering had switched on the hint alone.
    // Receivers must therefore accept an "off" that had no "on" before it.
    EXPECT_EQ(hover, (QStringList {"hint 0 Super_R", "recordingHover 0"}));

    // Hovering a processing pill reports to the store only.
    pill.set(pillState(Status::processing()));
    hover.clear();
    v.pointerEntered();
    EXPECT_TRUE(hover.isEmpty());
    EXPECT_TRUE(pill.store->state().isHovering);

    // A recording pill reports its hover; the status leaving recording ends it.
    pill.set(pillState(Status::recording()));
    hover.clear();
    // No leave was sent since the entry on the processing pill, yet this second entry is reported,
    // now by the rule of the recording status.
    v.pointerEntered();
    EXPECT_EQ(hover, QStringList {"recordingHover 1"});
    hover.clear();
    pill.set(pillState(Status::processing()));
    // The clock has not moved since the status changed, so this end of the hover is immediate and
    // does not go through the 150 ms wait.
    EXPECT_EQ(hover, (QStringList {"hint 0 Super_R", "recordingHover 0"}));
}

// What a click does depends on permissions first and on the status second. The requests list shows
// which permission was asked for, the store's actions show what the click started or stopped.
TEST_F(FloatingPillTest, ClicksStartStopAndResetByStatus)
{
    FloatingPillView& v = makeView();
    trusted = false;
    // The microphone is still granted here, so the missing accessibility trust alone has to stop
    // the start.
    v.click({20, 20});
    microphone = PermissionStatus::denied;
    trusted = true;
    v.click({20, 20});
    microphone = PermissionStatus::notDetermined;
    v.click({20, 20});
    EXPECT_EQ(requests, (QStringList {"accessibility", "resetMicrophone", "requestMicrophone"}));
    // Three clicks, three requests and no action: a click that asks for a permission does not
    // start a recording as well.
    EXPECT_TRUE(pill.actions.isEmpty());

    microphone = PermissionStatus::granted;
    v.click({20, 20});
    // Hands-off is set before the start, so a recording begun by a click is already hands-off when
    // it starts. Swapping the two actions would fail here.
    EXPECT_EQ(pill.actions, (QStringList {"setHandsOff", "startRecording"}));
    EXPECT_EQ(tracked, QStringList {"ui.pill_tap_start"});

    // While recording only the dot (left) or the stop button (right) stop.
    pill.actions.clear();
    pill.set(pillState(Status::recording(), 0.3f, true));
    v.click({57, 20}); // over the waveform
    EXPECT_TRUE(pill.actions.isEmpty());
    // The two hit points mirror each other: 2 + 6 + 11 puts the first 19 from the left edge, and
    // 114 - 19 puts the second at 95. At y 20 both lie at half the pill's height.
    v.click({2 + 6 + 11, 20});
    v.click({114 - 2 - 6 - 11, 20});
    EXPECT_EQ(pill.actions, (QStringList {"stopRecording", "stopRecording"}));

    pill.actions.clear();
    // A processing pill ignores the click, while an error pill takes it as a dismissal and resets.
    pill.set(pillState(Status::processing()));
    v.click({20, 20});
    EXPECT_TRUE(pill.actions.isEmpty());
    pill.set(pillState(Status::error(RecordingError::unknown("x"))));
    v.click({20, 20});
    EXPECT_EQ(pill.actions, QStringList {"reset"});
}

TEST_F(FloatingPillTest, ControllerSizesThePanelFromTheVisualState)
{
    using C = FloatingPillWindowController;
    // The sizes are fixed except where text sets the width. The visual state decides and not the
    // status: further down a command text passed together with a recording status still gets the
    // command's size.
    EXPECT_EQ(C::sizeForState(PillVisualState::idle(), Status::idle(), true), QSizeF(40, 40));
    EXPECT_EQ(C::sizeForState(PillVisualState::recording(0, {}), Status::connecting(), false), QSizeF(114, 40));
    EXPECT_EQ(C::sizeForState(PillVisualState::error("e"), Status::error(RecordingError::unknown("e")), false),
        QSizeF(124, 40));
    EXPECT_EQ(C::processingPillSize(QString()), QSizeF(84, 40));
    // Sixty wide letters cannot fit the 84 points of an empty command, so the pill has to grow.
    // The exact width depends on the font and is compared only with the controller's own result.
    const QSizeF wide = C::processingPillSize(QString(60, 'W'));
    EXPECT_GT(wide.width(), 84);
    EXPECT_EQ(C::sizeForState(PillVisualState::processingCommand(QString(60, 'W')), Status::recording(), false), wide);

    C controller;
    // A bare widget is enough as content, because the controller takes the size from the state
    // passed to updateState and not from the widget.
    controller.setUpWithView(new QWidget);
    FloatingPillWindow& window = controller.window();
    const QRectF before = window.pillFrame();
    controller.updateState(PillVisualState::recording(0.1f, {}), Status::recording(), false);
    EXPECT_EQ(controller.currentWindowSize(), QSizeF(114, 40));
    // Growing from 40 to 114 adds 37 on both sides: the centre and the bottom edge stay, the left
    // edge moves. A pill anchored at its left edge would appear to jump sideways.
    const QRectF grown = window.pillFrame();
    EXPECT_DOUBLE_EQ(grown.center().x(), before.center().x());
    EXPECT_DOUBLE_EQ(grown.y(), before.y());
    // The hands-off flag alone changes nothing.
    controller.updateState(PillVisualState::recording(0.1f, {}), Status::recording(), true);
    EXPECT_EQ(controller.currentWindowSize(), QSizeF(114, 40));
}

TEST_F(FloatingPillTest, PlacesTheWindowAndKeepsItsPositionPerUser)
{
    // The pill's coordinates count upwards from the bottom of the screen. In these rectangles y()
    // is therefore the lower edge and bottom() the upper one, the reverse of Qt's usual reading;
    // the expected values below rely on it.
    const std::optional<QRectF> visible = FloatingPillGeometry::visibleFrame();
    ASSERT_TRUE(visible);
    const QRectF v = *visible;
    struct Case {
        const char* name;
        std::optional<double> x;
        std::optional<double> y;
        QPointF expectedOrigin;
    };
    // The saved x is the pill's centre and the saved y its lower edge, so 300, 200 places a 40
    // wide pill at 280, 200. Both values are needed: with x alone the default applies, centred at
    // a quarter of the width and 40 above the lower edge. A place outside is pulled in on both
    // axes. The saved case needs a screen large enough to hold that place unclamped.
    const std::vector<Case> cases {
        {"default", std::nullopt, std::nullopt, {v.x() + 0.25 * v.width() - 20, v.y() + 40}},
        {"saved", 300.0, 200.0, {280, 200}},
        {"one value only", 300.0, std::nullopt, {v.x() + 0.25 * v.width() - 20, v.y() + 40}},
        {"off screen", -500.0, 99999.0, {v.x(), v.bottom() - 40}},
    };
    for (const Case& c : cases) {
        // The cases share one defaults object, so the previous case's keys have to go; otherwise
        // "one value only" would still find the y of "saved".
        defaults.remove("pillPositionX");
        defaults.remove("pillPositionY");
        if (c.x)
            defaults.setValue("pillPositionX", *c.x);
        if (c.y)
            defaults.setValue("pillPositionY", *c.y);
        // A new controller for each case, because the saved place is read while the controller is
        // set up.
        FloatingPillWindowController controller;
        controller.setUpWithView(new QWidget);
        EXPECT_EQ(controller.window().pillFrame().topLeft(), c.expectedOrigin) << c.name;
    }

    // A drag moves only past 3 points and saves the unclamped place; a click
    // reaches the content as press and release together.
    FloatingPillWindowController controller;
    // Notes the mouse events that the window lets through to its content, which is how a click is
    // told from a drag.
    struct Recorder : QWidget {
        QStringList events;
        void mousePressEvent(QMouseEvent*) override { events << "press"; }
        void mouseReleaseEvent(QMouseEvent*) override { events << "release"; }
    };
    auto* content = new Recorder;
    controller.setUpWithView(content);
    FloatingPillWindow& window = controller.window();
    QPointF pointer(100, 100);
    // The window takes the pointer's place from this function. It reads the local variable, so
    // assigning to pointer moves the mouse without touching the real one.
    window.globalMouseLocation = [&pointer] { return pointer; };
    // The events go to the content and keep the same position of 5, 5; the distance dragged comes
    // from globalMouseLocation alone. The buttons argument is what is held after the event, so a
    // release passes none.
    auto send = [&](QEvent::Type type, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(content, &event);
    };
    const QPointF start = window.pillFrame().topLeft();
    send(QEvent::MouseButtonPress, Qt::LeftButton);
    // Moved by 3 on both axes, which is about 4.2 in a straight line and still no drag. The
    // threshold is therefore compared per axis, and exactly 3 is not past it.
    pointer = {103, 97};
    send(QEvent::MouseMove, Qt::LeftButton);
    // The press is held back until the window knows whether it begins a drag. That is why the
    // content sees press and release together, after the button is let go.
    EXPECT_TRUE(content->events.isEmpty());
    send(QEvent::MouseButtonRelease, Qt::NoButton);
    EXPECT_EQ(content->events, (QStringList {"press", "release"}));
    EXPECT_EQ(window.pillFrame().topLeft(), start);

    content->events.clear();
    pointer = {100, 100};
    send(QEvent::MouseButtonPress, Qt::LeftButton);
    // 3.5 on one axis passes the threshold. This move only starts the drag: the pill stays put,
    // and the place reached here becomes the point from which movement is measured.
    pointer = {103.5, 100};
    send(QEvent::MouseMove, Qt::LeftButton);
    EXPECT_TRUE(window.isDragging());
    EXPECT_EQ(window.pillFrame().topLeft(), start);
    pointer = {-999.5, 50};
    send(QEvent::MouseMove, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, Qt::NoButton);
    EXPECT_TRUE(content->events.isEmpty());
    // Measured from 103.5, 100 where the drag began, and not from the press at 100, 100: the pill
    // moves by -1103 and -50. It ends off the screen, since a drag is not clamped.
    const QPointF moved = start + QPointF(-999.5 - 103.5, 50 - 100);
    EXPECT_EQ(window.pillFrame().topLeft(), moved);
    // Saved as centre and lower edge, the form in which a new controller reads it: half of the 40
    // wide pill is added to x, and y is kept as it is.
    EXPECT_DOUBLE_EQ(defaults.value("pillPositionX").toDouble(), moved.x() + 20);
    EXPECT_DOUBLE_EQ(defaults.value("pillPositionY").toDouble(), moved.y());
}

// Placing clamps both axes, resizing only the horizontal one, a drag nothing;
// a show of a visible pill keeps it where it is, a show after a hide places
// it anew.
TEST_F(FloatingPillTest, ClampingFollowsEachOperation)
{
    const QRectF v = *FloatingPillGeometry::visibleFrame();
    FloatingPillWindowController controller;
    auto* content = new QWidget;
    controller.setUpWithView(content);
    FloatingPillWindow& window = controller.window();
    // The window has to be visible from here on, because show() acts differently on a visible pill
    // and on a hidden one, and the end of the test compares the two.
    controller.show();

    // Near the right edge the grown pill is pushed left; its bottom stays.
    window.positionAtBottomCenter(v.right() - 10, v.y() + 50);
    controller.updateState(PillVisualState::recording(0.2f, {}), Status::recording(), false);
    EXPECT_EQ(window.pillFrame(), QRectF(v.right() - 114, v.y() + 50, 114, 40));
    // The push changes the frame and not the anchor. The frame's centre is now at right - 57,
    // while the remembered centre stays at right - 20, so a later, narrower size can return to it.
    EXPECT_DOUBLE_EQ(window.stableCenterX(), v.right() - 20) << "a resize keeps the anchor";

    // Dragged past the top, the pill stays there, also through a resize.
    QPointF pointer(100, 100);
    window.globalMouseLocation = [&pointer] { return pointer; };
    auto send = [&](QEvent::Type type, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(content, &event);
    };
    send(QEvent::MouseButtonPress, Qt::LeftButton);
    // Ten to the left starts the drag without moving the pill. The next move, 200 left and one
    // screen height up, is then applied in full.
    pointer = {90, 100};
    send(QEvent::MouseMove, Qt::LeftButton);
    pointer = {90 - 200, 100 + v.height()};
    send(QEvent::MouseMove, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, Qt::NoButton);
    const QRectF dragged = window.pillFrame();
    EXPECT_GT(dragged.bottom(), v.bottom());
    // Back at 40 wide, the pill is centred on where it was dragged to: the drag has replaced the
    // earlier anchor near the right edge. The height above the screen's top is left alone.
    controller.updateState(PillVisualState::idle(), Status::idle(), false);
    EXPECT_DOUBLE_EQ(window.pillFrame().y(), dragged.y()) << "a resize does not clamp the bottom edge";
    controller.show();
    EXPECT_EQ(window.pillFrame().topLeft(), QPointF(dragged.center().x() - 20, dragged.y()))
        << "a visible pill keeps its place";
    // Hiding is what makes the next show place the pill again from the saved values, and placing
    // clamps both axes.
    controller.hide();
    controller.show();
    EXPECT_DOUBLE_EQ(window.pillFrame().y(), v.bottom() - 40) << "shown again, the saved place is pulled inside";
    // The function refers to pointer, which is declared after the controller and destroyed before
    // it. Clearing it keeps the window from holding a reference to a variable that is gone.
    window.globalMouseLocation = nullptr;
}

TEST_F(FloatingPillTest, PositionIsRememberedPerUser)
{
    // The provider reads this variable at every call, so assigning to it switches the signed-in
    // user for controllers created afterwards; an empty name stands for nobody.
    QString user = QStringLiteral("u1");
    UserSettings::setDefaultUserProvider(std::make_shared<FunctionCurrentUserProvider>(
        [&user] { return user.isEmpty() ? std::nullopt : std::optional<QString>(user); }));
    // Drags the pill by exactly the given amount. The first step of 10 passes the threshold and
    // does not move the pill, so the second step counts in full.
    auto dragBy = [](FloatingPillWindowController& controller, QWidget* content, QPointF by) {
        QPointF pointer(100, 100);
        controller.window().globalMouseLocation = [&pointer] { return pointer; };
        auto send = [&](QEvent::Type type, Qt::MouseButtons buttons) {
            QMouseEvent event(type, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, buttons, Qt::NoModifier);
            QCoreApplication::sendEvent(content, &event);
        };
        send(QEvent::MouseButtonPress, Qt::LeftButton);
        pointer += QPointF(10, 0);
        send(QEvent::MouseMove, Qt::LeftButton);
        pointer += by;
        send(QEvent::MouseMove, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, Qt::NoButton);
        // The function refers to this call's pointer, so it has to be removed before the lambda
        // returns and the variable ends.
        controller.window().globalMouseLocation = nullptr;
    };
    // Reads the place through a controller that lives just for this call, so the answer comes from
    // the stored values and not from a window that was moved earlier.
    auto origin = [](QWidget* content) {
        FloatingPillWindowController controller;
        controller.setUpWithView(content);
        return controller.window().pillFrame().topLeft();
    };
    // Measured before anything is saved; the later comparisons are relative to it and do not
    // depend on the screen's size, as long as the shifted place still fits on the screen.
    const QPointF defaultOrigin = origin(new QWidget);
    {
        // The block destroys the dragged controller before the place is read back, so what is
        // found afterwards must have gone through the defaults.
        FloatingPillWindowController controller;
        auto* content = new QWidget;
        controller.setUpWithView(content);
        dragBy(controller, content, {60, 70});
    }
    // The user's id is part of the key, and nothing may be written under the bare names; otherwise
    // the position would leak to the state without a user.
    EXPECT_TRUE(defaults.contains("user_u1_pillPositionX"));
    EXPECT_TRUE(defaults.contains("user_u1_pillPositionY"));
    EXPECT_FALSE(defaults.contains("pillPositionX"));
    EXPECT_EQ(origin(new QWidget), defaultOrigin + QPointF(60, 70));
    user = QStringLiteral("u2");
    EXPECT_EQ(origin(new QWidget), defaultOrigin) << "another user starts at the default place";
    user.clear();
    EXPECT_EQ(origin(new QWidget), defaultOrigin)
        << "with nobody signed in the bare keys are read, and they hold nothing";
    // The provider holds a reference to the local user variable and is shared by the process, so
    // it has to be removed before the test returns.
    UserSettings::setDefaultUserProvider(nullptr);
}

// The level rises faster than it falls: a rise covers 0.6 of the distance to the new level, a fall
// 0.25. The expected numbers follow from these two factors.
TEST_F(FloatingPillTest, WaveformSmoothsTheLevelAndTicksOnlyWhileShown)
{
    WaveformView wave;
    wave.resize(72, 24);
    wave.show();
    // With no sound the bars all rest at their lowest height of 4; at a raised level they must
    // stay between that and the view's height of 24.
    for (double h : wave.barHeights(1000))
        EXPECT_DOUBLE_EQ(h, 4);
    wave.setAudioLevel(1);
    // From 0 towards 1 gives 0.6. The displayed level is the same step applied once more: 0.6 +
    // 0.6 * 0.4 = 0.84.
    EXPECT_DOUBLE_EQ(wave.smoothedLevel(), 0.6);
    EXPECT_DOUBLE_EQ(wave.displayedLevel(), 0.84);
    // Reporting an unchanged level does not smooth again, or the value would now be 0.84.
    wave.setAudioLevel(1);
    EXPECT_DOUBLE_EQ(wave.smoothedLevel(), 0.6);
    for (double h : wave.barHeights(1000)) {
        EXPECT_GE(h, 4);
        EXPECT_LE(h, 24);
    }
    WaveformView falling;
    // Set before the view is shown, the level counts in full and not as 0.6. The fall then starts
    // at 1: 1 - 0.25 = 0.75, and one more step gives 0.75 - 0.25 * 0.75 = 0.5625.
    falling.setAudioLevel(1);
    falling.show();
    falling.setAudioLevel(0);
    EXPECT_DOUBLE_EQ(falling.smoothedLevel(), 0.75);
    EXPECT_DOUBLE_EQ(falling.displayedLevel(), 0.5625);

    int ticks = 0;
    QObject::connect(&wave, &WaveformView::ticked, [&ticks] { ++ticks; });
    // The first time the clock moves in this test, so the three ticks are those of 100 ms, about
    // thirty a second. Once hidden, the view must not add one in a further second.
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(ticks, 3);
    wave.hide();
    EXPECT_FALSE(wave.isTicking());
    clock.advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(ticks, 3);
}

// The capture failures' messages are shown whole in every interface language:
// the error pill widens up to its widest and breaks a longer text onto a
// second line, the symbol beside it.
TEST_F(FloatingPillTest, CaptureFailureMessagesAreShownWholeInEveryLanguage)
{
    // The widths and line breaks depend on the font, so the application's own has to be registered
    // before anything is measured.
    FontRegistry::registerInterFonts();
    LocalizationManager& localization = LocalizationManager::shared();
    const QString before = localization.locale();
    // A line break swallows the space at which it falls, so lines and message are compared without
    // white space. A cut word or an added ellipsis still makes them differ.
    auto withoutSpaces = [](QString text) { return text.remove(QRegularExpression(QStringLiteral("\\s"))); };
    for (const LocalizationManager::LocaleInfo& locale : LocalizationManager::supportedLocales()) {
        SCOPED_TRACE(locale.id.toStdString());
        localization.setLocale(locale.id);
        // Looked up after the language was set. The device name is filled in here, so the no-audio
        // text is measured at a realistic length and not with its placeholder.
        const QStringList messages {localization.t("error.micLostSaved"), localization.t("error.micLostNothingKept"),
            localization.t("error.noAudioFromMic").replace(QStringLiteral("%@"), QStringLiteral("USB Audio Device"))};
        for (const QString& message : messages) {
            SCOPED_TRACE(message.toStdString());
            const RecordingState state = pillState(Status::error(RecordingError::audioCaptureFailed(message)));
            FloatingPillView v(pill.store, {}, {});
            pill.set(state);
            // Sized the way the controller would size the window, so the text is checked in the
            // room it really gets.
            const QSizeF size = FloatingPillWindowController::sizeForState(v.computePillState(state), state.status, false);
            EXPECT_LE(size.width(), 204);
            v.resize(size.toSize());
            v.grab(); // lays the pill out as on screen
            EXPECT_EQ(v.errorContent()->message(), message);
            const QStringList lines = v.errorContent()->shownLines();
            EXPECT_LE(lines.size(), 2);
            EXPECT_EQ(withoutSpaces(lines.join(QString())), withoutSpaces(message)) << lines.join(" | ").toStdString();
        }
    }
    localization.setLocale(before);
}

// A failed connection's message, its prefix and then the cause's sentence, is
// shown whole in every interface language: the pill widens until its two
// lines hold all of it. Renders the German and Russian pills, light and dark:
// build/tests/gallery/pill-connection-failed-<language>-<light|dark>.png.
TEST_F(FloatingPillTest, ConnectionFailuresShowThePrefixOnceAndTheWholeSentence)
{
    FontRegistry::registerInterFonts();
    // Without animations a grab shows the final look straight away, not a moment in the middle of
    // a transition.
    DSAnimatedValue::setAnimationsEnabled(false);
    LocalizationManager& localization = LocalizationManager::shared();
    const QString before = localization.locale();
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    ASSERT_TRUE(QDir().mkpath(folder));
    auto withoutSpaces = [](QString text) { return text.remove(QRegularExpression(QStringLiteral("\\s"))); };
    const NetworkFailure failures[]
        = {NetworkFailure::noConnection, NetworkFailure::noAnswer, NetworkFailure::secureConnection,
            NetworkFailure::serviceFailed, NetworkFailure::interrupted, NetworkFailure::other};
    for (const LocalizationManager::LocaleInfo& locale : LocalizationManager::supportedLocales()) {
        SCOPED_TRACE(locale.id.toStdString());
        localization.setLocale(locale.id);
        // The part of the localised text before its %@ placeholder, trimmed: "Abc: %@" would give
        // "Abc:".
        const QString prefix = localization.t("error.connectionFailed").section(QStringLiteral("%@"), 0, 0).trimmed();
        const bool rendered = locale.id == QLatin1String("de") || locale.id == QLatin1String("ru");
        // Filled in pairs, light then dark, for each failure. Even indexes are therefore light and
        // odd ones dark, and the loops below step by two on that basis.
        std::vector<QImage> shots;
        for (NetworkFailure failure : failures) {
            const QString sentence = networkFailureDescription(failure);
            SCOPED_TRACE(sentence.toStdString());
            const RecordingState state = pillState(Status::error(RecordingError::connectionFailed(sentence)));
            FloatingPillView v(pill.store, {}, {});
            pill.set(state);
            const QSizeF size
                = FloatingPillWindowController::sizeForState(v.computePillState(state), state.status, false);
            v.resize(size.toSize());
            v.grab(); // lays the pill out as on screen
            const QString message = v.errorContent()->message();
            // The prefix belongs to the pill's message alone. A cause whose sentence carried it
            // too, or a second wrapping on the way, would give a count of 2.
            EXPECT_EQ(message.count(prefix), 1) << message.toStdString();
            EXPECT_TRUE(message.endsWith(sentence)) << message.toStdString();
            const QStringList lines = v.errorContent()->shownLines();
            EXPECT_LE(lines.size(), 2);
            EXPECT_EQ(withoutSpaces(lines.join(QString())), withoutSpaces(message)) << lines.join(" | ").toStdString();
            if (rendered) {
                for (bool dark : {false, true}) {
                    Appearance::shared().setApplicationAppearance(
                        dark ? AppearanceName::darkAqua : AppearanceName::aqua);
                    shots.push_back(v.grab().toImage());
                }
            }
        }
        if (!rendered)
            continue;
        for (bool dark : {false, true}) {
            int width = 0;
            for (size_t i = dark ? 1 : 0; i < shots.size(); i += 2)
                width = std::max(width, shots[i].width());
            // Set before the sheet is filled, because the canvas colour is resolved for the
            // appearance in force.
            Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
            // Rows are 50 apart below a margin of 10, so six failures need 310. The width is that
            // of the widest pill in this appearance with 10 on either side.
            QImage sheet(width + 20, 10 + 50 * int(std::size(failures)), QImage::Format_ARGB32_Premultiplied);
            sheet.fill(DSColor::canvas().resolved());
            QPainter painter(&sheet);
            int y = 10;
            for (size_t i = dark ? 1 : 0; i < shots.size(); i += 2) {
                painter.drawImage(QPointF(10, y), shots[i]);
                y += 50;
            }
            // The painter has to let go of the image before it is saved.
            painter.end();
            const QString name = QStringLiteral("%1/pill-connection-failed-%2-%3.png")
                                     .arg(folder, locale.id, dark ? QStringLiteral("dark") : QStringLiteral("light"));
            EXPECT_TRUE(sheet.save(name)) << name.toStdString();
        }
    }
    localization.setLocale(before);
    Appearance::shared().setApplicationAppearance(std::nullopt);
    DSAnimatedValue::setAnimationsEnabled(true);
}

// Holds: the pill in each state that shows words (recording, offline,
// processing, every error) and the satellites above it (saved to history, the
// meeting kept for processing, the hint, the meeting badge and prompts, the
// session warning), in every interface language, show each text whole at the
// size the pill's window gives them: none is cut by the pill's edge and none
// is shortened with an ellipsis. The German and Russian renderings go to
// build/tests/gallery/fit/.
TEST_F(FloatingPillTest, EveryTextFitsInEveryLanguage)
{
    // Kept alive to the end of the test; it also names the folder that the renderings go to.
    const TextFitCheck::Run run;
    LocalizationManager& localization = LocalizationManager::shared();
    const auto t = [&](const char* key) { return localization.t(QLatin1String(key)); };
    // States, built in the current language.
    const std::vector<std::pair<const char*, std::function<RecordingState()>>> states {
        {"recording", [] { return pillState(Status::recording(), 0.5f); }},
        {"recording-hands-off", [] { return pillState(Status::recording(), 0.5f, true); }},
        {"recording-offline", [] { return pillState(Status::recordingOffline(), 0.5f); }},
        {"processing", [] { return pillState(Status::processing()); }},
        {"connection-failed",
            [] {
                return pillState(Status::error(
                    RecordingError::connectionFailed(networkFailureDescription(NetworkFailure::noConnection))));
            }},
        {"connection-lost", [] { return pillState(Status::error(RecordingError::connectionLost({}))); }},
        {"connection-lost-text-kept",
            [] {
                return pillState(Status::error(
                    RecordingError::connectionLost(QStringLiteral("Send the quarterly numbers to Dana"))));
            }},
        {"mic-lost-saved",
            [&] { return pillState(Status::error(RecordingError::audioCaptureFailed(t("error.micLostSaved")))); }},
        {"mic-lost-nothing-kept",
            [&] {
                return pillState(Status::error(RecordingError::audioCaptureFailed(t("error.micLostNothingKept"))));
            }},
        {"no-sound",
            [&] {
                return pillState(Status::error(RecordingError::audioCaptureFailed(
                    t("error.noAudioFromMic").replace(QStringLiteral("%@"), QStringLiteral("USB Audio Device")))));
            }},
        {"transcription-failed",
            [] {
                return pillState(Status::error(
                    RecordingError::transcriptionFailed(networkFailureDescription(NetworkFailure::serviceFailed))));
            }},
        {"duration-limit",
            [] { return pillState(Status::error(RecordingError::durationLimitReached({600'000, 10, false}))); }},
        {"meeting-duration-limit",
            [] { return pillState(Status::error(RecordingError::durationLimitReached({7'200'000, 120, true}))); }},
        {"microphone-denied", [] { return pillState(Status::error(RecordingError::microphonePermissionDenied())); }},
        {"keyboard-denied", [] { return pillState(Status::error(RecordingError::accessibilityPermissionDenied())); }},
        {"session-start-failed", [] { return pillState(Status::error(RecordingError::sessionStartFailed())); }},
        {"cancelled", [] { return pillState(Status::error(RecordingError::cancelled())); }},
    };
    // Functions and not finished widgets, since a tooltip takes its words in the language set when
    // it is built. The caller owns what they return.
    const std::vector<std::pair<const char*, std::function<PillTooltip*()>>> satellites {
        {"saved-to-history", [] { return new SavedToHistoryTooltip; }},
        {"meeting-kept",
            [&] {
                return new SavedToHistoryTooltip(t("pill.meetingProcessing"), QStringLiteral("clock.arrow.circlepath"),
                    QColor::fromRgbF(1.0, 0.58, 0.0));
            }},
        {"hint", [] { return new HintTooltip(QStringLiteral("Right Super")); }},
        {"meeting-badge", [] { return new MeetingBadgeTooltip; }},
        {"switch-to-meeting",
            [] {
                return new MeetingSwitchPromptView(
                    {}, {}, QStringLiteral("pill.switchToMeeting"), QStringLiteral("person.2.wave.2"), {});
            }},
        {"meeting-question",
            [] {
                return new MeetingSwitchPromptView(
                    {}, {}, QStringLiteral("pill.meetingQuestion"), QStringLiteral("mic.fill"), {});
            }},
        {"session-ending", [] { return new SessionTimeLimitWarningTooltip(125, {}); }},
    };
    // Checks what widget draws at its size; saves the German and Russian renderings.
    const auto check = [&](QWidget& widget, const char* name, const QString& locale) {
        const bool rendered = locale == QLatin1String("de") || locale == QLatin1String("ru");
        // The label names state and language in a failure, such as "hint (de)". Languages that are
        // not rendered pass an empty path in place of a file name.
        TextFitCheck::expectEveryTextFits(&widget, QStringLiteral("%1 (%2)").arg(QLatin1String(name), locale),
            rendered ? QStringLiteral("%1/pill-%2-%3").arg(run.folder(), QLatin1String(name), locale) : QString());
    };
    for (const auto& locale : LocalizationManager::supportedLocales()) {
        localization.setLocale(locale.id);
        for (const auto& [name, build] : states) {
            const RecordingState state = build();
            // A new view for each state and language, so no text laid out in the previous language
            // can be measured by mistake.
            FloatingPillView v(pill.store, {}, {});
            pill.set(state);
            v.resize(FloatingPillWindowController::sizeForState(v.computePillState(state), state.status, false)
                         .toSize());
            check(v, name, locale.id);
        }
        for (const auto& [name, build] : satellites) {
            std::unique_ptr<PillTooltip> tooltip(build());
            // The tooltip gets the size it asks for, so a text that does not fit shows that its
            // own size hint is too small.
            tooltip->resize(tooltip->sizeHint());
            check(*tooltip, name, locale.id);
        }
    }
}

// Every pill state on the window background, for a person to look at.
TEST_F(FloatingPillTest, RendersEveryStateInLightAndDark)
{
    FontRegistry::registerInterFonts();
    DSAnimatedValue::setAnimationsEnabled(false);
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    ASSERT_TRUE(QDir().mkpath(folder));
    RecordingState command = pillState(Status::processing());
    command.commandStatusMessage = QStringLiteral("Rewriting as a list…");
    // The two flags default to false, so a row names them only when it needs them.
    struct Shot {
        RecordingState state;
        bool hover = false;
        bool attention = false;
    };
    const std::vector<Shot> shots {
        {pillState(Status::idle())},
        {pillState(Status::idle()), true},
        {pillState(Status::idle()), false, true},
        {pillState(Status::recording(), 0.1f)},
        {pillState(Status::recording(), 0.8f, true)},
        {pillState(Status::processing())},
        {command},
        {pillState(Status::error(RecordingError::connectionFailed("down")))},
        {pillState(Status::error(RecordingError::cancelled()))},
        {pillState(Status::error(
            RecordingError::audioCaptureFailed(LocalizationManager::shared().t("error.micLostSaved"))))},
        {pillState(Status::error(
            RecordingError::audioCaptureFailed(LocalizationManager::shared().t("error.micLostNothingKept"))))},
        {pillState(Status::error(RecordingError::audioCaptureFailed(
            LocalizationManager::shared().t("error.noAudioFromMic").replace("%@", "Desk Mic"))))},
    };
    for (bool dark : {false, true}) {
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
        // Twelve shots, 50 apart with 10 above and below, give a height of 620.
        QImage sheet(260, 20 + 50 * int(shots.size()), QImage::Format_ARGB32_Premultiplied);
        sheet.fill(DSColor::canvas().resolved());
        QPainter painter(&sheet);
        int y = 10;
        for (const Shot& shot : shots) {
            // Written for every shot, false included, so that the attention look of one row does
            // not carry over to the rows after it.
            defaults.setValue("onboardingCompleted", shot.attention);
            FloatingPillView v(pill.store, {}, {});
            pill.set(shot.state);
            // Comes after the state is set, because entering acts according to the status;
            // earlier, it would be judged by the previous row's.
            if (shot.hover)
                v.pointerEntered();
            const QSizeF size
                = FloatingPillWindowController::sizeForState(v.computePillState(shot.state), shot.state.status, false);
            v.resize(size.toSize());
            // An unchanged level is ignored by the waveform, so the level is nudged, for example
            // from 0.8 to 0.81. That causes one more smoothing step and brings the bars closer to
            // the row's level.
            v.recordingContent()->waveform()->setAudioLevel(shot.state.audioLevel + 0.01f);
            painter.drawImage(QPointF(10, y), v.grab().toImage());
            y += 50;
        }
        painter.end();
        const QString name = folder + (dark ? "/pill-dark.png" : "/pill-light.png");
        EXPECT_TRUE(sheet.save(name)) << name.toStdString();
    }
    // Appearance and animations are shared by the process; both are put back for the tests that
    // run afterwards.
    Appearance::shared().setApplicationAppearance(std::nullopt);
    DSAnimatedValue::setAnimationsEnabled(true);
}

// Every satellite above its pill, on the window background, for a person to
// look at: the tooltip's slot sits 6 points above the pill's top edge.
TEST_F(FloatingPillTest, RendersEverySatelliteInLightAndDark)
{
    FontRegistry::registerInterFonts();
    DSAnimatedValue::setAnimationsEnabled(false);
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    ASSERT_TRUE(QDir().mkpath(folder));
    // The tooltip is given as a function because the list is drawn twice and each pass builds its
    // own. prepare is optional and runs before the tooltip is measured and drawn.
    struct Shot {
        std::function<PillTooltip*()> make;
        RecordingState pill;
        std::function<void(PillTooltip*)> prepare = {};
    };
    // Delivers an enter event straight to the tooltip, so it draws its hovered look without a
    // window on screen. One point serves as local, scene and global position.
    auto hoverAt = [](PillTooltip* tooltip, const QPointF& at) {
        QEnterEvent enter(at, at, at);
        QCoreApplication::sendEvent(tooltip, &enter);
    };
    const std::vector<Shot> shots {
        {[] { return new HintTooltip(QStringLiteral("Right Super")); }, pillState(Status::idle())},
        {[] { return new HintTooltip(QStringLiteral("⌃⌥⇧❖K")); }, pillState(Status::idle())},
        {[] { return new SavedToHistoryTooltip; }, pillState(Status::idle())},
        {[] {
             return new SavedToHistoryTooltip(QStringLiteral("Saved offline, will transcribe later"),
                 QStringLiteral("clock.arrow.circlepath"), QColor::fromRgbF(1.0, 0.58, 0.0));
         },
            pillState(Status::idle())},
        {[] { return new MeetingBadgeTooltip; }, pillState(Status::recording(), 0.5f)},
        {[] {
             return new MeetingSwitchPromptView(
                 {}, {}, QStringLiteral("pill.switchToMeeting"), QStringLiteral("person.2.wave.2"), {});
         },
            pillState(Status::recording(), 0.5f, true)},
        {[] {
             return new MeetingSwitchPromptView(
                 {}, {}, QStringLiteral("pill.meetingQuestion"), QStringLiteral("mic.fill"), {});
         },
            pillState(Status::idle()),
            [hoverAt](
                PillTooltip* t) { hoverAt(t, static_cast<MeetingSwitchPromptView*>(t)->acceptButtonRect().center()); }},
        {[] { return new SessionTimeLimitWarningTooltip(125, {}); }, pillState(Status::recording(), 0.3f)},
        {[] { return new SessionTimeLimitWarningTooltip(7, {}); }, pillState(Status::recording(), 0.3f)},
    };
    for (bool dark : {false, true}) {
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
        // A row holds the space for the tooltip, then the pill from 60 to 100, then a gap of 10
        // before the next row.
        const int rowHeight = 110;
        QImage sheet(440, 10 + rowHeight * int(shots.size()), QImage::Format_ARGB32_Premultiplied);
        sheet.fill(DSColor::canvas().resolved());
        QPainter painter(&sheet);
        int y = 10;
        for (const Shot& shot : shots) {
            std::unique_ptr<PillTooltip> tooltip(shot.make());
            if (shot.prepare)
                shot.prepare(tooltip.get());
            const QSizeF natural = tooltip->naturalSize();
            const QMargins m = tooltip->shadowMargins();
            // The fractional natural size is rounded up so that no text is clipped, and the height
            // is at least 36; the shadow's margins are added outside that. A natural 80.3 by 20
            // becomes 81 by 36 plus margins.
            tooltip->resize(int(std::ceil(natural.width())) + m.left() + m.right(),
                std::max(36, int(std::ceil(natural.height()))) + m.top() + m.bottom());
            FloatingPillView pillView(pill.store, {}, {});
            pill.set(shot.pill);
            const QSizeF pillSize = FloatingPillWindowController::sizeForState(
                pillView.computePillState(shot.pill), shot.pill.status, false);
            pillView.resize(pillSize.toSize());
            // Half of the sheet's width of 440; pill and tooltip are both centred on it, whatever
            // their widths.
            const double centreX = 220;
            const double pillTop = y + 60;
            painter.drawImage(QPointF(centreX - pillSize.width() / 2, pillTop), pillView.grab().toImage());
            const double slotBottom = pillTop - 6;
            const QRectF slot = tooltip->slotRect();
            // The image includes the shadow below the slot, so it is placed by the slot's lower
            // edge and not by its own. In the first row the pill starts at 70 and the slot must
            // end at 64; a slot ending at 46 inside the image puts the image's top at 18.
            painter.drawImage(
                QPointF(centreX - tooltip->width() / 2.0, slotBottom - slot.bottom()), tooltip->grab().toImage());
            y += rowHeight;
        }
        painter.end();
        const QString name = folder + (dark ? "/pill-satellites-dark.png" : "/pill-satellites-light.png");
        EXPECT_TRUE(sheet.save(name)) << name.toStdString();
    }
    Appearance::shared().setApplicationAppearance(std::nullopt);
    DSAnimatedValue::setAnimationsEnabled(true);
}

} // namespace
