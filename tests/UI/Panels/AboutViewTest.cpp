/*
 * Checks the About page against a fake server and a clock that the tests move by hand: the server
 * version it fetches, the system info it copies, its update status, the keyboard focus across
 * rebuilds and the room for its texts. The fixture owns the transport and the update service that
 * the pages use, so a page must be gone before TearDown. Showing a page sends its version request,
 * so another answer has to be routed before the page is built. shownPage() returns only after that
 * request has ended, or after a failed wait.
 */
#include "PanelsGallery.h"
#include "Services/ClientTestFixture.h"

#include "Core/ServerEnvironment.h"
#include "Core/UserDefaults.h"
#include "Localization/LocalizationManager.h"
#include "Services/Update/UpdateService.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/Panels/AboutView.h"
#include "UI/Panels/UpdateBannerState.h"
#include "UI/Settings/SettingsWindow.h"
#include "support/FakeAppPeer.h"
#include "support/TextRoom.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

using namespace std::chrono_literals;

namespace {

class AboutViewTest : public ClientTestFixture {
protected:
    void SetUp() override
    {
        ClientTestFixture::SetUp();
        LocalizationManager::shared().setLocale(QStringLiteral("en"));
        FakeAppPeer::install(service);
        // The date of the last check lives in the standard defaults, outside the fixture. A value
        // left by an earlier test would break the checks for "Not checked yet".
        UserDefaults::standard().remove(Updater::lastCheckDateKey);
        // A fixed wall time makes texts such as "3 hours ago" exact, whenever the test runs.
        clock.setWallNow(QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC));
        transport = std::make_unique<HttpTransport>(QUrl(apiBase()));
        auto* updater = new Updater;
        // Stands in for the real check: it counts the call and reports "up to date" at once,
        // without any network, so a single round of events is enough for the page to show the
        // result.
        updater->setCheckFunction([this]() -> QCoro::Task<UpdateCheckResult> {
            ++checks;
            co_return UpdateCheckResult {UpdateCheckResult::Outcome::upToDate, {}, {}};
        });
        updates = std::make_unique<UpdateService>(updater);
    }
    void TearDown() override
    {
        updates.reset();
        transport.reset();
        ClientTestFixture::TearDown();
    }

