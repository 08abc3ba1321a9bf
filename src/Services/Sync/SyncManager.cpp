/*
 * Drives the sync of transcriptions with the service: it checks the account's key, sets up or
 * unlocks encryption, keeps the periodic timer, and remembers deletions and purges that could not
 * be sent. Activation runs the one-time migrations, loads the keychain and compares key versions
 * before it starts a pass. State that must survive a restart lies in the defaults under a
 * namespace of environment and user, so accounts do not mix. Since the user or the manager can
 * change at a co_await, coroutines check a QPointer first and then a Run or Session taken earlier.
 * The model container has to be set before activation for the record migrations to take effect.
 */
#include "Services/Sync/SyncManager.h"

#include "Async/Clock.h"
#include "Async/TaskHandle.h"
#include "Core/ServerEnvironment.h"
#include "Core/UserDefaults.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Persistence/PersistenceError.h"
#include "Platform/Keychain/SecretServiceKeychain.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/KeychainTokenStorage.h"
#include "Services/Logging/LoggingService.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Sync/CryptoService.h"
#include "Services/Sync/SyncKeychain.h"
#include "Services/Sync/SyncPushReader.h"
#include "Services/Sync/SyncTranscriptionPayload.h"
#include "Services/Tags/TagManager.h"

#include <QPointer>

namespace {

const QString category = QStringLiteral("SyncManager");
const QString pendingDeletionsKey = QStringLiteral("pendingRemoteDeletions");
const QString pendingPurgeKey = QStringLiteral("pendingPurge");

// Flags of one-time migrations, stored per environment and user through syncDefaultsKey(). A
// changed name makes its migration run once more.
const QString kServerTimestampMigrated = QStringLiteral("com.murmelo.sync.serverTimestampMigrated");
const QString kMainContextMigrated = QStringLiteral("com.murmelo.sync.mainContextMigrated.v2");
const QString kTagResyncMigrated = QStringLiteral("com.murmelo.sync.tagResyncMigrated.v1");
const QString kMeetingResyncMigrated = QStringLiteral("com.murmelo.sync.meetingResyncMigrated.v1");
const QString kFullResync = QStringLiteral("com.murmelo.sync.fullResync.v2");

// A missing key reads as an empty list.
QStringList storedIds(const UserDefaults& store, const QString& key)
{
    QStringList ids;
    for (const QVariant& value : store.array(key).value_or(QVariantList()))
        ids << value.toString();
    return ids;
}

QString lastSyncBaseKey(const QString& type)
{
    return QStringLiteral("lastSync.") + type;
}

} // namespace

// ---- SyncProcessingError ----

SyncProcessingError::SyncProcessingError(QString type, int failed, int received)
    : m_type(std::move(type))
    , m_failed(failed)
    , m_received(received)
{
    m_what = errorDescription().toUtf8();
}

QString SyncProcessingError::errorDescription() const
{
    return QStringLiteral("Sync pull failed for %1: %2 of %3 items could not be processed.")
        .arg(m_type)
        .arg(m_failed)
        .arg(m_received);
}

QString SyncProcessingError::diagnostic() const
{
    return QStringLiteral("SyncProcessingError.pullFailed(type: \"%1\", failed: %2, received: %3)")
        .arg(m_type)
        .arg(m_failed)
        .arg(m_received);
}

// ---- Construction ----

SyncManager::SyncManager(Environment environment, QObject* parent)
    : SyncManagerProtocol(parent)
    , m_env(std::move(environment))
{
    // With one thread, the work handed to this pool runs one piece after another.
    m_logWriter.setMaxThreadCount(1);
}

// Cancels the tick still due. Coroutines in flight notice the destruction through their QPointer
// when they resume.
SyncManager::~SyncManager()
{
    stopPeriodicSync();
}

