/*
 * Keeps a detail page for one record in step with the stored record while the user edits, exports,
 * re-transcribes or deletes it. The constructor loads the record by id; afterwards field-change
 * signals reach onFieldChanged, which compares them with the m_seen values and moves real changes
 * into the working state. That state is a list of version tabs, a selected and a main index, and
 * two edit buffers: m_editedText for the main tab and m_editedVersionText for the others. Saving
 * writes a buffer to its tab and the record, then persistVersions stores the list and saves the
 * context. Visible changes end in scheduleRefresh, which folds many requests into one queued
 * rebuild.
 */
#include "UI/RecordDetail/RecordDetailView.h"

#include "Async/Clock.h"
#include "Async/TaskHandle.h"
#include "Core/NotificationCenter.h"
#include "Core/UserDefaults.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContext.h"
#include "Features/History/PendingTranscriptionStatus.h"
#include "Localization/LocalizationManager.h"
#include "Localization/StorageSizeText.h"
#include "Platform/Appearance/Appearance.h"
#include "Services/Logging/LoggingService.h"
#include "Services/MeetingDetection/MeetingExporter.h"
#include "Services/Network/NetworkMonitorService.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/PendingQueue/PendingAudioPlayer.h"
#include "Services/PendingQueue/PendingTranscriptionAttempts.h"
#include "Services/PendingQueue/PendingTranscriptionManager.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Sync/SyncManagerProtocol.h"
#include "Services/Tags/TagManager.h"
#include "Data/Models/TagName.h"
#include "Services/Transcription/TranscriptionFileClient.h"
#include "UI/RecordDetail/RecordDetailExports.h"

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QRegularExpression>
#include <QThreadPool>
#include <QUrl>
#include <QUrlQuery>
#include <cmath>
#include <utility>

namespace {

const QString kCategory = QStringLiteral("Recording");

// The answer depends on the interface language at the moment of the call. Tab captions are
// compared with it, so followLanguage has to caption the tabs anew when the language changes.
QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// Compares the whole name without regard to case: "External" is hidden, "External notes" is not.
bool isHiddenName(const QString& name)
{
    const QString lower = name.toLower();
    return lower == QLatin1String("external") || lower == QLatin1String("unknown");
}

// The tab's id is left behind, because it lives only as long as the page; a list read back from
// the record gets fresh ids in buildVersionList.
PersistedTextVersion toPersisted(const RecordDetailView::TextVersion& v)
{
    return PersistedTextVersion {v.label, v.text, v.prompt, v.modelUsed, v.tokensUsed};
}

} // namespace

RecordDetailView::RecordDetailView(const QUuid& recordId, ModelContext& context, QWidget* parent)
    : QWidget(parent)
    , m_recordId(recordId)
    , m_context(&context)
{
    setObjectName(QStringLiteral("recordDetailView"));
    // Default service call, replaceable through setDiarizeFunction. It uses no page state, so
    // runDiarization can go on with its own copy after the page has closed.
    m_diarize = [](QString audioId, QString language) {
        return TranscriptionFileClient::shared().diarizeRecord(std::move(audioId), std::move(language));
    };
    m_saveFileChooser = [this](const QString& suggested, const QString& filter) -> std::optional<QString> {
        // An empty path means the dialog was cancelled. It becomes nullopt, which the callers take
        // as a reason to stop without reporting an error.
        const QString path
            = QFileDialog::getSaveFileName(window(), QString(), QDir::home().filePath(suggested), filter);
        if (path.isEmpty())
            return std::nullopt;
        return path;
    };

    // A fetch that throws and a fetch that finds nothing end the same way: m_record stays null and
    // the constructor leaves the page further down.
    try {
        FetchDescriptor d;
        d.predicate = Predicate::equals(QStringLiteral("id"), QVariant::fromValue(recordId));
        d.fetchLimit = 1;
        const auto found = context.fetch<TranscriptionRecord>(d);
        if (!found.empty())
            m_record = found.front();
    } catch (const std::exception&) {
    }

    buildSkeleton();
    connect(&context, &ModelContext::modelDeleted, this, &RecordDetailView::onModelDeleted);
    // Only the audio card shows the player: it follows it in place, so its
    // controls (and the volume popup) keep the focus while the player moves.
    connect(&PendingAudioPlayer::shared(), &PendingAudioPlayer::stateChanged, this, [this] {
        if (m_audioCard)
            m_audioCard->sync();
    });
    connect(&TagManager::shared(), &TagManager::allTagsChanged, this, &RecordDetailView::scheduleRefresh);
    // Editors and the conversation hold resolved colours: build them anew.
    connect(&Appearance::shared(), &Appearance::changed, this, [this] {
        // With the key cleared, the next refresh can't take the text section for an unchanged one
        // and keep it.
        m_textSectionKey.clear();
        scheduleRefresh();
    });
    connect(&LocalizationManager::shared(), &LocalizationManager::localeChanged, this, &RecordDetailView::followLanguage);
    // A recording waiting for its transcription says whether it runs now, or
    // waits for the network or the service.
    connect(&NetworkMonitorService::shared(), &NetworkMonitorService::connectivityChanged, this, [this] {
        if (m_record && m_record->status() == QLatin1String(TranscriptionRecord::StatusPendingTranscription))
            scheduleRefresh();
    });
    connect(&PendingTranscriptionAttempts::shared(), &PendingTranscriptionAttempts::changed, this,
        [this](const QString& pendingAudioId) {
            if (m_record && m_record->pendingAudioId() == pendingAudioId)
                scheduleRefresh();
        });
    m_recoveredObserver = NotificationCenter::shared().observe(PendingTranscriptionManager::recordRecoveredNotification,
        this, [this](const Notification& n) { onRecordRecovered(n.userInfo); });

    // The signals above are connected even without a record, so every handler that reads m_record
    // has to test it first.
    if (!m_record) {
        // Nothing to show: leave at once (after the owner has finished building us).
        leavePage(false);
        return;
    }
    // The working state must be filled before the first refresh, which draws from the tabs and
    // buffers.
    attachRecord();
    refreshNow();
}

RecordDetailView::~RecordDetailView()
{
    // Removed before anything else goes, as the observer's callback holds a pointer to this page.
    NotificationCenter::shared().removeObserver(m_recoveredObserver);
    // Leaving the page stops its own audio; another record's playback goes on.
    if (m_record) {
        // The pending id comes first, and the retained one is used only when there is no pending
        // id. onModelDeleted picks the id in the same way.
        const auto id = m_record->pendingAudioId() ? m_record->pendingAudioId() : m_record->audioRetainedId();
        auto& player = PendingAudioPlayer::shared();
        if (id && player.isPlaying() && player.currentRecordingId() == id)
            player.stop();
    }
}

void RecordDetailView::attachRecord()
{
    // The m_seen values are taken before the signal is connected, so the first change is compared
    // with what the page really loaded and not with empty defaults.
    m_seenStatus = m_record->status();
    m_seenText = m_record->text();
    m_seenVersionsData = m_record->textVersionsData();
    m_seenSegmentsData = m_record->meetingSegmentsData();
    m_seenMeetingMode = m_record->isMeetingMode();
    connect(m_record.get(), &PersistentModel::fieldChanged, this, &RecordDetailView::onFieldChanged);

    // The page comes on screen: copy the record into the working state.
    setLocalSpeakerNames(m_record->speakerNames());
    // First call with an empty tab list: installVersions selects the tab that holds the record's
    // text and sets the main index to it.
    initializeVersions();
    if (m_editedText.isEmpty() && !m_record->text().isEmpty())
        m_editedText = m_record->text();
}

void RecordDetailView::setDeleteHandlers(DeleteHandler deleteRecord, DeleteHandler deleteAudio)
{
    m_deleteRecord = std::move(deleteRecord);
    m_deleteAudio = std::move(deleteAudio);
}

void RecordDetailView::setDiarizeFunction(DiarizeFunction diarize)
{
    m_diarize = std::move(diarize);
}

void RecordDetailView::setAIPromptSheetFactory(AIPromptSheetFactory factory)
{
    m_aiSheetFactory = std::move(factory);
    scheduleRefresh();
}

void RecordDetailView::setSaveFileChooser(SaveFileChooser chooser)
{
    m_saveFileChooser = std::move(chooser);
}

