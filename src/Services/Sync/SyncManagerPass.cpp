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
#include "Services/Sync/SyncPushReader.h"
#include "Services/Sync/SyncTranscriptionPayload.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <deque>

#include <qcorofuture.h>

namespace {

const QString category = QStringLiteral("SyncManager");
const QString transcriptionType = QStringLiteral("transcription");
// Paging ends here even when the service keeps saying there is more.
constexpr int maxPullPages = 1000;
// Pulled items opened on the worker per job; the next job runs while the
// merge stores the current one.
constexpr int openChunkSize = 500;
// The most pages of the search index's owed merging done in one turn of the
// event loop while a pull merges (ModelContext::mergeOwedSearchIndex).
constexpr int owedMergePagesPerTurn = 32;
// Unsynced record ids read per fetch before a push.
constexpr int pushIdPageSize = 2000;
// The record fields whose stored size bounds a push window: the long texts
// and lists that reading a record reads.
const QStringList pushSizedFields = {QStringLiteral("text"), QStringLiteral("rawText"),
    QStringLiteral("meetingSegmentsData"), QStringLiteral("channelSegmentsData"), QStringLiteral("speakerNamesData"),
    QStringLiteral("liveMeetingLabeledText"), QStringLiteral("liveMeetingPlainText"), QStringLiteral("meetingSummary"),
    QStringLiteral("meetingActionItems"), QStringLiteral("textVersionsData")};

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

// The end of the merge slice that starts at `start` and may reach `limit`: at
// most a slice's count of items, and no more of their sealed data than a
// slice's size unless its first item alone holds more.
int mergeSliceEnd(const QList<SyncPullItemResponse>& items, int start, int limit)
{
    constexpr int sliceItems = SyncManager::mergeBatchSize * SyncManager::mergeBatchesPerSave;
    qsizetype size = 0;
    int end = start;
    while (end < limit && end - start < sliceItems) {
        size += items[end].encryptedData.size();
        if (end > start && size > SyncManager::mergeSliceSize)
            break;
        ++end;
    }
    return end;
}

} // namespace

// ---- The pass ----

