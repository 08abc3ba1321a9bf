/*
 * Shows what an update check found and ties that to the Updater. installChecks gives the updater
 * its check function and listens for finished checks; each result then becomes a dialog of its
 * own, without a parent, that deletes itself on closing. The constructor reads the result once to
 * choose symbol, tint and text, and the dialog's message does not change after that.
 */
#include "UI/Panels/UpdateResultDialog.h"

#include "Core/ServerEnvironment.h"
#include "Localization/LocalizationManager.h"
#include "Services/Update/UpdateCheck.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Modifiers/DSWindowFit.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Panels/DesktopOpening.h"
#include "UI/Panels/PanelWidgets.h"
#include "UI/WindowActivation.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace {

constexpr int dialogWidth = 380;

QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

} // namespace

UpdateResultDialog::UpdateResultDialog(const UpdateCheckResult& result, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(t("update.checkTitle"));
    setFixedWidth(dialogWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 20);
    column->setSpacing(12);

    QString symbol;
    DSColorToken tint;
    QString message;
    // There is no default: an outcome without a case here would give an empty symbol and message.
    switch (result.outcome) {
    case UpdateCheckResult::Outcome::upToDate:
        symbol = QStringLiteral("checkmark.circle.fill");
        tint = DSColor::Semantic::success;
        message = t("update.upToDate");
        break;
    case UpdateCheckResult::Outcome::updateAvailable:
        symbol = QStringLiteral("arrow.down.circle.fill");
        tint = DSColor::Accent::base;
        message = t("update.available");
        // The translation marks the version's place with %@: "Version %@ is ready" with 2.1
        // becomes "Version 2.1 is ready". A text without the mark stays as it is.
        message.replace(QStringLiteral("%@"), result.latestVersion);
        break;
    case UpdateCheckResult::Outcome::failed:
        symbol = QStringLiteral("exclamationmark.triangle.fill");
        tint = DSColor::Semantic::error;
        message = t("update.failed");
        break;
    }

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(new DSSymbol(symbol, 22, tint, QSize(26, 26)), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(new DSText(t("update.checkTitle"), DSFont::headingSmall(), DSColor::textPrimary));
    // The version comes from the service: plain text, kept to three lines.
    m_message = new ElidedText(DSFont::bodyMedium(), DSColor::textSecondary, 3);
    m_message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_message->setText(message);
    texts->addWidget(m_message);
    header->addLayout(texts, 1);
    column->addLayout(header);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    // An offered version whose page address is invalid gets no button; downloadButton() is then
    // null, as it is for the other two outcomes.
    if (result.outcome == UpdateCheckResult::Outcome::updateAvailable && result.downloadPage.isValid()) {
        auto* download = new DSButton(t("update.download"), std::nullopt, DSButtonVariant::secondary, DSButtonSize::md);
        // A copy for the click handler, since result is a reference that may be gone by the time
        // of the click.
        const QUrl page = result.downloadPage;
        // The dialog closes once the page opened; otherwise it stays with
        // the notice that offers the page's address.
        connect(download, &QAbstractButton::clicked, this, [this, download, page] {
            DesktopOpening::openPage(page, download, [this](WebBrowserOpener::Verdict verdict) {
                if (verdict == WebBrowserOpener::Verdict::opened)
                    accept();
            });
        });
        buttons->addWidget(download);
        m_download = download;
    }
    auto* ok = new DSButton(t("common.ok"), std::nullopt, DSButtonVariant::primary, DSButtonSize::md);
    connect(ok, &QAbstractButton::clicked, this, &QDialog::accept);
    buttons->addWidget(ok);
    m_ok = ok;
    column->addLayout(buttons);
    dsFitWindow(this, dialogWidth);
    DSPaint::repaintOnStyleChanges(this);
}

QString UpdateResultDialog::messageText() const
{
    return m_message->text();
}

// Each call adds a connection, so call it once per updater; a second call would open two dialogs
// for one result. The updater is also the context object, which ends the connection with it.
void UpdateResultDialog::showResultsOf(Updater& updater)
{
    QObject::connect(&updater, &Updater::checkFinished, &updater, [](const UpdateCheckResult& result) {
        auto* dialog = new UpdateResultDialog(result);
        // Nothing else owns the dialog. accept() honours this attribute too, so OK deletes it as
        // closing the window does.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // The service's answer may come when the user has gone on to
        // another application: it keeps the keyboard then.
        WindowActivation::showByItself(dialog);
    });
}

void UpdateResultDialog::installChecks(Updater& updater)
{
    // Made on the first call and kept for the whole process, so it is still there for a check
    // under way; the base address is read that one time.
    static auto* transport = new HttpTransport(QUrl(ServerEnvironment::apiBaseURL()));
    updater.setCheckFunction(UpdateCheck::checkFunction(*transport));
    // Subscribes here, so a caller of installChecks must not call showResultsOf for the same
    // updater again.
    showResultsOf(updater);
}

void UpdateResultDialog::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), DSColor::surfaceElevated().resolved());
}
