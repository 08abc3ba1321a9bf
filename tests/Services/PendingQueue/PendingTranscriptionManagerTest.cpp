#include "PendingAudioFixture.h"

#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Core/UserDefaults.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Network/AccessTokenRefresh.h"
#include "Services/Network/NetworkMonitorService.h"
#include "Services/Network/TlsTrust.h"
#include "Services/PendingQueue/PendingTranscriptionAttempts.h"
#include "Services/PendingQueue/PendingTranscriptionManager.h"
#include "Services/Transcription/TranscriptionFileClient.h"
#include "support/FakeAuthPeer.h"
#include "support/FakePendingPeer.h"
#include "support/FakeService.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace std::chrono_literals;

class PendingTranscriptionManagerTest : public PendingAudioFixture {
protected:
    void SetUp() override
    {
        PendingAudioFixture::SetUp();
        ASSERT_TRUE(storeDir.isValid());
        container = std::make_unique<ModelContainer>(DataContainer::schema(),
            ModelConfiguration {QString(), storeDir.filePath(QStringLiteral("test.store")), true});
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        installTrustedCertificatesFromFile(service.caFilePath());
        FakePendingPeer::install(service);
        tokens->setAccessToken(QStringLiteral("token-1"));
        UserDefaults::setStandard(&defaults);
        network.applyReachability(NetworkMonitorService::Reachability::Online);
    }
    void TearDown() override
    {
        manager.reset();
        // Let the ended connectivity task resume and free its frame, as the
        // running application's event loop does after a sign-out.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        UserDefaults::setStandard(nullptr);
        container.reset();
        PendingAudioFixture::TearDown();
    }

    ModelContext& context() { return container->mainContext(); }

    PendingTranscriptionManager& makeManager()
    {
        auto client = std::make_shared<TranscriptionFileClient>(
            tokens, [this] { return QUrl(service.baseUrl() + QStringLiteral("/api/v1")); });
        manager = std::make_unique<PendingTranscriptionManager>(
            tokens, [this] { return currentUser; }, client, &network);
        return *manager;
    }

