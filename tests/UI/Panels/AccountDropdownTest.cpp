/*
 * Drives an AccountDropdownView through a fake session and checks what it then shows, opens,
 * closes and calls. Tests change the session with set() and fail(), whose signals the view reacts
 * to, then read the view's rows, buttons and popover or click them with QTest. Where a change may
 * take effect only through the event loop, PanelsGallery::spin() comes between the change and the
 * check. Clipboard, message handler, notification centre and locale are process-wide, so what a
 * test leaves in them can reach the next one. The last test renders the view in its main states
 * instead of asserting.
 */
#include "PanelsGallery.h"
#include "support/SignInAddressNotice.h"

#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Localization/LocalizationManager.h"
#include "Services/Auth/AuthServiceProtocol.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/Panels/AccountDropdownView.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QScreen>
#include <QShortcut>
#include <QTest>

namespace {

// Stands in for the auth service without any network. Queries return plain fields that a test may
// write, and the session operations finish at once; only the two sign-in starts leave a trace, in
// their counters. The view gets a session by reference, so it must outlive the views built on it.
class SessionFake : public QObject, public AuthServiceProtocol {
    Q_OBJECT
public:
    bool isAuthenticated() const override { return authenticated; }
    bool isLoading() const override { return false; }
    std::optional<AuthError> error() const override { return failure; }
    std::optional<AuthUser> currentUser() const override { return user; }
    bool isNewUser() const override { return false; }
    std::optional<QUrl> unopenedSignInAddress() const override { return unopened; }
    QCoro::Task<void> startLogin() override
    {
        // Counted before the failure is reported, so a slot on errorChanged already sees this
        // attempt.
        ++logins;
        // No browser opens the page: the attempt keeps it for the user.
        if (pageNoBrowserOpens)
            fail(*pageNoBrowserOpens);
        // Makes the body a coroutine. It never awaits, and QCoro tasks start eagerly, so count and
        // failure are in place when the call returns.
        co_return;
    }
    QCoro::Task<void> startRegistration() override
    {
        ++registrations;
        co_return;
    }
    QCoro::Task<void> createAnonymousSession() override { co_return; }
    void cancelAuth() override { }
    QCoro::Task<void> logout() override { co_return; }
    QCoro::Task<void> checkExistingSession() override { co_return; }
    QCoro::Task<void> refreshAccessToken() override { co_return; }
    QCoro::Task<void> deleteAccount() override { co_return; }
    QCoro::Task<void> syncDeviceInfo() override { co_return; }

    // Replaces the whole account state in one go. It leaves the failure and the unopened address
    // alone; a test that ends a failed attempt with a sign-in calls fail(std::nullopt) as well.
    void set(bool isAuthenticated, std::optional<AuthUser> newUser)
    {
        // Both fields are stored before either signal goes out, so no slot can pair the new flag
        // with the old user. The signals are sent even when the values are the same as before.
        authenticated = isAuthenticated;
        user = std::move(newUser);
        emit isAuthenticatedChanged(authenticated);
        emit currentUserChanged();
    }

    // Sets address and error as a pair: an address means "browser not opened", nullopt clears
    // both. Tests call it directly to change the notice without a click on a sign-in button.
    void fail(std::optional<QUrl> address)
    {
        unopened = std::move(address);
        // Reads the member, because the parameter has just been moved from.
        failure = unopened ? std::optional(AuthError::browserNotOpened()) : std::nullopt;
        emit errorChanged();
    }