void RecordDetailView::setShowsBackButton(bool shows)
{
    m_showsBackButton = shows;
    scheduleRefresh();
}

// ---- reactions ----

void RecordDetailView::onFieldChanged(int field)
{
    // Signals can't arrive from a record already dropped, since onModelDeleted disconnects it, but
    // the test keeps each case below free of null checks.
    if (!m_record)
        return;
    // Each case compares the new value with its m_seen copy and breaks when they are equal, so a
    // repeated signal doesn't rebuild tabs or touch edits. It still reaches the refresh at the
    // end.
    switch (field) {
    case TranscriptionRecord::TextField: {
        // The previous text is kept until the editor has been compared with it. With "a" stored
        // and "a" in the editor, a new text "b" goes into the editor; with "ab" typed there, the
        // typing stays and counts as an unsaved edit against "b".
        const QString old = m_seenText;
        const QString now = m_record->text();
        m_seenText = now;
        if (old == now)
            break;
        // The editor follows the stored text unless the user's edit diverges.
        if (isLiveRecording() || m_editedText == old || m_editedText.isEmpty())
            m_editedText = now;
        // A new text may belong to another tab (a re-transcription's version):
        // an edit stays on the tab it was made on.
        if (!m_savingText)
            restoreUnsavedEdit(takeUnsavedEdit());
        break;
    }
    case TranscriptionRecord::StatusField: {
        const QString now = m_record->status();
        if (now == m_seenStatus)
            break;
        // Read before m_seenStatus is overwritten, as the branch below needs to know which state
        // was left.
        const bool wasRecording = m_seenStatus == QLatin1String(TranscriptionRecord::StatusRecording);
        m_seenStatus = now;
        // Entering the recording state only updates m_seenStatus; the work here is for states in
        // which the text can be edited.
        if (now != QLatin1String(TranscriptionRecord::StatusRecording)) {
            // The editor was locked while recording; otherwise a diverging
            // edit is the user's and stays.
            if (wasRecording || m_editedText.isEmpty())
                m_editedText = m_record->text();
            // Runs after the editor text is settled, because installing a new list reads the
            // buffer to find an unsaved edit.
            initializeVersions();
            if (now == QLatin1String(TranscriptionRecord::StatusCompleted)
                || now == QLatin1String(TranscriptionRecord::StatusTranscriptionFailed)
                || now == QLatin1String(TranscriptionRecord::StatusUnrecognized))
                setDiarizing(false);
        }
        break;
    }
    case TranscriptionRecord::TextVersionsDataField: {
        const auto now = m_record->textVersionsData();
        if (now == m_seenVersionsData)
            break;
        // Remembered even for the page's own write, so that only the rebuild is skipped and not
        // the bookkeeping.
        m_seenVersionsData = now;
        if (!m_writingVersions)
            initializeVersions();
        break;
    }
    case TranscriptionRecord::MeetingSegmentsDataField: {
        const auto now = m_record->meetingSegmentsData();
        if (now == m_seenSegmentsData)
            break;
        m_seenSegmentsData = now;
        // During a live recording segments may change often, and the tabs are left alone until the
        // status changes. Otherwise the new segments replace the editor's text without a
        // comparison, unlike a plain text change.
        if (!isLiveRecording()) {
            m_editedText = m_record->text();
            initializeVersions();
        }
        break;
    }
    case TranscriptionRecord::IsMeetingModeField: {
        const bool now = m_record->isMeetingMode();
        if (now == m_seenMeetingMode)
            break;
        m_seenMeetingMode = now;
        // The mode decides which tabs exist, and it can change while the recording runs. After the
        // recording this case leaves the list as it is.
        if (isLiveRecording())
            initializeVersions();
        break;
    }
    default: break;
    }
    scheduleRefresh();
}

void RecordDetailView::onModelDeleted(PersistentModel* model)
{
    // The context reports deletions of any of its models, so the pointer is compared to pick out
    // this page's record.
    if (!m_record || model != m_record.get())
        return;
    // The record is gone: stop our audio, drop the record and leave.
    const auto id = m_record->pendingAudioId() ? m_record->pendingAudioId() : m_record->audioRetainedId();
    auto& player = PendingAudioPlayer::shared();
    if (id && player.isPlaying() && player.currentRecordingId() == id)
        player.stop();
    // Disconnected while the pointer is still valid; after the reset there would be no object to
    // name, and late field signals could still reach the page.
    disconnect(m_record.get(), nullptr, this, nullptr);
    m_record.reset();
    if (m_unsavedAlert)
        m_unsavedAlert->deleteLater();
    // A leave parked behind the unsaved-changes alert is dropped, because this method asks for the
    // leave itself and it must not happen twice.
    m_pendingLeave = nullptr;
    if (m_deleteAlert)
        m_deleteAlert->deleteLater();
    if (m_sheet)
        m_sheet->deleteLater();
    scheduleRefresh();
    leavePage(true);
}

// Announces that the page wants to close, in a later turn of the event loop. Being bound to this
// object, the call is dropped if the page is destroyed first.
void RecordDetailView::leavePage(bool recordGone)
{
    // Queued: the owner may delete the page at once, and the signal may come
    // from one of its own buttons or alerts.
    QMetaObject::invokeMethod(
        this,
        [this, recordGone] {
            // recordDeleted goes out before backRequested, so a listener learns why the page
            // closes before it acts on the closing.
            if (recordGone)
                emit recordDeleted();
            emit backRequested();
        },
        Qt::QueuedConnection);
}

void RecordDetailView::onRecordRecovered(const QVariantMap& userInfo)
{
    if (!m_record)
        return;
    const QVariant value = userInfo.value(QStringLiteral("recordId"));
    // A missing or non-string id is ignored; an invalid QVariant fails this test too.
    if (value.typeId() != QMetaType::QString)
        return;
    // The notification concerns any recovered record. The id is compared in the textual form that
    // SyncManagerProtocol gives it, so both sides have to use that form.
    if (value.toString() != SyncManagerProtocol::itemIdentifier(m_record->id()))
        return;
    // Ends the busy state that confirmRetranscribe switched on before posting its request.
    setDiarizing(false);
    // The result's text has reached the editor already unless the user's edit
    // diverges from it; that edit stays.
    if (m_editedText.isEmpty() || m_selectedVersionIndex != m_mainVersionIndex)
        m_editedText = m_record->text();
    setLocalSpeakerNames(m_record->speakerNames());
    initializeVersions();
    scheduleRefresh();
}

// Sets the page's copy of the names and stores it in the record when the two differ. Equal names
// return at once, so repeated calls neither save nor refresh.
void RecordDetailView::setLocalSpeakerNames(const QMap<QString, QString>& names)
{
    if (names == m_localSpeakerNames)
        return;
    m_localSpeakerNames = names;
    // The working copy goes straight into the record; only a real change is
    // written (opening a meeting must not stamp it as edited).
    if (m_record && m_record->speakerNames() != names) {
        m_record->setSpeakerNames(names);
        saveContext();
    }
    scheduleRefresh();
}

// Fills the main tab's buffer only; the record is untouched until saveText. The equality test
// stops a refresh from being asked for when an editor reports the text it was just given.
void RecordDetailView::setEditedText(const QString& text)
{
    if (text == m_editedText)
        return;
    m_editedText = text;
    scheduleRefresh();
}

// The counterpart for the other tabs, whose buffer is written to the list and the record by
// saveVersionText.
void RecordDetailView::setEditedVersionText(const QString& text)
{
    if (text == m_editedVersionText)
        return;
    m_editedVersionText = text;
    scheduleRefresh();
}

// Switches at once and without asking about unsaved edits. User actions should come through
// switchToVersion, as loading the new tab's text overwrites the version buffer.
void RecordDetailView::setSelectedVersionIndex(int index)
{
    if (index == m_selectedVersionIndex)
        return;
    m_selectedVersionIndex = index;
    onSelectedVersionChanged();
    scheduleRefresh();
}

void RecordDetailView::onSelectedVersionChanged()
{
    const int i = m_selectedVersionIndex;
    // The main tab is left out because it has its own buffer. The cast is guarded by both bounds,
    // so an index outside the list leaves the buffer as it was.
    if (i != m_mainVersionIndex && i >= 0 && i < int(m_versions.size()))
        m_editedVersionText = m_versions[size_t(i)].text;
}

