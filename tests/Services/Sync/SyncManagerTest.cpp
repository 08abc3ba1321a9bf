#include "Services/Auth/AuthTestSupport.h"
#include "Services/ClientTestFixture.h"

#include "Async/TaskHandle.h"
#include "Core/UserDefaults.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Persistence/WalCheckpointer.h"
#include "Data/Repository/DataContainer.h"
#include "Platform/Keychain/InMemoryKeychain.h"
#include "Services/Sync/CryptoService.h"
#include "Services/Sync/SyncKeychain.h"
#include "Services/Sync/SyncManager.h"
#include "Services/Sync/SyncTranscriptionPayload.h"
#include "support/FakeSyncPeer.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <thread>

namespace {

const QString kUser = QStringLiteral("user-1");
const QString kEmail = QStringLiteral("ada@example.org");
const QString kPassword = QStringLiteral(" s3cret pass ");

// One installation of the application: its own keychain, settings, store and engine.
struct Device {
    std::shared_ptr<InMemoryKeychain> store = std::make_shared<InMemoryKeychain>();
    std::shared_ptr<SyncKeychain> keychain;
    std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>(QString());
    std::shared_ptr<ModelContainer> container;
    std::unique_ptr<SyncManager> engine;
    QStringList deletedAudio;
    QStringList createdTags;

    ModelContext& context() { return container->mainContext(); }

    std::vector<std::shared_ptr<TranscriptionRecord>> records()
    {
        return context().fetch<TranscriptionRecord>(FetchDescriptor {});
    }

    std::shared_ptr<TranscriptionRecord> record(const QUuid& id)
    {
        FetchDescriptor descriptor;
        descriptor.predicate = Predicate::equals(QStringLiteral("id"), QVariant::fromValue(id));
        const auto found = context().fetch<TranscriptionRecord>(descriptor);
        return found.empty() ? nullptr : found.front();
    }

    std::shared_ptr<TranscriptionRecord> addRecord(
        const QString& text, const QString& userId = kUser, const QString& status = QStringLiteral("completed"))
    {
        auto record = TranscriptionRecord::make(userId, text, QStringLiteral("s-") + text, QStringLiteral("en"), 1200,
            TranscriptionRecord::countWords(text), QStringLiteral("org.example.editor"), std::nullopt, status,
            std::nullopt, std::nullopt);
        context().insert(record);
        context().save();
        return record;
    }
};

class SyncManagerTest : public ClientTestFixture {
protected:
    void SetUp() override
    {
        ClientTestFixture::SetUp();
        peer = std::make_unique<FakeSyncPeer>(service);
    }

    void TearDown() override
    {
        // Keychain writes still on their way finish before the devices go.
        for (const auto& device : devices)
            runToCompletion(device->keychain->flush());
        devices.clear();
        ClientTestFixture::TearDown();
    }

    Device& makeDevice(std::shared_ptr<CryptoServiceProtocol> cryptoService = nullptr)
    {
        auto device = std::make_unique<Device>();
        Device* d = device.get();
        d->container = std::make_shared<ModelContainer>(DataContainer::schema(),
            ModelConfiguration {QString(), dir.filePath(QStringLiteral("store-%1").arg(devices.size())), true});
        SyncManager::Environment env;
        env.crypto = cryptoService ? cryptoService : crypto;
        env.keychain = d->keychain = std::make_shared<SyncKeychain>(d->store, [this] {
            return SyncManager::namespaceFor(
                QStringLiteral("127-0-0-1"), user ? std::optional(user->id) : std::nullopt);
        });
        env.apiClient = std::make_shared<SyncAPIClient>(apiBase(), tokens);
        env.currentUser = [this] { return user; };
        env.hasValidSyncConsent = [this] { return consent; };
        env.createTag = [d](const QString& name) { d->createdTags << name; };
        env.deleteAudioFiles = [d](const QString& id) { d->deletedAudio << id; };
        env.defaults = d->defaults.get();
        env.syncEnvironmentID = QStringLiteral("127-0-0-1");
        d->engine = std::make_unique<SyncManager>(std::move(env));
        d->engine->setModelContainer(d->container);
        devices.push_back(std::move(device));
        return *d;
    }

    // A device with sync set up for the account (the service gets the key).
    Device& setUpDevice()
    {
        Device& d = makeDevice();
        runToCompletion(d.engine->activate(kEmail, false));
        runToCompletion(d.engine->setupEncryption(kPassword, kEmail));
        return d;
    }

    // A pulled item carrying the payload, sealed with the device's key.
    SyncPullItemResponse sealedItem(Device& d, const QString& itemId, const SyncTranscriptionPayload& payload)
    {
        const EncryptedItem sealed = crypto->encrypt(*payload.encode(), *d.keychain->symmetricKey());
        return SyncPullItemResponse {itemId, CryptoService::encodeBase64(sealed.ciphertext),
            CryptoService::encodeBase64(sealed.iv), 1, QStringLiteral("c"), false};
    }

    // What the service holds for the record, opened with the device's key.
    std::optional<SyncTranscriptionPayload> storedPayload(Device& d, const TranscriptionRecord& record)
    {
        const auto stored = peer->accounts[QStringLiteral("token-1")]
                                .items[QStringLiteral("transcription")]
                                .value(SyncManagerProtocol::itemIdentifier(record.id()));
        return SyncTranscriptionPayload::decode(crypto->decrypt(*CryptoService::decodeBase64(stored.encryptedData),
            *CryptoService::decodeBase64(stored.iv), *d.keychain->symmetricKey()));
    }

    static SyncTranscriptionPayload payloadFor(const QUuid& id, const QString& text)
    {
        SyncTranscriptionPayload payload;
        payload.id = SyncManagerProtocol::itemIdentifier(id);
        payload.text = text;
        payload.createdAt = QStringLiteral("2026-01-02T03:04:05.678Z");
        payload.durationMs = 10;
        payload.wordCount = 1;
        return payload;
    }

    int pullRequests() const { return service.requestCount("GET", QStringLiteral("/api/v1/sync/pull")); }