    bool authenticated = false;
    std::optional<AuthUser> user;
    int logins = 0, registrations = 0;
    // A standing setting, not a state: while it holds a value each startLogin() fails with that
    // address, until a test resets it. The address the view sees is the separate field below,
    // which fail() can clear on its own.
    std::optional<QUrl> pageNoBrowserOpens;
    std::optional<QUrl> unopened;
    std::optional<AuthError> failure;

signals:
    void isAuthenticatedChanged(bool value);
    void currentUserChanged();
    void errorChanged();
};

// Every message written through Qt's logging while it lives.
struct CapturedMessages {
    // The list is static and outlives each capture, so it is emptied before the handler goes in;
    // otherwise lines from an earlier capture would count.
    CapturedMessages()
    {
        lines().clear();
        previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& message) { lines().append(message); });
    }
    // Puts back the handler found at construction, so nested captures must end in reverse order of
    // their start.
    ~CapturedMessages() { qInstallMessageHandler(previous); }
    // The message handler is a bare function pointer and its lambda can capture nothing, hence a
    // static list rather than a member.
    static QStringList& lines()
    {
        static QStringList captured;
        return captured;
    }
    QtMessageHandler previous;
};

// The values of code_challenge and state are distinctive words, so that the log check can search
// for them by themselves.
const QUrl signInPage(QStringLiteral("https://auth.example.org/auth/login?client_id=murmelo-desktop&redirect_uri="
                                     "murmelo://auth/callback&response_type=code&code_challenge=Chal1enge"
                                     "&code_challenge_method=S256&state=St4teOfTheAttempt"));

// Takes the name first and the e-mail second, the reverse of AuthUser's own field order. Every
// user has the same id, so cases differ only in name, e-mail and the anonymous flag.
AuthUser user(std::optional<QString> fullName, std::optional<QString> email, bool anonymous = false)
{
    return AuthUser {QStringLiteral("u-1"), std::move(email), std::move(fullName), anonymous};
}

// Names the rows by icon, in menu order, so one comparison checks which rows exist and how they
// are ordered, independent of translated text.
QStringList rowIcons(const AccountDropdownView& view)
{
    QStringList icons;
    for (MenuItemButton* row : view.rows())
        icons.append(row->icon());
    return icons;
}

const QStringList anonymousRows {
    QStringLiteral("gearshape"), QStringLiteral("chart.bar"), QStringLiteral("arrow.triangle.2.circlepath")};
// Built from the list above, which must stay defined first: globals of one source file are
// initialised in order of definition.
const QStringList registeredRows = anonymousRows + QStringList {QStringLiteral("rectangle.portrait.and.arrow.right")};

class AccountDropdownTest : public ::testing::Test {
protected:
    // Expected labels such as "Guest" and "User" are English, so the locale is fixed before each
    // test.
    void SetUp() override { LocalizationManager::shared().setLocale(QStringLiteral("en")); }
    SessionFake session;
};

} // namespace

TEST_F(AccountDropdownTest, UserCasesDecideLabelInitialAndRows)
{
    struct Case {
        const char* name;
        bool authenticated;
        std::optional<AuthUser> user;
        QString label;
        QString initial;
        bool registered;
        // Nullopt means no header, while an empty string is a header without text; the last e-mail
        // case keeps the two apart.
        std::optional<QString> emailHeader;
    };
    const QString guest = QStringLiteral("Guest");
    const Case cases[] = {
        {"no session", false, std::nullopt, guest, "A", false, std::nullopt},
        {"anonymous session, no name", true, user(std::nullopt, std::nullopt, true), guest, "A", false, std::nullopt},
        {"authenticated without a user", true, std::nullopt, guest, "A", false, std::nullopt},
        {"not registered but named", true, user(QStringLiteral("bea"), std::nullopt, true), guest, "B", false,
            std::nullopt},
        {"registered, empty name, e-mail", true, user(QString(), QStringLiteral("mia@example.org")),
            QStringLiteral("mia@example.org"), "M", true, QStringLiteral("mia@example.org")},
        {"registered, nothing known", true, user(std::nullopt, std::nullopt), QStringLiteral("User"), "?", true,
            std::nullopt},
        {"registered, empty e-mail", true, user(std::nullopt, QString()), QString(), "?", true, QString()},
        {"name with a leading space", true, user(QStringLiteral(" Ann"), std::nullopt), QStringLiteral(" Ann"), " ",
            true, std::nullopt},
        {"name starting with é", true, user(QStringLiteral("élodie"), std::nullopt), QStringLiteral("élodie"),
            QStringLiteral("É"), true, std::nullopt},
        {"decomposed e and accent stay one letter", true, user(QStringLiteral("e\u0301mile"), std::nullopt),
            QStringLiteral("e\u0301mile"), QStringLiteral("E\u0301"), true, std::nullopt},
    };
    // One view serves all cases, so each also proves that nothing of the previous account remains.
    AccountDropdownView view(session, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session.set(c.authenticated, c.user);
        const AccountPresentation account = view.presentation();
        EXPECT_EQ(account.isRegistered, c.registered);
        EXPECT_EQ(view.shownLabel(), c.label);
        EXPECT_EQ(account.initial, c.initial);
        EXPECT_EQ(account.emailHeader, c.emailHeader);
        // The text alone cannot tell a missing header from an empty one; the comparison of the
        // optionals above does that.
        EXPECT_EQ(view.emailHeaderText(), c.emailHeader.value_or(QString()));
        EXPECT_EQ(rowIcons(view), c.registered ? registeredRows : anonymousRows);
        EXPECT_EQ(view.signInButtons().size(), c.registered ? 0 : 2);
    }
    // The session still holds the last case, so the compact view has no label but keeps the
    // two-code-point initial.
    AccountDropdownView compact(session, true);
    EXPECT_EQ(compact.shownLabel(), QString());
    EXPECT_EQ(compact.presentation().initial, QStringLiteral("E\u0301"));
}

