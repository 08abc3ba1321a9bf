/*
 * Drives the sign-in screen through its states and checks status, buttons, texts, layout and
 * focus. Most tests use a fake account service: a click calls an operation, the fake counts it and
 * stores the outcome, and its signals lead the view to read the new state back. Tests also set
 * that state directly to reach cases without a click. One test uses the real service with a
 * failing desktop opener instead. Language, appearance and network state belong to the whole
 * process, so a test that changes one of them puts it back.
 */
#include "PanelsGallery.h"
#include "support/FailingDesktopOpener.h"
#include "support/SignInAddressNotice.h"

#include "Localization/LocalizationManager.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/AuthServiceProtocol.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Network/NetworkMonitorService.h"
#include "UI/DesignSystem/Components/BrandButton.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/Panels/LoginView.h"
#include "UI/Panels/PanelWidgets.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTest>
#include <QUrlQuery>

#include <stdexcept>

namespace {

// The account service as the sign-in screen sees it: two observed values and
// the four operations, counted.
class FakeAuth : public QObject, public AuthServiceProtocol {
    Q_OBJECT
public:
    bool isAuthenticated() const override { return false; }
    // The view reads loading, error and address through these getters, which return the public
    // fields below; a test changes the screen by writing those fields and emitting the signals
    // through set().
    bool isLoading() const override { return loading; }
    std::optional<AuthError> error() const override { return failure; }
    std::optional<AuthUser> currentUser() const override { return std::nullopt; }
    bool isNewUser() const override { return false; }
    std::optional<QUrl> unopenedSignInAddress() const override { return address; }

    // A QCoro task runs as soon as it is called and this one never suspends, so count, state and
    // signals are done when the call returns. With pageNoBrowserOpens set it ends with an address
    // and an error; otherwise it stays loading until a test calls set() or cancelAuth().
    QCoro::Task<void> startLogin() override
    {
        ++logins;
        // An address left from an earlier attempt must not be offered for this one.
        address.reset();
        if (pageNoBrowserOpens) {
            // As the service does: the attempt waits for its callback while
            // nothing loads, and says that no browser opened its page.
            address = pageNoBrowserOpens;
            set(false, AuthError::browserNotOpened());
            co_return;
        }
        set(true, std::nullopt);
        co_return;
    }
    QCoro::Task<void> startRegistration() override
    {
        ++registrations;
        set(true, std::nullopt);
        co_return;
    }
    // Leaves loading and error alone, so a change on the screen after it is the view's own doing.
    // The exception is thrown inside the coroutine and therefore reaches whoever awaits the task,
    // not the plain call.
    QCoro::Task<void> createAnonymousSession() override
    {
        ++anonymous;
        if (!anonymousSucceeds)
            throw std::runtime_error("no session");
        co_return;
    }
    // Counts each call, but reports a cancelled sign-in only while one is loading; cancelling when
    // idle or after a failed opening keeps the error as it was.
    void cancelAuth() override
    {
        ++cancels;
        if (loading)
            set(false, AuthError::userCancelled());
    }
    // The remaining operations finish at once and leave no trace; the protocol asks for them, but
    // these tests don't count them.
    QCoro::Task<void> logout() override { co_return; }
    QCoro::Task<void> checkExistingSession() override { co_return; }
    QCoro::Task<void> refreshAccessToken() override { co_return; }
    QCoro::Task<void> deleteAccount() override { co_return; }
    QCoro::Task<void> syncDeviceInfo() override { co_return; }

    // Both fields are stored before either signal goes out, so a listener that reads the service
    // back sees the new pair and never a mix. Both signals are emitted even when a value stays the
    // same. An address has to be set before this call to be there when the view looks.
    void set(bool isLoading, std::optional<AuthError> error)
    {
        loading = isLoading;
        failure = std::move(error);
        emit isLoadingChanged(loading);
        emit errorChanged();
    }