    QTemporaryDir dir;
    std::shared_ptr<CryptoService> crypto = std::make_shared<CryptoService>(1000);
    std::unique_ptr<FakeSyncPeer> peer;
    std::vector<std::unique_ptr<Device>> devices;
    std::optional<AuthUser> user = AuthUser {kUser, kEmail, std::nullopt, false};
    bool consent = true;
};

TEST_F(SyncManagerTest, ActivationSettlesTheStatus)
{
    struct Case {
        const char* name;
        std::function<void(Device&)> arrange;
        bool anonymous;
        SyncStatus expected;
        bool requestSent;
        bool errorLogged;
    };
    const QList<Case> cases = {
        {"anonymous", {}, true, SyncStatus::disabled(), false, false},
        {"no key on the service", {}, false, SyncStatus::needsSetup(), true, false},
        {"no key on this device",
            [this](
                Device&) { peer->accounts[QStringLiteral("token-1")].protectedSymmetricKey = QStringLiteral("AAAA"); },
            false, SyncStatus::needsPassword(), true, false},
        {"a key of another version",
            [this](Device& d) {
                peer->accounts[QStringLiteral("token-1")].protectedSymmetricKey = QStringLiteral("AAAA");
                peer->accounts[QStringLiteral("token-1")].keyVersion = 3;
                d.keychain->setSymmetricKey(QByteArray(32, 'k'));
                d.keychain->setKeyVersion(2);
            },
            false, SyncStatus::needsPassword(), true, false},
        {"server error",
            [this](Device&) {
                service.route("GET", QStringLiteral("/api/v1/sync/key"),
                    FakeAnswer::json(500, QJsonObject {{QStringLiteral("detail"), QStringLiteral("db down")}}));
            },
            false, SyncStatus::error(QStringLiteral("Server error 500: db down")), true, true},
        {"no access token", [this](Device&) { tokens->setAccessToken(std::nullopt); }, false,
            SyncStatus::error(QStringLiteral("Not authenticated")), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer->accounts.clear();
        peer->installRoutes();
        tokens->setAccessToken(QStringLiteral("token-1"));
        Device& d = makeDevice();
        if (c.arrange)
            c.arrange(d);
        service.clearLog();
        const qsizetype logBefore = newLogLines().size();
        QSignalSpy statusChanges(d.engine.get(), &SyncManagerProtocol::statusChanged);
        runToCompletion(d.engine->activate(QStringLiteral("Other@Example.org"), c.anonymous));
        EXPECT_EQ(d.engine->status().kind, c.expected.kind);
        EXPECT_EQ(d.engine->status().message.toStdString(), c.expected.message.toStdString());
        EXPECT_EQ(!service.requests().isEmpty(), c.requestSent);
        EXPECT_EQ(
            newLogLines().mid(logBefore).contains(QStringLiteral("Failed to check encryption key: ")), c.errorLogged);
        EXPECT_FALSE(d.engine->hasPeriodicSync());
        // Disabled was the status already: no change is announced for it.
        EXPECT_EQ(statusChanges.count(), c.expected == SyncStatus::disabled() ? 0 : 1);
        if (c.expected == SyncStatus::needsPassword() && d.keychain->symmetricKey()) {
            EXPECT_EQ(d.keychain->keyVersion(), 2);
        }
    }
}

TEST_F(SyncManagerTest, TwoDevicesOfOneAccountShareTheirHistory)
{
    Device& a = makeDevice();
    const auto first = a.addRecord(QStringLiteral("first note"));
    first->setTagNames({QStringLiteral("work")});
    a.addRecord(QStringLiteral("someone else's"), QStringLiteral("user-2"));
    a.addRecord(QStringLiteral("still busy"), kUser, QStringLiteral("processing"));
    a.context().save();

    runToCompletion(a.engine->activate(kEmail, false));
    EXPECT_EQ(a.engine->status(), SyncStatus::needsSetup());
    runToCompletion(a.engine->setupEncryption(kPassword, kEmail));
    EXPECT_EQ(a.engine->status(), SyncStatus::synced());
    EXPECT_TRUE(a.engine->hasPeriodicSync());
    EXPECT_EQ(a.keychain->encryptionPassword(), kPassword);
    EXPECT_EQ(a.keychain->keyVersion(), 1);
    EXPECT_TRUE(first->syncedAt());
    EXPECT_EQ(a.engine->unsyncedCount(), 0);
    EXPECT_TRUE(a.engine->lastSyncDate());
    EXPECT_EQ(peer->accounts[QStringLiteral("token-1")].items[QStringLiteral("transcription")].size(), 1);

    // The second device: the address typed in other letters and with spaces.
    Device& b = makeDevice();
    runToCompletion(b.engine->activate(kEmail, false));
    EXPECT_EQ(b.engine->status(), SyncStatus::needsPassword());
    runToCompletion(b.engine->unlockWithPassword(kPassword, QStringLiteral(" ADA@Example.ORG\t")));
    EXPECT_EQ(b.engine->status(), SyncStatus::synced());
    const auto copy = b.record(first->id());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->text(), QStringLiteral("first note"));
    EXPECT_EQ(copy->userId(), kUser);
    EXPECT_EQ(copy->tagNames(), QStringList {QStringLiteral("work")});
    EXPECT_EQ(b.createdTags, QStringList {QStringLiteral("work")});
    EXPECT_TRUE(copy->syncedAt());
    EXPECT_EQ(copy->createdAt(), first->createdAt().addMSecs(-(first->createdAt().time().msec() % 1)));
    EXPECT_EQ(b.records().size(), 1u);

    // A favourite set on the second device reaches the first.
    copy->toggleFavorite();
    b.context().save();
    runToCompletion(b.engine->refreshUnsyncedCount());
    EXPECT_EQ(b.engine->unsyncedCount(), 1);
    runToCompletion(b.engine->performSync());
    runToCompletion(a.engine->performSync());
    EXPECT_TRUE(first->isFavorite());
    // The second pull asked from the service's stamp, "+" and all.
    const FakeRequest lastPull = service.requests("GET", QStringLiteral("/api/v1/sync/pull")).last();
    EXPECT_TRUE(lastPull.queryValue(QStringLiteral("since")).contains(QLatin1Char('+')));
    EXPECT_EQ(a.engine->status(), SyncStatus::synced());

    // A deletion on the first device removes the record and its audio on the second.
    copy->setAudioRetainedId(QStringLiteral("audio-b"));
    b.context().save();
    const QString id = SyncManagerProtocol::itemIdentifier(first->id());
    a.context().remove(first);
    a.context().save();
    runToCompletion(a.engine->deleteTranscription(id));
    runToCompletion(b.engine->performSync());
    EXPECT_FALSE(b.record(QUuid::fromString(id)));
    EXPECT_EQ(b.deletedAudio, QStringList {QStringLiteral("audio-b")});

    // A wrong password fails after the download and stores nothing.
    Device& c = makeDevice();
    runToCompletion(c.engine->activate(kEmail, false));
    try {
        runToCompletion(c.engine->unlockWithPassword(QStringLiteral("s3cret pass"), kEmail));
        ADD_FAILURE() << "unlock succeeded";
    } catch (const CryptoError& error) {
        EXPECT_TRUE(error.description().startsWith(QStringLiteral("Decryption failed: ")));
    }
    EXPECT_EQ(c.engine->status(), SyncStatus::needsPassword());
    EXPECT_FALSE(c.keychain->symmetricKey());
    EXPECT_FALSE(newLogLines().contains(kPassword.trimmed()));

    // Set-up for an account that has a key is a conflict and changes nothing.
    try {
        runToCompletion(c.engine->setupEncryption(kPassword, kEmail));
        ADD_FAILURE() << "set-up succeeded";
    } catch (const SyncAPIError& error) {
        EXPECT_EQ(error.errorDescription(), QStringLiteral("Key conflict: Key already exists"));
    }
    EXPECT_FALSE(c.keychain->symmetricKey());
}

// Devices of one account through a key change, a deletion made without the
// key, an edit of a version's text and an item that claims a key the account
// does not have: the service and the histories end up alike and nothing
// deleted comes back.
TEST_F(SyncManagerTest, TwoDevicesStayInStepThroughAKeyChangeADeletionAndAVersionEdit)
{
    Device& a = setUpDevice();
    const auto shared = a.addRecord(QStringLiteral("shared note"));
    const auto doomed = a.addRecord(QStringLiteral("to be deleted"));
    const auto edited = a.addRecord(QStringLiteral("edited on both"));
    const auto starred = a.addRecord(QStringLiteral("starred with the old key"));
    runToCompletion(a.engine->performSync());
    Device& b = makeDevice();
    runToCompletion(b.engine->activate(kEmail, false));
    runToCompletion(b.engine->unlockWithPassword(kPassword, kEmail));
    ASSERT_EQ(b.records().size(), 4u);
    ASSERT_TRUE(b.engine->hasPeriodicSync());
    Device& c = makeDevice();
    runToCompletion(c.engine->activate(kEmail, false));
    runToCompletion(c.engine->unlockWithPassword(kPassword, kEmail));
    ASSERT_EQ(c.records().size(), 4u);

    // The account's key is replaced (a reset on a third device): the first
    // device unlocks the new key and writes with it.
    auto& account = peer->accounts[QStringLiteral("token-1")];
    auto& items = account.items[QStringLiteral("transcription")];
    const QByteArray newKey = crypto->generateSymmetricKey();
    account.protectedSymmetricKey = CryptoService::encodeBase64(
        crypto->encryptSymmetricKey(newKey, crypto->deriveStretchedMasterKey(kPassword, kEmail)));
    account.keyVersion = 2;

    // Nothing is sealed with the new key yet when the third device, still on
    // the old key, stars a record. Its pass asks the service for the key's
    // version before it pushes, and stops: sealed with the old key, the star
    // would be marked sent while the devices on the new key, unable to open
    // it, sent their older copy back.
    const QString starredId = SyncManagerProtocol::itemIdentifier(starred->id());
    const auto cStarred = c.record(starred->id());
    clock.advance(std::chrono::seconds(1));
    cStarred->toggleFavorite();
    c.context().save();
    runToCompletion(c.engine->performSync());
    EXPECT_EQ(c.engine->status(), SyncStatus::needsPassword());
    EXPECT_FALSE(cStarred->syncedAt());
    EXPECT_EQ(items.value(starredId).keyVersion, 1);

    runToCompletion(a.engine->activate(kEmail, false));
    ASSERT_EQ(a.engine->status(), SyncStatus::needsPassword());
    runToCompletion(a.engine->unlockWithPassword(kPassword, kEmail));
    clock.advance(std::chrono::seconds(1));
    shared->setText(QStringLiteral("shared note, newer"));
    shared->markEdited();
    const auto created = a.addRecord(QStringLiteral("made after the key change"));
    runToCompletion(a.engine->performSync());
    const QString sharedId = SyncManagerProtocol::itemIdentifier(shared->id());
    ASSERT_EQ(items.value(sharedId).keyVersion, 2);
    const QString newerCopy = items.value(sharedId).encryptedData;

    // The second device stays signed in. Its next timed pass meets items
    // sealed with the newer key: it stops there, before it repairs or pushes
    // anything, keeps its pull stamp so that it receives them once unlocked,
    // and asks for the password.
    const auto waiting = b.addRecord(QStringLiteral("written on the second device"));
    const QString stampBeforeReset = b.engine->lastSyncTimestamp(QStringLiteral("transcription"));
    const int pushesBeforeReset = service.requestCount("POST", QStringLiteral("/api/v1/sync/push"));
    QSignalSpy bBusy(b.engine.get(), &SyncManagerProtocol::isSyncingChanged);
    clock.advance(std::chrono::seconds(300));
    EXPECT_TRUE(spinUntil([&] { return bBusy.count() >= 2 && !a.engine->isSyncing() && !c.engine->isSyncing(); }));
    EXPECT_EQ(b.engine->status(), SyncStatus::needsPassword());
    EXPECT_EQ(b.engine->lastSyncTimestamp(QStringLiteral("transcription")), stampBeforeReset);
    EXPECT_EQ(service.requestCount("POST", QStringLiteral("/api/v1/sync/push")), pushesBeforeReset);
    EXPECT_EQ(items.value(sharedId).keyVersion, 2);
    EXPECT_EQ(items.value(sharedId).encryptedData, newerCopy);
    EXPECT_TRUE(b.record(shared->id())->syncedAt());
    EXPECT_FALSE(waiting->syncedAt());
    EXPECT_FALSE(items.contains(SyncManagerProtocol::itemIdentifier(waiting->id())));
    EXPECT_TRUE(b.engine->hasPeriodicSync());
    EXPECT_TRUE(newLogLines().contains(QStringLiteral("Sync stopped: the account's key was replaced")));

    // The second device learns that its key is old; its timer keeps ticking
    // but no pass may run with that key.
    runToCompletion(b.engine->activate(kEmail, false));
    EXPECT_EQ(b.engine->status(), SyncStatus::needsPassword());
    const QString bStamp = b.engine->lastSyncTimestamp(QStringLiteral("transcription"));
    clock.advance(std::chrono::seconds(300));
    EXPECT_TRUE(
        spinUntil([&] { return !a.engine->isSyncing() && !b.engine->isSyncing() && !c.engine->isSyncing(); }));
    spinEvents();
    EXPECT_EQ(b.engine->status(), SyncStatus::needsPassword());
    EXPECT_EQ(b.engine->lastSyncTimestamp(QStringLiteral("transcription")), bStamp);
    EXPECT_EQ(items.value(sharedId).keyVersion, 2);
    EXPECT_EQ(items.value(sharedId).encryptedData, newerCopy);
    EXPECT_TRUE(newLogLines().contains(QStringLiteral("Cannot sync: the key on this device")));

    // Signed out and in again, the second device holds no key; a synced record
    // deleted now must not come back once it is unlocked.
    b.engine->deactivate();
    runToCompletion(b.engine->activate(kEmail, false));
    ASSERT_FALSE(b.keychain->symmetricKey());
    const QString doomedId = SyncManagerProtocol::itemIdentifier(doomed->id());
    b.context().remove(b.record(doomed->id()));
    b.context().save();
    runToCompletion(b.engine->deleteTranscription(doomedId));
    EXPECT_EQ(b.engine->pendingRemoteDeletions(), QStringList {doomedId});

    runToCompletion(b.engine->unlockWithPassword(kPassword, kEmail));
    EXPECT_EQ(b.engine->status(), SyncStatus::synced());
    EXPECT_FALSE(b.record(doomed->id()));
    EXPECT_TRUE(items.value(doomedId).isDeleted);
    EXPECT_TRUE(b.engine->pendingRemoteDeletions().isEmpty());
    ASSERT_TRUE(b.record(created->id()));
    EXPECT_EQ(b.record(shared->id())->text(), QStringLiteral("shared note, newer"));
    for (const auto& item : items) {
        if (!item.isDeleted) {
            EXPECT_EQ(item.keyVersion, 2) << item.id.toStdString();
        }
    }
    runToCompletion(a.engine->performSync());
    EXPECT_FALSE(a.record(doomed->id()));

    // The third device unlocks the new key: the star it kept goes out sealed
    // with it and reaches the first device.
    runToCompletion(c.engine->unlockWithPassword(kPassword, kEmail));
    EXPECT_EQ(c.engine->status(), SyncStatus::synced());
    EXPECT_TRUE(cStarred->syncedAt());
    EXPECT_EQ(items.value(starredId).keyVersion, 2);
    runToCompletion(a.engine->performSync());
    EXPECT_TRUE(starred->isFavorite());

    // The second device stars a record; later, before any pass, the first
    // saves one of its versions' text, as the record page does. Whichever is
    // newer, both devices must end with the same copy.
    const auto bEdited = b.record(edited->id());
    clock.advance(std::chrono::seconds(1));
    bEdited->toggleFavorite();
    b.context().save();
    clock.advance(std::chrono::seconds(1));
    edited->saveVersions({{QStringLiteral("Original"), QStringLiteral("edited on both"), {}, {}, {}},
        {QStringLiteral("v1: Short"), QStringLiteral("shorter"), {}, {}, {}}});
    edited->markEdited();
    a.context().save();
    runToCompletion(b.engine->performSync());
    runToCompletion(a.engine->performSync());
    runToCompletion(b.engine->performSync());
    EXPECT_EQ(bEdited->updatedAt(), edited->updatedAt());
    EXPECT_EQ(bEdited->isFavorite(), edited->isFavorite());
    EXPECT_TRUE(edited->syncedAt());
    EXPECT_TRUE(bEdited->syncedAt());

    // Another client writes an item that claims a key version the account
    // does not have (the version travels outside the sealed data). The
    // service does not back the claim: the item is skipped and logged, and
    // the passes go on and push what waits.
    const QUuid forgedId = QUuid::createUuid();
    const QString forgedItemId = SyncManagerProtocol::itemIdentifier(forgedId);
    const SyncPullItemResponse forged = sealedItem(b, forgedItemId, payloadFor(forgedId, QStringLiteral("forged")));
    SyncAPIClient otherClient(apiBase(), tokens);
    runToCompletion(otherClient.push(
        QStringLiteral("transcription"), {SyncPushItem {forgedItemId, forged.encryptedData, forged.iv, 7}}));
    clock.advance(std::chrono::seconds(1));
    bEdited->toggleFavorite();
    b.context().save();
    runToCompletion(b.engine->performSync());
    EXPECT_EQ(b.engine->status(), SyncStatus::synced());
    EXPECT_FALSE(b.record(forgedId));
    EXPECT_TRUE(bEdited->syncedAt());
    EXPECT_EQ(b.keychain->keyVersion(), 2);
    EXPECT_TRUE(newLogLines().contains(QStringLiteral("Skipping item ") + forgedItemId));
    runToCompletion(a.engine->performSync());
    EXPECT_EQ(a.engine->status(), SyncStatus::synced());
    EXPECT_FALSE(a.record(forgedId));
    EXPECT_EQ(edited->isFavorite(), bEdited->isFavorite());
}

TEST_F(SyncManagerTest, ThePeriodicTimerRunsAPassEveryFiveMinutes)
{
    Device& a = setUpDevice();
    const int before = pullRequests();
    clock.advance(std::chrono::seconds(299));
    spinEvents();
    EXPECT_EQ(pullRequests(), before);
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(spinUntil([&] { return pullRequests() == before + 3 && !a.engine->isSyncing(); }));
    clock.advance(std::chrono::seconds(300));
    EXPECT_TRUE(spinUntil([&] { return pullRequests() == before + 6 && !a.engine->isSyncing(); }));
    // Activating again leaves exactly one timer.
    runToCompletion(a.engine->activate(kEmail, false));
    EXPECT_EQ(clock.pendingCount(), 1);
    a.engine->deactivate();
    EXPECT_EQ(clock.pendingCount(), 0);
}

TEST_F(SyncManagerTest, DeactivationClearsOnlyTheNamedAccount)
{
    Device& a = setUpDevice();
    const QString otherKey = QStringLiteral("sync.127-0-0-1|user-2.lastSync.transcription");
    a.defaults->setValue(otherKey, QStringLiteral("keep"));
    EXPECT_NE(a.engine->lastSyncTimestamp(QStringLiteral("transcription")), SyncManager::epochTimestamp);

    // The session has ended: nobody is current, but the account is named.
    user.reset();
    a.engine->deactivate(std::optional<QString>(kUser));
    runToCompletion(a.keychain->flush());
    user = AuthUser {kUser, kEmail, std::nullopt, false};
    for (const QString& type : SyncManager::itemTypes)
        EXPECT_EQ(a.engine->lastSyncTimestamp(type), SyncManager::epochTimestamp);
    EXPECT_EQ(a.defaults->string(otherKey), QStringLiteral("keep"));
    EXPECT_TRUE(a.store->items.isEmpty());
    EXPECT_EQ(a.engine->status(), SyncStatus::disabled());
    EXPECT_FALSE(a.engine->lastSyncDate());
    EXPECT_EQ(a.engine->unsyncedCount(), 0);
    EXPECT_FALSE(a.engine->hasPeriodicSync());
    // The migration flags stay.
    EXPECT_TRUE(a.defaults->boolValue(QStringLiteral("sync.127-0-0-1|user-1.com.murmelo.sync.fullResync.v2")));
}

TEST_F(SyncManagerTest, AResultForAnAccountThatIsNoLongerCurrentIsDropped)
{
    Device& a = setUpDevice();
    const QString stamp = a.engine->lastSyncTimestamp(QStringLiteral("transcription"));
    const auto waiting = a.addRecord(QStringLiteral("written by user-1"));
    // The account changes while the first page is on its way.
    service.route("GET", QStringLiteral("/api/v1/sync/pull"), [&](const FakeRequest& request) {
        user = AuthUser {QStringLiteral("user-2"), QStringLiteral("b@example.org"), std::nullopt, false};
        return peer->pull(request);
    });
    runToCompletion(a.engine->performSync());
    EXPECT_FALSE(a.engine->isSyncing());
    EXPECT_EQ(a.engine->status(), SyncStatus::synced());
    EXPECT_FALSE(a.defaults->contains(QStringLiteral("sync.127-0-0-1|user-2.lastSync.transcription")));
    user = AuthUser {kUser, kEmail, std::nullopt, false};
    EXPECT_EQ(a.engine->lastSyncTimestamp(QStringLiteral("transcription")), stamp);
    EXPECT_EQ(service.requestCount("POST", QStringLiteral("/api/v1/sync/push")), 0);
    EXPECT_FALSE(waiting->syncedAt());
}

TEST_F(SyncManagerTest, ADeactivationDuringTheKeyCheckWins)
{
    Device& a = makeDevice();
    // The session ends while the key check is on its way.
    service.route("GET", QStringLiteral("/api/v1/sync/key"), [&](const FakeRequest& request) {
        a.engine->deactivate();
        return peer->getKey(request);
    });
    runToCompletion(a.engine->activate(kEmail, false));
    EXPECT_EQ(a.engine->status(), SyncStatus::disabled());

    // The same during an unlock: nothing is stored for the ended session.
    peer->installRoutes();
    Device& b = setUpDevice();
    Q_UNUSED(b);
    Device& c = makeDevice();
    runToCompletion(c.engine->activate(kEmail, false));
    service.route("GET", QStringLiteral("/api/v1/sync/key"), [&](const FakeRequest& request) {
        c.engine->deactivate();
        return peer->getKey(request);
    });
    // The unlock says it did not finish rather than returning as a success.
    EXPECT_TRUE(errorOf<SyncInterruptedError>(c.engine->unlockWithPassword(kPassword, kEmail)));
    EXPECT_FALSE(c.keychain->symmetricKey());
    EXPECT_EQ(c.engine->status(), SyncStatus::disabled());
    EXPECT_FALSE(c.engine->hasPeriodicSync());
}

// What happens to a set-up whose key upload is under way when the engine is
// activated again for the same account, or deactivated.
TEST_F(SyncManagerTest, ASetUpOvertakenWhileTheKeyIsUploadedReportsItsTrueOutcome)
{
    struct Case {
        const char* name;
        bool deactivate;
    };
    for (const Case c : {Case {"activated again", false}, Case {"deactivated", true}}) {
        SCOPED_TRACE(c.name);
        peer->accounts.clear();
        peer->installRoutes();
        Device& a = makeDevice();
        runToCompletion(a.engine->activate(kEmail, false));
        ASSERT_EQ(a.engine->status(), SyncStatus::needsSetup());
        service.route("POST", QStringLiteral("/api/v1/sync/key"), [&](const FakeRequest& request) {
            if (c.deactivate)
                a.engine->deactivate();
            else
                TaskHandle::start([&a](CancellationToken) -> QCoro::Task<void> {
                    co_await a.engine->activate(kEmail, false);
                });
            return peer->postKey(request);
        });
        const std::exception_ptr failure = failureOf(a.engine->setupEncryption(kPassword, kEmail));
        EXPECT_TRUE(peer->accounts[QStringLiteral("token-1")].protectedSymmetricKey);
        if (c.deactivate) {
            // The session ended: nothing is kept and the caller is told.
            EXPECT_TRUE(failure);
            EXPECT_FALSE(a.keychain->symmetricKey());
            EXPECT_EQ(a.engine->status(), SyncStatus::disabled());
        } else {
            // The account holds a key this device must hold too.
            EXPECT_FALSE(failure);
            EXPECT_TRUE(a.keychain->symmetricKey());
            EXPECT_EQ(a.keychain->keyVersion(), peer->accounts[QStringLiteral("token-1")].keyVersion);
            EXPECT_TRUE(spinUntil([&] { return a.engine->status() == SyncStatus::synced(); }));
            EXPECT_TRUE(a.engine->hasPeriodicSync());
        }
        EXPECT_TRUE(spinUntil([&] { return !a.engine->isSyncing(); }));
    }
}

TEST_F(SyncManagerTest, MergeKeepsToTheItemAndTheAccount)
{
    Device& a = setUpDevice();
    const QUuid id = QUuid::createUuid();
    const QString itemId = SyncManagerProtocol::itemIdentifier(id);
    auto& engine = *a.engine;
    const QString type = QStringLiteral("transcription");

    // A payload that names another record is corrupted.
    EXPECT_EQ(engine.processIncomingItem(
                  sealedItem(a, itemId, payloadFor(QUuid::createUuid(), QStringLiteral("x"))), type, false),
        IncomingItemResult::irrecoverable);
    // A new record belongs to the account that pulled it.
    SyncTranscriptionPayload payload = payloadFor(id, QStringLiteral("hello"));
    payload.userId = QStringLiteral("user-2");
    payload.updatedAt = QStringLiteral("2026-01-02T03:04:05.678Z");
    EXPECT_EQ(engine.processIncomingItem(sealedItem(a, itemId, payload), type, false), IncomingItemResult::applied);
    auto record = a.record(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->userId(), kUser);
    EXPECT_EQ(record->sessionId(), QStringLiteral("synced_") + itemId);
    // Equal stamps keep the local copy; a millisecond later wins.
    payload.text = QStringLiteral("newer");
    EXPECT_EQ(engine.processIncomingItem(sealedItem(a, itemId, payload), type, false), IncomingItemResult::unchanged);
    payload.updatedAt = QStringLiteral("2026-01-02T03:04:05.679Z");
    EXPECT_EQ(engine.processIncomingItem(sealedItem(a, itemId, payload), type, false), IncomingItemResult::applied);
    EXPECT_EQ(record->text(), QStringLiteral("newer"));
    // A stamp without fraction digits counts as none.
    payload.updatedAt = QStringLiteral("2027-01-01T00:00:00Z");
    EXPECT_EQ(engine.processIncomingItem(sealedItem(a, itemId, payload), type, false), IncomingItemResult::unchanged);

    // Another account's record is neither updated nor deleted.
    const auto foreign = a.addRecord(QStringLiteral("foreign"), QStringLiteral("user-2"));
    const QString foreignId = SyncManagerProtocol::itemIdentifier(foreign->id());
    SyncTranscriptionPayload overwrite = payloadFor(foreign->id(), QStringLiteral("overwritten"));
    overwrite.updatedAt = QStringLiteral("2030-01-01T00:00:00.000Z");
    EXPECT_EQ(
        engine.processIncomingItem(sealedItem(a, foreignId, overwrite), type, false), IncomingItemResult::unchanged);
    const SyncPullItemResponse tombstone {foreignId, QString(), QString(), 1, QStringLiteral("c"), true};
    EXPECT_EQ(engine.processIncomingItem(tombstone, type, false), IncomingItemResult::unchanged);
    EXPECT_EQ(foreign->text(), QStringLiteral("foreign"));
    EXPECT_FALSE(foreign->isDeleted());

    // Items that can never be read are skipped, not failed.
    struct Skipped {
        const char* name;
        SyncPullItemResponse item;
        QString type;
    };
    const QList<Skipped> skipped = {
        {"unsupported type", sealedItem(a, itemId, payload), QStringLiteral("folder")},
        {"invalid base64", {itemId, QStringLiteral("AA AA"), QStringLiteral("AAAA"), 1, QStringLiteral("c"), false},
            type},
        {"tombstone without uuid", {QStringLiteral("../x"), QString(), QString(), 1, QStringLiteral("c"), true}, type},
    };
    for (const Skipped& s : skipped)
        EXPECT_EQ(engine.processIncomingItem(s.item, s.type, false), IncomingItemResult::irrecoverable) << s.name;

    // An item sealed with another key marks the local copy for upload again.
    record->setUpdatedAt(std::nullopt);
    const EncryptedItem foreignKey = crypto->encrypt("{}", QByteArray(32, 'z'));
    const SyncPullItemResponse undecryptable {itemId, CryptoService::encodeBase64(foreignKey.ciphertext),
        CryptoService::encodeBase64(foreignKey.iv), 1, QStringLiteral("c"), false};
    EXPECT_EQ(engine.processIncomingItem(undecryptable, type, false), IncomingItemResult::applied);
    EXPECT_FALSE(record->syncedAt());
    EXPECT_EQ(record->updatedAt(), record->createdAt());
}

TEST_F(SyncManagerTest, OneUnreadableItemDoesNotBlockThePush)
{
    Device& a = setUpDevice();
    const QString folderStamp = a.engine->lastSyncTimestamp(QStringLiteral("folder"));
    auto& items = peer->accounts[QStringLiteral("token-1")].items;
    items[QStringLiteral("folder")].insert(QStringLiteral("F1"),
        FakeSyncPeer::Item {QStringLiteral("F1"), QStringLiteral("AAAA"), QStringLiteral("AAAA"), 1,
            QStringLiteral("c"), QDateTime::currentDateTimeUtc(), false});
    items[QStringLiteral("transcription")].insert(QStringLiteral("bad"),
        FakeSyncPeer::Item {QStringLiteral("bad"), QStringLiteral("%%%"), QStringLiteral("AAAA"), 1,
            QStringLiteral("c"), QDateTime::currentDateTimeUtc(), false});
    const auto waiting = a.addRecord(QStringLiteral("waiting"));
    runToCompletion(a.engine->performSync());
    EXPECT_EQ(a.engine->status(), SyncStatus::synced());
    EXPECT_TRUE(waiting->syncedAt());
    // The folder item stays ahead of the stamp for a version that reads folders.
    EXPECT_EQ(a.engine->lastSyncTimestamp(QStringLiteral("folder")), folderStamp);
    EXPECT_NE(a.engine->lastSyncTimestamp(QStringLiteral("transcription")), folderStamp);
}

TEST_F(SyncManagerTest, PullPagesUntilTheServiceHasNoMore)
{
    Device& a = setUpDevice();
    auto& items = peer->accounts[QStringLiteral("token-1")].items[QStringLiteral("transcription")];
    for (int i = 0; i < 250; ++i) {
        const QUuid id = QUuid::createUuid();
        const QString itemId = SyncManagerProtocol::itemIdentifier(id);
        const SyncPullItemResponse sealed = sealedItem(a, itemId, payloadFor(id, QStringLiteral("n%1").arg(i)));
        items.insert(itemId,
            FakeSyncPeer::Item {itemId, sealed.encryptedData, sealed.iv, 1, QStringLiteral("c"),
                QDateTime::currentDateTimeUtc().addSecs(i), false});
    }
    service.clearLog();
    runToCompletion(a.engine->performSync());
    const auto pulls = service.requests("GET", QStringLiteral("/api/v1/sync/pull"));
    ASSERT_GE(pulls.size(), 3);
    EXPECT_EQ(pulls[0].queryValue(QStringLiteral("offset")), QStringLiteral("0"));
    EXPECT_EQ(pulls[1].queryValue(QStringLiteral("offset")), QStringLiteral("100"));
    EXPECT_EQ(pulls[2].queryValue(QStringLiteral("offset")), QStringLiteral("200"));
    EXPECT_EQ(pulls[0].queryValue(QStringLiteral("since")), pulls[2].queryValue(QStringLiteral("since")));
    EXPECT_EQ(a.records().size(), 250u);
    EXPECT_TRUE(newLogLines().contains(QStringLiteral("Pull transcription: received=250 applied=250")));

    // A service that always has more stops at an empty page.
    service.route("GET", QStringLiteral("/api/v1/sync/pull"),
        FakeAnswer::json(200,
            QJsonObject {{QStringLiteral("items"), QJsonArray {}},
                {QStringLiteral("server_timestamp"), QStringLiteral("2026-05-01T00:00:00.000Z")},
                {QStringLiteral("has_more"), true}, {QStringLiteral("total_count"), 9}}));
    service.clearLog();
    runToCompletion(a.engine->performSync());
    EXPECT_EQ(pullRequests(), 3);
}

TEST_F(SyncManagerTest, LongTextsAreMergedASliceEachWithTheEventLoopTurningBetweenSaves)
{
    // A first sync of meeting transcripts: a save's cost grows with the text
    // it writes and indexes, so a slice ends before its items' sealed data
    // passes the slice size, while short notes still share a save.
    Device& a = setUpDevice();
    auto& items = peer->accounts[QStringLiteral("token-1")].items[QStringLiteral("transcription")];
    const QString words = QStringLiteral("the quarterly planning meeting went over the budget ");
    constexpr int longTexts = 5;
    constexpr int shortNotes = 40;
    for (int i = 0; i < longTexts + shortNotes; ++i) {
        const QUuid id = QUuid::createUuid();
        const QString itemId = SyncManagerProtocol::itemIdentifier(id);
        // Half the slice size in characters: two of them are more than a slice.
        const QString text = i < longTexts
            ? QString::number(i) + words.repeated(int(SyncManager::mergeSliceSize / 2 / words.size()))
            : QStringLiteral("note %1").arg(i);
        const SyncPullItemResponse sealed = sealedItem(a, itemId, payloadFor(id, text));
        items.insert(itemId,
            FakeSyncPeer::Item {itemId, sealed.encryptedData, sealed.iv, 1, QStringLiteral("c"),
                QDateTime::currentDateTimeUtc().addSecs(i), false});
    }
    // Per save: the records stored by then, and the event loop's turns before it.
    int turns = 0;
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [&turns] { ++turns; });
    ticker.start();
    std::vector<std::pair<qint64, int>> saves;
    const auto connection = QObject::connect(&a.context(), &ModelContext::didSave,
        [&] { saves.emplace_back(a.context().fetchCount<TranscriptionRecord>(), turns); });
    runToCompletion(a.engine->performSync());
    QObject::disconnect(connection);
    ticker.stop();