// One flag serves both diarization and re-transcription; it is also what makes
// diarizeMeetingRecording turn down a second request.
void RecordDetailView::setDiarizing(bool diarizing)
{
    if (m_isDiarizing == diarizing)
        return;
    m_isDiarizing = diarizing;
    scheduleRefresh();
}

void RecordDetailView::saveContext()
{
    // The context is held weakly and can be gone before the page; the change then stays in memory.
    if (!m_context)
        return;
    try {
        m_context->save();
    } catch (const std::exception&) {
        // The in-memory change stays; the persistence layer has logged the failure.
    }
}

// ---- versions ----

bool RecordDetailView::isLabel(const QString& label, const char* key) const
{
    // Compares with the caption in the present interface language, so a label stored under another
    // language doesn't match.
    return label == t(key);
}

bool RecordDetailView::isRawLabel(const QString& label) const
{
    return isLabel(label, "detail.raw") || isLabel(label, "detail.rawBeforeCleanup");
}

// Brings the tabs in line with the record, but keeps the existing list when it already matches. It
// may be called after every change, as installVersions carries the selection and any edit across.
void RecordDetailView::initializeVersions()
{
    if (!m_record)
        return;
    const auto stored = m_record->persistedVersions();
    const bool meeting = m_record->isMeetingMode();

    // A meeting's summary or action items can arrive after the tabs were made. These flags show
    // which of the two has no tab yet, so the shortcut below can't hide a new one.
    bool hasSummary = false;
    bool hasActions = false;
    for (const TextVersion& v : m_versions) {
        hasSummary = hasSummary || isLabel(v.label, "detail.tabSummary");
        hasActions = hasActions || isLabel(v.label, "detail.tabActionItems");
    }
    const bool meetingTabsMissing = meeting
        && ((!m_record->meetingSummary().isEmpty() && !hasSummary)
            || (!m_record->meetingActionItems().isEmpty() && !hasActions));
    // The shortcut needs equal counts and an equal last text. Two stored versions plus a raw tab
    // make three tabs against two stored, so that list is rebuilt; with nothing stored it is
    // rebuilt as well.
    if (!m_versions.empty() && m_versions.size() == stored.size() && !stored.empty()
        && m_versions.back().text == stored.back().text && !meetingTabsMissing)
        return;
    installVersions(buildVersionList(), false);
}

// Builds the tab list from the record alone, without looking at the selection or the edits.
// Requires m_record, which its callers check.
std::vector<RecordDetailView::TextVersion> RecordDetailView::buildVersionList() const
{
    const auto stored = m_record->persistedVersions();
    const QString text = m_record->text();
    const auto raw = m_record->rawText();
    // The raw text gets a tab only where it differs from the final text; otherwise two tabs would
    // show the same words.
    const bool wantsRaw = raw && *raw != text;

    std::vector<TextVersion> list;
    auto add = [&list](const QString& label, const QString& body) {
        list.push_back(TextVersion {QUuid::createUuid(), label, body, std::nullopt, std::nullopt, std::nullopt});
    };
    // The order is fixed: speakers, summary if any, action items if any, plain, then raw. A
    // meeting with a summary but no action items has plain at index 2, and gaining action items
    // moves it to 3, which is why installVersions can also search by caption.
    if (m_record->isMeetingMode()) {
        add(t("detail.bySpeakers"), text);
        if (!m_record->meetingSummary().isEmpty())
            add(t("detail.tabSummary"), m_record->meetingSummary());
        if (!m_record->meetingActionItems().isEmpty())
            add(t("detail.tabActionItems"), m_record->meetingActionItems());
        add(t("detail.plain"), m_record->displayMeetingPlainTextForUI());
    } else if (!stored.empty()) {
        // Stored captions are taken as they were written; they are not translated here.
        for (const PersistedTextVersion& p : stored)
            list.push_back(TextVersion {QUuid::createUuid(), p.label, p.text, p.prompt, p.modelUsed, p.tokensUsed});
    } else {
        add(t("detail.original"), text);
    }
    if (wantsRaw)
        add(t("detail.raw"), *raw);
    return list;
}

// Replaces the tabs while keeping the user's place and unsaved edit. samePlaces says that the new
// list has the same tabs in the same order, perhaps under other captions.
void RecordDetailView::installVersions(std::vector<TextVersion> list, bool samePlaces)
{
    const bool first = m_versions.empty();
    // The edit, the index and the caption all describe the old list, so they must be read before
    // it is replaced.
    const UnsavedEdit edit = takeUnsavedEdit();
    const int oldIndex = m_selectedVersionIndex;
    const QString oldLabel = selectedLabel();
    if (samePlaces && list.size() == m_versions.size()) {
        // The same tabs: they keep their identity, and their editors with it.
        for (size_t i = 0; i < list.size(); ++i)
            list[i].id = m_versions[i].id;
    }
    m_versions = std::move(list);
    const int count = int(m_versions.size());
    const bool oldIndexInList = oldIndex >= 0 && oldIndex < count;
    int selected = 0;
    if (first) {
        // A page opens on the record's own text.
        selected = findMainVersion();
    } else if (samePlaces) {
        // The captions may have just changed language, so a search by caption would miss; the
        // position is what identifies the tab.
        selected = oldIndexInList ? oldIndex : 0;
    } else if (oldIndexInList && m_versions[size_t(oldIndex)].label == oldLabel) {
        // The same caption at the same index is taken first. It matters when two tabs share a
        // caption, where a search from the front could land on the other one.
        selected = oldIndex;
    } else {
        // A tab came or went before the selected one: it stays selected
        // where it went, found by its caption.
        const auto same = std::find_if(
            m_versions.begin(), m_versions.end(), [&oldLabel](const TextVersion& v) { return v.label == oldLabel; });
        // If the caption is gone too, the old index is kept when it still fits, and otherwise the
        // first tab is selected. With index 3 and a new list of two tabs, the selection becomes 0.
        selected = same != m_versions.end() ? int(same - m_versions.begin()) : (oldIndexInList ? oldIndex : 0);
    }
    m_selectedVersionIndex = selected;
    // On the first installation no buffer belongs to a tab yet, so there is nothing to restore.
    // Later, restoreUnsavedEdit finds the main index itself and settles the buffers.
    if (first)
        m_mainVersionIndex = findMainVersion();
    else
        restoreUnsavedEdit(edit);
    scheduleRefresh();
}

// Finds the tab that stands for the record's own text. Saving that tab changes the record's text,
// while saving another one changes only its version.
int RecordDetailView::findMainVersion() const
{
    // In a meeting the speakers tab is built first and counts as the main one; an empty list also
    // gives 0, so callers still have to check the index against the size.
    if (!m_record || m_record->isMeetingMode() || m_versions.empty())
        return 0;
    // The first tab wins if it matches; then the search runs from the end. With texts "a", "b",
    // "b" and a prompt on the last, a record text of "b" gives index 1, because the prompted
    // version is passed over.
    const QString text = m_record->text();
    if (m_versions.front().text == text)
        return 0;
    // A version the service made (no prompt, not raw) that holds the text:
    // the latest such one.
    for (int i = int(m_versions.size()) - 1; i >= 1; --i) {
        const TextVersion& v = m_versions[size_t(i)];
        if (v.text == text && !v.prompt && !isRawLabel(v.label))
            return i;
    }
    // No tab holds the text, as can happen between a text change and the arrival of its version,
    // so the first tab stands in.
    return 0;
}

void RecordDetailView::followLanguage()
{
    // Tabs are told apart by their captions in the interface language: they
    // are captioned anew where they are, and the page keeps its tab, its
    // place and its edits. The text section is built anew for its own texts.
    if (m_record && !m_versions.empty())
        installVersions(buildVersionList(), true);
    m_textSectionKey.clear();
    scheduleRefresh();
}

// Reads out the edit that differs from what is stored, together with the role of the tab it was
// made on. Changes nothing, so it can be called before a list is replaced.
RecordDetailView::UnsavedEdit RecordDetailView::takeUnsavedEdit() const
{
    UnsavedEdit edit;
    if (!m_record || m_record->isMeetingMode())
        return edit;
    const int i = m_selectedVersionIndex;
    // An index outside the list counts as the main text, so the array access below is reached only
    // with a valid one.
    edit.onMainText = i == m_mainVersionIndex || i < 0 || i >= int(m_versions.size());
    if (edit.onMainText) {
        // During a live recording the editor is locked, so a difference there is a lagging text
        // and not the user's work.
        if (!isLiveRecording() && m_editedText != m_record->text())
            edit.text = m_editedText;
    } else if (m_editedVersionText != m_versions[size_t(i)].text) {
        edit.text = m_editedVersionText;
    }
    return edit;
}

