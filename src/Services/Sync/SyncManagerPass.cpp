// The sync pass: pull and merge of the service's items, then the push of the
// records that wait for upload.
#include "Services/Sync/SyncManager.h"

#include "Architecture/NextTurn.h"
#include "Async/Clock.h"
#include "Core/UserDefaults.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Persistence/PersistenceError.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Network/JsonFieldReader.h"
#include "Services/Sync/CryptoService.h"
#include "Services/Sync/SyncKeychain.h"
#include "Services/Sync/SyncTranscriptionPayload.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

namespace {

const QString category = QStringLiteral("SyncManager");
const QString transcriptionType = QStringLiteral("transcription");
// Paging ends here even when the service keeps saying there is more.
constexpr int maxPullPages = 1000;

// The diagnostic and the user-facing text of an error a pass ends with.
struct FailureText {
    QString diagnostic;
    QString description;
};

FailureText describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SyncAPIError& e) {
        return {e.diagnostic(), e.errorDescription()};
    } catch (const SyncProcessingError& e) {
        return {e.diagnostic(), e.errorDescription()};
    } catch (const CryptoError& e) {
        return {e.diagnostic(), e.description()};
    } catch (const PersistenceError& e) {
        return {
            QStringLiteral("PersistenceError(domain: %1, code: %2)").arg(e.domain()).arg(e.code()), e.description()};
    } catch (const std::exception& e) {
        return {QString::fromUtf8(e.what()), QString::fromUtf8(e.what())};
    } catch (...) {
        return {QStringLiteral("unknown error"), QStringLiteral("Unknown error")};
    }
}

bool isUuidText(const QString& text)
{
    return !QUuid::fromString(text).isNull() && text.size() == 36;
}

} // namespace

// ---- The pass ----

QCoro::Task<> SyncManager::performSync()
{
    if (!m_env.keychain->symmetricKey()) {
        logWarning(QStringLiteral("Cannot sync: no symmetric key"), category);
        co_return;
    }
    if (m_env.hasValidSyncConsent && !m_env.hasValidSyncConsent()) {
        logWarning(QStringLiteral("Sync paused: consent outdated or missing"), category);
        co_return;
    }
    if (m_isSyncing)
        co_return;
    const Run run = currentRun();
    const SyncStatus statusBefore = m_status;
    const quint64 pass = ++m_passCounter;
    m_currentPass = pass;
    setIsSyncing(true);
    setStatus(SyncStatus::syncing());
    QPointer<SyncManager> self(this);

    std::exception_ptr failure;
    try {
        auto retrying = retryPendingDeletions(run);
        co_await std::move(retrying);
        for (const QString& type : itemTypes) {
            auto pulling = pullItems(type, run);
            co_await std::move(pulling);
        }
        auto pushing = pushPendingItems(run);
        co_await std::move(pushing);
    } catch (const StaleRun&) {
        if (!self)
            co_return;
        logInfo(QStringLiteral("Sync pass stopped: the account changed"), category);
        // Without a new activation the pass still holds the busy state: give
        // it back as it was before the pass.
        if (m_currentPass == pass) {
            m_currentPass = 0;
            setStatus(statusBefore);
            setIsSyncing(false);
        }
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !isCurrent(run) || m_currentPass != pass)
        co_return;
    if (failure) {
        const FailureText text = describe(failure);
        logError(QStringLiteral("Sync failed: ") + text.diagnostic, category);
        setStatus(SyncStatus::error(text.description));
        setIsSyncing(false);
        m_currentPass = 0;
        co_return;
    }
    setStatus(SyncStatus::synced());
    setLastSyncDate(Clock::shared().wallNow());
    auto counting = refreshUnsyncedCount();
    co_await std::move(counting);
    if (!self || m_currentPass != pass)
        co_return;
    setIsSyncing(false);
    m_currentPass = 0;
}

// ---- Pull ----

