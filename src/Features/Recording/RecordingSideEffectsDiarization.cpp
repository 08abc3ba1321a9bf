// The results the service delivers after a recording has ended: a meeting's
// speaker separation (applied live, polled for, or found again through the
// client recording identifier) and the session's metrics identifier. The poll
// and the recovery run in the background; nothing of a run waits for them.
#include "Features/Recording/RecordingSideEffects.h"

#include "Async/Sleep.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/ModelContext.h"
#include "Features/Recording/RecordSnapshot.h"
#include "Services/Transcription/TranscriptionFileClient.h"

namespace {
const QString kCategory = QStringLiteral("Recording");
using Level = LoggingService::Level;
using namespace std::chrono_literals;

void log(const QString& message, Level level = Level::info)
{
    appLog(message, level, kCategory);
}

// Turns an empty string into an absent value. The poll road flattens a missing summary to an empty
// string to pass it as a plain QString, and this turns it back, so the record is given nullopt
// rather than an empty text.
std::optional<QString> nonEmpty(const QString& value)
{
    return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
}

// A response without segments gives an empty vector, the same as one whose list is empty. The
// braces fill MeetingSegment by position, so the order here must follow its declaration: two
// neighbours of the same type, such as start and end, would swap without a compile error.
std::vector<MeetingSegment> meetingSegments(const DiarizationPollResponse& response)
{
    std::vector<MeetingSegment> segments;
    if (response.segments) {
        for (const DiarizeSegment& s : *response.segments)
            segments.push_back(
                MeetingSegment {s.speakerId, s.speakerLabel, s.text, s.start, s.end, s.startFormatted, s.endFormatted});
    }
    return segments;
}

QString describe(const std::exception& error)
{
    return transcriptionErrorDescription(error);
}
} // namespace

// An injected client takes precedence over the shared one. The poll and the recovery ask again on
// each attempt instead of holding the reference across their waits.
TranscriptionFileClient& RecordingSideEffects::files()
{
    return fileClient ? *fileClient : TranscriptionFileClient::shared();
}

// The common end of the poll and the recovery. The record is found by its task identifier alone,
// so that identifier must be on the record before this is called; the session identifier serves
// the log and the buffered copy. Without a store the result is dropped, not buffered.
QCoro::Task<void> RecordingSideEffects::applyDiarizationResult(QString taskId, QString sessionId,
    std::vector<MeetingSegment> segments, qint64 speakerCount, QString plainText, QString summary, QString actionItems)
{
    if (!modelContext)
        co_return;
    std::shared_ptr<TranscriptionRecord> record;
    // A fetch that throws counts as no record found, so the result can still be buffered below
    // while a meeting is deferred.
    try {
        FetchDescriptor descriptor;
        descriptor.predicate = Predicate::equals(QStringLiteral("diarizationTaskId"), taskId);
        const auto records = modelContext->fetch<TranscriptionRecord>(descriptor);
        if (!records.empty())
            record = records.front();
    } catch (...) {
    }
    if (record) {
        // The snapshot has to be taken before the record changes, as it holds the values from
        // before the result.
        const RecordSnapshot before(*record);
        record->applyDiarization(segments, nonEmpty(plainText), speakerCount, nonEmpty(summary), nonEmpty(actionItems));
        try {
            before.saveOrRestore(*modelContext, *record);
        } catch (...) {
        }
        log(QStringLiteral("✅ Diarization applied to record ") + record->id().toString(QUuid::WithoutBraces).toUpper()
            + QStringLiteral(" task=") + taskId + QStringLiteral(" speakers=") + QString::number(speakerCount));
    } else if (meetingDeferredFinalization) {
        // The stopped meeting's record may not carry its task yet.
        // completeDeferredMeetingFinalization takes this result later and applies it by record
        // identifier, or drops it when the recording turns out to be no meeting. There is one
        // slot: a second result replaces the first.
        log(QStringLiteral("📦 Buffering diarization_complete (record not yet finalized) task=") + taskId
            + QStringLiteral(" sid=") + sessionId);
        BufferedDiarizationResult buffered;
        buffered.taskId = taskId;
        buffered.sessionId = sessionId;
        for (const MeetingSegment& segment : segments)
            buffered.segments.append(std::make_shared<const MeetingSegment>(segment));
        buffered.speakerCount = speakerCount;
        buffered.plainText = plainText;
        buffered.summary = summary;
        buffered.actionItems = actionItems;
        bufferedDiarizationResult = std::move(buffered);
    } else {
        log(QStringLiteral("⚠️ diarization_complete for unknown task ") + taskId + QStringLiteral(" sid=")
                + sessionId,
            Level::warning);
    }
}

