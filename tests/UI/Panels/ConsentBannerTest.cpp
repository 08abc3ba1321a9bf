/*
 * Tests when the consent bars appear, how long a dismissal hides them, where the sync key test
 * gets its answer, and how the bar's view behaves. The state object combines a key query, the
 * recorded consents and the stored dismissal times, and the tests call checkConsent() after
 * changing any of these. Time comes from a test clock, so the limit of a dismissal is checked to
 * the second. The sync key test runs against a real engine and key cache over an in-memory
 * keychain.
 */
#include "PanelsGallery.h"

#include "Async/Clock.h"
#include "Core/UserDefaults.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Keychain/InMemoryKeychain.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Sync/SyncKeychain.h"
#include "Services/Sync/SyncManager.h"
#include "UI/Panels/ConsentBannerState.h"
#include "UI/Panels/ConsentBannerView.h"
#include "UI/Panels/PanelWidgets.h"
#include "support/FakeSyncManager.h"

#include <QTest>

namespace {

// These keys hold the moment of dismissal in seconds since the epoch. They are spelled out here,
// so renaming a stored key, which would forget users' dismissals, fails the tests.
const QString syncKey = QStringLiteral("consent_banner_dismissed_at_sync");
const QString enhancedKey = QStringLiteral("consent_banner_dismissed_at_enhanced");

class ConsentBannerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock is installed and pinned before a test reads the time, so now() moves only when
        // a test moves it.
        Clock::setShared(&clock);
        clock.setWallNow(QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC));
        LocalizationManager::shared().setLocale(QStringLiteral("en"));
        clear();
    }
    void TearDown() override
    {
        clear();
        // The shared clock points at a member of this fixture, so it has to be given back before
        // the fixture is destroyed.
        Clock::setShared(nullptr);
    }
    // Also runs between the rows of the table test, so it has to cover each consent and dismissal
    // key that a row may leave behind.
    void clear()
    {
        for (const QString& key : {syncKey, enhancedKey, QStringLiteral("syncConsentVersion"),
                 QStringLiteral("syncConsentTimestamp"), QStringLiteral("enhancedConsentVersion"),
                 QStringLiteral("enhancedConsentTimestamp"), QStringLiteral("enhancedTranscriptionEnabled")})
            UserDefaults::standard().remove(key);
    }
    double now() const { return double(clock.wallNow().toSecsSinceEpoch()); }

    TestClock clock;
    UserSettings settings {UserDefaults::standard()};
    bool keyPresent = false;
    // Declared last, so it is destroyed before the settings and the flag it refers to. The query
    // reads keyPresent when called, which lets a test flip the flag and then check again.
    ConsentBannerState state {[this] { return keyPresent; }, &settings};
};

} // namespace

