// On a real X server, with a window manager, an address the desktop's opener
// left undecided is offered without taking the keyboard from another
// application. The rule:
//
//   Nothing the program shows by itself (here: 5 s after a click, when the
//   opener has not answered) takes the keyboard while another application
//   has it: no pop-up grabs it, and keys typed there arrive there. What was
//   not surely opened is offered while the program is active, or once the
//   user comes back to it; one notice per address, closed by one Escape.
//
// Table: {the program active when the opener decides, another application
// focused when it decides, another application taking the focus after the
// notice is shown (a browser that opens late)} × {e-mail, web page, sign-in
// from the account menu}, with one click or three.
//
// A second table, over the same roads, follows the user back to the program
// (see the rule above it).
#include "Async/Clock.h"
#include "Platform/Appearance/Appearance.h"
#include "Platform/Desktop/WebBrowserOpener.h"
#include "Platform/Fonts/FontRegistry.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "UI/Panels/AccountDropdownView.h"
#include "UI/Panels/DesktopOpening.h"
#include "support/FakeDesktopOpener.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

// Xlib last (its macros); the file is compiled on its own.
#include <X11/Xlib.h>

#include "support/AnotherApplication.h"

#include <memory>
#include <optional>

namespace {

enum class Road { email, webPage, signIn };
enum class Moment {
    // The program's window has the keyboard when the opener decides.
    programActive,
    // The user went to another application before the opener decided.
    otherFocusedBefore,
    // The notice was shown; then another application took the focus (as
    // the window manager gives it to a browser window that opens late).
    otherFocusedAfter,
};

struct Row {
    const char* name;
    Road road;
    Moment moment;
    int clicks;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

const QUrl mailAddress(QStringLiteral("mailto:?subject=Minutes&body=Confidential%20budget%20figures"));
const QString mailText = QStringLiteral("Confidential budget figures");
const QUrl pageAddress(QStringLiteral("https://example.org/minutes?meeting=7"));

// The program's settings and clock, its own fonts, and another application on
// a display that a window manager manages.
template <typename Param> class OfferFixture : public BesideAnotherApplication<::testing::TestWithParam<Param>> {
protected:
    void SetUp() override
    {
        FontRegistry::registerInterFonts();
        BesideAnotherApplication<::testing::TestWithParam<Param>>::SetUp();
    }

    template <typename Condition> static bool spinUntil(Condition condition, int limitMs = 5000)
    {
        return AnotherApplication::spinUntil(condition, limitMs);
    }
    static bool programActive() { return AnotherApplication::programActive(); }

    // The address notices on screen.
    static QList<QWidget*> shownNotices()
    {
        QList<QWidget*> shown;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->objectName() == QLatin1String("addressNoticePopup") && window->isVisible())
                shown.append(window);
        return shown;
    }
};

class AddressNoticeFocusX11Test : public OfferFixture<Row> { };

// A window of the program: a control that opens the road's address, the
// account menu, and room to click in that holds no control: a field, and a
// spot left of the controls where no offer comes up.
struct ProgramWindow {
    explicit ProgramWindow(AuthService& auth)
    {
        window.setWindowTitle(QStringLiteral("Murmelo"));
        auto* row = new QHBoxLayout(&window);
        spot = new QWidget;
        spot->setObjectName(QStringLiteral("spot"));
        spot->setFixedWidth(120);
        row->addWidget(spot);
        auto* column = new QVBoxLayout;
        row->addLayout(column);
        mail = new QPushButton(QStringLiteral("Send by e-mail"));
        page = new QPushButton(QStringLiteral("Open the minutes"));
        column->addWidget(mail);
        column->addWidget(page);
        room = new QLineEdit;
        room->setObjectName(QStringLiteral("room"));
        column->addWidget(room);
        column->addStretch();
        account = new AccountDropdownView(auth, false);
        column->addWidget(account);
        QObject::connect(
            mail, &QAbstractButton::clicked, mail, [this] { DesktopOpening::sendMail(mailAddress, mailText, mail); });
        QObject::connect(
            page, &QAbstractButton::clicked, page, [this] { DesktopOpening::openPage(pageAddress, page); });
        // Clear of the other application's window, which the window manager
        // places to the right.
        window.resize(400, 420);
        window.move(80, 120);
    }
    QWidget window;
    QWidget* spot;
    QPushButton* mail;
    QPushButton* page;
    QLineEdit* room;
    AccountDropdownView* account;
};

// Pictures of what the user sees when they come back, light and dark, in the gallery folder.
void savePictures(QWidget* window, const QString& name)
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    QDir().mkpath(folder);
    for (const bool dark : {false, true}) {
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
        QCoreApplication::processEvents();
        EXPECT_TRUE(window->grab().save(
            QStringLiteral("%1/%2-%3.png").arg(folder, name, dark ? QStringLiteral("dark") : QStringLiteral("light"))));
    }
    Appearance::shared().setApplicationAppearance(std::nullopt);
    QCoreApplication::processEvents();
}

