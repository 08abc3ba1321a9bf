/*
 * Checks PermissionService through a replaceable table of platform functions, so that permission
 * answers, opened settings pages and shown explanations come from a fixture's fields instead of
 * the desktop. A fixture test sets the answers, runs a request to its end with QCoro::waitFor or
 * on a test clock, and compares the panes and texts the fakes recorded. The table is shared by the
 * whole process, so it is filled before each fixture test and put back afterwards. The status
 * table and the Wayland check run without the fixture and therefore without the fakes.
 */
#include "Services/Permissions/PermissionService.h"

#include "Async/Clock.h"
#include "Async/TaskHandle.h"
#include "Localization/LocalizationManager.h"
#include "Services/Permissions/MicrophoneProbe.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>

namespace {

using Pane = PermissionService::PrivacyPane;

// The fakes capture the fixture and read its fields when they are called. A test can therefore
// change microphone, trusted or desktopHasSettings between two requests, and the next request sees
// the new answer.
class PermissionServiceTest : public testing::Test
{
protected:
    // The service is a field and so is already built when this runs: its constructor sees the
    // default platform, and only later calls meet the fakes.
    void SetUp() override
    {
        auto& p = PermissionService::platform();
        p.isTestMode = [this] { return testMode; };
        p.microphoneAvailable = [this] {
            // Counted so that a test can show that no look at the microphone was made at all.
            ++probes;
            return microphone;
        };
        p.accessibilityTrusted = [this] { return trusted; };
        p.openSettingsPane = [this](Pane pane) {
            // Recorded before the outcome is returned, so opened lists each attempt, including
            // those that fail because desktopHasSettings is false.
            opened << pane;
            return desktopHasSettings;
        };
        p.showExplanation = [this](Pane pane, const QString& text) {
            explained << pane;
            texts << text;
        };
        // The sound server has given its complete answer.
        p.microphoneAnswered = []() -> QCoro::Task<void> { co_return; };
    }
    // The installed functions hold a pointer to this fixture, and one test adds references to its
    // own locals. They must be replaced before the fixture is destroyed, or a later call would
    // reach dead objects.
    void TearDown() override { PermissionService::platform() = PermissionService::defaultPlatform(); }

    bool testMode = false;
    bool microphone = true;
    bool trusted = true;
    bool desktopHasSettings = true;
    int probes = 0;
    QList<Pane> opened;
    QList<Pane> explained;
    QStringList texts;
    PermissionService service;
};

// Checks all sixteen pairs of the two states. A granted record permission wins over any capture
// state, and an unknown one yields notDetermined whatever the capture state says.
TEST(PermissionStatusTable, FoldsRecordAndCaptureStates)
{
    using R = PermissionService::RecordPermission;
    using C = PermissionService::CaptureAuthorization;
    const PermissionStatus g = PermissionStatus::granted, d = PermissionStatus::denied,
                           n = PermissionStatus::notDetermined;
    const R records[] = {R::granted, R::denied, R::undetermined, R::unknown};
    const C captures[] = {C::notDetermined, C::restricted, C::denied, C::authorized};
    // Rows follow records and columns follow captures, so a change of order in one array must be
    // made here too. For example, undetermined with restricted is row 2, column 1 and gives
    // denied, while undetermined with authorized is column 3 and gives notDetermined.
    const PermissionStatus expected[4][4] = {{g, g, g, g}, {n, d, d, d}, {n, d, d, n}, {n, n, n, n}};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(PermissionService::unifiedStatus(records[r], captures[c]), expected[r][c]) << r << "," << c;
    }
}

TEST_F(PermissionServiceTest, TestModeGrantsEverythingWithoutLookingButPanesStillOpen)
{
    // The other answers are set to refuse, so each granted result below can only come from test
    // mode.
    testMode = true;
    microphone = false;
    trusted = false;
    EXPECT_EQ(PermissionService::currentMicrophonePermissionStatus(), PermissionStatus::granted);
    EXPECT_TRUE(QCoro::waitFor(service.requestMicrophonePermission()));
    EXPECT_TRUE(QCoro::waitFor(service.ensureMicrophonePermissionWithPrompt()));
    EXPECT_TRUE(QCoro::waitFor(service.resetMicrophonePermissionAndRequest()));
    EXPECT_TRUE(QCoro::waitFor(service.requestAccessibilityPermission()));
    EXPECT_TRUE(service.requestScreenCapturePermission());
    EXPECT_EQ(probes, 0);
    EXPECT_TRUE(opened.isEmpty());
    // Opening the preferences is a command and not a permission question, so test mode does not
    // hold it back.
    service.openMicrophonePreferences();
    EXPECT_EQ(opened, QList<Pane>{Pane::microphone});
}

