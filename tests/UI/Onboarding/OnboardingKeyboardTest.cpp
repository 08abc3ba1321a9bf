// Onboarding driven with the keyboard alone: each page starts on the button
// that goes on, the language grid moves by rows and columns, and "Choose
// another" opens the hotkey settings alone, above onboarding.
#include "OnboardingTestSupport.h"

#include "support/FakeSyncManager.h"
#include "Core/CurrentUserProvider.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Appearance/Appearance.h"
#include "Platform/Fonts/FontRegistry.h"
#include "Services/Hotkeys/HotkeyService.h"
#include "Services/Settings/UserSettings.h"
#include "UI/DesignSystem/Components/BrandButton.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/Onboarding/DictationTestStepView.h"
#include "UI/Onboarding/HotkeyTestStepView.h"
#include "UI/Onboarding/LanguageSelectionStepView.h"
#include "UI/Onboarding/OnboardingView.h"
#include "UI/Onboarding/PermissionsStepView.h"
#include "UI/Onboarding/ReadyStepView.h"
#include "UI/Settings/SettingsWindow.h"

#include <QApplication>
#include <QDir>
#include <QTest>
#include <QWindow>

namespace {

// Runs the real onboarding window on the test's store. The hotkey service is a mock, and "Choose
// another" opens the real settings window with an environment that stays inside the test. Each
// test opens the flow at a step, sends keys to whatever has the focus, and reads the step, the
// focus and the open windows.
class OnboardingKeyboardTest : public OnboardingTest {
public:
    // The table's steps take the fixture as an argument.
    using OnboardingTest::defaults;

protected:
    void SetUp() override
    {
        OnboardingTest::SetUp();
        // A fixed language and font keep texts and sizes the same on every machine, for the
        // positions checked and the pictures saved.
        LocalizationManager::shared().setLocale(QStringLiteral("en"));
        FontRegistry::registerInterFonts();
        DSAnimatedValue::setAnimationsEnabled(false);
        auto& env = HotkeyTestStepView::environment();
        // An empty pointer means the hotkey page gets no tap, so the keys in these tests act only
        // as ordinary key events on the widgets.
        env.makeTap = [] { return std::unique_ptr<KeyEventTap>(); };
        env.hotkeys = &hotkeys;
        // Notes which widget asked before opening the settings, so a test can check that the
        // request came from onboarding's window.
        env.chooseAnother = [this](QWidget* from) {
            choseFrom = from;
            HotkeyTestStepView::openHotkeySettings(from, settingsEnvironment());
        };
    }
    void TearDown() override
    {
        // Settings windows still open after a failed test go first, while the mock, the settings
        // and the sync manager their environment points to are still alive. topLevelWidgets()
        // returns a copy, so deleting does not disturb the list being walked.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<SettingsWindow*>(widget))
                delete widget;
        }
        HotkeyTestStepView::resetEnvironment();
        DSAnimatedValue::setAnimationsEnabled(true);
        Appearance::shared().setApplicationAppearance(std::nullopt);
        OnboardingTest::TearDown();
    }
    // The settings' environment: the test's store, no listener to suspend,
    // no microphones, no account.
    SettingsEnvironment settingsEnvironment()
    {
        // Starts from the standard environment and replaces the parts that would reach the user's
        // store, the listener, the account or the browser. A field added to the environment keeps
        // its standard value here until it is replaced too.
        SettingsEnvironment env = SettingsEnvironment::standard();
        env.settings = &settings;
        env.suspendHotkeys = [] {};
        env.resumeHotkeys = [] {};
        env.hotkeys = &hotkeys;
        // Every combination counts as free in the settings, whatever the mock says about the
        // stored hotkeys.
        env.isHotkeyTakenByAnotherProgram = [](qint64, qint64) { return false; };
        // Finishes at once with an empty reading. That is a result without devices, not the
        // missing result that nullopt would be.
        env.readMicrophones = []() -> QCoro::Task<std::optional<MicrophoneReading>> { co_return MicrophoneReading {}; };
        env.currentUser = [] { return std::optional<AuthUser>(); };
        env.startLogin = []() -> QCoro::Task<std::optional<QUrl>> { co_return std::nullopt; };
        env.dangerZone = nullptr;
        env.track = [](const QString&, const QVariantMap&) {};
        env.openUrl = [](const QUrl&, QWidget*) {};
        env.sync.manager = &sync;
        return env;
    }
    // The flow on screen and active, as the window system shows it.
    std::unique_ptr<OnboardingView> open(OnboardingStep step)
    {
        // Stored before the view is built, because the view takes its first step from the store.
        defaults.setValue(QStringLiteral("onboardingStep"), qint64(OnboardingSteps::raw(step)));
        auto view = std::make_unique<OnboardingView>([this] { ++completions; }, std::nullopt);
        view->show();
        // QApplication::focusWidget() is null while no window of the program is active, and the
        // helpers below start from it.
        QApplication::setActiveWindow(view.get());
        spin();
        return view;
    }
    // A key pressed where the keyboard focus is.
    static void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // Looked up anew at each press, since the press before may have moved the focus or changed
        // the page. A failed assertion leaves only this helper, and the caller goes on.
        QWidget* target = QApplication::focusWidget();
        ASSERT_TRUE(target) << "nothing has the keyboard focus";
        QTest::keyClick(target, key, modifiers);
        spin();
    }
    // Tab until found holds for the focused control (at most 40 presses).
    static QWidget* tabUntil(const std::function<bool(QWidget*)>& found)
    {
        // The current focus is checked before a Tab is sent, so a match there costs no press, and
        // the farthest match lies 39 presses away. The limit ends the search when the Tab order
        // goes round without a match, and null then tells the caller.
        for (int i = 0; i < 40; ++i) {
            QWidget* focus = QApplication::focusWidget();
            if (focus && found(focus))
                return focus;
            if (!focus)
                return nullptr;
            QTest::keyClick(focus, Qt::Key_Tab);
            spin();
        }
        return nullptr;
    }
    static QList<SettingsWindow*> openSettings()
    {
        QList<SettingsWindow*> found;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            // Only windows on screen count. One that was closed but not yet deleted is left out.
            if (auto* settings = qobject_cast<SettingsWindow*>(widget); settings && settings->isVisible())
                found << settings;
        }
        return found;
    }
    static QList<QWidget*> otherWindowsOnScreen(const QList<const QWidget*>& known)
    {
        QList<QWidget*> found;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && !known.contains(widget) && !(widget->windowFlags() & Qt::ToolTip)
                && widget->windowType() != Qt::Popup)
                found << widget;
        }
        return found;
    }

