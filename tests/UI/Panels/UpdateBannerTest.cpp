/*
 * Drives the update check from the HTTP request to the banner and the result dialog, with a fake
 * peer, a fake clock and a fake desktop opener in place of the real ones. A test routes an answer,
 * starts a check on the state, waits until the network reply has ended and then reads what the
 * state shows. The dismissal tests go through the shared user defaults and the fake wall clock, so
 * both are reset before each test. The later tests feed the same request into an Updater, build
 * the dialog from its result, and render the widgets for the gallery.
 */
#include "PanelsGallery.h"
#include "Services/ClientTestFixture.h"

#include "Core/BuildInfo.h"
#include "Core/UserDefaults.h"
#include "Localization/LocalizationManager.h"
#include "Services/Update/UpdateCheck.h"
#include "UI/Panels/PanelWidgets.h"
#include "UI/Panels/UpdateBannerState.h"
#include "UI/Panels/UpdateBannerView.h"
#include "UI/Panels/UpdateResultDialog.h"
#include "support/FakeAppPeer.h"
#include "support/FakeDesktopOpener.h"

#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// A complete, well-formed answer that tests then damage one field at a time. The version and the
// two notes are there even when available is false, so a test can tell whether content from a "no
// update" answer was taken over. The download_url names another host than the download page that
// the dialog test expects.
QJsonObject answer(const QString& latest, bool available = true)
{
    return QJsonObject {
        {QStringLiteral("update_available"), available},
        {QStringLiteral("current_version"), QStringLiteral("1.0.0")},
        {QStringLiteral("latest_version"), latest},
        {QStringLiteral("download_url"), QStringLiteral("https://elsewhere.example/file")},
        {QStringLiteral("release_notes"), QJsonArray {QStringLiteral("Faster start"), QStringLiteral("More fixes")}},
        {QStringLiteral("message"), QStringLiteral("m")},
        {QStringLiteral("urgency"), QStringLiteral("normal")},
    };
}

// Takes the object by value, so the caller's base answer stays intact for the next case.
QJsonObject without(QJsonObject object, const QString& key)
{
    object.remove(key);
    return object;
}

// Replaces the value when the key exists. A default QJsonValue is null, so passing one keeps the
// key with a null value, which is a different input from removing it.
QJsonObject with(QJsonObject object, const QString& key, const QJsonValue& value)
{
    object.insert(key, value);
    return object;
}

class UpdateBannerTest : public ClientTestFixture {
protected:
    void SetUp() override
    {
        ClientTestFixture::SetUp();
        FakeAppPeer::install(service);
        // The standard defaults are shared between tests: a dismissal left by an earlier one would
        // hide the banner here.
        UserDefaults::standard().remove(UpdateBannerState::dismissKey);
        UserDefaults::standard().remove(UpdateBannerState::dismissedVersionKey);
        // A fixed time in whole seconds, so that stored times can be compared exactly with
        // nowSeconds().
        clock.setWallNow(QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC));
        transport = std::make_unique<HttpTransport>(QUrl(apiBase()));
        state = std::make_unique<UpdateBannerState>(transport.get());
    }
    void TearDown() override
    {
        // The state was given a raw pointer to the transport, so it goes first.
        state.reset();
        transport.reset();
        ClientTestFixture::TearDown();
    }

    // Runs checks until count answers (or failures) have come back.
    void awaitReplies(int count)
    {
        // Counts replies that end from here on, so call this right after starting the check,
        // before the event loop runs; an earlier reply would be missed and the wait would time
        // out. A failed assertion leaves just this helper, not the calling test.
        QSignalSpy finished(transport->networkAccessManager(), &QNetworkAccessManager::finished);
        while (finished.size() < count)
            ASSERT_TRUE(finished.wait(10'000));
        // The signal tells that the reply has ended, not that the state has handled it, so pending
        // events run before the caller looks.
        PanelsGallery::spin();
    }
    void checkWith(const FakeAnswer& reply)
    {
        service.route("GET", FakeAppPeer::checkUpdatePath, reply);
        state->checkForUpdate();
        awaitReplies(1);
    }
    // Seconds since the epoch as a double, the form in which the dismissal time is stored.
    double nowSeconds() const { return double(clock.wallNow().toSecsSinceEpoch()); }

    std::unique_ptr<HttpTransport> transport;
    std::unique_ptr<UpdateBannerState> state;
};

} // namespace