// What the user sees of the offer: a notice by the control, or the account
// menu with the sign-in page's address.
QWidget* shownOffer(const ProgramWindow& program, Road road)
{
    if (road != Road::signIn) {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->objectName() == QLatin1String("addressNoticePopup") && window->isVisible())
                return window;
        return nullptr;
    }
    if (!program.account->isPopoverShown())
        return nullptr;
    return program.account->popover()->findChild<QWidget*>(QStringLiteral("account.signInAddressNotice"));
}

// The user's click that asks for the road's address.
void takeRoad(AnotherApplication& other, ProgramWindow& program, Road road)
{
    switch (road) {
    case Road::email: ASSERT_NO_FATAL_FAILURE(other.clickOn(program.mail)); break;
    case Road::webPage: ASSERT_NO_FATAL_FAILURE(other.clickOn(program.page)); break;
    case Road::signIn:
        ASSERT_NO_FATAL_FAILURE(other.clickOn(program.account->accountButton()));
        ASSERT_TRUE(AnotherApplication::spinUntil([&] { return program.account->isPopoverShown(); }));
        ASSERT_NO_FATAL_FAILURE(other.clickOn(program.account->signInButtons().at(0)));
        ASSERT_TRUE(AnotherApplication::spinUntil([&] { return !program.account->isPopoverShown(); }));
        break;
    }
}

std::unique_ptr<AuthService> makeAuth()
{
    return std::make_unique<AuthService>(std::make_shared<InMemoryTokenStorage>(),
        AuthService::Config {QStringLiteral("https://auth.example.org/auth"),
            QStringLiteral("https://api.example.org/api/v1"), QStringLiteral("murmelo"),
            QStringLiteral("murmelo://auth/callback"), QStringLiteral("murmelo-desktop")});
}

} // namespace