    // Gives back a page whose version request is over, so that the tests read its final rows and
    // not the state before the answer.
    std::unique_ptr<AboutView> shownPage()
    {
        auto page = std::make_unique<AboutView>(*updates, transport.get());
        page->resize(640, 900);
        // The request goes out with show(), so the spy has to exist before it.
        QSignalSpy finished(transport->networkAccessManager(), &QNetworkAccessManager::finished);
        page->show();
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // After a timeout the page is still returned and the test has already failed.
        EXPECT_TRUE(finished.wait(10'000));
        PanelsGallery::spin();
        return page;
    }

    std::unique_ptr<HttpTransport> transport;
    std::unique_ptr<UpdateService> updates;
    int checks = 0;
};

} // namespace

TEST_F(AboutViewTest, ServerVersionOnlyFromASuccessfulAnswerWithAString)
{
    {
        const auto page = shownPage();
        EXPECT_EQ(page->serverVersion(), FakeAppPeer::serverVersion);
        EXPECT_EQ(page->apiLineText(),
            QStringLiteral("API v") + FakeAppPeer::serverVersion + QStringLiteral("  ·  ") + ServerEnvironment::host());
        // The API row comes last and exists only when there is a version, as the cases below show.
        EXPECT_EQ(page->infoRowLabels().last(), QStringLiteral("API"));
        // The version is asked for without the user's token.
        const FakeRequest request = service.requests("GET", FakeAppPeer::versionPath).last();
        EXPECT_TRUE(request.header("Authorization").isEmpty());
    }
    struct Case {
        const char* name;
        FakeAnswer reply;
    };
    // Every row must count as no version. The first holds a proper string but under status 500, so
    // the status has to be looked at too; the number 2 must not be turned into the text "2".
    const Case cases[] = {
        {"error status holding the key", FakeAnswer::json(500, QJsonObject {{"server_version", "6.6.6"}})},
        {"a number", FakeAnswer::json(200, QJsonObject {{"server_version", 2}})},
        {"null", FakeAnswer::json(200, QJsonObject {{"server_version", QJsonValue()}})},
        {"no key", FakeAnswer::json(200, QJsonObject {{"version", "1"}})},
        {"not JSON", FakeAnswer::text(200, "1.4.2")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.route("GET", FakeAppPeer::versionPath, c.reply);
        const auto page = shownPage();
        // No version is nullopt, not an empty string, and the page then leaves out the whole row
        // instead of showing a blank one.
        EXPECT_EQ(page->serverVersion(), std::nullopt);
        EXPECT_TRUE(page->apiLineText().isEmpty());
        EXPECT_FALSE(page->infoRowLabels().contains(QStringLiteral("API")));
        // The six rows that remain do not depend on the server.
        EXPECT_EQ(page->infoRowLabels().size(), 6);
    }
}

TEST_F(AboutViewTest, CopiedTextAndTheCopiedLabel)
{
    // Filled by hand, so that the expected text does not depend on the machine running the test.
    AboutInfo info;
    info.appVersion = QStringLiteral("1.2.0");
    info.buildNumber = QStringLiteral("—");
    info.systemVersion = QStringLiteral("Debian GNU/Linux 12 (bookworm)");
    info.hardwareModel = QStringLiteral("Unknown");
    info.chip = QStringLiteral("AMD Ryzen 7 7840U");
    info.memoryGiB = QStringLiteral("16");
    info.locale = QStringLiteral("de_DE");
    info.host = QStringLiteral("api.murmelo.app");
    EXPECT_EQ(info.systemInfoText(std::nullopt),
        QStringLiteral("Murmelo v1.2.0 (build —)\nServer: api.murmelo.app\nDebian GNU/Linux 12 (bookworm)\n"
                       "Unknown · AMD Ryzen 7 7840U · 16 GB RAM\nLocale: de_DE"));
    // Without a server version the text has five lines. With one, the API line slips in at index
    // 2, right after the server line, which makes six.
    EXPECT_EQ(info.systemInfoText(QStringLiteral("1.4.2")).split('\n').at(2), QStringLiteral("API: v1.4.2"));
    EXPECT_EQ(info.systemInfoText(QStringLiteral("1.4.2")).split('\n').size(), 6);

    const auto page = shownPage();
    EXPECT_EQ(page->copyButtonText(), QStringLiteral("Copy system info"));
    QTest::mouseClick(page->copyButton(), Qt::LeftButton);
    PanelsGallery::spin();
    const QString copied = QGuiApplication::clipboard()->text();
    // The expected text is built from the same machine's values, together with the version that
    // the fake server reported to this page.
    EXPECT_EQ(copied, AboutInfo::current().systemInfoText(FakeAppPeer::serverVersion));
    EXPECT_TRUE(page->isCopied());
    EXPECT_EQ(page->copyButtonText(), QStringLiteral("Copied!"));
    // A second copy 1 s later: the first one's 2 s still end the copied look.
    clock.advance(1s);
    QTest::mouseClick(page->copyButton(), Qt::LeftButton);
    // The first copy was at 0 s and the second at 1 s. This step leads to 1.999 s, still copied,
    // and the last millisecond to 2 s, where the look ends. Had the second copy started the time
    // again, it would last until 3 s.
    clock.advance(999ms);
    EXPECT_TRUE(page->isCopied());
    clock.advance(1ms);
    EXPECT_FALSE(page->isCopied());
    EXPECT_EQ(page->copyButtonText(), QStringLiteral("Copy system info"));
}

// The page is built anew under the keys (a copy, the copied look going, a
// check): they stay on the button that replaces theirs, the page scrolled
// where it was; Check now, off while its check runs, hands them to a
// neighbour in view.
TEST_F(AboutViewTest, ItsButtonsKeepTheKeysThroughARebuild)
{
    const auto page = shownPage();
    // Lower than the page is long, so that there is something to scroll; the ASSERT on the bar's
    // maximum confirms it.
    page->resize(640, 400);
    // QApplication::focusWidget() reports a widget only in the active window.
    QApplication::setActiveWindow(page.get());
    PanelsGallery::spin();
    // Names the class and object name of the focused widget, or "nothing", for the failure
    // messages.
    const auto keys = []() -> std::string {
        QWidget* focus = QApplication::focusWidget();
        return focus ? std::string(focus->metaObject()->className()) + " " + focus->objectName().toStdString()
                     : std::string("nothing");
    };
    QScrollBar* bar = page->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the page is longer than its view";
    page->copyButton()->setFocus(Qt::TabFocusReason);
    // Scrolls the button to 100 pixels below the top of the view, as far as the bar's range
    // allows.
    bar->setValue(page->copyButton()->mapTo(page->widget(), QPoint(0, 0)).y() - 100);
    PanelsGallery::spin();
    const int scrolled = bar->value();
    // It must not be 0, or a rebuild that jumps back to the top would go unnoticed.
    ASSERT_GT(scrolled, 0);
    QTest::keyClick(page->copyButton(), Qt::Key_Space);
    PanelsGallery::spin();
    ASSERT_TRUE(page->isCopied());
    // copyButton() is asked again after each rebuild, because the button that had the focus before
    // may have been replaced. A pointer kept from earlier could be dangling.
    EXPECT_EQ(QApplication::focusWidget(), page->copyButton()) << "the keys stay on Copied!, not on " << keys();
    EXPECT_EQ(bar->value(), scrolled) << "the page stays where it was";
    // Advancing by the full 2 s ends the copied look and causes the second rebuild.
    clock.advance(2s);
    PanelsGallery::spin();
    EXPECT_FALSE(page->isCopied());
    EXPECT_EQ(QApplication::focusWidget(), page->copyButton()) << "the keys stay on Copy, not on " << keys();
    EXPECT_EQ(bar->value(), scrolled) << "the page stays where it was";

    page->checkNowButton()->setFocus(Qt::TabFocusReason);
    PanelsGallery::spin();
    QTest::keyClick(page->checkNowButton(), Qt::Key_Space);
    PanelsGallery::spin();
    QWidget* focus = QApplication::focusWidget();
    // Which neighbour gets the focus is left open; it has to be a visible descendant of the page's
    // content. The ASSERT also guards the uses of focus below against null.
    ASSERT_TRUE(focus && page->widget()->isAncestorOf(focus) && focus->isVisible())
        << "the keys stay on the page, not on " << keys();
    EXPECT_TRUE(focus->isEnabled());
    // isVisible() stays true for a widget that is scrolled out of sight, so its rectangle is
    // mapped into the viewport and has to lie wholly inside.
    const QRect shown(focus->mapTo(page->viewport(), QPoint(0, 0)), focus->size());
    EXPECT_TRUE(page->viewport()->rect().contains(shown)) << "in view";
}

TEST_F(AboutViewTest, SystemValuesFromLinuxSources)
{
    // The first "model name" line wins; the "other" of the second processor is ignored. The value
    // is kept as it stands, with the tab and space around the colon removed.
    EXPECT_EQ(AboutInfo::chipFromCpuInfo("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) "
                                         "i7-1165G7 @ 2.80GHz\n\nprocessor\t: 1\nmodel name\t: other\n"),
        QStringLiteral("Intel(R) Core(TM) i7-1165G7 @ 2.80GHz"));
    EXPECT_EQ(AboutInfo::chipFromCpuInfo("processor : 0\nBogoMIPS : 48.00\n"), std::nullopt);
    // A model name of spaces alone counts as missing, just like a file without that line.
    EXPECT_EQ(AboutInfo::chipFromCpuInfo("model name :   \n"), std::nullopt);
    constexpr qint64 gib = 1024LL * 1024 * 1024;
    // Rounded to the nearest whole GiB. 8 GiB less 300 MiB is about 7.7 and gives 8, a third of a
    // GiB gives 0, and exactly one and a half goes up to 2.
    const std::pair<qint64, qint64> memory[]
        = {{8 * gib, 8}, {8 * gib - 300 * 1024 * 1024, 8}, {16 * gib - gib / 3, 16}, {gib / 3, 0}, {3 * gib / 2, 2}};
    for (const auto& [bytes, expected] : memory)
        EXPECT_EQ(AboutInfo::roundedGiB(bytes), expected) << bytes;
    // The real values differ from machine to machine, so only their form is checked.
    const AboutInfo info = AboutInfo::current();
    EXPECT_FALSE(info.chip.isEmpty());
    EXPECT_FALSE(info.hardwareModel.isEmpty());
    // toInt() gives 0 for text that is not a number, so this fails for such text as well.
    EXPECT_GT(info.memoryGiB.toInt(), 0);
    EXPECT_FALSE(info.host.contains(QStringLiteral("://")));
}

TEST_F(AboutViewTest, UpdateCheckAndRelativeTimes)
{
    auto page = shownPage();
    EXPECT_EQ(page->statusLineText(), QStringLiteral("Not checked yet"));
    // A click on a disabled button would do nothing, and the count below would then fail for a
    // misleading reason.
    ASSERT_TRUE(page->checkNowButton()->isEnabled());
    QTest::mouseClick(page->checkNowButton(), Qt::LeftButton);
    PanelsGallery::spin();
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(page->statusLineText(), QStringLiteral("Last checked: just now"));

    // A recorded check shows relative to now.
    UserDefaults::standard().setValue(Updater::lastCheckDateKey, clock.wallNow().addSecs(-3 * 3600));
    // A new page is built after the stored date was changed, and the assignment deletes the old
    // page only once the new one is complete.
    page = shownPage();
    EXPECT_EQ(page->statusLineText(), QStringLiteral("Last checked: 3 hours ago"));

    const QDateTime now = clock.wallNow();
    // Seconds before now, with the expected text. A time 30 s in the future still reads "just
    // now". Parts of a unit are dropped: 125 s are 2 minutes, and 86,399 s, one second short of a
    // day, are 23 hours. 362 days already read "last year".
    const std::pair<qint64, const char*> cases[] = {{-30, "just now"}, {0, "just now"}, {59, "just now"},
        {60, "1 minute ago"}, {125, "2 minutes ago"}, {3600, "1 hour ago"}, {86'399, "23 hours ago"},
        {2 * 86'400, "2 days ago"}, {45 * 86'400, "last month"}, {90 * 86'400, "3 months ago"},
        {362 * 86'400, "last year"}, {800 * 86'400, "2 years ago"}};
    for (const auto& [ago, text] : cases)
        EXPECT_EQ(relativeDateText(now.addSecs(-ago), now), QString::fromUtf8(text)) << ago;
}

// The main window's own update check is a check the program made: an open
// page shows its time at once.
TEST_F(AboutViewTest, TheMainWindowsUpdateCheckMovesTheLastCheckShown)
{
    auto page = shownPage();
    EXPECT_EQ(page->statusLineText(), QStringLiteral("Not checked yet"));
    // The banner is given the transport but neither the page nor the update service, so nothing in
    // this test connects it with the page directly.
    UpdateBannerState banner(transport.get());
    // Created after the page's version request has ended, so the signal awaited here belongs to
    // the banner's own check.
    QSignalSpy finished(transport->networkAccessManager(), &QNetworkAccessManager::finished);
    banner.checkForUpdate();
    ASSERT_TRUE(finished.wait(10'000));
    PanelsGallery::spin();
    EXPECT_EQ(page->statusLineText(), QStringLiteral("Last checked: just now"));
    // Exact equality works because the hand-moved clock has stood still since the check.
    EXPECT_EQ(Updater::lastUpdateCheckDate(), clock.wallNow());
}

// About where the settings window shows it, in every interface language: each
// text reads whole, and the sentence under "Check now" takes the lines it
// needs (German and Russian need three).
TEST_F(AboutViewTest, EveryTextReadsWholeInEveryLanguage)
{
    // The settings window lays its pages out 32 points in from each side.
    const int width = SettingsWindow::windowWidth - 2 * 32;
    for (const auto& language : LocalizationManager::supportedLocales()) {
        SCOPED_TRACE(language.id.toStdString());
        // Set before the page is built, so that its texts are made in this language from the
        // start.
        LocalizationManager::shared().setLocale(language.id);
        // The page in a window of the settings window's height, as it stands there.
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto page = shownPage();
        // The layout makes the window the page's parent, while the unique_ptr still owns it. The
        // page is declared after the window and so is destroyed first, which takes it out of the
        // window's children; in the other order it would be deleted twice.
        layout->addWidget(page.get());
        window.resize(width, SettingsWindow::windowHeight);
        window.show();
        PanelsGallery::spin();
        const QStringList cut = TextRoom::cutTexts(&window);
        EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
        const QString sentence = LocalizationManager::shared().t(QStringLiteral("about.updatesAutoInstalled"));
        // If the lookup gave back the key itself, the page could show the same key and the count
        // below would still match.
        EXPECT_NE(sentence, QStringLiteral("about.updatesAutoInstalled"));
        // The sentence may sit in either of two text classes, so both are searched. Each visible
        // match adds 1, and the total must be exactly 1, so a doubled sentence fails too.
        int shown = 0;
        for (const auto* text : page->findChildren<DSText*>())
            shown += text->isVisible() && text->text() == sentence;
        for (const auto* text : page->findChildren<ElidedText*>())
            shown += text->isVisible() && text->text() == sentence;
        EXPECT_EQ(shown, 1) << "the sentence is on the page";
    }
    for (const char* code : {"de", "ru"}) {
        LocalizationManager::shared().setLocale(QString::fromLatin1(code));
        // Only these two languages are rendered, at the width the settings window gives the page
        // but taller, so that more of it fits into the picture.
        PanelsGallery::render(QStringLiteral("about-") + QString::fromLatin1(code), [this, width] {
            auto* view = new AboutView(*updates, transport.get());
            view->resize(width, 1080);
            QSignalSpy finished(transport->networkAccessManager(), &QNetworkAccessManager::finished);
            view->show();
            EXPECT_TRUE(finished.wait(10'000));
            PanelsGallery::spin();
            return view;
        });
    }
    // The manager is shared by the whole process, and without this line it would stay on Russian,
    // the last language set.
    LocalizationManager::shared().setLocale(QStringLiteral("en"));
}

TEST_F(AboutViewTest, Gallery)
{
    // Each page's version request ends before the page goes, so nothing is
    // left waiting when the fixture ends.
    const auto page = [this] {
        auto* view = new AboutView(*updates, transport.get());
        view->resize(640, 1080);
        // Each page gets its own spy, so the wait is for that page's request and not for one that
        // ended earlier.
        QSignalSpy finished(transport->networkAccessManager(), &QNetworkAccessManager::finished);
        view->show();
        EXPECT_TRUE(finished.wait(10'000));
        PanelsGallery::spin();
        return view;
    };
    PanelsGallery::render(QStringLiteral("about-with-api"), page);
    // Replaces the good answer from SetUp, so the pages built from here on get no version and
    // leave out the API row.
    service.route("GET", FakeAppPeer::versionPath, FakeAnswer::text(503, "down"));
    PanelsGallery::render(QStringLiteral("about-without-api"), page);
}