// Finds the record by session identifier, so the deferred finalization calls this only after it
// has completed the record. No match ends it silently. A standard exception is logged and goes no
// further, which lets the caller carry on to keeping the meeting's audio.
QCoro::Task<void> RecordingSideEffects::updateLocalRecordWithMetricsId(QString sessionId, QString metricsId)
{
    if (!modelContext)
        co_return;
    try {
        FetchDescriptor descriptor;
        descriptor.predicate = Predicate::equals(QStringLiteral("sessionId"), sessionId);
        const auto records = modelContext->fetch<TranscriptionRecord>(descriptor);
        if (records.empty())
            co_return;
        const RecordSnapshot before(*records.front());
        records.front()->markMetricsReported(metricsId);
        before.saveOrRestore(*modelContext, *records.front());
        log(QStringLiteral("✅ Local record updated with metricsId ") + runTag() + QStringLiteral(": ") + metricsId
            + QStringLiteral(" sessionId=") + sessionId);
    } catch (const std::exception& error) {
        log(QStringLiteral("⚠️ Failed to update local record ") + runTag() + QStringLiteral(": ")
                + QString::fromUtf8(error.what()),
            Level::warning);
    }
}

// Returns without waiting for the poll. The task holds only a weak reference until it runs: if the
// handler is gone by then, nothing is polled.
void RecordingSideEffects::schedulePendingDiarizationPoll(const QString& taskId)
{
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    TaskHandle::start([weak, taskId](CancellationToken) -> QCoro::Task<void> {
        if (auto self = weak.lock())
            co_await self->pollPendingDiarization(taskId);
    });
}

// Polls until the service reports completed or error, or a bound is reached. The identifier is
// taken by value because it is needed after each suspension, when a caller's string may be gone.
QCoro::Task<void> RecordingSideEffects::pollPendingDiarization(QString taskId)
{
    // Hold the handler for the poll's length: it ends by its own bounds.
    std::shared_ptr<RecordingSideEffects> keep = shared_from_this();
    auto interval = 5s;
    // Counts every poll that did not settle the task, whether it failed, found nothing or found it
    // still running. Both bounds below use this one count.
    int answered = 0;
    co_await sleepFor(5s);
    while (true) {
        std::optional<DiarizationPollResponse> response;
        bool failed = false;
        try {
            response = co_await files().pollDiarization(taskId);
        } catch (const std::exception& error) {
            // A handler cannot contain co_await, so the failure is only noted here and the wait
            // happens further down. The flag also guards each use of response, which is empty
            // after a failure.
            failed = true;
            log(QStringLiteral("⚠️ Diarization poll error for ") + taskId + QStringLiteral(": ") + describe(error),
                Level::warning);
        }
        if (!failed && !response) {
            // With nothing but empty answers, five are waited out at a steady 5 s and the sixth
            // gives up, about 30 s after the start. Since the count is shared, an empty answer
            // after five failed or unfinished polls gives up at once.
            if (answered <= 4) {
                ++answered;
                co_await sleepFor(interval);
                continue;
            }
            log(QStringLiteral("⏱️ Diarization poll gave up for ") + taskId + QStringLiteral(" after ")
                    + QString::number(answered + 1) + QStringLiteral(" attempts"),
                Level::warning);
            // No result will come: the record leaves "diarizing" with what it has.
            co_await markDiarizationFailed(taskId);
            co_return;
        }
        if (!failed && response->status == QLatin1String("completed")) {
            co_await applyDiarizationResult(taskId, QString(), meetingSegments(*response),
                response->speakerCount.value_or(0), response->plainText.value_or(QString()),
                response->summary.value_or(QString()), response->actionItems.value_or(QString()));
            co_return;
        }
        if (!failed && response->status == QLatin1String("error")) {
            co_await markDiarizationFailed(taskId);
            co_return;
        }
        // Reached after a failure or an unfinished status. The wait grows before it is used: 5 s
        // becomes 7, 9, 11, 13, then stays at 15, because min caps the old value at 13 before 2 is
        // added.
        interval = std::min(interval, std::chrono::seconds(13)) + 2s;
        ++answered;
        // If no answer is empty, the waits up to the sixtieth poll add up to 5 + 40 + 55 × 15 =
        // 870 s, or 14.5 minutes, besides the requests themselves.
        if (answered == 60) {
            log(QStringLiteral("⏱️ Diarization poll gave up for ") + taskId + QStringLiteral(" after 60 attempts"),
                Level::warning);
            co_await markDiarizationFailed(taskId);
            co_return;
        }
        co_await sleepFor(interval);
    }
}