    bool loading = false;
    std::optional<AuthError> failure;
    // What unopenedSignInAddress() reports. startLogin() fills it from pageNoBrowserOpens, and
    // some tests write it directly.
    std::optional<QUrl> address;
    // When set, the next startLogin() behaves as if no browser had opened this page; when empty, a
    // sign-in goes into loading.
    std::optional<QUrl> pageNoBrowserOpens;
    int logins = 0, registrations = 0, anonymous = 0, cancels = 0;
    // False by default, so a session without an account fails unless a test asks for success.
    bool anonymousSucceeds = false;

signals:
    void isLoadingChanged(bool value);
    void errorChanged();
};

// Sets English before each test, because many expectations are English sentences. The fake is a
// member, so it outlives the views that tests create on their stack with a reference to it.
class LoginViewTest : public ::testing::Test {
protected:
    void SetUp() override { LocalizationManager::shared().setLocale(QStringLiteral("en")); }

    bool buttonsEnabled(const LoginView& view) const
    {
        return view.signInButton()->isEnabled() && view.createAccountButton()->isEnabled()
            && view.continueWithoutButton()->isEnabled();
    }
    // Not the opposite of buttonsEnabled(): with one button off and two on, both return false, so
    // a half-switched screen fails whichever of them a test asks for.
    bool buttonsDisabled(const LoginView& view) const
    {
        return !view.signInButton()->isEnabled() && !view.createAccountButton()->isEnabled()
            && !view.continueWithoutButton()->isEnabled();
    }

    FakeAuth auth;
};

} // namespace

// One view goes through the cases in turn, so each case also checks that the state before it
// leaves nothing behind.
TEST_F(LoginViewTest, ServiceStatesDecideStatusAreaAndButtons)
{
    LoginView view(auth, 58);
    view.show();
    const int statusHeight = view.statusArea()->height();
    EXPECT_EQ(statusHeight, 58);
    // The links' position in the view's own coordinates, measured while idle, is what later cases
    // are compared with.
    const int linksTop = view.termsLink()->mapTo(&view, QPoint()).y();

    struct Case {
        const char* name;
        bool loading;
        std::optional<AuthError> error;
        LoginView::Status status;
    };
    const Case cases[] = {
        {"idle", false, std::nullopt, LoginView::Status::none},
        {"loading", true, std::nullopt, LoginView::Status::loading},
        {"error", false, AuthError::timeout(), LoginView::Status::error},
        {"loading wins over an error", true, AuthError::timeout(), LoginView::Status::loading},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auth.set(c.loading, c.error);
        PanelsGallery::spin();
        EXPECT_EQ(view.status(), c.status);
        EXPECT_EQ(c.loading ? buttonsDisabled(view) : buttonsEnabled(view), true);
        EXPECT_EQ(view.cancelButton()->isVisible(), c.status == LoginView::Status::loading);
        EXPECT_EQ(view.errorLabel()->isVisible(), c.status == LoginView::Status::error);
        // The error text is expected only while the status is error. In the last case the service
        // holds a time-out error and is loading as well, so the status is loading and the text has
        // to be empty.
        EXPECT_EQ(view.errorText(),
            c.status == LoginView::Status::error ? QStringLiteral("Sign-in took too long. Please try again.") : QString());
        // Nothing below the status area moves.
        EXPECT_EQ(view.statusArea()->height(), statusHeight);
        EXPECT_EQ(view.termsLink()->mapTo(&view, QPoint()).y(), linksTop);
    }
}

