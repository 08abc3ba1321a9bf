#pragma once

#include <QUrl>
#include <QWidget>

// Shown wherever a sign-in starts when no web browser opened its page: what
// happened, and the page's address to open by hand, read-only, with a button
// that copies it. The address carries the attempt's secrets: it is shown and
// copied, never logged. Its children are named "account.noBrowserText",
// "account.signInAddress", "account.copySignInAddress" and
// "account.signInAddressCopied"; the notice itself "account.signInAddressNotice".
class SignInAddressNotice : public QWidget {
    Q_OBJECT
public:
    // width: the width of the texts and of the address field.
    SignInAddressNotice(const QUrl& address, int width, QWidget* parent = nullptr);
};