    // Lets queued work run until the latest pass has ended.
    void settle()
    {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        while (manager && !manager->processingTask().isFinished() && timer.elapsed() < 20'000)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    void runOne(const PendingAudioMetadata& m)
    {
        auto task = manager->processOnePendingRecording(m);
        QElapsedTimer timer;
        timer.start();
        while (!task.isReady() && timer.elapsed() < 20'000)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }

    // A pending record as the stop road leaves it.
    std::shared_ptr<TranscriptionRecord> pendingRecord(
        const QString& id, qint64 retries = 0, std::optional<QDateTime> lastRetry = std::nullopt)
    {
        auto record = TranscriptionRecord::make(currentUser.value_or(QString()), QString(), QStringLiteral("s"),
            QStringLiteral("en"), 0, 0, std::nullopt, std::nullopt,
            QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription), id, QStringLiteral("macOS"));
        record->setRetryCount(retries);
        record->setLastRetryAt(lastRetry);
        context().insert(record);
        context().save();
        return record;
    }
    std::vector<std::shared_ptr<TranscriptionRecord>> recordsFor(const QString& id)
    {
        FetchDescriptor d;
        d.predicate = Predicate::equals(QStringLiteral("pendingAudioId"), id)
            || Predicate::equals(QStringLiteral("audioRetainedId"), id);
        return context().fetch<TranscriptionRecord>(d);
    }
    int uploads() const { return service.requestCount("POST", FakePendingPeer::filePath); }

    static QString logText()
    {
        LoggingService::shared().flush();
        QFile file(*LoggingService::shared().logFilePath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QTemporaryDir storeDir;
    std::unique_ptr<ModelContainer> container;
    FakeService service;
    std::shared_ptr<InMemoryTokenStorage> tokens = std::make_shared<InMemoryTokenStorage>();
    UserDefaults defaults {QString()};
    NetworkMonitorService network;
    std::optional<QString> currentUser = QStringLiteral("user-1");
    std::unique_ptr<PendingTranscriptionManager> manager;
};

TEST(PendingBackoffTest, IntervalByAttempt)
{
    const std::vector<std::pair<qint64, double>> table
        = {{0, 5}, {1, 15}, {2, 60}, {4, 60}, {5, 3600}, {28, 3600}, {29, 10800}, {1000, 10800}, {-1, 10800}};
    for (const auto& [attempt, seconds] : table)
        EXPECT_EQ(PendingTranscriptionManager::backoffInterval(attempt), seconds) << attempt;
}

TEST_F(PendingTranscriptionManagerTest, ExpiryAttemptLimitAndBackoffDecideWhetherARecordingIsSent)
{
    makeManager();
    manager->start(&context());
    settle();
    struct Case {
        const char* name;
        qint64 ageSeconds;
        qint64 retries;
        std::optional<qint64> lastRetrySecondsAgo;
        const char* reason;
        bool sent;
        const char* status; // afterwards
        bool filesKept;
    };
    const std::vector<Case> cases = {
        {"one second before expiry", 604'799, 0, std::nullopt, "stt_unavailable", true, "completed", true},
        // An expired recording keeps its audio (the record still offers a retry),
        // as retained audio left to the storage limit.
        {"expired", 604'800, 0, std::nullopt, "stt_unavailable", false, "transcription_failed", true},
        {"expired and over the limit", 700'000, 12, std::nullopt, "stt_unavailable", false, "transcription_failed",
            true},
        {"old re-transcription", 900'000, 0, std::nullopt, "retranscribe", true, "completed", true},
        {"eleventh retry", 60, 11, 20'000, "stt_unavailable", true, "completed", true},
        {"attempt limit", 60, 12, std::nullopt, "stt_unavailable", false, "unrecognized", true},
        {"too soon", 60, 1, 14, "stt_unavailable", false, "pending_transcription", true},
        {"back-off passed", 60, 1, 15, "stt_unavailable", true, "completed", true},
        {"retries without a time", 60, 3, std::nullopt, "stt_unavailable", true, "completed", true},
    };
    for (const Case& c : cases) {
        PendingAudioMetadata m = metadata(newId(), QString::fromLatin1(c.reason));
        m.createdAt = clock.wallNow().addSecs(-c.ageSeconds);
        writePair(m);
        std::optional<QDateTime> last;
        if (c.lastRetrySecondsAgo)
            last = clock.wallNow().addSecs(-*c.lastRetrySecondsAgo);
        pendingRecord(m.id, c.retries, last);
        const int before = uploads();
        runOne(m);
        EXPECT_EQ(uploads() - before, c.sent ? 1 : 0) << c.name;
        const auto records = recordsFor(m.id);
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(records[0]->status(), QString::fromLatin1(c.status)) << c.name;
        EXPECT_EQ(exists(m.id + ".pcm"), c.filesKept) << c.name;
        if (c.sent || QLatin1String(c.status) == QLatin1String("transcription_failed")) {
            EXPECT_TRUE(AudioFileWriter::readMetadata(m.id)->completedAt) << c.name;
        }
    }
}

TEST_F(PendingTranscriptionManagerTest, RecordingSavedWhileTheServiceFailsIsTranscribedWhenItRecovers)
{
    PendingAudioMetadata m = metadata(newId());
    const QByteArray pcm(32000, '\x05');
    writePair(m, pcm);
    pendingRecord(m.id);
    service.route("POST", FakePendingPeer::filePath,
        FakeAnswer::json(500, QJsonObject {{QStringLiteral("detail"), QStringLiteral("stt down")}}));

    makeManager().start(&context());
    settle();
    EXPECT_EQ(uploads(), 1);
    auto record = recordsFor(m.id).at(0);
    EXPECT_EQ(record->status(), "pending_transcription");
    EXPECT_EQ(record->retryCount(), 1);
    EXPECT_FALSE(AudioFileWriter::readMetadata(m.id)->completedAt);
    EXPECT_EQ(readFile(m.id + ".pcm"), pcm);

    // The service recovers; the 30 s timer's pass sends it again after its back-off.
    FakePendingPeer::install(service);
    clock.advance(30s);
    settle();
    EXPECT_EQ(uploads(), 2);
    record = recordsFor(m.id).at(0);
    EXPECT_EQ(record->status(), "completed");
    EXPECT_EQ(record->text(), FakePendingPeer::defaultText);
    EXPECT_EQ(record->audioRetainedId(), m.id);
    EXPECT_FALSE(record->pendingAudioId());
    // A first transcript is no edit: the record's stamps stay as they were.
    EXPECT_FALSE(record->updatedAt());
    EXPECT_TRUE(AudioFileWriter::readMetadata(m.id)->completedAt);
    EXPECT_EQ(readFile(m.id + ".pcm"), pcm);
    const auto parts = FakePendingPeer::parseMultipart(service.requests("POST", FakePendingPeer::filePath).at(1));
    EXPECT_EQ(parts.value("purpose").data, "recovery");
    EXPECT_EQ(parts.value("file").data.mid(44), pcm);
    EXPECT_FALSE(logText().contains(FakePendingPeer::defaultText));
}

// The screens learn that a recording is being sent while, and only while, its
// attempt runs: it is marked from before the upload until the answer, here a
// failure, has been handled, and each change is announced.
TEST_F(PendingTranscriptionManagerTest, ARecordingIsMarkedAsBeingSentOnlyWhileItsAttemptRuns)
{
    PendingAudioMetadata m = metadata(newId());
    writePair(m);
    pendingRecord(m.id);
    auto gate = std::make_shared<FakeGate>();
    service.route("POST", FakePendingPeer::filePath,
        FakeAnswer::json(500, QJsonObject {{QStringLiteral("detail"), QStringLiteral("stt down")}}).heldBy(gate));
    auto& attempts = PendingTranscriptionAttempts::shared();
    QStringList announced;
    QObject watcher;
    QObject::connect(
        &attempts, &PendingTranscriptionAttempts::changed, &watcher, [&](const QString& id) { announced << id; });
    EXPECT_FALSE(attempts.isRunning(m.id));

    makeManager().start(&context());
    QElapsedTimer timer;
    timer.start();
    while (uploads() < 1 && timer.elapsed() < 20'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    ASSERT_EQ(uploads(), 1);
    EXPECT_TRUE(attempts.isRunning(m.id));
    EXPECT_EQ(announced, QStringList {m.id});

    gate->open();
    settle();
    EXPECT_FALSE(attempts.isRunning(m.id));
    EXPECT_EQ(announced, (QStringList {m.id, m.id}));
    EXPECT_EQ(recordsFor(m.id).at(0)->retryCount(), 1);
}

TEST_F(PendingTranscriptionManagerTest, PairLeftInProgressByAKilledRunIsTranscribedAtTheNextLaunch)
{
    // What a killed run leaves: the early metadata and the audio written so far.
    PendingAudioMetadata killed = metadata(newId(), QStringLiteral("in_progress"));
    const QByteArray pcm(64000, '\x02');
    writePair(killed, pcm);
    // A run of this process that is still recording is left alone.
    const QString liveId = newId();
    AudioFileWriter live(liveId);
    live.startWriting();
    live.writeChunk(QByteArray(3200, '\1'));
    ASSERT_TRUE(AudioFileWriter::writeMetadata(metadata(liveId, QStringLiteral("in_progress"))));

    makeManager().start(&context());
    settle();
    settle();

    const auto recovered = AudioFileWriter::readMetadata(killed.id);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->totalBytes, 64000);
    EXPECT_EQ(recovered->chunkCount, 20);
    EXPECT_EQ(recovered->durationMs, 2000);
    EXPECT_TRUE(recovered->completedAt);
    const auto records = recordsFor(killed.id);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->status(), "completed");
    EXPECT_EQ(records[0]->text(), FakePendingPeer::defaultText);
    EXPECT_EQ(records[0]->userId(), "user-1");
    EXPECT_EQ(readFile(killed.id + ".pcm"), pcm);

    EXPECT_EQ(AudioFileWriter::readMetadata(liveId)->reason, "in_progress");
    EXPECT_TRUE(recordsFor(liveId).empty());
    EXPECT_EQ(uploads(), 1);
    live.finalize();
}

TEST_F(PendingTranscriptionManagerTest, RecordingsOfAnotherAccountWaitForThatAccount)
{
    PendingAudioMetadata mine = metadata(newId()), other = metadata(newId()), unknown = metadata(newId());
    other.userId = QStringLiteral("user-2");
    unknown.userId = QStringLiteral("unknown");
    for (const auto& m : {mine, other, unknown})
        writePair(m);
    makeManager().start(&context());
    settle();
    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(recordsFor(mine.id).at(0)->status(), "completed");
    EXPECT_TRUE(recordsFor(other.id).empty());
    EXPECT_TRUE(recordsFor(unknown.id).empty());
    EXPECT_TRUE(exists(other.id + ".pcm"));

    currentUser = QStringLiteral("user-2");
    manager->processPendingIfNeeded();
    settle();
    EXPECT_EQ(uploads(), 2);
    EXPECT_EQ(recordsFor(other.id).at(0)->status(), "completed");
    EXPECT_TRUE(exists(unknown.id + ".pcm"));
}

// The service answers 401 and then refuses the token's refresh: the session
// is over. As the recording start does, the user is asked to sign in once; the
// application's sign-out then leaves the recording waiting for the account,
// instead of it being sent again and again with a token nobody will renew.
TEST_F(PendingTranscriptionManagerTest, ARefusedTokenRefreshAsksToSignInInsteadOfRetrying)
{
    FakeAuthPeer authPeer(service);
    AuthService auth(tokens,
        AuthService::Config {authPeer.authBaseURL(), authPeer.apiBaseURL(), QStringLiteral("murmelo"),
            FakeAuthPeer::redirectUri, FakeAuthPeer::clientId});
    AccessTokenRefresh::setShared([&auth] { return auth.refreshAccessToken(); });
    const auto uninstall = qScopeGuard([] { AccessTokenRefresh::setShared({}); });
    // Stands in for the application shell, which signs out and shows the sign-in window.
    int signInRequests = 0;
    const auto observer = NotificationCenter::shared().observe(
        NotificationNames::authRequired, nullptr, [&](const Notification&) {
            ++signInRequests;
            currentUser.reset();
            tokens->clear();
        });
    const auto unobserve = qScopeGuard([observer] { NotificationCenter::shared().removeObserver(observer); });
    const QString tokenPath = FakeAuthPeer::apiPrefix + QStringLiteral("/oauth/token");
    const auto serviceRequests = [&] {
        int count = 0;
        for (const FakeRequest& request : service.requests())
            if (request.path.startsWith(QStringLiteral("/api/v1/transcription")) || request.path == tokenPath)
                ++count;
        return count;
    };

    const struct Row {
        const char* name;
        bool meeting; // the recovery lookup of a meeting is the first request
        int refreshStatus;
    } rows[] = {
        {"dictation, refresh refused 401", false, 401},
        {"dictation, refresh refused 403", false, 403},
        {"meeting recovery lookup, refresh refused 401", true, 401},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        signInRequests = 0;
        currentUser = QStringLiteral("user-1");
        tokens->setAccessToken(QStringLiteral("expired-access"));
        tokens->setRefreshToken(QStringLiteral("refresh-the-service-no-longer-knows"));
        authPeer.installRoutes(); // answers 401 to a refresh token it does not know
        if (row.refreshStatus == 403)
            service.route("POST", tokenPath, FakeAnswer::json(403, QJsonObject {}));
        service.route("POST", FakePendingPeer::filePath, FakeAnswer::json(401, QJsonObject {}));
        service.route("POST", FakePendingPeer::diarizePath, FakeAnswer::json(401, QJsonObject {}));
        service.routePrefix("GET", FakePendingPeer::recordingPrefix, {FakeAnswer::json(401, QJsonObject {})});
        PendingAudioMetadata m = metadata(newId());
        if (row.meeting) {
            m.systemAudioId = newId();
            m.systemAudioChunkCount = 3;
            m.clientRecordingId = QStringLiteral("rec-") + m.id;
            writeFile(*m.systemAudioId + ".pcm", QByteArray(6400, '\x01'));
        }
        writePair(m);
        pendingRecord(m.id)->setIsMeetingMode(row.meeting);
        context().save();
        service.clearLog();

        makeManager().start(&context());
        settle();
        EXPECT_EQ(signInRequests, 1);
        EXPECT_EQ(service.requestCount("POST", tokenPath), 1);
        EXPECT_EQ(service.requestCount("POST", FakePendingPeer::filePath), row.meeting ? 0 : 1);
        EXPECT_EQ(service.requestCount("POST", FakePendingPeer::diarizePath), 0);
        const auto records = recordsFor(m.id);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]->status(), "pending_transcription");
        EXPECT_FALSE(AudioFileWriter::readMetadata(m.id)->completedAt);
        EXPECT_TRUE(exists(m.id + ".pcm"));
        EXPECT_TRUE(logText().contains(QStringLiteral("🔒 Sign-in required to transcribe pending recording: ") + m.id));

        // The 30 s passes go on and every back-off runs out: nothing is sent again.
        const int sent = serviceRequests();
        for (int i = 0; i < 6; ++i) {
            clock.advance(30s);
            settle();
        }
        EXPECT_EQ(serviceRequests(), sent);
        EXPECT_EQ(signInRequests, 1);
        EXPECT_EQ(recordsFor(m.id).at(0)->status(), "pending_transcription");

        // The next row starts from an empty queue.
        manager.reset();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        AudioFileWriter::deleteFiles(m.id);
        if (m.systemAudioId)
            AudioFileWriter::deleteFiles(*m.systemAudioId);
        context().remove(recordsFor(m.id).at(0));
        context().save();
    }
}

TEST_F(PendingTranscriptionManagerTest, ReconciliationMarksOrphanRecordsAdoptsOrphanPairsAndCleansStaleFiles)
{
    network.applyReachability(NetworkMonitorService::Reachability::Disconnected);
    makeManager().start(&context());
    // Records: one whose audio is gone, one without audio id, one unrecognized.
    const auto gone = pendingRecord(newId());
    auto noAudio = pendingRecord(QString());
    noAudio->setPendingAudioId(std::nullopt);
    const QString unrecognizedId = newId();
    auto unrecognized = pendingRecord(unrecognizedId);
    unrecognized->setStatus(QStringLiteral("unrecognized"));
    context().save();
    // Pairs: an orphan with an unknown duration, retained audio known through audioRetainedId, a meeting.
    PendingAudioMetadata orphan = metadata(newId());
    writePair(orphan, QByteArray(48000, '\0'));
    PendingAudioMetadata retainedPending = metadata(newId());
    writePair(retainedPending);
    auto completed = pendingRecord(QString());
    completed->setPendingAudioId(std::nullopt);
    completed->setAudioRetainedId(retainedPending.id);
    context().save();
    PendingAudioMetadata meeting = metadata(newId(), QStringLiteral("in_progress"));
    meeting.systemAudioId = newId();
    writePair(meeting);
    // Loose files.
    const QString looseOld = newId(), looseYoung = newId(), torn = newId(), lonelyJson = newId(), capitals = newId();
    writeFile(*meeting.systemAudioId + ".pcm", "sys");
    writeFile(looseOld + ".pcm", "x");
    writeFile(looseYoung + ".pcm", "x");
    writeFile(torn + ".json", "{\"id\":");
    writeFile(torn + ".pcm", "audio");
    writeFile(lonelyJson + ".json", "{}");
    writeFile(capitals + ".PCM", "x");
    writeFile("notes.wav", "x");
    clock.setWallNow(clock.wallNow().addSecs(3600)); // every file is an hour old...
    QFile young(path(looseYoung + ".pcm"));
    ASSERT_TRUE(young.open(QIODevice::ReadWrite));
    young.setFileTime(clock.wallNow().addSecs(-100), QFileDevice::FileModificationTime); // ...but one
    young.close();
    for (const QString& name : QDir(AudioFileWriter::pendingAudioDirectory()).entryList(QDir::Files)) {
        if (name.startsWith(looseYoung))
            continue;
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.setFileTime(clock.wallNow().addSecs(-3600), QFileDevice::FileModificationTime);
    }

    manager->markOrphansInDatabase();
    manager->adoptOrphanFilesOnDisk();
    manager->cleanupStaleFilesOnDisk();

    context().save();
    EXPECT_EQ(gone->status(), "transcription_failed");
    EXPECT_EQ(noAudio->status(), "pending_transcription");
    EXPECT_EQ(unrecognized->status(), "unrecognized");
    const auto adopted = recordsFor(orphan.id);
    ASSERT_EQ(adopted.size(), 1u);
    EXPECT_EQ(adopted[0]->durationMs(), 1500);
    EXPECT_EQ(adopted[0]->status(), "pending_transcription");
    EXPECT_EQ(adopted[0]->sessionId(), "pending_" + orphan.id);
    EXPECT_EQ(recordsFor(retainedPending.id).size(), 1u);
    EXPECT_TRUE(recordsFor(meeting.id).empty());

    EXPECT_TRUE(exists(*meeting.systemAudioId + ".pcm"));
    EXPECT_FALSE(exists(looseOld + ".pcm"));
    EXPECT_TRUE(exists(looseYoung + ".pcm"));
    EXPECT_TRUE(exists(torn + ".pcm"));
    EXPECT_TRUE(exists(torn + ".json"));
    EXPECT_FALSE(exists(lonelyJson + ".json"));
    EXPECT_TRUE(exists("notes.wav"));
    EXPECT_TRUE(exists(capitals + ".PCM"));
    EXPECT_EQ(uploads(), 0);
}

TEST_F(PendingTranscriptionManagerTest, RetranscriptionOfRetainedAudioKeepsTheOldTextAsAVersion)
{
    PendingAudioMetadata m = metadata(newId(), QStringLiteral("completed"));
    m.completedAt = clock.wallNow();
    m.createdAt = clock.wallNow().addDays(-30);
    writePair(m, QByteArray(100'000, '\0'));
    auto record = pendingRecord(QString());
    record->setPendingAudioId(std::nullopt);
    record->setAudioRetainedId(m.id);
    record->setText(QStringLiteral("old words"));
    record->setStatus(QStringLiteral("completed"));
    // Sent to the other devices before; a copy there was edited later.
    const QDateTime sent = clock.wallNow().addDays(-2);
    record->setUpdatedAt(sent);
    record->setSyncedAt(sent);
    context().save();
    defaults.setValue(QStringLiteral("secondaryLanguage"), QStringLiteral("none"));

    makeManager().start(&context());
    settle();
    EXPECT_FALSE(manager->retranscribeRecording(newId(), std::nullopt));
    NotificationCenter::shared().post(PendingTranscriptionManager::retranscribeRequestNotification,
        {{QStringLiteral("pendingAudioId"), m.id}, {QStringLiteral("language"), QStringLiteral("de")}});
    settle();
    settle();

    const auto meta = AudioFileWriter::readMetadata(m.id);
    EXPECT_EQ(meta->reason, "retranscribe");
    EXPECT_EQ(meta->totalBytes, 100'000);
    EXPECT_EQ(meta->chunkCount, 31);
    EXPECT_EQ(meta->durationMs, 3125);
    EXPECT_EQ(meta->primaryLanguage, "de");
    EXPECT_TRUE(meta->completedAt);
    EXPECT_TRUE(exists(m.id + ".pcm"));
    const auto parts = FakePendingPeer::parseMultipart(service.requests("POST", FakePendingPeer::filePath).value(0));
    EXPECT_EQ(parts.value("purpose").data, "retranscribe");
    EXPECT_EQ(parts.value("language").data, "de");
    EXPECT_EQ(record->status(), "completed");
    EXPECT_EQ(record->text(), FakePendingPeer::defaultText);
    EXPECT_EQ(record->sessionId(), "retranscribed_" + m.id.left(8));
    const auto versions = record->persistedVersions();
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].label, "Original");
    EXPECT_EQ(versions[0].text, "old words");
    EXPECT_EQ(versions[1].label, "Re-transcribed");
    // The new text is an edit: it waits for upload, and is newer than any
    // copy edited elsewhere before it.
    EXPECT_EQ(record->updatedAt(), clock.wallNow());
    EXPECT_FALSE(record->syncedAt());
}

TEST_F(PendingTranscriptionManagerTest, StopEndsTheNetworkWatchOnceItsTaskHasEnded)
{
    network.applyReachability(NetworkMonitorService::Reachability::Disconnected);
    const PendingAudioMetadata a = metadata(newId());
    writePair(a);
    pendingRecord(a.id);
    makeManager().start(&context());
    settle();
    ASSERT_EQ(uploads(), 0);

    // The quit stops the watch and waits for its task, so nothing of it is
    // left waiting when the event loop ends; the network coming back later
    // starts no pass.
    QCoro::waitFor(manager->stop());
    network.applyReachability(NetworkMonitorService::Reachability::Online);
    settle();
    EXPECT_EQ(uploads(), 0);
}

TEST_F(PendingTranscriptionManagerTest, ServiceRecoveryClearsBackoffsAndRetriesFiveSecondsLater)
{
    network.applyReachability(NetworkMonitorService::Reachability::Disconnected);
    PendingAudioMetadata a = metadata(newId()), b = metadata(newId()), c = metadata(newId());
    for (const auto& m : {a, b, c})
        writePair(m);
    const auto ra = pendingRecord(a.id, 6, clock.wallNow().addSecs(-10));
    const auto rb = pendingRecord(b.id, 2, clock.wallNow().addSecs(-10));
    pendingRecord(c.id);
    makeManager().start(&context());
    settle();
    EXPECT_EQ(uploads(), 0);

    network.applyReachability(NetworkMonitorService::Reachability::Online);
    // Reaching the network first finds every back-off still running.
    settle();
    EXPECT_EQ(uploads(), 1);

    NotificationCenter::shared().post(PendingTranscriptionManager::transcriptionSucceededNotification);
    settle();
    EXPECT_FALSE(ra->lastRetryAt());
    EXPECT_FALSE(rb->lastRetryAt());
    EXPECT_EQ(ra->retryCount(), 6);
    EXPECT_EQ(uploads(), 1);
    clock.advance(5s);
    settle();
    EXPECT_EQ(uploads(), 3);
    EXPECT_EQ(ra->status(), "completed");
}

TEST_F(PendingTranscriptionManagerTest, MeetingsRecoverFinishedDiarizationOrUploadBothChannels)
{
    makeManager().start(&context());
    settle();
    const QJsonObject segment {{"speaker_id", "s0"}, {"speaker_label", "Speaker 1"}, {"text", "hello there"},
        {"start", 0}, {"end", 1.5}, {"start_formatted", "00:00"}, {"end_formatted", "00:01"}};
    const auto meeting = [&](const QString& clientId) {
        PendingAudioMetadata m = metadata(newId());
        m.systemAudioId = newId();
        m.systemAudioChunkCount = 3;
        m.clientRecordingId = clientId;
        writePair(m);
        writeFile(*m.systemAudioId + ".pcm", QByteArray(6400, '\x01'));
        pendingRecord(m.id)->setIsMeetingMode(true);
        context().save();
        return m;
    };

    // The service already finished it: applied without an upload or an attempt.
    const PendingAudioMetadata finished = meeting(QStringLiteral("rec-done"));
    service.routePrefix("GET", FakePendingPeer::recordingPrefix,
        {FakeAnswer::json(200,
            QJsonObject {{"status", "completed"}, {"segments", QJsonArray {segment}}, {"speaker_count", 2},
                {"plain_text", "hello there"}, {"total_words", 2}})});
    runOne(finished);
    auto record = recordsFor(finished.id).at(0);
    EXPECT_EQ(record->status(), "completed");
    EXPECT_EQ(record->text(), "hello there");
    EXPECT_TRUE(record->isMeetingMode());
    EXPECT_EQ(record->retryCount(), 0);
    EXPECT_TRUE(AudioFileWriter::readMetadata(finished.id)->completedAt);
    EXPECT_EQ(service.requestCount("POST", FakePendingPeer::diarizePath), 0);
    EXPECT_EQ(service.requests().last().rawPath, "/api/v1/transcription/recording/rec-done/diarization");

    // Still processing on the service: nothing counted, nothing sent.
    const PendingAudioMetadata processing = meeting(QStringLiteral("rec-busy"));
    service.routePrefix(
        "GET", FakePendingPeer::recordingPrefix, {FakeAnswer::json(200, QJsonObject {{"status", "processing"}})});
    runOne(processing);
    EXPECT_EQ(recordsFor(processing.id).at(0)->retryCount(), 0);
    EXPECT_EQ(service.requestCount("POST", FakePendingPeer::diarizePath), 0);

    // Unknown to the service: both channels are mixed and diarized.
    const PendingAudioMetadata unknown = meeting(QStringLiteral("rec-new"));
    service.routePrefix("GET", FakePendingPeer::recordingPrefix, {FakeAnswer::json(404, QJsonObject {})});
    runOne(unknown);
    EXPECT_EQ(service.requestCount("POST", FakePendingPeer::diarizePath), 1);
    record = recordsFor(unknown.id).at(0);
    EXPECT_EQ(record->status(), "completed");
    EXPECT_EQ(record->retryCount(), 1);
    EXPECT_EQ(record->text(), FakePendingPeer::defaultText);
    EXPECT_TRUE(AudioFileWriter::readMetadata(unknown.id)->completedAt);
    EXPECT_TRUE(exists(*unknown.systemAudioId + ".pcm"));
}

// A recording with its system channel on disk is transcribed as its record
// says: a dictation made while the computer's sound played (its speculative
// capture kept) sends the microphone alone and stays a dictation; a meeting
// sends both channels as one upload and gets its speakers. A pair found
// without a record when the program starts again is adopted as the meeting
// its system channel makes it.
TEST_F(PendingTranscriptionManagerTest, RecordingsWithTheirSystemChannelOnDiskAreTranscribedAsTheirRecordSays)
{
    network.applyReachability(NetworkMonitorService::Reachability::Disconnected);
    const QByteArray mic(3200, '\1');
    const auto pairWithSystemChannel = [&] {
        PendingAudioMetadata m = metadata(newId(), QStringLiteral("offline_recording_stopped"));
        m.systemAudioId = newId();
        m.systemAudioChunkCount = 2;
        m.systemAudioTotalBytes = 6400;
        writePair(m, mic);
        writeFile(*m.systemAudioId + ".pcm", QByteArray(6400, '\2'));
        return m;
    };
    const PendingAudioMetadata dictation = pairWithSystemChannel();
    ASSERT_FALSE(pendingRecord(dictation.id)->isMeetingMode());
    const PendingAudioMetadata meeting = pairWithSystemChannel();
    pendingRecord(meeting.id)->setIsMeetingMode(true);
    context().save();
    const PendingAudioMetadata withoutRecord = pairWithSystemChannel();

    // The program starts: the pair without a record is adopted as a meeting.
    makeManager().start(&context());
    settle();
    ASSERT_EQ(recordsFor(withoutRecord.id).size(), 1u);
    EXPECT_TRUE(recordsFor(withoutRecord.id).at(0)->isMeetingMode());

    network.applyReachability(NetworkMonitorService::Reachability::Online);
    settle();
    // The dictation: its microphone alone, to the file transcription.
    const QList<FakeRequest> files = service.requests("POST", FakePendingPeer::filePath);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(FakePendingPeer::parseMultipart(files[0]).value(QStringLiteral("file")).data.mid(44), mic);
    const auto dictationRecords = recordsFor(dictation.id);
    ASSERT_EQ(dictationRecords.size(), 1u);
    EXPECT_EQ(dictationRecords[0]->status(), "completed");
    EXPECT_FALSE(dictationRecords[0]->isMeetingMode());
    EXPECT_EQ(dictationRecords[0]->speakerCount(), 0);
    EXPECT_EQ(dictationRecords[0]->text(), FakePendingPeer::defaultText);

    // The meetings: each upload holds both channels, mixed: the microphone's
    // 1s and the system channel's 2s add up to 3s over the whole of the
    // longer channel.
    const QList<FakeRequest> sent = service.requests("POST", FakePendingPeer::diarizePath);
    ASSERT_EQ(sent.size(), 2);
    for (const FakeRequest& request : sent) {
        const QByteArray wav = FakePendingPeer::parseMultipart(request).value(QStringLiteral("file")).data;
        ASSERT_EQ(wav.size(), 44 + 6400);
        EXPECT_EQ(wav.mid(44), AudioFileWriter::mixPCMStreams(mic, QByteArray(6400, '\2')));
    }
    for (const PendingAudioMetadata& m : {meeting, withoutRecord}) {
        const auto found = recordsFor(m.id);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]->status(), "completed");
        EXPECT_TRUE(found[0]->isMeetingMode());
        EXPECT_EQ(found[0]->speakerCount(), 1);
        EXPECT_EQ(found[0]->text(), FakePendingPeer::defaultText);
    }
}

// A recording found on disk without a record when the program starts (its
// run was killed, or quit before its record was kept, and its empty record
// went at the start) comes back as what its run decided, dated when it was
// recorded. A dictation over the computer's sound, whose speculative capture
// is named beside it, is a dictation: its microphone alone goes out, and the
// capture stays on disk. A meeting sends both channels mixed. Metadata written
// before runs noted their decision keeps its old reading: a kept system
// channel makes a meeting.
TEST_F(PendingTranscriptionManagerTest, PairsWithoutARecordComeBackAsTheirRunDecidedAndDatedWhenRecorded)
{
    struct Row {
        const char* name;
        const char* reason;
        std::optional<bool> decided; // the metadata's "isMeetingMode"
        bool systemChannel;
        bool meeting;
    } rows[] = {
        {"killed dictation over the computer's sound", "in_progress", false, true, false},
        {"killed meeting", "in_progress", true, true, true},
        {"kept dictation over the computer's sound", "app_quit", false, true, false},
        {"kept meeting", "app_quit", true, true, true},
        {"kept meeting on the microphone alone", "app_quit", true, false, true},
        {"earlier metadata with a system channel", "offline_recording_stopped", std::nullopt, true, true},
        {"earlier metadata killed with a system channel", "in_progress", std::nullopt, true, true},
        {"earlier metadata without one", "offline_recording_stopped", std::nullopt, false, false},
    };
    network.applyReachability(NetworkMonitorService::Reachability::Disconnected);
    const QByteArray mic(3200, '\1');
    const QByteArray system(6400, '\2');
    std::vector<PendingAudioMetadata> pairs;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        PendingAudioMetadata m = metadata(newId(), QString::fromLatin1(row.reason));
        m.createdAt = clock.wallNow().addSecs(-3600 * qint64(i + 1));
        m.isMeetingMode = row.decided;
        if (row.systemChannel) {
            m.systemAudioId = newId();
            // The early metadata of a run names its channel before it holds audio.
            m.systemAudioChunkCount = m.isInProgress() ? 0 : 2;
            if (!m.isInProgress())
                m.systemAudioTotalBytes = system.size();
            writeFile(*m.systemAudioId + ".pcm", system);
        }
        if (!m.isInProgress()) {
            m.chunkCount = 1;
            m.totalBytes = mic.size();
            m.durationMs = 100;
        }
        writePair(m, mic);
        pairs.push_back(m);
    }

    makeManager().start(&context());
    settle();
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        const auto adopted = recordsFor(pairs[i].id);
        ASSERT_EQ(adopted.size(), 1u);
        EXPECT_EQ(adopted[0]->status(), "pending_transcription");
        EXPECT_EQ(adopted[0]->isMeetingMode(), rows[i].meeting);
        EXPECT_EQ(adopted[0]->createdAt(), pairs[i].createdAt);
    }

    network.applyReachability(NetworkMonitorService::Reachability::Online);
    settle();
    settle();
    QMap<QString, QByteArray> filesSent, meetingsSent;
    for (const FakeRequest& request : service.requests("POST", FakePendingPeer::filePath)) {
        const auto part = FakePendingPeer::parseMultipart(request).value(QStringLiteral("file"));
        filesSent.insert(part.filename.section(QLatin1Char('.'), 0, 0), part.data.mid(44));
    }
    for (const FakeRequest& request : service.requests("POST", FakePendingPeer::diarizePath)) {
        const auto part = FakePendingPeer::parseMultipart(request).value(QStringLiteral("file"));
        meetingsSent.insert(part.filename.section(QLatin1Char('.'), 0, 0), part.data.mid(44));
    }
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const QString id = pairs[i].id;
        const auto found = recordsFor(id);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]->status(), "completed");
        EXPECT_EQ(found[0]->isMeetingMode(), row.meeting);
        EXPECT_EQ(found[0]->createdAt(), pairs[i].createdAt);
        if (row.meeting && row.systemChannel) {
            EXPECT_FALSE(filesSent.contains(id));
            ASSERT_TRUE(meetingsSent.contains(id));
            EXPECT_EQ(meetingsSent.value(id), AudioFileWriter::mixPCMStreams(mic, system));
            EXPECT_EQ(found[0]->speakerCount(), 1);
        } else {
            EXPECT_FALSE(meetingsSent.contains(id));
            ASSERT_TRUE(filesSent.contains(id));
            EXPECT_EQ(filesSent.value(id), mic);
            EXPECT_EQ(found[0]->speakerCount(), 0);
        }
        if (row.systemChannel) {
            EXPECT_EQ(readFile(*pairs[i].systemAudioId + ".pcm"), system);
        }
    }
}