std::unique_ptr<SyncManager> SyncManager::makeForApplication()
{
    Environment env;
    env.crypto = std::make_shared<CryptoService>();
    const QString environmentID = ServerEnvironment::syncEnvironmentID();
    // The keychain items are named after the user record the token storage
    // keeps, read afresh at every use.
    auto tokenStorage = std::make_shared<KeychainTokenStorage>();
    // The provider builds its text with namespaceFor(), the function that also names the defaults
    // keys, so both stores use the same form. Missing or undecodable user data gives the "no-user"
    // namespace.
    env.keychain
        = std::make_shared<SyncKeychain>(std::make_shared<SecretServiceKeychain>(), [tokenStorage, environmentID] {
              std::optional<QString> userId;
              if (const auto data = tokenStorage->userData()) {
                  if (const auto user = AuthUser::decodeIfValid(*data))
                      userId = user->id;
              }
              return namespaceFor(environmentID, userId);
          });
    env.apiClient = std::make_shared<SyncAPIClient>(ServerEnvironment::apiBaseURL(), tokenStorage);
    env.currentUser = [] { return AuthService::shared().currentUser(); };
    env.hasValidSyncConsent = [] { return UserSettings::shared().hasValidSyncConsent(); };
    env.createTag = [](const QString& name) { TagManager::shared().createTag(name, false); };
    env.deleteAudioFiles = [](const QString& audioId) { AudioFileWriter::deleteFiles(audioId); };
    env.syncEnvironmentID = environmentID;
    return std::make_unique<SyncManager>(std::move(env));
}

// Accepts null: then there is no push reader, the unsynced count is left alone and the record
// migrations wait for a later activation.
void SyncManager::setModelContainer(std::shared_ptr<ModelContainer> container)
{
    // The reader of the store before is done with (its read in hand ends first).
    m_pushReader.reset();
    m_container = std::move(container);
    if (m_container)
        m_pushReader = std::make_unique<SyncPushReader>(m_container->mainContext().storePath());
    TaskHandle::start([self = QPointer<SyncManager>(this)](CancellationToken) -> QCoro::Task<void> {
        if (self)
            co_await self->refreshUnsyncedCount();
    });
}

// ---- State ----

UserDefaults& SyncManager::defaults() const
{
    return m_env.defaults ? *m_env.defaults : UserDefaults::standard();
}

std::optional<QString> SyncManager::currentUserId() const
{
    const auto user = m_env.currentUser ? m_env.currentUser() : std::nullopt;
    return user ? std::optional<QString>(user->id) : std::nullopt;
}

// Environment "E" and user "u1" give "E|u1"; signed out, it is "E|no-user". The result names both
// defaults and keychain items, so a change of format makes the stored values unreachable.
QString SyncManager::namespaceFor(const QString& environmentID, const std::optional<QString>& userId)
{
    return environmentID + QLatin1Char('|') + userId.value_or(QStringLiteral("no-user"));
}

QString SyncManager::syncDefaultsNamespace() const
{
    return namespaceFor(m_env.syncEnvironmentID, currentUserId());
}

// Gives for example "sync.E|u1.lastSync.transcription". Functions that take a namespace build the
// same form by hand and must stay in step with this one.
QString SyncManager::syncDefaultsKey(const QString& baseKey) const
{
    return QStringLiteral("sync.") + syncDefaultsNamespace() + QLatin1Char('.') + baseKey;
}

// A Run marks one activation period. Take it after startNewGeneration(), never before, or it is
// stale from the start.
SyncManager::Run SyncManager::currentRun() const
{
    return Run {m_generation, currentUserId()};
}

bool SyncManager::isCurrent(const Run& run) const
{
    return run.generation == m_generation && run.userId == currentUserId();
}

// A Session is looser than a Run: it ends with deactivate() or a change of user, but survives
// another activate(). Key derivation can therefore go on while the app activates again.
SyncManager::Session SyncManager::currentSession() const
{
    return Session {currentUserId(), m_deactivations};
}

bool SyncManager::isCurrent(const Session& session) const
{
    return session.deactivations == m_deactivations && session.userId == currentUserId();
}

// True only when the service's version was learned for the user signed in now and equals the
// stored one. It is false before the first answer and after deactivation.
bool SyncManager::keyMatchesService() const
{
    return m_serviceKey && m_serviceKey->userId == currentUserId()
        && m_env.keychain->keyVersion() == m_serviceKey->version;
}