TEST_F(AccountDropdownTest, RowsRunTheirCallbacksAndClose)
{
    session.set(true, user(QStringLiteral("Mia"), QStringLiteral("mia@example.org")));
    QList<std::optional<QString>> settings;
    int usage = 0, checks = 0, logouts = 0;
    // The sign-out row has no callback to pass in: its click is observed as a notification.
    const auto observer = NotificationCenter::shared().observe(
        NotificationNames::userDidRequestLogout, nullptr, [&](const Notification&) { ++logouts; });
    AccountDropdownView view(
        session, false, [&](const std::optional<QString>& destination) { settings.append(destination); },
        [&] { ++usage; });
    view.setCheckForUpdates([&] { ++checks; });
    view.show();

    // A row click closes the popover, so each round opens it anew through the account button. Rows
    // are fetched by index at the click, not kept from an earlier round.
    const auto clickRow = [&](int index) {
        QTest::mouseClick(view.accountButton(), Qt::LeftButton);
        EXPECT_TRUE(view.isPopoverShown());
        QTest::mouseClick(view.rows().at(index), Qt::LeftButton);
        EXPECT_FALSE(view.isPopoverShown());
    };
    ASSERT_EQ(view.rows().first()->shortcut(), QStringLiteral("Ctrl+,"));
    clickRow(0);
    clickRow(1);
    clickRow(2);
    // The Settings row passes nullopt, meaning no particular destination, in contrast to the usage
    // destination checked further down.
    EXPECT_EQ(settings, QList<std::optional<QString>> {std::nullopt});
    EXPECT_EQ(usage, 1);
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(view.rows().at(3)->isDestructive());
    const QList<MenuItemButton*> rows = view.rows();
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](auto* r) { return r->isDestructive(); }), 1);
    clickRow(3);
    EXPECT_EQ(logouts, 1);
    NotificationCenter::shared().removeObserver(observer);

    // Without a usage callback the Usage row opens the settings at usage.
    AccountDropdownView settingsOnly(
        session, false, [&](const std::optional<QString>& destination) { settings.append(destination); });
    settingsOnly.show();
    QTest::mouseClick(settingsOnly.rows().at(1), Qt::LeftButton);
    // The second entry by now: the first is the nullopt from the Settings row of the other view.
    EXPECT_EQ(settings.last(), AccountDropdownView::usageDestination);
    // Without callbacks the rows only close the popover.
    AccountDropdownView bare(session, false);
    // No expectation follows: the clicks pass if calling an absent callback is avoided.
    bare.show();
    QTest::mouseClick(bare.rows().at(0), Qt::LeftButton);
    QTest::mouseClick(bare.rows().at(1), Qt::LeftButton);

    // Not registered: the sign-in section starts the browser flows.
    session.set(false, std::nullopt);
    // The buttons are fetched after the spin, so that they belong to the menu of the signed-out
    // session.
    PanelsGallery::spin();
    const QList<QAbstractButton*> signIn = view.signInButtons();
    ASSERT_EQ(signIn.size(), 2);
    QTest::mouseClick(view.accountButton(), Qt::LeftButton);
    QTest::mouseClick(signIn[0], Qt::LeftButton);
    EXPECT_FALSE(view.isPopoverShown());
    // The popover is closed at this point; QTest delivers the click to the widget itself, so it
    // need not be opened again.
    QTest::mouseClick(signIn[1], Qt::LeftButton);
    EXPECT_EQ(session.logins, 1);
    EXPECT_EQ(session.registrations, 1);
}