TEST_F(PendingTranscriptionManagerTest, EmptyTextMarksTheRecordingUnrecognizedAndKeepsItsAudio)
{
    makeManager().start(&context());
    settle();
    service.route("POST", FakePendingPeer::filePath, FakeAnswer::json(200, QJsonObject {{"text", "  \n"}}));
    const PendingAudioMetadata m = metadata(newId());
    writePair(m);
    pendingRecord(m.id);
    runOne(m);
    EXPECT_EQ(recordsFor(m.id).at(0)->status(), "unrecognized");
    EXPECT_EQ(recordsFor(m.id).at(0)->emptyResultCount(), 1);
    EXPECT_EQ(AudioFileWriter::diskEmptyResultCount(m.id), 1);
    EXPECT_TRUE(exists(m.id + ".pcm"));
    runOne(m); // unrecognized: never sent again
    EXPECT_EQ(uploads(), 1);
}

// Recordings a pass would only look at and skip (an unrecognised one, one
// waiting out its back-off) start no sweep: every 30 s the queue finds nothing
// to do and says nothing. A failed attempt is not counted again as new.
TEST_F(PendingTranscriptionManagerTest, RecordingsThePassWouldSkipStartNoSweep)
{
    PendingAudioMetadata unrecognized = metadata(newId());
    unrecognized.emptyResultCount = 1;
    writePair(unrecognized);
    pendingRecord(unrecognized.id)->setStatus(QString::fromLatin1(TranscriptionRecord::StatusUnrecognized));
    context().save();
    const PendingAudioMetadata waiting = metadata(newId());
    writePair(waiting);
    pendingRecord(waiting.id, 2, clock.wallNow()); // a 60 s back-off from now
    service.route("POST", FakePendingPeer::filePath,
        FakeAnswer::json(500, QJsonObject {{QStringLiteral("detail"), QStringLiteral("stt down")}}));

    const qsizetype from = logText().size();
    makeManager().start(&context());
    settle();
    clock.advance(30s);
    settle();
    const QString idle = logText().mid(from);
    EXPECT_FALSE(idle.contains(QStringLiteral("pending recording(s) to process"))) << idle.toStdString();
    EXPECT_FALSE(idle.contains(QStringLiteral("Processing pending recording"))) << idle.toStdString();
    EXPECT_FALSE(idle.contains(QStringLiteral("Re-check"))) << idle.toStdString();
    EXPECT_EQ(uploads(), 0);

    // The back-off has run out: the waiting recording alone is counted and
    // sent; it fails again, which makes nothing new for the re-check.
    const qsizetype due = logText().size();
    clock.advance(31s);
    settle();
    const QString pass = logText().mid(due);
    EXPECT_TRUE(pass.contains(QStringLiteral("Found 1 pending recording(s) to process"))) << pass.toStdString();
    EXPECT_FALSE(pass.contains(QStringLiteral("Re-check"))) << pass.toStdString();
    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(recordsFor(unrecognized.id).at(0)->status(), "unrecognized");
    EXPECT_TRUE(exists(unrecognized.id + ".pcm"));
}