// Throws rather than returns, so that nested coroutines unwind together up to the handler for
// StaleRun.
void SyncManager::requireCurrent(const Run& run) const
{
    if (!isCurrent(run))
        throw StaleRun {};
}

void SyncManager::setStatus(const SyncStatus& status)
{
    if (m_status == status)
        return;
    // Stored before the signal, so that a slot reading the status sees the new value. The setters
    // below follow the same order and stay silent when nothing changed.
    m_status = status;
    emit statusChanged();
}

void SyncManager::setLastSyncDate(const std::optional<QDateTime>& date)
{
    if (m_lastSyncDate == date)
        return;
    m_lastSyncDate = date;
    emit lastSyncDateChanged();
}

void SyncManager::setIsSyncing(bool value)
{
    if (m_isSyncing == value)
        return;
    m_isSyncing = value;
    emit isSyncingChanged();
}

void SyncManager::setUnsyncedCount(int value)
{
    if (m_unsyncedCount == value)
        return;
    m_unsyncedCount = value;
    emit unsyncedCountChanged();
}

void SyncManager::startNewGeneration()
{
    // Makes each Run taken so far stale.
    ++m_generation;
    // A pass still in flight belongs to the old generation: it stops at its
    // next resume without writing, so it no longer holds the busy flag.
    m_currentPass = 0;
    setIsSyncing(false);
}

// Without a stored value the pull starts at epochTimestamp, so removing the key is how a full pull
// is requested.
QString SyncManager::lastSyncTimestamp(const QString& type) const
{
    return defaults().string(syncDefaultsKey(lastSyncBaseKey(type))).value_or(epochTimestamp);
}

// Without a value from the caller, the device's own clock is used.
void SyncManager::saveLastSyncTimestamp(const QString& type, const std::optional<QString>& value)
{
    defaults().setValue(
        syncDefaultsKey(lastSyncBaseKey(type)), value.value_or(SyncIsoFormatter::string(Clock::shared().wallNow())));
}

// Takes the namespace as an argument because the account being cleaned up may no longer be the
// current one.
void SyncManager::removeLastSyncTimestamps(const QString& namespaceText)
{
    for (const QString& type : itemTypes)
        defaults().remove(QStringLiteral("sync.") + namespaceText + QLatin1Char('.') + lastSyncBaseKey(type));
}

// ---- Activation ----

QCoro::Task<> SyncManager::activate(QString email, bool isAnonymous)
{
    Q_UNUSED(email);
    // An anonymous user gets the disabled status before anything else happens: no new generation,
    // no migration and no request.
    if (isAnonymous) {
        setStatus(SyncStatus::disabled());
        co_return;
    }
    startNewGeneration();
    const Run run = currentRun();
    QPointer<SyncManager> self(this);

    // These run before the first co_await, so stale timestamps and syncedAt marks are gone before
    // the pass below can read them.
    migrateToServerTimestamps();
    migrateTaggedRecordsForResync();
    migrateMeetingRecordsForResync();
    migrateForFullResync();

    // Whether the key check found the device's key current, so that a pass follows.
    bool passFollows = true;
    try {
        // The account's stored values must be readable before they are compared.
        auto loading = m_env.keychain->load();
        co_await std::move(loading);
        if (!self)
            co_return;
        // The object is known to exist here, which has to be checked first. A change of user or a
        // newer activation during the load ends this one through StaleRun.
        requireCurrent(run);
        auto checking = m_env.apiClient->getEncryptionKey();
        const SyncKeyResponse key = co_await std::move(checking);
        if (!self)
            co_return;
        requireCurrent(run);
        // Remembered even if the device's own key turns out to be outdated, since
        // keyMatchesService() compares against it.
        m_serviceKey = ServiceKey {run.userId, key.keyVersion};
        const auto storedKey = m_env.keychain->symmetricKey();
        // A differing version means that the stored key is not the one the service holds now:
        // stored 1 against 2 asks for the password again, although a key is present.
        if (!storedKey || m_env.keychain->keyVersion() != key.keyVersion) {
            setStatus(SyncStatus::needsPassword());
            passFollows = false;
        } else {
            setStatus(SyncStatus::synced());
            // Started only for an unlocked device; after needsPassword the timer starts in
            // finishUnlock().
            startPeriodicSync();
        }
    } catch (const StaleRun&) {
        // A newer activation or a deactivation owns the status now, so nothing is changed here.
        co_return;
    } catch (const SyncAPIError& error) {
        if (!self || !isCurrent(run))
            co_return;
        // No key at the service means that sync was not set up for this account, which is a normal
        // state and not logged as an error.
        if (error.kind() == SyncAPIError::Kind::keyNotFound) {
            m_serviceKey.reset();
            setStatus(SyncStatus::needsSetup());
        } else {
            logError(QStringLiteral("Failed to check encryption key: ") + error.errorDescription(), category);
            setStatus(SyncStatus::error(error.errorDescription()));
        }
        // Carries the decision out of the handler, because co_await is not allowed inside a catch
        // block.
        passFollows = false;
    }
    if (!passFollows) {
        // A purge that waits is sent all the same.
        auto purging = retryPendingPurgeWithoutAPass();
        co_await std::move(purging);
        co_return;
    }
    auto counting = refreshUnsyncedCount();
    co_await std::move(counting);
    if (!self || !isCurrent(run))
        co_return;
    auto syncing = performSync();
    co_await std::move(syncing);
}