QCoro::Task<> SyncManager::pullItems(QString type, Run run)
{
    QPointer<SyncManager> self(this);
    const QString since = lastSyncTimestamp(type);
    QList<SyncPullItemResponse> items;
    QString serverTimestamp;
    int offset = 0;
    bool complete = false;
    for (int page = 0; page < maxPullPages; ++page) {
        auto requesting = m_env.apiClient->pull(type, since, pullPageSize, offset);
        SyncPullResponse response = co_await std::move(requesting);
        if (!self)
            throw StaleRun {};
        requireCurrent(run);
        serverTimestamp = response.serverTimestamp;
        const bool empty = response.items.isEmpty();
        items += response.items;
        if (!response.hasMore || empty) {
            complete = true;
            break;
        }
        offset += pullPageSize;
    }
    if (!complete)
        logWarning(QStringLiteral("Pull %1: stopped after %2 pages").arg(type).arg(maxPullPages), category);

    const int n = int(items.size());
    int applied = 0, unchanged = 0, failed = 0, skipped = 0;
    for (int start = 0; start < n; start += mergeBatchSize) {
        bool batchApplied = false;
        const int end = std::min(n, start + mergeBatchSize);
        for (int i = start; i < end; ++i) {
            switch (processIncomingItem(items[i], type, true)) {
            case IncomingItemResult::applied:
                ++applied;
                batchApplied = true;
                break;
            case IncomingItemResult::unchanged: ++unchanged; break;
            case IncomingItemResult::failed: ++failed; break;
            case IncomingItemResult::irrecoverable: ++skipped; break;
            }
        }
        if (batchApplied && m_container)
            saveThenDeleteAudio();
        m_audioToDelete.clear();
        co_await NextTurn {};
        if (!self)
            throw StaleRun {};
        requireCurrent(run);
    }
    if (n > 0) {
        QString summary = QStringLiteral("Pull %1: received=%2 applied=%3 unchanged=%4 failed=%5")
                              .arg(type)
                              .arg(n)
                              .arg(applied)
                              .arg(unchanged)
                              .arg(failed);
        if (skipped >= 1)
            summary += QStringLiteral(" skipped=%1").arg(skipped);
        logInfo(summary, category);
    }
    if (failed > 0)
        throw SyncProcessingError(type, failed, n);
    if (skipped >= 1)
        logWarning(
            QStringLiteral("Skipped %1 irrecoverable items (encrypted with unknown key, no local copy)").arg(skipped),
            category);
    // Items of a type this client cannot merge yet stay on the service's side
    // of the stamp, so that a later version still receives them.
    if (type != transcriptionType && n > 0)
        co_return;
    if (!complete)
        co_return;
    saveLastSyncTimestamp(type, serverTimestamp);
}

void SyncManager::saveThenDeleteAudio()
{
    // The audio goes only with a saved deletion; after a failed save the
    // records are still there and keep theirs.
    const QStringList audio = std::exchange(m_audioToDelete, {});
    m_container->mainContext().save();
    if (!m_env.deleteAudioFiles)
        return;
    for (const QString& audioId : audio)
        m_env.deleteAudioFiles(audioId);
}

// ---- Merge ----

std::optional<std::shared_ptr<TranscriptionRecord>> SyncManager::findRecord(const QUuid& id, bool& failed) const
{
    failed = false;
    try {
        FetchDescriptor descriptor;
        descriptor.predicate = Predicate::equals(QStringLiteral("id"), QVariant::fromValue(id));
        const auto records = m_container->mainContext().fetch<TranscriptionRecord>(descriptor);
        if (records.empty())
            return std::nullopt;
        return records.front();
    } catch (const PersistenceError&) {
        failed = true;
        return std::nullopt;
    }
}