TEST_F(PermissionServiceTest, MicrophoneFollowsTheSoundServer)
{
    EXPECT_EQ(PermissionService::currentMicrophonePermissionStatus(), PermissionStatus::granted);
    EXPECT_TRUE(QCoro::waitFor(service.requestMicrophonePermission()));
    EXPECT_TRUE(opened.isEmpty());

    microphone = false;
    EXPECT_EQ(service.checkMicrophonePermission(), PermissionStatus::denied);
    EXPECT_FALSE(QCoro::waitFor(service.requestMicrophonePermission()));
    EXPECT_EQ(opened, QList<Pane>{Pane::microphone}); // the desktop's sound settings
    EXPECT_TRUE(explained.isEmpty());

    desktopHasSettings = false;
    // The fake notes this failed attempt in opened as well, so it is the explanation that tells
    // this case from the one before.
    EXPECT_FALSE(QCoro::waitFor(service.requestMicrophonePermission()));
    EXPECT_EQ(explained, QList<Pane>{Pane::microphone}); // no settings known: an explanation

    // Denied leads the onboarding variant to the reset road, which looks again.
    opened.clear();
    EXPECT_FALSE(QCoro::waitFor(service.ensureMicrophonePermissionWithPrompt()));
    // Failed attempts are recorded too, so an empty list means that this road did not even try to
    // open a page.
    EXPECT_TRUE(opened.isEmpty());
    const auto result = QCoro::waitFor(service.checkAllPermissions());
    EXPECT_FALSE(result.microphone);
    EXPECT_TRUE(result.accessibility);
}

// Holds: the user's "Open settings" opens the desktop's sound settings where
// it can; elsewhere the words fit the state: where the sound settings are
// for a microphone that answers, what is wrong only when one is missing.
TEST_F(PermissionServiceTest, OpeningTheMicrophoneSettingsClaimsNoFaultThatIsNotThere)
{
    const QString missing = PermissionService::explanationText(Pane::microphone);
    const QString place = LocalizationManager::shared().t(QStringLiteral("permissions.microphoneSettingsPlace"));
    // If both texts were equal, the table below could not tell the two explanations apart.
    ASSERT_NE(place, missing);
    // Rejects a lookup that merely hands back its key, which would otherwise match an untranslated
    // text shown by the service.
    ASSERT_NE(place, QStringLiteral("permissions.microphoneSettingsPlace"));
    const struct {
        bool microphone;
        bool desktopHasSettings;
        // The text shown (none: the desktop's page opened).
        std::optional<QString> shown;
    } cases[] = {
        {true, true, std::nullopt},
        {false, true, std::nullopt},
        {true, false, place},
        {false, false, missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("microphone ") + (c.microphone ? "there" : "missing") + ", settings page "
            + (c.desktopHasSettings ? "known" : "unknown"));
        microphone = c.microphone;
        desktopHasSettings = c.desktopHasSettings;
        opened.clear();
        texts.clear();
        service.openMicrophonePreferences();
        // The desktop's page is tried in each case, even when it turns out to be unknown; only the
        // texts differ.
        EXPECT_EQ(opened, QList<Pane> {Pane::microphone});
        EXPECT_EQ(texts, c.shown ? QStringList {*c.shown} : QStringList {});
    }
}

