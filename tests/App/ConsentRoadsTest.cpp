// Every place that asks for a privacy consent shows the one consent sheet:
// the settings' enhanced-recognition switch, the settings' "Review terms" of
// sync, and the status menu's enhanced-recognition item. Each sheet carries
// its links under a divider, the links open through the desktop's opener
// (with the notice by the link when it fails), and each answer does what it
// says: an agreed enable records the consent and turns the setting on, an
// agreed disable turns it off and keeps the consent record, an agreed sync
// consent records the sync consent; a cancel changes nothing, and the
// switch goes on showing the stored value.
#include "support/FailingDesktopOpener.h"
#include "support/FakeSyncManager.h"

#include "App/ShellAppDelegate.h"
#include "Async/Clock.h"
#include "Core/ProductSite.h"
#include "Core/UserDefaults.h"
#include "Localization/LocalizationManager.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Settings/UserSettings.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSFeedback.h"
#include "UI/DesignSystem/Components/DSListRow.h"
#include "UI/Panels/ConsentSheets.h"
#include "UI/Settings/SettingsWindow.h"
#include "UI/Settings/SyncSettingsSection.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

namespace {

QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

void settleWindows()
{
    for (int i = 0; i < 8; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The notice the desktop opener's failure shows by a link (null while none).
QWidget* shownNotice()
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == QLatin1String("addressNoticePopup") && window->isVisible())
            return window->findChild<QWidget*>(QStringLiteral("addressNotice"));
    return nullptr;
}

// As the user closes them: Escape ends a notice for good (one closed any other
// way comes back when the program is active again).
void closeNotices()
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == QLatin1String("addressNoticePopup") && window->isVisible())
            QTest::keyClick(window, Qt::Key_Escape);
    settleWindows();
}

// The shell without the process-wide log upload loop.
class TestShell : public ShellAppDelegate {
public:
    using ShellAppDelegate::ShellAppDelegate;

protected:
    void startPeriodicErrorUpload() override { }
};

enum class Road { statusMenu, settingsSwitch, syncReview };
enum class Answer { agree, cancel, closeWindow };

class ConsentRoadsTest : public ::testing::Test {
public:
    void SetUp() override
    {
        defaults.removeAll();
        UserDefaults::setStandard(&defaults);
        Clock::setShared(&clock);
        LocalizationManager::shared().setLocale(QStringLiteral("en"));
        auth.setIsAuthenticated(true);
        auth.setCurrentUser(AuthUser {QStringLiteral("u1"), QStringLiteral("anna@example.org"), std::nullopt, false});
        UserSettings::setDefaultUserProvider(std::make_shared<FunctionCurrentUserProvider>([this] {
            const auto user = auth.currentUser();
            return user ? std::optional<QString>(user->id) : std::nullopt;
        }));
        shell = std::make_unique<TestShell>(auth, nullptr);
    }
    void TearDown() override
    {
        window.reset();
        shell.reset();
        closeNotices();
        UserSettings::setDefaultUserProvider(nullptr);
        Clock::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }

    // The settings window as the main window opens it, with the services
    // that would reach outside the test left out.
    SettingsWindow& openSettings()
    {
        SettingsEnvironment env = SettingsEnvironment::standard();
        env.settings = &UserSettings::shared();
        env.useAuthService([this] { return &auth; });
        env.readMicrophones = {};
        env.suspendHotkeys = env.resumeHotkeys = {};
        env.hotkeys = nullptr;
        env.isHotkeyTakenByAnotherProgram = [](qint64, qint64) { return false; };
        env.dangerZone = nullptr;
        env.track = [](const QString&, const QVariantMap&) {};
        env.sync.manager = &sync;
        env.sync.storedPassword = [] { return std::optional<QString>(); };
        window = std::make_unique<SettingsWindow>(std::nullopt, env);
        window->show();
        settleWindows();
        return *window;
    }

    // The status menu's consent window (null when none).
    ConsentSheet* menuWindow() const { return shell->enhancedConsentWindow(); }

    DSSwitch* enhancedSwitch() const
    {
        return window ? window->findChild<DSSwitch*>(QStringLiteral("enhancedRecognitionSwitch")) : nullptr;
    }