// A pass with nothing to send, as the 30 s timer runs it all day, lists the
// folder once and opens none of its files: not the kept recordings', not a
// meeting's, not a recording's waiting out its back-off, not a metadata file
// that does not decode. The kernel's own account of the folder says so.
TEST_F(PendingTranscriptionManagerTest, AnIdlePassListsTheFolderOnceAndOpensNoFile)
{
    PendingAudioMetadata kept = metadata(newId(), QStringLiteral("completed"));
    kept.completedAt = clock.wallNow();
    writePair(kept);
    PendingAudioMetadata meeting = metadata(newId(), QStringLiteral("completed"));
    meeting.completedAt = clock.wallNow();
    meeting.systemAudioId = newId();
    writePair(meeting);
    writeFile(*meeting.systemAudioId + ".pcm", "sys");
    const PendingAudioMetadata waiting = metadata(newId());
    writePair(waiting);
    pendingRecord(waiting.id, 5, clock.wallNow()); // an hour's back-off from now
    const QString torn = newId(), tornSystem = newId();
    writeFile(torn + ".json", "{\n  \"systemAudioId\": \"" + tornSystem.toUtf8() + "\",\n  \"crea");
    writeFile(torn + ".pcm", "mic");
    writeFile(tornSystem + ".pcm", "sys");
    makeManager().start(&context());
    settle();
    clock.advance(PendingTranscriptionManager::periodicInterval);
    settle();

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, QFile::encodeName(AudioFileWriter::pendingAudioDirectory()).constData(),
                  IN_OPEN | IN_ACCESS),
        0);
    clock.advance(PendingTranscriptionManager::periodicInterval);
    settle();
    int listings = 0;
    QStringList opened;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len == 0 && (event->mask & IN_OPEN))
                ++listings; // the folder itself, opened to be read
            else if (event->len > 0 && (event->mask & IN_OPEN))
                opened << QString::fromUtf8(event->name);
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    EXPECT_LE(listings, 1);
    EXPECT_TRUE(opened.isEmpty()) << opened.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(uploads(), 0);
    // The pass still sees them all: the meeting's and the torn pair's system audio stay.
    EXPECT_TRUE(exists(*meeting.systemAudioId + ".pcm"));
    EXPECT_TRUE(exists(tornSystem + ".pcm"));
}

