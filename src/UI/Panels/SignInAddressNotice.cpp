#include "UI/Panels/SignInAddressNotice.h"

#include "Localization/LocalizationManager.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

SignInAddressNotice::SignInAddressNotice(const QUrl& address, int width, QWidget* parent)
    : QWidget(parent)
{
    const auto text = [](const char* key) { return LocalizationManager::shared().t(QString::fromLatin1(key)); };
    setObjectName(QStringLiteral("account.signInAddressNotice"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 4);
    column->setSpacing(4);
    auto* reason = new DSText(text("auth.error.noBrowser"), DSFont::labelMedium(), DSColor::Semantic::error);
    reason->setObjectName(QStringLiteral("account.noBrowserText"));
    reason->setWrapping(width, 2, Qt::AlignLeft | Qt::AlignTop);
    auto* hint = new DSText(text("account.signInAddressHint"), DSFont::caption(), DSColor::textSecondary);
    hint->setWrapping(width, 2, Qt::AlignLeft | Qt::AlignTop);
    auto* field = new QLineEdit(address.toString(QUrl::FullyEncoded));
    field->setObjectName(QStringLiteral("account.signInAddress"));
    field->setReadOnly(true);
    field->setFont(DSFont::monoSmall());
    field->setCursorPosition(0);
    field->setFixedWidth(width);
    auto* copy = new DSButton(text("common.copy"), QStringLiteral("doc.on.doc"), DSButtonVariant::secondary,
        DSButtonSize::sm);
    copy->setObjectName(QStringLiteral("account.copySignInAddress"));
    auto* copied = new DSText(text("common.copied"), DSFont::caption(), DSColor::Semantic::success);
    copied->setObjectName(QStringLiteral("account.signInAddressCopied"));
    copied->hide();
    connect(copy, &QAbstractButton::clicked, this, [field, copied] {
        QGuiApplication::clipboard()->setText(field->text());
        copied->show();
    });
    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(0, 2, 0, 0);
    actions->setSpacing(8);
    actions->addWidget(copy);
    actions->addWidget(copied);
    actions->addStretch();
    column->addWidget(reason);
    column->addWidget(hint);
    column->addWidget(field);
    column->addLayout(actions);
}
