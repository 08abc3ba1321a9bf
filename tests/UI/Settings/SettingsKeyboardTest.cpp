#include "SettingsWindowTestSupport.h"

#include "Platform/Appearance/Appearance.h"
#include "Platform/Fonts/FontRegistry.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/PendingQueue/AudioStorageManager.h"
#include "UI/DesignSystem/Components/DSListRow.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/Settings/HotkeyRecorderView.h"

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QScrollArea>
#include <QTest>
#include <QTimer>

namespace {

void settle()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : QApplication::activeWindow();
    ASSERT_TRUE(target);
    QTest::keyClick(target, Qt::Key(key), modifiers);
    settle();
}

// Presses Tab until target has focus (true) or focus has gone round.
bool tabTo(QWidget* target)
{
    for (int i = 0; i < 300 && !target->hasFocus(); ++i) {
        press(Qt::Key_Tab);
        if (::testing::Test::HasFatalFailure())
            return false;
    }
    return target->hasFocus();
}

// Answers the next menu or list that opens with keys, from inside its own loop.
void answerNextMenu(QList<int> keys)
{
    QTimer::singleShot(0, [keys] {
        QWidget* menu = QApplication::activePopupWidget();
        if (!menu)
            return;
        for (int key : keys)
            QTest::keyClick(menu, Qt::Key(key));
        // A menu still open after its keys is closed, so no test hangs in it.
        if (QApplication::activePopupWidget() == menu)
            menu->close();
    });
}

} // namespace

class SettingsKeyboardTest : public SettingsWindowFixture {
protected:
    void SetUp() override
    {
        SettingsWindowFixture::SetUp();
        FontRegistry::registerInterFonts();
        DSAnimatedValue::setAnimationsEnabled(false);
    }
    void TearDown() override
    {
        window.reset();
        Appearance::shared().setApplicationAppearance(std::nullopt);
        DSAnimatedValue::setAnimationsEnabled(true);
        SettingsWindowFixture::TearDown();
    }

    SettingsWindow& open(std::optional<SettingsDestination> destination = std::nullopt)
    {
        window = std::make_unique<SettingsWindow>(destination, environment());
        window->show();
        QApplication::setActiveWindow(window.get());
        settle();
        // The walk starts with nothing focused.
        if (QWidget* focused = window->focusWidget())
            focused->clearFocus();
        return *window;
    }

    // A closed menu hands activation back to the window, as the window
    // manager does (the offscreen platform leaves no window active).
    void giveBackActivation()
    {
        QApplication::setActiveWindow(window.get());
        settle();
    }

    QAbstractButton* row(const char* key)
    {
        const QString title = LocalizationManager::shared().t(QString::fromLatin1(key));
        for (auto* button : window->currentPage()->findChildren<SettingsNavigationRow*>()) {
            if (button->text() == title)
                return button;
        }
        return nullptr;
    }

    // Every control of the current page that Tab should reach.
    QSet<QWidget*> tabStops() const
    {
        QSet<QWidget*> stops;
        for (QWidget* w : window->currentPage()->findChildren<QWidget*>()) {
            if ((w->focusPolicy() & Qt::TabFocus) && !w->focusProxy() && w->isVisibleTo(window.get()) && w->isEnabled())
                stops.insert(w);
        }
        return stops;
    }

    std::unique_ptr<SettingsWindow> window;
};