TEST_F(UpdateBannerTest, RequestCarriesTheExactQueryAndNoCredentials)
{
    state->checkForUpdate();
    awaitReplies(1);
    const QList<FakeRequest> sent = service.requests("GET", FakeAppPeer::checkUpdatePath);
    ASSERT_EQ(sent.size(), 1);
    // queryItem is compared with the plain values, while the raw query below also fixes the
    // percent-encoding, the order of the two items and that nothing else is sent.
    EXPECT_EQ(sent[0].queryItem(QStringLiteral("client_version")), murmeloVersion());
    EXPECT_EQ(sent[0].queryItem(QStringLiteral("platform")), QStringLiteral("linux"));
    EXPECT_EQ(sent[0].query,
        QStringLiteral("client_version=") + QUrl::toPercentEncoding(murmeloVersion())
            + QStringLiteral("&platform=linux"));
    EXPECT_TRUE(sent[0].header("Authorization").isEmpty());
    // TimeoutLeavesTheStateAlone splits these 15 seconds into 14 and 1.
    EXPECT_EQ(UpdateCheck::makeRequest().timeout, 15s);
    // The peer's own answer: a newer version with two notes.
    EXPECT_TRUE(state->shouldShow());
    EXPECT_EQ(state->latestVersion(), FakeAppPeer::latestVersion);
    EXPECT_EQ(state->releaseNotes().size(), 2);
}

