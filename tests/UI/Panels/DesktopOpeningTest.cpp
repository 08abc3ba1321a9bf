/*
 * Triggers fourteen callers that open a web page, a sign-in page or an e-mail, and checks what the
 * user is offered when the desktop's opener fails or hangs. In a table, each row's press function
 * builds the window, triggers the control and returns a Pressed, whose closures find the notice
 * and the expected address later. One loop runs the table for both behaviours and compares reason,
 * address field, clipboard, standard error and log. The focus is ensured before a press, and the
 * windows go before the opener is given back. A second test ties a notice to its window's
 * visibility.
 */
#include "UI/RecordDetail/RecordDetailFixture.h"
#include "support/FakeDesktopOpener.h"
#include "support/FakeSyncManager.h"

#include "Core/ProductSite.h"
#include "Platform/Appearance/Appearance.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Update/UpdateCheck.h"
#include "Services/Update/UpdateService.h"
#include "Services/Update/Updater.h"
#include "UI/DesignSystem/Components/BrandButton.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/Panels/AboutView.h"
#include "UI/Panels/AccountDropdownView.h"
#include "UI/Panels/ConsentSheets.h"
#include "UI/Panels/DesktopOpening.h"
#include "UI/Panels/LoginView.h"
#include "UI/Panels/PanelWidgets.h"
#include "UI/Panels/UpdateBannerState.h"
#include "UI/Panels/UpdateResultDialog.h"
#include "UI/RecordDetail/MarkdownSummaryView.h"
#include "UI/Settings/PrivacyInfoView.h"
#include "UI/Settings/SettingsWindow.h"
#include "UI/Settings/SyncSettingsSection.h"
#include "UI/VoiceCommands/VoiceCommandsView.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QUrlQuery>

#include <memory>
#include <vector>

namespace {

// What a caller offers when its address was not surely opened.
enum class Offer {
    // A web page: its address, to copy.
    page,
    // A sign-in page: its address, to copy, in the sign-in's own words.
    signIn,
    // An e-mail's recipient: the address, to copy.
    recipient,
    // An e-mail with the record's text: the text, to copy.
    message,
};

// A caller's window, made and pressed by one row.
struct Pressed {
    // Owns what the row built beyond the press function's return. The loop clears it while the
    // opener is still in place. Services are kept beside their views because the views are handed
    // a plain reference (*auth, *updates), which keeps nothing alive.
    std::vector<std::shared_ptr<QObject>> keep;
    // The notice the user sees (null while there is none).
    std::function<QWidget*()> notice;
    // The address the opener should have been given.
    std::function<QUrl()> address;
    // The text of the e-mail (Offer::message).
    QString text;
    // Optional last checks of the row. They run before the popups are closed and keep is cleared,
    // so they can still look at the window and at a waiting sign-in attempt.
    std::function<void()> end;
};

class DesktopOpeningTest : public RecordDetailFixture {
protected:
    // Popups are windows of their own, so they are searched among the top-level widgets and not
    // below the caller's view. A hidden popup counts as none. The result is the notice inside the
    // popup, where the loop looks for its parts; being static, the method can serve directly as
    // Pressed::notice.
    static QWidget* shownPopup()
    {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->objectName() == QLatin1String("addressNoticePopup") && window->isVisible())
                return window->findChild<QWidget*>(QStringLiteral("addressNotice"));
        return nullptr;
    }
    // Closes hidden popups too, unlike shownPopup(), which skips them; a popup left over from one
    // row could otherwise be taken for the next row's notice.
    static void closePopups()
    {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->objectName() == QLatin1String("addressNoticePopup"))
                window->close();
        spin();
    }
    // A real service with its tokens in memory, so the sign-in rows go through a real attempt with
    // its own address and pending state. Each call makes a new service, and no attempt is shared
    // between rows.
    static std::shared_ptr<AuthService> makeAuth()
    {
        return std::make_shared<AuthService>(std::make_shared<InMemoryTokenStorage>(),
            AuthService::Config {QStringLiteral("https://auth.example.org/auth"),
                QStringLiteral("https://api.example.org/api/v1"), QStringLiteral("murmelo"),
                QStringLiteral("murmelo://auth/callback"), QStringLiteral("murmelo-desktop")});
    }
    // The text has to match exactly, so callers pass the translation in the current language. The
    // first match wins and null means none; popupRow clicks its control unchecked, so the text
    // must be one the view really shows.
    static QAbstractButton* buttonWithText(QWidget* root, const QString& text)
    {
        for (auto* button : root->findChildren<QAbstractButton*>())
            if (button->text() == text)
                return button;
        return nullptr;
    }
    // Flushes first, so that lines still buffered are in the file when it is read. Gives the whole
    // log, or an empty string when there is no log file or it can't be opened; the loop cuts off
    // what was there before its row.
    static QString logText()
    {
        LoggingService::shared().flush();
        const std::optional<QString> path = LoggingService::shared().logFilePath();
        QFile file(path.value_or(QString()));
        return path && file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Used by the sync settings row and by the Settings window's row. As a member of the fixture
    // it outlives the views that hold its address.
    FakeSyncManager syncManager;
};