bool SyncManager::markLocalRecordForServerRepair(const QString& id)
{
    if (!m_container || !isUuidText(id))
        return false;
    bool failed = false;
    const auto record = findRecord(QUuid::fromString(id), failed);
    if (!record)
        return false;
    // Only the signed-in account's records are queued for upload again.
    if ((*record)->userId() != currentUserId())
        return false;
    (*record)->setSyncedAt(std::nullopt);
    if (!(*record)->updatedAt())
        (*record)->setUpdatedAt((*record)->createdAt());
    return true;
}

void SyncManager::registerTagsInCatalog(const QStringList& names)
{
    if (!m_env.createTag)
        return;
    for (const QString& name : names)
        m_env.createTag(name);
}

void SyncManager::applyMeetingFields(const SyncTranscriptionPayload& payload, TranscriptionRecord& record)
{
    if (payload.isMeetingMode.value_or(false))
        record.setIsMeetingMode(true);
    if (payload.speakerCount && *payload.speakerCount >= 1)
        record.setSpeakerCount(*payload.speakerCount);
    if (payload.rawText)
        record.setRawText(*payload.rawText);
    if (payload.meetingSegments && !payload.meetingSegments->empty())
        record.setMeetingSegmentsData(MeetingSegment::encodeList(*payload.meetingSegments));
    if (payload.speakerNames && !payload.speakerNames->isEmpty()) {
        QJsonObject names;
        for (auto it = payload.speakerNames->cbegin(); it != payload.speakerNames->cend(); ++it)
            names.insert(it.key(), it.value());
        record.setSpeakerNamesData(QJsonDocument(names).toJson(QJsonDocument::Compact));
    }
    if (payload.channelSegments && !payload.channelSegments->empty())
        record.setChannelSegmentsData(ChannelSegment::encodeList(*payload.channelSegments));
    if (payload.meetingSwitchTimestamp)
        record.setMeetingSwitchTimestamp(*payload.meetingSwitchTimestamp);
    if (payload.meetingSummary && !payload.meetingSummary->isEmpty())
        record.setMeetingSummary(*payload.meetingSummary);
    if (payload.meetingActionItems && !payload.meetingActionItems->isEmpty())
        record.setMeetingActionItems(*payload.meetingActionItems);
}