// A file of the recording does not open: only audio that is gone (or a file
// that holds none) gives the recording up; a failure that may pass keeps it
// for a later attempt. A meeting's system audio is held to the same rule as
// its microphone audio.
TEST_F(PendingTranscriptionManagerTest, OnlyAudioThatIsGoneGivesTheRecordingUp)
{
    makeManager().start(&context());
    settle();
    // Holds the process's open files at their number now (plus spare): any
    // further open fails with "too many open files".
    struct OpenFileLimit {
        rlimit saved {};
        explicit OpenFileLimit(int spare)
        {
            getrlimit(RLIMIT_NOFILE, &saved);
            const int lowestFree = ::dup(0);
            ::close(lowestFree);
            rlimit held = saved;
            held.rlim_cur = rlim_t(lowestFree + spare);
            setrlimit(RLIMIT_NOFILE, &held);
        }
        ~OpenFileLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
    };
    enum class Mic { present, gone, folderInItsPlace };
    enum class System { none, present, gone };
    struct Case {
        const char* name;
        Mic mic;
        System system;
        std::optional<int> openFilesLeft; // a limit while the attempt runs
        bool givenUp;
        const char* statusAfterRetry; // when kept
        bool uploadedAfterRetry;
    };
    const std::vector<Case> cases = {
        {"gone", Mic::gone, System::none, std::nullopt, true, "", false},
        {"a folder in its place", Mic::folderInItsPlace, System::none, std::nullopt, true, "", false},
        {"too many open files", Mic::present, System::none, 0, false, "completed", true},
        {"meeting: system audio at too many open files", Mic::present, System::present, 1, false, "completed", true},
        {"meeting: microphone gone, system audio at too many open files", Mic::gone, System::present, 0, false,
            "transcription_failed", false},
        {"meeting: microphone and system audio gone", Mic::gone, System::gone, std::nullopt, true, "", false},
    };
    for (const Case& c : cases) {
        PendingAudioMetadata m = metadata(newId());
        const bool meeting = c.system != System::none;
        if (meeting) {
            m.systemAudioId = newId();
            m.systemAudioChunkCount = 1;
        }
        writePair(m);
        if (c.system == System::present)
            writeFile(*m.systemAudioId + ".pcm", QByteArray(3200, '\2'));
        pendingRecord(m.id)->setIsMeetingMode(meeting);
        context().save();
        const int before = uploads();
        const int diarizeBefore = service.requestCount("POST", FakePendingPeer::diarizePath);
        if (c.mic != Mic::present) {
            ASSERT_TRUE(QFile::remove(path(m.id + ".pcm"))) << c.name;
            if (c.mic == Mic::folderInItsPlace) {
                ASSERT_TRUE(QDir().mkdir(path(m.id + ".pcm"))) << c.name;
            }
        }
        if (c.openFilesLeft) {
            OpenFileLimit limit(*c.openFilesLeft);
            runOne(m);
        } else {
            runOne(m);
        }
        EXPECT_EQ(uploads(), before) << c.name;
        EXPECT_EQ(service.requestCount("POST", FakePendingPeer::diarizePath), diarizeBefore) << c.name;
        const auto record = recordsFor(m.id).at(0);
        EXPECT_EQ(record->status(), c.givenUp ? "transcription_failed" : "pending_transcription") << c.name;
        EXPECT_EQ(exists(m.id + ".json"), !c.givenUp) << c.name;
        if (c.givenUp)
            continue;
        EXPECT_EQ(exists(m.id + ".pcm"), c.mic == Mic::present) << c.name;
        if (meeting) {
            EXPECT_TRUE(exists(*m.systemAudioId + ".pcm")) << c.name;
        }
        EXPECT_EQ(record->retryCount(), 1) << c.name << ": tried again after its back-off";
        clock.advance(16s);
        runOne(m);
        const int sent = uploads() - before + service.requestCount("POST", FakePendingPeer::diarizePath) - diarizeBefore;
        EXPECT_EQ(sent, c.uploadedAfterRetry ? 1 : 0) << c.name;
        if (meeting && c.uploadedAfterRetry) { // both channels, to the meeting's endpoint
            EXPECT_EQ(service.requestCount("POST", FakePendingPeer::diarizePath), diarizeBefore + 1) << c.name;
        }
        EXPECT_EQ(recordsFor(m.id).at(0)->status(), c.statusAfterRetry) << c.name;
        if (meeting) { // its system audio is kept with the recording
            EXPECT_TRUE(exists(*m.systemAudioId + ".pcm")) << c.name;
            EXPECT_TRUE(AudioFileWriter::readMetadata(m.id)->completedAt) << c.name;
        }
    }
}