// Finds the main tab again and puts the edit into the buffer that the selected tab now uses. Must
// run after the new text or list is in place, with an edit taken by takeUnsavedEdit.
void RecordDetailView::restoreUnsavedEdit(const UnsavedEdit& edit)
{
    if (!m_record || m_record->isMeetingMode())
        return;
    // The old main index is kept, because the selected tab can keep its role while the main text
    // moves between two other tabs.
    const int before = m_mainVersionIndex;
    m_mainVersionIndex = findMainVersion();
    const int i = m_selectedVersionIndex;
    const bool onMain = i == m_mainVersionIndex || i < 0 || i >= int(m_versions.size());
    // Both the role and the main index must be unchanged. Then only a version tab without an edit
    // needs its buffer refilled, as its stored text may have been replaced.
    if (onMain == edit.onMainText && before == m_mainVersionIndex) {
        // The selected tab kept its role: its buffer is still the right one.
        if (!onMain && !edit.text)
            m_editedVersionText = m_versions[size_t(i)].text;
        return;
    }
    if (onMain) {
        // The selected tab now holds the record's text.
        m_editedText = edit.text.value_or(m_record->text());
    } else {
        // Suppose tab 0 is selected and main, with "x" typed, and a new text makes tab 2 the main
        // one. Tab 0 is now an ordinary version: "x" moves to the version buffer, and the main
        // buffer takes the record's new text. Without the move, "x" would be saved over the new
        // result.
        m_editedVersionText = edit.text.value_or(m_versions[size_t(i)].text);
        m_editedText = m_record->text();
    }
    scheduleRefresh();
}

// Adds an AI result as a version, selects it and stores the list. The record's own text stays what
// it was.
void RecordDetailView::addAIVersion(const CommandTestResult& result, const QString& prompt, const QString& label)
{
    if (!m_record)
        return;
    // The new tab goes before the first raw one, or at the end if there is none, so that raw stays
    // last. With original and raw, the position is 1, the caption starts with "v1:", and raw moves
    // to index 2.
    size_t position = m_versions.size();
    for (size_t i = 0; i < m_versions.size(); ++i) {
        if (isLabel(m_versions[i].label, "detail.raw") || isLabel(m_versions[i].label, "detail.rawBeforeCleanup")) {
            position = i;
            break;
        }
    }
    TextVersion version {QUuid::createUuid(), QStringLiteral("v%1: %2").arg(position).arg(label), result.processedText,
        prompt, result.modelUsed, result.totalTokens()};
    m_versions.insert(m_versions.begin() + qsizetype(position), version);
    // Inserting at or before the main tab pushes it one place to the right. Without this step the
    // main index would point at another version, and saveText would overwrite that one.
    if (int(position) <= m_mainVersionIndex)
        ++m_mainVersionIndex;
    // The index and the buffer are set together and directly, so the editor opens on the new text
    // with no unsaved difference.
    m_selectedVersionIndex = int(position);
    m_editedVersionText = version.text;
    persistVersions(true);
    scheduleRefresh();
}

void RecordDetailView::saveText()
{
    if (!m_record)
        return;
    // The main text's own tab takes the text; every other version keeps its own.
    const int main = m_mainVersionIndex;
    // Meetings are skipped because their tabs are built from the record's meeting fields and are
    // not rewritten from the editor here.
    if (!m_record->isMeetingMode() && main >= 0 && main < int(m_versions.size())) {
        TextVersion& v = m_versions[size_t(main)];
        // The first tab becomes a plain original without prompt or model data; a later tab keeps
        // its caption and origin. Both get a new id, so the tab counts as a new one.
        v = main == 0
            ? TextVersion {QUuid::createUuid(), t("detail.original"), m_editedText, std::nullopt, std::nullopt,
                  std::nullopt}
            : TextVersion {QUuid::createUuid(), v.label, m_editedText, v.prompt, v.modelUsed, v.tokensUsed};
    }
    m_savingText = true;
    // The flag around this call tells onFieldChanged that the change is the page's own: the text
    // already sits in the right tab, and no edit has to be moved.
    m_record->setText(m_editedText);
    m_savingText = false;
    // The count is derived from the text and has to be set with it, or the two would disagree.
    m_record->setWordCount(TranscriptionRecord::countWords(m_editedText));
    // An edited text must reach the user's other devices.
    m_record->markEdited();
    // Stores the versions and also saves the context, so the text, count and edit mark set above
    // are written by the same save.
    persistVersions(true);
    scheduleRefresh();
}

// Stores the edit of a tab other than the main one. The record's text and word count stay
// untouched.
void RecordDetailView::saveVersionText()
{
    const int i = m_selectedVersionIndex;
    // The main tab is refused because its edit lives in the other buffer; saving it here would
    // write m_editedVersionText over the main text's version.
    if (!m_record || i < 0 || i == m_mainVersionIndex || i >= int(m_versions.size()))
        return;
    TextVersion& v = m_versions[size_t(i)];
    v = TextVersion {QUuid::createUuid(), v.label, m_editedVersionText, v.prompt, v.modelUsed, v.tokensUsed};
    // Like every other edit, it must reach the other devices: the newer stamp
    // alone would only make them reject their own later changes.
    m_record->markEdited();
    persistVersions(true);
    scheduleRefresh();
}

// Meetings report no edits. An index outside the list gives false as well, although
// takeUnsavedEdit treats that case as the main text.
bool RecordDetailView::hasUnsavedEdits() const
{
    if (!m_record || m_record->isMeetingMode())
        return false;
    const int i = m_selectedVersionIndex;
    if (i == m_mainVersionIndex)
        return m_editedText != m_record->text();
    if (i >= 0 && i < int(m_versions.size()))
        return m_editedVersionText != m_versions[size_t(i)].text;
    return false;
}

// The way to another tab that protects edits. With none it switches at once; otherwise the target
// index waits until resolveUnsavedAlert gets the user's answer.
void RecordDetailView::switchToVersion(int index)
{
    if (index == m_selectedVersionIndex)
        return;
    if (hasUnsavedEdits()) {
        m_pendingVersionSwitch = index;
        // One alert serves both tab switches and leaves, so at most one of the two may be waiting;
        // confirmLeave clears the other one in turn.
        m_pendingLeave = nullptr;
        showUnsavedAlert();
        return;
    }
    setSelectedVersionIndex(index);
}

// Runs leave straight away when nothing is unsaved, and then before this method returns. Otherwise
// it is kept, and resolveUnsavedAlert queues it after save or discard; cancel drops it.
void RecordDetailView::confirmLeave(std::function<void()> leave, Road road)
{
    if (!hasUnsavedEdits()) {
        leave();
        return;
    }
    // The latest road asked wins; the page stays on its tab whatever the answer.
    m_pendingVersionSwitch.reset();
    m_pendingLeave = std::move(leave);
    m_pendingLeaveRoad = road;
    // The alert may already be open for an earlier request, and its text must match the new reason
    // for leaving.
    if (m_unsavedAlert)
        m_unsavedAlert->setInformativeText(unsavedChangesMessage());
    showUnsavedAlert();
}

const char* RecordDetailView::pendingStatusKey() const
{
    // Needs a record: the pointer is used without a test, so callers must have checked it.
    switch (pendingTranscriptionStatus(*m_record)) {
    case PendingTranscriptionStatus::transcribing: return "detail.transcribingStatus";
    case PendingTranscriptionStatus::waitingOffline: return "detail.waitingForTranscription";
    case PendingTranscriptionStatus::waitingForService: return "detail.waitingForService";
    // Shares the return below, which also gives the function a result for a value outside the
    // listed ones.
    case PendingTranscriptionStatus::waitingInQueue: break;
    }
    return "detail.waitingInQueue";
}

QString RecordDetailView::unsavedChangesMessage() const
{
    // A version tab's switch and a page's leave within the window switch; the
    // program's quit and the sign-out say so.
    if (m_pendingLeave) {
        switch (m_pendingLeaveRoad) {
        case Road::switching: break;
        case Road::quitting: return t("detail.unsavedChanges.messageQuit");
        case Road::signingOut: return t("detail.unsavedChanges.messageSignOut");
        }
    }
    return t("detail.unsavedChanges.message");
}