// Uses the user signed in at this moment. When the stored user may already be gone, call the
// overload with the id, or the wrong namespace is cleared.
void SyncManager::deactivate()
{
    deactivate(currentUserId());
}

// Ends passes and set-ups in flight first, then forgets the account's key and timestamps, so the
// next activation pulls from the start. The queued deletions and a pending purge stay in the
// defaults and are sent when the account comes back.
void SyncManager::deactivate(const std::optional<QString>& userId)
{
    startNewGeneration();
    // Ends the Sessions as well, so that a set-up or unlock resuming later does not store its key
    // again.
    ++m_deactivations;
    m_serviceKey.reset();
    stopPeriodicSync();
    const QString namespaceText = namespaceFor(m_env.syncEnvironmentID, userId);
    m_env.keychain->clear(namespaceText);
    removeLastSyncTimestamps(namespaceText);
    setStatus(SyncStatus::disabled());
    setLastSyncDate(std::nullopt);
    setIsSyncing(false);
    setUnsyncedCount(0);
    logInfo(QStringLiteral("Sync deactivated (timestamps reset)"), category);
}

// ---- Periodic sync ----

void SyncManager::startPeriodicSync()
{
    stopPeriodicSync();
    scheduleTick();
}

void SyncManager::stopPeriodicSync()
{
    if (m_timerId != 0)
        Clock::shared().cancelScheduled(m_timerId);
    // 0 stands for no timer, which makes a second stop harmless.
    m_timerId = 0;
}

void SyncManager::scheduleTick()
{
    // Each tick schedules its successor, and m_timerId is replaced with it, so stopPeriodicSync()
    // cancels the latest one.
    m_timerId = Clock::shared().schedule(syncInterval, this, [this] {
        // The next tick is due 300 s after this one, whatever this pass does.
        scheduleTick();
        TaskHandle::start([self = QPointer<SyncManager>(this)](CancellationToken) -> QCoro::Task<void> {
            if (self)
                co_await self->performSync();
        });
    });
}

// ---- Set-up and unlock ----

QCoro::Task<> SyncManager::setupEncryption(QString password, QString email)
{
    const Session session = currentSession();
    QPointer<SyncManager> self(this);
    auto deriving = deriveStretchedMasterKeyOffMainThread(m_env.crypto, password, email);
    const StretchedKeyPair keys = co_await std::move(deriving);
    // Checked before the request: a key must not be registered for an account that signed out
    // during the derivation.
    if (!self || !isCurrent(session))
        throw SyncInterruptedError();
    const QByteArray symmetricKey = m_env.crypto->generateSymmetricKey();
    const QByteArray wrapped = m_env.crypto->encryptSymmetricKey(symmetricKey, keys);
    auto creating = m_env.apiClient->createEncryptionKey(CryptoService::encodeBase64(wrapped));
    const SyncKeyResponse answer = co_await std::move(creating);
    if (!self)
        throw SyncInterruptedError();
    if (!isCurrent(session)) {
        // The key cannot be kept for an account whose session has ended; the
        // password just chosen unlocks it on the next activation.
        logWarning(QStringLiteral("Encryption set-up interrupted after the key was registered (key_version=%1)")
                       .arg(answer.keyVersion),
            category);
        throw SyncInterruptedError();
    }
    auto finishing = finishUnlock(
        symmetricKey, password, answer.keyVersion, QStringLiteral("Encryption set up successfully (key_version="));
    co_await std::move(finishing);
}

