/*
 * Sends recordings that wait on disk to the transcription service and stores the text on their
 * database records. A timer, network changes and notifications lead to processPendingIfNeeded(),
 * which lists the folder, keeps what standing() calls due and hands it to runSweep() for one
 * attempt after another. A successful attempt saves the result on the record first and marks the
 * files completed second; a failed one leaves them for a later pass, with the back-off counted on
 * the record. start() must win the folder's lock before any of this runs, and the reconciliation
 * functions bring records and files back into step.
 */
#include "Services/PendingQueue/PendingTranscriptionManager.h"

#include "Architecture/NextTurn.h"
#include "Async/Clock.h"
#include "Async/MainThread.h"
#include "Async/Sleep.h"
#include "Core/NotificationNames.h"
#include "Core/UserDefaults.h"
#include "Data/Models/MeetingSegment.h"
#include "Data/Models/PersistedTextVersion.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/ModelContext.h"
#include "Services/Auth/TokenStorageProtocol.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Network/NetworkMonitorService.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/PendingQueue/PendingTranscriptionAttempts.h"
#include "Services/Transcription/TranscriptionFileClient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kCategory = QStringLiteral("PendingTranscription");
const QString kStoreName = QStringLiteral("SQLite");

QString statusText(const char* status)
{
    return QString::fromLatin1(status);
}

std::vector<MeetingSegment> toMeetingSegments(const std::vector<DiarizeSegment>& segments)
{
    std::vector<MeetingSegment> out;
    out.reserve(segments.size());
    for (const DiarizeSegment& s : segments)
        out.push_back(
            MeetingSegment {s.speakerId, s.speakerLabel, s.text, s.start, s.end, s.startFormatted, s.endFormatted});
    return out;
}

// Text is personal content: log lines carry its size only.
QString textSize(const QString& text)
{
    return QStringLiteral("%1 chars, %2 words").arg(text.size()).arg(TranscriptionRecord::countWords(text));
}

// Counts of a PCM file as the recording's format gives them.
struct PcmCounts {
    qint64 chunkCount = 0;
    qint64 durationMs = 0;
};

// "<id>.pcm" opened for reading (nothing is read): its size, or whether the
// failure is for good. A file that is gone, or in whose place stands no
// regular file, will never give audio; other failures may pass (too many
// open files, a permission being repaired, a read error of the moment).
// The file stays open while the PcmFile lives.
struct PcmFile {
    std::optional<qint64> size;
    bool lost = false;
    std::shared_ptr<QFile> open;
};

// The open is tried first, and only when it fails does stat() tell why. A missing file gives
// ENOENT and is lost; a directory in its place is found but is not regular, so it is lost too; a
// regular file that the process may not open right now is not lost and can be tried again.
PcmFile openPCM(const QString& id)
{
    // An id that gives no path cannot name a file later either, so it counts as lost.
    const auto path = AudioFileWriter::filePath(id, QStringLiteral(".pcm"));
    if (!path)
        return {std::nullopt, true, nullptr};
    auto file = std::make_shared<QFile>(*path);
    if (file->open(QIODevice::ReadOnly))
        return {file->size(), false, file};
    struct stat info { };
    if (::stat(QFile::encodeName(*path).constData(), &info) != 0)
        return {std::nullopt, errno == ENOENT || errno == ENOTDIR, nullptr};
    return {std::nullopt, !S_ISREG(info.st_mode), nullptr};
}

PcmCounts countsForSize(const PendingAudioMetadata& m, qint64 size)
{
    // With the default format this is 16000 * (16 / 8) * 1 = 32000 bytes a second, and a chunk is
    // a tenth of that, 3200 bytes. A file of 80000 bytes then has 25 chunks and lasts 2500 ms.
    const qint64 bytesPerSecond = m.sampleRate * (m.bitDepth / 8) * m.channels;
    // Metadata read from disk can hold a zero rate, depth or channel count; the floors of 1 here
    // and below keep both divisions defined. The chunk count is at least 1 even for an empty file,
    // so callers that want 0 for one test the size themselves.
    const qint64 chunkSize = bytesPerSecond < 10 ? 1 : bytesPerSecond / 10;
    return {std::max<qint64>(1, size / chunkSize), size * 1000 / std::max<qint64>(1, bytesPerSecond)};
}

} // namespace

// The default client is built from the member m_tokenStorage because the parameter has been moved
// from by then. That relies on m_tokenStorage being declared before m_client, since members are
// initialised in the order of their declaration.
PendingTranscriptionManager::PendingTranscriptionManager(std::shared_ptr<TokenStorageProtocol> tokenStorage,
    CurrentUserId currentUserId, std::shared_ptr<TranscriptionFileClient> client, NetworkMonitorService* network,
    QObject* parent)
    : QObject(parent)
    , m_tokenStorage(std::move(tokenStorage))
    , m_currentUserId(std::move(currentUserId))
    , m_client(client ? std::move(client) : std::make_shared<TranscriptionFileClient>(m_tokenStorage))
    , m_network(network ? *network : NetworkMonitorService::shared())
{
}

PendingTranscriptionManager::~PendingTranscriptionManager()
{
    m_networkMonitorTask.cancel();
    // Cancelling the task is not enough: its loop is usually suspended in next() and looks at its
    // token only after that returns, so the stream is ended as well.
    if (m_networkStream)
        m_networkStream->terminate();
    m_processingTask.cancel();
    for (const auto token : m_observers)
        NotificationCenter::shared().removeObserver(token);
    if (m_periodicTimer)
        Clock::shared().cancelScheduled(m_periodicTimer);
    if (m_folderLock >= 0)
        ::close(m_folderLock); // releases the lock
}

bool PendingTranscriptionManager::lockPendingFolder()
{
    // The lock is held by the open descriptor, so a repeated call finds it and has nothing to do.
    if (m_folderLock >= 0)
        return true;
    const QString folder = AudioFileWriter::pendingAudioDirectory();
    if (!QDir().mkpath(folder))
        return false;
    // Owner only, because the folder holds recordings of speech. The execute right is what lets
    // the owner enter a directory.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // O_CLOEXEC keeps the descriptor out of programs this process starts; one that inherited it
    // would go on holding the lock after the process had ended. O_DIRECTORY makes the open fail
    // when something other than a folder stands at the path.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Held for the manager's life; the kernel drops it when the process ends.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_folderLock = fd;
    return true;
}

// Seconds to wait after the last attempt, by the number of attempts made. The steps are 5 and 15
// seconds, then a minute for counts 2 to 4, an hour for 5 to 28 (24 counts, so about a day of
// hourly tries) and three hours beyond.
double PendingTranscriptionManager::backoffInterval(qint64 attempt)
{
    if (attempt == 0)
        return 5;
    if (attempt == 1)
        return 15;
    if (attempt >= 2 && attempt <= 4)
        return 60;
    if (attempt >= 5 && attempt <= 28)
        return 3600;
    return 10800;
}

// ---- lifecycle and triggers ----

void PendingTranscriptionManager::start(ModelContext* modelContext)
{
    // m_started is set only after the lock is won, so a start that was refused can be tried again,
    // while a second call after a successful one changes nothing.
    if (m_started)
        return;
    // Two processes over one folder would send the same recordings twice and
    // delete each other's files: only the holder of the folder's lock runs.
    if (!lockPendingFolder()) {
        logWarning(QStringLiteral("⚠️ Another process runs the pending queue over this folder — not starting"),
            kCategory);
        return;
    }
    m_started = true;
    // Set before the recovery below, which asks the records whether a result was already saved and
    // rebuilds metadata from them.
    m_modelContext = modelContext;
    // A pair a killed run left "in_progress" becomes pending before anything lists it.
    recoverInterruptedRuns();

    QPointer<PendingTranscriptionManager> self(this);
    // Runs in a later turn, so start() does not wait for the clean-up. The function passed to it
    // answers true for a pair that may be deleted.
    TaskHandle::start([self](CancellationToken) -> QCoro::Task<void> {
        co_await NextTurn {};
        // Audio whose recording still has no text stays (the interface
        // offers a retry); so does another account's, never attempted here.
        AudioFileWriter::cleanupOldPendingFiles([self](const PendingAudioMetadata& m) {
            // With the manager gone nobody can say whether the text exists, so the pair stays.
            if (!self)
                return false;
            // A size that cannot be read counts as zero here, but a recording that is being
            // written right now is excluded first.
            if (m.isInProgress()) // a killed run that recorded nothing
                return !AudioFileWriter::isActivelyWriting(m.id) && AudioFileWriter::pcmFileSize(m.id).value_or(0) == 0;
            return self->isOwnedByCurrentUser(m) && self->recordHasText(m.id);
        });
        if (self)
            self->markOrphansInDatabase();
        if (self)
            self->adoptOrphanFilesOnDisk();
    });
    startNetworkMonitoring();
    startObservers();
    schedulePeriodicTimer();
    processPendingIfNeeded();
    logInfo(QStringLiteral("✅ PendingTranscriptionManager started"), kCategory);
}

