#pragma once

#include "Data/Models/MeetingSegment.h"
#include "Services/Commands/CommandPreset.h"
#include "Services/Transcription/TranscriptionFileResponses.h"

#include "UI/PageLeaveGuard.h"
#include "UI/RecordDetail/RecordAudioPlayerCard.h"

#include <QDateTime>
#include <QDialog>
#include <QLocale>
#include <QMap>
#include <QMessageBox>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ModelContext;
class PersistentModel;
class QPlainTextEdit;
class QScrollArea;
class QShortcut;
class QVBoxLayout;
class TagItem;
class TranscriptionRecord;
class MeetingSpeakersView;

// The page of one history record, laid over the history list: header with
// metadata and favourite star, tags, language hint, audio player, text
// versions as tabs (a dictation's main text and AI versions are edited and
// saved here; a meeting shows speakers, summary, action items, plain and raw
// text), processing status, and an action bar pinned below (AI, export, share,
// copy, re-transcribe, delete).
//
// The page follows its record through the store's field signals; a record
// deleted anywhere (here, in the list, by sync) closes the page: the record is
// dropped at once and never read again, then recordDeleted() and
// backRequested() are emitted (queued, so the owner may delete the page in its
// handler). One page per record id; everything runs on the main thread.
//
// Operations that other parts of the application own come in through setters:
// record and audio deletion, the AI prompt sheet, the diarization upload and
// the save-file chooser (tests pass fakes).
//
// Keys: Tab and Shift+Tab move focus out of the editors; Escape undoes an
// unsaved edit, and with nothing to undo goes back. Whoever takes the page
// away asks first (confirmLeave): an unsaved edit raises the same question as
// a switch between version tabs.
class RecordDetailView : public QWidget, public PageLeaveGuard {
    Q_OBJECT
public:
    struct TextVersion {
        QUuid id;
        QString label;
        QString text;
        std::optional<QString> prompt;
        std::optional<QString> modelUsed;
        std::optional<qint64> tokensUsed;
    };
    enum class TranscriptFormat { srt, vtt, txt };
    enum class UnsavedChoice { save, discard, cancel };

    // Result: the error text to show, nullopt when it went well.
    using DeleteHandler = std::function<std::optional<QString>(const std::shared_ptr<TranscriptionRecord>&)>;
    using DiarizeFunction = std::function<QCoro::Task<DiarizeResponse>(QString audioId, QString language)>;
    using AIResultHandler = std::function<void(const CommandTestResult&, const QString& prompt, const QString& label)>;
    using AIPromptSheetFactory
        = std::function<QDialog*(const std::shared_ptr<TranscriptionRecord>&, AIResultHandler, QWidget* parent)>;
    // The file to write, or nullopt when the user cancelled.
    using SaveFileChooser = std::function<std::optional<QString>(const QString& suggestedName, const QString& filter)>;

    RecordDetailView(const QUuid& recordId, ModelContext& context, QWidget* parent = nullptr);
    ~RecordDetailView() override;

    void setDeleteHandlers(DeleteHandler deleteRecord, DeleteHandler deleteAudio);
    void setDiarizeFunction(DiarizeFunction diarize);
    void setAIPromptSheetFactory(AIPromptSheetFactory factory);
    void setSaveFileChooser(SaveFileChooser chooser);
    // Whether the header offers the back button (the owner listens to backRequested).
    void setShowsBackButton(bool shows);

    QUuid recordId() const { return m_recordId; }
    // Null once the record is gone.
    std::shared_ptr<TranscriptionRecord> record() const { return m_record; }

    // ---- page state ----
    const QString& editedText() const { return m_editedText; }
    void setEditedText(const QString& text);
    const QString& editedVersionText() const { return m_editedVersionText; }
    void setEditedVersionText(const QString& text);
    const std::vector<TextVersion>& versions() const { return m_versions; }
    int selectedVersionIndex() const { return m_selectedVersionIndex; }
    // The tab that holds the record's own text (edited through editedText):
    // the first, unless a later version holds the record's text and the first
    // no longer does (a re-transcription appends the new text after the old).
    int mainVersionIndex() const { return m_mainVersionIndex; }
    std::optional<int> pendingVersionSwitch() const { return m_pendingVersionSwitch; }
    bool isShowingUnsavedAlert() const { return m_unsavedAlert != nullptr; }
    const QMap<QString, QString>& localSpeakerNames() const { return m_localSpeakerNames; }
    void setLocalSpeakerNames(const QMap<QString, QString>& names);
    bool isDiarizing() const { return m_isDiarizing; }
    const std::optional<QString>& diarizeError() const { return m_diarizeError; }
    // The last failure of a save, deletion or export started on this page.
    const std::optional<QString>& actionError() const { return m_actionError; }
    bool isCopied() const { return m_isCopied; }
    const QString& tagSearchText() const { return m_tagSearchText; }
    void setTagSearchText(const QString& text);
    bool isTagPickerPresented() const { return m_tagPicker != nullptr; }

