#include "App/PermissionExplanationDialog.h"

#include "Localization/LocalizationManager.h"
#include "UI/WindowActivation.h"

#include <QApplication>
#include <QMessageBox>

namespace PermissionExplanationDialog {

namespace {
QString objectNameFor(PermissionService::PrivacyPane pane)
{
    return QStringLiteral("permissionExplanation.%1").arg(int(pane));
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
}

void install()
{
    PermissionService::setExplanationPresenter(&PermissionExplanationDialog::show);
}

} // namespace PermissionExplanationDialog