    // Takes the road; the sheet it shows (null when none).
    ConsentSheet* ask(Road road)
    {
        switch (road) {
        case Road::statusMenu:
            shell->toggleEnhancedMode();
            settleWindows();
            return menuWindow();
        case Road::settingsSwitch: {
            openSettings();
            DSSwitch* toggle = enhancedSwitch();
            if (!toggle)
                return nullptr;
            toggle->click();
            settleWindows();
            return window->findChild<ConsentSheet*>();
        }
        case Road::syncReview: {
            openSettings();
            auto* review = window->findChild<QAbstractButton*>(QStringLiteral("syncConsentReview"));
            if (!review)
                return nullptr;
            review->click();
            settleWindows();
            return window->findChild<ConsentSheet*>();
        }
        }
        return nullptr;
    }

    // Whether the road's sheet is still on screen.
    bool sheetShown(Road road) const
    {
        if (road == Road::statusMenu)
            return menuWindow() && menuWindow()->isVisible();
        for (ConsentSheet* sheet : window->findChildren<ConsentSheet*>())
            if (sheet->isVisible())
                return true;
        return false;
    }

    UserDefaults defaults {QString()};
    TestClock clock;
    AuthService auth {std::make_shared<InMemoryTokenStorage>()};
    FakeSyncManager sync;
    std::unique_ptr<TestShell> shell;
    std::unique_ptr<SettingsWindow> window;
};

