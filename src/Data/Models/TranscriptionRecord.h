#pragma once

#include "Data/Models/ChannelSegment.h"
#include "Data/Models/MeetingSegment.h"
#include "Data/Models/PersistedTextVersion.h"
#include "Data/Persistence/PersistentModel.h"

#include <QMap>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ModelContext;

// The persistent history record: one per dictation, meeting, or recording waiting on
// disk for transcription. Handles are shared pointers; the store hands out one object
// per stored record, so two handles on the same record compare equal.
//
// Every read of a field is observable (ObservationTracking) and every assignment emits
// fieldChanged(), also when the value does not change. No operation here saves; the
// caller saves the context, except cleanupStaleRecordings().
class TranscriptionRecord : public PersistentModel {
    Q_OBJECT

public:
    enum Field {
        IdField,
        UserIdField,
        TextField,
        SessionIdField,
        LanguageDetectedField,
        CreatedAtField,
        DurationMsField,
        WordCountField,
        SourceAppField,
        IsFavoriteField,
        MetricsServerIdField,
        MetricsReportedField,
        StatusField,
        DiarizationTaskIdField,
        ClientRecordingIdField,
        PendingAudioIdField,
        RetryCountField,
        LastRetryAtField,
        EmptyResultCountField,
        AudioRetainedIdField,
        IsMeetingModeField,
        WasLimitCappedField,
        SpeakerCountField,
        RawTextField,
        MeetingSegmentsDataField,
        SpeakerNamesDataField,
        ChannelSegmentsDataField,
        MeetingSwitchTimestampField,
        LiveMeetingLabeledTextField,
        LiveMeetingPlainTextField,
        MeetingSummaryField,
        MeetingActionItemsField,
        TitleField,
        TextVersionsDataField,
        TagNamesDataField,
        SyncedAtField,
        SourceDeviceField,
        UpdatedAtField,
        DetectedLanguageMismatchField,
        MismatchConfiguredLanguageField,
        MismatchDetectedLanguageField,
        MismatchDetectedLanguageNameField,
        MismatchDismissedField
    };

    // Values of `status`.
    static constexpr const char* StatusRecording = "recording";
    static constexpr const char* StatusProcessing = "processing";
    static constexpr const char* StatusDiarizing = "diarizing";
    static constexpr const char* StatusCompleted = "completed";
    static constexpr const char* StatusPendingTranscription = "pending_transcription";
    static constexpr const char* StatusTranscriptionFailed = "transcription_failed";
    static constexpr const char* StatusUnrecognized = "unrecognized";

    // A new record that belongs to no context yet; every argument is stored unchanged.
    TranscriptionRecord(const QString& userId, const QString& text, const QString& sessionId,
                        const std::optional<QString>& languageDetected, qint64 durationMs, qint64 wordCount,
                        const std::optional<QString>& sourceApp, const std::optional<QString>& metricsServerId,
                        const QString& status, const std::optional<QString>& pendingAudioId,
                        const std::optional<QString>& sourceDevice);
    // An object the store fills from a stored row: every field at its default.
    explicit TranscriptionRecord(BackingData);

    static std::shared_ptr<TranscriptionRecord> make(const QString& userId, const QString& text,
                                                     const QString& sessionId,
                                                     const std::optional<QString>& languageDetected, qint64 durationMs,
                                                     qint64 wordCount, const std::optional<QString>& sourceApp,
                                                     const std::optional<QString>& metricsServerId,
                                                     const QString& status, const std::optional<QString>& pendingAudioId,
                                                     const std::optional<QString>& sourceDevice);

    // A record for a recording that has just started (status "recording"), not inserted.
    static std::shared_ptr<TranscriptionRecord> recordingInProgress(const QString& userId,
                                                                    const std::optional<QString>& sourceApp,
                                                                    bool isMeetingMode);

    // The schema description: the 43 fields in declared order with their defaults.
    static const EntitySchema& schemaMetadata();