// Every page of the window, walked with the keyboard alone: the row that
// opens it is reached with Tab and opened with Return; Tab visits every
// control of the page, each showing the focus indicator; Shift+Tab walks the
// same road backwards; Escape goes back to the start page (to the row that
// opened the page) and then closes the window. A window opened at a page
// closes on the first Escape.
TEST_F(SettingsKeyboardTest, EveryPageIsWalkedWithTabShiftTabReturnAndEscape)
{
    const struct {
        const char* name;
        std::optional<SettingsDestination> page;
        const char* rowKey; // opened from the start page by this row; null: opened at the page
    } pages[] = {
        {"start page", std::nullopt, nullptr},
        {"appearance", SettingsDestination::appearance, "settings.themeColors"},
        {"usage", SettingsDestination::usage, "settings.usageStatistics"},
        {"privacy", SettingsDestination::privacy, "settings.privacy"},
        {"about", SettingsDestination::about, "settings.about"},
        {"voice commands", SettingsDestination::voiceCommands, nullptr},
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(p.name);
        const bool direct = p.page && !p.rowKey;
        SettingsWindow& w = open(direct ? p.page : std::nullopt);
        QPointer<QAbstractButton> opener;
        if (p.rowKey) {
            opener = row(p.rowKey);
            ASSERT_TRUE(opener);
            ASSERT_TRUE(tabTo(opener)) << "Tab reaches the row";
            press(Qt::Key_Return);
            ASSERT_EQ(w.navigationPath(), QList<SettingsDestination>({*p.page})) << "Return opens the page";
            ASSERT_TRUE(QApplication::focusWidget());
            EXPECT_TRUE(w.currentPage()->isAncestorOf(QApplication::focusWidget())) << "focus moved into the page";
        } else {
            press(Qt::Key_Tab);
        }

        // Forwards round the page.
        QList<QWidget*> road;
        for (int i = 0; i < 300; ++i) {
            QWidget* focused = QApplication::focusWidget();
            ASSERT_TRUE(focused);
            if (!road.isEmpty() && focused == road.first())
                break;
            road << focused;
            EXPECT_TRUE(w.currentPage()->isAncestorOf(focused)) << focused->metaObject()->className();
            EXPECT_EQ(DSKeyboardFocus::indicatedWidget(), focused)
                << "indicator on " << focused->metaObject()->className();
            press(Qt::Key_Tab);
        }
        ASSERT_FALSE(road.isEmpty());
        ASSERT_EQ(QApplication::focusWidget(), road.first()) << "Tab goes round the page";
        for (QWidget* stop : tabStops())
            EXPECT_TRUE(road.contains(stop))
                << "reached: " << stop->metaObject()->className() << " " << stop->objectName().toStdString();

        // Backwards along the same road.
        for (qsizetype i = road.size() - 1; i >= 0; --i) {
            press(Qt::Key_Tab, Qt::ShiftModifier);
            EXPECT_EQ(QApplication::focusWidget(), road[i]) << "Shift+Tab step " << i;
        }

        // Escape: back, then closed.
        if (p.rowKey) {
            press(Qt::Key_Escape);
            EXPECT_TRUE(w.navigationPath().isEmpty()) << "Escape goes back";
            EXPECT_TRUE(w.isVisible());
            EXPECT_TRUE(opener && opener->hasFocus()) << "focus returns to the row that opened the page";
        }
        press(Qt::Key_Escape);
        EXPECT_FALSE(w.isVisible()) << "Escape closes the window";
        window.reset();
    }
}

// The controls of the start page, used with the keyboard: Space flips a
// switch; Return opens a picker whose arrow keys start at the current choice
// and whose Return chooses, and Escape closes it unchanged; the arrow keys
// move the segmented control; Return on a button opens its dialog, which
// Escape closes without closing the window.
TEST_F(SettingsKeyboardTest, SwitchesPickersSegmentsAndDialogsAnswerTheKeyboard)
{
    settings.setPrimaryLanguage(QStringLiteral("en"));
    settings.setMeetingMode(MeetingModePreference::off);
    settings.setLaunchAtLogin(false);
    SettingsWindow& w = open();

    // Space on the launch-at-login switch.
    auto* launch = w.findChildren<DSSwitch*>().value(0);
    ASSERT_TRUE(launch);
    ASSERT_TRUE(tabTo(launch));
    press(Qt::Key_Space);
    EXPECT_TRUE(w.stored().launchAtLogin());

    // The dictation-language picker: Escape leaves it, Down and Return choose.
    auto* language = w.findChild<SettingsPicker*>(QStringLiteral("dictationLanguagePicker"));
    ASSERT_TRUE(language);
    ASSERT_TRUE(tabTo(language));
    answerNextMenu({Qt::Key_Escape});
    press(Qt::Key_Return);
    giveBackActivation();
    EXPECT_EQ(w.stored().primaryLanguage(), QStringLiteral("en"));
    EXPECT_TRUE(w.isVisible()) << "Escape closed the menu only";
    EXPECT_TRUE(language->hasFocus());
    qsizetype index = -1;
    for (qsizetype i = 0; i < language->items().size(); ++i) {
        if (language->items()[i].value == QStringLiteral("en"))
            index = i;
    }
    ASSERT_GE(index, 0);
    ASSERT_LT(index + 1, language->items().size());
    answerNextMenu({Qt::Key_Down, Qt::Key_Return});
    press(Qt::Key_Space);
    giveBackActivation();
    EXPECT_EQ(w.stored().primaryLanguage(), language->items()[index + 1].value.toString())
        << "the arrow keys start at the current choice";
    EXPECT_EQ(DSKeyboardFocus::indicatedWidget(), language) << "the indicator comes back after the menu";

    // The meeting-mode segments.
    auto* meeting = w.findChild<SettingsSegmentedPicker*>(QStringLiteral("meetingModePicker"));
    ASSERT_TRUE(meeting);
    ASSERT_TRUE(tabTo(meeting));
    press(Qt::Key_Right);
    EXPECT_EQ(w.stored().meetingMode(), MeetingModePreference::manual);
    press(Qt::Key_Left);
    EXPECT_EQ(w.stored().meetingMode(), MeetingModePreference::off);

    // "Clear all audio" asks first; Escape answers the question, not the window.
    QAbstractButton* clear = nullptr;
    for (auto* button : w.findChildren<QAbstractButton*>()) {
        if (button->text() == LocalizationManager::shared().t(QStringLiteral("settings.clearAllAudio")))
            clear = button;
    }
    ASSERT_TRUE(clear);
    ASSERT_TRUE(tabTo(clear));
    press(Qt::Key_Return);
    QPointer<QMessageBox> box = w.findChild<QMessageBox*>();
    ASSERT_TRUE(box && box->isVisible()) << "Return opens the confirmation";
    QApplication::setActiveWindow(box);
    settle();
    press(Qt::Key_Escape);
    EXPECT_TRUE(!box || !box->isVisible());
    EXPECT_TRUE(w.isVisible());
}

