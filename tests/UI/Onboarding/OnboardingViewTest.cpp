/*
 * Drives the whole onboarding flow through its buttons and the stored onboardingStep value, and
 * checks the page shown, the settings written and the telemetry recorded. A test stores a step and
 * sets permissions or hooks first and calls makeView after that, because the flow takes its
 * starting page from the store as it opens. Events are compared after the event loop has run,
 * since they can arrive later than the click that caused them. The completion tests pin an order:
 * settings and the autostart entry first, then the callback, then telemetry. The last tests check
 * scrolling, fit and the tray tip.
 */
#include "OnboardingTestSupport.h"

#include "Localization/LocalizationManager.h"
#include "Platform/Desktop/LoginItem.h"
#include "Platform/Fonts/FontRegistry.h"
#include "Services/Hotkeys/HotkeyService.h"
#include "Services/Settings/UserSettings.h"
#include "UI/DesignSystem/Components/BrandButton.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/Onboarding/HotkeyTestStepView.h"
#include "UI/Onboarding/LanguageSelectionStepView.h"
#include "UI/Onboarding/OnboardingView.h"
#include "UI/Onboarding/OnboardingWidgets.h"
#include "UI/Onboarding/PermissionsStepView.h"
#include "UI/Onboarding/ReadyStepView.h"
#include "UI/Onboarding/WelcomeStepView.h"

#include <QFile>
#include <QLocale>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

using namespace std::chrono_literals;