TEST_F(UpdateBannerTest, AnswersOfThePeer)
{
    // A shown banner with known content, then each answer on top of it.
    struct Case {
        // The last three fields are what the state must hold after the reply, not what the reply
        // contains.
        const char* name;
        FakeAnswer reply;
        bool shows;
        QString version;
        int notes;
    };
    const QJsonObject base = answer(QStringLiteral("2.1.0"));
    // The cases build on each other and must keep their order. The first three are accepted and
    // end at 2.2.0 without notes. The broken ones then offer 3.0.0, so a wrongly accepted answer
    // would show up as a changed version. The 500 also says "no update" in its body, which would
    // hide the banner if it were read. The last case is valid and hides the banner, yet 2.2.0
    // stays.
    const Case cases[] = {
        {"200 full", FakeAnswer::json(200, base), true, QStringLiteral("2.1.0"), 2},
        {"notes null, no download_url",
            FakeAnswer::json(200,
                without(with(base, QStringLiteral("release_notes"), QJsonValue()), QStringLiteral("download_url"))),
            true, QStringLiteral("2.1.0"), 0},
        {"notes absent",
            FakeAnswer::json(200, without(answer(QStringLiteral("2.2.0")), QStringLiteral("release_notes"))), true,
            QStringLiteral("2.2.0"), 0},
        {"message missing", FakeAnswer::json(200, without(answer(QStringLiteral("3.0.0")), QStringLiteral("message"))),
            true, QStringLiteral("2.2.0"), 0},
        {"urgency null",
            FakeAnswer::json(200, with(answer(QStringLiteral("3.0.0")), QStringLiteral("urgency"), QJsonValue())), true,
            QStringLiteral("2.2.0"), 0},
        {"a note that is not text",
            FakeAnswer::json(
                200, with(answer(QStringLiteral("3.0.0")), QStringLiteral("release_notes"), QJsonArray {1})),
            true, QStringLiteral("2.2.0"), 0},
        {"204", FakeAnswer::text(204, ""), true, QStringLiteral("2.2.0"), 0},
        {"500 with a body", FakeAnswer::json(500, answer(QStringLiteral("3.0.0"), false)), true,
            QStringLiteral("2.2.0"), 0},
        {"no update hides, content stays", FakeAnswer::json(200, answer(QStringLiteral("3.0.0"), false)), false,
            QStringLiteral("2.2.0"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        checkWith(c.reply);
        EXPECT_EQ(state->shouldShow(), c.shows);
        EXPECT_EQ(state->latestVersion(), c.version);
        EXPECT_EQ(state->releaseNotes().size(), c.notes);
    }
}

TEST_F(UpdateBannerTest, TimeoutLeavesTheStateAlone)
{
    // Starts from a visible banner, since a hidden one could not show that the timeout changed
    // nothing. The late answer says "no update", so taking it would hide the banner.
    checkWith(FakeAnswer::json(200, answer(QStringLiteral("2.1.0"))));
    ASSERT_TRUE(state->shouldShow());
    service.route(
        "GET", FakeAppPeer::checkUpdatePath, FakeAnswer::json(200, answer(QStringLiteral("2.1.0"), false)).after(60s));
    QSignalSpy arrived(&service, &FakeService::requestReceived);
    state->checkForUpdate();
    // The request has to be under way before the clock moves, or its timeout would not be measured
    // from the start.
    ASSERT_TRUE(arrived.wait(10'000));
    clock.advance(14s);
    PanelsGallery::spin();
    // One request from each of the two checks; none was repeated within the 14 seconds.
    EXPECT_EQ(service.requestCount("GET", FakeAppPeer::checkUpdatePath), 2);
    QSignalSpy finished(transport->networkAccessManager(), &QNetworkAccessManager::finished);
    clock.advance(1s);
    // Advancing the clock can end the request at once. wait() looks for a further signal, so
    // calling it after that would run into its own limit.
    if (finished.isEmpty()) {
        ASSERT_TRUE(finished.wait(10'000));
    }
    PanelsGallery::spin();
    EXPECT_TRUE(state->shouldShow());
    EXPECT_EQ(state->latestVersion(), QStringLiteral("2.1.0"));
}

TEST_F(UpdateBannerTest, DismissalRule)
{
    struct Case {
        const char* name;
        // Seconds before now; a negative value puts the dismissal in the future.
        std::optional<double> dismissedAgo; // none: key absent
        std::optional<QString> dismissedVersion;
        bool shows;
    };
    // Hiding needs a stored time and the same version. The limit is inclusive: at 86,400 seconds
    // the banner is still hidden, at 86,401 it shows. With -3,600 the stored time is an hour
    // ahead, the age is negative and the banner stays hidden.
    const Case cases[] = {
        {"never dismissed", std::nullopt, std::nullopt, true},
        {"same version 4 h ago", 14'400, QStringLiteral("2.1.0"), false},
        {"same version 86,399 s ago", 86'399, QStringLiteral("2.1.0"), false},
        {"same version exactly 86,400 s ago", 86'400, QStringLiteral("2.1.0"), false},
        {"same version 86,401 s ago", 86'401, QStringLiteral("2.1.0"), true},
        {"same version, dismissed in the future", -3'600, QStringLiteral("2.1.0"), false},
        {"another version just now", 0, QStringLiteral("2.0.0"), true},
        {"same version, time absent", std::nullopt, QStringLiteral("2.1.0"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserDefaults& defaults = UserDefaults::standard();
        // Absent has to mean absent: without removing both keys a case would inherit the values of
        // the one before.
        defaults.remove(UpdateBannerState::dismissKey);
        defaults.remove(UpdateBannerState::dismissedVersionKey);
        if (c.dismissedAgo)
            defaults.setValue(UpdateBannerState::dismissKey, nowSeconds() - *c.dismissedAgo);
        if (c.dismissedVersion)
            defaults.setValue(UpdateBannerState::dismissedVersionKey, *c.dismissedVersion);
        // The rule is static and reads the stored values directly, so no check has to run.
        EXPECT_EQ(UpdateBannerState::passesShowRule(QStringLiteral("2.1.0")), c.shows);
    }
    // A time of 0 counts as no dismissal.
    UserDefaults::standard().setValue(UpdateBannerState::dismissKey, 0.0);
    // The last case left 2.1.0 as the dismissed version, so the version matches and the time
    // decides.
    EXPECT_TRUE(UpdateBannerState::passesShowRule(QStringLiteral("2.1.0")));
}

TEST_F(UpdateBannerTest, DismissHidesThisVersionForADay)
{
    checkWith(FakeAnswer::json(200, answer(QStringLiteral("2.1.0"))));
    ASSERT_TRUE(state->shouldShow());
    state->dismiss();
    EXPECT_FALSE(state->shouldShow());
    EXPECT_DOUBLE_EQ(UserDefaults::standard().doubleValue(UpdateBannerState::dismissKey), nowSeconds());
    EXPECT_EQ(UserDefaults::standard().string(UpdateBannerState::dismissedVersionKey), QStringLiteral("2.1.0"));

    // Exactly the last second that still hides 2.1.0. The next answer brings 2.2.0 at the same
    // moment and shows, because the dismissal belongs to one version.
    clock.setWallNow(clock.wallNow().addSecs(86'400));
    checkWith(FakeAnswer::json(200, answer(QStringLiteral("2.1.0"))));
    EXPECT_FALSE(state->shouldShow());
    checkWith(FakeAnswer::json(200, answer(QStringLiteral("2.2.0"))));
    EXPECT_TRUE(state->shouldShow());
}

TEST_F(UpdateBannerTest, OverlappingChecksNewestWins)
{
    // The first check's answer is slow and says "no update"; the second,
    // started later, answers at once with an update. The slow one must not win.
    service.route("GET", FakeAppPeer::checkUpdatePath,
        QList<FakeAnswer> {FakeAnswer::json(200, answer(QStringLiteral("2.1.0"), false)).after(300ms),
            FakeAnswer::json(200, answer(QStringLiteral("2.1.0")))});
    QSignalSpy arrived(&service, &FakeService::requestReceived);
    state->checkForUpdate();
    // The answers are listed in the order of the requests, so the first must have arrived before
    // the second starts; otherwise the slow answer could go to the wrong check.
    ASSERT_TRUE(arrived.wait(10'000));
    state->checkForUpdate();
    // Waits for both replies to end, so the older check has had its chance to overwrite the newer
    // one.
    awaitReplies(2);
    EXPECT_EQ(service.requestCount("GET", FakeAppPeer::checkUpdatePath), 2);
    EXPECT_TRUE(state->shouldShow());
    EXPECT_EQ(state->latestVersion(), QStringLiteral("2.1.0"));
}

TEST_F(UpdateBannerTest, PeriodicChecksKeepOneTimer)
{
    state->startPeriodicChecks();
    awaitReplies(1);
    // A second start checks again at once but must not add a second timer.
    state->startPeriodicChecks();
    awaitReplies(1);
    EXPECT_EQ(clock.pendingCount(), 1);
    // The clock did not move between the two starts, so one millisecond short of the interval no
    // third check may have been sent.
    clock.advance(std::chrono::milliseconds(qint64(UpdateBannerState::checkIntervalSeconds * 1000) - 1));
    EXPECT_EQ(service.requestCount("GET", FakeAppPeer::checkUpdatePath), 2);
    clock.advance(1ms);
    awaitReplies(1);
    EXPECT_EQ(service.requestCount("GET", FakeAppPeer::checkUpdatePath), 3);
    // The timer is pending again after it fired, so the checks go on.
    EXPECT_EQ(clock.pendingCount(), 1);
}

TEST_F(UpdateBannerTest, ViewShowsTheFirstNoteAndRunsItsActions)
{
    int updates = 0, dismissals = 0;
    // With no notes the view falls back to a general line. With several, it shows the first.
    UpdateBannerView view(
        QStringLiteral("2.1.0"), {}, [&] { ++updates; }, [&] { ++dismissals; });
    view.resize(600, view.sizeHint().height());
    view.show();
    EXPECT_EQ(view.titleText(), QStringLiteral("Murmelo 2.1.0"));
    EXPECT_EQ(view.noteText(), QStringLiteral("· New improvements and bug fixes"));
    view.setContent(QStringLiteral("2.1.0"), {QStringLiteral("Faster start"), QStringLiteral("More")});
    EXPECT_EQ(view.noteText(), QStringLiteral("· Faster start"));
    QTest::mouseClick(view.updateButton(), Qt::LeftButton);
    QTest::mouseClick(view.closeButton(), Qt::LeftButton);
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(dismissals, 1);

    // A long note stays on one line, cut at the end.
    view.setContent(
        QStringLiteral("2.1.0"), {QString(QStringLiteral("Much better transcription of long meetings ")).repeated(6)});
    PanelsGallery::spin();
    // The pointer and the line count are used below; more than one line would mean that the text
    // wrapped instead of being cut.
    ASSERT_EQ(view.findChild<ElidedText*>()->shownLines().size(), 1);
    EXPECT_TRUE(view.findChild<ElidedText*>()->shownLines().first().endsWith(QStringLiteral("…")));

    // The Update page is the web base's download page, whatever the answer said.
    {
        FakeDesktopOpener opener(FakeDesktopOpener::Behaviour::opens);
        state->openUpdatePage(&view);
        // The page is opened asynchronously, so the test polls the fake opener instead of looking
        // right after the call.
        ASSERT_TRUE(QTest::qWaitFor([&] { return opener.runs() == 1; }, 10'000));
        EXPECT_EQ(opener.addresses().first(), UpdateCheck::downloadPage());
        EXPECT_TRUE(opener.addresses().first().toString().endsWith(QStringLiteral("/download/linux")));
    }
}

TEST_F(UpdateBannerTest, CheckFunctionOutcomesAndTheirDialogs)
{
    // The dialog texts below are compared in English.
    LocalizationManager::shared().setLocale(QStringLiteral("en"));
    Updater updater;
    updater.setCheckFunction(UpdateCheck::checkFunction(*transport));
    QSignalSpy finished(&updater, &Updater::checkFinished);
    // Runs one check through the Updater and returns the result carried by its signal. The spy is
    // shared by all calls and has to be cleared first, or first() would return the result of an
    // earlier check. A missing signal is recorded as a failure and gives a default result. EXPECT
    // is used because ASSERT cannot return from a lambda that yields a value.
    const auto check = [&](const FakeAnswer& reply) {
        service.route("GET", FakeAppPeer::checkUpdatePath, reply);
        finished.clear();
        updater.checkForUpdates();
        if (finished.isEmpty()) {
            EXPECT_TRUE(finished.wait(10'000));
        }
        return finished.isEmpty() ? UpdateCheckResult {} : finished.first().first().value<UpdateCheckResult>();
    };

    const UpdateCheckResult newer = check(FakeAnswer::json(200, answer(QStringLiteral("2.1.0"))));
    EXPECT_EQ(newer.outcome, UpdateCheckResult::Outcome::updateAvailable);
    EXPECT_EQ(newer.latestVersion, QStringLiteral("2.1.0"));
    // The answer named another host in download_url; the result carries the fixed page instead.
    EXPECT_EQ(newer.downloadPage, UpdateCheck::downloadPage());
    UpdateResultDialog newerDialog(newer);
    EXPECT_EQ(newerDialog.messageText(), QStringLiteral("Murmelo 2.1.0 is available."));
    ASSERT_NE(newerDialog.downloadButton(), nullptr);
    {
        FakeDesktopOpener opener(FakeDesktopOpener::Behaviour::opens);
        newerDialog.show();
        QTest::mouseClick(newerDialog.downloadButton(), Qt::LeftButton);
        // The dialog closes once the page opened.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !newerDialog.isVisible(); }, 10'000));
        EXPECT_EQ(opener.addresses(), QList<QUrl> {UpdateCheck::downloadPage()});
    }

    // The answer still names 2.1.0 as latest: the update_available flag decides, not a comparison
    // of versions.
    const UpdateCheckResult current = check(FakeAnswer::json(200, answer(QStringLiteral("2.1.0"), false)));
    EXPECT_EQ(current.outcome, UpdateCheckResult::Outcome::upToDate);
    UpdateResultDialog currentDialog(current);
    EXPECT_EQ(currentDialog.messageText(), QStringLiteral("Murmelo is up to date."));
    EXPECT_EQ(currentDialog.downloadButton(), nullptr);

    // A server error and a 200 answer without a required field lead to the same outcome and the
    // same text.
    for (const FakeAnswer& reply :
        {FakeAnswer::text(500, "down"), FakeAnswer::json(200, without(answer("2"), "urgency"))}) {
        const UpdateCheckResult failed = check(reply);
        EXPECT_EQ(failed.outcome, UpdateCheckResult::Outcome::failed);
        UpdateResultDialog failedDialog(failed);
        EXPECT_EQ(failedDialog.messageText(), QStringLiteral("Could not check for updates. Please try again later."));
        EXPECT_EQ(failedDialog.downloadButton(), nullptr);
    }
    EXPECT_TRUE(service.requests("GET", FakeAppPeer::checkUpdatePath).last().header("Authorization").isEmpty());
}

TEST_F(UpdateBannerTest, Gallery)
{
    LocalizationManager::shared().setLocale(QStringLiteral("en"));
    PanelsGallery::render(QStringLiteral("update-banner"), [] {
        auto* view = new UpdateBannerView(QStringLiteral("2.1.0"),
            {QStringLiteral("Meetings now show who spoke when, and exports keep your formatting")}, {}, {});
        view->resize(640, view->sizeHint().height());
        return view;
    });
    // Without notes, this picture shows the general line.
    PanelsGallery::render(QStringLiteral("update-banner-default-note"), [] {
        auto* view = new UpdateBannerView(QStringLiteral("2.1.0"), {}, {}, {});
        view->resize(640, view->sizeHint().height());
        return view;
    });
    UpdateCheckResult newer {
        UpdateCheckResult::Outcome::updateAvailable, QStringLiteral("2.1.0"), UpdateCheck::downloadPage()};
    // Paired with names by index, so both arrays must keep the same order and length as the loop's
    // limit. The default result stands for the failed check.
    const UpdateCheckResult results[]
        = {{UpdateCheckResult::Outcome::upToDate, QStringLiteral("2.1.0"), {}}, newer, {}};
    const char* names[] = {"up-to-date", "newer", "failed"};
    for (int i = 0; i < 3; ++i)
        PanelsGallery::render(QStringLiteral("update-dialog-") + QLatin1String(names[i]),
            [&] { return new UpdateResultDialog(results[i]); });
}