// Fetches the wrapped key and opens it with the key pair derived from password and email. Whatever
// is thrown before finishUnlock() leaves the stored key and the status untouched.
QCoro::Task<> SyncManager::unlockWithPassword(QString password, QString email)
{
    const Session session = currentSession();
    QPointer<SyncManager> self(this);
    auto deriving = deriveStretchedMasterKeyOffMainThread(m_env.crypto, password, email);
    const StretchedKeyPair keys = co_await std::move(deriving);
    if (!self || !isCurrent(session))
        throw SyncInterruptedError();
    auto fetching = m_env.apiClient->getEncryptionKey();
    const SyncKeyResponse answer = co_await std::move(fetching);
    if (!self || !isCurrent(session))
        throw SyncInterruptedError();
    const auto wrapped = CryptoService::decodeBase64(answer.protectedSymmetricKey);
    if (!wrapped)
        throw CryptoError::invalidData(QStringLiteral("Invalid base64 for protected key"));
    const QByteArray symmetricKey = m_env.crypto->decryptSymmetricKey(*wrapped, keys);
    auto finishing = finishUnlock(
        symmetricKey, password, answer.keyVersion, QStringLiteral("Encryption unlocked (key_version="));
    co_await std::move(finishing);
}

// The common end of set-up and unlock. Callers must have checked their Session just before, since
// the values go to whichever account is current.
QCoro::Task<> SyncManager::finishUnlock(
    QByteArray symmetricKey, QString password, qint64 keyVersion, const QString& logPrefix)
{
    m_env.keychain->setSymmetricKey(symmetricKey);
    m_env.keychain->setEncryptionPassword(password);
    m_env.keychain->setKeyVersion(keyVersion);
    // Set together with the stored version, so that keyMatchesService() holds for the pass below.
    m_serviceKey = ServiceKey {currentUserId(), keyVersion};
    setStatus(SyncStatus::synced());
    // logPrefix refers to the caller's temporary, so it has to be used before the first co_await.
    // A QCoro task runs at once up to that point, while the temporary still exists.
    logInfo(logPrefix + QString::number(m_env.keychain->keyVersion()) + QLatin1Char(')'), category);
    startPeriodicSync();
    // The key is stored: the operation has succeeded. The first pass belongs
    // to this generation; a newer activation runs its own.
    const Run run = currentRun();
    QPointer<SyncManager> self(this);
    auto counting = refreshUnsyncedCount();
    co_await std::move(counting);
    if (!self || !isCurrent(run))
        co_return;
    auto syncing = performSync();
    co_await std::move(syncing);
}

// ---- Remote deletion and the unsynced count ----

QStringList SyncManager::pendingRemoteDeletions() const
{
    return storedIds(defaults(), syncDefaultsKey(pendingDeletionsKey));
}

// An empty list removes the key, so no empty entry stays behind.
void SyncManager::setPendingRemoteDeletions(const QString& namespaceText, const QStringList& ids)
{
    const QString key = QStringLiteral("sync.") + namespaceText + QLatin1Char('.') + pendingDeletionsKey;
    if (ids.isEmpty())
        defaults().remove(key);
    else
        defaults().setValue(key, ids);
}

// Adds the id once; a second failure for the same record changes nothing.
void SyncManager::queueRemoteDeletion(const QString& namespaceText, const QString& id)
{
    const QString key = QStringLiteral("sync.") + namespaceText + QLatin1Char('.') + pendingDeletionsKey;
    QStringList ids = storedIds(defaults(), key);
    if (!ids.contains(id)) {
        ids << id;
        setPendingRemoteDeletions(namespaceText, ids);
    }
}