void PendingTranscriptionManager::startNetworkMonitoring()
{
    m_networkMonitorTask.cancel();
    if (m_networkStream)
        m_networkStream->terminate();
    QPointer<PendingTranscriptionManager> self(this);
    // The channel is shared between the member and the loop: the member lets stop() and the
    // destructor end it from outside, and the loop's copy keeps it alive while the loop is still
    // suspended in it.
    auto stream = std::make_shared<Channel<bool>>(m_network.connectivityStream());
    m_networkStream = stream;
    m_networkMonitorTask = TaskHandle::start([self, stream](CancellationToken token) -> QCoro::Task<void> {
        for (;;) {
            std::optional<bool> connected = co_await stream->next();
            // Three ways to end, checked after each wait: the stream was ended, the task was
            // cancelled, or the manager was destroyed while the loop slept.
            if (!connected || token.isCancelled() || !self)
                co_return;
            // A lost connection needs no action here, because processPendingIfNeeded() and
            // runSweep() ask the network themselves before they send.
            if (*connected) {
                logInfo(QStringLiteral("🌐 Network available — checking for pending transcriptions"), kCategory);
                self->processPendingIfNeeded();
            }
        }
    });
}

// Ends the network monitor and returns once its loop has left. It does not touch the periodic
// timer, the observers or a sweep that is under way.
QCoro::Task<void> PendingTranscriptionManager::stop()
{
    m_networkMonitorTask.cancel();
    if (m_networkStream)
        m_networkStream->terminate();
    // The copy lives in the coroutine's frame, so the wait does not depend on the member after it
    // suspends.
    const TaskHandle monitor = m_networkMonitorTask;
    co_await monitor.finished();
}

void PendingTranscriptionManager::startObservers()
{
    NotificationCenter& center = NotificationCenter::shared();
    QPointer<PendingTranscriptionManager> self(this);
    m_observers.push_back(center.observe(pendingRecordingSavedNotification, this, [self](const Notification&) {
        logInfo(QStringLiteral("📬 New pending recording saved — triggering processing"), kCategory);
        postToMainThread([self] {
            if (self)
                self->processPendingIfNeeded();
        });
    }));
    m_observers.push_back(center.observe(retranscribeRequestNotification, this, [self](const Notification& n) {
        const QVariant idValue = n.userInfo.value(QStringLiteral("pendingAudioId"));
        // Without an id in text form there is nothing to look up, and the request is dropped.
        if (idValue.typeId() != QMetaType::QString)
            return;
        const QString id = idValue.toString();
        const QVariant languageValue = n.userInfo.value(QStringLiteral("language"));
        // A missing or non-text language becomes nullopt, which makes retranscribeRecording() take
        // the languages from the settings.
        const std::optional<QString> language = languageValue.typeId() == QMetaType::QString
            ? std::optional<QString>(languageValue.toString())
            : std::nullopt;
        logInfo(QStringLiteral("🔄 Retranscribe request received for: ") + id + QStringLiteral(", language: ")
                + language.value_or(QStringLiteral("settings")),
            kCategory);
        postToMainThread([self, id, language] {
            if (self)
                self->retranscribeRecording(id, language);
        });
    }));
    // A success elsewhere is taken as a sign that the service answers again, so recordings in
    // back-off need not wait out their time.
    m_observers.push_back(center.observe(transcriptionSucceededNotification, this, [self](const Notification&) {
        postToMainThread([self] {
            if (self)
                self->flushPendingAfterServiceRecovery();
        });
    }));
    m_observers.push_back(center.observe(realTimeRecordingStartedNotification, this, [](const Notification&) {
        logDebug(QStringLiteral("🎙️ Real-time recording started (pending processing continues in parallel)"),
            kCategory);
    }));
    m_observers.push_back(center.observe(realTimeRecordingStoppedNotification, this, [self](const Notification&) {
        logDebug(QStringLiteral("🎙️ Real-time recording stopped — triggering pending check"), kCategory);
        if (self)
            self->processPendingIfNeeded();
    }));
}

void PendingTranscriptionManager::schedulePeriodicTimer()
{
    QPointer<PendingTranscriptionManager> self(this);
    // The callback fires once per schedule() call and arms the next one itself. It does so before
    // the pass, and the new token replaces the old in m_periodicTimer, so the destructor cancels
    // the one that is pending.
    m_periodicTimer = Clock::shared().schedule(periodicInterval, this, [self] {
        if (!self)
            return;
        self->schedulePeriodicTimer();
        self->processPendingIfNeeded();
    });
}

// ---- processing pass ----

bool PendingTranscriptionManager::isOwnedByCurrentUser(const PendingAudioMetadata& metadata) const
{
    // An unset function, no user and an empty id all mean that nobody is signed in, and then no
    // recording is owned. The test for an empty id also keeps metadata with an empty userId from
    // matching.
    const std::optional<QString> user = m_currentUserId ? m_currentUserId() : std::nullopt;
    return user && !user->isEmpty() && metadata.userId == *user;
}

// Sorts one recording into not waiting, result saved, due or backing off, from its metadata and
// its record. It changes nothing, so the listing and the attempt can both ask it and reach the
// same answer from the same state.
PendingTranscriptionManager::Standing PendingTranscriptionManager::standing(
    const PendingAudioMetadata& m, const QDateTime& now) const
{
    Standing s;
    // A recording still being made, a completed one, another account's and one given up as
    // unrecognised are returned with the kind as constructed, which processOnePendingRecording()
    // drops at once.
    if (!m.isPending() || !isOwnedByCurrentUser(m) || isRecordUnrecognized(m))
        return s;
    // Asked before age and attempts are looked at, so a recording whose text is already saved is
    // completed and not given up as expired or worn out.
    if (isResultSavedOnRecord(m.id)) {
        s.kind = Standing::Kind::resultSaved;
        return s;
    }
    s.kind = Standing::Kind::due;
    s.retryCount = findRetryCount(m.id);
    s.ageSeconds = m.createdAt.secsTo(now);
    // An expired recording or one out of attempts is due: the attempt gives it up.
    // A re-transcription the user asked for keeps its audio however old the recording is.
    s.expired = s.ageSeconds >= expiryAgeSeconds && m.reason != QLatin1String(PendingAudioMetadata::reasonRetranscribe);
    // Returned as due without regard to the back-off, since giving up sends nothing and need not
    // wait.
    if (s.expired || s.retryCount >= maxRetryAttempts)
        return s;
    // Without a last attempt the recording is due at once; the service-recovery flush and a
    // re-transcription clear the date for that effect. With one attempt counted and the last one
    // 10 seconds ago, 10 is less than 15 and the kind is backingOff; at exactly 15 seconds it is
    // due again.
    if (const auto last = findLastRetryDate(m.id)) {
        s.waitedSeconds = double(last->msecsTo(now)) / 1000.0;
        s.backoffSeconds = backoffInterval(s.retryCount);
        if (s.waitedSeconds < s.backoffSeconds)
            s.kind = Standing::Kind::backingOff;
    }
    return s;
}

std::vector<PendingAudioMetadata> PendingTranscriptionManager::dueRecordings(
    std::vector<PendingAudioMetadata> listing) const
{
    // One moment for the whole list, so its recordings are measured against the same clock
    // reading.
    const QDateTime now = Clock::shared().wallNow();
    std::vector<PendingAudioMetadata> out;
    for (auto& metadata : listing) {
        const Standing::Kind kind = standing(metadata, now).kind;
        // A saved result counts as work too, because its completed mark is still to be written.
        if (kind == Standing::Kind::due || kind == Standing::Kind::resultSaved)
            out.push_back(std::move(metadata));
    }
    return out;
}

void PendingTranscriptionManager::processPendingIfNeeded()
{
    if (m_isProcessing) {
        logDebug(QStringLiteral("⏳ Already processing pending recordings, skipping"), kCategory);
        return;
    }
    if (!m_network.isConnected()) {
        logDebug(QStringLiteral("🌐 No network — skipping pending transcription processing"), kCategory);
        return;
    }
    // One walk of the folder: adoption changes records only, so the listing
    // still holds for what follows. Only recordings an attempt would work on
    // are counted: an unrecognised one, or one waiting out its back-off, is
    // no reason for a sweep.
    const AudioFileWriter::PendingFolder folder = AudioFileWriter::readPendingFolder();
    // Adoption comes before the due test because attempts are counted on the record: a file
    // without one would have no retry count or date, and so no back-off.
    adoptOrphanFiles(folder.recordings);
    std::vector<PendingAudioMetadata> eligible = dueRecordings(folder.recordings);
    if (eligible.empty()) {
        // With nothing to send there is no sweep, and the clean-up that would follow one is done
        // here instead.
        cleanupStaleFiles(folder);
        return;
    }
    logInfo(QStringLiteral("📋 Found %1 pending recording(s) to process").arg(eligible.size()), kCategory);
    // m_isProcessing is set only when runSweep() begins, a turn later, so two triggers in one turn
    // can both get this far. The earlier task is cancelled, and its sweep then finds its token
    // cancelled and sends nothing.
    m_processingTask.cancel();
    QPointer<PendingTranscriptionManager> self(this);
    m_processingTask = TaskHandle::start([self, eligible](CancellationToken token) -> QCoro::Task<void> {
        co_await NextTurn {};
        // The manager may have been destroyed during the turn just waited for.
        if (!self)
            co_return;
        co_await self->runSweep(eligible, token);
    });
}