TEST_F(PendingTranscriptionManagerTest, PassesRunOnlyOnlineOneAtATimeOldestFirst)
{
    network.applyReachability(NetworkMonitorService::Reachability::Disconnected);
    PendingAudioMetadata ten = metadata(newId()), nine = metadata(newId()), eleven = metadata(newId());
    ten.createdAt = clock.wallNow().addSecs(-3000);
    nine.createdAt = clock.wallNow().addSecs(-6000);
    eleven.createdAt = clock.wallNow().addSecs(-1000);
    for (const auto& m : {ten, nine, eleven})
        writePair(m);
    makeManager().start(&context());
    settle();
    EXPECT_EQ(uploads(), 0);

    network.applyReachability(NetworkMonitorService::Reachability::Online);
    manager->processPendingIfNeeded(); // a second request in the same turn
    settle();
    const auto requests = service.requests("POST", FakePendingPeer::filePath);
    ASSERT_EQ(requests.size(), 3);
    const QStringList order = {FakePendingPeer::parseMultipart(requests[0]).value("file").filename,
        FakePendingPeer::parseMultipart(requests[1]).value("file").filename,
        FakePendingPeer::parseMultipart(requests[2]).value("file").filename};
    EXPECT_EQ(order, (QStringList {nine.id + ".wav", ten.id + ".wav", eleven.id + ".wav"}));
    EXPECT_FALSE(manager->isProcessing());
}