// Where no tray offers Quit, the main window's account menu does; its Ctrl+Q
// hint is the application's shortcut, which the menu does not copy.
TEST_F(AccountDropdownTest, AQuitRowEndsTheMenuWhenOneIsSet)
{
    session.set(true, user(QStringLiteral("Mia"), QStringLiteral("mia@example.org")));
    AccountDropdownView view(session, false);
    view.show();
    EXPECT_EQ(rowIcons(view), registeredRows);
    int quits = 0;
    // Set after the view is shown, and the row is expected at once, without a turn of the event
    // loop.
    view.setQuit([&] { ++quits; });
    ASSERT_EQ(rowIcons(view), registeredRows + QStringList {QStringLiteral("xmark")});
    MenuItemButton* quit = view.rows().last();
    EXPECT_EQ(quit->shortcut(), QStringLiteral("Ctrl+Q"));
    EXPECT_FALSE(quit->isDestructive());
    QTest::mouseClick(view.accountButton(), Qt::LeftButton);
    QTest::mouseClick(quit, Qt::LeftButton);
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(view.isPopoverShown());
    // The row stays when the menu is rebuilt for another account.
    session.set(false, std::nullopt);
    PanelsGallery::spin();
    EXPECT_EQ(rowIcons(view), anonymousRows + QStringList {QStringLiteral("xmark")});
    // "Ctrl+Q" is only text on the row. A QShortcut here with the same keys would make the
    // application's own one ambiguous, and Qt would then trigger neither normally.
    EXPECT_TRUE(view.findChildren<QShortcut*>().isEmpty());
    EXPECT_TRUE(view.popover()->findChildren<QShortcut*>().isEmpty());
}

