/*
 * Drives the real update and consent banner states against a fake service and checks which bars
 * the banner host shows, in what order, and what their buttons do. The first fixture tests the
 * host as a bare widget, while the second opens it inside the main window and saves pictures. In
 * both, the states are built in SetUp and the host borrows them. Showing the host starts the
 * checks, so a test sets its inputs first, shows, waits for the network answer and only then reads
 * the bars.
 */
#include "PanelsGallery.h"
#include "Services/ClientTestFixture.h"

#include "Core/UserDefaults.h"
#include "Localization/LocalizationManager.h"
#include "Services/Network/TlsTrust.h"
#include "Services/Settings/UserSettings.h"
#include "UI/MainWindow/MainWindowTestSupport.h"
#include "UI/Panels/ConsentBannerState.h"
#include "UI/Panels/ConsentBannerView.h"
#include "UI/Panels/MainWindowBanners.h"
#include "UI/Panels/PanelWidgets.h"
#include "UI/Panels/UpdateBannerState.h"
#include "UI/Panels/UpdateBannerView.h"
#include "support/FakeAppPeer.h"
#include "support/FakeDesktopOpener.h"

#include <QLabel>
#include <QNetworkAccessManager>
#include <QTest>
#include <QVBoxLayout>

namespace {

class MainWindowBannersTest : public ClientTestFixture {
protected:
    void SetUp() override
    {
        ClientTestFixture::SetUp();
        FakeAppPeer::install(service);
        LocalizationManager::shared().setLocale(QStringLiteral("en"));
        clock.setWallNow(QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC));
        // Defaults are shared by the whole process, so a dismissal left by an earlier test would
        // keep a bar hidden here. They are cleared before the states are built.
        clearDefaults();
        transport = std::make_unique<HttpTransport>(QUrl(apiBase()));
        update = std::make_unique<UpdateBannerState>(transport.get());
        // The lambda reads keyPresent at each call, so a test can still change it after SetUp.
        consent = std::make_unique<ConsentBannerState>([this] { return keyPresent; }, &settings);
        // With animations off, a slot has its final height once events are processed, which the
        // height test in shownBars() relies on. The switch is global, so TearDown turns it back
        // on.
        DSAnimatedValue::setAnimationsEnabled(false);
    }
    void TearDown() override
    {
        DSAnimatedValue::setAnimationsEnabled(true);
        // Users go before what they use: the host refers to both states, and the update state
        // holds a raw pointer to the transport.
        banners.reset();
        consent.reset();
        update.reset();
        transport.reset();
        clearDefaults();
        ClientTestFixture::TearDown();
    }
    static void clearDefaults()
    {
        // Covers dismissals, recorded consents and the enhanced setting. A test that comes to
        // depend on another stored key needs it added here.
        for (const QString& key : {UpdateBannerState::dismissKey, UpdateBannerState::dismissedVersionKey,
                 QStringLiteral("consent_banner_dismissed_at_sync"),
                 QStringLiteral("consent_banner_dismissed_at_enhanced"), QStringLiteral("syncConsentVersion"),
                 QStringLiteral("syncConsentTimestamp"), QStringLiteral("enhancedConsentVersion"),
                 QStringLiteral("enhancedConsentTimestamp"), QStringLiteral("enhancedTranscriptionEnabled")})
            UserDefaults::standard().remove(key);
    }