    // Fields.
    QUuid id() const { return uuidValue(IdField); }
    void setId(const QUuid& v) { setValue(IdField, QVariant::fromValue(v)); }
    QString userId() const { return textValue(UserIdField); }
    void setUserId(const QString& v) { setValue(UserIdField, QVariant::fromValue(v)); }
    QString text() const { return textValue(TextField); }
    void setText(const QString& v) { setValue(TextField, QVariant::fromValue(v)); }
    QString sessionId() const { return textValue(SessionIdField); }
    void setSessionId(const QString& v) { setValue(SessionIdField, QVariant::fromValue(v)); }
    std::optional<QString> languageDetected() const { return optionalText(LanguageDetectedField); }
    void setLanguageDetected(const std::optional<QString>& v) { setOptional(LanguageDetectedField, v); }
    QDateTime createdAt() const { return dateTimeValue(CreatedAtField); }
    void setCreatedAt(const QDateTime& v) { setValue(CreatedAtField, QVariant::fromValue(v)); }
    qint64 durationMs() const { return integerValue(DurationMsField); }
    void setDurationMs(qint64 v) { setValue(DurationMsField, QVariant::fromValue(v)); }
    qint64 wordCount() const { return integerValue(WordCountField); }
    void setWordCount(qint64 v) { setValue(WordCountField, QVariant::fromValue(v)); }
    std::optional<QString> sourceApp() const { return optionalText(SourceAppField); }
    void setSourceApp(const std::optional<QString>& v) { setOptional(SourceAppField, v); }
    bool isFavorite() const { return booleanValue(IsFavoriteField); }
    void setIsFavorite(bool v) { setValue(IsFavoriteField, QVariant::fromValue(v)); }
    std::optional<QString> metricsServerId() const { return optionalText(MetricsServerIdField); }
    void setMetricsServerId(const std::optional<QString>& v) { setOptional(MetricsServerIdField, v); }
    bool metricsReported() const { return booleanValue(MetricsReportedField); }
    void setMetricsReported(bool v) { setValue(MetricsReportedField, QVariant::fromValue(v)); }
    QString status() const { return textValue(StatusField); }
    void setStatus(const QString& v) { setValue(StatusField, QVariant::fromValue(v)); }
    std::optional<QString> diarizationTaskId() const { return optionalText(DiarizationTaskIdField); }
    void setDiarizationTaskId(const std::optional<QString>& v) { setOptional(DiarizationTaskIdField, v); }
    std::optional<QString> clientRecordingId() const { return optionalText(ClientRecordingIdField); }
    void setClientRecordingId(const std::optional<QString>& v) { setOptional(ClientRecordingIdField, v); }
    std::optional<QString> pendingAudioId() const { return optionalText(PendingAudioIdField); }
    void setPendingAudioId(const std::optional<QString>& v) { setOptional(PendingAudioIdField, v); }
    qint64 retryCount() const { return integerValue(RetryCountField); }
    void setRetryCount(qint64 v) { setValue(RetryCountField, QVariant::fromValue(v)); }
    std::optional<QDateTime> lastRetryAt() const { return optionalDateTime(LastRetryAtField); }
    void setLastRetryAt(const std::optional<QDateTime>& v) { setOptional(LastRetryAtField, v); }
    qint64 emptyResultCount() const { return integerValue(EmptyResultCountField); }
    void setEmptyResultCount(qint64 v) { setValue(EmptyResultCountField, QVariant::fromValue(v)); }
    std::optional<QString> audioRetainedId() const { return optionalText(AudioRetainedIdField); }
    void setAudioRetainedId(const std::optional<QString>& v) { setOptional(AudioRetainedIdField, v); }
    bool isMeetingMode() const { return booleanValue(IsMeetingModeField); }
    void setIsMeetingMode(bool v) { setValue(IsMeetingModeField, QVariant::fromValue(v)); }
    bool wasLimitCapped() const { return booleanValue(WasLimitCappedField); }
    void setWasLimitCapped(bool v) { setValue(WasLimitCappedField, QVariant::fromValue(v)); }
    qint64 speakerCount() const { return integerValue(SpeakerCountField); }
    void setSpeakerCount(qint64 v) { setValue(SpeakerCountField, QVariant::fromValue(v)); }
    std::optional<QString> rawText() const { return optionalText(RawTextField); }
    void setRawText(const std::optional<QString>& v) { setOptional(RawTextField, v); }
    std::optional<QByteArray> meetingSegmentsData() const { return optionalBytes(MeetingSegmentsDataField); }
    void setMeetingSegmentsData(const std::optional<QByteArray>& v) { setOptional(MeetingSegmentsDataField, v); }
    std::optional<QByteArray> speakerNamesData() const { return optionalBytes(SpeakerNamesDataField); }
    void setSpeakerNamesData(const std::optional<QByteArray>& v) { setOptional(SpeakerNamesDataField, v); }
    std::optional<QByteArray> channelSegmentsData() const { return optionalBytes(ChannelSegmentsDataField); }
    void setChannelSegmentsData(const std::optional<QByteArray>& v) { setOptional(ChannelSegmentsDataField, v); }
    std::optional<double> meetingSwitchTimestamp() const { return optionalDouble(MeetingSwitchTimestampField); }
    void setMeetingSwitchTimestamp(const std::optional<double>& v) { setOptional(MeetingSwitchTimestampField, v); }
    QString liveMeetingLabeledText() const { return textValue(LiveMeetingLabeledTextField); }
    void setLiveMeetingLabeledText(const QString& v) { setValue(LiveMeetingLabeledTextField, QVariant::fromValue(v)); }
    QString liveMeetingPlainText() const { return textValue(LiveMeetingPlainTextField); }
    void setLiveMeetingPlainText(const QString& v) { setValue(LiveMeetingPlainTextField, QVariant::fromValue(v)); }
    QString meetingSummary() const { return textValue(MeetingSummaryField); }
    void setMeetingSummary(const QString& v) { setValue(MeetingSummaryField, QVariant::fromValue(v)); }
    QString meetingActionItems() const { return textValue(MeetingActionItemsField); }
    void setMeetingActionItems(const QString& v) { setValue(MeetingActionItemsField, QVariant::fromValue(v)); }
    std::optional<QString> title() const { return optionalText(TitleField); }
    void setTitle(const std::optional<QString>& v) { setOptional(TitleField, v); }
    std::optional<QByteArray> textVersionsData() const { return optionalBytes(TextVersionsDataField); }
    void setTextVersionsData(const std::optional<QByteArray>& v) { setOptional(TextVersionsDataField, v); }
    std::optional<QByteArray> tagNamesData() const { return optionalBytes(TagNamesDataField); }
    void setTagNamesData(const std::optional<QByteArray>& v) { setOptional(TagNamesDataField, v); }
    std::optional<QDateTime> syncedAt() const { return optionalDateTime(SyncedAtField); }
    void setSyncedAt(const std::optional<QDateTime>& v) { setOptional(SyncedAtField, v); }
    std::optional<QString> sourceDevice() const { return optionalText(SourceDeviceField); }
    void setSourceDevice(const std::optional<QString>& v) { setOptional(SourceDeviceField, v); }
    std::optional<QDateTime> updatedAt() const { return optionalDateTime(UpdatedAtField); }
    void setUpdatedAt(const std::optional<QDateTime>& v) { setOptional(UpdatedAtField, v); }
    bool detectedLanguageMismatch() const { return booleanValue(DetectedLanguageMismatchField); }
    void setDetectedLanguageMismatch(bool v) { setValue(DetectedLanguageMismatchField, QVariant::fromValue(v)); }
    std::optional<QString> mismatchConfiguredLanguage() const { return optionalText(MismatchConfiguredLanguageField); }
    void setMismatchConfiguredLanguage(const std::optional<QString>& v) { setOptional(MismatchConfiguredLanguageField, v); }
    std::optional<QString> mismatchDetectedLanguage() const { return optionalText(MismatchDetectedLanguageField); }
    void setMismatchDetectedLanguage(const std::optional<QString>& v) { setOptional(MismatchDetectedLanguageField, v); }
    std::optional<QString> mismatchDetectedLanguageName() const { return optionalText(MismatchDetectedLanguageNameField); }
    void setMismatchDetectedLanguageName(const std::optional<QString>& v) { setOptional(MismatchDetectedLanguageNameField, v); }
    bool mismatchDismissed() const { return booleanValue(MismatchDismissedField); }
    void setMismatchDismissed(bool v) { setValue(MismatchDismissedField, QVariant::fromValue(v)); }