TEST_F(ConsentRoadsTest, EachPlaceShowsTheSheetWithItsLinksAndItsAnswerDoesWhatItSays)
{
    struct Link {
        QString label;
        QUrl address;
    };
    QUrl syncPrivacy = ProductSite::privacy();
    syncPrivacy.setFragment(QStringLiteral("cross-device-sync"));
    const QList<Link> enableLinks {{QStringLiteral("ElevenLabs Privacy Policy"), ConsentSheets::speechProviderPrivacy},
        {QStringLiteral("Murmelo Privacy Policy"), ProductSite::privacy()}};
    const struct {
        const char* name;
        Road road;
        bool enhancedBefore; // enhanced recognition on (with its consent) before
        const char* title;
        const char* confirm;
        QList<Link> links;
    } roads[] = {
        {"status menu, turning on", Road::statusMenu, false, "settings.enableEnhancedRecognition",
            "enhanced.agreeAndEnable", enableLinks},
        {"status menu, turning off", Road::statusMenu, true, "settings.disableEnhancedRecognition", "common.disable",
            {}},
        {"settings switch, turning on", Road::settingsSwitch, false, "settings.enableEnhancedRecognition",
            "enhanced.agreeAndEnable", enableLinks},
        {"settings switch, turning off", Road::settingsSwitch, true, "settings.disableEnhancedRecognition",
            "common.disable", {}},
        {"settings, sync's Review terms", Road::syncReview, false, "sync.consentTitle", "sync.consentConfirm",
            {{QStringLiteral("Murmelo Privacy Policy"), syncPrivacy}}},
    };
    const QString earlierConsent = QStringLiteral("2024-05-01T10:00:00Z");

    for (const auto& road : roads) {
        for (const Answer answer : {Answer::cancel, Answer::closeWindow, Answer::agree}) {
            SCOPED_TRACE(std::string(road.name)
                + (answer == Answer::agree         ? ", agreed"
                        : answer == Answer::cancel ? ", cancelled"
                                                   : ", closed"));
            window.reset();
            settleWindows();
            defaults.removeAll();
            UserSettings& settings = UserSettings::shared();
            if (road.enhancedBefore) {
                defaults.setValue(QStringLiteral("user_u1_enhancedConsentTimestamp"), earlierConsent);
                defaults.setValue(QStringLiteral("user_u1_enhancedConsentVersion"), QStringLiteral("1.0"));
                settings.setEnhancedTranscriptionEnabled(true);
                ASSERT_TRUE(settings.hasValidEnhancedConsent());
            }

            // The sheet: its title, its confirming button, its links under a
            // divider below the text.
            ConsentSheet* sheet = ask(road.road);
            ASSERT_NE(sheet, nullptr);
            EXPECT_TRUE(sheet->isVisible());
            EXPECT_EQ(sheet->titleText(), t(road.title));
            EXPECT_EQ(sheet->windowTitle(), t(road.title));
            EXPECT_EQ(static_cast<DSButton*>(sheet->confirmButton())->title(), t(road.confirm));
            ASSERT_NE(sheet->cancelButton(), nullptr);
            const QList<QAbstractButton*> links = sheet->linkButtons();
            ASSERT_EQ(links.size(), road.links.size());
            const QList<DSDivider*> dividers = sheet->scrollArea()->widget()->findChildren<DSDivider*>();
            ASSERT_EQ(dividers.size(), road.links.isEmpty() ? 0 : 1);
            for (int i = 0; i < links.size(); ++i) {
                EXPECT_EQ(links[i]->text(), road.links[i].label);
                EXPECT_TRUE(links[i]->isVisible());
                EXPECT_GT(links[i]->y(), dividers[0]->y());
            }
            if (road.road == Road::statusMenu) {
                // A window of its own, above the others.
                EXPECT_EQ(sheet->parentWidget(), nullptr);
                EXPECT_EQ(sheet->windowModality(), Qt::NonModal);
                EXPECT_TRUE(sheet->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
                // Of the sheet's size, which it keeps.
                EXPECT_EQ(sheet->minimumSize(), sheet->maximumSize());
                EXPECT_EQ(sheet->width(), 460);
                EXPECT_GE(sheet->height(), 400);
                EXPECT_LE(sheet->height(), 600);
            } else {
                // A sheet over the settings window.
                EXPECT_EQ(sheet->parentWidget(), window.get());
                EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
                EXPECT_EQ(window->findChildren<ConsentSheet*>().size(), 1);
            }
            if (road.road == Road::settingsSwitch) {
                EXPECT_EQ(enhancedSwitch()->isOn(), road.enhancedBefore) << "the switch shows the stored value";
            }

            // Each link opens its address through the desktop's opener; when
            // the opener fails, the notice by the link offers the address.
            if (answer == Answer::cancel) {
                for (int i = 0; i < links.size(); ++i) {
                    // The user clicks in the sheet, so the program is active
                    // (a notice waits while it is not); on this test platform
                    // a closed notice leaves no window with the focus.
                    sheet->activateWindow();
                    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::focusWindow() != nullptr; }, 10'000));
                    FailingDesktopOpener opener;
                    QTest::mouseClick(links[i], Qt::LeftButton);
                    ASSERT_TRUE(QTest::qWaitFor([&] { return opener.runs() == 1; }, 10'000));
                    ASSERT_TRUE(QTest::qWaitFor([&] { return shownNotice() != nullptr; }, 10'000));
                    EXPECT_EQ(opener.addresses(), QList<QUrl> {road.links[i].address});
                    auto* field = shownNotice()->findChild<QLineEdit*>(QStringLiteral("addressNotice.address"));
                    ASSERT_NE(field, nullptr);
                    EXPECT_EQ(field->text(), road.links[i].address.toString(QUrl::FullyEncoded));
                    closeNotices();
                    opener.giveBack();
                }
                EXPECT_TRUE(sheetShown(road.road)) << "a link leaves the sheet as it is";
            }

            switch (answer) {
            case Answer::agree: QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton); break;
            case Answer::cancel: QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton); break;
            case Answer::closeWindow: sheet->close(); break;
            }
            settleWindows();
            EXPECT_FALSE(sheetShown(road.road)) << "every answer closes the sheet";
            if (road.road == Road::statusMenu) {
                EXPECT_EQ(menuWindow(), nullptr);
            }

            const bool agreed = answer == Answer::agree;
            if (road.road == Road::syncReview) {
                EXPECT_EQ(settings.hasValidSyncConsent(), agreed);
                EXPECT_EQ(settings.syncConsentVersion(), agreed ? std::optional<QString>("1.0") : std::nullopt);
                QWidget* section = window->sectionAnchor(SettingsDestination::sync);
                EXPECT_EQ(section->findChild<QWidget*>(QStringLiteral("syncConsentCard")) != nullptr, !agreed);
                EXPECT_EQ(section->findChild<SyncSettingsSection*>() != nullptr, agreed);
                EXPECT_FALSE(settings.enhancedTranscriptionEnabled());
                continue;
            }
            const bool expected = agreed ? !road.enhancedBefore : road.enhancedBefore;
            EXPECT_EQ(settings.enhancedTranscriptionEnabled(), expected);
            EXPECT_EQ(defaults.boolIfPresent(QStringLiteral("enhancedTranscriptionEnabled")).value_or(false), expected);
            if (road.enhancedBefore) {
                // Turning off keeps the consent record as it was.
                EXPECT_EQ(settings.enhancedConsentTimestamp(), earlierConsent);
            } else if (agreed) {
                EXPECT_NE(settings.enhancedConsentTimestamp().value_or(earlierConsent), earlierConsent);
                EXPECT_EQ(settings.enhancedConsentVersion(), "1.0");
                EXPECT_TRUE(settings.hasValidEnhancedConsent());
            } else {
                EXPECT_FALSE(settings.enhancedConsentTimestamp());
            }
            EXPECT_FALSE(settings.hasValidSyncConsent());
            if (road.road == Road::settingsSwitch) {
                EXPECT_EQ(enhancedSwitch()->isOn(), expected) << "the switch shows the stored value";
            }
        }
    }
}

// Questions that overlap. The rule: one question per place at a time (a
// second request replaces the first), and each answer stores the value its
// own sheet asked about, never a toggle of what is stored by then; a cancel
// or close stores nothing.
TEST_F(ConsentRoadsTest, OverlappingQuestionsEachStoreTheirOwnAnswer)
{
    UserSettings& settings = UserSettings::shared();
    const struct {
        const char* name;
        std::function<void(ConsentRoadsTest&)> steps;
        bool enhancedAfter;
        bool consentAfter;
    } cases[] = {
        {"two quick status-menu requests: one window, and its answer holds",
            [](ConsentRoadsTest& f) {
                f.shell->toggleEnhancedMode();
                f.shell->toggleEnhancedMode();
                settleWindows();
                int shown = 0;
                for (QWidget* top : QApplication::topLevelWidgets())
                    shown += top->isVisible() && qobject_cast<ConsentSheet*>(top) ? 1 : 0;
                EXPECT_EQ(shown, 1);
                ASSERT_TRUE(f.menuWindow());
                f.menuWindow()->confirmButton()->click();
                settleWindows();
                EXPECT_FALSE(f.menuWindow());
            },
            true, true},
        {"the settings' sheet open while the status menu's window agrees, then cancelled",
            [](ConsentRoadsTest& f) {
                ConsentSheet* settingsSheet = f.ask(Road::settingsSwitch);
                ASSERT_TRUE(settingsSheet);
                ConsentSheet* menuWindow = f.ask(Road::statusMenu);
                ASSERT_TRUE(menuWindow);
                menuWindow->confirmButton()->click();
                settleWindows();
                EXPECT_TRUE(f.enhancedSwitch()->isOn()) << "the switch follows the store";
                settingsSheet->cancelButton()->click();
                settleWindows();
                EXPECT_FALSE(f.window->findChild<ConsentSheet*>());
            },
            true, true},
        {"the settings' sheet turning on agreed after the status menu's window turned it on",
            [](ConsentRoadsTest& f) {
                ConsentSheet* settingsSheet = f.ask(Road::settingsSwitch);
                ASSERT_TRUE(settingsSheet);
                ConsentSheet* menuWindow = f.ask(Road::statusMenu);
                ASSERT_TRUE(menuWindow);
                menuWindow->confirmButton()->click();
                settleWindows();
                settingsSheet->confirmButton()->click();
                settleWindows();
                EXPECT_TRUE(f.enhancedSwitch()->isOn());
            },
            true, true},
        {"the status menu's window cancelled while the settings' sheet is open, then the sheet agreed",
            [](ConsentRoadsTest& f) {
                ConsentSheet* settingsSheet = f.ask(Road::settingsSwitch);
                ASSERT_TRUE(settingsSheet);
                ConsentSheet* menuWindow = f.ask(Road::statusMenu);
                ASSERT_TRUE(menuWindow);
                menuWindow->cancelButton()->click();
                settleWindows();
                EXPECT_FALSE(f.enhancedSwitch()->isOn());
                ASSERT_TRUE(f.window->findChild<ConsentSheet*>());
                settingsSheet->confirmButton()->click();
                settleWindows();
            },
            true, true},
        {"both cancelled",
            [](ConsentRoadsTest& f) {
                ConsentSheet* settingsSheet = f.ask(Road::settingsSwitch);
                ASSERT_TRUE(settingsSheet);
                ConsentSheet* menuWindow = f.ask(Road::statusMenu);
                ASSERT_TRUE(menuWindow);
                menuWindow->close();
                settingsSheet->close();
                settleWindows();
            },
            false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        window.reset();
        settleWindows();
        defaults.removeAll();
        c.steps(*this);
        EXPECT_EQ(settings.enhancedTranscriptionEnabled(), c.enhancedAfter);
        EXPECT_EQ(settings.hasValidEnhancedConsent(), c.consentAfter);
        if (window) {
            EXPECT_EQ(enhancedSwitch()->isOn(), c.enhancedAfter);
        }
        EXPECT_FALSE(menuWindow() && menuWindow()->isVisible());
    }
}

} // namespace