// One caller in the table. The loop calls press twice, once for a failing and once for a hanging
// opener, so press has to build its window and services anew and leave nothing behind that keep or
// end doesn't clear up.
struct Row {
    const char* caller;
    Offer offer;
    std::function<Pressed(DesktopOpeningTest&)> press;
    // The name of the pictures of what the user sees (none: no pictures).
    const char* picture = nullptr;
};

// Pictures of the window that shows notice, light and dark, in the gallery folder.
void savePictures(QWidget* notice, const QString& name)
{
    // The file name is built from picture, behaviour and appearance: the row with picture
    // opener-page and a failing opener gives opener-page-fails-light.png and
    // opener-page-fails-dark.png. For a popup the window grabbed is the popup itself; for a notice
    // inside a view it is the view's whole window.
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    QDir().mkpath(folder);
    for (const bool dark : {false, true}) {
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
        QCoreApplication::processEvents();
        notice->window()->grab().save(
            QStringLiteral("%1/%2-%3.png").arg(folder, name, dark ? QStringLiteral("dark") : QStringLiteral("light")));
    }
    // The loop above ends in dark, and the appearance is shared by the whole process; without this
    // the rows that follow would run in dark.
    Appearance::shared().setApplicationAppearance(std::nullopt);
    QCoreApplication::processEvents();
}

} // namespace

