#pragma once

#include "Services/Auth/AuthUser.h"
#include "UI/Settings/HotkeyRecorderView.h"
#include "UI/Settings/MicrophoneChoice.h"
#include "UI/Settings/SettingsBuildingBlocks.h"
#include "UI/Settings/SettingsDestination.h"
#include "UI/Settings/SettingsStoredSettings.h"
#include "UI/Settings/SyncSettingsSection.h"

#include <QDialog>
#include <QPointer>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class AuthService;
class ConsentSheet;
class DangerZoneOperations;
class HotkeyKeyCapsView;
class HotkeyServiceProtocol;

class ModelContext;
class QScrollArea;
class QStackedWidget;
class QPlainTextEdit;
class DSButton;
class DSSwitch;
class DSText;

// What the settings window talks to. standard() wires the running
// application's services; tests replace single members.
struct SettingsEnvironment {
    UserSettings* settings = nullptr;
    QPointer<ModelContext> modelContext;
    std::function<void()> suspendHotkeys;
    std::function<void()> resumeHotkeys;
    // Whether another program holds a key combination (stored key code and
    // flags); asked while the listener is suspended for recording.
    std::function<bool(qint64, qint64)> isHotkeyTakenByAnotherProgram;
    // The running listener, which tells which hotkey another program holds.
    HotkeyServiceProtocol* hotkeys = nullptr;
    MicrophoneChoice::Reader readMicrophones;
    std::function<std::optional<AuthUser>()> currentUser;
    // Starts a sign-in; ends with the sign-in page's address when no web
    // browser opened it, or the desktop's opener gave no answer in time (the
    // user opens it by hand), else with nothing.
    std::function<QCoro::Task<std::optional<QUrl>>()> startLogin;
    // The address of the sign-in page that waits to be opened by hand, as
    // the account service holds it now (nothing once its attempt has ended).
    std::function<std::optional<QUrl>()> signInAddress;
    // Whether the desktop's opener failed for that address (rather than
    // giving no answer in time); absent: it failed.
    std::function<bool()> signInOpenerFailed;
    // Tells through its signals currentUserChanged(), isLoadingChanged(bool)
    // and errorChanged() that the account or its sign-in changed: the
    // account section follows them while the window is open. Asked once, as
    // the window is made.
    std::function<QObject*()> accountEvents;
    // The five above, from the account service auth gives when asked.
    void useAuthService(std::function<AuthService*()> auth);
    std::function<QCoro::Task<bool>(QString)> submitFeedback;
    DangerZoneOperations* dangerZone = nullptr;
    SyncSectionServices sync;
    SettingsStoredSettings::TrackFunction track;
    // Opens a web page from a control of the window (the anchor of the
    // notice shown when it could not be opened).
    std::function<void(const QUrl&, QWidget* anchor)> openUrl;

    // The pages the window pushes. Privacy is built here; the others belong
    // to their own panels and default to a page with only its header.
    using PageFactory = std::function<QWidget*(const SettingsPageContext&)>;
    PageFactory appearancePage;
    PageFactory usagePage;
    PageFactory aboutPage;
    PageFactory voiceCommandsPage;

    static SettingsEnvironment standard(ModelContext* context = nullptr);
};

// The settings window: a window-modal sheet of 620 × 700 over its parent, with
// a page stack whose start page scrolls through the sections (account,
// general, recording, appearance, storage, sync, app, feedback, danger zone).
// Opened at a page, it shows that page at once and the page's header offers
// to close the whole window; opened at `sync` or `feedback`, the start page
// scrolls to that section. The close buttons close it; Escape goes back from a
// page opened from the start page and otherwise closes it. A change of
// interface language rebuilds every text at once.
class SettingsWindow : public QDialog {
    Q_OBJECT
public:
    static constexpr int windowWidth = 620;
    static constexpr int windowHeight = 700;

    explicit SettingsWindow(std::optional<SettingsDestination> destination = std::nullopt,
        SettingsEnvironment environment = SettingsEnvironment::standard(), QWidget* parent = nullptr);
    ~SettingsWindow() override;

    // Presents a window over parent (window-modal) and returns it; it deletes
    // itself when closed.
    static SettingsWindow* present(QWidget* parent, std::optional<SettingsDestination> destination = std::nullopt,
        ModelContext* context = nullptr);

    SettingsStoredSettings& stored() { return *m_stored; }
    std::optional<SettingsDestination> initialDestination() const { return m_initialDestination; }
    const QList<SettingsDestination>& navigationPath() const { return m_path; }
    QWidget* currentPage() const;
    QScrollArea* startPageScrollArea() const { return m_scroll; }
    QWidget* sectionAnchor(SettingsDestination place) const;
    QString defaultPickerLabel() const;
    const QList<AudioDevice>& availableMicrophones() const { return m_microphones; }
    bool isAnonymousUser() const { return m_isAnonymousUser; }
    std::optional<QString> userEmail() const { return m_userEmail; }
    HotkeyPopover* openHotkeyPopover() const { return m_popover; }