TEST_P(AddressNoticeFocusX11Test, TheUndecidedAddressIsOfferedWithoutTakingTheKeyboardFromAnotherApplication)
{
    const Row row = GetParam();
    auto auth = makeAuth();
    FakeDesktopOpener opener(FakeDesktopOpener::Behaviour::hangs);
    {
        ProgramWindow program(*auth);
        // Also after a fatal failure: the sign-in attempt and the opener end
        // before the window.
        const auto ending = qScopeGuard([&] {
            auth->cancelAuth();
            opener.release();
        });
        program.window.show();
        ASSERT_TRUE(
            spinUntil([&] { return program.window.windowHandle() && program.window.windowHandle()->isExposed(); }));
        other.settle();
        ASSERT_NO_FATAL_FAILURE(other.userComesBackTo(program.room));
        ASSERT_TRUE(spinUntil([&] { return program.window.isActiveWindow(); })) << "the program did not get the focus";

        const auto offered = [&] { return shownOffer(program, row.road); };
        const auto offeredCount
            = [&] { return row.road == Road::signIn ? (offered() ? 1 : 0) : int(shownNotices().size()); };

        for (int i = 0; i < row.clicks; ++i) {
            ASSERT_NO_FATAL_FAILURE(takeRoad(other, program, row.road));
            ASSERT_TRUE(spinUntil([&] { return opener.runs() == i + 1; }));
        }
        other.settle();
        EXPECT_EQ(offered(), nullptr) << "nothing is said while the opener may still open the address";

        if (row.moment == Moment::otherFocusedBefore) {
            ASSERT_NO_FATAL_FAILURE(other.userGoesHere());
        }

        // The opener has not answered in its time.
        clock.advance(WebBrowserOpener::verdictWait);
        if (row.road == Road::signIn) {
            ASSERT_TRUE(spinUntil([&] { return auth->unopenedSignInAddress().has_value(); }));
        }
        other.settle();

        if (row.moment == Moment::otherFocusedBefore) {
            EXPECT_EQ(offered(), nullptr) << "a notice came up over another application";
            other.expectTheKeyboardStaysHere("decided while another application has the keyboard");
        } else {
            ASSERT_TRUE(spinUntil([&] { return offered() != nullptr; })) << "the program is active: offered at once";
            other.settle();
            EXPECT_EQ(offeredCount(), 1) << "one notice per address";
            if (row.moment == Moment::otherFocusedAfter) {
                ASSERT_NO_FATAL_FAILURE(other.takesTheFocus());
                EXPECT_TRUE(spinUntil([&] { return offered() == nullptr; })) << "the notice kept the keyboard";
                other.expectTheKeyboardStaysHere("another application took the focus from the notice");
            }
        }

        if (row.moment != Moment::programActive) {
            // The user comes back to the program: the address is offered now.
            ASSERT_NO_FATAL_FAILURE(other.clickOn(program.room));
            ASSERT_TRUE(spinUntil([] { return programActive(); }));
            EXPECT_TRUE(spinUntil([&] { return offered() != nullptr; })) << "not offered when the user came back";
            other.settle();
        }
        QWidget* notice = offered();
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(offeredCount(), 1) << "one notice per address";
        const QString expected = row.road == Road::email ? mailText
            : row.road == Road::webPage                  ? pageAddress.toString(QUrl::FullyEncoded)
                                                         : auth->unopenedSignInAddress()->toString(QUrl::FullyEncoded);
        if (row.road == Road::email) {
            EXPECT_EQ(notice->findChild<QLineEdit*>(), nullptr) << "the e-mail's address is not shown";
        } else {
            auto* field
                = notice->findChild<QLineEdit*>(row.road == Road::signIn ? QStringLiteral("account.signInAddress")
                                                                         : QStringLiteral("addressNotice.address"));
            ASSERT_NE(field, nullptr);
            EXPECT_EQ(field->text(), expected);
        }

        if (row.moment == Moment::otherFocusedBefore && row.clicks == 1)
            savePictures(notice->window(), QStringLiteral("opener-x11-") + QLatin1String(row.name));

        // One Escape puts it away, for good.
        other.type(XK_Escape);
        EXPECT_TRUE(spinUntil([&] { return offered() == nullptr; }));
        other.settle();
        EXPECT_EQ(offered(), nullptr);
        ASSERT_NO_FATAL_FAILURE(other.userGoesHere());
        ASSERT_NO_FATAL_FAILURE(other.clickOn(program.room));
        ASSERT_TRUE(spinUntil([] { return programActive(); }));
        other.settle();
        EXPECT_EQ(offered(), nullptr) << "a notice the user closed came back";
    }
    other.settle();
}