QCoro::Task<void> PendingTranscriptionManager::runSweep(
    std::vector<PendingAudioMetadata> eligible, CancellationToken token)
{
    QPointer<PendingTranscriptionManager> self(this);
    // Set until the last line of the function, so triggers that arrive during uploads are turned
    // away. The breaks below lead to that line; the early returns skip it because the manager no
    // longer exists then.
    m_isProcessing = true;
    bool paused = false;
    QSet<QString> offered;
    for (const PendingAudioMetadata& metadata : eligible) {
        if (token.isCancelled())
            break;
        if (!m_network.isConnected()) {
            logWarning(QStringLiteral("🌐 Network lost during processing — pausing"), kCategory);
            paused = true;
            break;
        }
        // Noted before the attempt and whatever its outcome, so the re-check does not offer the
        // same recording twice in one pass.
        offered.insert(metadata.id);
        PendingAudioMetadata one = metadata;
        co_await processOnePendingRecording(std::move(one));
        if (!self)
            co_return;
    }
    // One listing serves the clean-up and the re-check.
    const AudioFileWriter::PendingFolder folder = AudioFileWriter::readPendingFolder();
    cleanupStaleFiles(folder);
    // After a network loss the re-check is left out, as its uploads would fail too. The clean-up
    // above needs no network and has already run.
    if (!paused) {
        // Only what arrived meanwhile: a recording of the first loop that is
        // still due (its attempt ended without a result or a back-off) waits
        // for the next pass.
        std::vector<PendingAudioMetadata> again = dueRecordings(folder.recordings);
        // If A and B were swept and C was saved during B's upload, the new listing can hold A, B
        // and C; A and B are taken out and C is sent now.
        std::erase_if(again, [&offered](const PendingAudioMetadata& m) { return offered.contains(m.id); });
        if (!again.empty() && m_network.isConnected() && !token.isCancelled()) {
            logInfo(QStringLiteral("📋 Re-check: found %1 new pending recording(s) arrived during processing")
                        .arg(again.size()),
                kCategory);
            for (const PendingAudioMetadata& metadata : again) {
                // Asked again before each recording, since an upload can take long enough for the
                // network or the task's state to change.
                if (token.isCancelled() || !m_network.isConnected())
                    break;
                PendingAudioMetadata one = metadata;
                co_await processOnePendingRecording(std::move(one));
                if (!self)
                    co_return;
            }
            // Listed anew, because the second loop has changed files and records since the listing
            // above.
            cleanupStaleFilesOnDisk();
        }
    }
    m_isProcessing = false;
}

// ---- one recording ----

QCoro::Task<void> PendingTranscriptionManager::processOnePendingRecording(PendingAudioMetadata m)
{
    // Makes one attempt on one recording, from the give-up cases through the cheap lookup to the
    // upload. The manager can be destroyed at any suspension, so self is tested after an await
    // before a member is used again.
    QPointer<PendingTranscriptionManager> self(this);
    const QString id = m.id;
    // Worked out anew instead of taken from the list: earlier uploads of the sweep took time, and
    // the record may have changed meanwhile.
    const Standing standing = this->standing(m, Clock::shared().wallNow());
    if (standing.kind == Standing::Kind::notWaiting)
        co_return;
    // The result was saved on the record but the pair's completed mark was
    // not written (a full disk): finish the mark, never send the audio again.
    if (standing.kind == Standing::Kind::resultSaved) {
        logInfo(QStringLiteral("♻️ Result already saved for %1 — completing its audio mark").arg(id), kCategory);
        QCoro::Task<void> marked = markPairCompleted(id);
        co_await marked;
        co_return;
    }

    // From here to its end the recording is being worked on: the screens say
    // it is being transcribed rather than waiting.
    const PendingTranscriptionAttempts::Running running(id);
    const qint64 retryCount = standing.retryCount;
    const qint64 age = standing.ageSeconds;
    logInfo(QStringLiteral("🔄 Processing pending recording: %1 (chunks=%2, bytes=%3, retries=%4, age=%5s)")
                .arg(id)
                .arg(m.chunkCount)
                .arg(m.totalBytes)
                .arg(retryCount)
                .arg(age),
        kCategory);

    // Given up without an upload. The record is marked first; the completed mark then takes the
    // pair out of the queue, so later passes skip it.
    if (standing.expired) {
        logError(QStringLiteral("❌ Pending recording expired (age=%1h): %2 — audio kept until storage limit")
                     .arg(age / 3600)
                     .arg(id),
            kCategory);
        markRecordAsFailed(id);
        // The record still offers a retry: its audio leaves the queue as
        // retained audio, which only the storage limit removes.
        QCoro::Task<void> marked = markPairCompleted(id);
        co_await marked;
        co_return;
    }
    // The count comes from a record, so a recording without one does not reach this branch. The
    // files stay as they are; the record's new status is what makes standing() leave the recording
    // out of later passes.
    if (retryCount >= maxRetryAttempts) {
        logWarning(
            QStringLiteral("🛑 Pending recording exceeded max retry attempts (%1): %2 — marking unrecognized "
                           "(audio preserved)")
                .arg(retryCount)
                .arg(id),
            kCategory);
        markRecordAsUnrecognized(id);
        co_return;
    }
    // dueRecordings() has already left out recordings in back-off, so this catches one whose
    // record changed between the listing and its turn.
    if (standing.kind == Standing::Kind::backingOff) {
        logDebug(QStringLiteral("⏰ Skipping %1 — too soon (waited %2s / need %3s)")
                     .arg(id)
                     .arg(qint64(standing.waitedSeconds))
                     .arg(qint64(standing.backoffSeconds)),
            kCategory);
        co_return;
    }

    // The record's classification decides; a recording without a record is
    // what its metadata says.
    const bool isMeeting = meetingModeFromDB(id).value_or(m.isMeetingRecording());

    // A meeting may already have been processed by the service under its client id. Asking for
    // that result first saves the upload, and it happens before markRetryAttempt(), so a lookup
    // does not use up an attempt.
    if (isMeeting) {
        // The metadata's id comes first and the record's is the fallback. An empty id could not
        // find anything and is treated like none.
        const std::optional<QString> clientId = m.clientRecordingId ? m.clientRecordingId : findClientRecordingId(id);
        if (clientId && !clientId->isEmpty()) {
            std::optional<DiarizationPollResponse> poll;
            QString failure;
            bool failed = false;
            bool signInNeeded = false;
            try {
                QString lookup = *clientId;
                std::optional<DiarizationPollResponse> answer
                    = co_await m_client->recoverDiarizationByRecordingId(std::move(lookup));
                poll = std::move(answer);
            } catch (const std::exception& e) {
                // The outcome is only noted here and acted on after the try block, once self has
                // been tested.
                failed = true;
                failure = transcriptionErrorDescription(e);
                signInNeeded = needsSignIn(e);
            }
            if (!self)
                co_return;
            if (signInNeeded) {
                // The upload would be refused the same way.
                requestSignIn(id, failure);
                co_return;
            }
            if (failed) {
                logWarning(QStringLiteral("⚠️ Fast diarization recovery failed for ") + id + QStringLiteral(": ")
                        + failure + QStringLiteral(" — falling back to audio upload"),
                    kCategory);
            } else if (poll) {
                // The result is taken only with at least one segment and one word. A completed
                // answer without them falls through to the upload below, which may still give
                // text.
                if (poll->status == QLatin1String("completed") && poll->segments && !poll->segments->empty()
                    && poll->totalWords && *poll->totalWords >= 1) {
                    logInfo(QStringLiteral("✅ Fast diarization recovery via clientRecordingId: %1 words, %2 speakers")
                                .arg(*poll->totalWords)
                                .arg(poll->speakerCount.value_or(0)),
                        kCategory);
                    // The completed mark depends on the save. If nothing was saved, the pair stays
                    // pending, and a later pass asks the service again without any upload having
                    // been made.
                    if (applyRecoveredDiarization(id, *poll)) {
                        QCoro::Task<void> marked = markPairCompleted(id);
                        co_await marked;
                    }
                    co_return;
                }
                // The service is still at work, so sending the audio now would start the same job
                // again. No attempt is marked, so this visit starts no new back-off.
                if (poll->status == QLatin1String("processing")) {
                    logInfo(QStringLiteral("⏳ Diarization still processing for ") + id
                            + QStringLiteral(" — will retry later without incrementing counter"),
                        kCategory);
                    co_return;
                }
            }
        }
    }

    // A recording that has just ended may still be flushed by its writer.
    QCoro::Task<void> closed = AudioFileWriter::waitUntilPairClosed(id, m.systemAudioId);
    co_await closed;
    if (!self)
        co_return;

    // Only whether the files open is tested here: the client reads them for
    // the upload; holding them in memory here as well would double the cost.
    PcmFile micFile = openPCM(id);
    const std::optional<qint64> mic = micFile.size;
    // The file is there but did not open. The attempt is counted although nothing was sent;
    // otherwise no back-off would apply and the next pass would try again at once.
    if (!mic && !micFile.lost) {
        // The audio is still there: keep everything and try again once the
        // back-off of one more attempt has passed.
        logWarning(QStringLiteral("⚠️ Could not open PCM file for: ") + id + QStringLiteral(" — kept, will retry"),
            kCategory);
        markRetryAttempt(id);
        co_return;
    }
    // The meeting's system audio is held to the same rule: a failure that
    // may pass keeps the recording for a later attempt, whether the
    // microphone's audio is there or not. A dictation's upload holds its
    // microphone alone: the computer's sound captured beside it is looked at
    // only to keep the pair when the microphone's audio is gone.
    const std::optional<QString> systemId
        = mic ? (isMeeting ? m.meetingSystemAudioId() : std::nullopt) : m.systemAudioId;
    // Without a system-audio id a PcmFile that counts as lost stands in, so the test below lets it
    // through and the recording goes on with its microphone alone.
    PcmFile systemFile = systemId ? openPCM(*systemId) : PcmFile {std::nullopt, true, nullptr};
    if (!systemFile.size && !systemFile.lost) {
        logWarning(QStringLiteral("⚠️ Could not open system audio PCM file for: ") + id
                + QStringLiteral(" — kept, will retry"),
            kCategory);
        markRetryAttempt(id);
        co_return;
    }
    const std::optional<qint64> system = systemFile.size;
    // Both opened at once (a meeting's channels are sent together); the upload opens them itself.
    micFile.open.reset();
    systemFile.open.reset();
    // From here the microphone file is known to be gone for good, so no later attempt could send
    // it.
    if (!mic) {
        logError(QStringLiteral("❌ Could not read PCM file for: ") + id, kCategory);
        markRecordAsFailed(id);
        // The completed mark keeps the remaining audio and ends the waiting. With no system audio,
        // or an empty file, nothing is left worth keeping and the pair is deleted.
        if (system && *system > 0) {
            // The system-audio file is intact: keep the pair, out of the queue.
            QCoro::Task<void> marked = markPairCompleted(id);
            co_await marked;
        } else {
            AudioFileWriter::deleteFiles(id);
        }
        co_return;
    }

    // Counted before the upload, so an attempt that is cut off by the end of the process still
    // counts and the back-off runs from its start.
    markRetryAttempt(id);
    // Used for the log lines only. retryCount was read before the mark above, so one is added:
    // after a first attempt it gives backoffInterval(1), 15 seconds, the wait standing() applies
    // to a count of 1.
    const double nextWait = backoffInterval(retryCount + 1);
    bool emptyResult = false;
    std::optional<QString> failure;
    bool signInNeeded = false;
    try {
        // The bytes decide the route: a meeting whose system-audio file is missing or empty is
        // sent as a plain transcription like a dictation.
        if (system && *system > 0) {
            logInfo(
                QStringLiteral("🎙️ Meeting mode re-transcription via HTTP /diarize: mic=%1 bytes, system=%2 bytes")
                    .arg(*mic)
                    .arg(*system),
                kCategory);
            QString audioId = id;
            QString language = m.primaryLanguage;
            DiarizeResponse response = co_await m_client->diarizeRecord(std::move(audioId), std::move(language));
            if (!self)
                co_return;
            // Only an explicit count of zero is an empty result. An answer without a count is
            // saved as it comes.
            if (response.totalWords && *response.totalWords == 0) {
                emptyResult = true;
            } else {
                const bool saved = updateRecordWithDiarization(id, response);
                logInfo(QStringLiteral("✅ Meeting mode transcribed via HTTP /diarize: %1 words, %2 speakers")
                            .arg(response.totalWords.value_or(0))
                            .arg(response.speakerCount),
                    kCategory);
                // Without a saved result the pair must not be marked completed, or the text would
                // be lost while the audio left the queue. It is sent again once the back-off has
                // passed.
                if (!saved) {
                    logWarning(QStringLiteral("⚠️ Result not saved, recording stays pending: ") + id, kCategory);
                    co_return;
                }
                // Marked after the save, in this order on purpose: if the mark fails, standing()
                // later finds the saved result and finishes the mark without a second upload. The
                // other way round, a failed save would leave completed audio without text.
                QCoro::Task<void> marked = markPairCompleted(id);
                co_await marked;
                logInfo(QStringLiteral("✅ Pending recording transcribed successfully: ") + id + QStringLiteral(" → (")
                        + textSize(response.plainText) + QStringLiteral(")... (audio kept until storage limit)"),
                    kCategory);
                co_return;
            }
        } else {
            PendingAudioMetadata copy = m;
            QString text = co_await transcribeViaHTTP(std::move(copy));
            if (!self)
                co_return;
            const bool isRetranscribe = m.reason == QLatin1String(PendingAudioMetadata::reasonRetranscribe);
            // The prefix tells a requested re-transcription from queue recovery, followed by the
            // first eight characters of the id, such as pending_1a2b3c4d.
            const QString sessionId
                = (isRetranscribe ? QStringLiteral("retranscribed_") : QStringLiteral("pending_")) + id.left(8);
            if (!updateRecordWithTranscription(id, text, sessionId, isRetranscribe)) {
                logWarning(QStringLiteral("⚠️ Result not saved, recording stays pending: ") + id, kCategory);
                co_return;
            }
            QCoro::Task<void> marked = markPairCompleted(id);
            co_await marked;
            logInfo(QStringLiteral("✅ Pending recording transcribed successfully: ") + id + QStringLiteral(" → (")
                    + textSize(text) + QStringLiteral(")... (audio kept until storage limit)"),
                kCategory);
            co_return;
        }
    } catch (const TranscriptionEmptyResultError&) {
        // Handled apart from the failures below, because an empty answer is counted separately and
        // can end with the recording given up as unrecognised.
        emptyResult = true;
    } catch (const std::exception& e) {
        failure = transcriptionErrorDescription(e);
        signInNeeded = needsSignIn(e);
    } catch (...) {
        // Whatever else is thrown must be caught too. An exception that left this function would
        // skip the line in runSweep() that clears m_isProcessing, and later passes would be turned
        // away.
        failure = QStringLiteral("unknown error");
    }
    if (!self)
        co_return;
    if (emptyResult) {
        // True when the record or the file on disk has reached its limit of empty results; until
        // then only a log line is written.
        if (incrementEmptyResultCount(id)) {
            logWarning(QStringLiteral("🔇 Marking recording as unrecognized (0 words after multiple attempts): ") + id,
                kCategory);
            markRecordAsUnrecognized(id);
        } else {
            logWarning(
                QStringLiteral("🔇 STT returned 0 words for: %1. Will retry in %2s").arg(id).arg(qint64(nextWait)),
                kCategory);
        }
    } else if (failure && signInNeeded) {
        // A new attempt alone cannot cure a refused sign-in, so the user is asked to sign in.
        requestSignIn(id, *failure);
    } else if (failure) {
        logError(QStringLiteral("❌ Failed to transcribe pending recording: %1 error=%2. Next retry in %3s")
                     .arg(id, *failure)
                     .arg(qint64(nextWait)),
            kCategory);
    }
}