    // ---- versions and editing ----
    void initializeVersions();
    void addAIVersion(const CommandTestResult& result, const QString& prompt, const QString& label);
    void saveText();
    void saveVersionText();
    bool hasUnsavedEdits() const override;
    void confirmLeave(std::function<void()> leave, Road road = Road::switching) override;
    void keepUnsavedEdits() override;
    void switchToVersion(int index);
    void resolveUnsavedAlert(UnsavedChoice choice);
    void persistVersions(bool excludeRaw);
    QString currentText() const;
    QString selectedLabel() const;
    bool isSpeakersTab() const;
    bool hasMeetingSegments() const;
    bool isLiveRecording() const;

    // ---- action bar ----
    QString textForCopy() const;
    QString applySpeakerNames(const QString& text) const;
    std::optional<QString> formattedTextFromSegments() const;
    void copyText();
    // The share menu's entries: the mail address to open, and a text file.
    QString shareMailtoUrl() const;
    void shareAsTextFile();
    void exportTranscript(TranscriptFormat format);
    void openRetranscribeSheet(const QString& language);
    void confirmRetranscribe(const QString& language, bool updateSettings);
    void diarizeMeetingRecording(const QString& language);

    // ---- deletion ----
    void requestDeleteRecord();
    void requestDeleteAudio();
    void deleteRecord();
    void deleteAudioOnly();

    // ---- language hint ----
    bool isWithinMismatchPeriodLimit() const;
    bool mismatchStillRelevant() const;
    bool showsLanguageMismatchBanner() const;
    void dismissLanguageMismatch();
    void saveLanguagePicker(const QString& language);

    // ---- tags ----
    QStringList visibleTagNames() const;
    bool showsSourceAppChip() const;
    QList<std::shared_ptr<TagItem>> tagsToPickFromCatalog() const;
    bool canCreateNewTagFromSearch() const;
    void pickTag(const QString& name);
    void createTagFromSearchField();
    void removeTag(const QString& name);
    void openTagPicker();

    // ---- audio ----
    std::optional<QString> playbackId() const;
    bool isPlayingThis() const;
    void togglePlayback();
    std::optional<QString> audioFileSize() const;
    void exportAudio();

    // ---- texts ----
    static QString formatDuration(qint64 ms);
    static QString formatTimeInterval(double seconds);
    static QString volumeIcon(float volume);
    // The locale's numeric date with a four-digit year, "/" written as "-".
    static QString fileDate(const QDateTime& date, const QLocale& locale);
    static QString transcriptFileName(
        const QDateTime& createdAt, TranscriptFormat format, const QLocale& locale = QLocale());
    static QString audioFileName(const QDateTime& createdAt, const QLocale& locale = QLocale());

    // Rebuilds the regions now (it otherwise happens once per turn of the event loop).
    void refreshNow();

signals:
    void backRequested();
    void recordDeleted();
    // An export finished (tests and the shell's status line); error empty on success.
    void exportFinished(const QString& path, const QString& error);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Writes the WAV of audioId's files (whole by now) on a worker.
    void startAudioExport(const QString& audioId, const QString& destination);