// Saves without asking, using the same choice between the two buffers as the alert's save button.
void RecordDetailView::keepUnsavedEdits()
{
    if (!hasUnsavedEdits())
        return;
    if (m_selectedVersionIndex == m_mainVersionIndex)
        saveText();
    else
        saveVersionText();
}

void RecordDetailView::resolveUnsavedAlert(UnsavedChoice choice)
{
    // The member is cleared first, so a later request opens a new alert and doesn't write to one
    // that is waiting for deletion.
    if (m_unsavedAlert) {
        QMessageBox* alert = m_unsavedAlert;
        m_unsavedAlert = nullptr;
        alert->deleteLater();
    }
    const int i = m_selectedVersionIndex;
    switch (choice) {
    case UnsavedChoice::save:
        if (i == m_mainVersionIndex)
            saveText();
        else
            saveVersionText();
        // Comes after the save, as selecting another tab refills the version buffer and would lose
        // the text.
        completePendingSwitch();
        break;
    // The buffer is set back to the stored text. Without that, the edit would still count as
    // unsaved after the switch and the question would come up again.
    case UnsavedChoice::discard:
        if (i == m_mainVersionIndex && m_record)
            m_editedText = m_record->text();
        else if (i >= 0 && i < int(m_versions.size()))
            m_editedVersionText = m_versions[size_t(i)].text;
        completePendingSwitch();
        break;
    // Both waiting actions are dropped, so the page stays on its tab and a later answer can't
    // revive an old request.
    case UnsavedChoice::cancel:
        m_pendingVersionSwitch.reset();
        m_pendingLeave = nullptr;
        break;
    }
    scheduleRefresh();
    // The exchange empties the member before the call is queued, so one answer starts the leave
    // once. After a cancel it is already empty and nothing runs.
    if (auto leave = std::exchange(m_pendingLeave, nullptr))
        // Queued: the owner may delete the page, and this runs inside the alert's button.
        QMetaObject::invokeMethod(this, std::move(leave), Qt::QueuedConnection);
}

// Does nothing when the alert was opened for a leave. The index is cleared before the switch and
// goes past the unsaved check, because the answer has already been given.
void RecordDetailView::completePendingSwitch()
{
    if (!m_pendingVersionSwitch)
        return;
    const int index = *m_pendingVersionSwitch;
    m_pendingVersionSwitch.reset();
    setSelectedVersionIndex(index);
}

// Writes the tabs into the record and saves the context. With excludeRaw the raw tabs are left out
// as well.
void RecordDetailView::persistVersions(bool excludeRaw)
{
    if (!m_record)
        return;
    std::vector<PersistedTextVersion> kept;
    for (const TextVersion& v : m_versions) {
        // The speakers and plain tabs are derived from the record's meeting data, and
        // buildVersionList makes them again; storing them would keep a second copy that could fall
        // behind.
        if (v.label == QLatin1String("Speakers") || isLabel(v.label, "detail.bySpeakers")
            || isLabel(v.label, "detail.plain"))
            continue;
        // The raw text has its own field on the record, from which its tab is made again when it
        // differs from the text.
        if (excludeRaw && (isLabel(v.label, "detail.raw") || isLabel(v.label, "detail.rawBeforeCleanup")))
            continue;
        kept.push_back(toPersisted(v));
    }
    // Our own write: the tabs already show it, and the selection stays.
    m_writingVersions = true;
    m_record->saveVersions(kept);
    m_writingVersions = false;
    // Taken after the write, so a later signal carrying the same data is recognised as already
    // seen and doesn't rebuild the tabs.
    m_seenVersionsData = m_record->textVersionsData();
    saveContext();
}

QString RecordDetailView::selectedLabel() const
{
    const int i = m_selectedVersionIndex;
    return i >= 0 && i < int(m_versions.size()) ? m_versions[size_t(i)].label : QString();
}

bool RecordDetailView::isSpeakersTab() const
{
    if (!m_record || !m_record->isMeetingMode())
        return false;
    const QString label = selectedLabel();
    // The fixed English caption is accepted beside the translated one, as persistVersions does
    // too.
    return label == QLatin1String("Speakers") || isLabel(label, "detail.bySpeakers");
}

// Gives the text as the user sees it, unsaved edits included. Outside meetings it is one of the
// two buffers; in a meeting it is the tab's text, or the record's text if the index is outside the
// list.
QString RecordDetailView::currentText() const
{
    if (!m_record)
        return {};
    const bool meeting = m_record->isMeetingMode();
    const int i = m_selectedVersionIndex;
    if (i == m_mainVersionIndex && !meeting)
        return m_editedText;
    if (!meeting)
        return m_editedVersionText;
    if (i < 0 || i >= int(m_versions.size()))
        return m_record->text();
    return m_versions[size_t(i)].text;
}

// Either kind of segment is enough. An empty list counts the same as an absent one.
bool RecordDetailView::hasMeetingSegments() const
{
    if (!m_record)
        return false;
    const auto segments = m_record->meetingSegments();
    if (segments && !segments->empty())
        return true;
    const auto channels = m_record->channelSegments();
    return channels && !channels->empty();
}

bool RecordDetailView::isLiveRecording() const
{
    return m_record && m_record->status() == QLatin1String(TranscriptionRecord::StatusRecording);
}

// ---- action bar ----

QString RecordDetailView::textForCopy() const
{
    // The speakers tab is composed from the segments so that the names set by the user appear in
    // it. Without segments it falls through to the text with its labels replaced.
    if (isSpeakersTab()) {
        if (const auto formatted = formattedTextFromSegments())
            return *formatted;
    }
    return applySpeakerNames(currentText());
}

// Puts the chosen names in place of the speaker labels in a finished text. Without names or
// segments the text comes back unchanged.
QString RecordDetailView::applySpeakerNames(const QString& text) const
{
    if (!m_record)
        return text;
    const auto names = m_record->speakerNames();
    const auto segments = m_record->meetingSegments();
    if (names.isEmpty() || !segments)
        return text;
    QString result = text;
    QSet<QString> seen;
    for (const MeetingSegment& segment : *segments) {
        // One replacement covers all of a speaker's passages, so only the first segment of each
        // speaker id is used.
        if (seen.contains(segment.speakerId))
            continue;
        seen.insert(segment.speakerId);
        const auto it = names.constFind(segment.speakerId);
        if (it == names.constEnd() || *it == segment.speakerLabel)
            continue;
        // The opening bracket and the following space are part of the search, so only headings
        // change and not words in the speech. Replacing "[Speaker 1 " leaves "[Speaker 10 " alone,
        // which the bare label would have damaged.
        result.replace(
            QLatin1Char('[') + segment.speakerLabel + QLatin1Char(' '), QLatin1Char('[') + *it + QLatin1Char(' '));
    }
    return result;
}

// Composes the transcript from the segments, one block for each unbroken run of a speaker. Returns
// nullopt when there are no segments, so textForCopy can fall back.
std::optional<QString> RecordDetailView::formattedTextFromSegments() const
{
    if (!m_record)
        return std::nullopt;
    const auto segments = m_record->meetingSegments();
    if (!segments || segments->empty())
        return std::nullopt;
    // The page's names win; the stored ones only fill in speakers that the page has no name for.
    QMap<QString, QString> names = m_localSpeakerNames;
    const auto stored = m_record->speakerNames();
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        if (!names.contains(it.key()))
            names.insert(it.key(), it.value());
    }
    QStringList blocks;
    size_t i = 0;
    while (i < segments->size()) {
        const MeetingSegment& first = (*segments)[i];
        QStringList body;
        size_t j = i;
        // Only neighbouring segments are joined: speakers A, A, B, A give three blocks, not two. j
        // starts at i, where the ids are equal, so it moves at least one step and the outer loop
        // ends.
        while (j < segments->size() && (*segments)[j].speakerId == first.speakerId) {
            body.append((*segments)[j].text);
            ++j;
        }
        const QString name = names.value(first.speakerId, first.speakerLabel);
        // The heading takes the start of the first segment and the end of the last in the run. All
        // four values go into one arg call, so a "%1" inside a name or the speech is not taken for
        // a placeholder.
        blocks.append(
            QStringLiteral("[%1 %2 \u2013 %3]\n%4")
                .arg(name, first.startFormatted, (*segments)[j - 1].endFormatted, body.join(QLatin1Char(' '))));
        i = j;
    }
    return blocks.join(QStringLiteral("\n\n"));
}