public:
    // Public because the steps reach these through a reference to the fixture. The test bodies
    // belong to derived classes, and those may not use protected members through a reference to
    // the base.
    MockHotkeyService hotkeys;
    FunctionCurrentUserProvider provider {[] { return std::optional<QString>(); }};
    // Holds the provider's address, so the provider has to be declared before it: members are
    // built in this order and destroyed in reverse.
    UserSettings settings {defaults, &provider};
    FakeSyncManager sync;
    int completions = 0;
    // Becomes null by itself when the widget is deleted, as happens when its page goes away with
    // the view.
    QPointer<QWidget> choseFrom;
};

// From each page's first focus, with real key presses.
TEST_F(OnboardingKeyboardTest, EachPageIsUsedFromItsFirstFocus)
{
    // One row of the table: the step to open, the state of the hold hotkey, and the keys to press
    // with their checks.
    struct Case {
        const char* name;
        OnboardingStep step;
        bool holdTaken; // another program holds the hold hotkey
        std::function<void(OnboardingKeyboardTest&, OnboardingView&)> keys;
    };
    // Builds the steps for a page where one key leads to the next. Key and check are captured by
    // value because the returned function is called after this one has ended. The check is a
    // qobject_cast, so a page of another type gives null and fails.
    const auto goesOnWith = [](Qt::Key key, auto pageCheck) {
        return [key, pageCheck](OnboardingKeyboardTest&, OnboardingView& view) {
            const OnboardingStep before = view.currentStep();
            press(key);
            EXPECT_EQ(OnboardingSteps::raw(view.currentStep()), OnboardingSteps::raw(before) + 1);
            EXPECT_TRUE(pageCheck(view.currentPage()));
            // The last page hides Continue and has Get Started in its place, so the expected
            // button depends on which one shows. Going on from the dictation test is the case that
            // ends there.
            EXPECT_EQ(QApplication::focusWidget(), view.continueButton()->isVisible()
                    ? static_cast<QWidget*>(view.continueButton())
                    : static_cast<QWidget*>(view.getStartedButton()))
                << "the next page starts on its primary button as well";
        };
    };
    // Used for both pages that offer the button, the hotkey page and the last one. A failed
    // assertion leaves only this function, and the loop still closes the view before the next
    // case.
    const auto choosesAnotherHotkey = [](OnboardingKeyboardTest& f, OnboardingView& view) {
        QWidget* choose
            = tabUntil([](QWidget* w) { return w->objectName() == QLatin1String("hotkeyChooseAnother"); });
        ASSERT_TRUE(choose) << "Tab reaches \"Choose another\"";
        press(Qt::Key_Return);
        ASSERT_TRUE(f.choseFrom);
        EXPECT_EQ(f.choseFrom->window(), &view);
        const QList<SettingsWindow*> settings = openSettings();
        ASSERT_EQ(settings.size(), 1) << "the settings open, once";
        SettingsWindow* window = settings.front();
        // The parent ties the settings to onboarding's window, and window modality blocks that
        // window while they are open. The transient parent below passes the same relation to the
        // window system, which needs the native handle to exist.
        EXPECT_EQ(window->parentWidget(), &view) << "over onboarding's window";
        EXPECT_EQ(window->windowModality(), Qt::WindowModal);
        ASSERT_TRUE(window->windowHandle());
        EXPECT_EQ(window->windowHandle()->transientParent(), view.windowHandle()) << "kept above onboarding";
        // The hotkeys are the only entry in the path, so there is no other settings page behind
        // them to go back to.
        EXPECT_EQ(window->navigationPath(), QList<SettingsDestination> {SettingsDestination::hotkeys});
        QWidget* page = window->currentPage();
        ASSERT_TRUE(page);
        EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("holdHotkeyRow")));
        EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("toggleHotkeyRow")));
        EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("dictationLanguagePicker"))) << "the hotkeys alone";
        EXPECT_TRUE(view.isVisible()) << "onboarding stays";
        EXPECT_EQ(f.completions, 0);
        EXPECT_TRUE(f.otherWindowsOnScreen({&view, window}).isEmpty()) << "no main window, nothing else";
        // Their Change button opens the recorder under its own row.
        QWidget* change = tabUntil([](QWidget* w) { return w->objectName() == QLatin1String("changeHoldHotkey"); });
        ASSERT_TRUE(change) << "Tab reaches Change in the settings";
        press(Qt::Key_Return);
        HotkeyPopover* popover = window->openHotkeyPopover();
        ASSERT_TRUE(popover && popover->isVisible());
        auto* row = page->findChild<QWidget*>(QStringLiteral("holdHotkeyRow"));
        // Compares the popover's top with the lower edge of the row, both in screen coordinates. A
        // row 48 high whose top is at 300 ends at 348, so a top from 344 to 352 passes.
        EXPECT_NEAR(popover->frameGeometry().top(), row->mapToGlobal(QPoint(0, row->height())).y(), 4)
            << "under the row shown";
        // Closed first, so that the Escape below concerns the settings window alone.
        popover->close();
        spin();
        // Escape closes them and leaves onboarding where it was.
        const OnboardingStep step = view.currentStep();
        // Sent to the settings window itself and not through press(), which would send it to the
        // focused control.
        QTest::keyClick(window, Qt::Key_Escape);
        spin();
        EXPECT_TRUE(openSettings().isEmpty());
        EXPECT_EQ(view.currentStep(), step);
    };
    const std::vector<Case> cases {
        {"welcome: Return goes on", OnboardingStep::welcome, false,
            goesOnWith(Qt::Key_Return, [](QWidget* p) { return qobject_cast<PermissionsStepView*>(p); })},
        {"permissions: Space goes on", OnboardingStep::permissions, false,
            goesOnWith(Qt::Key_Space, [](QWidget* p) { return qobject_cast<LanguageSelectionStepView*>(p); })},
        {"language: the arrows move by rows and columns, Space chooses", OnboardingStep::languageSelection, false,
            [](OnboardingKeyboardTest& f, OnboardingView& view) {
                auto* page = qobject_cast<LanguageSelectionStepView*>(view.currentPage());
                ASSERT_TRUE(page);
                const QList<LanguageOptionCard*> cards = page->cards();
                ASSERT_GT(cards.size(), 7);
                QWidget* first = tabUntil([](QWidget* w) { return qobject_cast<LanguageOptionCard*>(w); });
                ASSERT_EQ(first, cards[0]) << "Tab reaches the first card";
                const int columns = LanguageSelectionStepView::columnCount;
                // With three columns the focus goes from card 0 to 3, 4, 7, 4, 3, 3, 0 and 0. The
                // repeated numbers are the edges: Left in the first column and Up in the first row
                // stay put and do not wrap or leave the grid.
                const struct {
                    Qt::Key key;
                    int index;
                } moves[] = {{Qt::Key_Down, columns}, {Qt::Key_Right, columns + 1}, {Qt::Key_Down, 2 * columns + 1},
                    {Qt::Key_Up, columns + 1}, {Qt::Key_Left, columns}, {Qt::Key_Left, columns},
                    {Qt::Key_Up, 0}, {Qt::Key_Up, 0}};
                for (const auto& move : moves) {
                    press(move.key);
                    EXPECT_EQ(QApplication::focusWidget(), cards[move.index])
                        << "key " << move.key << " leads to card " << move.index;
                }
                // The moves ended on card 0, so one Down leads to the first card of the second
                // row, whose index is the number of columns.
                press(Qt::Key_Down);
                press(Qt::Key_Space);
                // The arrows alone choose nothing that is checked here. Space does, and it must
                // both store the code and mark the card.
                EXPECT_EQ(f.defaults.string(QStringLiteral("primaryLanguage")), cards[columns]->code());
                EXPECT_TRUE(cards[columns]->isSelected());
                EXPECT_EQ(view.currentStep(), OnboardingStep::languageSelection) << "choosing stays on the page";
            }},
        {"hotkey: Return goes on", OnboardingStep::hotkeyTest, false,
            goesOnWith(Qt::Key_Return, [](QWidget* p) { return qobject_cast<DictationTestStepView*>(p); })},
        {"hotkey, taken: Return still goes on", OnboardingStep::hotkeyTest, true,
            goesOnWith(Qt::Key_Return, [](QWidget* p) { return qobject_cast<DictationTestStepView*>(p); })},
        {"hotkey, taken: \"Choose another\" opens the hotkey settings", OnboardingStep::hotkeyTest, true,
            choosesAnotherHotkey},
        // The last page shows "Choose another" under a taken hotkey; the keys
        // land on Get Started all the same.
        {"test dictation: Return goes on", OnboardingStep::dictationTest, true,
            goesOnWith(Qt::Key_Return, [](QWidget* p) { return qobject_cast<ReadyStepView*>(p); })},
        {"ready, taken: Return gets started", OnboardingStep::ready, true,
            [](OnboardingKeyboardTest& f, OnboardingView&) {
                press(Qt::Key_Return);
                // Exactly one: Return must not finish the flow twice, nor land on the "Choose
                // another" button that this page also shows.
                EXPECT_EQ(f.completions, 1);
                EXPECT_TRUE(openSettings().isEmpty()) << "no settings over the flow";
            }},
        {"ready, taken: \"Choose another\" opens the hotkey settings", OnboardingStep::ready, true,
            choosesAnotherHotkey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the hold hotkey is ever taken here. It is set before the view opens, so the page
        // has its note from the start and the first focus is tested with it present.
        hotkeys.setHotkeysTaken(false, c.holdTaken);
        // All cases share one fixture, so what the case before left behind is cleared.
        completions = 0;
        choseFrom = nullptr;
        auto view = open(c.step);
        ASSERT_EQ(view->currentStep(), c.step);
        // Where the keys start: the page's primary button.
        QWidget* primary = c.step == OnboardingStep::ready ? static_cast<QWidget*>(view->getStartedButton())
                                                           : static_cast<QWidget*>(view->continueButton());
        EXPECT_EQ(QApplication::focusWidget(), primary);
        if (QApplication::focusWidget() != primary)
            primary->setFocus(Qt::OtherFocusReason); // the rest of the case goes on from there
        c.keys(*this, *view);
        // The view goes before the next case opens its own, so that no old window takes the focus
        // or counts among the windows on screen.
        view.reset();
        spin();
    }
}