    void attachRecord();
    void onFieldChanged(int field);
    void onModelDeleted(PersistentModel* model);
    void leavePage(bool recordGone);
    void onRecordRecovered(const QVariantMap& userInfo);
    void onSelectedVersionChanged();
    // What the editor of the selected tab holds that differs from the stored
    // text, taken before the tab list or the record's text changes, and put
    // back on the same tab afterwards (the main text may have moved to
    // another tab meanwhile).
    struct UnsavedEdit {
        bool onMainText = true;
        std::optional<QString> text;
    };
    UnsavedEdit takeUnsavedEdit() const;
    void restoreUnsavedEdit(const UnsavedEdit& edit);
    int findMainVersion() const;
    std::vector<TextVersion> buildVersionList() const;
    // samePlaces: the new list holds the same tabs in the same places (a
    // change of interface language relabels them).
    void installVersions(std::vector<TextVersion> list, bool samePlaces);
    void followLanguage();
    bool isRawLabel(const QString& label) const;
    void setSelectedVersionIndex(int index);
    void setDiarizing(bool diarizing);
    void completePendingSwitch();
    void saveContext();
    void scheduleRefresh();
    void startCopyReset();
    void writeTextFile(const QString& path, const QString& content);
    bool isLabel(const QString& label, const char* key) const;
    QCoro::Task<> runDiarization(QString audioId, QString language);

    // Layout (RecordDetailLayout.cpp).
    void buildSkeleton();
    void rebuildRegions();
    QWidget* buildHeader();
    QWidget* buildTags();
    QWidget* buildMismatchBanner();
    QWidget* buildVersionTabs();
    QWidget* buildStatusBanner();
    QWidget* buildTextSection();
    QWidget* buildActionBar();
    // What the text section shows; a change builds it anew.
    QString textSectionKey() const;
    void syncTextSection(bool editorFocused);
    void showUnsavedAlert();
    void showDeleteAlert(bool audioOnly);
    void showRetranscribeSheet();
    void showLanguagePickerSheet(const QString& language);
    void showShareMenu(QWidget* anchor);

    QUuid m_recordId;
    QPointer<ModelContext> m_context;
    std::shared_ptr<TranscriptionRecord> m_record;

    DeleteHandler m_deleteRecord;
    DeleteHandler m_deleteAudio;
    DiarizeFunction m_diarize;
    AIPromptSheetFactory m_aiSheetFactory;
    SaveFileChooser m_saveFileChooser;
    bool m_showsBackButton = true;

    QString m_editedText;
    QString m_editedVersionText;
    std::vector<TextVersion> m_versions;
    int m_selectedVersionIndex = 0;
    int m_mainVersionIndex = 0;
    bool m_savingText = false;
    std::optional<int> m_pendingVersionSwitch;
    // What waits for the unsaved-changes question to leave the page.
    std::function<void()> m_pendingLeave;
    // The road the unsaved-changes question names.
    Road m_pendingLeaveRoad = Road::switching;
    QString unsavedChangesMessage() const;
    // The waiting recording's status: being transcribed while an attempt
    // runs, otherwise waiting, and why.
    const char* pendingStatusKey() const;
    QMap<QString, QString> m_localSpeakerNames;
    bool m_isDiarizing = false;
    std::optional<QString> m_diarizeError;
    std::optional<QString> m_actionError;
    bool m_isCopied = false;
    QString m_retranscribeLanguage = QStringLiteral("auto");
    QString m_tagSearchText;

    // Last values seen of the watched record fields.
    QString m_seenStatus;
    QString m_seenText;
    std::optional<QByteArray> m_seenVersionsData;
    std::optional<QByteArray> m_seenSegmentsData;
    bool m_seenMeetingMode = false;

    bool m_refreshPending = false;
    bool m_writingVersions = false;
    quint64 m_recoveredObserver = 0;

    // Widgets.
    QScrollArea* m_scroll = nullptr;
    QWidget* m_column = nullptr;
    QVBoxLayout* m_columnLayout = nullptr;
    QWidget* m_actionBarHost = nullptr;
    QVBoxLayout* m_actionBarLayout = nullptr;
    QList<QWidget*> m_regionWidgets;
    // Guarded: a dropped record's page deletes its regions with these in them.
    QPointer<QWidget> m_textSection;
    QString m_textSectionKey;
    QPointer<QPlainTextEdit> m_mainEditor;
    QPointer<QPlainTextEdit> m_versionEditor;
    QPointer<QWidget> m_editRow;
    QPointer<MeetingSpeakersView> m_speakersView;
    QPointer<RecordAudioPlayerCard> m_audioCard;
    QPointer<QMessageBox> m_unsavedAlert;
    QPointer<QMessageBox> m_deleteAlert;
    QPointer<QDialog> m_sheet;
    QPointer<TagPickerPopover> m_tagPicker;
    QShortcut* m_saveShortcut = nullptr;
};
