/*
 * Shows window-modal question and notice sheets over a settings window and reports the answer
 * through callbacks. The three public functions only pick localized texts and pass their callbacks
 * on to one shared builder, which lays out the sheet, fits it and opens it. Opening doesn't wait
 * for the answer, so callers must continue in the callbacks and not after the call.
 */
#include "UI/Settings/SettingsSheets.h"

#include "Localization/LocalizationManager.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSWindowFit.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace {

QString t(const char* key)
{
    // Keys are read as Latin-1, so keep them to plain ASCII.
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

class Sheet : public QDialog {
public:
    using QDialog::QDialog;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DSColor::canvas().resolved()); }
};

// A sheet with a title, a message and one or two buttons; `confirm` runs for
// the primary button, `cancel` for the other button, Escape or closing.
void openSheet(QWidget* parent, const QString& title, const QString& message, const QString& primary,
    const QString& secondary, std::function<void()> confirm, std::function<void()> cancel)
{
    auto* sheet = new Sheet(parent);
    sheet->setWindowModality(Qt::WindowModal);
    // The sheet outlives this function, as open() returns at once; this attribute frees it once it
    // closes.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowTitle(title);
    constexpr int width = 420;
    constexpr int margin = 28;
    auto* column = new QVBoxLayout(sheet);
    column->setContentsMargins(margin, margin, margin, 24);
    column->setSpacing(14);
    // A long title takes a second line rather than the sheet's edge.
    auto* heading = new DSText(title, DSFont::headingLarge(), DSColor::textPrimary);
    // The text gets the width inside both side margins: 420 - 2 * 28 = 364.
    heading->setWrapping(width - 2 * margin, 2, Qt::AlignLeft);
    column->addWidget(heading);
    auto* body = new DSText(message, DSFont::bodyMedium(), DSColor::textSecondary);
    body->setWrapping(width - 2 * margin, 4, Qt::AlignLeft);
    column->addWidget(body);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    // An empty secondary text leaves out the second button, but Escape still rejects the sheet and
    // runs cancel.
    if (!secondary.isEmpty()) {
        auto* other = new DSButton(secondary, std::nullopt, DSButtonVariant::secondary, DSButtonSize::md);
        QObject::connect(other, &QAbstractButton::clicked, sheet, &QDialog::reject);
        buttons->addWidget(other);
    }
    auto* main = new DSButton(primary, std::nullopt, DSButtonVariant::primary, DSButtonSize::md);
    QObject::connect(main, &QAbstractButton::clicked, sheet, &QDialog::accept);
    buttons->addWidget(main);
    // The buttons were made without a parent; adding their layout here hands them to the sheet,
    // which deletes them with itself.
    column->addLayout(buttons);
    dsFitWindow(sheet, width);
    // The lambda holds its own copies of both callbacks, since the parameters are gone by the time
    // the sheet finishes. Either one may be empty.
    QObject::connect(sheet, &QDialog::finished, sheet, [confirm, cancel](int result) {
        if (result == QDialog::Accepted) {
            if (confirm)
                confirm();
        } else if (cancel) {
            cancel();
        }
    });
    sheet->open();
}

} // namespace

void openEnhancedConsentSheet(
    QWidget* parent, bool isEnable, std::function<void()> onConfirm, std::function<void()> onCancel)
{
    // The flag changes only the message and the primary button's text; agreeing to turn off also
    // runs onConfirm.
    openSheet(parent, t("settings.enhancedRecognition"),
        isEnable ? t("settings.enhancedConsentEnable") : t("settings.enhancedConsentDisable"),
        isEnable ? t("settings.enhancedConsentAgree") : t("common.ok"), t("common.cancel"), std::move(onConfirm),
        std::move(onCancel));
}

void openEnhancedInfoSheet(QWidget* parent, std::function<void()> onDismiss)
{
    // One callback fills both roles, yet runs once, because a finished sheet takes only one
    // branch. It is copied, not moved, as it is passed twice.
    openSheet(parent, t("settings.enhancedRecognition"), t("settings.enhancedInfo"), t("common.ok"), QString(),
        onDismiss, onDismiss);
}

void openSyncConsentSheet(QWidget* parent, std::function<void()> onAgree, std::function<void()> onCancel)
{
    openSheet(parent, t("settings.crossDeviceSync"), t("sync.consentTerms"), t("sync.consentAgree"), t("common.cancel"),
        std::move(onAgree), std::move(onCancel));
}