    // The fixture keeps ownership, so the returned pointer dies with the next make() or
    // banners.reset(). The two actions are matched by position: sync settings first, enhanced
    // second.
    MainWindowBanners* make()
    {
        banners = std::make_unique<MainWindowBanners>(*update, *consent,
            MainWindowBanners::Actions {[this] { ++syncSettingsOpened; }, [this] { ++enhancedSettingsOpened; }});
        banners->resize(720, 200);
        return banners.get();
    }
    // Shows the bars and waits for the update check's answer.
    void showAndAwaitCheck()
    {
        // The spy has to exist before show(), because showing sends the request and a signal
        // emitted earlier would not be counted.
        QSignalSpy finished(transport->networkAccessManager(), &QNetworkAccessManager::finished);
        banners->show();
        ASSERT_TRUE(finished.wait(10'000));
        PanelsGallery::spin();
    }
    // Lists the visible bars in the fixed order update, sync, enhanced, so tests can compare whole
    // lists. A slot can be visible while still at zero height, hence both conditions. The name
    // keeps everything after the first dot: "a.b" gives "b".
    QList<QString> shownBars() const
    {
        QList<QString> names;
        for (BannerSlot* slot : {banners->updateSlot(), banners->syncSlot(), banners->enhancedSlot()}) {
            if (slot->isVisible() && slot->height() > 0)
                names.append(slot->objectName().section('.', 1));
        }
        return names;
    }

    std::unique_ptr<HttpTransport> transport;
    std::unique_ptr<UpdateBannerState> update;
    // Declared before consent, which keeps its address, so it is destroyed after it.
    UserSettings settings {UserDefaults::standard()};
    bool keyPresent = false;
    std::unique_ptr<ConsentBannerState> consent;
    std::unique_ptr<MainWindowBanners> banners;
    int syncSettingsOpened = 0;
    int enhancedSettingsOpened = 0;
};

} // namespace

TEST_F(MainWindowBannersTest, ShowingChecksUpdatesAndConsentsAndEachBarFollowsItsState)
{
    keyPresent = true; // sync set up here, no consent: paused
    settings.setEnhancedTranscriptionEnabled(true);
    make();
    // Nothing is asked before the window shows.
    PanelsGallery::spin();
    EXPECT_EQ(service.requestCount("GET", FakeAppPeer::checkUpdatePath), 0);
    // The key is already present, yet the state stays off: consent is evaluated on showing, not on
    // construction.
    EXPECT_FALSE(consent->showSyncBanner());

    showAndAwaitCheck();
    EXPECT_EQ(service.requestCount("GET", FakeAppPeer::checkUpdatePath), 1);
    EXPECT_EQ(shownBars(),
        (QList<QString> {QStringLiteral("updateBanner"), QStringLiteral("syncConsentBanner"),
            QStringLiteral("enhancedConsentBanner")}));
    EXPECT_EQ(banners->updateBanner()->titleText(), QStringLiteral("Murmelo ") + FakeAppPeer::latestVersion);
    EXPECT_EQ(banners->syncBanner()->featureText(),
        QStringLiteral("· ") + LocalizationManager::shared().t(QStringLiteral("consent.featureSync")));
    EXPECT_EQ(banners->enhancedBanner()->featureText(),
        QStringLiteral("· ") + LocalizationManager::shared().t(QStringLiteral("consent.featureEnhanced")));
    // Stacked top to bottom: update, sync, enhanced.
    EXPECT_LT(banners->updateSlot()->y(), banners->syncSlot()->y());
    EXPECT_LT(banners->syncSlot()->y(), banners->enhancedSlot()->y());

    // The settings buttons go where each bar says.
    QTest::mouseClick(banners->syncBanner()->settingsButton(), Qt::LeftButton);
    QTest::mouseClick(banners->enhancedBanner()->settingsButton(), Qt::LeftButton);
    EXPECT_EQ(syncSettingsOpened, 1);
    EXPECT_EQ(enhancedSettingsOpened, 1);

    // Closing a bar dismisses it through its state; the others stay.
    QTest::mouseClick(banners->syncBanner()->closeButton(), Qt::LeftButton);
    PanelsGallery::spin();
    // SetUp removed this key, so a positive value comes from the click.
    EXPECT_GT(UserDefaults::standard().doubleValue(QStringLiteral("consent_banner_dismissed_at_sync")), 0);
    EXPECT_EQ(shownBars(), (QList<QString> {QStringLiteral("updateBanner"), QStringLiteral("enhancedConsentBanner")}));
    QTest::mouseClick(banners->updateBanner()->closeButton(), Qt::LeftButton);
    PanelsGallery::spin();
    // The update dismissal is stored as the version that was refused, unlike the sync dismissal,
    // which stores a number.
    EXPECT_EQ(UserDefaults::standard().string(UpdateBannerState::dismissedVersionKey), FakeAppPeer::latestVersion);
    EXPECT_EQ(shownBars(), (QList<QString> {QStringLiteral("enhancedConsentBanner")}));

    // Shown again (the window reopened): both checks run again.
    settings.setEnhancedTranscriptionEnabled(false);
    // show() does nothing on a widget that is already visible, so it must be hidden first to be
    // shown anew.
    banners->hide();
    showAndAwaitCheck();
    EXPECT_EQ(service.requestCount("GET", FakeAppPeer::checkUpdatePath), 2);
    // Each bar is absent for its own reason: the update offers the version already dismissed, sync
    // was dismissed, and the enhanced setting is now off.
    EXPECT_TRUE(shownBars().isEmpty());
    // With no bars the host asks for no height, so it leaves no gap in a layout.
    EXPECT_EQ(banners->sizeHint().height(), 0);
}

TEST_F(MainWindowBannersTest, UpdateButtonOpensTheDownloadPageAndBarsEnterWithTheirState)
{
    make();
    showAndAwaitCheck();
    {
        FakeDesktopOpener opener(FakeDesktopOpener::Behaviour::opens);
        QTest::mouseClick(banners->updateBanner()->updateButton(), Qt::LeftButton);
        // The opener may run after the click returns, so the test waits for the run instead of
        // reading the address at once.
        ASSERT_TRUE(QTest::qWaitFor([&] { return opener.runs() == 1; }, 10'000));
        EXPECT_TRUE(opener.addresses().first().toString().endsWith(QStringLiteral("/download/linux")));
    }

    // A host built while a bar's state is on shows the bar from the start,
    // with the state's content.
    auto again = std::make_unique<MainWindowBanners>(*update, *consent, MainWindowBanners::Actions {});
    // This host is never shown, so isVisible() would be false; isShowing() and a progress of 1
    // tell that the bar is fully in without an entry animation.
    EXPECT_TRUE(again->updateSlot()->isShowing());
    EXPECT_EQ(again->updateSlot()->progress(), 1);
    EXPECT_EQ(again->updateBanner()->titleText(), QStringLiteral("Murmelo ") + FakeAppPeer::latestVersion);
    EXPECT_FALSE(again->syncSlot()->isShowing());
}

TEST_F(MainWindowBannersTest, BarsMoveInAndOutWithAnimationsOn)
{
    DSAnimatedValue::setAnimationsEnabled(true);
    keyPresent = true;
    make();
    QSignalSpy finished(transport->networkAccessManager(), &QNetworkAccessManager::finished);
    banners->show();
    PanelsGallery::spin();
    BannerSlot* slot = banners->syncSlot();
    // The sync bar needs no network answer, so it is already entering after a few event passes.
    EXPECT_TRUE(slot->isShowing());
    // Entering: the slot grows from nothing to the bar's height; the bar hangs from its bottom edge.
    ASSERT_TRUE(QTest::qWaitFor([slot] { return slot->progress() >= 1; }, 5'000));
    PanelsGallery::spin();
    EXPECT_EQ(slot->height(), banners->syncBanner()->sizeHint().height());
    // A bar aligned to the slot's bottom edge sits at slot height minus bar height, which is 0
    // once both are equal.
    EXPECT_EQ(banners->syncBanner()->y(), 0);
    consent->dismissSync();
    // isShowing() follows the state at once, while isVisible() stays true until the exit animation
    // ends.
    EXPECT_FALSE(slot->isShowing());
    EXPECT_TRUE(slot->isVisible()); // still on its way out
    ASSERT_TRUE(QTest::qWaitFor([slot] { return !slot->isVisible(); }, 5'000));
    EXPECT_EQ(slot->progress(), 0);
    // The update check ends before the fixture goes.
    if (finished.isEmpty()) {
        // wait() returns only for a new signal, so it is called only if the answer has not arrived
        // yet; otherwise it would run into the timeout.
        ASSERT_TRUE(finished.wait(10'000));
    }
    PanelsGallery::spin();
}

TEST_F(MainWindowBannersTest, Gallery)
{
    keyPresent = true;
    settings.setEnhancedTranscriptionEnabled(true);
    make();
    // render() spins only briefly and does not wait for the network, so the update state must
    // already hold its answer before the pictures are taken.
    showAndAwaitCheck();
    banners.reset();
    // The top of the main window with all three bars. Each showing checks
    // again; those answers end before the fixture goes.
    QSignalSpy finished(transport->networkAccessManager(), &QNetworkAccessManager::finished);
    // The builder runs twice, once light and once dark, and render() deletes each page after
    // saving it.
    PanelsGallery::render(QStringLiteral("main-window-banners"), [this]() -> QWidget* {
        auto* page = new QWidget;
        auto* column = new QVBoxLayout(page);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        column->addWidget(new MainWindowBanners(*update, *consent, {}));
        auto* rest = new CanvasPage;
        rest->setMinimumHeight(60);
        column->addWidget(rest, 1);
        page->resize(820, 180);
        return page;
    });
    // Two pages were shown, so two answers are due. Counting the spy's entries includes those that
    // arrived during rendering.
    while (finished.size() < 2) {
        ASSERT_TRUE(finished.wait(10'000));
    }
    PanelsGallery::spin();
}

// The running window's arrangement: the bars above the sidebar and the
// history, each bar on its own, light and dark.
class MainWindowBannersInWindowTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        // The service must run before its certificate file and base address are used below.
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        // Exactly one certificate must be installed, so that the transport's TLS connections to
        // the fake service can be verified.
        ASSERT_EQ(installTrustedCertificatesFromFile(service.caFilePath()), 1);
        FakeAppPeer::install(service);
        LocalizationManager::shared().setLocale(QStringLiteral("en"));
        transport = std::make_unique<HttpTransport>(QUrl(service.baseUrl() + QStringLiteral("/api/v1")));
        update = std::make_unique<UpdateBannerState>(transport.get());
        consent = std::make_unique<ConsentBannerState>([this] { return keyPresent; }, &settings);
    }
    void TearDown() override
    {
        // The window owns the banner host, which refers to both states, so it has to go first.
        window.reset();
        consent.reset();
        update.reset();
        transport.reset();
        MainWindowFixture::TearDown();
    }

    QList<QString> shownBars() const
    {
        QList<QString> names;
        // The window builds the host through a factory, so it is looked up by object name; a
        // window must be open.
        auto* banners = find<MainWindowBanners>(QStringLiteral("mainWindow.banners"));
        for (BannerSlot* slot : {banners->updateSlot(), banners->syncSlot(), banners->enhancedSlot()}) {
            if (slot->isVisible() && slot->height() > 0)
                names.append(slot->objectName().section('.', 1));
        }
        return names;
    }

    FakeService service;
    std::unique_ptr<HttpTransport> transport;
    std::unique_ptr<UpdateBannerState> update;
    UserSettings settings {UserDefaults::standard()};
    bool keyPresent = false;
    std::unique_ptr<ConsentBannerState> consent;
};

TEST_F(MainWindowBannersInWindowTest, EachBarInTheWindowLightAndDark)
{
    add(QStringLiteral("A note about the quarterly planning meeting"), now().addSecs(-3600));
    context().save();
    const struct {
        const char* name;
        bool updateAvailable;
        bool syncPaused;
        bool enhancedPaused;
        QList<QString> shown;
    } cases[] = {
        {"update-banner", true, false, false, {QStringLiteral("updateBanner")}},
        {"sync-consent-banner", false, true, false, {QStringLiteral("syncConsentBanner")}},
        {"enhanced-consent-banner", false, false, true, {QStringLiteral("enhancedConsentBanner")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous window goes before the inputs change, so its bars cannot react to the next
        // case.
        window.reset();
        // The first case uses the peer's default answer, which offers an update. The route set
        // here stays in place for the following cases, so the case with an update must come first.
        if (!c.updateAvailable)
            service.route("GET", FakeAppPeer::checkUpdatePath,
                FakeAnswer::json(200,
                    QJsonObject {{QStringLiteral("update_available"), false},
                        {QStringLiteral("current_version"), QStringLiteral("1.0.0")},
                        {QStringLiteral("latest_version"), QStringLiteral("1.0.0")},
                        {QStringLiteral("message"), QStringLiteral("m")},
                        {QStringLiteral("urgency"), QStringLiteral("none")}}));
        keyPresent = c.syncPaused;
        settings.setEnhancedTranscriptionEnabled(c.enhancedPaused);
        MainWindowView::Factories factories;
        // Called while the window is being built. The window's parent widget takes ownership, and
        // the empty actions leave the settings buttons without a target.
        factories.banners = [this](std::function<void(SettingsDestination)>, QWidget* parent) -> QWidget* {
            return new MainWindowBanners(*update, *consent, {}, parent);
        };
        QSignalSpy finished(transport->networkAccessManager(), &QNetworkAccessManager::finished);
        open(std::move(factories));
        // The answer may already have arrived while the window was opening.
        if (finished.isEmpty()) {
            ASSERT_TRUE(finished.wait(10'000));
        }
        settle();
        EXPECT_EQ(shownBars(), c.shown);
        for (const bool dark : {false, true}) {
            Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
            settle();
            // The three-argument arg() fills all places in one pass, so a percent sign in the
            // folder name is not taken for a placeholder. The first case gives
            // "panels-main-window-update-banner-light.png", then the dark one.
            const QString path = QStringLiteral("%1/panels-main-window-%2-%3.png")
                                     .arg(galleryFolder(), QString::fromLatin1(c.name),
                                         dark ? QStringLiteral("dark") : QStringLiteral("light"));
            EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
        }
        // The appearance override is global, so it is dropped before the next case opens its
        // window.
        Appearance::shared().setApplicationAppearance(std::nullopt);
    }
    // The last case turned this stored setting on; it is turned off so that it does not outlast
    // the test.
    settings.setEnhancedTranscriptionEnabled(false);
}