// Without a web browser "Sign in" is no dead end: the menu comes back, says
// that no browser could be opened and offers the sign-in page's address to
// copy; the address reaches the clipboard and no log.
TEST_F(AccountDropdownTest, WithoutABrowserSignInSaysSoAndOffersTheAddressToCopy)
{
    // Declared before the view, so it is destroyed after it and also catches what the view logs
    // while being built or torn down.
    CapturedMessages messages;
    // Without this, an address left by an earlier run could pass for a successful copy.
    QGuiApplication::clipboard()->clear();
    session.pageNoBrowserOpens = signInPage;
    AccountDropdownView view(session, false);
    view.show();
    EXPECT_EQ(view.popover()->findChild<QWidget*>(QStringLiteral("account.signInAddressNotice")), nullptr);
    QTest::mouseClick(view.accountButton(), Qt::LeftButton);
    QTest::mouseClick(view.signInButtons().at(0), Qt::LeftButton);
    EXPECT_EQ(session.logins, 1);
    PanelsGallery::spin();
    ASSERT_TRUE(view.isPopoverShown()) << "the menu opens again to say what happened";
    auto* notice = view.popover()->findChild<QWidget*>(QStringLiteral("account.signInAddressNotice"));
    ASSERT_NE(notice, nullptr);
    // A fatal assertion inside the helper returns only from the helper; the macro makes this test
    // stop too.
    ASSERT_NO_FATAL_FAILURE(expectSignInAddressNotice(notice, signInPage));
    // The sign-in buttons stay for another try.
    EXPECT_EQ(view.signInButtons().size(), 2);

    auto* copied = notice->findChild<DSText*>(QStringLiteral("account.signInAddressCopied"));
    ASSERT_NE(copied, nullptr);
    EXPECT_FALSE(copied->isVisible());
    QTest::mouseClick(notice->findChild<QAbstractButton*>(QStringLiteral("account.copySignInAddress")),
        Qt::LeftButton);
    // Compared as URLs, so a different but equivalent text form does not matter.
    EXPECT_EQ(QUrl(QGuiApplication::clipboard()->text()), signInPage);
    EXPECT_TRUE(copied->isVisible());
    EXPECT_TRUE(view.isPopoverShown());
    for (const QString& line : CapturedMessages::lines())
        EXPECT_FALSE(line.contains(QStringLiteral("St4teOfTheAttempt")) || line.contains(QStringLiteral("Chal1enge")))
            << line.toStdString();

    // The attempt ends (signed in, a new attempt, its time out): the notice goes.
    session.fail(std::nullopt);
    PanelsGallery::spin();
    // An object released with deleteLater() stays in the tree, where findChild() still finds it,
    // until its DeferredDelete event runs. Processing events by hand does not reliably run those,
    // so they are sent explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(view.popover()->findChild<QWidget*>(QStringLiteral("account.signInAddressNotice")), nullptr);
    // A sign-in whose browser opens does not bring the menu back.
    session.pageNoBrowserOpens.reset();
    QTest::mouseClick(view.signInButtons().at(0), Qt::LeftButton);
    PanelsGallery::spin();
    EXPECT_EQ(session.logins, 2);
    EXPECT_FALSE(view.isPopoverShown());
    QGuiApplication::clipboard()->clear();
}

// The menu sits above its button at the bottom of the screen. A sign-in that
// completes while it is open brings the account's rows (its address, Sign out):
// the menu grows upwards and stays on the screen, Sign out in view.
TEST_F(AccountDropdownTest, AnOpenMenuStaysOnTheScreenWhenASignInCompletes)
{
    session.pageNoBrowserOpens = signInPage;
    AccountDropdownView view(session, false);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    view.setFixedWidth(240);
    view.show();
    // QRect::bottom() is top + height - 1, hence the + 1. With an area from 0 to 999 and a view 60
    // high, y is 940 and the view fills 940 to 999, the last line of the area.
    view.move(area.left() + 20, area.bottom() + 1 - view.height());
    PanelsGallery::spin();
    // Without a browser the menu says so and offers the address.
    QTest::mouseClick(view.accountButton(), Qt::LeftButton);
    QTest::mouseClick(view.signInButtons().at(0), Qt::LeftButton);
    PanelsGallery::spin();
    ASSERT_TRUE(view.isPopoverShown());

    // The page opened by hand signs the user in.
    session.fail(std::nullopt);
    // No spin separates this from the cleared failure, so the open menu loses its notice and gains
    // the account's rows in the same round.
    session.set(true, user(QStringLiteral("Ada Lovelace"), QStringLiteral("ada@example.org")));
    PanelsGallery::spin();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Spun again after the deletions, so the layout can settle before the geometry is read.
    PanelsGallery::spin();
    ASSERT_TRUE(view.isPopoverShown());
    EXPECT_EQ(rowIcons(view), registeredRows);
    const QRect menu = view.popover()->frameGeometry();
    EXPECT_TRUE(area.contains(menu)) << menu.y() << "+" << menu.height() << " on " << area.height();
    EXPECT_LE(menu.bottom(), view.accountButton()->mapToGlobal(QPoint(0, 0)).y()) << "above its button";
    MenuItemButton* signOut = view.rows().last();
    EXPECT_TRUE(signOut->isVisible());
    // isVisible() is also true for a widget beyond the screen's edge, so its global rectangle is
    // checked as well.
    EXPECT_TRUE(area.contains(QRect(signOut->mapToGlobal(QPoint(0, 0)), signOut->size())));
    view.popover()->hide();
}