IncomingItemResult SyncManager::processIncomingItem(
    const SyncPullItemResponse& item, const QString& type, bool deferSave)
{
    // Items this client cannot merge, and items that can never be read, are
    // skipped rather than failed: a failed item holds the pull's stamp and
    // ends every pass before its push.
    if (type != transcriptionType) {
        logWarning(QStringLiteral("Skipping unsupported sync type with item ") + item.id + QStringLiteral(": ") + type,
            category);
        return IncomingItemResult::irrecoverable;
    }
    if (!m_container)
        return IncomingItemResult::failed;
    const auto key = m_env.keychain->symmetricKey();
    if (!key)
        return IncomingItemResult::failed;
    const auto ciphertext = CryptoService::decodeBase64(item.encryptedData);
    const auto iv = ciphertext ? CryptoService::decodeBase64(item.iv) : std::nullopt;
    if (!ciphertext || !iv) {
        logWarning(QStringLiteral("Skipping item ") + item.id + QStringLiteral(": invalid data"), category);
        return IncomingItemResult::irrecoverable;
    }
    ModelContext& context = m_container->mainContext();
    const auto userId = currentUserId();

    if (item.isDeleted) {
        if (!isUuidText(item.id))
            return IncomingItemResult::irrecoverable;
        bool lookupFailed = false;
        const auto record = findRecord(QUuid::fromString(item.id), lookupFailed);
        if (lookupFailed)
            return IncomingItemResult::failed;
        if (!record || (*record)->userId() != userId)
            return IncomingItemResult::unchanged;
        // The audio goes once the batch is saved: left behind, the start-up
        // reconciliation would bring the record back from it.
        for (const auto& audioId : {(*record)->pendingAudioId(), (*record)->audioRetainedId()}) {
            if (audioId)
                m_audioToDelete << *audioId;
        }
        context.remove(*record);
        if (!deferSave)
            saveThenDeleteAudio();
        logInfo(QStringLiteral("Deleted local record via sync: ") + item.id, category);
        return IncomingItemResult::applied;
    }

    // A record whose remote deletion still waits is not brought back.
    if (pendingRemoteDeletions().contains(item.id, Qt::CaseInsensitive))
        return IncomingItemResult::unchanged;

    QByteArray plaintext;
    try {
        plaintext = m_env.crypto->decrypt(*ciphertext, *iv, *key);
    } catch (const CryptoError& error) {
        if (markLocalRecordForServerRepair(item.id)) {
            logWarning(QStringLiteral("Failed to decrypt item ") + item.id
                    + QStringLiteral("; marked local record for server repair: ") + error.diagnostic(),
                category);
            return IncomingItemResult::applied;
        }
        logWarning(QStringLiteral("Skipping irrecoverable item ") + item.id
                + QStringLiteral(" (no local copy, encrypted with different key): ") + error.diagnostic(),
            category);
        return IncomingItemResult::irrecoverable;
    }

    auto payload = SyncTranscriptionPayload::decode(plaintext);
    // The payload must describe the item it travels in: another id would let
    // one item overwrite a different record.
    if (!payload || !isUuidText(payload->id) || QUuid::fromString(payload->id) != QUuid::fromString(item.id)) {
        if (markLocalRecordForServerRepair(item.id)) {
            logWarning(QStringLiteral("Failed to decode payload for item ") + item.id
                    + QStringLiteral("; marked local record for server repair"),
                category);
            return IncomingItemResult::applied;
        }
        logWarning(QStringLiteral("Skipping irrecoverable item ") + item.id
                + QStringLiteral(" (no local copy, corrupted payload)"),
            category);
        return IncomingItemResult::irrecoverable;
    }
    const QUuid recordId = QUuid::fromString(payload->id);
    const QDateTime now = Clock::shared().wallNow();

    bool lookupFailed = false;
    const auto existing = findRecord(recordId, lookupFailed);
    if (lookupFailed)
        return IncomingItemResult::failed;

    if (existing) {
        TranscriptionRecord& record = **existing;
        if (record.userId() != userId)
            return IncomingItemResult::unchanged;
        const auto incoming = payload->updatedAt ? SyncIsoFormatter::date(*payload->updatedAt) : std::nullopt;
        const auto local = record.updatedAt();
        if (!incoming || (local && !(*incoming > *local)))
            return IncomingItemResult::unchanged;
        record.setText(payload->text);
        record.setWordCount(payload->wordCount);
        record.setLanguageDetected(payload->languageDetected);
        record.setIsFavorite(payload->isFavorite);
        record.setTitle(payload->title);
        if (payload->tagNames) {
            record.setTagNames(*payload->tagNames);
            registerTagsInCatalog(*payload->tagNames);
        }
        record.setUpdatedAt(*incoming);
        record.setSyncedAt(now);
        applyMeetingFields(*payload, record);
        if (!deferSave)
            context.save();
        logDebug(QStringLiteral("Merged incoming update for ") + payload->id, category);
        return IncomingItemResult::applied;
    }

    // A new record belongs to the account that pulled it.
    auto record = TranscriptionRecord::make(userId.value_or(QString()), payload->text,
        payload->sessionId.value_or(QStringLiteral("synced_") + payload->id), payload->languageDetected,
        payload->durationMs, payload->wordCount, payload->sourceApp, std::nullopt,
        QString::fromLatin1(TranscriptionRecord::StatusCompleted), std::nullopt, payload->sourceDevice);
    record->setId(recordId);
    record->setCreatedAt(SyncIsoFormatter::date(payload->createdAt).value_or(now));
    record->setIsFavorite(payload->isFavorite);
    record->setTitle(payload->title);
    if (payload->tagNames) {
        record->setTagNames(*payload->tagNames);
        registerTagsInCatalog(*payload->tagNames);
    }
    record->setUpdatedAt(payload->updatedAt ? SyncIsoFormatter::date(*payload->updatedAt) : std::nullopt);
    record->setSyncedAt(now);
    applyMeetingFields(*payload, *record);
    context.insert(record);
    if (!deferSave)
        context.save();
    logDebug(QStringLiteral("Saved incoming transcription ") + payload->id, category);
    return IncomingItemResult::applied;
}

