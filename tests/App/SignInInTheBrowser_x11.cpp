// On a real X server, with a window manager and another application standing
// for the web browser: which window has the keyboard when the user has
// finished signing in on the service's page in the browser.
//
//   Holds: when the sign-in's code exchange completes (the account signed in,
//   or the service refused the code), the program's window comes forward and
//   takes the keyboard from the browser, as a window the user asked for: the
//   window they started from, or the one that follows the sign-in (the main
//   window, the onboarding). A sign-in the service refused on its page, before
//   any exchange, leaves the keyboard in the browser.
//
// Table: where the sign-in starts (the main window's account menu, the sign-in
// window after a forced sign-out, for a returning user and for a new one) ×
// how it ends (signed in, the exchange refused, refused on the page).
#include "WindowsShownByThemselvesFixture.h"
#include "support/PeerBrowser.h"

namespace {

enum class Start {
    // An anonymous user in the main window opens the account menu: Sign in.
    accountMenu,
    // The sign-in window after a forced sign-out; the account has been set up before.
    signInWindowReturningUser,
    // The same for a user who has not finished the onboarding.
    signInWindowNewUser,
};

enum class End {
    signedIn,
    // The token endpoint refuses the code.
    exchangeRefused,
    // The service's page redirects with an error: no exchange.
    refusedOnThePage,
};

struct Row {
    const char* name;
    Start start;
    End end;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

// The other application stands for the web browser.
class SignInInTheBrowserX11Test : public WindowsShownByThemselvesFixture<Row> {
protected:
    void SetUp() override
    {
        WindowsShownByThemselvesFixture<Row>::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        shell->trusted = true;
        browser.signsInAtOnce = false;
        auth->setBrowserOpener(browser.opener());
    }
    void TearDown() override
    {
        if (auth)
            auth->cancelAuth();
        WindowsShownByThemselvesFixture<Row>::TearDown();
    }

    AuthWindow::Page authPage() const
    {
        auto* window = qobject_cast<AuthWindow*>(authWindow());
        return window ? window->page() : AuthWindow::Page::loading;
    }

    // Started by the user with an anonymous session; set up with the main
    // window open (there is no tray) when the onboarding was finished before.
    void startTheProgram(bool onboarded)
    {
        defaults.setValue(QStringLiteral("onboardingCompleted"), onboarded);
        startScene();
        ASSERT_TRUE(AnotherApplication::spinUntil([&] { return auth->isAuthenticated(); }));
        clock.advance(MurmeloApp::sessionCheckPause);
        if (onboarded) {
            ASSERT_TRUE(AnotherApplication::spinUntil([&] { return viewable(shell->mainWindow()); }));
        } else {
            ASSERT_TRUE(AnotherApplication::spinUntil(
                [&] { return viewable(authWindow()) && authPage() == AuthWindow::Page::onboarding; }));
        }
    }

    PeerBrowser browser;
};

} // namespace

TEST_P(SignInInTheBrowserX11Test, TheProgramComesForwardWithTheKeyboardWhenTheExchangeCompletes)
{
    const Row row = GetParam();
    ASSERT_NO_FATAL_FAILURE(startTheProgram(row.start != Start::signInWindowNewUser));
    if (row.start != Start::accountMenu) {
        // The service refused the session: the sign-in window comes up.
        NotificationCenter::shared().post(NotificationNames::authRequired);
        ASSERT_TRUE(AnotherApplication::spinUntil(
            [&] { return viewable(authWindow()) && authPage() == AuthWindow::Page::signIn; }));
    }
    QWidget* startedIn = row.start == Start::accountMenu ? static_cast<QWidget*>(shell->mainWindow()) : authWindow();
    // The user is in it (a click by its corner, where no control is). The
    // window may have had the keyboard before: the click itself is waited
    // for, and the keyboard as the X server has it.
    // On a busy machine the window manager may still place the window when
    // it is first viewable: a click that went elsewhere is made again where
    // the window now is.
    ClicksSeen clicks;
    const auto clicked = [&] { return clicks.presses > 0 && clicks.releases > 0; };
    for (int attempt = 0; attempt < 3 && !clicked(); ++attempt) {
        other.click(startedIn->mapToGlobal(QPoint(8, 8)));
        AnotherApplication::spinUntil(clicked, 2000);
    }
    ASSERT_TRUE(clicked()) << "the click did not reach the program";
    ASSERT_TRUE(AnotherApplication::spinUntil([&] { return startedIn->isActiveWindow() && !other.hasTheFocus(); }));

    if (row.end == End::exchangeRefused)
        service.route("POST", FakeAuthPeer::apiPrefix + "/oauth/token",
            FakeAnswer::json(400, QJsonObject {{QStringLiteral("detail"), QStringLiteral("invalid_grant")}}));
    if (row.end == End::refusedOnThePage)
        peer.signInError = QStringLiteral("access_denied");

    // Sign in: the page opens in the browser, where the user signs in.
    QCoro::waitFor(auth->startLogin());
    ASSERT_EQ(browser.pages.size(), 1);
    ASSERT_NO_FATAL_FAILURE(other.userGoesHere());
    other.settle();
    browser.signIn();
    ASSERT_TRUE(AnotherApplication::spinUntil([&] { return browser.callbacks == 1 && !auth->isLoading(); }));
    other.settle();

    if (row.end == End::refusedOnThePage) {
        EXPECT_TRUE(auth->error().has_value());
        other.expectTheKeyboardStaysHere("the service refused the sign-in on its page");
        return;
    }
    EXPECT_EQ(auth->error().has_value(), row.end == End::exchangeRefused);
    // The window that comes forward: where the user started, or what the
    // sign-in leads to.
    std::function<QWidget*()> expected = [&]() -> QWidget* { return shell->mainWindow(); };
    if (row.start == Start::signInWindowNewUser || (row.start != Start::accountMenu && row.end != End::signedIn)) {
        const AuthWindow::Page page
            = row.end == End::signedIn ? AuthWindow::Page::onboarding : AuthWindow::Page::signIn;
        expected = [this, page]() -> QWidget* { return authPage() == page ? authWindow() : nullptr; };
    }
    ASSERT_TRUE(AnotherApplication::spinUntil([&] { return viewable(expected()); })) << "no window came up";
    QWidget* window = expected();
    // The window is active for Qt, and the X server's focus has left the
    // browser: the two may follow each other.
    EXPECT_TRUE(AnotherApplication::spinUntil([&] { return window->isActiveWindow() && !other.hasTheFocus(); }))
        << "the program stayed behind the browser; the focus is on " << other.focused();
    EXPECT_FALSE(other.hasTheFocus());
    other.expectATypedKeyLandsIn(window->windowHandle(), "typed after the sign-in");
}

INSTANTIATE_TEST_SUITE_P(Roads, SignInInTheBrowserX11Test,
    ::testing::Values(Row {"AccountMenuSignedIn", Start::accountMenu, End::signedIn},
        Row {"AccountMenuExchangeRefused", Start::accountMenu, End::exchangeRefused},
        Row {"AccountMenuRefusedOnThePage", Start::accountMenu, End::refusedOnThePage},
        Row {"SignInWindowReturningUserSignedIn", Start::signInWindowReturningUser, End::signedIn},
        Row {"SignInWindowReturningUserExchangeRefused", Start::signInWindowReturningUser, End::exchangeRefused},
        Row {"SignInWindowNewUserSignedIn", Start::signInWindowNewUser, End::signedIn},
        Row {"SignInWindowNewUserRefusedOnThePage", Start::signInWindowNewUser, End::refusedOnThePage}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