// Back pressed from the keyboard keeps the keys while it stays on the page
// before, so that it goes back step by step; on the first page, where it is
// gone, they go to the page's primary button.
TEST_F(OnboardingKeyboardTest, BackKeepsTheKeysStepByStep)
{
    auto view = open(OnboardingStep::languageSelection);
    // Pages open on their primary button, so the focus is put on Back by hand, as Tab would do it.
    view->backButton()->setFocus(Qt::TabFocusReason);
    spin();
    press(Qt::Key_Space);
    EXPECT_EQ(view->currentStep(), OnboardingStep::permissions);
    // The exception to the rule that a page starts on its primary button: without it the second
    // Space would go forward again.
    EXPECT_EQ(QApplication::focusWidget(), view->backButton()) << "the keys stay on Back";
    press(Qt::Key_Space);
    EXPECT_EQ(view->currentStep(), OnboardingStep::welcome);
    EXPECT_EQ(QApplication::focusWidget(), view->continueButton()) << "Back is gone: the page's start";
    view.reset();
    spin();
}

// The pages with their first focus, light and dark, for a person to look at.
TEST_F(OnboardingKeyboardTest, RendersEachPageWithItsFirstFocus)
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    ASSERT_TRUE(QDir().mkpath(folder));
    // With the hold hotkey taken, the pictures include the note, and the hotkey page has the
    // "Choose another" button that the last part looks for.
    hotkeys.setHotkeysTaken(false, true);
    for (bool dark : {false, true}) {
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
        for (OnboardingStep step : OnboardingSteps::all) {
            auto view = open(step);
            if (step == OnboardingStep::languageSelection) {
                // A card reached from the keyboard, one row down.
                tabUntil([](QWidget* w) { return qobject_cast<LanguageOptionCard*>(w); });
                press(Qt::Key_Down);
            }
            spin();
            // The raw step number in the name keeps the files in the order of the flow. The three
            // values go into one arg() call, so a percent sign in the folder's path is not taken
            // for a placeholder.
            const QString path = QStringLiteral("%1/onboarding-keyboard-%2-%3.png")
                                     .arg(folder, QString::number(OnboardingSteps::raw(step)),
                                         dark ? QStringLiteral("dark") : QStringLiteral("light"));
            EXPECT_TRUE(view->grab().save(path)) << path.toStdString();
        }
    }
    // The hotkey settings as "Choose another" opens them.
    Appearance::shared().setApplicationAppearance(std::nullopt);
    // Stays alive to the end of the test, since the settings window is its child and would be
    // deleted with it.
    auto view = open(OnboardingStep::hotkeyTest);
    ASSERT_TRUE(tabUntil([](QWidget* w) { return w->objectName() == QLatin1String("hotkeyChooseAnother"); }));
    press(Qt::Key_Return);
    ASSERT_EQ(openSettings().size(), 1);
    for (bool dark : {false, true}) {
        // The same open window is switched between light and dark, so the pictures also show that
        // it follows a change while on screen.
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
        spin();
        const QString path = QStringLiteral("%1/onboarding-keyboard-hotkey-settings-%2.png")
                                 .arg(folder, dark ? QStringLiteral("dark") : QStringLiteral("light"));
        EXPECT_TRUE(openSettings().front()->grab().save(path)) << path.toStdString();
    }
}

} // namespace