    void push(SettingsDestination destination);
    void pop();

    // Row actions (the controls call these; tests too).
    // The enhanced-recognition switch asks for value: the consent sheet
    // opens, and only its confirmation stores value (recording the consent
    // when it turns recognition on).
    void requestEnhancedValue(bool value);
    // "Review terms": the sync consent sheet; agreeing records the consent.
    void requestSyncConsent();
    void openHotkeyPopover(bool hold);
    void submitFeedback(const QString& text);
    void confirmDeleteAllRecordings();
    void confirmDeleteAccount();
    // The microphone list and choice as read when shown; the returned task
    // ends when the read is done (late answers of an older read are dropped).
    QCoro::Task<void> refreshAvailableMicrophones();

signals:
    void microphonesRefreshed();
    void feedbackFinished();

private slots:
    // Reads the account and the sign-in address again and rebuilds the
    // account section when either changed.
    void followAccount();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void rebuild();
    QWidget* buildStartPage();
    QWidget* buildPage(SettingsDestination destination);
    SettingsPageContext pageContext();
    void loadInitialData();
    void readAccount();
    void scheduleScrollToSection();
    void refreshDynamicRows();

    QWidget* accountSection();
    void startSignIn();
    // Builds the account section again in its place on the start page.
    void refreshAccountSection();
    QWidget* generalSection();
    QWidget* hotkeyRow(bool hold);
    QWidget* recordingSection();
    QWidget* appearanceSection();
    QWidget* storageSection();
    QWidget* syncSection();
    QWidget* appSection();
    QWidget* feedbackSection();
    QWidget* dangerZoneSection();
    // The danger zone's line under its cards: a failed deletion, or a purge of
    // the synced items that failed (they stay on the other devices meanwhile).
    void showDangerZoneLine();
    QWidget* withHeader(const QString& title, QWidget* content);
    void refreshStorage();
    void refreshStorageLimit();
    void refreshSyncSection();
    void refreshFeedback();
    void confirmEnhanced();
    // Opens sheet window-modal over the window; it is deleted once dismissed.
    ConsentSheet* presentSheet(ConsentSheet* sheet);
    // Closes the sheet, if it is open, and forgets it.
    void dismissSheet(QPointer<ConsentSheet>& sheet);

    SettingsEnvironment m_env;
    std::unique_ptr<SettingsStoredSettings> m_stored;
    std::optional<SettingsDestination> m_initialDestination;
    QList<SettingsDestination> m_path;
    // Where focus was when each page of the path was opened; it returns there.
    QList<QPointer<QWidget>> m_focusBeforePage;

    QStackedWidget* m_stack = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_syncAnchor = nullptr;
    QWidget* m_feedbackAnchor = nullptr;

    // State shown by the sections.
    bool m_isAnonymousUser = true;
    std::optional<QString> m_userEmail;
    QList<AudioDevice> m_microphones;
    std::optional<QString> m_systemDefaultMicName;
    quint64 m_microphoneGeneration = 0;
    bool m_pendingEnhancedValue = false;
    // The sheets open over the window (each while it is on screen).
    QPointer<ConsentSheet> m_enhancedSheet;
    QPointer<ConsentSheet> m_enhancedInfoSheet;
    QPointer<ConsentSheet> m_syncConsentSheet;
    QString m_feedbackText;
    bool m_isSendingFeedback = false;
    std::optional<QString> m_feedbackStatus;
    bool m_feedbackStatusIsError = false;
    std::optional<QString> m_dangerZoneError;
    bool m_syncPurgeFailed = false;
    // A sign-in started here: under way, and the page no browser opened.
    bool m_isStartingSignIn = false;
    std::optional<QUrl> m_signInAddress;
    QPointer<HotkeyPopover> m_popover;
    bool m_recordingHold = false;
    bool m_recordingToggle = false;
    QList<quint64> m_scrollTimers;

    // Widgets refreshed in place.
    SettingsPicker* m_languagePicker = nullptr;
    SettingsPicker* m_microphonePicker = nullptr;
    SettingsSegmentedPicker* m_meetingPicker = nullptr;
    SettingsPicker* m_limitPicker = nullptr;
    HotkeyKeyCapsView* m_holdCaps = nullptr;
    HotkeyKeyCapsView* m_toggleCaps = nullptr;
    SettingsCard* m_recordingCard = nullptr;
    QWidget* m_bannerRow = nullptr;
    QWidget* m_storageUsage = nullptr;
    QWidget* m_syncContent = nullptr;
    QPlainTextEdit* m_feedbackEditor = nullptr;
    DSText* m_feedbackPlaceholder = nullptr;
    DSText* m_feedbackLine = nullptr;
    QWidget* m_feedbackSpinner = nullptr;
    DSButton* m_feedbackButton = nullptr;
    DSButton* m_deleteAccountButton = nullptr;
    DSText* m_dangerZoneLine = nullptr;
    QWidget* m_accountHost = nullptr;
};