// A full disk refuses the "completed" mark after the result was saved: the
// next passes finish the mark instead of sending the audio again (a
// re-transcription would gain one text version per upload).
TEST_F(PendingTranscriptionManagerTest, UnwrittenCompletedMarkIsRetriedWithoutUploadingAgain)
{
    makeManager().start(&context());
    settle();
    bool diskFull = true;
    AudioFileWriter::setMetadataWriteGate([&](const PendingAudioMetadata& m) { return !diskFull || !m.completedAt; });

    struct Case {
        const char* name;
        const char* reason;
        std::size_t versions; // afterwards
    };
    const std::vector<Case> cases = {{"recovery", "stt_unavailable", 0}, {"re-transcription", "retranscribe", 2}};
    for (const Case& c : cases) {
        const PendingAudioMetadata m = metadata(newId(), QString::fromLatin1(c.reason));
        writePair(m);
        auto record = pendingRecord(m.id);
        record->setText(QStringLiteral("first words"));
        context().save();
        const int before = uploads();
        manager->processPendingIfNeeded();
        settle();
        for (int pass = 0; pass < 3; ++pass) {
            clock.advance(PendingTranscriptionManager::periodicInterval);
            settle();
        }
        EXPECT_EQ(uploads() - before, 1) << c.name;
        EXPECT_EQ(record->status(), "completed") << c.name;
        EXPECT_EQ(record->persistedVersions().size(), c.versions) << c.name;
        EXPECT_FALSE(AudioFileWriter::readMetadata(m.id)->completedAt) << c.name;

        // Room again: the next pass writes the mark, still without an upload.
        diskFull = false;
        clock.advance(PendingTranscriptionManager::periodicInterval);
        settle();
        EXPECT_TRUE(AudioFileWriter::readMetadata(m.id)->completedAt) << c.name;
        EXPECT_EQ(uploads() - before, 1) << c.name;
        diskFull = true;
    }
}