// The hotkey popover with the keyboard alone. Return on a row's change
// button opens it with the field listening; Tab leaves the listening field
// for Reset and Shift+Tab for Cancel (the field lets the keyboard go), and
// Return presses them; Tab back into the field listens again and records a
// combination without Tab; Escape on a button closes the popover unchanged.
TEST_F(SettingsKeyboardTest, TheHotkeyPopoversButtonsAreReachedFromTheListeningField)
{
    SettingsWindow& w = open();
    auto* change = w.findChild<QAbstractButton*>(QStringLiteral("changeHoldHotkey"));
    ASSERT_TRUE(change);
    // Keys go where the window system sends them: to the field while it
    // holds the keyboard.
    const auto key = [](int k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = QWidget::keyboardGrabber() ? QWidget::keyboardGrabber() : QApplication::focusWidget();
        ASSERT_TRUE(target);
        QTest::keyClick(target, Qt::Key(k), modifiers);
        settle();
    };
    const auto openPopover = [&]() -> HotkeyPopover* {
        giveBackActivation();
        if (!tabTo(change))
            return nullptr;
        key(Qt::Key_Return);
        auto* popover = w.findChild<HotkeyPopover*>();
        return popover && popover->isVisible() && popover->recorder()->isRecording() ? popover : nullptr;
    };

    // Tab to Reset, Return resets.
    QPointer<HotkeyPopover> popover = openPopover();
    ASSERT_TRUE(popover) << "Return opens the popover, listening";
    key(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), popover->resetButton());
    EXPECT_EQ(DSKeyboardFocus::indicatedWidget(), popover->resetButton());
    EXPECT_FALSE(popover->recorder()->isRecording());
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr) << "the field let the keyboard go";
    key(Qt::Key_Return);
    EXPECT_TRUE(!popover || !popover->isVisible());
    EXPECT_EQ(std::pair(w.stored().holdKeyCode(), w.stored().holdModifiers()),
        std::pair(SettingsStoredSettings::defaultHoldKeyCode, SettingsStoredSettings::defaultHoldModifiers));

    // Shift+Tab to Cancel; Tab comes round to the field, which listens and
    // records Ctrl+K.
    popover = openPopover();
    ASSERT_TRUE(popover);
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), popover->cancelButton());
    EXPECT_FALSE(popover->recorder()->isRecording());
    key(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), popover->recorder());
    EXPECT_TRUE(popover->recorder()->isRecording());
    QTest::keyPress(QWidget::keyboardGrabber(), Qt::Key_Control);
    key(Qt::Key_K, Qt::ControlModifier);
    EXPECT_TRUE(!popover || !popover->isVisible());
    EXPECT_EQ(std::pair(w.stored().holdKeyCode(), w.stored().holdModifiers()), std::pair(qint64(40), qint64(0x40000)));

    // Escape on Cancel closes the popover and changes nothing.
    popover = openPopover();
    ASSERT_TRUE(popover);
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    key(Qt::Key_Escape);
    EXPECT_TRUE(!popover || !popover->isVisible());
    EXPECT_EQ(std::pair(w.stored().holdKeyCode(), w.stored().holdModifiers()), std::pair(qint64(40), qint64(0x40000)));
}

