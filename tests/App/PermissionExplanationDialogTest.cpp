#include "App/PermissionExplanationDialog.h"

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

} // namespace