// Every address the program opens goes through the desktop's opener. When
// the opener fails, or has given no answer after its 5 s, the user is told
// by the control that asked and offered what they need to go on by hand (the
// address, or the e-mail's text) to copy; a sign-in attempt stays ready for
// its page opened by hand. Neither the address nor the text reaches the
// standard error or the log, whatever the opener prints.
TEST_F(DesktopOpeningTest, EveryCallerTellsWhatWasNotOpenedAndOffersItToCopy)
{
    // For callers whose notice is a popup and whose address is known beforehand. The address is
    // captured by value, since the closure is called long after the press function has returned.
    // The control must not be null.
    const auto popupRow = [](std::shared_ptr<QWidget> window, QAbstractButton* control, QUrl address) {
        Pressed pressed;
        pressed.keep.push_back(window);
        pressed.notice = &DesktopOpeningTest::shownPopup;
        pressed.address = [address] { return address; };
        control->click();
        return pressed;
    };
    const std::vector<Row> rows {
        {"login screen's terms link", Offer::page,
            [&](DesktopOpeningTest&) {
                auto auth = makeAuth();
                // The second argument is the height of the status area in pixels, as LoginViewTest
                // checks.
                auto view = std::make_shared<LoginView>(*auth, 58);
                view->show();
                Pressed pressed = popupRow(view, view->termsLink(), ProductSite::terms());
                pressed.keep.push_back(auth);
                return pressed;
            },
            "opener-page"},
        {"About's documentation", Offer::page,
            [&](DesktopOpeningTest&) {
                auto* updater = new Updater;
                // The update check answers at once that the program is up to date, so About can be
                // built and shown here without asking a server.
                updater->setCheckFunction([]() -> QCoro::Task<UpdateCheckResult> {
                    co_return UpdateCheckResult {UpdateCheckResult::Outcome::upToDate, {}, {}};
                });
                auto updates = std::make_shared<UpdateService>(updater);
                auto view = std::make_shared<AboutView>(*updates);
                view->resize(700, 900);
                Pressed pressed = popupRow(view, buttonWithText(view.get(), t("about.documentation")),
                    ProductSite::page(QStringLiteral("/docs")));
                pressed.keep.push_back(updates);
                return pressed;
            }},
        {"About's support address", Offer::recipient,
            [&](DesktopOpeningTest&) {
                auto* updater = new Updater;
                updater->setCheckFunction([]() -> QCoro::Task<UpdateCheckResult> {
                    co_return UpdateCheckResult {UpdateCheckResult::Outcome::upToDate, {}, {}};
                });
                auto updates = std::make_shared<UpdateService>(updater);
                auto view = std::make_shared<AboutView>(*updates);
                Pressed pressed = popupRow(view, buttonWithText(view.get(), t("about.support")),
                    QUrl(QStringLiteral("mailto:support@murmelo.app")));
                pressed.keep.push_back(updates);
                return pressed;
            },
            "opener-recipient"},
        {"consent sheet's link", Offer::page,
            [&](DesktopOpeningTest&) {
                // The sheet comes as a raw pointer and has no parent, so the shared_ptr is its
                // owner and no parent deletes it a second time. The two empty functions take the
                // place of the sheet's callbacks.
                std::shared_ptr<ConsentSheet> sheet(ConsentSheets::sync([] {}, [] {}, nullptr));
                sheet->show();
                QUrl privacy = ProductSite::privacy();
                // QUrl's comparison includes the fragment, so a link that opened the privacy page
                // at its top, without this section, would fail the row.
                privacy.setFragment(QStringLiteral("cross-device-sync"));
                return popupRow(sheet, sheet->linkButtons()[0], privacy);
            }},
        {"voice commands' learn-more link", Offer::page,
            [&](DesktopOpeningTest&) {
                // Not shown: a shown page would load its commands from the service.
                auto page = std::make_shared<VoiceCommandsView>();
                // The expected address is asked of the page itself, so the row checks that the
                // link opens what the page reports and needs no change when that address does.
                return popupRow(page, page->findChild<QAbstractButton*>(QStringLiteral("learnMoreLink")),
                    QUrl(page->webPageURL()));
            }},
        {"sync settings' help", Offer::page,
            [&](DesktopOpeningTest&) {
                SyncSectionServices services;
                services.manager = &syncManager;
                auto section = std::make_shared<SyncSettingsSection>(QStringLiteral("anna@example.org"), services);
                section->show();
                return popupRow(section, buttonWithText(section.get(), t("sync.howItWorks")),
                    ProductSite::page(QStringLiteral("/docs/cross-device-sync")));
            }},
        {"Settings' privacy page", Offer::page,
            [&](DesktopOpeningTest&) {
                SettingsPageContext context;
                // The page gets the opening function of the standard settings environment instead
                // of one made for the test; that function is what the row puts to the test.
                auto page = std::make_shared<PrivacyInfoView>(context, SettingsEnvironment::standard().openUrl);
                page->show();
                const QUrl terms = ProductSite::page(QStringLiteral("/terms"));
                QAbstractButton* link = nullptr;
                // The link is recognised by its tooltip, which holds the address it opens. There
                // is no break, so the last match would win if there were several.
                for (auto* button : page->findChildren<QAbstractButton*>())
                    if (button->toolTip() == terms.toString())
                        link = button;
                return popupRow(page, link, terms);
            }},
        {"summary's link", Offer::page,
            [&](DesktopOpeningTest&) {
                // The query matters: it makes the loop's separate check for the query's text run
                // for this row, here with meeting=7.
                const QUrl address(QStringLiteral("https://example.org/minutes?meeting=7"));
                auto view = std::make_shared<MarkdownSummaryView>(
                    QStringLiteral("- see [the minutes](%1)").arg(address.toString()));
                view->show();
                Pressed pressed;
                pressed.keep.push_back(view);
                pressed.notice = &DesktopOpeningTest::shownPopup;
                pressed.address = [address] { return address; };
                QLabel* body = nullptr;
                for (auto* label : view->findChildren<QLabel*>())
                    if (label->text().contains(QStringLiteral("href")))
                        body = label;
                EXPECT_NE(body, nullptr);
                // Emitting the label's signal spares the test from finding the link's pixels
                // within the text. Without a label nothing is emitted, and the loop then stops at
                // its wait for the opener's run.
                if (body)
                    emit body->linkActivated(address.toString());
                return pressed;
            }},
        {"update banner", Offer::page,
            [&](DesktopOpeningTest&) {
                auto state = std::make_shared<UpdateBannerState>(nullptr);
                auto button = std::make_shared<QPushButton>(QStringLiteral("Update"));
                button->show();
                Pressed pressed;
                // The state is no widget, so the button stands in for the banner's control that
                // the notice is shown by; both have to live until the row is checked.
                pressed.keep = {state, button};
                pressed.notice = &DesktopOpeningTest::shownPopup;
                pressed.address = [] { return UpdateCheck::downloadPage(); };
                state->openUpdatePage(button.get());
                return pressed;
            }},
        {"update dialog's download", Offer::page,
            [&](DesktopOpeningTest&) {
                UpdateCheckResult result {
                    UpdateCheckResult::Outcome::updateAvailable, QStringLiteral("2.1.0"), UpdateCheck::downloadPage()};
                auto dialog = std::make_shared<UpdateResultDialog>(result);
                dialog->show();
                Pressed pressed = popupRow(dialog, dialog->downloadButton(), UpdateCheck::downloadPage());
                // A QPointer turns null by itself when the dialog is destroyed, so the check in
                // end can tell a dialog that is gone from one that is merely hidden without
                // touching freed memory.
                QPointer<UpdateResultDialog> shown(dialog.get());
                pressed.end = [shown] {
                    // The dialog stays while its page was not surely opened.
                    EXPECT_TRUE(shown && shown->isVisible());
                };
                return pressed;
            }},
        {"record's Share by e-mail", Offer::message,
            [&](DesktopOpeningTest&) {
                // The word Mallorca is the marker that the loop later looks for in the opener's
                // output and in the log.
                auto record = makeRecord(QStringLiteral("Confidential budget figures for Mallorca"));
                std::shared_ptr<RecordDetailView> page = openPage(record);
                page->show();
                settle(*page);
                Pressed pressed;
                pressed.keep.push_back(page);
                pressed.notice = &DesktopOpeningTest::shownPopup;
                // Text and address are taken from the page before Share is pressed. The address is
                // parsed strictly, so a wrongly encoded mailto: address becomes an invalid QUrl
                // and fails the loop's isValid() check instead of being repaired silently.
                pressed.text = page->textForCopy();
                const QUrl mail(page->shareMailtoUrl(), QUrl::StrictMode);
                pressed.address = [mail] { return mail; };
                auto* share = page->findChild<QAbstractButton*>(QStringLiteral("shareButton"));
                EXPECT_NE(share, nullptr);
                if (!share)
                    return pressed;
                share->click();
                QMenu* menu = page->findChild<QMenu*>();
                EXPECT_NE(menu, nullptr);
                if (!menu)
                    return pressed;
                // The action is found by its translated text and triggered directly. Triggering an
                // action this way doesn't close its menu, hence the close() after the loop.
                for (QAction* action : menu->actions())
                    if (action->text() == t("detail.shareByEmail"))
                        action->trigger();
                menu->close();
                // The menu goes now, and the focus it had on this platform with it.
                spin();
                // Objects given to deleteLater() are destroyed here at once instead of when
                // control returns to an event loop; the null receiver means those of every object.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return pressed;
            },
            "opener-mail"},
        {"login screen's sign-in", Offer::signIn,
            [&](DesktopOpeningTest&) {
                auto auth = makeAuth();
                auto view = std::make_shared<LoginView>(*auth, 58);
                view->show();
                Pressed pressed;
                pressed.keep = {view, auth};
                QPointer<LoginView> shown(view.get());
                pressed.notice = [shown] { return shown ? shown->signInAddressNotice() : nullptr; };
                // The address is made by the attempt, so it can't be written down beforehand; the
                // service is asked once the notice is there. Without one the result is an empty
                // QUrl, which fails the loop's isValid() check. The closure also holds the
                // service, which therefore outlives keep.clear().
                pressed.address = [auth] { return auth->unopenedSignInAddress().value_or(QUrl()); };
                pressed.end = [auth, shown] {
                    // The attempt still waits for its page opened by hand.
                    EXPECT_TRUE(auth->hasPendingState() && auth->hasCallbackObserver() && auth->hasAuthTimeoutTask());
                    EXPECT_FALSE(auth->isLoading());
                    EXPECT_EQ(shown->status(), LoginView::Status::noBrowser);
                    auth->cancelAuth();
                };
                QTest::mouseClick(view->signInButton(), Qt::LeftButton);
                return pressed;
            },
            "opener-login-sign-in"},
        {"Settings' sign-in", Offer::signIn,
            [&](DesktopOpeningTest&) {
                auto auth = makeAuth();
                SettingsEnvironment env = SettingsEnvironment::standard();
                env.useAuthService([auth] { return auth.get(); });
                // Microphones, hotkeys and the danger zone are emptied and sync gets the fake
                // manager, so the window is tested without those services.
                env.readMicrophones = {};
                env.suspendHotkeys = env.resumeHotkeys = {};
                env.hotkeys = nullptr;
                env.dangerZone = nullptr;
                env.sync.manager = &syncManager;
                auto window = std::make_shared<SettingsWindow>(std::nullopt, env);
                window->show();
                Pressed pressed;
                pressed.keep = {window, auth};
                QPointer<SettingsWindow> shown(window.get());
                pressed.notice = [shown]() -> QWidget* {
                    if (shown)
                        for (QWidget* notice :
                            shown->findChildren<QWidget*>(QStringLiteral("account.signInAddressNotice")))
                            if (notice->isVisibleTo(shown))
                                return notice;
                    return nullptr;
                };
                pressed.address = [auth] { return auth->unopenedSignInAddress().value_or(QUrl()); };
                pressed.end = [auth, shown] {
                    EXPECT_TRUE(shown && shown->isVisible()) << "the window stays to offer the address";
                    EXPECT_TRUE(auth->hasPendingState() && auth->hasCallbackObserver());
                    auth->cancelAuth();
                };
                // Here too the visible button is the one meant. The loop waits for exactly one run
                // of the opener, so the row relies on one button being visible.
                for (auto* button : window->findChildren<QAbstractButton*>(QStringLiteral("signInButton")))
                    if (button->isVisibleTo(window.get()))
                        button->click();
                return pressed;
            },
            "opener-settings-sign-in"},
        {"account menu's sign-in", Offer::signIn,
            [&](DesktopOpeningTest&) {
                auto auth = makeAuth();
                auto view = std::make_shared<AccountDropdownView>(*auth, false);
                view->show();
                Pressed pressed;
                pressed.keep = {view, auth};
                QPointer<AccountDropdownView> shown(view.get());
                pressed.notice = [shown]() -> QWidget* {
                    // This notice lives in the view's popover and not in an address popup, so the
                    // popover's visibility decides whether the user sees it. For the same reason
                    // end hides the popover itself: closePopups() doesn't know it.
                    if (!shown || !shown->popover()->isVisible())
                        return nullptr;
                    return shown->popover()->findChild<QWidget*>(QStringLiteral("account.signInAddressNotice"));
                };
                pressed.address = [auth] { return auth->unopenedSignInAddress().value_or(QUrl()); };
                pressed.end = [auth, shown] {
                    EXPECT_TRUE(auth->hasPendingState() && auth->hasCallbackObserver());
                    if (shown)
                        shown->popover()->hide();
                    auth->cancelAuth();
                };
                QTest::mouseClick(view->signInButtons().at(0), Qt::LeftButton);
                return pressed;
            },
            "opener-account-menu-sign-in"},
    };

    // The window the user works in: the program is active when they click
    // (a notice waits while it is not, see AddressNoticeFocusX11Test). Some
    // callers' views are not shown here, and on this test platform a menu
    // that closes (Share's) leaves no window with the focus.
    QWidget program;
    program.resize(200, 100);
    program.show();
    // Activates the program's window only when no visible window has the focus, so a caller's own
    // focused window is left alone. It waits up to 10 s and returns false after that, which stops
    // the test.
    const auto keepProgramActive = [&program] {
        const auto active
            = [] { return QGuiApplication::focusWindow() && QGuiApplication::focusWindow()->isVisible(); };
        if (!active())
            program.activateWindow();
        return QTest::qWaitFor(active, 10'000);
    };
    // Fourteen rows with two behaviours make 28 passes. They share the process, its clipboard and
    // its log, which is why a pass clears or measures these at its start.
    for (const auto behaviour : {FakeDesktopOpener::Behaviour::fails, FakeDesktopOpener::Behaviour::hangs}) {
        const bool fails = behaviour == FakeDesktopOpener::Behaviour::fails;
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.caller) + (fails ? ", opener fails" : ", opener hangs"));
            ASSERT_TRUE(keepProgramActive());
            QGuiApplication::clipboard()->clear();
            // The log's length in characters before the press. The same unit is used for mid()
            // below, so the checks read just what this row added.
            const qsizetype logStart = logText().size();
            QByteArray caught;
            QUrl address;
            QString text;
            {
                // Declared before Pressed, so even when an ASSERT leaves the scope early the
                // windows are destroyed first and the opener after them. Address, text and caught
                // output are declared outside, since the checks below the scope still need them.
                FakeDesktopOpener opener(behaviour);
                Pressed pressed = row.press(*this);
                // Asked again after the press, as the press may have closed a menu or opened a
                // view and left no window with the focus; the notice would then wait and the row
                // would time out.
                ASSERT_TRUE(keepProgramActive());
                ASSERT_TRUE(QTest::qWaitFor([&] { return opener.runs() == 1; }, 10'000));
                if (!fails) {
                    // Nothing is said while the opener may still open the address.
                    spin();
                    EXPECT_EQ(pressed.notice(), nullptr);
                    // Moves the test's clock on by the opener's whole waiting time, so a hanging
                    // opener gets its verdict without the test sleeping through it.
                    clock.advance(WebBrowserOpener::verdictWait);
                }
                ASSERT_TRUE(QTest::qWaitFor([&] { return pressed.notice() != nullptr; }, 10'000));
                QWidget* notice = pressed.notice();
                address = pressed.address();
                text = pressed.text;
                ASSERT_TRUE(address.isValid());
                // Comparing with a list of one also proves that nothing else was handed to the
                // opener, such as the same address a second time.
                EXPECT_EQ(opener.addresses(), QList<QUrl> {address});

                const bool signIn = row.offer == Offer::signIn;
                auto* reason = notice->findChild<DSText*>(
                    signIn ? QStringLiteral("account.noBrowserText") : QStringLiteral("addressNotice.reason"));
                ASSERT_NE(reason, nullptr);
                const bool mail = row.offer == Offer::message || row.offer == Offer::recipient;
                // A failed opener gives a definite reason, with one text for mail and one for web
                // and sign-in pages. A hanging one may still succeed, so its text is conditional
                // and differs by offer: a recipient row expects opener.noMailProgram after a
                // failure, but opener.ifNoMailProgramWrite after a hang.
                const char* expectedReason = fails
                    ? (mail ? "opener.noMailProgram" : "auth.error.noBrowser")
                    : (row.offer == Offer::page             ? "opener.ifNoBrowser"
                            : row.offer == Offer::signIn    ? "opener.signInIfNoBrowser"
                            : row.offer == Offer::recipient ? "opener.ifNoMailProgramWrite"
                                                            : "opener.ifNoMailProgram");
                EXPECT_EQ(reason->text(), t(expectedReason));

                auto* field = notice->findChild<QLineEdit*>(
                    signIn ? QStringLiteral("account.signInAddress") : QStringLiteral("addressNotice.address"));
                QString expectedCopy;
                if (row.offer == Offer::message) {
                    EXPECT_EQ(field, nullptr) << "the e-mail's address is not shown";
                    expectedCopy = text;
                } else {
                    ASSERT_NE(field, nullptr);
                    EXPECT_TRUE(field->isReadOnly());
                    // The path of a mailto: address is the bare recipient, without the scheme.
                    // Other addresses are offered fully percent-encoded, so that they survive
                    // being pasted elsewhere.
                    expectedCopy
                        = row.offer == Offer::recipient ? address.path() : address.toString(QUrl::FullyEncoded);
                    EXPECT_EQ(field->text(), expectedCopy);
                }
                // Taken before Copy is pressed, so the pictures show the notice as it first
                // appears.
                if (row.picture)
                    savePictures(notice,
                        QStringLiteral("%1-%2").arg(
                            QLatin1String(row.picture), fails ? QStringLiteral("fails") : QStringLiteral("hangs")));
                auto* copy = notice->findChild<QAbstractButton*>(
                    signIn ? QStringLiteral("account.copySignInAddress") : QStringLiteral("addressNotice.copy"));
                ASSERT_NE(copy, nullptr);
                copy->click();
                EXPECT_EQ(QGuiApplication::clipboard()->text(), expectedCopy);

                // The order matters: end looks at the live window, then the popups close, then the
                // row's objects are released, and the opener is given back last with its output
                // read after that.
                if (pressed.end)
                    pressed.end();
                closePopups();
                pressed.keep.clear();
                spin();
                opener.giveBack();
                caught = opener.standardError();
            }
            // What the opener printed (the address, the e-mail with its text)
            // went nowhere; the log holds none of it either.
            const QString log = logText().mid(logStart);
            const QString encoded = address.toString(QUrl::FullyEncoded);
            EXPECT_FALSE(caught.contains(encoded.toUtf8())) << caught.toStdString();
            EXPECT_FALSE(log.contains(encoded)) << log.toStdString();
            // Looks for the query on its own as well, since output that repeats just the part
            // after the question mark would pass the check for the whole address.
            if (address.hasQuery()) {
                EXPECT_FALSE(caught.contains(address.query(QUrl::FullyEncoded).toUtf8())) << caught.toStdString();
                EXPECT_FALSE(log.contains(address.query(QUrl::FullyEncoded))) << log.toStdString();
            }
            if (!text.isEmpty()) {
                // One word of plain ASCII letters reads the same in clear and in percent-encoded
                // text, so this finds the e-mail's text in either form.
                EXPECT_FALSE(caught.contains("Mallorca")) << caught.toStdString();
                EXPECT_FALSE(log.contains(QStringLiteral("Mallorca"))) << log.toStdString();
            }
            QGuiApplication::clipboard()->clear();
        }
    }
}

// A notice belongs to the window whose control asked: when that window leaves
// the screen (the sign-in window once signed in, say), the notice goes too,
// and it does not come back with the window.
TEST_F(DesktopOpeningTest, ANoticeGoesWithTheWindowItWasShownBy)
{
    // A failing opener gives its verdict by itself, so this test needs no step of the clock.
    FakeDesktopOpener opener(FakeDesktopOpener::Behaviour::fails);
    QWidget window;
    auto* link = new QPushButton(QStringLiteral("Terms"), &window);
    window.resize(300, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    DesktopOpening::openPage(ProductSite::terms(), link);
    ASSERT_TRUE(QTest::qWaitFor([] { return shownPopup() != nullptr; }, 10'000));

    window.hide();
    spin();
    EXPECT_EQ(shownPopup(), nullptr) << "the notice stayed without its window";
    window.show();
    window.activateWindow();
    // The window has to be active again before the last check: a notice waits while the program is
    // inactive, and its absence would then prove nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    spin();
    EXPECT_EQ(shownPopup(), nullptr) << "the notice came back with the window";
}