bool PendingTranscriptionManager::needsSignIn(const std::exception& error)
{
    const auto* clientError = dynamic_cast<const TranscriptionFileClientError*>(&error);
    // An error of another type gives a null pointer from the cast and answers false, so network
    // and server errors stay ordinary failures.
    return clientError && clientError->kind() == TranscriptionFileClientError::Kind::notAuthenticated;
}

void PendingTranscriptionManager::requestSignIn(const QString& id, const QString& failure)
{
    // Without a signed-in user (a sign-out meanwhile) there is nobody to ask:
    // the recording waits for its account as it would anyway.
    const std::optional<QString> user = m_currentUserId ? m_currentUserId() : std::nullopt;
    if (!user || user->isEmpty())
        return;
    logError(QStringLiteral("🔒 Sign-in required to transcribe pending recording: %1 (auth error). Forcing re-auth. "
                            "Error: %2")
                 .arg(id, failure),
        kCategory);
    NotificationCenter::shared().post(NotificationNames::authRequired);
}

// Returns trimmed text that is not empty, or throws. An empty answer is thrown as
// TranscriptionEmptyResultError, so the caller handles it in one place and apart from failed
// requests.
QCoro::Task<QString> PendingTranscriptionManager::transcribeViaHTTP(PendingAudioMetadata m)
{
    co_await NextTurn {};
    logInfo(QStringLiteral("📡 transcribeViaHTTP: starting (id=") + m.id + QStringLiteral(")"), kCategory);
    QString purpose = m.reason == QLatin1String(PendingAudioMetadata::reasonRetranscribe)
        ? QStringLiteral("retranscribe")
        : QStringLiteral("recovery");
    std::optional<QString> clientId = m.clientRecordingId ? m.clientRecordingId : findClientRecordingId(m.id);
    QString audioId = m.id;
    QString language = m.primaryLanguage;
    TranscriptionFileResponse response = co_await m_client->retranscribeRecord(
        std::move(audioId), std::move(language), std::move(purpose), std::move(clientId));
    // Trimmed before the test, so an answer of blanks and line breaks counts as empty as well.
    const QString text = response.text.trimmed();
    if (text.isEmpty()) {
        logWarning(QStringLiteral("📡 transcribeViaHTTP: server returned empty text for ") + m.id, kCategory);
        throw TranscriptionEmptyResultError();
    }
    logInfo(QStringLiteral("📡 transcribeViaHTTP: success! %1 words, text=%2 chars")
                .arg(response.wordCount.value_or(0))
                .arg(text.size()),
        kCategory);
    co_return text;
}

// ---- record bookkeeping ----

PendingTranscriptionManager::RecordList PendingTranscriptionManager::fetchPendingMatch(const QString& id) const
{
    // Finds only records that still wait for this audio. m_modelContext must be set, and a failed
    // fetch throws, which the functions below catch.
    FetchDescriptor d;
    d.predicate = Predicate::equals(QStringLiteral("pendingAudioId"), id);
    return m_modelContext->fetch<TranscriptionRecord>(d);
}