    EXPECT_EQ(a.engine->status(), SyncStatus::synced());
    ASSERT_GE(saves.size(), size_t(longTexts));
    // Each long text but the last went alone (the notes may join the last).
    for (int i = 0; i + 1 < longTexts; ++i)
        EXPECT_EQ(saves[size_t(i)].first, i + 1) << "save " << i;
    EXPECT_LE(saves.size(), size_t(longTexts + 1));
    EXPECT_EQ(saves.back().first, longTexts + shortNotes);
    for (size_t i = 1; i < saves.size(); ++i)
        EXPECT_GT(saves[i].second, saves[i - 1].second) << "no turn of the event loop before save " << i;
    // The saves left the search index's merging to turns of their own, and
    // the pull did all of it.
    EXPECT_FALSE(a.context().owesSearchIndexMerge());
}

TEST_F(SyncManagerTest, ALongMergeLetsTheStoreLogStartOverInsteadOfGrowingWithIt)
{
    // A first sync of hundreds of long transcripts saves a slice at every
    // turn, faster than the store's log is copied back. Unless the merge lets
    // the copy finish now and then, the log never starts over and grows by
    // everything merged, and each save extends the file.
    Device& a = setUpDevice();
    auto& items = peer->accounts[QStringLiteral("token-1")].items[QStringLiteral("transcription")];
    const QString words = QStringLiteral("the quarterly planning meeting went over the budget and the roadmap ");
    constexpr int meetings = 300;
    qsizetype merged = 0;
    for (int i = 0; i < meetings; ++i) {
        const QUuid id = QUuid::createUuid();
        const QString itemId = SyncManagerProtocol::itemIdentifier(id);
        const QString text = QString::number(i) + words.repeated(30000 / int(words.size()));
        merged += text.size();
        const SyncPullItemResponse sealed = sealedItem(a, itemId, payloadFor(id, text));
        items.insert(itemId,
            FakeSyncPeer::Item {itemId, sealed.encryptedData, sealed.iv, 1, QStringLiteral("c"),
                QDateTime::currentDateTimeUtc().addSecs(i), false});
    }
    // Nine million characters opened and merged: under the sanitizers on a busy
    // machine that takes longer than the usual safety limit.
    runToCompletion(a.engine->performSync(), std::chrono::minutes(2));
    ASSERT_EQ(a.engine->status(), SyncStatus::synced());
    ASSERT_EQ(a.context().fetchCount<TranscriptionRecord>(), meetings);

    // The log file keeps the largest size it had.
    const qint64 logSize = QFileInfo(a.context().storePath() + QStringLiteral("-wal")).size();
    const qint64 bound = qint64(WalCheckpointer::behindPages) * 4096 * 2;
    EXPECT_LT(logSize, bound) << "the log grew to " << logSize << " bytes for " << merged
                              << " characters merged";
}

