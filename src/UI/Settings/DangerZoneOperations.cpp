/*
 * Deletes a user's recordings or whole account in coroutines that report through signals. Deleting
 * recordings removes the local records first, then the audio, then the synced data unless the user
 * is anonymous. Deleting an account starts with the account service and touches local data only
 * once that has succeeded. The outside work goes through the callables in Services, which shared()
 * fills with the real ones. Both operations may outlive the object while suspended, so they hold a
 * guarded pointer to it and check that before using members again.
 */
#include "UI/Settings/DangerZoneOperations.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContext.h"
#include "Services/Auth/AuthError.h"
#include "Services/Auth/AuthService.h"
#include "Services/Logging/LoggingService.h"
#include "Services/PendingQueue/AudioStorageManager.h"

#include <QCoreApplication>

#include <exception>

namespace {

const QString kCategory = QStringLiteral("Settings");

// Kept apart from the shared instance and looked up on each purge, so the function can be
// installed before or after shared() is first called.
std::function<QCoro::Task<qint64>()>& installedPurge()
{
    static std::function<QCoro::Task<qint64>()> purge;
    return purge;
}

// Rethrows to recover the type, so the pointer must hold an exception. AuthError is tried first so
// that its own description is used.
QString describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AuthError& e) {
        return e.errorDescription();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

DangerZoneOperations& DangerZoneOperations::shared()
{
    static auto* instance = [] {
        Services services;
        services.currentUserId = []() -> std::optional<QString> {
            const auto user = AuthService::shared().currentUser();
            return user ? std::optional<QString>(user->id) : std::nullopt;
        };
        services.isAnonymous = [] {
            // False when nobody is signed in, as well as for a user with a full account.
            const auto user = AuthService::shared().currentUser();
            return user && user->isAnonymous;
        };
        services.deleteAccount = [] { return AuthService::shared().deleteAccount(); };
        services.purgeSyncData = []() -> QCoro::Task<qint64> {
            // Thrown inside a coroutine, so it surfaces where the task is awaited; purge() catches
            // it there and reports a failed purge.
            if (!installedPurge())
                throw std::runtime_error("sync client not available");
            co_return co_await installedPurge()();
        };
        services.deleteAudio = [](const std::optional<QString>& userId) {
            AudioStorageManager::shared().deleteAccountRecordings(userId);
        };
        return new DangerZoneOperations(std::move(services), qApp);
    }();
    return *instance;
}

void DangerZoneOperations::setSyncPurge(std::function<QCoro::Task<qint64>()> purge)
{
    installedPurge() = std::move(purge);
}

DangerZoneOperations::DangerZoneOperations(Services services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
{
}

// Records without an owner, with an empty or null userId, belong to whoever deletes. For "u1" this
// matches "u1", empty and null; with no user it matches only empty and null, so records of other
// accounts stay.
Predicate DangerZoneOperations::historyPredicate(const std::optional<QString>& userId)
{
    const QString field = QStringLiteral("userId");
    Predicate unowned = Predicate::equals(field, QStringLiteral("")) || Predicate::isNull(field);
    if (!userId || userId->isEmpty())
        return unowned;
    return Predicate::equals(field, *userId) || unowned;
}

// Returns nothing on success and the error text otherwise. No exception gets out, so callers only
// test the result.
std::optional<QString> DangerZoneOperations::deleteLocalRecords(
    ModelContext& context, const std::optional<QString>& userId)
{
    try {
        context.removeAll<TranscriptionRecord>(historyPredicate(userId));
        context.save();
        return std::nullopt;
    } catch (...) {
        return describe(std::current_exception());
    }
}

QCoro::Task<void> DangerZoneOperations::deleteAllRecordings(QPointer<ModelContext> context)
{
    QPointer<DangerZoneOperations> self(this);
    const auto userId = m_services.currentUserId();
    std::optional<QString> failure
        = context ? deleteLocalRecords(*context, userId) : std::optional<QString>(QStringLiteral("no store"));
    // Stops before the audio is touched, so records that could not be deleted do not lose their
    // files. A missing context takes this path too.
    if (failure) {
        logError(QStringLiteral("❌ Failed to delete all recordings: ") + *failure, kCategory);
        emit failed(*failure);
        emit finished();
        co_return;
    }
    m_services.deleteAudio(userId);
    logInfo(QStringLiteral("🗑️ All recordings deleted by user"), kCategory);
    // A failed purge does not throw: purge() reports it by its own signal, and finished still
    // follows.
    if (!m_services.isAnonymous())
        co_await purge();
    if (self)
        emit finished();
}

QCoro::Task<void> DangerZoneOperations::purge()
{
    QPointer<DangerZoneOperations> self(this);
    try {
        const qint64 count = co_await m_services.purgeSyncData();
        logInfo(QStringLiteral("🗑️ Sync data purged: %1 items").arg(count), kCategory);
        co_return;
    } catch (...) {
        appLog(QStringLiteral("⚠️ Failed to purge sync data: ") + describe(std::current_exception()),
            LoggingService::Level::warning, kCategory);
    }
    if (self)
        emit syncPurgeFailed();
}

void DangerZoneOperations::setDeletingAccount(bool value)
{
    if (m_deletingAccount == value)
        return;
    m_deletingAccount = value;
    emit isDeletingAccountChanged(value);
}

QCoro::Task<void> DangerZoneOperations::deleteAccount(QPointer<ModelContext> context)
{
    // A second request during a running deletion is dropped without any signal.
    if (m_deletingAccount)
        co_return;
    QPointer<DangerZoneOperations> self(this);
    setDeletingAccount(true);
    // The id is taken now: a successful deletion signs the user out.
    const auto userId = m_services.currentUserId();
    std::optional<QString> failure;
    try {
        co_await m_services.deleteAccount();
    } catch (...) {
        // Only stored here, so that the check for a destroyed object comes before the failure is
        // logged and signalled.
        failure = describe(std::current_exception());
    }
    if (!self)
        co_return;
    if (failure) {
        logError(QStringLiteral("Failed to delete account: ") + *failure, kCategory);
        // Lowered before the signals, so their handlers already see the operation as over. Local
        // records and audio are untouched on this path.
        setDeletingAccount(false);
        emit failed(*failure);
        emit finished();
        co_return;
    }
    logInfo(QStringLiteral("Account deleted by user"), kCategory);
    // The account is gone by now, so a local failure is reported but undoes nothing, and the audio
    // is then kept along with the records.
    failure = context ? deleteLocalRecords(*context, userId) : std::optional<QString>(QStringLiteral("no store"));
    if (failure) {
        logError(QStringLiteral("❌ Failed to delete all recordings: ") + *failure, kCategory);
        emit failed(*failure);
    } else {
        m_services.deleteAudio(userId);
    }
    setDeletingAccount(false);
    emit finished();
}