// ---- Push ----

QCoro::Task<> SyncManager::pushPendingItems(Run run)
{
    if (!m_container) {
        logWarning(QStringLiteral("Cannot push: no ModelContainer"), category);
        co_return;
    }
    const auto key = m_env.keychain->symmetricKey();
    if (!key)
        co_return;
    const auto userId = currentUserId();
    if (!userId)
        co_return;
    ModelContext& context = m_container->mainContext();
    std::vector<std::shared_ptr<TranscriptionRecord>> records;
    try {
        FetchDescriptor descriptor;
        descriptor.predicate = Predicate::equals(QStringLiteral("userId"), *userId)
            && Predicate::equals(QStringLiteral("status"), QStringLiteral("completed"))
            && Predicate::isNull(QStringLiteral("syncedAt"));
        descriptor.sortBy = {SortDescriptor {QStringLiteral("createdAt"), true}};
        records = context.fetch<TranscriptionRecord>(descriptor);
    } catch (const PersistenceError& error) {
        logError(QStringLiteral("Failed to fetch unsynced records: ") + error.description(), category);
        co_return;
    }
    if (records.empty()) {
        logDebug(QStringLiteral("No unsynced records to push"), category);
        co_return;
    }
    logInfo(QStringLiteral("Pushing %1 unsynced transcriptions").arg(records.size()), category);

    QPointer<SyncManager> self(this);
    for (size_t start = 0; start < records.size(); start += pushBatchSize) {
        const size_t end = std::min(records.size(), start + pushBatchSize);
        QList<SyncPushItem> items;
        // What each sent record looked like, to stamp only unchanged ones.
        std::vector<std::pair<std::shared_ptr<TranscriptionRecord>, QByteArray>> sent;
        for (size_t i = start; i < end; ++i) {
            const auto& record = records[i];
            const auto json = SyncTranscriptionPayload::from(*record).encode();
            if (!json) {
                logWarning(QStringLiteral("Skipping record %1: it cannot be encoded")
                               .arg(SyncManagerProtocol::itemIdentifier(record->id())),
                    category);
                continue;
            }
            const EncryptedItem sealed = m_env.crypto->encrypt(*json, *key);
            items.append(SyncPushItem {SyncManagerProtocol::itemIdentifier(record->id()),
                CryptoService::encodeBase64(sealed.ciphertext), CryptoService::encodeBase64(sealed.iv),
                m_env.keychain->keyVersion()});
            sent.emplace_back(record, *json);
        }
        if (!items.isEmpty()) {
            auto pushing = m_env.apiClient->push(transcriptionType, items);
            const SyncPushResponse response = co_await std::move(pushing);
            if (!self)
                throw StaleRun {};
            requireCurrent(run);
            logInfo(QStringLiteral("Pushed batch: accepted=%1, duplicates=%2")
                        .arg(response.accepted)
                        .arg(response.duplicates),
                category);
            for (const auto& [record, json] : sent) {
                // A record edited or deleted while its batch was in flight waits
                // for the next push with its new content.
                if (record->isDeleted() || record->syncedAt() || record->userId() != *userId)
                    continue;
                if (SyncTranscriptionPayload::from(*record).encode() != json)
                    continue;
                record->setSyncedAt(Clock::shared().wallNow());
            }
            context.save();
        }
        co_await NextTurn {};
        if (!self)
            throw StaleRun {};
        requireCurrent(run);
    }
}