TEST_F(SyncManagerTest, PushSkipsWhatCannotBeEncodedAndStampsOnlyUnchangedRecords)
{
    Device& a = setUpDevice();
    const auto broken = a.addRecord(QStringLiteral("broken"));
    broken->setMeetingSwitchTimestamp(std::nan(""));
    const auto edited = a.addRecord(QStringLiteral("edited in flight"));
    const auto plain = a.addRecord(QStringLiteral("plain"));
    a.context().save();
    service.route("POST", QStringLiteral("/api/v1/sync/push"), [&](const FakeRequest& request) {
        edited->setText(QStringLiteral("changed meanwhile"));
        // Assigned its own value: what was sent is still current.
        plain->setText(QStringLiteral("plain"));
        return peer->push(request);
    });
    runToCompletion(a.engine->performSync());
    EXPECT_EQ(a.engine->status(), SyncStatus::synced());
    EXPECT_FALSE(broken->syncedAt());
    EXPECT_FALSE(edited->syncedAt());
    EXPECT_TRUE(plain->syncedAt());
    const auto pushed = service.requests("POST", QStringLiteral("/api/v1/sync/push")).last().json().object();
    EXPECT_EQ(pushed.value(QStringLiteral("items")).toArray().size(), 2);
    EXPECT_TRUE(newLogLines().contains(QStringLiteral("cannot be encoded")));
    EXPECT_FALSE(newLogLines().contains(QStringLiteral("changed meanwhile")));
}

