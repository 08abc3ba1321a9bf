#include "App/PermissionExplanationDialog.h"

#include "Async/Clock.h"
#include "Localization/LocalizationManager.h"
#include "Services/Logging/LoggingService.h"
#include "UI/WindowActivation.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

namespace PermissionExplanationDialog {

namespace {
QString objectNameFor(PermissionService::PrivacyPane pane)
{
    return QStringLiteral("permissionExplanation.%1").arg(int(pane));
}

const char* const watchingMicrophoneProperty = "murmeloWatchesTheMicrophone";

// While the box says that no microphone answers, the sound server's answer is
// looked at on a slow beat (never waiting: what the server has said so far);
// once a microphone answers the box is no longer true and goes.
void takeBackWhenTheMicrophoneAnswers(QPointer<QMessageBox> box)
{
    Clock::shared().schedule(microphoneLookInterval, box, [box] {
        if (!box || !box->isVisible() || !box->property(watchingMicrophoneProperty).toBool())
            return;
        const auto& available = PermissionService::platform().microphoneAvailable;
        if (!available || !available()) {
            takeBackWhenTheMicrophoneAnswers(box);
            return;
        }
        logInfo(QStringLiteral("[PermissionService] A microphone answers now: its explanation is taken back"),
            QStringLiteral("PermissionService"));
        PermissionService::setToldMicrophoneUnreachable(false);
        box->setProperty(watchingMicrophoneProperty, false);
        box->close();
    });
}
} // namespace

void show(PermissionService::PrivacyPane pane, const QString& text)
{
    const QString name = objectNameFor(pane);
    QMessageBox* box = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == name)
            box = qobject_cast<QMessageBox*>(widget);
    }
    if (!box) {
        box = new QMessageBox;
        box->setObjectName(name);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::NonModal);
        box->setIcon(QMessageBox::Information);
        box->setWindowTitle(QStringLiteral("Murmelo"));
        box->setTextFormat(Qt::PlainText);
        box->addButton(LocalizationManager::shared().t(QStringLiteral("common.ok")), QMessageBox::AcceptRole);
    }
    box->setText(text);
    // The service explains after its own look at the desktop, which the user
    // may not have asked for (the set-up after a new session asks for the
    // microphone): the box takes the keyboard only while the program has it.
    WindowActivation::showByItself(box);

    // A box that says no microphone answers is told, and watched until one does.
    const bool microphoneFault = pane == PermissionService::PrivacyPane::microphone
        && text == PermissionService::explanationText(PermissionService::PrivacyPane::microphone);
    if (microphoneFault)
        PermissionService::setToldMicrophoneUnreachable(true);
    if (microphoneFault && !box->property(watchingMicrophoneProperty).toBool()) {
        box->setProperty(watchingMicrophoneProperty, true);
        takeBackWhenTheMicrophoneAnswers(box);
    } else if (!microphoneFault) {
        box->setProperty(watchingMicrophoneProperty, false);
    }
}

void install()
{
    PermissionService::setExplanationPresenter(&PermissionExplanationDialog::show);
}

} // namespace PermissionExplanationDialog