namespace {

class OnboardingViewTest : public OnboardingTest {
protected:
    // Opens a flow the way a launch does, and runs the event loop so that the page is laid out and
    // the opening event is in sent when the caller gets the view. The caller owns the view;
    // destroying it and calling makeView again imitates a relaunch on the same settings.
    std::unique_ptr<OnboardingView> makeView(std::function<void()> onComplete = {})
    {
        auto view = std::make_unique<OnboardingView>(std::move(onComplete), std::nullopt);
        view->show();
        spin();
        return view;
    }
};

// The stored step counts from 1 for the welcome page to 6 for the ready page, so 0 and 7 lie just
// outside the range and -1 is below it. Each must fall back to the first page, and the flow must
// then go on as usual from there.
TEST_F(OnboardingViewTest, StoredStepOutsideTheRangeShowsTheWelcomePage)
{
    for (qint64 stored : {0, 7, -1}) {
        SCOPED_TRACE(stored);
        // The fixture records across the whole test, so events of the previous round would spoil
        // the exact lists below.
        sent.clear();
        defaults.setValue(QStringLiteral("onboardingStep"), stored);
        auto view = makeView();
        EXPECT_TRUE(qobject_cast<WelcomeStepView*>(view->currentPage()));
        EXPECT_EQ(view->currentStepIndex(), 0);
        EXPECT_EQ(view->stepIndicator()->capsuleWidth(OnboardingStep::welcome), 32);
        EXPECT_EQ(view->stepIndicator()->capsuleColor(OnboardingStep::welcome), DSColor::Accent::base().resolved());
        EXPECT_FALSE(view->backButton()->isVisible());
        ASSERT_EQ(names(), std::vector<QString> {"onboarding.started"});

        // The test clock moves only here, so the time spent on the welcome page is exactly 1500 ms
        // in the completion event.
        clock.advance(1500ms);
        view->continueButton()->click();
        spin();
        // The step is stored as soon as the page changes, not at the end of the flow; this is what
        // lets a relaunch resume.
        EXPECT_EQ(defaults.integerIfPresent(QStringLiteral("onboardingStep")), 2);
        ASSERT_EQ(names(), (std::vector<QString> {"onboarding.started", "onboarding.step_completed",
                               "onboarding.step_viewed"}));
        // The completion event describes the page that was left, step 1, while the view event
        // after it describes the page just opened, step 2.
        EXPECT_EQ(sent[1].properties.value("step_number").toLongLong(), 1);
        EXPECT_EQ(sent[1].properties.value("time_on_step_ms").toLongLong(), 1500);
        EXPECT_EQ(sent[1].properties.value("step").toString(), OnboardingSteps::title(OnboardingStep::welcome));
        EXPECT_EQ(sent[2].properties.value("step_number").toLongLong(), 2);
        EXPECT_TRUE(qobject_cast<PermissionsStepView*>(view->currentPage()));
        EXPECT_TRUE(view->backButton()->isVisible());
    }
}

TEST_F(OnboardingViewTest, ResumesOnTheStoredPageWithEarlierCapsulesInTheBrandColour)
{
    // Step 4 is the hotkey page, so pages 1 to 3 count as passed and page 6 is still to come. That
    // puts all three looks of a capsule in one indicator.
    defaults.setValue(QStringLiteral("onboardingStep"), qint64(4));
    auto view = makeView();
    EXPECT_EQ(view->currentStep(), OnboardingStep::hotkeyTest);
    // Resuming sends one opening event that names the resumed page; the pages before it are not
    // reported again.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].properties.value("step").toString(), OnboardingSteps::title(OnboardingStep::hotkeyTest));
    const auto* indicator = view->stepIndicator();
    for (OnboardingStep step : {OnboardingStep::welcome, OnboardingStep::permissions, OnboardingStep::languageSelection})
        EXPECT_EQ(indicator->capsuleColor(step), DSColor::Brand::base().resolved());
    // The current page's capsule is 32 wide and one still ahead is 20, so width marks the position
    // as well as colour.
    EXPECT_EQ(indicator->capsuleWidth(OnboardingStep::hotkeyTest), 32);
    EXPECT_EQ(indicator->capsuleWidth(OnboardingStep::ready), 20);
    EXPECT_EQ(indicator->capsuleColor(OnboardingStep::ready), DSColor::surfaceSubtle().resolved());
    // The hotkey page can be passed without pressing a hotkey first.
    EXPECT_TRUE(view->continueButton()->isEnabled());

    // Two pages on, then a relaunch: the new flow opens where the old one stopped.
    view->continueButton()->click();
    view->continueButton()->click();
    // The first flow goes completely before the second opens, so the store is the only thing that
    // carries the position over: 4 plus two pages gives 6.
    view.reset();
    spin();
    sent.clear();
    auto again = makeView();
    EXPECT_TRUE(qobject_cast<ReadyStepView*>(again->currentPage()));
    // On the last page the get-started button takes the place of the continue button, while back
    // stays available.
    EXPECT_FALSE(again->continueButton()->isVisible());
    EXPECT_TRUE(again->getStartedButton()->isVisible());
    EXPECT_TRUE(again->backButton()->isVisible());
    ASSERT_EQ(names(), std::vector<QString> {"onboarding.started"});
    EXPECT_EQ(sent[0].properties.value("step").toString(), OnboardingSteps::title(OnboardingStep::ready));
}

TEST_F(OnboardingViewTest, BackReturnsWithoutACompletionEvent)
{
    defaults.setValue(QStringLiteral("onboardingStep"), qint64(2));
    auto view = makeView();
    // Drops the opening event, so the list below holds only what the back button causes.
    sent.clear();
    view->backButton()->click();
    spin();
    EXPECT_TRUE(qobject_cast<WelcomeStepView*>(view->currentPage()));
    EXPECT_FALSE(view->backButton()->isVisible());
    EXPECT_EQ(defaults.integerIfPresent(QStringLiteral("onboardingStep")), 1);
    ASSERT_EQ(names(), std::vector<QString> {"onboarding.step_back"});
    // A step back reports the page it arrives at: from page 2 the number is 1. It also stores that
    // page, so a relaunch would open there.
    EXPECT_EQ(sent[0].properties.value("step_number").toLongLong(), 1);
    // Back on the first page does nothing.
    view->goBack();
    spin();
    EXPECT_EQ(sent.size(), 1u);
}

// A page left behind goes with the flow, even when the flow goes before the
// event loop deletes the page: no page lives on to answer notifications.
TEST_F(OnboardingViewTest, APageLeftBehindNeverOutlivesTheFlow)
{
    defaults.setValue(QStringLiteral("onboardingStep"), qint64(2));
    auto view = makeView();
    // QPointer turns null when its widget is destroyed, so the test can ask about the page without
    // touching freed memory.
    QPointer<QWidget> left = view->currentPage();
    ASSERT_TRUE(left);
    // No spin may come between going back and destroying the flow: the event loop would delete the
    // old page by itself, and the test would pass without showing that the flow takes it along.
    view->goBack();
    EXPECT_NE(view->currentPage(), left.data());
    view.reset();
    EXPECT_FALSE(left) << "the page left behind outlived its flow";
}

TEST_F(OnboardingViewTest, InitialPermissionCheckFeedsTheCompletion)
{
    // Both permissions are set before the flow opens, because the test relies on its first check
    // and never advances the clock for another one.
    microphone = true;
    trusted = true;
    auto view = makeView();
    // The microphone probe answers from a pool thread, so the result is waited for and not read
    // right after makeView.
    ASSERT_TRUE(waitUntil([&] { return view->permissionsGranted(); }));
}

// A flow resumed on the test dictation builds its page before the permission
// check answers; the page takes the answer when it comes, and a later change
// as well.
TEST_F(OnboardingViewTest, ResumedTestDictationFollowsThePermissionCheck)
{
    microphone = true;
    trusted = true;
    defaults.setValue(QStringLiteral("onboardingStep"), qint64(OnboardingSteps::raw(OnboardingStep::dictationTest)));
    auto view = makeView();
    auto* page = qobject_cast<DictationTestStepView*>(view->currentPage());
    ASSERT_TRUE(page);
    const LocalizationManager& text = LocalizationManager::shared();
    // The page starts without permissions and its button becomes enabled only when the answer
    // reaches it, so this wait covers the way from the check through the flow to the page.
    ASSERT_TRUE(waitUntil([&] { return page->recordButton()->isEnabled(); }));
    EXPECT_TRUE(page->permissionsGranted());
    EXPECT_TRUE(page->controller()->isStarted());
    EXPECT_EQ(page->recordButton()->pulseDuration(), 2400);
    EXPECT_EQ(page->statusText(), text.t("onboarding.hotkey.pressToRecord"));

    // Takes the permissions away without a probe. The checks follow with no spin between, so the
    // page must react within the call: button off, controller stopped, pulse from 2400 to 0 and
    // the permissions text shown.
    view->setPermissionsGranted(false);
    EXPECT_FALSE(page->recordButton()->isEnabled());
    EXPECT_FALSE(page->controller()->isStarted());
    EXPECT_EQ(page->recordButton()->pulseDuration(), 0);
    EXPECT_EQ(page->statusText(), text.t("onboarding.permissions.subtitle"));
}

// The completion writes every setting before it hands over, and its
// telemetry and upload come after.
TEST_F(OnboardingViewTest, CompletionSavesSettingsThenHandsOver)
{
    // Asks the same function the settings use, so the expected language holds whatever locale the
    // machine runs in.
    const QString system = UserSettings::detectSystemLanguage();
    const struct {
        const char* name;
        std::function<void(UserDefaults&)> stored;
        QString before;
        QString language;
        qint64 keyCode;
        qint64 modifiers;
        QString mode;
        std::optional<QString> user;
        bool autostartPresent;
    } cases[] = {
        {"nothing stored", [](UserDefaults&) { }, "nil", system, 54, 0, "hold", std::nullopt, false},
        {"de stored", [](UserDefaults& d) { d.setValue("primaryLanguage", "de"); }, "de", "de", 54, 0, "hold", "user-1",
            false},
        {"text key code",
            [](UserDefaults& d) {
                // The key code is stored as text here. It does not count as a stored key code, so
                // the completion writes 54, while the modifiers and the mode beside it are kept.
                // The next case stores 61 as an integer, and that value survives.
                d.setValue("hotkeyKeyCode", "61");
                d.setValue("hotkeyModifiers", qint64(0x80000));
                d.setValue("hotkeyRecordingMode", "toggle");
            },
            "nil", system, 54, 0x80000, "toggle", std::nullopt, false},
        {"integer key code", [](UserDefaults& d) { d.setValue("hotkeyKeyCode", qint64(61)); }, "nil", system, 61, 0,
            "hold", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty store, because the completion of the case before wrote
        // the very keys examined here.
        defaults.removeAll();
        sent.clear();
        flushes = 0;
        userId = c.user;
        c.stored(defaults);
        int registrations = 0;
        auto& env = OnboardingEnvironment::current();
        // These lambdas refer to locals of the current round, so they are set anew in each one.
        env.launchAtLoginEnabled = [&] { return c.autostartPresent; };
        env.registerLaunchAtLogin = [&]() -> std::optional<QString> {
            ++registrations;
            return std::nullopt;
        };

        // Proves that the callback ran at all; without it the expectations inside could be skipped
        // and the test would still pass.
        bool completed = false;
        std::unique_ptr<OnboardingView> view;
        view = makeView([&] {
            completed = true;
            // Everything is saved by now; nothing of the telemetry has run.
            EXPECT_TRUE(defaults.boolValue("onboardingCompleted"));
            EXPECT_EQ(defaults.string("primaryLanguage"), c.language);
            EXPECT_EQ(defaults.integerIfPresent("hotkeyKeyCode"), c.keyCode);
            EXPECT_TRUE(defaults.boolValue("launchAtLogin"));
            // Only the opening event exists at hand-over. If the completion sent its telemetry
            // first, this list would be longer.
            EXPECT_EQ(names(), std::vector<QString> {"onboarding.started"});
            EXPECT_EQ(flushes, 0);
        });
        spin();
        // Ninety seconds on the test clock become a total_time_ms of 90000 below.
        clock.advance(90s);
        view->completeOnboarding();
        // Checked without a spin: the hand-over happens inside completeOnboarding, unlike the
        // telemetry, which needs the event loop.
        EXPECT_TRUE(completed);
        EXPECT_EQ(defaults.integerIfPresent("hotkeyModifiers"), c.modifiers);
        EXPECT_EQ(defaults.string("hotkeyRecordingMode"), c.mode);
        // Registration is asked for once when no entry exists and not at all when one is there
        // already.
        EXPECT_EQ(registrations, c.autostartPresent ? 0 : 1);
        spin();
        ASSERT_EQ(names(), (std::vector<QString> {"onboarding.started", "onboarding.completed",
                               "onboarding.language_saved"}));
        EXPECT_EQ(sent[1].properties.value("total_time_ms").toLongLong(), 90000);
        // The fixture leaves both permissions off, and the flow can still be completed; the event
        // just reports it.
        EXPECT_EQ(sent[1].properties.value("permissions_granted").toBool(), false);
        const QVariantMap& language = sent[2].properties;
        EXPECT_EQ(language.value("system_language").toString(), system);
        // This is the language stored before the completion overwrote it, so it reads "nil" when
        // nothing was stored, even though the effective language is then the system's.
        EXPECT_EQ(language.value("global_key_before").toString(), c.before);
        EXPECT_EQ(language.value("effective_language").toString(), c.language);
        EXPECT_EQ(language.value("user_scoped_after_save").toString(), c.language);
        // The fixture offers four preferred languages and the event carries the first three, so
        // "it" is left out.
        EXPECT_EQ(language.value("locale_preferred").toString(), "fr-FR,en-US,de");
        EXPECT_EQ(language.value("user_id").toString(), c.user.value_or("nil"));
        EXPECT_EQ(flushes, 1);
    }
}

// Without stand-ins the completion registers the desktop's autostart entry
// itself, before it hands over; an entry already in place is left alone.
TEST_F(OnboardingViewTest, CompletionRegistersLaunchAtLoginBeforeHandingOver)
{
    // SetUp empties these two hooks, so the test puts the default ones back. From here on the
    // completion writes a real autostart file.
    const OnboardingEnvironment real = OnboardingEnvironment::defaults();
    auto& env = OnboardingEnvironment::current();
    env.launchAtLoginEnabled = real.launchAtLoginEnabled;
    env.registerLaunchAtLogin = real.registerLaunchAtLogin;
    const XdgAutostartLoginItem entry;
    // An entry left from earlier would make the first round start out registered and fail its
    // precondition.
    QFile::remove(entry.entryPath());
    // A destructor does the clean-up because a failed ASSERT returns from the test early, and the
    // entry must not stay behind then either.
    struct RemoveLater {
        QString path;
        ~RemoveLater() { QFile::remove(path); }
    } removeLater {entry.entryPath()};

    // The rounds depend on each other: the first finds no entry and creates it, and the second
    // finds the one the first left. The ASSERT on the status checks that chain.
    for (const bool registeredBefore : {false, true}) {
        SCOPED_TRACE(registeredBefore);
        ASSERT_EQ(entry.status() == LoginItemStatus::enabled, registeredBefore);
        // Stays empty if the callback never runs, so a missing hand-over fails the comparison just
        // as a late registration does.
        std::optional<LoginItemStatus> atHandOver;
        auto view = makeView([&] { atHandOver = entry.status(); });
        // Capturing begins after the flow has opened, so the log holds only what the completion
        // prints. The line appears when an entry is written and is absent when one was already in
        // place.
        testing::internal::CaptureStderr();
        view->completeOnboarding();
        const QString log = QString::fromStdString(testing::internal::GetCapturedStderr());
        EXPECT_EQ(atHandOver, LoginItemStatus::enabled);
        EXPECT_EQ(log.contains(QStringLiteral("[Onboarding] ✅ Launch at Login registered")), !registeredBefore)
            << log.toStdString();
    }
}

// The page area that holds the current page.
QScrollArea* onboardingPageArea(const OnboardingView& view)
{
    // A scroll area's content is a child of its viewport, which is a child of the area, hence two
    // parents up. The result is null if the page is not nested that way.
    return qobject_cast<QScrollArea*>(view.currentPage()->parentWidget()->parentWidget());
}

// The language grid scrolls alone: wheeled to its end it keeps the page,
// its title and the step dots where they are, and the page area never needs
// a scroll bar of its own; neither does the last page at the window's size.
TEST_F(OnboardingViewTest, OnlyTheLanguageGridScrollsAndTheLastPageFits)
{
    // Text heights depend on the font, so the font is registered before any page is built and
    // measured.
    FontRegistry::registerInterFonts();
    defaults.setValue(
        QStringLiteral("onboardingStep"), qint64(OnboardingSteps::raw(OnboardingStep::languageSelection)));
    auto view = makeView();
    auto* page = qobject_cast<LanguageSelectionStepView*>(view->currentPage());
    ASSERT_TRUE(page);
    QScrollArea* outer = onboardingPageArea(*view);
    ASSERT_TRUE(outer);
    QScrollArea* grid = page->findChild<QScrollArea*>();
    ASSERT_TRUE(grid);
    // Without a scroll range in the grid, the wheel events below would prove nothing.
    ASSERT_GT(grid->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(outer->verticalScrollBar()->maximum(), 0);
    // Each event is one wheel notch down, 120 units. Eighty are meant to be more than the grid
    // needs, because the notches after its end are the ones that could pass on to the page area
    // and move the title.
    for (int i = 0; i < 80; ++i) {
        const QPointF at = grid->viewport()->rect().center();
        QWheelEvent wheel(at, grid->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
            Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(grid->viewport(), &wheel);
    }
    spin();
    EXPECT_EQ(grid->verticalScrollBar()->value(), grid->verticalScrollBar()->maximum());
    EXPECT_EQ(outer->verticalScrollBar()->value(), 0);
    EXPECT_FALSE(outer->verticalScrollBar()->isVisible());

    // The last page, also with the note under a hotkey another program holds.
    MockHotkeyService hotkeys;
    HotkeyTestStepView::environment().hotkeys = &hotkeys;
    // Declared after the mock service, so it is destroyed first: the environment drops its pointer
    // before the service it points to goes away.
    struct ResetLater {
        ~ResetLater() { HotkeyTestStepView::resetEnvironment(); }
    } resetLater;
    for (const bool tray : {true, false}) {
        for (const bool taken : {false, true}) {
            SCOPED_TRACE(QStringLiteral("tray %1, hotkey taken %2").arg(tray).arg(taken).toStdString());
            // The tray hook, the taken hotkeys and the stored step are all set before makeView, so
            // each of the four combinations is measured on a page built for it.
            OnboardingEnvironment::current().trayAvailable = [tray] { return tray; };
            hotkeys.setHotkeysTaken(taken, false);
            defaults.setValue(QStringLiteral("onboardingStep"), qint64(OnboardingSteps::raw(OnboardingStep::ready)));
            auto last = makeView();
            ASSERT_TRUE(qobject_cast<ReadyStepView*>(last->currentPage()));
            // The fit only means something at the window's real size; a view that had grown would
            // hide an overflow. A scroll maximum of 0 then says that the content is no taller than
            // the area.
            EXPECT_EQ(last->size(), QSize(OnboardingView::viewWidth, OnboardingView::viewHeight));
            EXPECT_EQ(onboardingPageArea(*last)->verticalScrollBar()->maximum(), 0);
            EXPECT_FALSE(onboardingPageArea(*last)->verticalScrollBar()->isVisible());
        }
    }
}

// The last page says where Murmelo is found: in the tray, or, on a desktop
// without one, by starting it again.
TEST_F(OnboardingViewTest, TheLastPageSaysHowToReachMurmeloWithOrWithoutATray)
{
    for (const bool tray : {true, false}) {
        SCOPED_TRACE(tray ? "with a tray" : "without a tray");
        OnboardingEnvironment::current().trayAvailable = [tray] { return tray; };
        // The page is built on its own, without a flow around it, and only after the tray hook is
        // set.
        ReadyStepView page;
        auto* tip = page.findChild<QWidget*>(QStringLiteral("onboarding.ready.tipMenuBar"));
        ASSERT_TRUE(tip);
        auto* text = tip->findChild<OnboardingText*>();
        ASSERT_TRUE(text);
        EXPECT_EQ(text->text(),
            LocalizationManager::shared().t(
                tray ? QStringLiteral("onboarding.ready.tip2") : QStringLiteral("onboarding.ready.tip2NoTray")));
    }
    // If the lookup gave back the key itself, both sides of the comparison above would be that key
    // and agree. This makes sure that a real text exists.
    EXPECT_NE(LocalizationManager::shared().t(QStringLiteral("onboarding.ready.tip2NoTray")),
        QStringLiteral("onboarding.ready.tip2NoTray"));
}

} // namespace