TEST_F(SyncManagerTest, ALongPushGoesInBatchesInTheOrderTheRecordsWereMade)
{
    // Several fetches' worth of records: batches of at most 50, oldest first,
    // each stamped once the service has it. During the first upload a record
    // of a later batch, already read, is deleted and another one edited.
    Device& a = setUpDevice();
    std::vector<std::shared_ptr<TranscriptionRecord>> made;
    for (int i = 0; i < 320; ++i) {
        clock.advance(std::chrono::milliseconds(10));
        made.push_back(a.addRecord(QStringLiteral("note %1").arg(i)));
    }
    const auto deleted = made[120];
    const auto edited = made[130];
    const QString deletedId = SyncManagerProtocol::itemIdentifier(deleted->id());
    int uploads = 0;
    service.route("POST", QStringLiteral("/api/v1/sync/push"), [&](const FakeRequest& request) {
        if (++uploads == 1) {
            a.context().remove(deleted);
            edited->setText(QStringLiteral("edited during the first upload"));
            a.context().save();
        }
        return peer->push(request);
    });
    service.clearLog();
    runToCompletion(a.engine->performSync());
    EXPECT_EQ(a.engine->status(), SyncStatus::synced());

    QStringList sent;
    const auto pushes = service.requests("POST", QStringLiteral("/api/v1/sync/push"));
    EXPECT_EQ(pushes.size(), 7);
    for (const FakeRequest& push : pushes) {
        const QJsonArray items = push.json().object().value(QStringLiteral("items")).toArray();
        EXPECT_LE(items.size(), 50);
        for (const QJsonValue& item : items)
            sent << item.toObject().value(QStringLiteral("id")).toString();
    }
    QStringList expected;
    for (const auto& record : made) {
        if (record != deleted)
            expected << SyncManagerProtocol::itemIdentifier(record->id());
    }
    EXPECT_TRUE(sent == expected);
    EXPECT_FALSE(sent.contains(deletedId));
    for (const auto& record : made) {
        if (record != deleted) {
            EXPECT_TRUE(record->syncedAt()) << record->text().toStdString();
        }
    }
    EXPECT_EQ(a.engine->unsyncedCount(), 0);
    const auto payload = storedPayload(a, *edited);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->text, QStringLiteral("edited during the first upload"));
}

