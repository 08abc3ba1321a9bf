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
#include "Async/Clock.h"
#include "Core/UserDefaults.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Appearance/Appearance.h"
#include "Platform/Desktop/WebBrowserOpener.h"
#include "Platform/Fonts/FontRegistry.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/Panels/AccountDropdownView.h"
#include "UI/Panels/DesktopOpening.h"
#include "support/FakeDesktopOpener.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

// Xlib last (its macros); the file is compiled on its own.
#include <X11/Xlib.h>

#include "support/AnotherApplication.h"

#include <memory>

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

class AddressNoticeFocusX11Test : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        UserDefaults::setStandard(&defaults);
        Clock::setShared(&clock);
        DSAnimatedValue::setAnimationsEnabled(false);
        LocalizationManager::shared().setLocale(QStringLiteral("en"));
        FontRegistry::registerInterFonts();
        if (!AnotherApplication::available())
            GTEST_SKIP() << "openbox is not installed";
        ASSERT_NO_FATAL_FAILURE(other.start());
    }
    void TearDown() override
    {
        other.stop();
        DSAnimatedValue::setAnimationsEnabled(true);
        Clock::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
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

    UserDefaults defaults {QString()};
    TestClock clock;
    AnotherApplication other;
};

// A window of the program: a control that opens the road's address, the
// account menu, and room to click in that holds no control.
struct ProgramWindow {
    explicit ProgramWindow(AuthService& auth)
    {
        window.setWindowTitle(QStringLiteral("Murmelo"));
        auto* column = new QVBoxLayout(&window);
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
        window.resize(360, 420);
        window.move(80, 120);
    }
    QWidget window;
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
        program.window.show();
        ASSERT_TRUE(
            spinUntil([&] { return program.window.windowHandle() && program.window.windowHandle()->isExposed(); }));
        other.settle();
        ASSERT_NO_FATAL_FAILURE(other.userComesBackTo(program.room));
        ASSERT_TRUE(spinUntil([&] { return program.window.isActiveWindow(); })) << "the program did not get the focus";

        // What the user sees of the offer: a notice by the control, or the
        // account menu with the sign-in page's address.
        const auto offered = [&]() -> QWidget* {
            if (row.road != Road::signIn) {
                const QList<QWidget*> shown = shownNotices();
                return shown.isEmpty() ? nullptr : shown.first();
            }
            if (!program.account->isPopoverShown())
                return nullptr;
            return program.account->popover()->findChild<QWidget*>(QStringLiteral("account.signInAddressNotice"));
        };
        const auto offeredCount
            = [&] { return row.road == Road::signIn ? (offered() ? 1 : 0) : int(shownNotices().size()); };

        for (int i = 0; i < row.clicks; ++i) {
            switch (row.road) {
            case Road::email: ASSERT_NO_FATAL_FAILURE(other.clickOn(program.mail)); break;
            case Road::webPage: ASSERT_NO_FATAL_FAILURE(other.clickOn(program.page)); break;
            case Road::signIn:
                ASSERT_NO_FATAL_FAILURE(other.clickOn(program.account->accountButton()));
                ASSERT_TRUE(spinUntil([&] { return program.account->isPopoverShown(); }));
                ASSERT_NO_FATAL_FAILURE(other.clickOn(program.account->signInButtons().at(0)));
                ASSERT_TRUE(spinUntil([&] { return !program.account->isPopoverShown(); }));
                break;
            }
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

        auth->cancelAuth();
        opener.release();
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