QCoro::Task<> SyncManager::deleteTranscription(QString id)
{
    // A failure is remembered for the account the record belonged to, even
    // when another account is signed in by the time the answer comes.
    const QString namespaceText = syncDefaultsNamespace();
    if (!m_env.keychain->symmetricKey()) {
        // Without the key (not unlocked yet, or the keychain still loading)
        // the deletion waits for the first pass after unlock; sent nowhere,
        // the next pull would bring the record back.
        const auto user = m_env.currentUser ? m_env.currentUser() : std::nullopt;
        // Signed-out and anonymous users have nothing at the service to delete, so nothing is
        // queued for them.
        if (user && !user->isAnonymous) {
            queueRemoteDeletion(namespaceText, id);
            logInfo(QStringLiteral("Queued sync deletion of transcription ") + id, category);
        }
        co_return;
    }
    QPointer<SyncManager> self(this);
    try {
        auto deleting = m_env.apiClient->deleteItems(QStringLiteral("transcription"), {id});
        co_await std::move(deleting);
        if (!self)
            co_return;
        logInfo(QStringLiteral("Sync-deleted transcription ") + id, category);
    } catch (const SyncAPIError& error) {
        if (!self)
            co_return;
        logWarning(QStringLiteral("Failed to sync-delete ") + id + QStringLiteral(": ") + error.diagnostic(), category);
        // Queued after the failure under the namespace taken at the start, not under that of the
        // user signed in now.
        queueRemoteDeletion(namespaceText, id);
    }
}

// Sends the queued ids in one request. A service failure is logged and lets the pass go on, while
// a stale Run or a destroyed manager ends it with StaleRun.
QCoro::Task<> SyncManager::retryPendingDeletions(Run run)
{
    const QStringList ids = pendingRemoteDeletions();
    if (ids.isEmpty())
        co_return;
    const QString namespaceText = syncDefaultsNamespace();
    QPointer<SyncManager> self(this);
    try {
        auto deleting = m_env.apiClient->deleteItems(QStringLiteral("transcription"), ids);
        co_await std::move(deleting);
    } catch (const SyncAPIError& error) {
        if (!self)
            throw StaleRun {};
        // They stay queued and keep their items out of the merge; the pass goes on.
        logWarning(QStringLiteral("Failed to retry %1 pending sync deletions: ").arg(ids.size()) + error.diagnostic(),
            category);
        requireCurrent(run);
        co_return;
    }
    if (!self)
        throw StaleRun {};
    // Deletions queued while the request ran wait for the next pass.
    QStringList remaining
        = storedIds(defaults(), QStringLiteral("sync.") + namespaceText + QLatin1Char('.') + pendingDeletionsKey);
    // Takes out just the ids that were sent: with a and b sent and c queued meanwhile, c remains.
    for (const QString& id : ids)
        remaining.removeAll(id);
    setPendingRemoteDeletions(namespaceText, remaining);
    logInfo(QStringLiteral("Sync-deleted %1 pending transcriptions").arg(ids.size()), category);
    // Checked after the queue is written: the service did delete the items, so that has to be
    // recorded even if the Run is over.
    requireCurrent(run);
}

bool SyncManager::hasPendingPurge() const
{
    return defaults().value(syncDefaultsKey(pendingPurgeKey)).toBool();
}

// Absence means false, so clearing the flag removes the key.
void SyncManager::setPendingPurge(const QString& namespaceText, bool pending)
{
    const QString key = QStringLiteral("sync.") + namespaceText + QLatin1Char('.') + pendingPurgeKey;
    if (pending)
        defaults().setValue(key, true);
    else
        defaults().remove(key);
}