PendingTranscriptionManager::RecordList PendingTranscriptionManager::fetchAudioMatch(const QString& id) const
{
    // Also finds records that keep the audio as retained. Results are written through this match,
    // because the record of a finished recording may know its audio only by the retained id.
    FetchDescriptor d;
    d.predicate = Predicate::equals(QStringLiteral("pendingAudioId"), id)
        || Predicate::equals(QStringLiteral("audioRetainedId"), id);
    return m_modelContext->fetch<TranscriptionRecord>(d);
}

std::shared_ptr<TranscriptionRecord> PendingTranscriptionManager::targetRecord(const RecordList& records)
{
    // A waiting record wins wherever it stands in the list: of a completed and a pending one, in
    // that order, the second is chosen. With none waiting the first is taken, and an empty list
    // gives null.
    for (const auto& record : records)
        if (record->status() == statusText(TranscriptionRecord::StatusPendingTranscription))
            return record;
    return records.empty() ? nullptr : records.front();
}

bool PendingTranscriptionManager::isResultSavedOnRecord(const QString& id) const
{
    // Without the records nothing proves that a result exists, so the answer is false and the
    // recording is treated as unsent.
    if (!m_modelContext)
        return false;
    try {
        bool saved = false;
        for (const auto& record : fetchAudioMatch(id)) {
            if (record->pendingAudioId() == id)
                return false; // a record still waits for this audio
            // The id must be the retained one and the status completed. The loop goes on after a
            // match, because a later record that still waits for the audio overrules it.
            if (record->audioRetainedId() == id
                && record->status() == statusText(TranscriptionRecord::StatusCompleted))
                saved = true;
        }
        return saved;
    } catch (const std::exception&) {
        return false;
    }
}

// Tells the clean-up whether the audio has served its purpose. No database, a failed fetch and a
// completed record with blank text all answer false, which keeps the files.
bool PendingTranscriptionManager::recordHasText(const QString& id) const
{
    if (!m_modelContext)
        return false;
    try {
        for (const auto& record : fetchAudioMatch(id))
            if (record->status() == statusText(TranscriptionRecord::StatusCompleted)
                && !record->text().trimmed().isEmpty())
                return true;
    } catch (const std::exception&) {
    }
    return false;
}

QCoro::Task<void> PendingTranscriptionManager::markPairCompleted(QString id)
{
    // Written on the metadata worker; the pass goes on once it has landed.
    QCoro::Task<bool> write = AudioFileWriter::markCompletedInBackground(id);
    // A failed mark is only logged. The pair still reads as pending, and the next pass finds the
    // result on the record through isResultSavedOnRecord() and tries the mark again.
    if (!co_await write)
        logWarning(QStringLiteral("⚠️ Could not mark recording completed (will retry): ") + id, kCategory);
}

bool PendingTranscriptionManager::isRecordUnrecognized(const PendingAudioMetadata& m) const
{
    // The count in the metadata is asked first, so this works without a database as well.
    if (m.emptyResultCount.value_or(0) >= 1)
        return true;
    return readFirstRecord(&PendingTranscriptionManager::fetchPendingMatch, m.id, false,
        [](const TranscriptionRecord& r) { return r.status() == statusText(TranscriptionRecord::StatusUnrecognized); });
}

qint64 PendingTranscriptionManager::findRetryCount(const QString& id) const
{
    // Zero stands for a recording without a readable record, which is then treated as not yet
    // tried.
    return readFirstRecord(&PendingTranscriptionManager::fetchPendingMatch, id, qint64(0),
        [](const TranscriptionRecord& r) { return r.retryCount(); });
}

std::optional<QDateTime> PendingTranscriptionManager::findLastRetryDate(const QString& id) const
{
    // An empty date has a meaning of its own in standing(): no back-off applies.
    return readFirstRecord(&PendingTranscriptionManager::fetchPendingMatch, id, std::optional<QDateTime>(),
        [](const TranscriptionRecord& r) { return r.lastRetryAt(); });
}

std::optional<bool> PendingTranscriptionManager::meetingModeFromDB(const QString& id) const
{
    // Both kinds of match are searched, since the record may hold the audio as pending or as
    // retained. An empty answer lets the caller fall back to the metadata.
    return readFirstRecord(&PendingTranscriptionManager::fetchAudioMatch, id, std::optional<bool>(),
        [](const TranscriptionRecord& r) { return r.isMeetingMode(); });
}

// g++ 12 takes the copies of the empty fallback for reads of an unset string (a known false report).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<QString> PendingTranscriptionManager::findClientRecordingId(const QString& id) const
{
    return readFirstRecord(&PendingTranscriptionManager::fetchAudioMatch, id, std::optional<QString>(),
        [](const TranscriptionRecord& r) { return r.clientRecordingId(); });
}
#pragma GCC diagnostic pop

void PendingTranscriptionManager::markRetryAttempt(const QString& id)
{
    if (!m_modelContext)
        return;
    try {
        const RecordList records = fetchPendingMatch(id);
        // Without a record the attempt leaves no trace, and no back-off follows from it. Adoption
        // at the start of a pass gives owned pending files a record for this reason.
        if (records.empty())
            return;
        // The first record of the same match that findRetryCount() and findLastRetryDate() read,
        // so the next standing() sees this attempt.
        records.front()->markRetryAttempt();
        m_modelContext->save();
    } catch (const std::exception& e) {
        logWarning(QStringLiteral("⚠️ Failed to mark retry attempt: ") + QString::fromUtf8(e.what()), kCategory);
    }
}

void PendingTranscriptionManager::markRecordAsFailed(const QString& id)
{
    if (!m_modelContext)
        return;
    try {
        const RecordList records = fetchPendingMatch(id);
        // A recording may have no record that waits for it; then there is nothing to mark and the
        // caller goes on with the files.
        if (records.empty())
            return;
        records.front()->setStatus(statusText(TranscriptionRecord::StatusTranscriptionFailed));
        m_modelContext->save();
        logError(QStringLiteral("❌ Marked record as failed: ") + id, kCategory);
    } catch (const std::exception& e) {
        logError(QStringLiteral("❌ Failed to mark record as failed: ") + QString::fromUtf8(e.what()), kCategory);
    }
}

void PendingTranscriptionManager::markRecordAsUnrecognized(const QString& id)
{
    // Without a database nothing is written here. The count of empty results in the metadata is
    // then what isRecordUnrecognized() goes by.
    if (!m_modelContext) {
        logWarning(QStringLiteral("🔇 Marked recording as unrecognized (disk only, DB unavailable): ") + id, kCategory);
        return;
    }
    try {
        const RecordList records = fetchPendingMatch(id);
        if (records.empty())
            return;
        // The status keeps the recording out of later passes and also protects its files in
        // cleanupStaleFiles(). A re-transcription sets it back to pending.
        records.front()->setStatus(statusText(TranscriptionRecord::StatusUnrecognized));
        m_modelContext->save();
        logInfo(QStringLiteral("🔇 Marked record as unrecognized (audio preserved for manual retry): ") + id, kCategory);
    } catch (const std::exception& e) {
        logWarning(QStringLiteral("⚠️ Failed to mark record as unrecognized in DB: ") + QString::fromUtf8(e.what()),
            kCategory);
    }
}

bool PendingTranscriptionManager::incrementEmptyResultCount(const QString& id)
{
    // The file's count is raised before the record's, so the empty result is remembered even when
    // the database is missing or fails.
    const bool disk = AudioFileWriter::incrementDiskEmptyResultCount(id);
    if (!m_modelContext)
        return disk;
    try {
        const RecordList records = fetchPendingMatch(id);
        if (records.empty())
            return disk;
        const bool record = records.front()->incrementEmptyResultCount();
        m_modelContext->save();
        // Either count is enough. If the record was replaced and its count began anew, the one on
        // disk still ends the retries, and the other way round.
        return record || disk;
    } catch (const std::exception& e) {
        logWarning(QStringLiteral("⚠️ Failed to increment empty result count in DB: ") + QString::fromUtf8(e.what())
                + QStringLiteral(" — using disk fallback"),
            kCategory);
        return disk;
    }
}

// ---- results on records ----

void PendingTranscriptionManager::postRecovered(const QString& id, const std::shared_ptr<TranscriptionRecord>& record)
{
    // Sent after save(), so a listener that loads the record finds the new text. The id is
    // upper-case text without braces, and listeners must compare it in that form.
    NotificationCenter::shared().post(recordRecoveredNotification,
        QVariantMap {
            {QStringLiteral("pendingAudioId"), id},
            {QStringLiteral("recordId"), record->id().toString(QUuid::WithoutBraces).toUpper()},
        });
}

