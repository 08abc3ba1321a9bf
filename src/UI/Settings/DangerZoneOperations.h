#pragma once

#include "Data/Persistence/FetchDescriptor.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class ModelContext;

// The two destructive operations of the settings window, run by an object that
// outlives the window (closing the window mid-way must not cut them short).
//
// Delete all recordings: deletes the records the history shows (the signed-in
// user's and the unowned ones, never another account's), saves, deletes their
// audio (kept audio and recordings still waiting for a transcription, which
// the pending queue would otherwise turn back into records), and only then,
// for a session that is not anonymous, asks the sync service to purge the
// user's items. A failed save sends no purge. A failed purge is announced
// through syncPurgeFailed(): the other devices keep the records until the
// sync engine's retry of the purge has gone through.
//
// Delete account: asks the service first; only after it agreed are the same
// records (for the user id taken before the request) and the kept audio
// wiped, so a refusal keeps the history. Failures are logged (kind only) and
// announced through failed(), for the window to show. Main thread only.
class DangerZoneOperations : public QObject {
    Q_OBJECT
public:
    struct Services {
        std::function<std::optional<QString>()> currentUserId; // nullopt: nobody
        std::function<bool()> isAnonymous;
        std::function<QCoro::Task<void>()> deleteAccount;
        std::function<QCoro::Task<qint64>()> purgeSyncData;
        // Deletes the audio of this account (and of recordings made without
        // one): kept audio and recordings waiting for a transcription; other
        // accounts' audio stays with their records.
        std::function<void(const std::optional<QString>& userId)> deleteAudio;
    };

    // The process-wide instance (default services); lives until exit.
    static DangerZoneOperations& shared();
    // Where the sync engine's purge request is installed once it exists;
    // until then the purge fails and the failure is logged.
    static void setSyncPurge(std::function<QCoro::Task<qint64>()> purge);

    explicit DangerZoneOperations(Services services, QObject* parent = nullptr);

    // The records the history shows for that user.
    static Predicate historyPredicate(const std::optional<QString>& userId);

    // Both return once the local part is done; the returned task ends when the
    // whole operation (purge included) has ended. Callers need not await it.
    QCoro::Task<void> deleteAllRecordings(QPointer<ModelContext> context);
    QCoro::Task<void> deleteAccount(QPointer<ModelContext> context);

    bool isDeletingAccount() const { return m_deletingAccount; }

signals:
    void isDeletingAccountChanged(bool deleting);
    void failed(const QString& description);
    void syncPurgeFailed();
    void finished();

private:
    // Deletes and saves; the error's description when either failed.
    std::optional<QString> deleteLocalRecords(ModelContext& context, const std::optional<QString>& userId);
    QCoro::Task<void> purge();
    void setDeletingAccount(bool value);

    Services m_services;
    bool m_deletingAccount = false;
};
