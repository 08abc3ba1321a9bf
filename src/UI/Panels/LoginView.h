#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QUrl>
#include <QWidget>

class AuthServiceProtocol;
class BrandButton;
class ElidedText;
class PanelButton;
class QStackedWidget;

// The sign-in screen of the authentication window: the application's icon
// and name, three ways on (sign in, create an account, continue without an
// account), a status area of fixed height that shows a sign-in in progress
// with a cancel button or the last sign-in error, and the terms and privacy
// links. When no web browser opened the sign-in page (or the desktop's
// opener gave no answer in time), the status area grows to say so and to
// offer the page's address to copy. Continuing without an account while
// offline says so, and is tried again once the network is back. It follows
// the authentication service and decides nothing else itself.
class LoginView : public QWidget {
    Q_OBJECT
public:
    // noBrowser: no web browser opened the sign-in page (or none may have);
    // the status area grows to say so and to offer the page's address to
    // copy. offline: continuing without an account waits for the network.
    enum class Status { none, loading, error, noBrowser, offline };

    // service is observed through its isLoadingChanged(bool) and errorChanged()
    // signals when it is a QObject that has them.
    LoginView(AuthServiceProtocol& authService, qreal statusAreaHeight, QWidget* parent = nullptr);

    Status status() const { return m_status; }
    QString errorText() const;
    QWidget* statusArea() const { return m_statusArea; }
    BrandButton* signInButton() const { return m_signIn; }
    BrandButton* createAccountButton() const { return m_createAccount; }
    BrandButton* continueWithoutButton() const { return m_continueWithout; }
    PanelButton* cancelButton() const { return m_cancel; }
    PanelButton* termsLink() const { return m_terms; }
    PanelButton* privacyLink() const { return m_privacy; }
    ElidedText* errorLabel() const { return m_errorText; }
    // The line shown while continuing without an account waits for the network.
    ElidedText* offlineLabel() const { return m_offlineText; }
    // The notice of a sign-in page that no browser opened (null otherwise).
    QWidget* signInAddressNotice() const { return m_notice; }

public slots:
    // Shows the service's current state.
    void refresh();

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void retranslate();
    void continueWithoutAccount();
    static QCoro::Task<void> createAnonymousSession(QPointer<LoginView> self, AuthServiceProtocol& service);

    AuthServiceProtocol& m_service;
    Status m_status = Status::none;
    int m_statusAreaHeight;
    QWidget* m_statusArea;
    QWidget* m_noticePage;
    QWidget* m_notice = nullptr;
    QUrl m_noticeAddress;
    bool m_noticeOpenerFailed = true;
    QString m_noticeLocale;
    QStackedWidget* m_statusStack;
    BrandButton* m_signIn;
    BrandButton* m_createAccount;
    BrandButton* m_continueWithout;
    PanelButton* m_cancel;
    ElidedText* m_errorText;
    ElidedText* m_offlineText;
    bool m_waitingForNetwork = false;
    PanelButton* m_terms;
    PanelButton* m_privacy;
    class DSText* m_title;
    class DSText* m_subtitle;
};