    // Number of words of a text: the pieces left after splitting at every U+0020 space
    // and dropping empty pieces.
    static qint64 countWords(const QString& text);

    // Computed views of the JSON fields.
    bool isBusy() const;
    std::optional<std::vector<MeetingSegment>> meetingSegments() const;
    std::optional<std::vector<ChannelSegment>> channelSegments() const;
    std::optional<QString> meetingPlainText() const;
    QString displayMeetingPlainTextForUI() const;
    QString displayTitle() const;

    // Speaker identifier → name the user gave it. Assigning stamps the record as edited.
    QMap<QString, QString> speakerNames() const;
    void setSpeakerNames(const QMap<QString, QString>& names);

    QStringList tagNames() const;
    void setTagNames(const QStringList& names);
    void addTag(const QString& name);
    void removeTag(const QString& name);
    void toggleFavorite();

    std::vector<PersistedTextVersion> persistedVersions() const;
    void saveVersions(const std::vector<PersistedTextVersion>& versions);
    // A user's edit of the text or of a version: stamps updatedAt with now and
    // puts the record back in the upload queue, so the other devices get it.
    void markEdited() { stampEdited(true); }

    // Transitions.
    void migratePendingAudioToRetainedIfNeeded();
    void markCompleted(const QString& text, const QString& sessionId);
    void applyDiarization(const std::vector<MeetingSegment>& segments, const std::optional<QString>& plainText,
                          qint64 speakerCount, const std::optional<QString>& summary,
                          const std::optional<QString>& actionItems);
    void markRetryAttempt();
    bool incrementEmptyResultCount();
    void markMetricsReported(const QString& metricsId);