// A record deleted on another device whose local deletion cannot be saved at
// first: its audio stays until the deletion is written, and then goes (left
// on disk, it would be adopted back as a record).
TEST_F(SyncManagerTest, TheAudioOfARecordDeletedElsewhereGoesWithTheSaveThatWritesTheDeletion)
{
    Device& a = setUpDevice();
    const auto record = a.addRecord(QStringLiteral("deleted elsewhere"));
    record->setAudioRetainedId(QStringLiteral("audio-1"));
    a.context().save();
    runToCompletion(a.engine->performSync());
    ASSERT_TRUE(record->syncedAt());
    SyncAPIClient otherDevice(apiBase(), tokens);
    runToCompletion(otherDevice.deleteItems(
        QStringLiteral("transcription"), {SyncManagerProtocol::itemIdentifier(record->id())}));

    const QString storePath = a.context().storePath();
    const auto storeSql = [&](const QString& statement) {
        const QString name = QStringLiteral("store-sql");
        int value = -1;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(storePath);
            EXPECT_TRUE(db.open());
            QSqlQuery query(db);
            EXPECT_TRUE(query.exec(statement)) << statement.toStdString();
            if (query.next())
                value = query.value(0).toInt();
        }
        QSqlDatabase::removeDatabase(name);
        return value;
    };
    const auto storedRecords = [&] { return storeSql(QStringLiteral("SELECT COUNT(*) FROM ZTRANSCRIPTIONRECORD")); };
    storeSql(QStringLiteral("CREATE TRIGGER refuseDelete BEFORE DELETE ON ZTRANSCRIPTIONRECORD "
                            "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    runToCompletion(a.engine->performSync());
    EXPECT_EQ(a.engine->status().kind, SyncStatus::Kind::Error);
    EXPECT_TRUE(a.deletedAudio.isEmpty());
    EXPECT_EQ(storedRecords(), 1);

    storeSql(QStringLiteral("DROP TRIGGER refuseDelete"));
    runToCompletion(a.engine->performSync());
    EXPECT_EQ(a.engine->status(), SyncStatus::synced());
    EXPECT_EQ(storedRecords(), 0);
    EXPECT_EQ(a.deletedAudio, QStringList {QStringLiteral("audio-1")});
}

TEST_F(SyncManagerTest, ARecordNotYetSavedWhenThePushStartsGoesWithTheSavedOnes)
{
    // The push's list of records is read off this thread from what is saved;
    // with a record the context holds unsaved, it is read here, with that
    // record in it.
    Device& a = setUpDevice();
    const auto saved = a.addRecord(QStringLiteral("saved before the pass"));
    auto unsaved = TranscriptionRecord::make(kUser, QStringLiteral("not saved yet"), QStringLiteral("s-unsaved"),
        QStringLiteral("en"), 900, 3, std::nullopt, std::nullopt, QStringLiteral("completed"), std::nullopt,
        std::nullopt);
    a.context().insert(unsaved);
    service.clearLog();
    runToCompletion(a.engine->performSync());

    EXPECT_EQ(a.engine->status(), SyncStatus::synced());
    qsizetype pushed = 0;
    for (const FakeRequest& push : service.requests("POST", QStringLiteral("/api/v1/sync/push")))
        pushed += push.json().object().value(QStringLiteral("items")).toArray().size();
    EXPECT_EQ(pushed, 2);
    EXPECT_TRUE(saved->syncedAt());
    EXPECT_TRUE(unsaved->syncedAt());
    EXPECT_EQ(a.engine->unsyncedCount(), 0);
}

TEST_F(SyncManagerTest, LongMeetingsArePushedAFetchEachWhileShortNotesShareOne)
{
    // A push reads its records a window at a time on this thread: a window
    // ends before its records' stored texts and segments pass the window
    // size, so that reading and copying out a history of long meetings does
    // not hold the event loop, while short notes still share a window.
    Device& a = setUpDevice();
    constexpr int meetings = 4;
    constexpr int notes = 40;
    std::vector<MeetingSegment> segments;
    const QString words = QStringLiteral("we went over the budget and the release plan for the next quarter ");
    qsizetype stored = 0;
    while (stored <= SyncManager::pushWindowSize / 2) {
        MeetingSegment segment {QStringLiteral("spk_0"), QStringLiteral("Speaker 1"), words.repeated(15),
            double(segments.size()), double(segments.size()) + 1, QStringLiteral("00:00"), QStringLiteral("00:01")};
        stored += segment.text.size();
        segments.push_back(segment);
    }
    const QByteArray segmentsData = *MeetingSegment::encodeList(segments);
    std::vector<std::shared_ptr<TranscriptionRecord>> made;
    for (int i = 0; i < meetings + notes; ++i) {
        clock.advance(std::chrono::milliseconds(10));
        made.push_back(a.addRecord(i < meetings ? QStringLiteral("meeting %1").arg(i) : QStringLiteral("note %1").arg(i)));
        if (i < meetings) {
            made.back()->setIsMeetingMode(true);
            made.back()->setMeetingSegmentsData(segmentsData);
        }
    }
    a.context().save();
    service.clearLog();
    runToCompletion(a.engine->performSync());
    EXPECT_EQ(a.engine->status(), SyncStatus::synced());

    std::vector<qsizetype> batchSizes;
    for (const FakeRequest& push : service.requests("POST", QStringLiteral("/api/v1/sync/push")))
        batchSizes.push_back(push.json().object().value(QStringLiteral("items")).toArray().size());
    // Each meeting but the last alone; the notes join the last.
    EXPECT_EQ(batchSizes, (std::vector<qsizetype> {1, 1, 1, 1 + notes}));
    for (const auto& record : made)
        EXPECT_TRUE(record->syncedAt()) << record->text().toStdString();
    const auto payload = storedPayload(a, *made.front());
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->meetingSegments, segments);
}

