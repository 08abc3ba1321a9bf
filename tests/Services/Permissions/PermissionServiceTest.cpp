#include "Services/Permissions/PermissionService.h"

#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

namespace {

using Pane = PermissionService::PrivacyPane;

class PermissionServiceTest : public testing::Test
{
protected:
    void SetUp() override
    {
        auto& p = PermissionService::platform();
        p.isTestMode = [this] { return testMode; };
        p.microphoneAvailable = [this] {
            ++probes;
            return microphone;
        };
        p.accessibilityTrusted = [this] { return trusted; };
        p.openSettingsPane = [this](Pane pane) {
            opened << pane;
            return desktopHasSettings;
        };
        p.showExplanation = [this](Pane pane, const QString&) { explained << pane; };
    }
    void TearDown() override { PermissionService::platform() = PermissionService::defaultPlatform(); }

    bool testMode = false;
    bool microphone = true;
    bool trusted = true;
    bool desktopHasSettings = true;
    int probes = 0;
    QList<Pane> opened;
    QList<Pane> explained;
    PermissionService service;
};

TEST(PermissionStatusTable, FoldsRecordAndCaptureStates)
{
    using R = PermissionService::RecordPermission;
    using C = PermissionService::CaptureAuthorization;
    const PermissionStatus g = PermissionStatus::granted, d = PermissionStatus::denied,
                           n = PermissionStatus::notDetermined;
    const R records[] = {R::granted, R::denied, R::undetermined, R::unknown};
    const C captures[] = {C::notDetermined, C::restricted, C::denied, C::authorized};
    const PermissionStatus expected[4][4] = {{g, g, g, g}, {n, d, d, d}, {n, d, d, n}, {n, n, n, n}};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(PermissionService::unifiedStatus(records[r], captures[c]), expected[r][c]) << r << "," << c;
    }
}

TEST_F(PermissionServiceTest, TestModeGrantsEverythingWithoutLookingButPanesStillOpen)
{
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
    EXPECT_FALSE(QCoro::waitFor(service.requestMicrophonePermission()));
    EXPECT_EQ(explained, QList<Pane>{Pane::microphone}); // no settings known: an explanation

    // Denied leads the onboarding variant to the reset road, which looks again.
    opened.clear();
    EXPECT_FALSE(QCoro::waitFor(service.ensureMicrophonePermissionWithPrompt()));
    EXPECT_TRUE(opened.isEmpty());
    const auto result = QCoro::waitFor(service.checkAllPermissions());
    EXPECT_FALSE(result.microphone);
    EXPECT_TRUE(result.accessibility);
}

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