QCoro::Task<> SyncManager::performSync()
{
    // Without a pass a purge that waits is still sent: it needs neither the
    // key nor the consent.
    if (!m_env.keychain->symmetricKey()) {
        logWarning(QStringLiteral("Cannot sync: no symmetric key"), category);
        auto purging = retryPendingPurgeWithoutAPass();
        co_await std::move(purging);
        co_return;
    }
    // A key of another version than the service's (the account's key was
    // replaced elsewhere) would overwrite newer copies and skip what it cannot
    // read; passes wait until activation or unlock confirms the key.
    if (!keyMatchesService()) {
        logWarning(QStringLiteral("Cannot sync: the key on this device is not the account's current key"), category);
        auto purging = retryPendingPurgeWithoutAPass();
        co_await std::move(purging);
        co_return;
    }
    if (m_env.hasValidSyncConsent && !m_env.hasValidSyncConsent()) {
        logWarning(QStringLiteral("Sync paused: consent outdated or missing"), category);
        auto purging = retryPendingPurgeWithoutAPass();
        co_await std::move(purging);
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
        auto purging = retryPendingPurge(run);
        co_await std::move(purging);
        auto retrying = retryPendingDeletions(run);
        co_await std::move(retrying);
        for (const QString& type : itemTypes) {
            auto pulling = pullItems(type, run);
            co_await std::move(pulling);
        }
        auto pushing = pushPendingItems(run);
        co_await std::move(pushing);
    } catch (const NewerKeyOnService& newer) {
        if (!self || !isCurrent(run) || m_currentPass != pass)
            co_return;
        // As at activation with a key of another version: nothing more runs
        // until the user unlocks the account's current key.
        logWarning(QStringLiteral("Sync stopped: the account's key was replaced on another device (key_version=%1, "
                                  "this device has %2); the sync password is needed")
                       .arg(newer.version)
                       .arg(m_env.keychain->keyVersion()),
            category);
        m_serviceKey = ServiceKey {run.userId, newer.version};
        m_currentPass = 0;
        setStatus(SyncStatus::needsPassword());
        setIsSyncing(false);
        co_return;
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
    // Items whose key version the service does not hold, skipped unmerged.
    int unbacked = 0;
    std::optional<qint64> serviceKeyVersion;
    for (int page = 0; page < maxPullPages; ++page) {
        auto requesting = m_env.apiClient->pull(type, since, pullPageSize, offset);
        SyncPullResponse response = co_await std::move(requesting);
        if (!self)
            throw StaleRun {};
        requireCurrent(run);
        serverTimestamp = response.serverTimestamp;
        const bool empty = response.items.isEmpty();
        // Items sealed with a newer key cannot be opened here: merged, each
        // copy this device holds would be queued for "repair" and pushed with
        // the old key over the newer one, and the stamp would move past the
        // rest. The pass stops before anything is merged or pushed. An item's
        // key version is not sealed, though: the service says whether the
        // account has that key. An item whose claim it does not back would
        // stop every pass for good; it is skipped instead.
        const qint64 deviceKeyVersion = m_env.keychain->keyVersion();
        const auto claimsNewerKey
            = [deviceKeyVersion](const SyncPullItemResponse& item) { return item.keyVersion > deviceKeyVersion; };
        if (std::any_of(response.items.cbegin(), response.items.cend(), claimsNewerKey)) {
            if (!serviceKeyVersion) {
                auto confirming = confirmServiceKeyVersion(run);
                serviceKeyVersion = co_await std::move(confirming);
                if (!self)
                    throw StaleRun {};
            }
            for (const SyncPullItemResponse& item : response.items) {
                if (!claimsNewerKey(item))
                    continue;
                logWarning(QStringLiteral("Skipping item %1: its key_version=%2 is not a key of the account "
                                          "(the service has key_version=%3)")
                               .arg(item.id)
                               .arg(item.keyVersion)
                               .arg(*serviceKeyVersion),
                    category);
                ++unbacked;
            }
            response.items.removeIf(claimsNewerKey);
        }
        items += response.items;
        if (!response.hasMore || empty) {
            complete = true;
            break;
        }
        offset += pullPageSize;
        // A service that answers at once (a local cache, a fast link) would
        // otherwise hold this thread for every page in a row.
        co_await NextTurn {};
        if (!self)
            throw StaleRun {};
        requireCurrent(run);
    }
    if (!complete)
        logWarning(QStringLiteral("Pull %1: stopped after %2 pages").arg(type).arg(maxPullPages), category);

    const int n = int(items.size());
    int applied = 0, unchanged = 0, failed = 0, skipped = 0;
    const auto count = [&](IncomingItemResult result) {
        switch (result) {
        case IncomingItemResult::applied: ++applied; break;
        case IncomingItemResult::unchanged: ++unchanged; break;
        case IncomingItemResult::failed: ++failed; break;
        case IncomingItemResult::irrecoverable: ++skipped; break;
        }
    };
    const auto key = m_env.keychain->symmetricKey();
    if (type != transcriptionType || !m_container || !key) {
        for (const SyncPullItemResponse& item : items)
            count(processIncomingItem(item, type, true));
    } else if (n > 0) {
        // Decryption and decoding run on a worker, a chunk ahead of the
        // merge. The store is read and written on this thread a slice of a
        // few batches, or of fewer long texts, at a time: one look-up for the
        // slice's records before, one save after, then the event loop's turn,
        // so that nothing else reads the store while changes are pending. The
        // slice's per-item log lines are written in order by the log writer,
        // off this thread.
        // A chunk's opened items are shared with its future rather than
        // copied out of it: the merge moves each item on, so that neither a
        // copy nor the future's own result frees a chunk of long texts in one
        // stretch of this thread.
        using OpenedChunk = std::shared_ptr<std::vector<OpenedItem>>;
        const auto openChunk = [crypto = m_env.crypto, key = *key, &items](int from) {
            return QtConcurrent::run([crypto, key, chunk = items.mid(from, openChunkSize)] {
                auto opened = std::make_shared<std::vector<OpenedItem>>();
                opened->reserve(size_t(chunk.size()));
                for (const SyncPullItemResponse& item : chunk)
                    opened->push_back(openItem(*crypto, key, item));
                return opened;
            });
        };
        QFuture<OpenedChunk> opening = openChunk(0);
        for (int chunkStart = 0; chunkStart < n; chunkStart += openChunkSize) {
            const OpenedChunk openedChunk = co_await opening;
            std::vector<OpenedItem>& opened = *openedChunk;
            if (!self)
                throw StaleRun {};
            requireCurrent(run);
            if (chunkStart + openChunkSize < n)
                opening = openChunk(chunkStart + openChunkSize);
            const int chunkEnd = std::min(n, chunkStart + openChunkSize);
            for (int start = chunkStart, end = 0; start < chunkEnd; start = end) {
                end = mergeSliceEnd(items, start, chunkEnd);
                RecordLookup lookup = lookUpRecords(items, start, end);
                const QStringList pendingDeletions = pendingRemoteDeletions();
                QStringList tags;
                std::vector<MergeLine> lines;
                bool sliceApplied = false;
                for (int i = start; i < end; ++i) {
                    const IncomingItemResult result = applyOpenedItem(
                        items[i], std::move(opened[size_t(i - chunkStart)]), lookup, pendingDeletions, tags, &lines);
                    sliceApplied = sliceApplied || result == IncomingItemResult::applied;
                    count(result);
                }
                // The merged items' sealed data is let go a slice at a time:
                // all at once when the pull ends, a history of long texts
                // freed hundreds of megabytes in one stretch.
                for (int i = start; i < end; ++i)
                    items[i] = SyncPullItemResponse {};
                tags.removeDuplicates();
                registerTagsInCatalog(tags);
                if (!lines.empty())
                    m_logWriter.start([lines = std::move(lines)] {
                        for (const MergeLine& line : lines)
                            appLog(line.message, line.level, category, line.location);
                    });
                // Audio left from a save that failed goes with the next one.
                // The save leaves the search index's merging owed: with a
                // long transcript, indexing its text is most of the save, and
                // the merging that comes with it would double the stretch.
                if (sliceApplied || !m_audioToDelete.isEmpty())
                    saveThenDeleteAudio(true);
                co_await NextTurn {};
                if (!self)
                    throw StaleRun {};
                // The merging the save owes, all of it, in turns and
                // transactions of its own, owedMergePagesPerTurn pages at a
                // time: what a page of merging costs varies with the segments
                // it reads, and a save's whole share at once held this thread
                // for up to twice as long as the save itself.
                while (m_container && m_container->mainContext().owesSearchIndexMerge()) {
                    const bool merged = m_container->mainContext().mergeOwedSearchIndex(owedMergePagesPerTurn);
                    co_await NextTurn {};
                    if (!self)
                        throw StaleRun {};
                    if (!merged)
                        break;
                }
                auto settling = letStoreLogCatchUp();
                co_await std::move(settling);
                if (!self)
                    throw StaleRun {};
                requireCurrent(run);
            }
        }
        // The item lines come before the pull's summary.
        co_await QtConcurrent::run(&m_logWriter, [] {});
        if (!self)
            throw StaleRun {};
        requireCurrent(run);
    }
    if (n + unbacked > 0) {
        QString summary = QStringLiteral("Pull %1: received=%2 applied=%3 unchanged=%4 failed=%5")
                              .arg(type)
                              .arg(n + unbacked)
                              .arg(applied)
                              .arg(unchanged)
                              .arg(failed);
        if (skipped + unbacked >= 1)
            summary += QStringLiteral(" skipped=%1").arg(skipped + unbacked);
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
    if (type != transcriptionType && n + unbacked > 0)
        co_return;
    if (!complete)
        co_return;
    saveLastSyncTimestamp(type, serverTimestamp);
}

QCoro::Task<qint64> SyncManager::confirmServiceKeyVersion(Run run)
{
    QPointer<SyncManager> self(this);
    auto checking = m_env.apiClient->getEncryptionKey();
    const SyncKeyResponse key = co_await std::move(checking);
    if (!self)
        throw StaleRun {};
    requireCurrent(run);
    if (key.keyVersion > m_env.keychain->keyVersion())
        throw NewerKeyOnService {key.keyVersion};
    co_return key.keyVersion;
}

QCoro::Task<> SyncManager::letStoreLogCatchUp()
{
    // A merge saves a slice at every turn, faster than the store's log is
    // copied back into the store; the log then cannot start over and grows
    // for the whole merge, and each later save extends it, which costs this
    // thread several times its own work. The merge leaves the store alone
    // while a copy of the whole log runs (the event loop turns meanwhile), so
    // that the next save starts the log over.
    const std::shared_ptr<ModelContainer> container = m_container;
    if (!container || !container->isLogCatchingUp())
        co_return;
    co_await container->whenLogCaughtUp();
}

void SyncManager::saveThenDeleteAudio(bool owingIndexMerge)
{
    // The audio goes only with a saved deletion. After a failed save the
    // deletions are still pending and keep their audio on the list: it goes
    // with the save that writes them (left on disk, it would be adopted back
    // as a record).
    m_container->mainContext().save(
        owingIndexMerge ? ModelContext::IndexMerge::owed : ModelContext::IndexMerge::inSave);
    const QStringList audio = std::exchange(m_audioToDelete, {});
    if (!m_env.deleteAudioFiles)
        return;
    for (const QString& audioId : audio)
        m_env.deleteAudioFiles(audioId);
}

// ---- Merge ----

std::optional<std::shared_ptr<TranscriptionRecord>> SyncManager::RecordLookup::find(const QUuid& id) const
{
    const auto it = records.constFind(id);
    if (it == records.cend() || !*it)
        return std::nullopt;
    return *it;
}

SyncManager::RecordLookup SyncManager::lookUpRecords(
    const QList<SyncPullItemResponse>& items, qsizetype from, qsizetype to) const
{
    RecordLookup lookup;
    QVariantList ids;
    for (qsizetype i = from; i < to; ++i) {
        if (isUuidText(items[i].id))
            ids << QVariant::fromValue(QUuid::fromString(items[i].id));
    }
    if (ids.isEmpty())
        return lookup;
    try {
        FetchDescriptor descriptor;
        descriptor.predicate = Predicate::isIn(QStringLiteral("id"), ids);
        for (auto& record : m_container->mainContext().fetch<TranscriptionRecord>(descriptor))
            lookup.records.insert(record->id(), std::move(record));
    } catch (const PersistenceError&) {
        lookup.failed = true;
    }
    return lookup;
}

bool SyncManager::markLocalRecordForServerRepair(const QString& id, const RecordLookup& lookup)
{
    if (!m_container || !isUuidText(id))
        return false;
    const auto record = lookup.find(QUuid::fromString(id));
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

void SyncManager::applyMeetingFields(const OpenedItem& opened, TranscriptionRecord& record)
{
    const SyncTranscriptionPayload& payload = *opened.payload;
    if (payload.isMeetingMode.value_or(false))
        record.setIsMeetingMode(true);
    if (payload.speakerCount && *payload.speakerCount >= 1)
        record.setSpeakerCount(*payload.speakerCount);
    if (payload.rawText)
        record.setRawText(*payload.rawText);
    if (opened.meetingSegmentsData)
        record.setMeetingSegmentsData(*opened.meetingSegmentsData);
    if (payload.speakerNames && !payload.speakerNames->isEmpty()) {
        QJsonObject names;
        for (auto it = payload.speakerNames->cbegin(); it != payload.speakerNames->cend(); ++it)
            names.insert(it.key(), it.value());
        record.setSpeakerNamesData(QJsonDocument(names).toJson(QJsonDocument::Compact));
    }
    if (opened.channelSegmentsData)
        record.setChannelSegmentsData(*opened.channelSegmentsData);
    if (payload.meetingSwitchTimestamp)
        record.setMeetingSwitchTimestamp(*payload.meetingSwitchTimestamp);
    if (payload.meetingSummary && !payload.meetingSummary->isEmpty())
        record.setMeetingSummary(*payload.meetingSummary);
    if (payload.meetingActionItems && !payload.meetingActionItems->isEmpty())
        record.setMeetingActionItems(*payload.meetingActionItems);
}

SyncManager::OpenedItem SyncManager::openItem(
    const CryptoServiceProtocol& crypto, const QByteArray& key, const SyncPullItemResponse& item)
{
    OpenedItem opened;
    const auto ciphertext = CryptoService::decodeBase64(item.encryptedData);
    const auto iv = ciphertext ? CryptoService::decodeBase64(item.iv) : std::nullopt;
    if (!ciphertext || !iv)
        return opened;
    if (item.isDeleted) {
        opened.kind = OpenedItem::Kind::tombstone;
        return opened;
    }
    QByteArray plaintext;
    try {
        plaintext = crypto.decrypt(*ciphertext, *iv, key);
    } catch (const CryptoError& error) {
        opened.kind = OpenedItem::Kind::undecryptable;
        opened.diagnostic = error.diagnostic();
        return opened;
    }
    opened.payload = SyncTranscriptionPayload::decode(plaintext);
    // The payload must describe the item it travels in: another id would let
    // one item overwrite a different record.
    const bool matches = opened.payload && isUuidText(opened.payload->id)
        && QUuid::fromString(opened.payload->id) == QUuid::fromString(item.id);
    opened.kind = matches ? OpenedItem::Kind::payload : OpenedItem::Kind::corrupted;
    if (!matches) {
        opened.payload.reset();
        return opened;
    }
    SyncTranscriptionPayload& payload = *opened.payload;
    if (payload.meetingSegments && !payload.meetingSegments->empty())
        opened.meetingSegmentsData = MeetingSegment::encodeList(*payload.meetingSegments);
    if (payload.channelSegments && !payload.channelSegments->empty())
        opened.channelSegmentsData = ChannelSegment::encodeList(*payload.channelSegments);
    payload.meetingSegments.reset();
    payload.channelSegments.reset();
    return opened;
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
    RecordLookup lookup = lookUpRecords({item}, 0, 1);
    QStringList tags;
    const IncomingItemResult result
        = applyOpenedItem(item, openItem(*m_env.crypto, *key, item), lookup, pendingRemoteDeletions(), tags, nullptr);
    registerTagsInCatalog(tags);
    if (!deferSave && result == IncomingItemResult::applied)
        saveThenDeleteAudio();
    return result;
}

IncomingItemResult SyncManager::applyOpenedItem(const SyncPullItemResponse& item, OpenedItem opened,
    RecordLookup& lookup, const QStringList& pendingDeletions, QStringList& tags, std::vector<MergeLine>* lines)
{
    const auto note = [lines](LoggingService::Level level, const QString& message,
                          std::source_location location = std::source_location::current()) {
        if (lines)
            lines->push_back(MergeLine {level, message, location});
        else
            appLog(message, level, category, location);
    };
    if (opened.kind == OpenedItem::Kind::invalidData) {
        note(LoggingService::Level::warning, QStringLiteral("Skipping item ") + item.id + QStringLiteral(": invalid data"));
        return IncomingItemResult::irrecoverable;
    }
    ModelContext& context = m_container->mainContext();
    const auto userId = currentUserId();

    if (opened.kind == OpenedItem::Kind::tombstone) {
        if (!isUuidText(item.id))
            return IncomingItemResult::irrecoverable;
        if (lookup.failed)
            return IncomingItemResult::failed;
        const QUuid id = QUuid::fromString(item.id);
        const auto record = lookup.find(id);
        if (!record || (*record)->userId() != userId)
            return IncomingItemResult::unchanged;
        // The audio goes once the batch is saved: left behind, the start-up
        // reconciliation would bring the record back from it.
        for (const auto& audioId : {(*record)->pendingAudioId(), (*record)->audioRetainedId()}) {
            if (audioId)
                m_audioToDelete << *audioId;
        }
        context.remove(*record);
        lookup.records.remove(id);
        note(LoggingService::Level::info, QStringLiteral("Deleted local record via sync: ") + item.id);
        return IncomingItemResult::applied;
    }

    // A record whose remote deletion still waits is not brought back.
    if (pendingDeletions.contains(item.id, Qt::CaseInsensitive))
        return IncomingItemResult::unchanged;

    if (opened.kind == OpenedItem::Kind::undecryptable) {
        if (markLocalRecordForServerRepair(item.id, lookup)) {
            note(LoggingService::Level::warning, QStringLiteral("Failed to decrypt item ") + item.id
                    + QStringLiteral("; marked local record for server repair: ") + opened.diagnostic);
            return IncomingItemResult::applied;
        }
        note(LoggingService::Level::warning, QStringLiteral("Skipping irrecoverable item ") + item.id
                + QStringLiteral(" (no local copy, encrypted with different key): ") + opened.diagnostic);
        return IncomingItemResult::irrecoverable;
    }
    if (opened.kind == OpenedItem::Kind::corrupted) {
        if (markLocalRecordForServerRepair(item.id, lookup)) {
            note(LoggingService::Level::warning, QStringLiteral("Failed to decode payload for item ") + item.id
                    + QStringLiteral("; marked local record for server repair"));
            return IncomingItemResult::applied;
        }
        note(LoggingService::Level::warning, QStringLiteral("Skipping irrecoverable item ") + item.id
                + QStringLiteral(" (no local copy, corrupted payload)"));
        return IncomingItemResult::irrecoverable;
    }

    const SyncTranscriptionPayload& payload = *opened.payload;
    const QUuid recordId = QUuid::fromString(payload.id);
    const QDateTime now = Clock::shared().wallNow();
    if (lookup.failed)
        return IncomingItemResult::failed;

    if (const auto existing = lookup.find(recordId)) {
        TranscriptionRecord& record = **existing;
        if (record.userId() != userId)
            return IncomingItemResult::unchanged;
        const auto incoming = payload.updatedAt ? SyncIsoFormatter::date(*payload.updatedAt) : std::nullopt;
        const auto local = record.updatedAt();
        if (!incoming || (local && !(*incoming > *local)))
            return IncomingItemResult::unchanged;
        record.setText(payload.text);
        record.setWordCount(payload.wordCount);
        record.setLanguageDetected(payload.languageDetected);
        record.setIsFavorite(payload.isFavorite);
        record.setTitle(payload.title);
        if (payload.tagNames) {
            record.setTagNames(*payload.tagNames);
            tags << *payload.tagNames;
        }
        record.setUpdatedAt(*incoming);
        record.setSyncedAt(now);
        applyMeetingFields(opened, record);
        note(LoggingService::Level::debug, QStringLiteral("Merged incoming update for ") + payload.id);
        return IncomingItemResult::applied;
    }

    // A new record belongs to the account that pulled it.
    auto record = TranscriptionRecord::make(userId.value_or(QString()), payload.text,
        payload.sessionId.value_or(QStringLiteral("synced_") + payload.id), payload.languageDetected,
        payload.durationMs, payload.wordCount, payload.sourceApp, std::nullopt,
        QString::fromLatin1(TranscriptionRecord::StatusCompleted), std::nullopt, payload.sourceDevice);
    record->setId(recordId);
    record->setCreatedAt(SyncIsoFormatter::date(payload.createdAt).value_or(now));
    record->setIsFavorite(payload.isFavorite);
    record->setTitle(payload.title);
    if (payload.tagNames) {
        record->setTagNames(*payload.tagNames);
        tags << *payload.tagNames;
    }
    record->setUpdatedAt(payload.updatedAt ? SyncIsoFormatter::date(*payload.updatedAt) : std::nullopt);
    record->setSyncedAt(now);
    applyMeetingFields(opened, *record);
    context.insert(record);
    // A later item of the same batch for this id finds the new record.
    lookup.records.insert(recordId, record);
    note(LoggingService::Level::debug, QStringLiteral("Saved incoming transcription ") + payload.id);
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
    const Predicate unsynced = Predicate::equals(QStringLiteral("userId"), *userId)
        && Predicate::equals(QStringLiteral("status"), QStringLiteral("completed"))
        && Predicate::isNull(QStringLiteral("syncedAt"));
    // The ids alone, in upload order and a page at a time; each batch's
    // records are fetched when its turn comes, so no stretch of the main
    // thread builds them all.
    QPointer<SyncManager> self(this);
    // The pull before may have held this thread since the last turn.
    co_await NextTurn {};
    if (!self)
        throw StaleRun {};
    requireCurrent(run);
    // The store's reads that walk many records run on the worker (see
    // SyncPushReader): their pages may have left the system's page cache, and
    // reading them back waits for the disk. Without the worker (a store it
    // cannot open, a failed read) the main thread reads them itself.
    QPointer<SyncPushReader> reader = m_pushReader.get();
    QVariantList ids;
    for (int offset = 0;; offset += pushIdPageSize) {
        qsizetype found = 0;
        FetchDescriptor descriptor;
        descriptor.predicate = unsynced;
        descriptor.sortBy = {SortDescriptor {QStringLiteral("createdAt"), true}};
        descriptor.fetchLimit = pushIdPageSize;
        descriptor.fetchOffset = offset;
        // The worker reads what is saved: with changes not yet saved, which
        // may add or stamp records, the page is read here.
        std::shared_ptr<SyncPushReader::Read> read;
        if (reader && !context.hasChanges()) {
            read = reader->values(ModelContext::valuesQuery(
                TranscriptionRecord::schemaMetadata(), descriptor, {QStringLiteral("id")}));
            co_await read->done;
            if (!self)
                throw StaleRun {};
            requireCurrent(run);
        }
        try {
            const std::vector<QVariantList> rows = read && read->values && !context.hasChanges()
                ? std::move(*read->values)
                : context.fetchValues(TranscriptionRecord::schemaMetadata(), descriptor, {QStringLiteral("id")});
            for (const QVariantList& row : rows) {
                ids << row.value(0);
                ++found;
            }
        } catch (const PersistenceError& error) {
            logError(QStringLiteral("Failed to fetch unsynced records: ") + error.description(), category);
            co_return;
        }
        if (found < pushIdPageSize)
            break;
        co_await NextTurn {};
        if (!self)
            throw StaleRun {};
        requireCurrent(run);
    }
    if (ids.isEmpty()) {
        logDebug(QStringLiteral("No unsynced records to push"), category);
        co_return;
    }
    // The account's key may have been replaced since this device's key was
    // confirmed, with nothing sealed with the new one yet for the pull to
    // meet: sealed with the old key, the records would be marked sent while
    // no device that holds the new key can open them.
    auto confirming = confirmServiceKeyVersion(run);
    co_await std::move(confirming);
    if (!self)
        throw StaleRun {};
    logInfo(QStringLiteral("Pushing %1 unsynced transcriptions").arg(ids.size()), category);

    // Per batch: the records' values are copied out here and decoded,
    // encoded and encrypted on a worker; the records of a window of up to
    // several batches are read with one fetch, a window a turn, and their
    // batches are sealed in parallel while the ones before are sent and their
    // marks are saved, each batch in one transaction. A record assigned to
    // after its values were copied is sealed again before it is sent, and
    // re-encoded before it is stamped; the others are stamped without a
    // second encoding.
    constexpr qsizetype windowSize = pushBatchSize * pushBatchesPerFetch;
    // The stored size of each record's long fields, in upload order, read a
    // batch's count of ids at a time ahead of the windows that use them (the
    // store reads a text to measure it).
    std::vector<qint64> sizes;
    sizes.reserve(size_t(ids.size()));
    const auto sizesDescriptor = [&](qsizetype from) {
        FetchDescriptor descriptor;
        descriptor.predicate = Predicate::isIn(QStringLiteral("id"), ids.mid(from, pushBatchSize));
        return descriptor;
    };
    // The sizes of the next batch's count of ids, from the rows of their query
    // (id and size).
    const auto addSizes = [&](const std::vector<QVariantList>& rows) {
        const QVariantList chunk = ids.mid(qsizetype(sizes.size()), pushBatchSize);
        QHash<QUuid, qint64> byId;
        byId.reserve(chunk.size());
        for (const QVariantList& row : rows)
            byId.insert(row.value(0).toUuid(), row.value(1).toLongLong());
        for (const QVariant& id : chunk)
            sizes.push_back(byId.value(id.toUuid()));
    };
    // The sizes are read on the worker, a window ahead of the one prepared:
    // measuring a meeting's transcript reads all of it, and brings its pages
    // back for the window's fetch.
    std::deque<std::shared_ptr<SyncPushReader::Read>> sizeReads;
    qsizetype sizesAsked = 0;
    const auto askSizes = [&](qsizetype to) {
        for (to = std::min(to, ids.size()); sizesAsked < to; sizesAsked += pushBatchSize)
            sizeReads.push_back(reader ? reader->values(ModelContext::valuesQuery(TranscriptionRecord::schemaMetadata(),
                                             sizesDescriptor(sizesAsked), {QStringLiteral("id")}, pushSizedFields))
                                       : nullptr);
    };
    // The end of the window that starts at `from`: at most a window's count
    // of records, and no more of their stored size than a window's unless its
    // first record alone holds more (a long meeting's transcript and segments
    // take hundreds of kilobytes).
    const auto windowEnd = [&](qsizetype from) {
        const qsizetype limit = std::min(ids.size(), from + windowSize);
        qint64 size = 0;
        qsizetype end = from;
        while (end < limit) {
            size += sizes[size_t(end)];
            if (end > from && size > pushWindowSize)
                break;
            ++end;
        }
        return end;
    };
    const auto prepareWindow = [&](qsizetype from, qsizetype to, std::deque<PushBatch>& queue) {
        // Records that left the selection meanwhile (stamped by a merge,
        // deleted) are no longer sent.
        FetchDescriptor descriptor;
        // By id alone: with the other conditions the planner may walk an
        // account's whole history for each window. The ids are in upload
        // order already, so the rows are put in theirs here rather than
        // sorted, whole, by the store.
        const QVariantList window = ids.mid(from, to - from);
        descriptor.predicate = Predicate::isIn(QStringLiteral("id"), window);
        std::vector<std::shared_ptr<TranscriptionRecord>> fetched = context.fetch<TranscriptionRecord>(descriptor);
        std::erase_if(fetched, [&](const std::shared_ptr<TranscriptionRecord>& record) {
            return record->userId() != *userId || record->status() != QLatin1String("completed") || record->syncedAt();
        });
        QHash<QUuid, qsizetype> order;
        order.reserve(window.size());
        for (qsizetype i = 0; i < window.size(); ++i)
            order.insert(window[i].toUuid(), i);
        std::sort(fetched.begin(), fetched.end(), [&order](const auto& a, const auto& b) {
            return order.value(a->id()) < order.value(b->id());
        });
        for (size_t first = 0; first < fetched.size(); first += pushBatchSize) {
            PushBatch prepared;
            std::vector<SyncTranscriptionPayload> payloads;
            std::vector<SyncTranscriptionPayload::StoredSegments> segments;
            prepared.watcher = std::make_unique<QObject>();
            prepared.touched = std::make_shared<std::vector<char>>();
            for (size_t i = first; i < std::min(fetched.size(), first + pushBatchSize); ++i) {
                auto& record = fetched[i];
                const size_t index = prepared.records.size();
                payloads.push_back(SyncTranscriptionPayload::from(*record, segments.emplace_back()));
                prepared.touched->push_back(0);
                connect(record.get(), &PersistentModel::fieldChanged, prepared.watcher.get(),
                    [touched = prepared.touched, index](int) { (*touched)[index] = 1; });
                prepared.records.push_back(std::move(record));
            }
            prepared.sealing = QtConcurrent::run([crypto = m_env.crypto, key = *key, payloads = std::move(payloads),
                                                     segments = std::move(segments)]() mutable {
                for (size_t i = 0; i < payloads.size(); ++i)
                    payloads[i].readSegments(segments[i]);
                return sealPayloads(*crypto, key, payloads);
            });
            queue.push_back(std::move(prepared));
        }
    };
    std::deque<PushBatch> queue;
    qsizetype nextRecord = 0;
    for (;;) {
        // Windows are read, one a turn, until a batch beyond the one sent
        // next is ready, so that its sealing overlaps that batch's round trip.
        while (queue.size() <= 1 && nextRecord < ids.size()) {
            // The sizes a window may need come first; the next window's are
            // asked for behind them.
            askSizes(nextRecord + 2 * windowSize);
            while (qsizetype(sizes.size()) < std::min(ids.size(), nextRecord + windowSize)) {
                const std::shared_ptr<SyncPushReader::Read> read = std::move(sizeReads.front());
                sizeReads.pop_front();
                if (read) {
                    co_await read->done;
                    if (!self)
                        throw StaleRun {};
                    requireCurrent(run);
                }
                if (read && read->values) {
                    addSizes(*read->values);
                    continue;
                }
                // Read here, in a turn of their own.
                addSizes(context.fetchValues(TranscriptionRecord::schemaMetadata(),
                    sizesDescriptor(qsizetype(sizes.size())), {QStringLiteral("id")}, pushSizedFields));
                co_await NextTurn {};
                if (!self)
                    throw StaleRun {};
                requireCurrent(run);
            }
            const qsizetype end = windowEnd(nextRecord);
            prepareWindow(nextRecord, end, queue);
            nextRecord = end;
            if (queue.size() <= 1 && nextRecord < ids.size()) {
                co_await NextTurn {};
                if (!self)
                    throw StaleRun {};
                requireCurrent(run);
            }
        }
        if (queue.empty())
            break;
        PushBatch batch = std::move(queue.front());
        queue.pop_front();
        std::vector<SealedPayload> sealed = co_await batch.sealing;
        if (!self)
            throw StaleRun {};
        requireCurrent(run);
        std::vector<char>& touched = *batch.touched;
        QList<SyncPushItem> items;
        items.reserve(qsizetype(batch.records.size()));
        std::vector<size_t> sent;
        const qint64 keyVersion = m_env.keychain->keyVersion();
        for (size_t i = 0; i < batch.records.size(); ++i) {
            if (sealed[i].failure)
                std::rethrow_exception(sealed[i].failure);
            const TranscriptionRecord& record = *batch.records[i];
            // Deleted or stamped since its values were read: it no longer goes.
            if (record.isDeleted() || record.syncedAt() || record.userId() != *userId
                || record.status() != QLatin1String("completed"))
                continue;
            if (touched[i]) {
                // Changed since its values were read: what it holds now goes.
                sealed[i] = std::move(sealPayloads(*m_env.crypto, *key, {SyncTranscriptionPayload::from(record)})[0]);
                touched[i] = 0;
                if (sealed[i].failure)
                    std::rethrow_exception(sealed[i].failure);
            }
            const QString itemId = SyncManagerProtocol::itemIdentifier(record.id());
            if (!sealed[i].json) {
                logWarning(QStringLiteral("Skipping record %1: it cannot be encoded").arg(itemId), category);
                continue;
            }
            items.append(SyncPushItem {itemId, sealed[i].ciphertext, sealed[i].iv, keyVersion});
            sent.push_back(i);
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
            const QDateTime now = Clock::shared().wallNow();
            for (size_t i : sent) {
                TranscriptionRecord& record = *batch.records[i];
                // A record edited or deleted while its batch was in flight waits
                // for the next push with its new content.
                if (record.isDeleted() || record.syncedAt() || record.userId() != *userId)
                    continue;
                if (touched[i] && SyncTranscriptionPayload::from(record).encode() != sealed[i].json)
                    continue;
                record.setSyncedAt(now);
            }
            context.save();
        }
        batch.watcher.reset();
        co_await NextTurn {};
        if (!self)
            throw StaleRun {};
        requireCurrent(run);
    }
}

std::vector<SyncManager::SealedPayload> SyncManager::sealPayloads(
    const CryptoServiceProtocol& crypto, const QByteArray& key, const std::vector<SyncTranscriptionPayload>& payloads)
{
    std::vector<SealedPayload> sealed(payloads.size());
    for (size_t i = 0; i < payloads.size(); ++i) {
        SealedPayload& out = sealed[i];
        out.json = payloads[i].encode();
        if (!out.json)
            continue;
        try {
            const EncryptedItem item = crypto.encrypt(*out.json, key);
            out.ciphertext = CryptoService::encodeBase64(item.ciphertext);
            out.iv = CryptoService::encodeBase64(item.iv);
        } catch (...) {
            out.failure = std::current_exception();
            break;
        }
    }
    return sealed;
}
