/*
 * Adapts the general web-page notice to a sign-in: the content is built and its wording swapped
 * before the base class receives it, and the base's children are renamed afterwards, so the base
 * constructor must have created them by then.
 */
#include "UI/Panels/SignInAddressNotice.h"

#include "Localization/LocalizationManager.h"

namespace {

AddressNotice::Content signInContent(const QUrl& address, bool openerFailed)
{
    const auto text = [](const char* key) { return LocalizationManager::shared().t(QString::fromLatin1(key)); };
    AddressNotice::Content content
        = AddressNotice::content(AddressNotice::Kind::webPage, openerFailed, address.toString(QUrl::FullyEncoded));
    // A failed opener keeps the general reason and gets its own hint; one that did not answer
    // keeps the hint it had and gets its own reason.
    if (openerFailed)
        content.hint = text("account.signInAddressHint");
    else
        content.reason = text("opener.signInIfNoBrowser");
    return content;
}

} // namespace

SignInAddressNotice::SignInAddressNotice(const QUrl& address, int width, bool openerFailed, QWidget* parent)
    : AddressNotice(signInContent(address, openerFailed), width, parent)
{
    setObjectName(QStringLiteral("account.signInAddressNotice"));
    const std::pair<const char*, const char*> names[] = {
        {"addressNotice.reason", "account.noBrowserText"},
        {"addressNotice.address", "account.signInAddress"},
        {"addressNotice.copy", "account.copySignInAddress"},
        {"addressNotice.copied", "account.signInAddressCopied"},
    };
    for (const auto& [from, to] : names)
        if (QWidget* child = findChild<QWidget*>(QString::fromLatin1(from)))
            child->setObjectName(QString::fromLatin1(to));
}