// The caller gets the failure as an exception, and the purge is also queued for a retry. Success
// clears a purge queued earlier, as this one has done its work.
QCoro::Task<qint64> SyncManager::purgeRemoteData()
{
    // Remembered for the account that asked, whoever is signed in by the answer.
    const QString namespaceText = syncDefaultsNamespace();
    QPointer<SyncManager> self(this);
    std::optional<SyncAPIError> failure;
    qint64 count = 0;
    try {
        auto purging = m_env.apiClient->purge();
        count = co_await std::move(purging);
    } catch (const SyncAPIError& error) {
        failure = error;
    }
    // Skipped when the manager is gone, because the defaults are reached through it. The count or
    // the error still goes to the caller.
    if (self)
        setPendingPurge(namespaceText, failure.has_value());
    if (failure) {
        if (self)
            logWarning(
                QStringLiteral("Sync purge failed, queued for the next pass: ") + failure->diagnostic(), category);
        throw *failure;
    }
    co_return count;
}

// Does nothing without a queued purge. Unlike a failed deletion, a failed purge is thrown on to
// the caller.
QCoro::Task<> SyncManager::retryPendingPurge(Run run)
{
    if (!hasPendingPurge())
        co_return;
    const QString namespaceText = syncDefaultsNamespace();
    QPointer<SyncManager> self(this);
    qint64 count = 0;
    try {
        auto purging = m_env.apiClient->purge();
        count = co_await std::move(purging);
    } catch (const SyncAPIError& error) {
        if (!self)
            throw StaleRun {};
        // It stays queued; the pass ends here.
        logWarning(QStringLiteral("Failed to retry the pending sync purge: ") + error.diagnostic(), category);
        // A stale Run comes out as StaleRun instead of the service's error, so an old account's
        // failure is not taken for the current one's.
        requireCurrent(run);
        throw;
    }
    if (!self)
        throw StaleRun {};
    // Cleared for the account that queued it, before the Run is checked, or a finished purge would
    // be sent again later.
    setPendingPurge(namespaceText, false);
    logInfo(QStringLiteral("🗑️ Sync data purged: %1 items (queued purge)").arg(count), category);
    requireCurrent(run);
}

QCoro::Task<> SyncManager::retryPendingPurgeWithoutAPass()
{
    // The purge needs only the account's sign-in, not the sync key or the
    // consent: a device that cannot pass (locked, consent withdrawn, the key
    // replaced elsewhere) still sends it. A purge already on its way, of a
    // pass or of this road, is not sent twice.
    if (m_isSyncing || m_purgeInFlight || !hasPendingPurge())
        co_return;
    const auto user = m_env.currentUser ? m_env.currentUser() : std::nullopt;
    if (!user || user->isAnonymous)
        co_return;
    // No co_await lies between the check and this line, so two calls cannot both get through.
    m_purgeInFlight = true;
    QPointer<SyncManager> self(this);
    try {
        auto retrying = retryPendingPurge(currentRun());
        co_await std::move(retrying);
    } catch (const SyncAPIError&) {
        // Logged; it stays queued for the next activation or pass.
    } catch (const StaleRun&) {
    } catch (const std::exception& error) {
        // An answer that could not be read: it stays queued.
        if (self)
            logWarning(
                QStringLiteral("Failed to retry the pending sync purge: ") + QString::fromUtf8(error.what()), category);
    }
    // Reached after success and after the failures caught above. Left set, the flag would block
    // this road for as long as the manager lives.
    if (self)
        m_purgeInFlight = false;
}

// Counts the current user's completed records whose syncedAt is null. Without a container, without
// a user or on a store error, the previous count stays.
QCoro::Task<> SyncManager::refreshUnsyncedCount()
{
    if (!m_container)
        co_return;
    const auto userId = currentUserId();
    if (!userId)
        co_return;
    FetchDescriptor descriptor;
    descriptor.predicate = Predicate::equals(QStringLiteral("userId"), *userId)
        && Predicate::equals(QStringLiteral("status"), QStringLiteral("completed"))
        && Predicate::isNull(QStringLiteral("syncedAt"));
    try {
        setUnsyncedCount(int(m_container->mainContext().fetchCount<TranscriptionRecord>(descriptor)));
    } catch (const PersistenceError& error) {
        logError(QStringLiteral("Failed to count unsynced records: ") + error.description(), category);
    }
}