void RecordDetailView::copyText()
{
    if (!m_record || isLiveRecording())
        return;
    QGuiApplication::clipboard()->setText(textForCopy());
    // Marks the copy as done for the display; startCopyReset takes the mark away after 1.5
    // seconds.
    m_isCopied = true;
    scheduleRefresh();
    startCopyReset();
}

void RecordDetailView::startCopyReset()
{
    // Each copy schedules its own reset; the first one to fire clears the flag.
    Clock::shared().schedule(std::chrono::milliseconds(1500), this, [this] {
        m_isCopied = false;
        scheduleRefresh();
    });
}

// Builds a mail link with the title as subject and the text as body. An empty result means there
// is nothing to share.
QString RecordDetailView::shareMailtoUrl() const
{
    const QString text = textForCopy();
    if (text.isEmpty() || !m_record)
        return {};
    QUrlQuery query;
    // Encoded before it enters the query, where "&" separates items: "a&b" goes in as "a%26b" and
    // stays one value.
    query.addQueryItem(QStringLiteral("subject"), QString::fromUtf8(QUrl::toPercentEncoding(m_record->displayTitle())));
    query.addQueryItem(QStringLiteral("body"), QString::fromUtf8(QUrl::toPercentEncoding(text)));
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    url.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return url.toString(QUrl::FullyEncoded);
}

// Saves what copying would give, including unsaved edits and speaker names. A cancelled dialog
// leaves the page and any earlier error as they were.
void RecordDetailView::shareAsTextFile()
{
    const QString text = textForCopy();
    if (text.isEmpty() || !m_record || !m_saveFileChooser)
        return;
    const QString name
        = QStringLiteral("Murmelo-") + fileDate(m_record->createdAt(), QLocale()) + QStringLiteral(".txt");
    const auto path = m_saveFileChooser(name, QStringLiteral("Text (*.txt)"));
    if (path)
        writeTextFile(*path, text);
}

// Writes the file and reports the outcome in two ways: m_actionError for the page and
// exportFinished for listeners.
void RecordDetailView::writeTextFile(const QString& path, const QString& content)
{
    const auto failure = RecordDetailExports::writeFileAtomically(path, content.toUtf8());
    const std::optional<QString> error
        = failure ? std::optional<QString>(RecordDetailExports::errorText(*failure)) : std::nullopt;
    // Success stores nullopt, which also clears the message of an earlier failure.
    m_actionError = error;
    scheduleRefresh();
    // An empty second argument stands for success.
    emit exportFinished(path, error.value_or(QString()));
}

void RecordDetailView::exportTranscript(TranscriptFormat format)
{
    // The export works from segments, so a record without them returns before a dialog opens; a
    // live recording is refused because its segments can still change.
    if (!m_record || isLiveRecording() || !m_saveFileChooser)
        return;
    const auto segments = m_record->meetingSegments();
    if (!segments || segments->empty())
        return;
    QString content;
    QString filter;
    switch (format) {
    case TranscriptFormat::srt:
        // The speaker names are the page's working copy, which setLocalSpeakerNames keeps equal to
        // the record's.
        content = MeetingExporter::exportSRT(*segments, m_localSpeakerNames);
        filter = QStringLiteral("SubRip (*.srt)");
        break;
    case TranscriptFormat::vtt:
        content = MeetingExporter::exportVTT(*segments, m_localSpeakerNames);
        filter = QStringLiteral("WebVTT (*.vtt)");
        break;
    case TranscriptFormat::txt:
        content = MeetingExporter::exportTXT(*segments, m_localSpeakerNames);
        filter = QStringLiteral("Text (*.txt)");
        break;
    }
    const auto path = m_saveFileChooser(transcriptFileName(m_record->createdAt(), format), filter);
    if (path)
        writeTextFile(*path, content);
}

void RecordDetailView::openRetranscribeSheet(const QString& language)
{
    if (!m_record)
        return;
    m_retranscribeLanguage = language;
    showRetranscribeSheet();
}

// Starts the new transcription after the sheet is confirmed. A meeting goes to diarization here;
// another recording is handed over by notification, and its result comes back through the record's
// changes or onRecordRecovered.
void RecordDetailView::confirmRetranscribe(const QString& language, bool updateSettings)
{
    // Closed before the record is tested, so the sheet goes away even if the record has been
    // deleted in the meantime.
    if (m_sheet) {
        m_sheet->close();
        m_sheet->deleteLater();
        m_sheet = nullptr;
    }
    if (!m_record)
        return;
    if (updateSettings)
        UserSettings::shared().setPrimaryLanguage(language); // per user and under "primaryLanguage"
    if (m_record->isMeetingMode()) {
        diarizeMeetingRecording(language);
        return;
    }
    const auto audioId = m_record->effectiveAudioId();
    if (!audioId)
        return;
    // Set before the request is posted. If the request were answered at once, the end of the busy
    // state would otherwise come before its beginning.
    setDiarizing(true);
    QVariantMap info;
    info.insert(QStringLiteral("pendingAudioId"), *audioId);
    // Automatic detection travels as an explicit null.
    info.insert(QStringLiteral("language"),
        language == QLatin1String("auto") ? QVariant::fromValue(nullptr) : QVariant(language));
    NotificationCenter::shared().post(PendingTranscriptionManager::retranscribeRequestNotification, info);
}

void RecordDetailView::diarizeMeetingRecording(const QString& language)
{
    if (!m_record)
        return;
    const auto audioId = m_record->effectiveAudioId();
    const QString recordText = SyncManagerProtocol::itemIdentifier(m_record->id());
    // Tested before the busy flag is set, so missing audio leaves an error message and no page
    // that seems to work for ever.
    if (!audioId) {
        m_diarizeError = t("detail.audioNotAvailable");
        logWarning(QStringLiteral("⚠️ Diarize: no audio on disk for record ") + recordText, kCategory);
        scheduleRefresh();
        return;
    }
    if (m_isDiarizing)
        return;
    setDiarizing(true);
    // An old failure message must not stand beside a new attempt.
    m_diarizeError.reset();
    logInfo(QStringLiteral("🔬 Diarize requested for record ") + recordText + QStringLiteral(" audioId=") + *audioId,
        kCategory);
    const QString id = *audioId;
    TaskHandle::start([this, id, language](CancellationToken) { return runDiarization(id, language); });
}