TEST_F(ConsentBannerTest, SyncBarFromKeyConsentAndDismissal)
{
    // dismissedAgo counts seconds back from now, so a negative value is a dismissal in the future.
    // paused and shown are separate because a dismissal hides the bar but does not end the pause.
    struct Case {
        const char* name;
        bool key;
        std::optional<QString> consentVersion; // none: no consent recorded
        std::optional<double> dismissedAgo; // none: never
        bool paused;
        bool shown;
    };
    const QString current = QStringLiteral("1.0");
    const QString old = QStringLiteral("0.9");
    // The bar comes back once a full 86,400 s have passed. With now at 1,800,000,000, a dismissal
    // stored as 1,799,913,601 still hides it and 1,799,913,600 no longer does. A time 600 s ahead
    // gives a negative age and hides it as well.
    const Case cases[] = {
        {"no key, no consent", false, std::nullopt, std::nullopt, false, false},
        {"no key, old consent", false, old, std::nullopt, false, false},
        {"key, valid consent", true, current, std::nullopt, false, false},
        {"key, no consent, never dismissed", true, std::nullopt, std::nullopt, true, true},
        {"key, old consent, never dismissed", true, old, std::nullopt, true, true},
        {"dismissed 86,399 s ago", true, old, 86'399, true, false},
        {"dismissed exactly 86,400 s ago", true, old, 86'400, true, true},
        {"dismissed in the future", true, old, -600, true, false},
        {"valid consent, recently dismissed", true, current, 10, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        keyPresent = c.key;
        // The time is recorded with either version, so in the "0.9" rows the outdated version
        // alone makes the consent invalid.
        if (c.consentVersion) {
            settings.setSyncConsentVersion(c.consentVersion);
            settings.setSyncConsentTimestamp(QStringLiteral("2026-12-01T10:00:00Z"));
        }
        if (c.dismissedAgo)
            UserDefaults::standard().setValue(syncKey, now() - *c.dismissedAgo);
        // One state object serves all rows, so this call must recompute both flags in full and
        // keep nothing from the row before.
        state.checkConsent();
        EXPECT_EQ(state.isSyncPaused(), c.paused);
        EXPECT_EQ(state.showSyncBanner(), c.shown);
        EXPECT_FALSE(state.showEnhancedBanner());
    }
    // A stored time of 0 or less is no dismissal.
    settings.setSyncConsentVersion(old);
    for (const double at : {0.0, -5.0}) {
        UserDefaults::standard().setValue(syncKey, at);
        state.checkConsent();
        EXPECT_TRUE(state.showSyncBanner()) << at;
    }
    // Key present but the consent lacks its time: not valid.
    settings.setSyncConsentVersion(current);
    settings.setSyncConsentTimestamp(std::nullopt);
    state.checkConsent();
    EXPECT_TRUE(state.isSyncPaused());
}

TEST_F(ConsentBannerTest, EnhancedBarAndDismissals)
{
    keyPresent = true;
    state.checkConsent();
    EXPECT_TRUE(state.showSyncBanner());
    EXPECT_FALSE(state.showEnhancedBanner()); // enhanced recognition off

    // No enhanced consent is recorded at this point, so switching the feature on is enough to
    // pause it and show its bar.
    settings.setEnhancedTranscriptionEnabled(true);
    state.checkConsent();
    EXPECT_TRUE(state.isEnhancedPaused());
    EXPECT_TRUE(state.showEnhancedBanner());

    // Dismissing one leaves the other; the paused flags stay.
    state.dismissSync();
    // The bar goes at once, without another checkConsent(); the dismissal time is stored in the
    // same call.
    EXPECT_FALSE(state.showSyncBanner());
    EXPECT_TRUE(state.isSyncPaused());
    EXPECT_TRUE(state.showEnhancedBanner());
    EXPECT_DOUBLE_EQ(UserDefaults::standard().doubleValue(syncKey), now());
    EXPECT_FALSE(UserDefaults::standard().contains(enhancedKey));

    // Moves the clock to one second short of the limit, then by that second: 86,399 + 1 = 86,400,
    // where the bar returns.
    clock.setWallNow(clock.wallNow().addSecs(86'399));
    state.checkConsent();
    EXPECT_FALSE(state.showSyncBanner());
    clock.setWallNow(clock.wallNow().addSecs(1));
    state.checkConsent();
    EXPECT_TRUE(state.showSyncBanner());

    settings.setEnhancedConsentVersion(QStringLiteral("1.0"));
    settings.setEnhancedConsentTimestamp(QStringLiteral("2026-12-01T10:00:00Z"));
    state.checkConsent();
    EXPECT_FALSE(state.isEnhancedPaused());
    EXPECT_FALSE(state.showEnhancedBanner());
}

TEST_F(ConsentBannerTest, SyncKeyComesFromTheEngineKeychainCacheOfTheCurrentAccount)
{
    auto keychain = std::make_shared<InMemoryKeychain>();
    QString account = QStringLiteral("me");
    // Captures the account by reference, so assigning to it later switches the namespace the cache
    // works in.
    const auto currentNamespace = [&account] { return SyncManager::namespaceFor(QStringLiteral("env"), account); };
    keychain->items.insert(
        SyncKeychain::itemName(currentNamespace(), SyncKeychain::symmetricKeyName), QByteArray(32, '\x07'));
    auto cache = std::make_shared<SyncKeychain>(keychain, currentNamespace);
    SyncManager::Environment env;
    // The test keeps its own pointer to the cache, so it can load, change and flush what the
    // engine uses after the environment has been moved away.
    env.keychain = cache;
    SyncManager engine(std::move(env));
    // Made before an engine is installed and used throughout, so the query must look up the shared
    // engine on each call instead of remembering one.
    const ConsentBannerState::SyncKeyQuery query = ConsentBannerState::syncEngineKeyQuery();

    EXPECT_FALSE(query()); // no engine installed
    FakeSyncManager other;
    SyncManagerProtocol::setShared(&other);
    EXPECT_FALSE(query()); // an engine without a keychain
    SyncManagerProtocol::setShared(&engine);
    // Before the cache is loaded the query answers from it, without waiting.
    const int operations = keychain->operationCount;
    // The key is already in the keychain, yet the answer is no until load() has run; the unchanged
    // operation count shows that asking did not start a read.
    EXPECT_FALSE(query());
    EXPECT_EQ(keychain->operationCount, operations);

    QCoro::waitFor(cache->load());
    const int loaded = keychain->operationCount;
    EXPECT_TRUE(query());
    EXPECT_EQ(keychain->operationCount, loaded); // no keychain call of its own
    // The state uses it as its key test.
    ConsentBannerState engineState(query, &settings);
    engineState.checkConsent();
    EXPECT_TRUE(engineState.showSyncBanner());

    // The loaded key belongs to "me". Under another account the query must not offer it, and on
    // switching back it answers yes again without a new load.
    account = QStringLiteral("someone-else");
    EXPECT_FALSE(query());
    account = QStringLiteral("me");
    cache->setSymmetricKey(std::nullopt);
    EXPECT_FALSE(query()); // the cache answers before the keychain has the change
    // Lets the pending removal reach the keychain before the test ends.
    QCoro::waitFor(cache->flush());
    // The engine is a local object, so it must be uninstalled before it goes out of scope, or the
    // shared pointer would dangle.
    SyncManagerProtocol::setShared(nullptr);
}

TEST_F(ConsentBannerTest, ViewRunsItsActionsAndKeepsTheFeatureOnOneLine)
{
    int settingsOpened = 0, dismissed = 0;
    ConsentBannerView view(
        QStringLiteral("Cross-device sync of every recording, note and summary across all devices"),
        [&] { ++settingsOpened; }, [&] { ++dismissed; });
    // At this width the long feature text cannot fit on one line, which forces the shortening
    // checked at the end.
    view.resize(560, view.sizeHint().height());
    view.show();
    PanelsGallery::spin();
    QTest::mouseClick(view.settingsButton(), Qt::LeftButton);
    QTest::mouseClick(view.closeButton(), Qt::LeftButton);
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_EQ(dismissed, 1);
    // An assertion, not an expectation, because first() on an empty list would be undefined.
    ASSERT_EQ(view.featureLabel()->shownLines().size(), 1);
    EXPECT_TRUE(view.featureLabel()->shownLines().first().endsWith(QStringLiteral("…")));
}

TEST_F(ConsentBannerTest, Gallery)
{
    for (const char* key : {"consent.featureSync", "consent.featureEnhanced"}) {
        const QString feature = LocalizationManager::shared().t(QString::fromLatin1(key));
        // Takes the part after the dot for the picture's name: "consent.featureSync" gives
        // "consent-banner-featureSync". The callbacks are empty because the bar is only drawn
        // here.
        PanelsGallery::render(QStringLiteral("consent-banner-") + QString::fromLatin1(key).section('.', 1), [feature] {
            auto* view = new ConsentBannerView(feature, {}, {});
            view->resize(640, view->sizeHint().height());
            return view;
        });
    }
}