// The open menu built anew under the keys (a sign-in that no browser opened,
// then one completed by hand) leaves them on the row that held them.
TEST_F(AccountDropdownTest, AnOpenMenuBuiltAnewKeepsTheKeysOnTheirRow)
{
    AccountDropdownView view(session, false);
    view.show();
    PanelsGallery::spin();
    QTest::mouseClick(view.accountButton(), Qt::LeftButton);
    PanelsGallery::spin();
    ASSERT_TRUE(view.isPopoverShown());
    // QApplication::focusWidget() reports focus in the active window only, so setFocus() would not
    // show up there without this.
    QApplication::setActiveWindow(view.popover());
    const QString settings = LocalizationManager::shared().t(QStringLiteral("common.settings"));
    // Looks the row up by its text on each call. A rebuild may replace the buttons, and a pointer
    // kept from before could then dangle or name the wrong one.
    const auto row = [&view, &settings]() -> MenuItemButton* {
        for (MenuItemButton* r : view.rows()) {
            if (r->text() == settings)
                return r;
        }
        return nullptr;
    };
    ASSERT_TRUE(row());
    row()->setFocus(Qt::TabFocusReason);
    PanelsGallery::spin();
    ASSERT_EQ(QApplication::focusWidget(), row());

    // Reported directly rather than by clicking "Sign in", which would close the menu and move the
    // focus.
    session.fail(signInPage);
    PanelsGallery::spin();
    ASSERT_TRUE(view.popover()->findChild<QWidget*>(QStringLiteral("account.signInAddressNotice")));
    EXPECT_EQ(QApplication::focusWidget(), row()) << "the keys stay on Settings";
    session.fail(std::nullopt);
    session.set(true, user(QStringLiteral("Ada Lovelace"), QStringLiteral("ada@example.org")));
    PanelsGallery::spin();
    ASSERT_EQ(rowIcons(view), registeredRows);
    EXPECT_EQ(QApplication::focusWidget(), row()) << "the keys stay on Settings";
    view.popover()->hide();
}

TEST_F(AccountDropdownTest, Gallery)
{
    // The factory builds its view from the session as it is at that moment, so the session must be
    // set before each render call.
    const auto render = [this](const QString& name, bool compact, bool popover) {
        PanelsGallery::render(name, [this, compact, popover]() -> QWidget* {
            auto* view = new AccountDropdownView(session, compact);
            view->setFixedWidth(compact ? 56 : 240);
            if (!popover)
                return view;
            // The popover's own content, as it opens above the button.
            QWidget* content = view->popover();
            content->setParent(nullptr);
            // Drops any pop-up window type, so the content is drawn as an ordinary child of the
            // frame.
            content->setWindowFlags(Qt::Widget);
            // Sized before the frame, whose own size is derived from it: content of 240 by 200
            // gives a frame of 256 by 216, 8 pixels free on each side.
            content->adjustSize();
            auto* frame = new QWidget;
            frame->setAutoFillBackground(true);
            content->setParent(frame);
            content->move(8, 8);
            frame->resize(content->width() + 16, content->height() + 16);
            // The frame owns only the content. The view has no parent, so it is tied to the
            // frame's end here and stays alive while its content is on display.
            QObject::connect(frame, &QObject::destroyed, [view] { delete view; });
            return frame;
        });
    };
    session.set(true, user(QStringLiteral("Mia Keller"), QStringLiteral("mia.keller@example.org")));
    render(QStringLiteral("account-registered"), false, false);
    render(QStringLiteral("account-popover-registered"), false, true);
    session.set(false, std::nullopt);
    render(QStringLiteral("account-anonymous"), false, false);
    render(QStringLiteral("account-popover-anonymous"), false, true);
    session.fail(signInPage);
    render(QStringLiteral("account-popover-no-browser"), false, true);
    // Cleared before the sign-in, so the compact picture shows an account without a pending
    // failure.
    session.fail(std::nullopt);
    session.set(true, user(QStringLiteral("Mia Keller"), QStringLiteral("mia.keller@example.org")));
    render(QStringLiteral("account-compact"), true, false);
}

#include "AccountDropdownTest.moc"