// Used when a new recording's start is waiting for the finalization; otherwise the finalization
// awaits the recovery itself.
void RecordingSideEffects::scheduleDiarizationRecovery(const QString& clientRecordingId)
{
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    TaskHandle::start([weak, clientRecordingId](CancellationToken) -> QCoro::Task<void> {
        if (auto self = weak.lock())
            co_await self->recoverDiarizationViaClientRecordingId(clientRecordingId);
    });
}

// Looks for the task of a meeting whose stop left no task identifier. When awaited directly, it
// holds up the finalization's remaining steps, including the keeping of the audio.
QCoro::Task<void> RecordingSideEffects::recoverDiarizationViaClientRecordingId(QString clientRecordingId)
{
    std::shared_ptr<RecordingSideEffects> keep = shared_from_this();
    log(QStringLiteral("🔄 Attempting diarization recovery via clientRecordingId=") + clientRecordingId);
    const QString gaveUp
        = QStringLiteral("⏱️ Diarization recovery via clientRecordingId gave up after 10 attempts");
    for (int attempt = 1;; ++attempt) {
        // The wait comes before each request and grows by 3 s: 3, 6, 9 and so on up to 30, which
        // is 165 s over ten attempts.
        co_await sleepFor(std::chrono::seconds(3 * attempt));
        std::optional<DiarizationPollResponse> response;
        try {
            response = co_await files().recoverDiarizationByRecordingId(clientRecordingId);
        } catch (const std::exception& error) {
            log(QStringLiteral("⚠️ Recovery attempt ") + QString::number(attempt) + QStringLiteral(" failed: ")
                    + describe(error),
                Level::warning);
            if (attempt == 10) {
                log(gaveUp, Level::warning);
                co_return;
            }
            continue;
        }
        if (!response) {
            // Not found is accepted sooner than an error: the fifth attempt, after 45 s of waits,
            // is the first that can end here. Earlier failed requests count as attempts too.
            if (attempt < 5)
                continue;
            log(QStringLiteral("⚠️ Recovery by clientRecordingId: not found after ") + QString::number(attempt)
                    + QStringLiteral(" attempts"),
                Level::warning);
            co_return;
        }
        if (response->taskId && !response->taskId->isEmpty()) {
            const QString taskId = *response->taskId;
            log(QStringLiteral("✅ Recovered task_id=") + taskId + QStringLiteral(" via clientRecordingId=")
                + clientRecordingId);
            // The task is put on the record first, because applyDiarizationResult and the poll
            // know the record only by it. If linking fails, the result is still fetched or applied
            // below.
            if (modelContext) {
                try {
                    FetchDescriptor descriptor;
                    descriptor.predicate = Predicate::equals(QStringLiteral("clientRecordingId"), clientRecordingId);
                    const auto records = modelContext->fetch<TranscriptionRecord>(descriptor);
                    if (!records.empty()) {
                        const auto& record = records.front();
                        const RecordSnapshot before(*record);
                        record->setDiarizationTaskId(taskId);
                        record->setStatus(QString::fromLatin1(TranscriptionRecord::StatusDiarizing));
                        try {
                            before.saveOrRestore(*modelContext, *record);
                        } catch (...) {
                        }
                        log(QStringLiteral("🔗 Linked recovered task_id=") + taskId + QStringLiteral(" to record ")
                            + record->id().toString(QUuid::WithoutBraces).toUpper());
                    }
                } catch (...) {
                }
            }
            if (response->status == QLatin1String("completed")) {
                co_await applyDiarizationResult(taskId, QString(), meetingSegments(*response),
                    response->speakerCount.value_or(0), response->plainText.value_or(QString()),
                    response->summary.value_or(QString()), response->actionItems.value_or(QString()));
            } else {
                // Any other status goes to the poll, even an error that came with a task
                // identifier; the poll has its own bounds and marks the record failed when it
                // gives up.
                schedulePendingDiarizationPoll(taskId);
            }
            co_return;
        }
        if (response->status == QLatin1String("error")) {
            log(QStringLiteral("⚠️ Recovery by clientRecordingId: server reported error"), Level::warning);
            co_return;
        }
        // An answer without a task identifier is tried again, even a completed one, since no
        // record could be matched to it.
        if (attempt == 10) {
            log(gaveUp, Level::warning);
            co_return;
        }
    }
}