TEST_F(SyncManagerTest, AFailedRemoteDeletionIsRetriedBeforeTheNextPull)
{
    Device& a = setUpDevice();
    const auto record = a.addRecord(QStringLiteral("to delete"));
    runToCompletion(a.engine->performSync());
    ASSERT_TRUE(record->syncedAt());
    const QString id = SyncManagerProtocol::itemIdentifier(record->id());
    a.context().remove(record);
    a.context().save();

    service.route("POST", QStringLiteral("/api/v1/sync/delete"),
        FakeAnswer::json(500, QJsonObject {{QStringLiteral("detail"), QStringLiteral("busy")}}));
    runToCompletion(a.engine->deleteTranscription(id));
    EXPECT_EQ(a.engine->pendingRemoteDeletions(), QStringList {id});
    // A full re-pull still offers the item: it does not come back meanwhile.
    a.defaults->remove(QStringLiteral("sync.127-0-0-1|user-1.lastSync.transcription"));
    runToCompletion(a.engine->performSync());
    EXPECT_FALSE(a.record(QUuid::fromString(id)));
    EXPECT_EQ(a.engine->pendingRemoteDeletions(), QStringList {id});

    peer->installRoutes();
    service.clearLog();
    runToCompletion(a.engine->performSync());
    ASSERT_GE(service.requests().size(), 2);
    EXPECT_EQ(service.requests().first().path, QStringLiteral("/api/v1/sync/delete"));
    EXPECT_TRUE(a.engine->pendingRemoteDeletions().isEmpty());
    EXPECT_TRUE(peer->accounts[QStringLiteral("token-1")].items[QStringLiteral("transcription")].value(id).isDeleted);
}

// "Delete all recordings" offline: the purge the service did not get is kept
// for the account and sent first at its next pass, which pulls and pushes
// nothing until it has gone through (whatever it moved, the purge would delete).
// A failed purge is sent again by whatever runs next for the account: a pass,
// which goes no further until it succeeds, and also a pass that cannot run
// (no key, a key of another version, no consent) or an activation that ends
// without one, since the purge needs only the account's sign-in.
TEST_F(SyncManagerTest, AFailedPurgeIsSentAgainByTheNextPassOrActivation)
{
    struct Case {
        const char* name;
        std::function<void(Device&)> arrange;
        bool activation; // retried by an activation, not by a pass
        bool passRuns;
    };
    const QList<Case> cases = {
        {"a pass", {}, false, true},
        {"a pass without the key", [](Device& d) { d.keychain->setSymmetricKey(std::nullopt); }, false, false},
        {"a pass with a key of another version",
            [](Device& d) { d.keychain->setKeyVersion(d.keychain->keyVersion() + 1); }, false, false},
        {"a pass without consent", [this](Device&) { consent = false; }, false, false},
        {"an activation without the key on this device",
            [](Device& d) { d.keychain->setSymmetricKey(std::nullopt); }, true, false},
    };
    const QString purgePath = QStringLiteral("/api/v1/sync/purge");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer->accounts.clear();
        peer->installRoutes();
        consent = true;
        Device& a = setUpDevice();
        a.addRecord(QStringLiteral("synced before"));
        runToCompletion(a.engine->performSync());
        // Looked up each time: the purge drops the account's item lists.
        const auto itemCount = [this] {
            return peer->accounts[QStringLiteral("token-1")].items[QStringLiteral("transcription")].size();
        };
        ASSERT_EQ(itemCount(), 1);

        service.route("POST", purgePath,
            FakeAnswer::json(503, QJsonObject {{QStringLiteral("detail"), QStringLiteral("offline")}}));
        bool thrown = false;
        auto purging = [&]() -> QCoro::Task<void> {
            try {
                co_await a.engine->purgeRemoteData();
            } catch (const SyncAPIError&) {
                thrown = true;
            }
        };
        runToCompletion(purging());
        EXPECT_TRUE(thrown) << "the caller still learns that it failed";
        EXPECT_TRUE(a.engine->hasPendingPurge());

        if (c.arrange)
            c.arrange(a);
        a.addRecord(QStringLiteral("recorded after"));
        const auto retry = [&] {
            runToCompletion(c.activation ? a.engine->activate(kEmail, false) : a.engine->performSync());
        };

        // Still failing: sent, and nothing is pulled or pushed.
        service.clearLog();
        retry();
        EXPECT_EQ(service.requestCount("POST", purgePath), 1);
        for (const FakeRequest& request : service.requests())
            EXPECT_TRUE(request.path == purgePath || request.path == QStringLiteral("/api/v1/sync/key"))
                << request.path.toStdString();
        EXPECT_TRUE(a.engine->hasPendingPurge());
        if (c.passRuns) {
            EXPECT_EQ(a.engine->status().kind, SyncStatus::error(QString()).kind);
        }

        // Back online: purged first; a pass then goes on and pushes what is new.
        peer->installRoutes();
        service.clearLog();
        retry();
        EXPECT_EQ(service.requestCount("POST", purgePath), 1);
        EXPECT_FALSE(a.engine->hasPendingPurge());
        if (c.passRuns) {
            EXPECT_TRUE(!service.requests().isEmpty() && service.requests().first().path == purgePath);
            EXPECT_EQ(itemCount(), 1) << "only the record made after the purge";
        } else {
            EXPECT_EQ(itemCount(), 0);
        }
        retry();
        EXPECT_EQ(service.requestCount("POST", purgePath), 1) << "sent once";
    }
}