// Puts a plain transcription on the record. False means that nothing was stored: no database, no
// matching record or a failed save. The caller then leaves the recording pending.
bool PendingTranscriptionManager::updateRecordWithTranscription(
    const QString& id, const QString& text, const QString& sessionId, bool isRetranscribe)
{
    if (!m_modelContext)
        return false;
    try {
        const RecordList records = fetchAudioMatch(id);
        const auto record = targetRecord(records);
        if (!record)
            return false;
        if (isRetranscribe) {
            std::vector<PersistedTextVersion> versions = record->persistedVersions();
            // Must come before markCompleted() replaces the text. With the text "a" and no
            // versions, a first re-transcription to "b" gives Original "a" and Re-transcribed "b";
            // a second one to "c" only appends its own entry.
            if (versions.empty() && !record->text().isEmpty())
                versions.push_back(PersistedTextVersion {QStringLiteral("Original"), record->text(), {}, {}, {}});
            versions.push_back(PersistedTextVersion {QStringLiteral("Re-transcribed"), text, {}, {}, {}});
            record->saveVersions(versions);
        }
        record->markCompleted(text, sessionId);
        // A new text for a finished record is an edit: it goes to the other
        // devices, and their older copies no longer win over it.
        if (isRetranscribe)
            record->markEdited();
        m_modelContext->save();
        logInfo(QStringLiteral("✅ Updated pending record with transcription: ") + id + QStringLiteral(" (retranscribe=")
                + (isRetranscribe ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(")"),
            kCategory);
        postRecovered(id, record);
        return true;
    } catch (const std::exception& e) {
        logError(QStringLiteral("❌ Failed to update record: ") + QString::fromUtf8(e.what()), kCategory);
        return false;
    }
}

// Puts a meeting's answer on the record: segments, text, speaker count, summary and action items.
// As with a plain transcription, false tells the caller not to mark the audio completed.
bool PendingTranscriptionManager::updateRecordWithDiarization(const QString& id, const DiarizeResponse& response)
{
    if (!m_modelContext)
        return false;
    try {
        const RecordList records = fetchAudioMatch(id);
        const auto record = targetRecord(records);
        if (!record)
            return false;
        record->applyDiarization(toMeetingSegments(response.segments), response.plainText, response.speakerCount,
            response.summary, response.actionItems);
        // Speakers in the answer make the record a meeting. A count of zero leaves the flag as it
        // was and does not clear it.
        if (response.speakerCount > 0)
            record->setIsMeetingMode(true);
        m_modelContext->save();
        logInfo(QStringLiteral("✅ Updated pending record with diarization: %1, speakers=%2")
                    .arg(id)
                    .arg(response.speakerCount),
            kCategory);
        postRecovered(id, record);
        return true;
    } catch (const std::exception& e) {
        logError(
            QStringLiteral("❌ Failed to update record with diarization: ") + QString::fromUtf8(e.what()), kCategory);
        return false;
    }
}

bool PendingTranscriptionManager::applyRecoveredDiarization(const QString& id, const DiarizationPollResponse& poll)
{
    if (!m_modelContext)
        return false;
    try {
        const RecordList records = fetchAudioMatch(id);
        // Several records can name one audio. Only the target gets the result; the warning tells
        // that there was more than one to choose from.
        if (records.size() >= 2) {
            logWarning(
                QStringLiteral("⚠️ Found %1 records for audioId %2 — updating all, deleting empty duplicates")
                    .arg(records.size())
                    .arg(id),
                kCategory);
        }
        const auto record = targetRecord(records);
        if (!record)
            return false;
        // Fields missing from the answer become an empty list, empty text or zero. The caller has
        // already made sure that there is at least one segment and one word.
        record->applyDiarization(toMeetingSegments(poll.segments.value_or(std::vector<DiarizeSegment> {})),
            poll.plainText.value_or(QString()), poll.speakerCount.value_or(0), poll.summary, poll.actionItems);
        if (poll.speakerCount && *poll.speakerCount >= 1)
            record->setIsMeetingMode(true);
        for (const auto& other : records) {
            // A duplicate with text of its own is kept, as removing it would lose that text; one
            // without any is removed. The update and the removals go through the same save().
            if (other == record || !other->text().trimmed().isEmpty())
                continue;
            m_modelContext->remove(other);
            logInfo(QStringLiteral("🗑️ Deleted empty duplicate record for ") + id, kCategory);
        }
        m_modelContext->save();
        logInfo(QStringLiteral("✅ Applied recovered diarization: %1, words=%2, speakers=%3")
                    .arg(id)
                    .arg(poll.totalWords.value_or(0))
                    .arg(poll.speakerCount.value_or(0)),
            kCategory);
        postRecovered(id, record);
        return true;
    } catch (const std::exception& e) {
        logError(QStringLiteral("❌ Failed to apply recovered diarization: ") + QString::fromUtf8(e.what()), kCategory);
        return false;
    }
}

// ---- reconciliation ----

void PendingTranscriptionManager::recoverInterruptedRuns()
{
    // Comes before the listing, so pairs whose metadata could be rebuilt are in it. They carry a
    // reason other than in progress and are passed over by the loop.
    rebuildUnreadableMetadata();
    for (PendingAudioMetadata m : AudioFileWriter::listPendingRecordings()) {
        // A recording that is being made at this moment also reads as in progress;
        // isActivelyWriting() tells it from one left by a dead run.
        if (!m.isInProgress() || m.completedAt || AudioFileWriter::isActivelyWriting(m.id))
            continue;
        const qint64 size = AudioFileWriter::pcmFileSize(m.id).value_or(0);
        if (size < 1)
            continue; // nothing was recorded; the seven-day clean-up removes the pair
        // The counts are worked out from the size of the file, which shows how much was really
        // recorded: 64000 bytes in the default format give 20 chunks and 2000 ms.
        const PcmCounts counts = countsForSize(m, size);
        m.totalBytes = size;
        m.chunkCount = counts.chunkCount;
        m.durationMs = counts.durationMs;
        // The id comes from a JSON file and is about to become part of a file name, so its form is
        // checked first.
        if (m.systemAudioId && AudioFileWriter::isValidRecordingId(*m.systemAudioId)) {
            const qint64 systemSize = AudioFileWriter::pcmFileSize(*m.systemAudioId).value_or(0);
            m.systemAudioTotalBytes = systemSize;
            // countsForSize() gives at least one chunk, so a missing or empty file is set to zero
            // here. hasSystemAudio() then answers false for it.
            m.systemAudioChunkCount = systemSize > 0 ? countsForSize(m, systemSize).chunkCount : 0;
        }
        // The run saved its text before it died: the pair is only retained
        // audio now; sending it again would replace that text.
        const bool saved = isResultSavedOnRecord(m.id);
        if (saved) {
            m.reason = QString::fromLatin1(PendingAudioMetadata::reasonCompleted);
            m.completedAt = Clock::shared().wallNow();
        } else {
            m.reason = QString::fromLatin1(PendingAudioMetadata::reasonRecoveredInterruptedRun);
        }
        // Written on the metadata worker; the listing answers with it at once.
        const QString done = QStringLiteral("♻️ Recovered recording of an interrupted run: %1 (bytes=%2, duration=%3ms%4)")
                                 .arg(m.id)
                                 .arg(size)
                                 .arg(m.durationMs)
                                 .arg(saved ? QStringLiteral(", already saved") : QString());
        // The callback holds copies and no pointer to the manager, because the write may land
        // after the manager is gone.
        AudioFileWriter::queueMetadataWrite(m, [id = m.id, done](bool written) {
            if (written)
                logInfo(done, kCategory);
            else
                logWarning(QStringLiteral("⚠️ Could not recover interrupted recording: ") + id, kCategory);
        });
    }
}

// Builds metadata anew from the record and the sizes of the files, for a pair whose JSON does not
// read. It returns the new metadata at once, while the write to disk is still queued.
std::optional<PendingAudioMetadata> PendingTranscriptionManager::rebuildMetadata(const QString& id)
{
    // Metadata that still reads is left alone, so a rebuild cannot overwrite details that only the
    // file holds.
    if (!m_modelContext || !AudioFileWriter::isValidRecordingId(id) || AudioFileWriter::readMetadata(id))
        return std::nullopt;
    const std::optional<qint64> size = AudioFileWriter::pcmFileSize(id);
    // Without a microphone file there is no audio to describe.
    if (!size)
        return std::nullopt;
    std::shared_ptr<TranscriptionRecord> record;
    try {
        record = targetRecord(fetchAudioMatch(id));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!record)
        return std::nullopt; // nobody to say whose recording it is: left as it is

    PendingAudioMetadata m;
    m.id = id;
    QDateTime created = record->createdAt().toUTC();
    // The fraction of a second is dropped because the JSON holds whole seconds, so the value in
    // memory equals the one read back later.
    created.setTime(QTime(created.time().hour(), created.time().minute(), created.time().second()));
    m.createdAt = created.isValid() ? created : Clock::shared().wallNow();
    m.primaryLanguage = record->languageDetected().value_or(QStringLiteral("en"));
    m.targetApp = record->sourceApp();
    m.userId = record->userId().isEmpty() ? QStringLiteral("unknown") : record->userId();
    // m still has the default format here, as none is taken from the record, so sizes are counted
    // at 32000 bytes a second.
    const PcmCounts counts = countsForSize(m, *size);
    m.totalBytes = *size;
    // An empty file is given zero chunks by hand, because countsForSize() does not go below one.
    m.chunkCount = *size > 0 ? counts.chunkCount : 0;
    // The record's own duration wins when it has one; the estimate from the file's size fills the
    // gap.
    m.durationMs = record->durationMs() > 0 ? record->durationMs() : counts.durationMs;
    m.clientRecordingId = record->clientRecordingId();
    // The meeting's system-audio file has no metadata of its own: its name
    // is read from what is left of the damaged file.
    if (const auto systemId = AudioFileWriter::salvageSystemAudioId(id)) {
        // The salvaged name is used only if its file exists. Otherwise the metadata names no
        // second channel at all.
        if (const auto systemSize = AudioFileWriter::pcmFileSize(*systemId)) {
            m.systemAudioId = systemId;
            m.systemAudioTotalBytes = *systemSize;
            m.systemAudioChunkCount = *systemSize > 0 ? countsForSize(m, *systemSize).chunkCount : 0;
        }
    }
    // Text already saved means that the pair is only kept audio. Marking it as waiting would send
    // it again and replace that text.
    if (isResultSavedOnRecord(id)) {
        m.reason = QString::fromLatin1(PendingAudioMetadata::reasonCompleted);
        m.completedAt = Clock::shared().wallNow();
    } else {
        m.reason = QString::fromLatin1(PendingAudioMetadata::reasonRebuiltMetadata);
    }
    // Written on the metadata worker; readers answer with it at once.
    const QString done = QStringLiteral("♻️ Rebuilt unreadable metadata: %1 (bytes=%2, system audio=%3, %4)")
                             .arg(id)
                             .arg(*size)
                             .arg(m.systemAudioId ? QStringLiteral("yes") : QStringLiteral("no"))
                             .arg(m.completedAt ? QStringLiteral("retained") : QStringLiteral("pending"));
    AudioFileWriter::queueMetadataWrite(m, [id, done](bool written) {
        if (written)
            logInfo(done, kCategory);
        else
            logWarning(QStringLiteral("⚠️ Could not rebuild unreadable metadata: ") + id, kCategory);
    });
    return m;
}

void PendingTranscriptionManager::rebuildUnreadableMetadata()
{
    // The owner and the language come from the record, so without a database nothing can be
    // rebuilt.
    if (!m_modelContext)
        return;
    const QDir dir(AudioFileWriter::pendingAudioDirectory());
    for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::NoSort)) {
        // Cuts off the five characters of ".json", so abc.json gives abc.
        const QString id = name.chopped(5);
        // The metadata of a recording in progress belongs to its writer. For the others
        // rebuildMetadata() decides, and it does nothing when the JSON reads.
        if (AudioFileWriter::isValidRecordingId(id) && !AudioFileWriter::isActivelyWriting(id))
            rebuildMetadata(id);
    }
}