// Waits for the service and stores the answer on the record, whether or not the page is still
// open. The parameters are taken by value, because the coroutine outlives the call that started
// it.
QCoro::Task<> RecordDetailView::runDiarization(QString audioId, QString language)
{
    // Everything needed after the wait is copied or held weakly before it. The page can be
    // destroyed during co_await, so from then on its members are reached only through self, after
    // a test.
    QPointer<RecordDetailView> self(this);
    QPointer<ModelContext> context = m_context;
    const QUuid recordId = m_recordId;
    DiarizeFunction diarize = m_diarize;
    // Stays empty when the call throws, and that tells a failure from an answer further down; the
    // failure text alone could be empty.
    std::optional<DiarizeResponse> response;
    QString failure;
    try {
        response = co_await diarize(audioId, language);
    } catch (const TranscriptionFileClientError& error) {
        failure = error.errorDescription();
    } catch (const TranscriptionTransportError& error) {
        failure = error.errorDescription();
    } catch (const std::exception& error) {
        failure = transcriptionErrorDescription(error);
    }
    // The record may have gone while we waited: then nothing is stored. A
    // page closed meanwhile still has its finished work stored on the record,
    // found by its id; only the page state needs the page.
    if (!context) {
        if (self)
            self->setDiarizing(false);
        co_return;
    }
    if (!response) {
        logError(QStringLiteral("❌ Diarize failed: ") + failure, kCategory);
        if (!self)
            co_return;
        self->m_diarizeError = failure;
        self->setDiarizing(false);
        self->scheduleRefresh();
        co_return;
    }
    // Fetched again by id, since m_record belongs to a page that may be gone and the record may
    // have been deleted during the wait.
    std::shared_ptr<TranscriptionRecord> record;
    try {
        FetchDescriptor d;
        d.predicate = Predicate::equals(QStringLiteral("id"), QVariant::fromValue(recordId));
        d.fetchLimit = 1;
        const auto found = context->fetch<TranscriptionRecord>(d);
        if (!found.empty())
            record = found.front();
    } catch (const std::exception&) {
    }
    // Compares the objects, not just the ids, so the page's buffers are touched only when it shows
    // the very record being written.
    const bool onPage = self && record && record == self->m_record;
    if (!record) {
        if (self) {
            self->setDiarizing(false);
            self->scheduleRefresh();
        }
        co_return;
    }

    std::vector<MeetingSegment> segments;
    segments.reserve(response->segments.size());
    for (const DiarizeSegment& s : response->segments)
        segments.push_back(
            MeetingSegment {s.speakerId, s.speakerLabel, s.text, s.start, s.end, s.startFormatted, s.endFormatted});
    // On an open page this write already reaches onFieldChanged, which reloads the text and the
    // tabs. The text is set afterwards, so the tabs are brought up to date once more at the end.
    record->setMeetingSegmentsData(MeetingSegment::encodeList(segments));
    record->setSpeakerCount(response->speakerCount);
    // With an empty plainText the record keeps its old text and word count; the segments are
    // stored all the same.
    if (!response->plainText.isEmpty()) {
        record->setText(response->processedText);
        record->setWordCount(TranscriptionRecord::countWords(response->processedText));
        if (onPage)
            self->m_editedText = response->processedText;
    }
    // An absent or empty summary doesn't erase one the record already has, and the action items
    // below follow the same rule.
    if (response->summary && !response->summary->isEmpty())
        record->setMeetingSummary(*response->summary);
    if (response->actionItems && !response->actionItems->isEmpty())
        record->setMeetingActionItems(*response->actionItems);
    // A usable result ends a failed or empty state, and must reach other devices.
    const QString status = record->status();
    // Other states are left as they are, so a record that was already completed causes no status
    // change.
    if (status == QLatin1String(TranscriptionRecord::StatusTranscriptionFailed)
        || status == QLatin1String(TranscriptionRecord::StatusUnrecognized))
        record->setStatus(QString::fromLatin1(TranscriptionRecord::StatusCompleted));
    record->setUpdatedAt(Clock::shared().wallNow());
    record->setSyncedAt(std::nullopt);
    try {
        context->save();
    } catch (const std::exception&) {
        // The in-memory change stays; the persistence layer has logged the failure.
    }
    logInfo(
        QStringLiteral("✅ Diarize complete: %1 segments, %2 speakers").arg(segments.size()).arg(response->speakerCount),
        kCategory);
    // Placed after the save, so a closed page costs only the display and not the result.
    if (!self)
        co_return;
    if (onPage) {
        // Taken straight from the record, so there is nothing to write back, and
        // setLocalSpeakerNames with its save isn't needed.
        self->m_localSpeakerNames = record->speakerNames();
        self->initializeVersions();
    }
    self->setDiarizing(false);
    self->scheduleRefresh();
}

// ---- deletion ----

void RecordDetailView::requestDeleteRecord()
{
    // A live recording is still being written, so it can't be deleted from here. The argument
    // tells the alert whether it concerns the audio alone.
    if (m_record && !isLiveRecording())
        showDeleteAlert(false);
}

void RecordDetailView::requestDeleteAudio()
{
    if (m_record)
        showDeleteAlert(true);
}

void RecordDetailView::deleteRecord()
{
    if (!m_record || !m_deleteRecord)
        return;
    // Holds the record for the length of the call: the deletion signal can reset m_record before
    // the routine returns.
    const auto record = m_record;
    // The routine saves, deletes the audio and tells the sync service; the
    // store's deletion signal then closes this page.
    const auto error = m_deleteRecord(record);
    // Only a failure leaves the page open and needs a message.
    if (error) {
        m_actionError = error;
        scheduleRefresh();
    }
}

void RecordDetailView::deleteAudioOnly()
{
    if (!m_record || !m_deleteAudio)
        return;
    const auto error = m_deleteAudio(m_record);
    // Also assigned on success, which clears an older message. The record remains, and so does the
    // page.
    m_actionError = error;
    scheduleRefresh();
}

// ---- language hint ----

bool RecordDetailView::isWithinMismatchPeriodLimit() const
{
    // Only reads the counters. Without a valid start date no period is running, so the hint is
    // allowed.
    UserDefaults& defaults = UserDefaults::standard();
    const auto start = defaults.date(QStringLiteral("mismatchPeriodStartDate"));
    if (!start || !start->isValid())
        return true;
    const qint64 count = defaults.integer(QStringLiteral("mismatchCountInPeriod"));
    const qint64 elapsedMs = start->msecsTo(Clock::shared().wallNow());
    // 259,200,000 ms are three days. With 20 hints after one day the answer is false; with 19 it
    // is true, and with 20 after four days it is true again, because the period is over.
    return !(elapsedMs <= 259'200'000 && count >= 20);
}

bool RecordDetailView::mismatchStillRelevant() const
{
    if (!m_record)
        return false;
    const auto detected = m_record->mismatchDetectedLanguage();
    // Once the user's primary language equals the detected one, the hint has nothing left to say.
    // Without a detected language it stays relevant.
    return !detected || *detected != UserSettings::shared().primaryLanguage();
}

bool RecordDetailView::showsLanguageMismatchBanner() const
{
    return m_record && m_record->detectedLanguageMismatch() && !m_record->mismatchDismissed()
        && isWithinMismatchPeriodLimit() && mismatchStillRelevant();
}

void RecordDetailView::dismissLanguageMismatch()
{
    if (!m_record)
        return;
    // Stored on the record, so the hint stays away when the page is opened again.
    m_record->setMismatchDismissed(true);
    saveContext();
    scheduleRefresh();
}

void RecordDetailView::saveLanguagePicker(const QString& language)
{
    if (m_sheet) {
        m_sheet->close();
        m_sheet->deleteLater();
        m_sheet = nullptr;
    }
    // Set before the record is tested, as the language belongs to the user and is wanted even if
    // the record has gone.
    UserSettings::shared().setPrimaryLanguage(language);
    if (!m_record)
        return;
    m_record->setMismatchDismissed(true);
    saveContext();
    scheduleRefresh();
}

// ---- tags ----

QStringList RecordDetailView::visibleTagNames() const
{
    QStringList names;
    if (!m_record)
        return names;
    // Keeps the record's order. Hidden names are left out of the display only; they stay on the
    // record.
    for (const QString& name : m_record->tagNames()) {
        if (!isHiddenName(name))
            names.append(name);
    }
    return names;
}

bool RecordDetailView::showsSourceAppChip() const
{
    if (!m_record)
        return false;
    const auto app = m_record->sourceApp();
    if (!app || isHiddenName(*app))
        return false;
    // The app may also be present as a tag, in other letter case; showing both would repeat the
    // name.
    for (const QString& tag : m_record->tagNames()) {
        if (tag.compare(*app, Qt::CaseInsensitive) == 0)
            return false;
    }
    return true;
}

// Lists the catalogue tags that are not on the record yet and contain the search text. An empty
// search offers all of those.
QList<std::shared_ptr<TagItem>> RecordDetailView::tagsToPickFromCatalog() const
{
    QList<std::shared_ptr<TagItem>> out;
    if (!m_record)
        return out;
    // Cleaned in the same way as in canCreateNewTagFromSearch, so the list and the offer to create
    // a tag judge the same text.
    const QString q = TagName::cleaned(m_tagSearchText).toLower();
    const QStringList onRecord = m_record->tagNames();
    for (const auto& tag : TagManager::shared().allTags()) {
        if (TagName::contains(onRecord, tag->name()))
            continue;
        if (q.isEmpty() || tag->name().toLower().contains(q))
            out.append(tag);
    }
    return out;
}

bool RecordDetailView::canCreateNewTagFromSearch() const
{
    // One tag per name: a name the record or the catalogue already holds, in
    // any letter case or with "#", is not offered again.
    const QString t = TagName::cleaned(m_tagSearchText);
    if (t.isEmpty() || !m_record || TagName::contains(m_record->tagNames(), t))
        return false;
    return !TagManager::shared().findTag(t);
}

void RecordDetailView::setTagSearchText(const QString& text)
{
    if (text == m_tagSearchText)
        return;
    m_tagSearchText = text;
    scheduleRefresh();
}

