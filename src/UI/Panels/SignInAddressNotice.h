#pragma once

#include "UI/Panels/AddressNotice.h"

#include <QUrl>

// Shown wherever a sign-in starts when no web browser opened its page, or
// when the desktop's opener gave no answer in time: what happened, and the
// page's address to open by hand, read-only, with a button that copies it.
// The address carries the attempt's secrets: it is shown and copied, never
// logged. Its children are named "account.noBrowserText",
// "account.signInAddress", "account.copySignInAddress" and
// "account.signInAddressCopied"; the notice itself "account.signInAddressNotice".
class SignInAddressNotice : public AddressNotice {
    Q_OBJECT
public:
    // width: the width of the texts and of the address field. openerFailed:
    // the opener failed (rather than not answering in time).
    SignInAddressNotice(const QUrl& address, int width, bool openerFailed = true, QWidget* parent = nullptr);
};
