/*
 * Runs the deletion of recordings and of an account through DangerZoneOperations, with an on-disk
 * store and local fake services behind it. The first fixture seeds one record for the signed-in
 * user, one without an owner and one for somebody else, then hands the operations callbacks that
 * count their calls and can be made to fail. Each test pumps the event loop until the operation's
 * coroutine ends, then reopens the store to see what was really saved. The last test puts the
 * operations behind a settings window and checks the line shown after a failed purge.
 */
#include "SettingsWindowTestSupport.h"
#include "support/FakeAuthPeer.h"
#include "support/FakePendingPeer.h"
#include "support/FakeService.h"

#include "Async/Clock.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"
#include "Platform/Appearance/Appearance.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Network/NetworkMonitorService.h"
#include "Services/Network/TlsTrust.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/PendingQueue/AudioStorageManager.h"
#include "Services/PendingQueue/PendingTranscriptionManager.h"
#include "Services/Sync/SyncAPIClient.h"
#include "Services/Transcription/TranscriptionFileClient.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/Settings/DangerZoneOperations.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QScrollArea>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

// Lets a plain test body wait for a coroutine. The wrapper starts at once and sets the flag after
// the awaited task returns, while the loop below delivers the events the task depends on. A task
// that throws never sets the flag, so it shows up as a failure once the 20 seconds are over.
template <class T> void finish(QCoro::Task<T> task)
{
    bool done = false;
    auto runner = [&]() -> QCoro::Task<void> {
        co_await std::move(task);
        done = true;
    };
    auto started = runner();
    QDeadlineTimer limit(20'000);
    while (!done && !limit.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // A fatal assertion leaves only this function; the calling test goes on to its next line.
    ASSERT_TRUE(done);
}

// A pair of the pending-audio folder: metadata and a microphone file; kept
// (completed) or waiting for a transcription. Its identifier.
QString writePair(const QString& owner, bool completed)
{
    // Times come from the shared clock, so the test clock must be installed first. At the
    // fixture's 12:00:00 a pair is created at 11:59:00, and a completed one is finished at
    // 12:00:00.
    PendingAudioMetadata m;
    m.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    m.createdAt = Clock::shared().wallNow().addSecs(-60);
    m.primaryLanguage = QStringLiteral("en");
    m.userId = owner;
    m.reason = QStringLiteral("stt_unavailable");
    if (completed)
        m.completedAt = Clock::shared().wallNow();
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(AudioFileWriter::writeMetadata(m));
    // The file object closes when the function returns, so the audio is on disk before the caller
    // acts on the pair.
    QFile pcm(*AudioFileWriter::filePath(m.id, QStringLiteral(".pcm")));
    EXPECT_TRUE(pcm.open(QIODevice::WriteOnly));
    pcm.write(QByteArray(3200, '\1'));
    return m.id;
}

// Holds everything an operation touches, and the counters that show which steps it reached. Tests
// change the flags between calls; the callbacks read them at the time of the call, so no new
// operations object is needed.
class DangerZoneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This folder lies outside the temporary directory and is shared between tests, so it is
        // emptied before and after each one.
        QDir(AudioFileWriter::pendingAudioDirectory()).removeRecursively();
        QDir().mkpath(AudioFileWriter::pendingAudioDirectory());
        clock.setWallNow(QDateTime(QDate(2026, 12, 1), QTime(12, 0, 0), Qt::UTC));
        Clock::setShared(&clock);
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        // The certificate path comes from the running service, so this follows its start and
        // precedes the first request to it.
        installTrustedCertificatesFromFile(service.caFilePath());
        auth = std::make_unique<AuthService>(std::make_shared<InMemoryTokenStorage>(),
            AuthService::Config {
                peer.authBaseURL(), peer.apiBaseURL(), "murmelo", FakeAuthPeer::redirectUri, FakeAuthPeer::clientId});
        finish(auth->createAnonymousSession());
        ASSERT_TRUE(auth->currentUser());
        // Copied now because the session is gone after an account deletion, while the tests still
        // need the id to compare with.
        me = auth->currentUser()->id;
        container = std::make_unique<ModelContainer>(
            DataContainer::schema(), ModelConfiguration {QString(), dir.filePath("store"), true});
        // One record for each ownership case. Deleting as the current user should take "mine" and
        // "unowned" and leave "theirs".
        for (const auto& [owner, text] : std::initializer_list<std::pair<QString, QString>> {
                 {me, "mine"}, {QString(""), "unowned"}, {QStringLiteral("someone-else"), "theirs"}})
            context().insert(TranscriptionRecord::make(
                owner, text, "s", std::nullopt, 0, 0, std::nullopt, std::nullopt, "completed", std::nullopt, "macOS"));
        context().save();

        DangerZoneOperations::Services services;
        // Asks the live session each time, so it yields nothing as soon as the user is signed out.
        // An operation that needs the id after that has to take it beforehand.
        services.currentUserId = [this]() -> std::optional<QString> {
            const auto user = auth->currentUser();
            return user ? std::optional<QString>(user->id) : std::nullopt;
        };
        // Answers from the test's flag, not from the session. The flag starts false although the
        // session was created as an anonymous one, so the purge path runs by default.
        services.isAnonymous = [this] { return anonymous; };
        services.deleteAccount = [this] { return auth->deleteAccount(); };
        services.purgeSyncData = [this]() -> QCoro::Task<qint64> {
            // Counted before the possible throw, so a failed attempt still counts as one purge.
            ++purges;
            if (purgeFails)
                throw SyncAPIError::networkError(QStringLiteral("offline"));
            co_return 3;
        };
        services.deleteAudio = [this](const std::optional<QString>& userId) {
            ++audioClears;
            // A missing owner is noted as "none", which keeps a call without an id distinguishable
            // from one for a real user. The files are then really deleted, so tests can check the
            // disk as well.
            audioOwners << userId.value_or(QStringLiteral("none"));
            AudioStorageManager::shared().deleteAccountRecordings(userId);
        };
        operations = std::make_unique<DangerZoneOperations>(std::move(services));
        QObject::connect(operations.get(), &DangerZoneOperations::failed,
            [this](const QString& description) { failures << description; });
        QObject::connect(operations.get(), &DangerZoneOperations::syncPurgeFailed, [this] { ++purgeFailures; });
    }
    void TearDown() override
    {
        // The operations go first, since their callbacks reach into the session and this fixture.
        // The shared clock is reset before the fixture's own clock is destroyed, so no pointer to
        // it stays behind.
        operations.reset();
        container.reset();
        auth.reset();
        Clock::setShared(nullptr);
        QDir(AudioFileWriter::pendingAudioDirectory()).removeRecursively();
    }
    ModelContext& context() { return container->mainContext(); }
    // Reads through a second container on the same store file, so changes that were made in the
    // main context but never saved don't count. Sorting makes the comparison independent of fetch
    // order.
    QStringList textsLeft()
    {
        ModelContainer other(DataContainer::schema(), ModelConfiguration {QString(), dir.filePath("store"), true});
        QStringList texts;
        for (const auto& record : other.mainContext().fetch<TranscriptionRecord>())
            texts << record->text();
        texts.sort();
        return texts;
    }
    // Makes each later delete of a record fail inside SQLite. The trigger is stored in the
    // database file, so it also binds the connection the container already has open.
    void refuseDeletes()
    {
        const QString name = QStringLiteral("raw");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(dir.filePath("store"));
            ASSERT_TRUE(db.open());
            QSqlQuery q(db);
            ASSERT_TRUE(q.exec("CREATE TRIGGER refuse BEFORE DELETE ON ZTRANSCRIPTIONRECORD "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }

    TestClock clock;
    // Declared before the peer, which is built on it, and therefore destroyed after it.
    FakeService service;
    FakeAuthPeer peer {service};
    std::unique_ptr<AuthService> auth;
    QString me;
    QTemporaryDir dir;
    std::unique_ptr<ModelContainer> container;
    std::unique_ptr<DangerZoneOperations> operations;
    bool anonymous = false;
    bool purgeFails = false;
    int purgeFailures = 0;
    int purges = 0;
    int audioClears = 0;
    QStringList audioOwners; // whose kept audio each clear was for
    QStringList failures;
};

// The second call finds the user's records already gone and differs only in the flag, so a purge
// count that stays at 1 shows the anonymous check at work.
TEST_F(DangerZoneTest, DeleteAllRemovesTheHistoryShownThenPurgesUnlessAnonymous)
{
    finish(operations->deleteAllRecordings(&context()));
    EXPECT_EQ(textsLeft(), QStringList {"theirs"}) << "another account's records stay";
    EXPECT_EQ(audioClears, 1);
    EXPECT_EQ(audioOwners, QStringList {me}) << "another account's kept audio stays";
    EXPECT_EQ(purges, 1);

    anonymous = true;
    finish(operations->deleteAllRecordings(&context()));
    EXPECT_EQ(purges, 1) << "an anonymous session has nothing on the server";
    EXPECT_TRUE(failures.isEmpty());
}

// Recordings still waiting for a transcription go with the history: left on
// disk, the pending queue would give each a record again at its next pass.
TEST_F(DangerZoneTest, DeleteAllTakesThePendingRecordingsSoTheQueueBringsNoneBack)
{
    // Four pairs cover the choices: the user's own waiting and completed ones, one without an
    // owner, and one of another account. Only the last may survive.
    const QString waiting = writePair(me, false);
    const QString kept = writePair(me, true);
    const QString unowned = writePair(QString(), false);
    const QString theirs = writePair(QStringLiteral("someone-else"), false);
    finish(operations->deleteAllRecordings(&context()));
    EXPECT_FALSE(AudioFileWriter::audioFilesExist(waiting));
    EXPECT_FALSE(AudioFileWriter::audioFilesExist(kept));
    EXPECT_FALSE(AudioFileWriter::audioFilesExist(unowned));
    EXPECT_TRUE(AudioFileWriter::audioFilesExist(theirs)) << "another account's recording waits for that account";

    // The queue's start-up reconciliation and its first pass find nothing to bring back.
    FakePendingPeer::install(service);
    auto tokens = std::make_shared<InMemoryTokenStorage>();
    tokens->setAccessToken(QStringLiteral("token-1"));
    auto client = std::make_shared<TranscriptionFileClient>(
        tokens, [this] { return QUrl(service.baseUrl() + QStringLiteral("/api/v1")); });
    NetworkMonitorService network;
    network.applyReachability(NetworkMonitorService::Reachability::Online);
    {
        PendingTranscriptionManager queue(
            tokens, [this] { return std::optional<QString>(me); }, client, &network);
        queue.start(&context());
        // Runs at least ten turns even if the task already counts as finished, giving work that
        // starts late a chance to begin. After that it waits for the task, and gives up once the
        // turn number passes 1000.
        for (int turn = 0; turn < 10 || !queue.processingTask().isFinished(); ++turn) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (turn > 1000)
                break;
        }
        queue.processPendingIfNeeded();
        QCoreApplication::processEvents();
        EXPECT_EQ(textsLeft(), QStringList {"theirs"});
        // No upload at all: the surviving pair belongs to another account, and the queue runs for
        // the current user.
        EXPECT_EQ(service.requestCount("POST", FakePendingPeer::filePath), 0);
    }
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// Offline, the purge fails after the local deletion: the window is told, to
// say that the other devices keep the records until the purge goes through.
TEST_F(DangerZoneTest, AFailedPurgeIsAnnouncedAfterTheLocalDeletion)
{
    purgeFails = true;
    finish(operations->deleteAllRecordings(&context()));
    EXPECT_EQ(textsLeft(), QStringList {"theirs"});
    EXPECT_EQ(purges, 1);
    EXPECT_EQ(purgeFailures, 1);
    EXPECT_TRUE(failures.isEmpty()) << "the local deletion succeeded";

    // A purge that succeeds announces nothing, so the count stays at 1 from the first call.
    purgeFails = false;
    finish(operations->deleteAllRecordings(&context()));
    EXPECT_EQ(purgeFailures, 1);
}

// Pins the order of the steps: the save comes first, and its failure stops both the audio clearing
// and the purge. The error is reported once and all three records remain in the store.
TEST_F(DangerZoneTest, FailedSaveSendsNoPurgeAndKeepsEverything)
{
    refuseDeletes();
    finish(operations->deleteAllRecordings(&context()));
    EXPECT_EQ(purges, 0);
    EXPECT_EQ(audioClears, 0);
    EXPECT_EQ(failures.size(), 1);
    EXPECT_EQ(textsLeft(), (QStringList {"mine", "theirs", "unowned"}));
}

// The server's refusal comes before anything local is touched. The busy signal must still fall
// back, so exactly two changes are seen, true and then false.
TEST_F(DangerZoneTest, RefusedAccountDeletionKeepsTheHistoryAndTheSession)
{
    service.route("DELETE", FakeAuthPeer::apiPrefix + "/users/me", FakeAnswer::text(500, "nope"));
    QList<bool> busy;
    QObject::connect(operations.get(), &DangerZoneOperations::isDeletingAccountChanged, [&](bool b) { busy << b; });
    finish(operations->deleteAccount(&context()));
    EXPECT_EQ(textsLeft(), (QStringList {"mine", "theirs", "unowned"}));
    EXPECT_EQ(audioClears, 0);
    EXPECT_TRUE(auth->currentUser());
    EXPECT_EQ(failures.size(), 1);
    EXPECT_EQ(busy, (QList<bool> {true, false}));
}

// By the time the records are wiped the session callback has no user to give. The audio owner is
// still the saved id and not "none", which shows that the id was carried across the request. No
// separate sync purge is sent on this path.
TEST_F(DangerZoneTest, AcceptedAccountDeletionWipesOnlyThatUsersRecordsAfterwards)
{
    finish(operations->deleteAccount(&context()));
    EXPECT_FALSE(peer.accountExists(me));
    EXPECT_FALSE(auth->currentUser()) << "signed out by the service";
    EXPECT_EQ(textsLeft(), QStringList {"theirs"}) << "the id taken before the request still selects the records";
    EXPECT_EQ(audioClears, 1);
    EXPECT_EQ(audioOwners, QStringList {me}) << "and the kept audio";
    EXPECT_EQ(purges, 0);
    EXPECT_TRUE(failures.isEmpty());
    EXPECT_FALSE(operations->isDeletingAccount());
}

// The settings window says what a failed purge means, in the design
// system's error colour under the danger zone's cards.
class DangerZoneWindowTest : public SettingsWindowFixture {
protected:
    QTemporaryDir dir;
};

TEST_F(DangerZoneWindowTest, AFailedPurgeSaysTheOtherDevicesStillHoldTheRecords)
{
    ModelContainer container(DataContainer::schema(), ModelConfiguration {QString(), dir.filePath("store"), true});
    DangerZoneOperations::Services services;
    services.currentUserId = [] { return std::optional<QString>(QStringLiteral("u1")); };
    services.isAnonymous = [] { return false; };
    services.deleteAccount = []() -> QCoro::Task<void> { co_return; };
    // The co_return after the throw makes this lambda a coroutine, so the error is stored in the
    // task and surfaces where it is awaited, not at the call.
    services.purgeSyncData = []() -> QCoro::Task<qint64> {
        throw SyncAPIError::networkError(QStringLiteral("offline"));
        co_return 0;
    };
    services.deleteAudio = [](const std::optional<QString>&) {};
    DangerZoneOperations operations(std::move(services));
    account = AuthUser {"u1", QStringLiteral("ada@example.org"), std::nullopt, false};
    SettingsEnvironment env = environment();
    // The environment holds plain pointers. The container and the operations are declared before
    // the window, so they outlive it.
    env.modelContext = &container.mainContext();
    env.dangerZone = &operations;
    SettingsWindow window(std::nullopt, env);
    // A child widget reports itself visible only when its window is shown, so the check for a
    // hidden line means something only after this.
    window.show();
    QCoreApplication::processEvents();
    auto* line = window.findChild<DSText*>(QStringLiteral("settings.dangerZoneLine"));
    ASSERT_TRUE(line);
    EXPECT_FALSE(line->isVisible());

    // The store holds no records here; the purge is attempted all the same, and its failure brings
    // up the line.
    finish(operations.deleteAllRecordings(&container.mainContext()));
    QCoreApplication::processEvents();
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->text(), LocalizationManager::shared().t(QStringLiteral("settings.syncPurgeFailed")));

    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    QDir().mkpath(folder);
    // Saves one picture in light and one in dark appearance. Only the saving is checked, not the
    // pixels; events are processed after each change so that the grab shows the new state.
    for (bool dark : {false, true}) {
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
        QCoreApplication::processEvents();
        window.startPageScrollArea()->ensureWidgetVisible(line);
        QCoreApplication::processEvents();
        EXPECT_TRUE(window.grab().toImage().save(folder
            + (dark ? QStringLiteral("/settings-purge-failed-dark.png")
                    : QStringLiteral("/settings-purge-failed-light.png"))));
    }
    // The appearance is shared by the whole process, so the override is lifted for the tests that
    // follow.
    Appearance::shared().setApplicationAppearance(std::nullopt);
}

} // namespace