// A run saved its text (the user may have corrected it since) and died before
// it rewrote its "in_progress" metadata: the pair only becomes retained audio.
TEST_F(PendingTranscriptionManagerTest, InterruptedRunWhoseTextWasSavedIsOnlyMarkedCompleted)
{
    const PendingAudioMetadata m = metadata(newId(), QStringLiteral("in_progress"));
    writePair(m, QByteArray(64000, '\x02'));
    auto record = pendingRecord(QString());
    record->setPendingAudioId(std::nullopt);
    record->setAudioRetainedId(m.id);
    record->setText(QStringLiteral("text the user corrected"));
    record->setStatus(QStringLiteral("completed"));
    context().save();

    makeManager().start(&context());
    settle();
    settle();
    EXPECT_EQ(uploads(), 0);
    EXPECT_EQ(record->text(), "text the user corrected");
    EXPECT_TRUE(record->persistedVersions().empty());
    const auto meta = AudioFileWriter::readMetadata(m.id);
    ASSERT_TRUE(meta);
    EXPECT_TRUE(meta->completedAt);
    EXPECT_EQ(meta->totalBytes, 64000);
    EXPECT_EQ(meta->durationMs, 2000);
}

// Metadata that no longer reads (a torn write) is rebuilt from the record and
// the file sizes: the recording is transcribed, its record never marked
// failed, the meeting's system audio kept, and re-transcription works.
TEST_F(PendingTranscriptionManagerTest, UnreadableMetadataIsRebuiltFromTheRecordAndTheFiles)
{
    const QString pendingId = newId(), retainedId = newId(), systemId = newId(), strangerId = newId();
    writeFile(pendingId + ".pcm", QByteArray(96000, '\x03'));
    writeFile(pendingId + ".json",
        "{\n  \"id\": \"" + pendingId.toUtf8() + "\",\n  \"systemAudioId\": \"" + systemId.toUtf8() + "\",\n  \"crea");
    writeFile(systemId + ".pcm", QByteArray(96000, '\x04'));
    auto pending = pendingRecord(pendingId);
    pending->setIsMeetingMode(true);
    pending->setCreatedAt(clock.wallNow().addSecs(-600));
    context().save();
    writeFile(retainedId + ".pcm", QByteArray(32000, '\x05'));
    writeFile(retainedId + ".json", "");
    auto retained = pendingRecord(QString());
    retained->setPendingAudioId(std::nullopt);
    retained->setAudioRetainedId(retainedId);
    retained->setText(QStringLiteral("kept words"));
    retained->setStatus(QStringLiteral("completed"));
    context().save();
    writeFile(strangerId + ".pcm", "x");
    writeFile(strangerId + ".json", "{");

    makeManager().start(&context());
    settle();
    settle();
    const auto meta = AudioFileWriter::readMetadata(pendingId);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->systemAudioId, systemId);
    EXPECT_EQ(meta->systemAudioTotalBytes, 96000);
    EXPECT_EQ(meta->userId, "user-1");
    EXPECT_EQ(meta->createdAt, clock.wallNow().addSecs(-600));
    EXPECT_EQ(pending->status(), "completed");
    EXPECT_EQ(service.requestCount("POST", FakePendingPeer::diarizePath), 1);
    EXPECT_TRUE(meta->completedAt);

    // Later clean-ups keep the meeting's system audio with its pair, also
    // once every file is an hour old.
    for (const QString& name : QDir(AudioFileWriter::pendingAudioDirectory()).entryList(QDir::Files)) {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.setFileTime(clock.wallNow().addSecs(-3600), QFileDevice::FileModificationTime);
    }
    manager->cleanupStaleFilesOnDisk();
    EXPECT_TRUE(exists(systemId + ".pcm"));
    EXPECT_TRUE(exists(strangerId + ".pcm"));

    const auto kept = AudioFileWriter::readMetadata(retainedId);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->completedAt);
    EXPECT_EQ(retained->text(), "kept words");
    EXPECT_EQ(uploads(), 0);

    // Damaged again after start: a re-transcription rebuilds it on demand.
    writeFile(retainedId + ".json", "{\"id\": 1}");
    EXPECT_TRUE(manager->retranscribeRecording(retainedId, std::nullopt));
    settle();
    settle();
    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(retained->text(), FakePendingPeer::defaultText);
}

// Audio whose recording has no finished transcript outlives the seven days
// (the record still offers a retry), even when the record holds the live text
// recovered after a lost connection: the audio is the only source of the full
// text. So does another account's audio, never attempted here.
TEST_F(PendingTranscriptionManagerTest, SevenDayCleanupKeepsAudioOfRecordingsWithoutAFinishedTranscript)
{
    network.applyReachability(NetworkMonitorService::Reachability::Disconnected);
    struct Case {
        const char* name;
        const char* owner;
        const char* status; // of its record; empty: no record
        const char* text;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"unrecognized", "user-1", "unrecognized", "", true},
        {"failed", "user-1", "transcription_failed", "", true},
        {"pending with recovered live text", "user-1", "pending_transcription", "the first half", true},
        {"unrecognized with recovered live text", "user-1", "unrecognized", "the first half", true},
        {"another account", "user-2", "", "", true},
        {"text saved", "user-1", "completed", "words", false},
    };
    std::vector<QString> ids;
    for (const Case& c : cases) {
        PendingAudioMetadata m = metadata(newId());
        m.userId = QString::fromLatin1(c.owner);
        m.createdAt = clock.wallNow().addDays(-8);
        writePair(m);
        ids.push_back(m.id);
        if (*c.status) {
            auto record = pendingRecord(m.id);
            record->setStatus(QString::fromLatin1(c.status));
            record->setText(QString::fromLatin1(c.text));
            context().save();
        }
    }
    makeManager().start(&context());
    settle();
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(exists(ids[i] + ".pcm"), cases[i].kept) << cases[i].name;
}

// A second process whose single-instance hand-off failed must not run the
// queue over the same folder: each recording is sent once.
TEST_F(PendingTranscriptionManagerTest, OnlyOneQueueRunsOverAFolder)
{
    // Without a store nothing records an attempt, so every running queue sends
    // the pair once per pass.
    writePair(metadata(newId()));
    auto client = std::make_shared<TranscriptionFileClient>(
        tokens, [this] { return QUrl(service.baseUrl() + QStringLiteral("/api/v1")); });
    auto other
        = std::make_unique<PendingTranscriptionManager>(tokens, [this] { return currentUser; }, client, &network);
    other->start(nullptr);
    makeManager().start(nullptr);
    QElapsedTimer timer;
    timer.start();
    while (!other->processingTask().isFinished() && timer.elapsed() < 20'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    settle();
    const int twoProcesses = uploads();

    // The holder ends: the next process takes the folder over, alone.
    other.reset();
    manager.reset();
    makeManager().start(nullptr);
    settle();
    const int oneProcess = uploads() - twoProcesses;
    EXPECT_GE(oneProcess, 1);
    EXPECT_EQ(twoProcesses, oneProcess) << "the second process ran no queue of its own";
}