void PendingTranscriptionManager::markOrphansInDatabase()
{
    if (!m_modelContext)
        return;
    try {
        FetchDescriptor d;
        d.predicate
            = Predicate::equals(QStringLiteral("status"), statusText(TranscriptionRecord::StatusPendingTranscription));
        const RecordList records = m_modelContext->fetch<TranscriptionRecord>(d);
        // Collected once as a set, so each record is looked up without walking the folder again.
        QSet<QString> listed;
        for (const auto& m : AudioFileWriter::listPendingRecordings())
            listed.insert(m.id);
        int count = 0;
        for (const auto& record : records) {
            const auto pending = record->pendingAudioId();
            // The record waits for audio that the folder no longer lists, so no pass could ever
            // finish it. Records that name no pending audio are left alone, as nothing can be
            // checked for them.
            if (!pending || listed.contains(*pending))
                continue;
            record->setStatus(statusText(TranscriptionRecord::StatusTranscriptionFailed));
            ++count;
        }
        // Nothing changed, so nothing is saved.
        if (count == 0)
            return;
        m_modelContext->save();
        logInfo(
            QStringLiteral("🧹 Marked %1 orphan DB record(s) as failed (audio files missing)").arg(count), kCategory);
    } catch (const std::exception& e) {
        logWarning(
            QStringLiteral("⚠️ Failed to mark orphans in database: ") + QString::fromUtf8(e.what()), kCategory);
    }
}

void PendingTranscriptionManager::adoptOrphanFilesOnDisk()
{
    if (m_modelContext)
        adoptOrphanFiles(AudioFileWriter::listPendingRecordings());
}

// Gives each waiting file without a record a new pending one, so that it shows in the history and
// its attempts can be counted. A second run over the same listing adds nothing, since the ids are
// known by then.
void PendingTranscriptionManager::adoptOrphanFiles(const std::vector<PendingAudioMetadata>& listing)
{
    if (!m_modelContext || listing.empty())
        return;
    try {
        FetchDescriptor d;
        // Either kind of link makes a file known. Looking at the pending ids alone would adopt
        // audio that a finished record keeps, and so create a duplicate.
        d.predicate = Predicate::isNotNull(QStringLiteral("pendingAudioId"))
            || Predicate::isNotNull(QStringLiteral("audioRetainedId"));
        QSet<QString> known;
        for (const auto& record : m_modelContext->fetch<TranscriptionRecord>(d)) {
            if (const auto pending = record->pendingAudioId())
                known.insert(*pending);
            if (const auto retained = record->audioRetainedId())
                known.insert(*retained);
        }
        int count = 0;
        for (const PendingAudioMetadata& m : listing) {
            // Left out are recordings still being made, completed ones, those with a record and
            // those of other accounts, which must not appear in this user's history.
            if (m.isInProgress() || m.completedAt || known.contains(m.id) || !isOwnedByCurrentUser(m))
                continue;
            qint64 durationMs = m.durationMs;
            if (durationMs == 0) {
                const qint64 size = AudioFileWriter::pcmFileSize(m.id).value_or(0);
                if (size >= 1) {
                    // 32000 is the default format's bytes a second, 16000 samples of 2 bytes on
                    // one channel, so 48000 bytes give 1500 ms.
                    durationMs = size * 1000 / 32000;
                    logInfo(QStringLiteral("📐 Estimated duration for orphan %1: %2ms (from %3 bytes)")
                                .arg(m.id)
                                .arg(durationMs)
                                .arg(size),
                        kCategory);
                }
            }
            // Made with empty text and the pending status; the id passed after the status ties it
            // to its audio, and fetchPendingMatch() finds it by that.
            auto record = TranscriptionRecord::make(m.userId, QString(), QStringLiteral("pending_") + m.id,
                m.primaryLanguage, durationMs, 0, m.targetApp, std::nullopt,
                statusText(TranscriptionRecord::StatusPendingTranscription), m.id, QStringLiteral("macOS"));
            // Dated when it was recorded, so that it takes its place in the
            // history, and a meeting when its run decided one.
            record->setCreatedAt(m.createdAt);
            record->setIsMeetingMode(m.isMeetingRecording());
            m_modelContext->insert(record);
            ++count;
        }
        if (count == 0)
            return;
        // One save for the whole batch, so a failure is met once and caught below.
        m_modelContext->save();
        logInfo(QStringLiteral("📥 Adopted %1 orphan file(s) from disk into ").arg(count) + kStoreName, kCategory);
    } catch (const std::exception& e) {
        logWarning(QStringLiteral("⚠️ Failed to adopt orphan files: ") + QString::fromUtf8(e.what()), kCategory);
    }
}

void PendingTranscriptionManager::cleanupStaleFilesOnDisk()
{
    cleanupStaleFiles(AudioFileWriter::readPendingFolder());
}

// Deletes lone .pcm and .json files that nothing refers to and that are old enough. A file is kept
// if any one test speaks for it: a record, a listed recording, its other half, an unreadable date
// or a young age.
void PendingTranscriptionManager::cleanupStaleFiles(const AudioFileWriter::PendingFolder& folder)
{
    if (!folder.exists)
        return;
    // Despite its name this holds whole file names with their extension; the test for the other
    // half below adds the extension before it looks one up.
    QSet<QString> stems;
    for (const auto& entry : folder.files)
        stems.insert(entry.name);

    QSet<QString> protectedStems;
    // A record that is pending or unrecognised may still be retried by the user or the queue, so
    // its audio stays even when its metadata is missing.
    if (m_modelContext) {
        try {
            FetchDescriptor d;
            d.predicate = Predicate::isIn(QStringLiteral("status"),
                {statusText(TranscriptionRecord::StatusPendingTranscription),
                    statusText(TranscriptionRecord::StatusUnrecognized)});
            for (const auto& record : m_modelContext->fetch<TranscriptionRecord>(d))
                if (const auto pending = record->pendingAudioId())
                    protectedStems.insert(*pending);
        } catch (const std::exception&) {
        }
    }
    for (const auto& m : folder.recordings) {
        protectedStems.insert(m.id);
        // A system-audio file has no .json of its own, so its name in the recording's metadata is
        // the only thing that ties it to its pair.
        if (m.systemAudioId)
            protectedStems.insert(*m.systemAudioId);
    }
    // The system audio of a pair whose metadata does not read stays with it.
    protectedStems.unite(folder.salvagedSystemAudioIds);

    const QString directory = AudioFileWriter::pendingAudioDirectory();
    const QDateTime now = Clock::shared().wallNow();
    int count = 0;
    for (const auto& entry : folder.files) {
        const QString& name = entry.name;
        // The last dot counts: abc.json.tmp has the extension tmp and is left alone, as is a name
        // without a dot.
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        if (dot < 0)
            continue;
        const QString extension = name.mid(dot + 1);
        if (extension != QLatin1String("pcm") && extension != QLatin1String("json"))
            continue;
        const QString stem = name.left(dot);
        if (protectedStems.contains(stem))
            continue;
        // A pair whose metadata does not read is kept whole: its audio is never
        // deleted for want of readable metadata.
        if (stems.contains(stem + QStringLiteral(".pcm")) && stems.contains(stem + QStringLiteral(".json")))
            continue;
        const QDateTime date = entry.modified;
        if (!date.isValid())
            continue; // an age that cannot be read keeps the file
        const qint64 age = date.secsTo(now);
        // A lone file can be half of a pair whose other half is still to be written, so it gets
        // time. A date in the future gives a negative age and keeps the file as well.
        if (age < staleFileAgeSeconds) {
            logDebug(QStringLiteral("⏳ Skipping young unmatched file: %1 (age=%2s < %3s)")
                         .arg(name)
                         .arg(age)
                         .arg(staleFileAgeSeconds),
                kCategory);
            continue;
        }
        QFile::remove(directory + QLatin1Char('/') + name);
        ++count;
    }
    if (count > 0)
        logInfo(QStringLiteral("🧹 Cleaned up %1 stale file(s) from pending-audio directory").arg(count), kCategory);
}