    // Audio on disk: the pending identifier first, then the retained one; asked anew on
    // every read.
    bool hasAudioOnDisk() const;
    std::optional<QString> effectiveAudioId() const;

    // How the record asks whether the audio of an identifier is on disk. The pending-audio
    // store installs its own check; the default looks for "<id>.pcm" in
    // ~/.local/share/Murmelo/pending-audio. Passing nullptr restores the default.
    static void setAudioFilesExistCheck(std::function<bool(const QString& recordingId)> check);
    static bool defaultAudioFilesExist(const QString& recordingId);

    // Finishes or deletes every record left busy by an earlier run, then saves.
    static void cleanupStaleRecordings(ModelContext& context);
    // The same for the one record of a run that ended without finishing it,
    // while it is still "recording"; saves. Whether it was deleted (nullopt:
    // no such record, or it was no longer "recording").
    static std::optional<bool> endAbandonedRecording(ModelContext& context, const QUuid& recordId);

private:
    // Completes a busy record that holds text (or a diarization), and
    // removes one without; true when removed.
    static bool endBusyRecord(ModelContext& context, const std::shared_ptr<TranscriptionRecord>& record);

    static QString mergeConsecutiveTexts(const std::vector<std::pair<QString, QString>>& pairs);
    void stampEdited(bool clearSyncedAt);
};