// Stretching that notes whether the main thread served a zero timer while it ran.
class ObservedCrypto : public CryptoService {
public:
    ObservedCrypto()
        : CryptoService(1000)
    {
    }
    StretchedKeyPair deriveStretchedMasterKey(const QString& password, const QString& email) const override
    {
        // Waits a bounded time for the timer; it can fire only if this runs off the main thread.
        for (int i = 0; i < 200 && !timerFired.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        firedBeforeEnd = timerFired.load();
        return CryptoService::deriveStretchedMasterKey(password, email);
    }
    mutable std::atomic<bool> timerFired {false};
    mutable std::atomic<bool> firedBeforeEnd {false};
};

TEST_F(SyncManagerTest, TheMainThreadServesEventsWhileThePasswordIsStretched)
{
    auto observed = std::make_shared<ObservedCrypto>();
    Device& a = makeDevice(observed);
    runToCompletion(a.engine->activate(kEmail, false));
    QTimer::singleShot(0, [observed] { observed->timerFired = true; });
    runToCompletion(a.engine->setupEncryption(kPassword, kEmail));
    EXPECT_TRUE(observed->firedBeforeEnd.load());
    EXPECT_EQ(a.engine->status(), SyncStatus::synced());
}

// Encryption that, on its first call, has the main thread run an edit and
// waits a bounded time for it: the edit can run only if this is off the main
// thread.
class EditingCrypto : public CryptoService {
public:
    EditingCrypto()
        : CryptoService(1000)
    {
    }
    EncryptedItem encrypt(const QByteArray& plaintext, const QByteArray& key) const override
    {
        if (edit && !started.exchange(true)) {
            QMetaObject::invokeMethod(
                qApp, [this] { edit(); edited = true; }, Qt::QueuedConnection);
            for (int i = 0; i < 200 && !edited.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            editedBeforeEnd = edited.load();
        }
        return CryptoService::encrypt(plaintext, key);
    }
    std::function<void()> edit;
    mutable std::atomic<bool> started {false};
    mutable std::atomic<bool> edited {false};
    mutable std::atomic<bool> editedBeforeEnd {false};
};

TEST_F(SyncManagerTest, ThePushSealsOffTheMainThreadAndStampsOnlyRecordsUnchangedSinceTheirValuesWereRead)
{
    auto editing = std::make_shared<EditingCrypto>();
    Device& a = makeDevice(editing);
    runToCompletion(a.engine->activate(kEmail, false));
    runToCompletion(a.engine->setupEncryption(kPassword, kEmail));
    const auto changed = a.addRecord(QStringLiteral("changed"));
    const auto reassigned = a.addRecord(QStringLiteral("reassigned"));
    const auto plain = a.addRecord(QStringLiteral("plain"));
    editing->edit = [&] {
        changed->setText(QStringLiteral("changed while sealed"));
        // Assigned its own value: the content sent is still the current one.
        reassigned->setText(QStringLiteral("reassigned"));
    };
    runToCompletion(a.engine->performSync());
    EXPECT_TRUE(editing->editedBeforeEnd.load());
    EXPECT_EQ(a.engine->status(), SyncStatus::synced());
    // Edited before its batch was sent, the record goes with what it holds now.
    EXPECT_TRUE(changed->syncedAt());
    EXPECT_TRUE(reassigned->syncedAt());
    EXPECT_TRUE(plain->syncedAt());
    EXPECT_EQ(a.engine->unsyncedCount(), 0);
    const auto payload = storedPayload(a, *changed);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->text, QStringLiteral("changed while sealed"));
}

TEST_F(SyncManagerTest, PassesNeedAKeyAndConsentAndNeverOverlap)
{
    Device& a = makeDevice();
    runToCompletion(a.engine->performSync());
    EXPECT_TRUE(newLogLines().contains(QStringLiteral("Cannot sync: no symmetric key")));
    EXPECT_TRUE(service.requests().isEmpty());

    runToCompletion(a.engine->activate(kEmail, false));
    runToCompletion(a.engine->setupEncryption(kPassword, kEmail));
    consent = false;
    service.clearLog();
    runToCompletion(a.engine->performSync());
    EXPECT_TRUE(newLogLines().contains(QStringLiteral("Sync paused: consent outdated or missing")));
    EXPECT_TRUE(service.requests().isEmpty());
    consent = true;

    // A second call while a pass runs returns at once.
    bool secondReturned = false;
    service.route("GET", QStringLiteral("/api/v1/sync/pull"), [&](const FakeRequest& request) {
        runToCompletion(a.engine->performSync());
        secondReturned = true;
        return peer->pull(request);
    });
    runToCompletion(a.engine->performSync());
    EXPECT_TRUE(secondReturned);
    EXPECT_EQ(pullRequests(), 3);
    EXPECT_FALSE(a.engine->isSyncing());
}

TEST_F(SyncManagerTest, MigrationsRunOncePerAccount)
{
    Device& a = makeDevice();
    const auto tagged = a.addRecord(QStringLiteral("tagged"));
    tagged->setTagNames({QStringLiteral("t")});
    const auto meeting = a.addRecord(QStringLiteral("meeting"));
    meeting->setIsMeetingMode(true);
    const auto other = a.addRecord(QStringLiteral("other"), QStringLiteral("user-2"));
    const auto untouched = a.addRecord(QStringLiteral("never synced"));
    for (const auto& r : {tagged, meeting, other})
        r->setSyncedAt(QDateTime::currentDateTimeUtc());
    a.context().save();
    a.defaults->setValue(QStringLiteral("sync.127-0-0-1|user-1.lastSync.folder"), QStringLiteral("x"));

    runToCompletion(a.engine->activate(kEmail, false));
    for (const auto& r : {tagged, meeting, other, untouched})
        EXPECT_FALSE(r->syncedAt());
    EXPECT_EQ(a.engine->lastSyncTimestamp(QStringLiteral("folder")), SyncManager::epochTimestamp);
    const QString log = newLogLines();
    EXPECT_TRUE(log.contains(QStringLiteral("Tag resync migration: reset syncedAt on 1 tagged records")));
    EXPECT_TRUE(log.contains(QStringLiteral("Meeting resync migration: reset syncedAt on 1 meeting records")));
    EXPECT_TRUE(log.contains(QStringLiteral("Full resync migration: reset syncedAt on 1 records + timestamps")));

    other->setSyncedAt(QDateTime::currentDateTimeUtc());
    a.context().save();
    runToCompletion(a.engine->activate(kEmail, false));
    EXPECT_TRUE(other->syncedAt());
    // The count covers the account's completed records without a stamp.
    EXPECT_EQ(a.engine->unsyncedCount(), 0); // not active: no count at needsSetup
    runToCompletion(a.engine->refreshUnsyncedCount());
    EXPECT_EQ(a.engine->unsyncedCount(), 3);
}

} // namespace