// Pictures of the start page and of a pushed page with the focus indicator
// on a control, light and dark, under the build folder.
TEST_F(SettingsKeyboardTest, RendersTheFocusIndicatorOnSettingsPages)
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (AppearanceName appearance : {AppearanceName::aqua, AppearanceName::darkAqua}) {
        const QString theme = appearance == AppearanceName::darkAqua ? QStringLiteral("dark") : QStringLiteral("light");
        Appearance::shared().setApplicationAppearance(appearance);
        SettingsWindow& w = open();
        auto* language = w.findChild<SettingsPicker*>(QStringLiteral("dictationLanguagePicker"));
        ASSERT_TRUE(language);
        ASSERT_TRUE(tabTo(language));
        EXPECT_EQ(DSKeyboardFocus::indicatedWidget(), language);
        w.grab().save(QStringLiteral("%1/settings-focus-%2.png").arg(folder, theme));
        auto* meeting = w.findChild<SettingsSegmentedPicker*>(QStringLiteral("meetingModePicker"));
        ASSERT_TRUE(tabTo(meeting));
        w.grab().save(QStringLiteral("%1/settings-focus-segments-%2.png").arg(folder, theme));
        QAbstractButton* about = row("settings.about");
        ASSERT_TRUE(tabTo(about));
        w.grab().save(QStringLiteral("%1/settings-focus-row-%2.png").arg(folder, theme));
        press(Qt::Key_Return);
        w.grab().save(QStringLiteral("%1/settings-focus-about-%2.png").arg(folder, theme));
        window.reset();
    }
}

// A section built anew under the keys keeps them on the control that replaces
// theirs (or, while it cannot take them, in the section until it can): the
// sync password's Show and its automatic hide, another account signing in
// while the keys are on Sync now, and Sign in when no browser opens.
TEST_F(SettingsKeyboardTest, ASectionBuiltAnewKeepsTheKeys)
{
    AuthService events(std::make_shared<InMemoryTokenStorage>(),
        AuthService::Config {QStringLiteral("https://auth.example.org/auth"),
            QStringLiteral("https://api.example.org/api/v1"), QStringLiteral("murmelo"),
            QStringLiteral("murmelo://auth/callback"), QStringLiteral("murmelo-desktop")});
    const AuthUser member {QStringLiteral("m"), QStringLiteral("member@example.org"), std::nullopt, false};
    const auto keys = [this]() -> QString {
        QWidget* focus = QApplication::focusWidget();
        return focus && window->isAncestorOf(focus) && focus->isVisible() ? focus->objectName() : QString();
    };
    const auto reach = [this](const char* name) {
        QWidget* control = window->findChild<QWidget*>(QString::fromLatin1(name));
        EXPECT_TRUE(control) << name;
        if (control)
            control->setFocus(Qt::TabFocusReason);
        settle();
        return control && control->hasFocus();
    };
    struct Case {
        const char* name;
        std::optional<AuthUser> account;
        std::function<void()> run;
    };
    const std::vector<Case> cases {
        {"Show on the sync password, then its automatic hide", member,
            [&] {
                if (!reach("sync.showPassword"))
                    return;
                press(Qt::Key_Space);
                EXPECT_EQ(keys(), QStringLiteral("sync.showPassword")) << "on Hide";
                clock.advance(std::chrono::seconds(SyncSettingsSection::showPasswordSeconds));
                settle();
                EXPECT_EQ(keys(), QStringLiteral("sync.showPassword")) << "on Show";
            }},
        {"another account signs in while the keys are on Sync now", member,
            [&] {
                if (!reach("sync.syncNow"))
                    return;
                account = AuthUser {QStringLiteral("o"), QStringLiteral("other@example.org"), std::nullopt, false};
                emit events.currentUserChanged();
                settle();
                EXPECT_EQ(keys(), QStringLiteral("sync.syncNow"));
            }},
        {"Sign in when no browser opens", AuthUser {QStringLiteral("g"), std::nullopt, std::nullopt, true},
            [&] {
                signInPageNoBrowserOpens = QUrl(QStringLiteral("https://auth.example.org/login?state=Here"));
                if (!reach("signInButton"))
                    return;
                press(Qt::Key_Space);
                ASSERT_TRUE(window->findChild<QWidget*>(QStringLiteral("account.signInAddressNotice")));
                EXPECT_EQ(keys(), QStringLiteral("signInButton"));
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        account = c.account;
        settings.recordSyncConsent();
        sync.setStatus(SyncStatus::synced());
        storedPassword = QStringLiteral("correct horse");
        signInPageNoBrowserOpens.reset();
        SettingsEnvironment env = environment();
        env.accountEvents = [&events]() -> QObject* { return &events; };
        window = std::make_unique<SettingsWindow>(std::nullopt, env);
        window->show();
        QApplication::setActiveWindow(window.get());
        settle();
        c.run();
        window.reset();
        settle();
    }
}