TEST_F(LoginViewTest, ButtonsCallTheServiceAndCancelShowsTheCancelledError)
{
    LoginView view(auth, 58);
    view.show();
    QTest::mouseClick(view.signInButton(), Qt::LeftButton);
    EXPECT_EQ(auth.logins, 1);
    EXPECT_EQ(view.status(), LoginView::Status::loading);
    // While loading the three buttons ignore presses.
    QTest::mouseClick(view.createAccountButton(), Qt::LeftButton);
    // A disabled button swallows the mouse click, so both counters have to stay at zero.
    QTest::mouseClick(view.continueWithoutButton(), Qt::LeftButton);
    EXPECT_EQ(auth.registrations, 0);
    EXPECT_EQ(auth.anonymous, 0);

    // Cancel leads to cancelAuth(), and the fake then ends loading with a cancelled error; the
    // view shows it as it would any other failure.
    QTest::mouseClick(view.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(auth.cancels, 1);
    EXPECT_EQ(view.status(), LoginView::Status::error);
    EXPECT_EQ(view.errorText(), QStringLiteral("Sign-in was cancelled."));
    EXPECT_TRUE(buttonsEnabled(view));

    QTest::mouseClick(view.createAccountButton(), Qt::LeftButton);
    EXPECT_EQ(auth.registrations, 1);
    EXPECT_EQ(view.status(), LoginView::Status::loading);

    // A failing anonymous session changes nothing on the screen.
    auth.set(false, std::nullopt);
    // anonymousSucceeds is still false, so the fake throws. The network counts as connected here,
    // so the screen stays idle; ContinuingWithoutAnAccountOffline... checks the other outcome.
    QTest::mouseClick(view.continueWithoutButton(), Qt::LeftButton);
    PanelsGallery::spin();
    EXPECT_EQ(auth.anonymous, 1);
    EXPECT_EQ(view.status(), LoginView::Status::none);
    EXPECT_TRUE(buttonsEnabled(view));
}

TEST_F(LoginViewTest, LinksOpenTheProductSiteAndLongErrorsTakeTwoLines)
{
    FakeDesktopOpener opener(FakeDesktopOpener::Behaviour::opens);
    LoginView view(auth, 58);
    view.show();
    QTest::mouseClick(view.termsLink(), Qt::LeftButton);
    // Waits for the first run before the second click. The opener is a separate run for each link,
    // and without the wait the two addresses could arrive in either order.
    ASSERT_TRUE(QTest::qWaitFor([&] { return opener.runs() == 1; }, 10'000));
    QTest::mouseClick(view.privacyLink(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return opener.runs() == 2; }, 10'000));
    const QList<QUrl> opened = opener.addresses();
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[0].path(), QStringLiteral("/terms"));
    EXPECT_EQ(opened[1].path(), QStringLiteral("/privacy"));
    // The hosts are compared with each other and not with a fixed name, so the test holds when the
    // product's site moves.
    EXPECT_EQ(opened[0].host(), opened[1].host());

    // The longest failure text fits its two lines whole in every language.
    auth.set(false, AuthError::networkError(QStringLiteral("network 99")));
    for (const char* locale : {"en", "fr", "es", "de", "pt", "it", "nl", "ru", "ja", "zh"}) {
        LocalizationManager::shared().setLocale(QString::fromLatin1(locale));
        PanelsGallery::spin();
        // At most two lines and no ellipsis together mean that the whole text is shown; the line
        // count alone would also accept a shortened one.
        const QStringList lines = view.errorLabel()->shownLines();
        EXPECT_LE(lines.size(), 2) << locale;
        EXPECT_FALSE(lines.join(QString()).contains(QStringLiteral("…"))) << locale;
    }
    LocalizationManager::shared().setLocale(QStringLiteral("en"));
}

// A failure reads as a sentence in the interface language that says what to
// do; its technical cause (a TLS failure, the service's refusal) is the log's.
TEST_F(LoginViewTest, FailuresReadAsLocalisedSentencesWithoutTheirTechnicalCause)
{
    LoginView view(auth, 58);
    view.show();
    // Several failures share a sentence: an exchange that got no answer and a network error both
    // read as a connection problem, while a refused exchange, a refusal in the browser and a state
    // mismatch all read as a plain failure.
    const struct {
        const char* name;
        AuthError error;
        const char* key;
    } cases[] = {
        {"exchange over a broken connection", AuthError::tokenExchangeUnanswered(QStringLiteral("tls 6")),
            "auth.error.connection"},
        {"exchange refused", AuthError::tokenExchangeFailed(QStringLiteral("Status 400")), "auth.error.failed"},
        {"exchange refused with the service's detail", AuthError::tokenExchangeFailed(QStringLiteral("invalid_grant")),
            "auth.error.failed"},
        {"network", AuthError::networkError(QStringLiteral("network 99")), "auth.error.connection"},
        {"no browser", AuthError::browserNotOpened(), "auth.error.noBrowser"},
        {"refused in the browser", AuthError::serverError(QStringLiteral("access_denied"), std::nullopt),
            "auth.error.failed"},
        {"forged callback", AuthError::stateMismatch(), "auth.error.failed"},
        {"timeout", AuthError::timeout(), "auth.error.timedOut"},
        {"cancelled", AuthError::userCancelled(), "auth.error.cancelled"},
    };
    for (const QString& locale : {QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("ja")}) {
        LocalizationManager::shared().setLocale(locale);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in " + locale.toStdString());
            auth.set(false, c.error);
            PanelsGallery::spin();
            const QString shown = view.errorText();
            EXPECT_EQ(shown, LocalizationManager::shared().t(QString::fromLatin1(c.key)));
            // Should a lookup give back the key for a missing entry, both sides of the check above
            // would be equal; this one catches that.
            EXPECT_NE(shown, QString::fromLatin1(c.key)) << "the text exists in the table";
            for (const char* technical :
                {"tls", "Token exchange", "Status", "Session error", "Server error", "invalid_grant", "400"})
                EXPECT_FALSE(shown.contains(QLatin1String(technical)));
        }
    }
    LocalizationManager::shared().setLocale(QStringLiteral("de"));
    // Compares with the sentence written out, so the result is checked against real text as well
    // and not just against the same table it came from.
    EXPECT_EQ(AuthError::tokenExchangeUnanswered(QStringLiteral("tls 6")).userMessage(),
        QStringLiteral("Anmeldung fehlgeschlagen. Prüfe deine Internetverbindung und versuche es erneut."));
    LocalizationManager::shared().setLocale(QStringLiteral("en"));
}

// Without a web browser the sign-in screen is no dead end: it says that no
// browser could be opened and offers the sign-in page's address, read-only,
// with Copy; the whole screen still fits its window, and the notice goes when
// the attempt ends.
TEST_F(LoginViewTest, WithoutABrowserTheScreenOffersTheSignInAddressToCopy)
{
    const QUrl page(QStringLiteral("https://auth.example.org/login?client_id=murmelo&state=St4te&code_challenge=Ch4l"));
    // Set before the click, since startLogin() decides by it how the attempt ends.
    auth.pageNoBrowserOpens = page;
    QGuiApplication::clipboard()->clear();
    LoginView view(auth, 58);
    view.show();
    EXPECT_EQ(view.signInAddressNotice(), nullptr);
    QTest::mouseClick(view.signInButton(), Qt::LeftButton);
    PanelsGallery::spin();
    EXPECT_EQ(auth.logins, 1);
    EXPECT_EQ(view.status(), LoginView::Status::noBrowser);
    QWidget* notice = view.signInAddressNotice();
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    // An ASSERT in the helper leaves only the helper; the macro around it stops this test too,
    // before it goes on with a notice that is not as expected.
    ASSERT_NO_FATAL_FAILURE(expectSignInAddressNotice(notice, page));
    EXPECT_TRUE(buttonsEnabled(view)) << "another try stays open";

    // Everything fits the window, one under the other.
    const auto box = [&view](QWidget* widget) { return QRect(widget->mapTo(&view, QPoint()), widget->size()); };
    EXPECT_TRUE(view.rect().contains(box(view.termsLink())));
    // QRect::bottom() is the last row inside the rectangle. A box at 0 with height 58 ends at 57
    // and the one right below starts at 58, so boxes that touch pass and those that overlap don't.
    EXPECT_LE(box(view.continueWithoutButton()).bottom(), box(notice).top());
    EXPECT_LE(box(notice).bottom(), box(view.termsLink()).top());
    EXPECT_LE(box(notice->findChild<QAbstractButton*>(QStringLiteral("account.copySignInAddress"))).bottom(),
        box(view.statusArea()).bottom());

    QTest::mouseClick(notice->findChild<QAbstractButton*>(QStringLiteral("account.copySignInAddress")),
        Qt::LeftButton);
    // Compared as a QUrl, so that the copied text may be encoded differently as long as it is the
    // same address.
    EXPECT_EQ(QUrl(QGuiApplication::clipboard()->text()), page);
    EXPECT_TRUE(notice->findChild<DSText*>(QStringLiteral("account.signInAddressCopied"))->isVisible());

    // The attempt ends: the notice goes and the status area is as before.
    auth.address.reset();
    // The address is cleared on the line before because set() emits the signals; the view then
    // finds the error without an address and drops the notice.
    auth.set(false, AuthError::timeout());
    PanelsGallery::spin();
    EXPECT_EQ(view.status(), LoginView::Status::error);
    EXPECT_EQ(view.signInAddressNotice(), nullptr);
    EXPECT_EQ(view.statusArea()->height(), 58);
    QGuiApplication::clipboard()->clear();
}

TEST_F(LoginViewTest, Gallery)
{
    struct State {
        const char* name;
        bool loading;
        std::optional<AuthError> error;
    };
    const State states[] = {
        {"idle", false, std::nullopt},
        {"loading", true, std::nullopt},
        {"error", false,
            AuthError::serverError(
                QStringLiteral("503"), QStringLiteral("The sign-in service is busy, try again in a minute."))},
        {"no-browser", false, AuthError::browserNotOpened()},
    };
    for (const State& state : states) {
        auth.address.reset();
        // An empty optional equals no error, so idle and loading get no address. The reset above
        // is needed as the fake is shared by all four states.
        if (state.error == AuthError::browserNotOpened())
            auth.address = QUrl(QStringLiteral(
                "https://auth.example.org/login?client_id=murmelo&redirect_uri=murmelo%3A%2F%2Fauth%2Fcallback"));
        auth.set(state.loading, state.error);
        // The view is made by a function that runs after the state is set, so the picture shows a
        // screen that starts in this state rather than one that changes into it.
        PanelsGallery::render(
            QStringLiteral("login-") + QLatin1String(state.name), [this] { return new LoginView(auth, 58); });
    }
}

#include "LoginViewTest.moc"

// "Continue without an account" pressed offline says why nothing happens,
// and goes on by itself once the network is back.
TEST_F(LoginViewTest, ContinuingWithoutAnAccountOfflineSaysWhyAndGoesOnOnceOnline)
{
    NetworkMonitorService& network = NetworkMonitorService::shared();
    // Puts the shared network monitor back online even when an ASSERT leaves the test early. It is
    // declared before the view and so destroyed after it, which keeps that last change from
    // starting another attempt in the view.
    struct Online {
        ~Online() { NetworkMonitorService::shared().applyReachability(NetworkMonitorService::Reachability::Online); }
    } online;
    network.applyReachability(NetworkMonitorService::Reachability::Disconnected);
    LoginView view(auth, 58);
    view.show();
    QTest::mouseClick(view.continueWithoutButton(), Qt::LeftButton);
    PanelsGallery::spin();
    // The service is asked even while offline; its failure together with the missing network makes
    // the view show the offline status and remember to try again.
    EXPECT_EQ(auth.anonymous, 1);
    ASSERT_EQ(view.status(), LoginView::Status::offline);
    EXPECT_EQ(view.offlineLabel()->text(),
        QStringLiteral("You're offline. Murmelo will continue without an account once you're back online."));
    EXPECT_TRUE(view.offlineLabel()->isVisibleTo(&view));
    EXPECT_TRUE(buttonsEnabled(view));
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const bool dark : {false, true}) {
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
        PanelsGallery::spin();
        view.grab().save(
            folder + (dark ? QStringLiteral("/login-offline-dark.png") : QStringLiteral("/login-offline-light.png")));
    }
    // The loop ends in dark, and the appearance is shared with the tests that follow.
    Appearance::shared().setApplicationAppearance(std::nullopt);

    // Has to come before the network returns, because that change alone sets off the second
    // attempt.
    auth.anonymousSucceeds = true;
    network.applyReachability(NetworkMonitorService::Reachability::Online);
    PanelsGallery::spin();
    EXPECT_EQ(auth.anonymous, 2) << "tried again once online";
    EXPECT_EQ(view.status(), LoginView::Status::none);

    // A sign-in started meanwhile replaces the wait.
    auth.anonymousSucceeds = false;
    network.applyReachability(NetworkMonitorService::Reachability::Disconnected);
    QTest::mouseClick(view.continueWithoutButton(), Qt::LeftButton);
    PanelsGallery::spin();
    ASSERT_EQ(view.status(), LoginView::Status::offline);
    // Starting a sign-in drops the remembered attempt. The count shows it: one for the first
    // click, two for the retry, three for the click while offline again, and still three after the
    // network is back.
    QTest::mouseClick(view.signInButton(), Qt::LeftButton);
    PanelsGallery::spin();
    EXPECT_EQ(view.status(), LoginView::Status::loading);
    network.applyReachability(NetworkMonitorService::Reachability::Online);
    PanelsGallery::spin();
    EXPECT_EQ(auth.anonymous, 3);
    auth.set(false, std::nullopt);
    EXPECT_EQ(view.status(), LoginView::Status::none);
}

// A desktop whose opener fails (no browser set up): the sign-in screen sees
// the failure and offers the address, and the address never reaches the
// standard error, whatever the opener says there.
TEST_F(LoginViewTest, AFailingDesktopOpenerLeadsToTheSignInAddress)
{
    // The real service, with tokens kept in memory, so the address checked below is one it made
    // itself, with its own state and code challenge.
    AuthService service(std::make_shared<InMemoryTokenStorage>(),
        AuthService::Config {QStringLiteral("https://auth.example.org/auth"),
            QStringLiteral("https://api.example.org/api/v1"), QStringLiteral("murmelo"),
            QStringLiteral("murmelo://auth/callback"), QStringLiteral("murmelo-desktop")});
    LoginView view(service, 58);
    view.show();
    std::optional<QUrl> page;
    QByteArray caught;
    int runs = 0;
    {
        // The opener lives just for this block. Page, runs and caught output are copied out and
        // asserted afterwards, so a failing ASSERT can't leave the test with the opener still in
        // place.
        FailingDesktopOpener opener;
        QTest::mouseClick(view.signInButton(), Qt::LeftButton);
        // The wait's own outcome isn't looked at here; the status is asserted after the block,
        // where a time-out shows.
        PanelsGallery::spinUntil([&] { return view.status() == LoginView::Status::noBrowser; }, 10000);
        page = service.unopenedSignInAddress();
        runs = opener.runs();
        opener.giveBack();
        caught = opener.standardError();
    }
    EXPECT_EQ(runs, 1) << "the desktop's opener was asked";
    ASSERT_EQ(view.status(), LoginView::Status::noBrowser);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->toString().startsWith(QStringLiteral("https://auth.example.org/auth/login?")));
    ASSERT_NO_FATAL_FAILURE(expectSignInAddressNotice(view.signInAddressNotice(), *page));
    EXPECT_TRUE(buttonsEnabled(view));
    const QUrlQuery query(*page);
    for (const QString& secret : {query.queryItemValue(QStringLiteral("state")),
             query.queryItemValue(QStringLiteral("code_challenge")), page->query()}) {
        // Makes sure there is a real value to look for before its absence from the output is taken
        // as a result.
        ASSERT_FALSE(secret.isEmpty());
        EXPECT_FALSE(caught.contains(secret.toUtf8())) << caught.toStdString();
    }
    EXPECT_FALSE(caught.contains("auth.example.org")) << caught.toStdString();
    // The attempt would otherwise go on waiting for its page to be opened by hand.
    service.cancelAuth();
    // The attempt's time-out ends with it before the service goes.
    PanelsGallery::spin();
}

// A click on "Sign in" hands the focus on as the buttons turn off; the focus
// ring stays away, as after any click.
TEST_F(LoginViewTest, ClickingSignInShowsNoFocusRing)
{
    LoginView view(auth, 58);
    view.show();
    view.activateWindow();
    // Qt reports a focus widget only for an active window. Setting it directly makes the test
    // independent of whether a window manager answers the request above.
    QApplication::setActiveWindow(&view);
    PanelsGallery::spin();
    QTest::mouseClick(view.signInButton(), Qt::LeftButton);
    PanelsGallery::spin();
    ASSERT_EQ(view.status(), LoginView::Status::loading);
    EXPECT_TRUE(buttonsDisabled(view));
    // A disabled widget can't keep the focus, so it has to have moved on to another one. The check
    // is an ASSERT because the message further down reads the focused widget's class name.
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_NE(QApplication::focusWidget(), view.signInButton());
    EXPECT_EQ(DSKeyboardFocus::indicatedWidget(), nullptr)
        << QApplication::focusWidget()->metaObject()->className();
    // Ends the loading state before the view is destroyed.
    auth.set(false, std::nullopt);
}
