#include "App/PermissionExplanationDialog.h"

#include "Async/Clock.h"
#include "Core/UserDefaults.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>

#include <gtest/gtest.h>

namespace {

using Pane = PermissionService::PrivacyPane;

QList<QMessageBox*> explanationBoxes()
{
    QList<QMessageBox*> boxes;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            boxes << box;
    }
    return boxes;
}

TEST(PermissionExplanationDialogTest, TheServiceExplainsInADialogWhenTheDesktopHasNoSettingsPage)
{
    auto& platform = PermissionService::platform();
    platform = PermissionService::defaultPlatform();
    platform.isTestMode = [] { return false; };
    platform.openSettingsPane = [](Pane) { return false; };
    PermissionExplanationDialog::install();

    PermissionService service;
    service.openMicrophonePreferences();
    service.openMicrophonePreferences(); // the open dialog comes forward, no second one
    auto boxes = explanationBoxes();
    ASSERT_EQ(boxes.size(), 1);
    const QString explanation = PermissionService::explanationText(Pane::microphone);
    EXPECT_FALSE(explanation.isEmpty());
    EXPECT_NE(explanation, QStringLiteral("permissions.microphoneExplanation"));
    EXPECT_EQ(boxes.front()->text(), explanation);
    EXPECT_EQ(boxes.front()->textFormat(), Qt::PlainText);

    service.openAccessibilityPreferences();
    boxes = explanationBoxes();
    EXPECT_EQ(boxes.size(), 2);

    for (QMessageBox* box : boxes)
        box->close(); // deleted on close
    QCoreApplication::processEvents();
    PermissionService::setExplanationPresenter(nullptr);
    platform = PermissionService::defaultPlatform();
}

// Holds: the box that says no microphone answers is no longer shown once one
// answers: it goes by itself within a look of the answer, and the fault is
// no longer noted as told. Until then it stays. The box that only says where
// the sound settings are (a microphone answers) is no fault and stays until
// the user closes it.
TEST(PermissionExplanationDialogTest, TheMicrophoneBoxGoesWhenAMicrophoneAnswers)
{
    using namespace std::chrono_literals;
    TestClock clock;
    Clock::setShared(&clock);
    UserDefaults::standard().removeAll();
    bool microphone = false;
    auto& platform = PermissionService::platform();
    platform = PermissionService::defaultPlatform();
    platform.isTestMode = [] { return false; };
    platform.openSettingsPane = [](Pane) { return false; };
    platform.microphoneAvailable = [&microphone] { return microphone; };
    PermissionExplanationDialog::install();
    const auto settle = [&clock](std::chrono::milliseconds by) {
        clock.advance(by);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };

    PermissionService service;
    service.openMicrophonePreferences();
    ASSERT_EQ(explanationBoxes().size(), 1);
    EXPECT_EQ(explanationBoxes().front()->text(), PermissionService::explanationText(Pane::microphone));
    EXPECT_TRUE(PermissionService::hasToldMicrophoneUnreachable());
    service.openMicrophonePreferences(); // brought forward: still one box, one look at a time
    for (int look = 0; look < 5; ++look)
        settle(PermissionExplanationDialog::microphoneLookInterval);
    EXPECT_EQ(explanationBoxes().size(), 1) << "the box went while no microphone answered";
    EXPECT_EQ(clock.pendingCount(), 1);

    microphone = true;
    settle(PermissionExplanationDialog::microphoneLookInterval);
    EXPECT_TRUE(explanationBoxes().isEmpty()) << "the box stayed after a microphone answered";
    EXPECT_FALSE(PermissionService::hasToldMicrophoneUnreachable());
    EXPECT_EQ(clock.pendingCount(), 0);

    // With a microphone there, the box only says where the settings are: it stays.
    service.openMicrophonePreferences();
    ASSERT_EQ(explanationBoxes().size(), 1);
    EXPECT_EQ(explanationBoxes().front()->text(), PermissionService::settingsFallbackText(Pane::microphone));
    settle(5s);
    EXPECT_EQ(explanationBoxes().size(), 1);
    EXPECT_FALSE(PermissionService::hasToldMicrophoneUnreachable());

    for (QMessageBox* box : explanationBoxes())
        box->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    PermissionService::setExplanationPresenter(nullptr);
    platform = PermissionService::defaultPlatform();
    Clock::setShared(nullptr);
}

} // namespace