void RecordDetailView::pickTag(const QString& name)
{
    if (!m_record)
        return;
    TagManager::shared().assignTag(name, *m_record);
    saveContext();
    // Loaded again after the save, so the catalogue is read with the new assignment in place.
    TagManager::shared().loadTags();
    m_tagSearchText.clear();
    scheduleRefresh();
}

void RecordDetailView::createTagFromSearchField()
{
    const QString t = m_tagSearchText.trimmed();
    if (t.isEmpty() || !m_record)
        return;
    // The tag has to exist in the catalogue before it is assigned to the record.
    TagManager::shared().createTag(t, false);
    TagManager::shared().assignTag(t, *m_record);
    saveContext();
    TagManager::shared().loadTags();
    m_tagSearchText.clear();
    // The picker may have been closed already, so the pointer is tested. pickTag leaves it open,
    // which lets the user choose several tags in a row.
    if (m_tagPicker)
        m_tagPicker->close();
    scheduleRefresh();
}

void RecordDetailView::removeTag(const QString& name)
{
    if (!m_record)
        return;
    TagManager::shared().removeTag(name, *m_record);
    scheduleRefresh();
}

// ---- audio ----

std::optional<QString> RecordDetailView::playbackId() const
{
    // The audio that is really on disk: a pending id whose file is gone must
    // not hide the retained audio.
    return m_record ? m_record->effectiveAudioId() : std::nullopt;
}

bool RecordDetailView::isPlayingThis() const
{
    // Goes by the audio found on disk, the same id that togglePlayback hands to the player, so the
    // button and the player can't disagree.
    const auto id = playbackId();
    auto& player = PendingAudioPlayer::shared();
    return id && player.isPlaying() && player.currentRecordingId() == id;
}

void RecordDetailView::togglePlayback()
{
    if (const auto id = playbackId())
        PendingAudioPlayer::shared().togglePlayback(*id);
}

// Gives nullopt when the record, its audio or a readable size is missing, so the caller can leave
// the size out and not show zero.
std::optional<QString> RecordDetailView::audioFileSize() const
{
    if (!m_record)
        return std::nullopt;
    const auto id = m_record->effectiveAudioId();
    if (!id)
        return std::nullopt;
    const auto size = RecordDetailExports::audioBytesOnDisk(*id);
    if (!size)
        return std::nullopt;
    return StorageSizeText::format(*size);
}

// Asks for the destination first, then waits for the writer and hands over to startAudioExport.
// The path and id are fixed here, so later changes to the record don't redirect a running export.
void RecordDetailView::exportAudio()
{
    if (!m_record || !m_saveFileChooser)
        return;
    const auto id = m_record->effectiveAudioId();
    if (!id)
        return;
    const auto path = m_saveFileChooser(audioFileName(m_record->createdAt()), QStringLiteral("WAV audio (*.wav)"));
    if (!path)
        return;
    // A recording that has just ended may still be flushed by its writer: the
    // export reads its files once they are whole. The mix and the file are
    // then built off the main thread, block by block.
    QPointer<RecordDetailView> self(this);
    const QString audioId = *id;
    const QString destination = *path;
    std::optional<QString> systemAudioId;
    // The metadata may name a second recording with the system's sound; then both must be closed
    // before reading. Without metadata only the main one is waited for.
    if (const auto metadata = AudioFileWriter::readMetadata(audioId))
        systemAudioId = metadata->systemAudioId;
    TaskHandle::start([self, audioId, destination, systemAudioId](CancellationToken) -> QCoro::Task<void> {
        QCoro::Task<void> closed = AudioFileWriter::waitUntilPairClosed(audioId, systemAudioId);
        co_await closed;
        // If the page closes during the wait, the export isn't started.
        if (self)
            self->startAudioExport(audioId, destination);
    });
}

void RecordDetailView::startAudioExport(const QString& audioId, const QString& destination)
{
    QPointer<RecordDetailView> self(this);
    QThreadPool::globalInstance()->start([self, audioId, destination] {
        // Runs on a pool thread and uses only the copied strings; the page is not touched here.
        const auto failure = RecordDetailExports::exportWav(audioId, destination);
        // Addressed to the application and not to the page, because the page can be destroyed on
        // the main thread while this thread is posting. The pointer is tested after the return to
        // the main thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, destination, failure] {
                // The export has ended by now either way; a closed page only means that nobody is
                // told.
                if (!self)
                    return;
                const std::optional<QString> error
                    = failure ? std::optional<QString>(RecordDetailExports::errorText(*failure)) : std::nullopt;
                self->m_actionError = error;
                self->scheduleRefresh();
                emit self->exportFinished(destination, error.value_or(QString()));
            },
            Qt::QueuedConnection);
    });
}

// ---- texts ----

QString RecordDetailView::formatDuration(qint64 ms)
{
    // Fractions of a second are cut off, not rounded: 59,999 ms give "59s", 60,000 give "1m 0s"
    // and 125,500 give "2m 5s".
    const qint64 seconds = ms / 1000;
    if (ms > 59'999)
        return QStringLiteral("%1m %2s").arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1s").arg(seconds);
}

QString RecordDetailView::formatTimeInterval(double seconds)
{
    // Infinite and undefined lengths become 0, because converting them to an integer has no
    // defined result. 65.9 gives "1:05", and an hour gives "60:00", as there is no hours part.
    const qint64 total = std::isfinite(seconds) ? qint64(std::trunc(seconds)) : 0;
    return QStringLiteral("%1:%2").arg(total / 60).arg(total % 60, 2, 10, QLatin1Char('0'));
}

// Each limit belongs to the louder step: 0.33 already gives the second wave and 0.66 the third.
// Only exactly 0 shows the muted icon.
QString RecordDetailView::volumeIcon(float volume)
{
    if (volume == 0.0f)
        return QStringLiteral("speaker.slash.fill");
    if (volume < 0.33f)
        return QStringLiteral("speaker.wave.1.fill");
    if (volume < 0.66f)
        return QStringLiteral("speaker.wave.2.fill");
    return QStringLiteral("speaker.wave.3.fill");
}

QString RecordDetailView::fileDate(const QDateTime& date, const QLocale& locale)
{
    QString format = locale.dateFormat(QLocale::ShortFormat);
    // Replacing "yy" inside "yyyy" would double it to eight letters, hence the test. "M/d/yy"
    // becomes "M/d/yyyy", and 7 March 2025 ends up as "3-7-2025".
    if (!format.contains(QLatin1String("yyyy")))
        format.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    QString text = locale.toString(date.toLocalTime().date(), format);
    // A slash would split the name into folders, so it becomes a hyphen; the other forbidden
    // characters are simply removed below.
    text.replace(QLatin1Char('/'), QLatin1Char('-'));
    // Whatever the locale writes, the name stays one plain file name.
    text.remove(QRegularExpression(QStringLiteral("[\\\\:*?\"<>|\\x00-\\x1f]")));
    return text;
}

QString RecordDetailView::transcriptFileName(const QDateTime& createdAt, TranscriptFormat format, const QLocale& locale)
{
    // Indexed by the enum's value, so the order must follow TranscriptFormat, and a new format
    // needs its entry here.
    static const char* extensions[] = {"srt", "vtt", "txt"};
    return QStringLiteral("Murmelo-Meeting-") + fileDate(createdAt, locale) + QLatin1Char('.')
        + QLatin1String(extensions[int(format)]);
}

QString RecordDetailView::audioFileName(const QDateTime& createdAt, const QLocale& locale)
{
    return QStringLiteral("Murmelo-Recording-") + fileDate(createdAt, locale) + QStringLiteral(".wav");
}

// ---- refresh ----

void RecordDetailView::scheduleRefresh()
{
    // Several changes in one turn of the event loop lead to a single rebuild. The queued call also
    // means that a setter never rebuilds the widgets from which it was called.
    if (m_refreshPending)
        return;
    m_refreshPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // A direct refreshNow() in the meantime has done the work.
            if (m_refreshPending)
                refreshNow();
        },
        Qt::QueuedConnection);
}

void RecordDetailView::refreshNow()
{
    // Cleared before the rebuild, so a request made while rebuilding queues another pass and isn't
    // lost. It also makes a call that is already queued do nothing.
    m_refreshPending = false;
    rebuildRegions();
}