INSTANTIATE_TEST_SUITE_P(Interleavings, AddressNoticeFocusX11Test,
    ::testing::Values(Row {"EmailActive", Road::email, Moment::programActive, 1},
        Row {"EmailActiveThreeClicks", Road::email, Moment::programActive, 3},
        Row {"EmailOtherBefore", Road::email, Moment::otherFocusedBefore, 1},
        Row {"EmailOtherBeforeThreeClicks", Road::email, Moment::otherFocusedBefore, 3},
        Row {"EmailOtherAfter", Road::email, Moment::otherFocusedAfter, 1},
        Row {"PageActive", Road::webPage, Moment::programActive, 1},
        Row {"PageActiveThreeClicks", Road::webPage, Moment::programActive, 3},
        Row {"PageOtherBefore", Road::webPage, Moment::otherFocusedBefore, 1},
        Row {"PageOtherAfter", Road::webPage, Moment::otherFocusedAfter, 1},
        Row {"SignInActive", Road::signIn, Moment::programActive, 1},
        Row {"SignInOtherBefore", Road::signIn, Moment::otherFocusedBefore, 1},
        Row {"SignInOtherBeforeThreeClicks", Road::signIn, Moment::otherFocusedBefore, 3},
        Row {"SignInOtherAfter", Road::signIn, Moment::otherFocusedAfter, 1}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

namespace {

// How the user comes back to the program from the other application.
enum class Return {
    // A click in the window that the X server holds back until the offer is
    // up, as it does while the window manager handles a click: the window
    // manager gives the program the focus first, and the click follows.
    clickHeld,
    // A click in the window, delivered as it comes.
    click,
    // The window manager activates the window (a task bar, a pager).
    activation,
    // Alt+Tab to the program, through the window manager.
    keyboard,
};

struct ReturnRow {
    const char* name;
    Road road;
    Return way;
};

void PrintTo(const ReturnRow& row, std::ostream* out)
{
    *out << row.name;
}

// The window manager brings the window forward, as a task bar asks it to.
void activate(AnotherApplication& other, QWidget* window)
{
    Display* display = other.display();
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = Window(window->windowHandle()->winId());
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2; // from a task bar: the user's choice
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display, False);
}

} // namespace

class OfferedOnReturnX11Test : public OfferFixture<ReturnRow> {
protected:
    // The user comes back from the other application by way, a click landing
    // at `at` (global), and the offer comes up: fatal failures on the way.
    void comeBack(ProgramWindow& program, Road road, Return way, const QPoint& at)
    {
        const auto offered = [&] { return shownOffer(program, road); };
        ClicksSeen clicks;
        switch (way) {
        case Return::clickHeld: {
            // Sync mode freezes the pointer: the click waits in the server,
            // stamped with the time it was made.
            Display* display = other.display();
            ASSERT_EQ(XGrabPointer(display, other.window(), False, ButtonPressMask | ButtonReleaseMask, GrabModeSync,
                          GrabModeAsync, None, None, CurrentTime),
                GrabSuccess);
            other.click(at);
            activate(other, &program.window);
            const bool cameUp = spinUntil([&] { return offered() != nullptr; });
            XUngrabPointer(display, CurrentTime);
            XSync(display, False);
            ASSERT_TRUE(cameUp) << "not offered when the user came back";
            ASSERT_TRUE(spinUntil([&] { return clicks.presses > 0 && clicks.releases > 0; }))
                << "the click did not reach the program";
            break;
        }
        case Return::click:
            other.click(at);
            ASSERT_TRUE(spinUntil([&] { return clicks.presses > 0 && clicks.releases > 0; }))
                << "the click did not reach the program";
            break;
        case Return::activation: activate(other, &program.window); break;
        case Return::keyboard: {
            Display* display = other.display();
            const KeyCode alt = XKeysymToKeycode(display, XK_Alt_L);
            const KeyCode tab = XKeysymToKeycode(display, XK_Tab);
            // Alt goes up while Tab is still down: the window manager's grab
            // of Alt+Tab, which the press of Tab starts in the server, lasts
            // until Tab goes up, so it sees Alt go up whenever it gets to its
            // events.
            XTestFakeKeyEvent(display, alt, True, CurrentTime);
            XTestFakeKeyEvent(display, tab, True, CurrentTime);
            XTestFakeKeyEvent(display, alt, False, CurrentTime);
            XTestFakeKeyEvent(display, tab, False, CurrentTime);
            XSync(display, False);
            break;
        }
        }
        ASSERT_TRUE(spinUntil([] { return programActive(); })) << "the program did not get the focus";
        ASSERT_TRUE(spinUntil([&] { return offered() != nullptr; }))
            << (way == Return::clickHeld ? "the click that brought the user back closed the offer"
                                         : "not offered when the user came back");
    }
};

// Holds: an offer that waits for the user is shown when they come back,
// whichever way they come (a click anywhere in the window, the window
// manager's activation, the keyboard), after a short or a long time away;
// coming back neither closes it nor presses anything in it, also when the
// click that brought the user back reaches the program after the offer came
// up. It goes when the user answers it, presses Escape or clicks elsewhere
// once it is up; then it does not come back.
//
// Table: {e-mail, web page, sign-in from the account menu} × {a click held
// until the offer is up, a click as it comes, activation, Alt+Tab}; each row
// comes back twice: after a few seconds away with a click where nothing is,
// then after a long time away with a click where the offer's Copy button
// comes up.
TEST_P(OfferedOnReturnX11Test, TheOfferIsShownWhicheverWayTheUserComesBackAndOnlyTheirAnswerEndsIt)
{
    const ReturnRow row = GetParam();
    auto auth = makeAuth();
    FakeDesktopOpener opener(FakeDesktopOpener::Behaviour::hangs);
    {
        ProgramWindow program(*auth);
        // Also after a fatal failure: the sign-in attempt and the opener end
        // before the window.
        const auto ending = qScopeGuard([&] {
            auth->cancelAuth();
            opener.release();
        });
        program.window.show();
        ASSERT_TRUE(
            spinUntil([&] { return program.window.windowHandle() && program.window.windowHandle()->isExposed(); }));
        other.settle();
        ASSERT_NO_FATAL_FAILURE(other.userComesBackTo(program.room));
        const auto offered = [&] { return shownOffer(program, row.road); };

        ASSERT_NO_FATAL_FAILURE(takeRoad(other, program, row.road));
        ASSERT_TRUE(spinUntil([&] { return opener.runs() == 1; }));
        ASSERT_NO_FATAL_FAILURE(other.userGoesHere());
        // The opener has not answered in its time: the offer waits.
        clock.advance(WebBrowserOpener::verdictWait);
        if (row.road == Road::signIn) {
            ASSERT_TRUE(spinUntil([&] { return auth->unopenedSignInAddress().has_value(); }));
        }
        other.settle();
        ASSERT_EQ(offered(), nullptr) << "offered over another application";

        // Where nothing is, and (once known) where the offer's Copy button is.
        const QPoint nowhere = program.spot->mapToGlobal(program.spot->rect().center());
        std::optional<QPoint> copyButton;
        const QString unchanged = QStringLiteral("what the user copied before");
        for (const bool longAway : {false, true}) {
            SCOPED_TRACE(longAway ? "long away" : "a few seconds away");
            if (longAway) {
                // Put away again: the user goes to the other application, and
                // stays (within the sign-in attempt's own time).
                ASSERT_NO_FATAL_FAILURE(other.userGoesHere());
                EXPECT_TRUE(spinUntil([&] { return offered() == nullptr; })) << "the offer kept the keyboard";
                clock.advance(std::chrono::seconds(90));
                other.settle();
            }
            QGuiApplication::clipboard()->setText(unchanged);
            ASSERT_NO_FATAL_FAILURE(comeBack(program, row.road, row.way, copyButton.value_or(nowhere)));
            other.settle();
            QWidget* notice = offered();
            ASSERT_NE(notice, nullptr) << "coming back closed the offer";
            EXPECT_EQ(QGuiApplication::clipboard()->text(), unchanged) << "coming back pressed Copy";
            EXPECT_EQ(opener.runs(), 1);
            if (row.road != Road::signIn) {
                EXPECT_EQ(shownNotices().size(), 1) << "one notice per address";
            }
            auto* copy = notice->findChild<QWidget*>(row.road == Road::signIn ? QStringLiteral("account.copySignInAddress")
                                                                               : QStringLiteral("addressNotice.copy"));
            ASSERT_NE(copy, nullptr);
            copyButton = copy->mapToGlobal(copy->rect().center());
            if (!longAway && row.way == Return::clickHeld)
                savePictures(notice->window(), QStringLiteral("offer-on-return-x11-") + QLatin1String(row.name));
        }

        // A click elsewhere once it is up closes it, for good.
        other.click(nowhere);
        EXPECT_TRUE(spinUntil([&] { return offered() == nullptr; })) << "a click elsewhere left the offer up";
        ASSERT_NO_FATAL_FAILURE(other.userGoesHere());
        activate(other, &program.window);
        ASSERT_TRUE(spinUntil([] { return programActive(); }));
        other.settle();
        EXPECT_EQ(offered(), nullptr) << "an offer the user closed came back";
    }
    other.settle();
}

INSTANTIATE_TEST_SUITE_P(Returns, OfferedOnReturnX11Test,
    ::testing::Values(ReturnRow {"EmailClickHeld", Road::email, Return::clickHeld},
        ReturnRow {"EmailClick", Road::email, Return::click},
        ReturnRow {"EmailActivation", Road::email, Return::activation},
        ReturnRow {"EmailKeyboard", Road::email, Return::keyboard},
        ReturnRow {"PageClickHeld", Road::webPage, Return::clickHeld},
        ReturnRow {"PageClick", Road::webPage, Return::click},
        ReturnRow {"PageActivation", Road::webPage, Return::activation},
        ReturnRow {"PageKeyboard", Road::webPage, Return::keyboard},
        ReturnRow {"SignInClickHeld", Road::signIn, Return::clickHeld},
        ReturnRow {"SignInClick", Road::signIn, Return::click},
        ReturnRow {"SignInActivation", Road::signIn, Return::activation},
        ReturnRow {"SignInKeyboard", Road::signIn, Return::keyboard}),
    [](const ::testing::TestParamInfo<ReturnRow>& info) { return std::string(info.param.name); });
