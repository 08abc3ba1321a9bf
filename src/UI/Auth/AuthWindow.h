#pragma once

#include <QWidget>

class AuthServiceProtocol;
class QLabel;
class QPushButton;
class QStackedWidget;

// The window a user passes through before the application is usable: a
// loading view while the session is checked, a connection-error view with a
// retry button, the sign-in view, the onboarding flow, and an invisible done
// state. Its size follows the page shown. Texts follow the interface language.
class AuthWindow : public QWidget {
    Q_OBJECT
public:
    enum class Page { loading, connectionError, signIn, onboarding, done };

    explicit AuthWindow(QWidget* parent = nullptr);

    // The account service whose sign-in screen windows created from now on
    // show on their sign-in page (the application sets it once at start).
    static void setSignInService(AuthServiceProtocol* service);

    // Shows a page; errorText is the connection-error view's text.
    void showPage(Page page, const QString& errorText = {});
    Page page() const { return m_page; }

    QString errorText() const;
    QPushButton* retryButton() const { return m_retryButton; }
    // Where the sign-in and onboarding views go.
    QWidget* signInPage() const { return m_signInPage; }
    QWidget* onboardingPage() const { return m_onboardingPage; }

signals:
    void retryRequested();

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void retranslate();

    Page m_page = Page::loading;
    bool m_placed = false;
    QStackedWidget* m_stack;
    QLabel* m_loadingLabel;
    QLabel* m_errorTitle;
    QLabel* m_errorText;
    QPushButton* m_retryButton;
    QWidget* m_signInPage;
    QWidget* m_onboardingPage;
};