// Holds: right after a start the sound server may answer late: a request for
// the microphone judges it on the server's complete answer (or its silence
// past the bound), never on an earlier look.
TEST_F(PermissionServiceTest, ARequestWaitsForTheSoundServersCompleteAnswer)
{
    using namespace std::chrono_literals;
    // Without a settings page a refusal ends in an explanation, so a verdict given too early would
    // show up in explained.
    desktopHasSettings = false;
    const struct {
        const char* label;
        // When the server's complete answer comes (none: never), and what it says.
        std::optional<std::chrono::milliseconds> answersAfter;
        bool microphone;
    } cases[] = {
        {"late, a microphone", 3000ms, true},
        {"late, none", 3000ms, false},
        {"silent past the bound", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TestClock clock;
        // The shared clock points to a local of this loop pass, so it is reset at the end of the
        // pass, before the clock is destroyed.
        Clock::setShared(&clock);
        // -1 while the server has not answered; 0 or 1 once it has. The look
        // itself runs on a worker thread.
        std::atomic<int> server {-1};
        const auto answered = [&]() -> std::optional<bool> {
            // Loaded once, so that the test for "not answered" and the answer itself use the same
            // value even if another thread reads while it changes.
            const int known = server.load();
            return known < 0 ? std::nullopt : std::optional<bool>(known == 1);
        };
        PermissionService::platform().microphoneAnswered = [&]() -> QCoro::Task<void> {
            static_cast<void>(co_await MicrophoneProbe::completeAnswer(answered));
        };
        // While server is -1 this says false, just as for a missing microphone. A request that
        // looked before the complete answer would therefore report a refusal, which is the mistake
        // this test catches.
        PermissionService::platform().microphoneAvailable = [&] { return server.load() == 1; };
        explained.clear();
        texts.clear();

        std::optional<bool> granted;
        TaskHandle::start([&](CancellationToken) -> QCoro::Task<void> {
            granted = co_await service.requestMicrophonePermission();
        });
        const std::chrono::milliseconds until = c.answersAfter.value_or(MicrophoneProbe::answerBound);
        // Stops one step short of the deciding moment: with 3000 ms the loop runs 29 times and
        // leaves the clock at 2900 ms. Events are processed after each step so that code waiting
        // on the clock gets its turn.
        for (std::chrono::milliseconds passed = 0ms; passed < until - 100ms; passed += 100ms) {
            clock.advance(100ms);
            QCoreApplication::processEvents();
        }
        // Real time, not test time: a look started too early on the worker thread gets a chance to
        // finish and deliver its result before the checks below.
        QThread::msleep(20);
        QCoreApplication::processEvents();
        EXPECT_FALSE(granted.has_value()) << "judged before the server's answer";
        EXPECT_TRUE(explained.isEmpty()) << "a fault was claimed before the server's answer";

        // In the silent case server stays -1, so only the clock passing the bound can end the
        // wait.
        if (c.answersAfter)
            server = c.microphone ? 1 : 0;
        QElapsedTimer waited;
        waited.start();
        // Both kinds of time must move here: the test clock releases the wait for the server, and
        // the short real sleep lets the worker thread finish its look. The limit of 5000 ms is
        // real time and keeps a request that never resolves from hanging the test.
        while (!granted && waited.elapsed() < 5000) {
            clock.advance(100ms);
            QCoreApplication::processEvents();
            QThread::msleep(1);
        }
        ASSERT_TRUE(granted.has_value());
        EXPECT_EQ(*granted, c.microphone);
        EXPECT_EQ(texts,
            c.microphone ? QStringList {} : QStringList {PermissionService::explanationText(Pane::microphone)});
        Clock::setShared(nullptr);
    }
}

// The flag for the prompt is read through the class and steers the road taken: while it is clear,
// an untrusted request explains and sets it; once set, the next one opens the pane instead. A
// request that finds the process trusted clears it again.
TEST_F(PermissionServiceTest, AccessibilityExplainsFirstThenOpensThePaneAndRearmsWhenTrusted)
{
    trusted = false;
    EXPECT_FALSE(QCoro::waitFor(service.requestAccessibilityPermission()));
    EXPECT_TRUE(PermissionService::hasShownAccessibilityPromptThisSession());
    EXPECT_EQ(explained, QList<Pane>{Pane::accessibility});
    EXPECT_TRUE(opened.isEmpty());

    EXPECT_FALSE(QCoro::waitFor(service.requestAccessibilityPermission()));
    EXPECT_EQ(opened, QList<Pane>{Pane::accessibility});

    trusted = true;
    EXPECT_TRUE(QCoro::waitFor(service.requestAccessibilityPermission()));
    EXPECT_FALSE(PermissionService::hasShownAccessibilityPromptThisSession());

    trusted = false;
    opened.clear();
    explained.clear();
    // Without the clearing by the trusted request, this call would open the pane as the second one
    // did.
    EXPECT_FALSE(QCoro::waitFor(service.requestAccessibilityPermission()));
    EXPECT_EQ(explained, QList<Pane>{Pane::accessibility}); // the first-time road again
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(PermissionServiceTest, ScreenCaptureIsAlwaysGranted)
{
    EXPECT_TRUE(PermissionService::hasScreenCapturePermission());
    EXPECT_TRUE(service.requestScreenCapturePermission());
    EXPECT_TRUE(opened.isEmpty());
}

TEST(PermissionSession, WaylandIsNeverTrusted)
{
    // A null array means the variable was not set, which is why the end of the test unsets it in
    // that case instead of storing an empty value.
    const QByteArray saved = qgetenv("WAYLAND_DISPLAY");
    qputenv("WAYLAND_DISPLAY", "wayland-0");
    PermissionService service;
    EXPECT_FALSE(service.checkAccessibilityPermission());
    if (saved.isNull())
        qunsetenv("WAYLAND_DISPLAY");
    else
        qputenv("WAYLAND_DISPLAY", saved);
}

} // namespace