// ---- flush and re-transcription ----

void PendingTranscriptionManager::flushPendingAfterServiceRecovery()
{
    // Lets recordings in back-off be tried soon after the service has answered again, by clearing
    // the date from which their wait is measured.
    std::vector<PendingAudioMetadata> waiting;
    for (auto& m : AudioFileWriter::listPendingRecordings())
        if (!m.completedAt)
            waiting.push_back(std::move(m));
    if (waiting.empty() || !m_modelContext)
        return;
    try {
        int count = 0;
        for (const auto& m : waiting) {
            const RecordList records = fetchPendingMatch(m.id);
            // A record without a date is not waiting out a back-off, so it needs no change and is
            // not counted.
            if (records.empty() || !records.front()->lastRetryAt())
                continue;
            // Only the date is cleared. The number of attempts stays, so the limit still holds and
            // a new failure is followed by the longer wait that the count calls for.
            records.front()->setLastRetryAt(std::nullopt);
            ++count;
        }
        // With no back-off lifted there is no reason for an extra pass, and none is scheduled.
        if (count == 0)
            return;
        m_modelContext->save();
        logInfo(QStringLiteral("🚀 STT service recovered — reset backoff on %1 pending recording(s), scheduling "
                               "deferred retry")
                    .arg(count),
            kCategory);
    } catch (const std::exception& e) {
        logWarning(QStringLiteral("⚠️ Failed to reset backoff timers: ") + QString::fromUtf8(e.what()), kCategory);
        return;
    }
    QPointer<PendingTranscriptionManager> self(this);
    TaskHandle::start([self](CancellationToken) -> QCoro::Task<void> {
        // The pass follows after a pause and not within the success that set it off; the manager
        // may be gone by then, so self is tested.
        co_await sleepFor(recoveryRetryDelay);
        if (self)
            self->processPendingIfNeeded();
    });
}

// Puts a recording back into the queue, whatever became of it before. The metadata goes to the
// writer first, then the record is reset, then a pass is started. True means that the request was
// taken up, not that there is a new text.
bool PendingTranscriptionManager::retranscribeRecording(const QString& id, const std::optional<QString>& language)
{
    if (!AudioFileWriter::audioFilesExist(id)) {
        logWarning(QStringLiteral("⚠️ Audio files no longer exist for: ") + id, kCategory);
        return false;
    }
    std::optional<PendingAudioMetadata> read = AudioFileWriter::readMetadata(id);
    // Damaged metadata does not end the request as long as a record can supply what is needed.
    if (!read)
        read = rebuildMetadata(id);
    if (!read) {
        logWarning(QStringLiteral("⚠️ Cannot read metadata for re-transcription: ") + id, kCategory);
        return false;
    }
    PendingAudioMetadata m = *read;
    // Together with the reason set below this makes isPending() true again, and the zero count
    // lifts the disk's mark of an unrecognised recording. The reason also exempts the recording
    // from expiry.
    m.completedAt.reset();
    m.emptyResultCount = 0;
    m.reason = QString::fromLatin1(PendingAudioMetadata::reasonRetranscribe);
    // Metadata whose counts were never filled in gets them from the file. A duration that is
    // already known is kept.
    if (m.totalBytes == 0 || m.chunkCount == 0) {
        const qint64 size = AudioFileWriter::pcmFileSize(id).value_or(0);
        if (size >= 1) {
            const PcmCounts counts = countsForSize(m, size);
            m.totalBytes = size;
            m.chunkCount = counts.chunkCount;
            if (m.durationMs == 0)
                m.durationMs = counts.durationMs;
            logInfo(QStringLiteral("📏 Restored metadata from PCM file: bytes=%1, chunks=%2, duration=%3ms")
                        .arg(size)
                        .arg(m.chunkCount)
                        .arg(m.durationMs),
                kCategory);
        }
    }
    UserDefaults& defaults = UserDefaults::standard();
    QString primary;
    std::optional<QString> secondary;
    // A language given with the request replaces both settings: the second language stays empty
    // then.
    if (language) {
        primary = *language;
    } else {
        const QVariant setting = defaults.value(QStringLiteral("primaryLanguage"));
        // A setting that is not text counts as unset, and the language the recording already had
        // is used again.
        primary = setting.typeId() == QMetaType::QString ? setting.toString() : m.primaryLanguage;
        const QVariant second = defaults.value(QStringLiteral("secondaryLanguage"));
        if (second.typeId() == QMetaType::QString)
            secondary = second.toString();
    }
    if (primary != m.primaryLanguage) {
        logInfo(QStringLiteral("🌐 Re-transcription language changed: ") + m.primaryLanguage + QStringLiteral(" → ")
                + primary,
            kCategory);
        m.primaryLanguage = primary;
    }
    // The setting "none" is a choice of no second language and is stored as an absent value, not
    // as a language of that name.
    m.secondaryLanguage = secondary && *secondary != QLatin1String("none") ? secondary : std::nullopt;
    // Written on the metadata worker: the listing answers with it at once, so
    // the pass below already sends it. Should the write fail, the pair still
    // reads as retained audio on disk and the record is put back as it was.
    QPointer<PendingTranscriptionManager> self(this);
    // Empty for now and shared with the write's callback, which is queued before the record has
    // been read. It is filled below once the old values are known; if no record is changed it
    // stays empty and a failed write has nothing to undo.
    std::shared_ptr<std::function<void()>> putBack = std::make_shared<std::function<void()>>();
    AudioFileWriter::queueMetadataWrite(m, [self, id, putBack](bool written) {
        if (written)
            return;
        logWarning(QStringLiteral("⚠️ Could not write metadata for re-transcription: ") + id, kCategory);
        // The record and the database context are used on the main thread, so the undo is sent
        // there from the write's callback.
        postToMainThread([self, putBack] {
            if (self && *putBack)
                (*putBack)();
        });
    });
    if (m_modelContext) {
        try {
            // The wide match is needed, since a finished record holds this audio as retained and
            // not as pending.
            const RecordList records = fetchAudioMatch(id);
            if (!records.empty()) {
                // The undo function copies the old values at this point, before the setters below
                // overwrite them.
                const auto& record = records.front();
                *putBack = [self, record, status = record->status(), pending = record->pendingAudioId(),
                               retries = record->retryCount(), lastRetry = record->lastRetryAt(),
                               empties = record->emptyResultCount()] {
                    // Only while no attempt has begun since: an attempt settles the record itself.
                    if (!self || !self->m_modelContext
                        || record->status() != statusText(TranscriptionRecord::StatusPendingTranscription)
                        || record->retryCount() != 0 || record->lastRetryAt())
                        return;
                    try {
                        record->setStatus(status);
                        record->setPendingAudioId(pending);
                        record->setRetryCount(retries);
                        record->setLastRetryAt(lastRetry);
                        record->setEmptyResultCount(empties);
                        // Saved at once, so the database agrees with the metadata on disk, which
                        // still describes retained audio.
                        self->m_modelContext->save();
                    } catch (const std::exception& e) {
                        logWarning(QStringLiteral("⚠️ Failed to reset record for re-transcription: ")
                                + QString::fromUtf8(e.what()),
                            kCategory);
                    }
                };
                record->setStatus(statusText(TranscriptionRecord::StatusPendingTranscription));
                // Names the audio as pending again. Without this fetchPendingMatch() would not
                // find the record, and the attempt could be neither counted nor marked.
                record->setPendingAudioId(id);
                // With no attempts and no date standing() calls the recording due at once, and it
                // gets the full number of tries again.
                record->setRetryCount(0);
                record->setLastRetryAt(std::nullopt);
                record->setEmptyResultCount(0);
                m_modelContext->save();
                logInfo(QStringLiteral("✅ ") + kStoreName + QStringLiteral(" record reset for re-transcription: ") + id,
                    kCategory);
            }
        } catch (const std::exception& e) {
            // The request goes on after a failed reset: the queued metadata already describes a
            // waiting recording, and the pass works from that.
            logWarning(
                QStringLiteral("⚠️ Failed to reset record for re-transcription: ") + QString::fromUtf8(e.what()),
                kCategory);
        }
    }
    logInfo(QStringLiteral("🔄 Re-transcription initiated for: ") + id, kCategory);
    // If a sweep is running this call returns at once. The sweep's re-check then picks the
    // recording up, unless it was already offered in that pass; in that case it waits for the next
    // one.
    processPendingIfNeeded();
    return true;
}