// ---- Resync migrations ----

void SyncManager::migrateToServerTimestamps()
{
    auto& store = defaults();
    // Both flags are needed to skip: an account that has just one of them has its timestamps reset
    // once more.
    if (store.boolValue(syncDefaultsKey(kServerTimestampMigrated))
        && store.boolValue(syncDefaultsKey(kMainContextMigrated)))
        return;
    removeLastSyncTimestamps(syncDefaultsNamespace());
    store.setValue(syncDefaultsKey(kServerTimestampMigrated), true);
    store.setValue(syncDefaultsKey(kMainContextMigrated), true);
    logInfo(QStringLiteral("Reset sync timestamps → full re-pull (v2: mainContext fix)"), category);
}

namespace {

// The shape the three record migrations share: fetch, reset syncedAt where
// the test holds, save once, log, and set the flag.
void resetSyncedRecords(UserDefaults& store, const QString& flagKey, ModelContainer* container,
    const Predicate& predicate, const std::function<bool(const TranscriptionRecord&)>& test,
    const std::function<void()>& before, const std::function<QString(int)>& line)
{
    if (store.boolValue(flagKey))
        return;
    // Returns without setting the flag, so the migration is tried again at the next activation.
    if (!container)
        return;
    // Runs even if no record matches afterwards.
    if (before)
        before();
    std::vector<std::shared_ptr<TranscriptionRecord>> records;
    try {
        FetchDescriptor descriptor;
        descriptor.predicate = predicate;
        records = container->mainContext().fetch<TranscriptionRecord>(descriptor);
    } catch (const PersistenceError&) {
    }
    int count = 0;
    for (const auto& record : records) {
        // The predicate narrows the fetch in the store; the test decides what a query cannot
        // express. An empty test accepts each fetched record.
        if (test && !test(*record))
            continue;
        // A null syncedAt is what marks a record as unsynced, the same condition
        // refreshUnsyncedCount() counts by.
        record->setSyncedAt(std::nullopt);
        ++count;
    }
    if (count > 0) {
        try {
            container->mainContext().save();
        } catch (const PersistenceError&) {
        }
        logInfo(line(count), QStringLiteral("SyncManager"));
    }
    // Set even when nothing matched, so that later activations skip the fetch.
    store.setValue(flagKey, true);
}

} // namespace

// The column may hold data that decodes to an empty list, so the test looks at the decoded names
// as well.
void SyncManager::migrateTaggedRecordsForResync()
{
    resetSyncedRecords(
        defaults(), syncDefaultsKey(kTagResyncMigrated), m_container.get(),
        Predicate::isNotNull(QStringLiteral("syncedAt")) && Predicate::isNotNull(QStringLiteral("tagNamesData")),
        [](const TranscriptionRecord& record) { return !record.tagNames().isEmpty(); }, {},
        [](int n) { return QStringLiteral("Tag resync migration: reset syncedAt on %1 tagged records").arg(n); });
}

// The predicate alone decides here, so no test is passed.
void SyncManager::migrateMeetingRecordsForResync()
{
    resetSyncedRecords(defaults(), syncDefaultsKey(kMeetingResyncMigrated), m_container.get(),
        Predicate::isNotNull(QStringLiteral("syncedAt")) && Predicate::equals(QStringLiteral("isMeetingMode"), true),
        {}, {},
        [](int n) { return QStringLiteral("Meeting resync migration: reset syncedAt on %1 meeting records").arg(n); });
}

// Clears the pull timestamps along with syncedAt, so that both directions start over. It runs last
// in activate() and matches records the two narrower migrations left marked as synced.
void SyncManager::migrateForFullResync()
{
    const QString namespaceText = syncDefaultsNamespace();
    resetSyncedRecords(
        defaults(), syncDefaultsKey(kFullResync), m_container.get(), Predicate::isNotNull(QStringLiteral("syncedAt")),
        {}, [this, namespaceText] { removeLastSyncTimestamps(namespaceText); },
        [](int n) {
            return QStringLiteral("Full resync migration: reset syncedAt on %1 records + timestamps").arg(n);
        });
}
