/*
 * Shows and edits the signed-in user's voice commands, the free prompt and a test area. State
 * lives in members: user actions and service answers change them, and refresh() carries them into
 * the widgets that build() created. Requests run as coroutines that remember the account
 * generation they started under and drop their answer if the page is gone or the account has
 * changed. The sheet and the delete alert follow state too, through presentSheet() and
 * presentAlert(). Loading starts when the page is shown and is cancelled when it is hidden, while
 * saves, flips and deletions run on.
 */
#include "UI/VoiceCommands/VoiceCommandsView.h"

#include "Async/Clock.h"
#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Core/ServerEnvironment.h"
#include "Core/UserDefaults.h"
#include "Localization/CountedText.h"
#include "Localization/LocalizationManager.h"
#include "Services/Commands/CommandsService.h"
#include "Services/Settings/UserSettings.h"
#include "UI/DesignSystem/Components/BrandButton.h"
#include "UI/DesignSystem/Components/DSListRow.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSFocusKeeper.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Panels/DesktopOpening.h"
#include "UI/RecordDetail/RecordDetailWidgets.h"
#include "UI/RecordDetail/RecordingLiveBadge.h"
#include "UI/VoiceCommands/VoiceCommandsWidgets.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QUrl>
#include <QVBoxLayout>

using namespace std::chrono_literals;

namespace {

// The plain key. The listener in the constructor also accepts it behind an underscore, as in
// "abc_smartModeEnabled".
const QString kSmartModeKey = QStringLiteral("smartModeEnabled");
// Sent to the service as the free prompt's name on both create and update, and not translated, so
// the name does not depend on the locale.
const QString kFreePromptName = QStringLiteral("Free Prompt");
const QString kDefaultModel = QStringLiteral("default");

QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// The text the user sees for a failed request.
QString describe(const std::exception& error)
{
    // The service's own error type carries a description for the user; other exceptions fall back
    // to what(), read as UTF-8.
    if (const auto* commands = dynamic_cast<const CommandsServiceError*>(&error))
        return commands->errorDescription();
    return QString::fromUtf8(error.what());
}

QString failure(const char* key, const std::exception& error)
{
    // Gives the translated lead-in, a colon and the reason, for instance "Could not save: timed
    // out".
    return t(key) + QStringLiteral(": ") + describe(error);
}

DSText* wrapped(const QString& text, const QFont& font, DSColorToken color, qreal lineSpacing, QWidget* parent)
{
    auto* label = new DSText(text, font, std::move(color), parent);
    label->setWrapping(0, lineSpacing, Qt::AlignLeft);
    return label;
}

// With a parent the layout is installed on that widget at once. Without one it belongs to nobody
// yet, and the caller must add it to another layout.
QHBoxLayout* row(int spacing, QWidget* parent = nullptr)
{
    auto* layout = parent ? new QHBoxLayout(parent) : new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QVBoxLayout* column(int spacing, QWidget* parent = nullptr)
{
    auto* layout = parent ? new QVBoxLayout(parent) : new QVBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// A section heading: a brand-coloured symbol and the title.
QWidget* sectionHeader(const QString& symbol, const QString& title, QWidget* parent)
{
    auto* header = new QWidget(parent);
    auto* line = row(8, header);
    line->addWidget(new DSSymbol(symbol, 14, DSColor::Brand::base, QSize(18, 18), header));
    line->addWidget(new DSText(title, DSFont::sectionTitle(), DSColor::textPrimary, header));
    line->addStretch(1);
    return header;
}

// A section's card: surface fill, radius 14, hairline border, inset 16.
ShapeFrame* sectionCard(QWidget* parent, QVBoxLayout** content)
{
    auto* card = new ShapeFrame(DSColor::surface, 14, fadedToken(DSColor::border, 0.3), 1, parent);
    // Callers get this layout through content and reach the card itself with parentWidget(), which
    // they need as the parent of the widgets they put inside.
    auto* layout = column(16, card);
    layout->setContentsMargins(16, 16, 16, 16);
    *content = layout;
    return card;
}

// Takes 33 pixels of height: the line of 1 and a margin of 16 above and below. The columns around
// it can therefore use a spacing of 0.
QWidget* separator(QWidget* parent)
{
    auto* holder = new QWidget(parent);
    auto* layout = column(0, holder);
    layout->setContentsMargins(0, 16, 0, 16);
    auto* line = new ShapeFrame(DSColor::divider, 0, {}, 0, holder);
    line->setFixedHeight(1);
    layout->addWidget(line);
    return holder;
}

// One fixed example of the free prompt: the spoken sentence and its effect.
QWidget* freePromptExample(
    const QString& dictation, const QString& trigger, const QString& instruction, QWidget* parent)
{
    auto* example = new QWidget(parent);
    auto* lines = column(4, example);
    auto* spoken = row(0);
    // The sentence is cut into pieces so that the trigger can have its own font and colour. The
    // row's spacing is 0, which is why the blanks between the words are pieces of their own.
    const auto piece = [&](const QString& text, const QFont& font, DSColorToken color) {
        spoken->addWidget(new DSText(text, font, std::move(color), example));
    };
    piece(QStringLiteral("\""), DSFont::bodySmall(), DSColor::textTertiary);
    piece(dictation, DSFont::bodySmall(), DSColor::textSecondary);
    piece(QStringLiteral(" "), DSFont::bodySmall(), DSColor::textSecondary);
    piece(trigger, DSFont::labelMedium(), DSColor::Brand::base);
    piece(QStringLiteral(" "), DSFont::bodySmall(), DSColor::textSecondary);
    piece(instruction, DSFont::bodySmall(), DSColor::textSecondary);
    piece(QStringLiteral("\""), DSFont::bodySmall(), DSColor::textTertiary);
    spoken->addStretch(1);
    lines->addLayout(spoken);
    auto* effect = row(4);
    effect->setContentsMargins(8, 0, 0, 0);
    effect->addWidget(
        new DSSymbol(QStringLiteral("arrow.turn.down.right"), 10, DSColor::textTertiary, QSize(12, 12), example));
    QFont italic = DSFont::caption();
    italic.setItalic(true);
    // The effect line repeats the instruction word for word after the translated lead-in.
    effect->addWidget(new DSText(
        t("voiceCommands.aiWill") + QStringLiteral(" ") + instruction, italic, DSColor::textTertiary, example));
    effect->addStretch(1);
    lines->addLayout(effect);
    return example;
}

} // namespace

// Pointers into the current widget tree, for refresh() and the signal handlers. They own nothing:
// the tree hangs on content, and build() resets the whole struct before it fills it for a new
// tree.
struct VoiceCommandsView::Widgets {
    // The root of the tree. refresh() takes a null here as the sign that nothing is built yet.
    QWidget* content = nullptr;
    RoundSymbolButton* headerButton = nullptr;
    DSSymbol* modeSymbol = nullptr;
    DSSwitch* modeSwitch = nullptr;
    ShapeFrame* modeCard = nullptr;
    QWidget* loadingView = nullptr;
    QWidget* sections = nullptr;
    QWidget* errorBanner = nullptr;
    SelectableText* errorText = nullptr;
    QLineEdit* freePromptField = nullptr;
    BrandButton* freePromptSave = nullptr;
    QAbstractButton* freePromptDelete = nullptr;
    QWidget* freePromptNotice = nullptr;
    QWidget* emptyState = nullptr;
    QWidget* cards = nullptr;
    // Emptied and refilled by rebuildCards(), while the cards widget around it stays.
    QVBoxLayout* cardsLayout = nullptr;
    QPlainTextEdit* testTextEdit = nullptr;
    QPlainTextEdit* testPromptEdit = nullptr;
    BrandButton* runButton = nullptr;
    SpinnerMark* runSpinner = nullptr;
    QWidget* testErrorRow = nullptr;
    SelectableText* testErrorText = nullptr;
    QWidget* resultBlock = nullptr;
    DSText* resultCaption = nullptr;
    SelectableText* resultText = nullptr;
};

VoiceCommandsView::VoiceCommandsView(QWidget* parent)
    : QWidget(parent)
    , w(new Widgets)
{
    setObjectName(QStringLiteral("voiceCommandsPage"));
    applyCanvasBackground(this);
    auto* outer = column(0, this);
    auto* scroll = new QScrollArea(this);
    // build() finds the scroll area by this name, so the two strings must match.
    scroll->setObjectName(QStringLiteral("voiceCommandsScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    DSPaint::slimScrollIndicator(scroll->verticalScrollBar());
    outer->addWidget(scroll);
    // The scroll area must exist by now. It is made once; later calls of build() replace only the
    // content inside it.
    build();

    // The setting can change outside this page, so the card follows the store and not just its own
    // switch. Both the plain key and a prefixed copy count, since either may decide what
    // smartModeEnabled() returns.
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key == kSmartModeKey || key.endsWith(QLatin1Char('_') + kSmartModeKey))
            refresh();
    });
    connect(&LocalizationManager::shared(), &LocalizationManager::localeChanged, this, [this] {
        // build() makes a new, empty card list. If the record of the last build stayed,
        // rebuildCards() would find the presets unchanged and leave that list empty.
        m_cardsBuiltFor.reset();
        build();
    });
    m_accountObserver = NotificationCenter::shared().observe(
        NotificationNames::authUserDidChange, this, [this](const Notification&) { accountChanged(); });
}

VoiceCommandsView::~VoiceCommandsView()
{
    // Everything that can call back into the page is ended first, while its members are still
    // alive.
    NotificationCenter::shared().removeObserver(m_accountObserver);
    m_load.cancel();
    // Either pointer may be null here, and deleting null does nothing.
    delete m_sheet.data();
    delete m_alert.data();
    // The content's signals reach back into the page: let it go first.
    delete w->content;
    delete w;
    // refresh() tests this pointer, so a late call during the rest of the teardown returns at
    // once.
    w = nullptr;
}

void VoiceCommandsView::setPageContext(
    bool directOpen, std::function<void()> dismissWindow, std::function<void()> dismiss)
{
    m_directOpen = directOpen;
    m_dismissWindow = std::move(dismissWindow);
    m_dismiss = std::move(dismiss);
    // The header button's symbol, tooltip and visibility depend on these three values.
    refresh();
}

// --- state ---

bool VoiceCommandsView::smartModeEnabled() const
{
    // The reader the settings row and the recording start use: the signed-in
    // user's copy first, in the standard store.
    return UserSettings(UserDefaults::standard()).smartModeEnabled();
}

// The presets listed as cards, in the order of m_presets. The free-form one is left out because it
// has its own section.
QList<CommandPreset> VoiceCommandsView::regularPresets() const
{
    QList<CommandPreset> listed;
    for (const CommandPreset& preset : m_presets) {
        if (!preset.isSystem && !preset.isFreeForm())
            listed.append(preset);
    }
    return listed;
}

// Returns a copy of the first match, or nothing. Being a copy, it stays valid across a wait even
// when m_presets is replaced meanwhile.
std::optional<CommandPreset> VoiceCommandsView::freeFormPreset() const
{
    for (const CommandPreset& preset : m_presets) {
        if (!preset.isSystem && preset.isFreeForm())
            return preset;
    }
    return std::nullopt;
}

void VoiceCommandsView::setSmartModeEnabled(bool enabled)
{
    // Written to the plain key as well as through UserSettings, which is also what
    // smartModeEnabled() reads from.
    UserDefaults::standard().setValue(kSmartModeKey, enabled);
    UserSettings(UserDefaults::standard()).setSmartModeEnabled(enabled);
    refresh();
}

// The one way to open, switch or close the sheet: the mode is stored first and presentSheet() then
// brings the window in line with it. An empty mode closes the sheet.
void VoiceCommandsView::setEditorMode(std::optional<PresetEditorMode> mode)
{
    m_editorMode = std::move(mode);
    presentSheet();
}

void VoiceCommandsView::requestDelete(const CommandPreset& preset)
{
    // Stored before the alert is made, because the alert's text reads the name from here and its
    // handler takes the preset to delete from here.
    m_presetToDelete = preset;
    m_showingDeleteAlert = true;
    presentAlert();
}

void VoiceCommandsView::setFreePromptTrigger(const QString& text)
{
    // This ends the loop between field and state. When a load sets the trigger, refresh() writes
    // it into the field, the field's textChanged calls back with the same text, and the call stops
    // here.
    if (text == m_freePromptTrigger)
        return;
    m_freePromptTrigger = text;
    // Any change of the trigger ends the saved state.
    m_freePromptSaved = false;
    refresh();
}

void VoiceCommandsView::setTestText(const QString& text)
{
    m_testText = text;
    // refresh() does not write this text back into its editor, so the cursor stays where the user
    // is typing. It is needed for the run button, which depends on the text.
    refresh();
}

void VoiceCommandsView::setTestPrompt(const QString& text)
{
    m_testPrompt = text;
    refresh();
}

void VoiceCommandsView::clearError()
{
    m_error.reset();
    refresh();
}

QString VoiceCommandsView::deleteConfirmationText() const
{
    // Puts the name in quotes before the question mark; without a stored preset the quotes stay
    // empty.
    return t("voiceCommands.deleteConfirm") + QStringLiteral(" \"")
        + (m_presetToDelete ? m_presetToDelete->name : QString()) + QStringLiteral("\"?");
}

QString VoiceCommandsView::webPageURL() const
{
    return ServerEnvironment::webBaseURL() + QStringLiteral("/docs/voice-commands");
}

// --- operations ---

void VoiceCommandsView::detach(std::function<QCoro::Task<void>()> start)
{
    // The callables given to detach() are plain lambdas that return a task and are not coroutines
    // themselves, so their captures are needed only until the call returns. The token is not
    // passed on: these operations do not stop when the page is hidden.
    TaskHandle::start([start = std::move(start)](CancellationToken) { return start(); });
}

QCoro::Task<void> VoiceCommandsView::loadData(CancellationToken token)
{
    // The page may be destroyed during the wait. After it, this pointer has to be tested before
    // any member is touched, the account number included.
    QPointer<VoiceCommandsView> self(this);
    // accountChanged() raises the number. An answer whose number no longer matches belongs to the
    // previous account and is dropped.
    const quint64 account = m_accountGeneration;
    m_loading = true;
    m_error.reset();
    refresh();
    std::optional<QList<CommandPreset>> received;
    QString failureText;
    try {
        received = co_await CommandsService::shared().fetchPresets();
    } catch (const std::exception& error) {
        failureText = describe(error);
    }
    // Leaving the page cancels the load: nothing of it is applied then.
    if (!self || token.isCancelled() || account != self->m_accountGeneration)
        co_return;
    // A load that was dropped above leaves m_loading set. Either a newer load is already running
    // and will clear it, or the next visit starts one.
    if (received) {
        QList<CommandPreset> own;
        for (const CommandPreset& preset : *received) {
            if (!preset.isSystem)
                own.append(preset);
        }
        // Must come before freeFormPreset(), which searches m_presets. The trigger is overwritten
        // only when the service holds a free prompt; otherwise the text in the field stays.
        m_presets = own;
        if (const auto free = freeFormPreset())
            setFreePromptTrigger(free->triggerPhrase);
    } else {
        // The presets from an earlier load are kept, so a failed reload shows the error above the
        // old list.
        m_error = failureText;
    }
    m_loading = false;
    refresh();
}

QCoro::Task<void> VoiceCommandsView::savePreset(PresetEditorMode mode, PresetEditorData data)
{
    // No sheet serial is given, so a successful save clears the editor mode whichever sheet is
    // open.
    return applySave(std::move(mode), std::move(data), std::nullopt);
}

// Static, because the sheet's callback holds only a guarded pointer to the page. A page that is
// already gone ends the save here, before any request is sent.
QCoro::Task<void> VoiceCommandsView::saveFromSheet(
    QPointer<VoiceCommandsView> page, quint64 sheetSerial, PresetEditorMode mode, PresetEditorData data)
{
    if (!page)
        co_return;
    // Nothing of the page is used after this wait, so it may disappear in the meantime.
    co_await page->applySave(std::move(mode), std::move(data), sheetSerial);
}

QCoro::Task<void> VoiceCommandsView::applySave(
    PresetEditorMode mode, PresetEditorData data, std::optional<quint64> sheetSerial)
{
    QPointer<VoiceCommandsView> self(this);
    const quint64 account = m_accountGeneration;
    std::optional<CommandPreset> saved;
    QString failureText;
    try {
        // A preset in the mode means an update, for which only the id is taken from it; the other
        // values come from the sheet. Without a preset a new one is created.
        if (mode.preset)
            saved = co_await CommandsService::shared().updatePreset(
                mode.preset->id, data.name, data.triggerPhrase, data.prompt, data.modelPreference);
        else
            saved = co_await CommandsService::shared().createPreset(
                data.name, data.triggerPhrase, data.prompt, data.modelPreference);
    } catch (const std::exception& error) {
        failureText = failure("voiceCommands.failedToSave", error);
    }
    // The order matters: the null test has to shield the access to the member behind it.
    if (!self || account != self->m_accountGeneration)
        co_return;
    // The editor mode is left alone, so the sheet stays open with what was typed, and the reason
    // appears in the page's banner.
    if (!saved) {
        m_error = failureText;
        refresh();
        co_return;
    }
    if (mode.preset) {
        for (CommandPreset& held : m_presets) {
            if (held.id == mode.preset->id) {
                // The service's answer replaces the entry, not the typed data, and it keeps its
                // place in the list. If the preset was removed during the wait, no entry matches
                // and nothing is added.
                held = *saved;
                break;
            }
        }
    } else {
        m_presets.append(*saved);
    }
    // Close the sheet that saved. When the user already cancelled it and
    // opened another one, that newer sheet (and its typing) stays.
    if (!sheetSerial || *sheetSerial == m_sheetSerial)
        m_editorMode.reset();
    // Say sheet 1 was cancelled while saving and sheet 2 is open: serial 1 differs from 2, the
    // mode stays, and presentSheet() finds the wanted sheet already shown. If sheet 1 is still the
    // latest, the mode is now empty and the sheet closes.
    presentSheet();
    refresh();
}

QCoro::Task<void> VoiceCommandsView::togglePreset(CommandPreset preset)
{
    QPointer<VoiceCommandsView> self(this);
    const quint64 account = m_accountGeneration;
    // Numbers the flips of each preset separately. A preset without an entry starts from 0, so its
    // first flip is number 1.
    const quint64 flip = ++m_toggleSent[preset.id];
    std::optional<CommandPreset> answer;
    QString failureText;
    try {
        answer = co_await CommandsService::shared().togglePreset(preset.id);
    } catch (const std::exception& error) {
        failureText = failure("voiceCommands.failedToToggle", error);
    }
    if (!self || account != self->m_accountGeneration)
        co_return;
    // A failed flip leaves m_toggleApplied as it was, so the answer to another flip still on its
    // way can be applied.
    if (!answer) {
        m_error = failureText;
        refresh();
        co_return;
    }
    // Two flips can be answered out of order: an answer older than one
    // already applied would show a state the service no longer holds.
    if (flip < m_toggleApplied.value(preset.id))
        co_return;
    // With flips 1 and 2 under way and answer 2 arriving first, 2 is recorded here; answer 1 then
    // fails the test above, since 1 is less than 2, and is dropped.
    m_toggleApplied[preset.id] = flip;
    for (CommandPreset& held : m_presets) {
        if (held.id == preset.id) {
            // The state comes from the answer and is not worked out by inverting the old value, so
            // the card shows what the service reports.
            held = *answer;
            break;
        }
    }
    refresh();
}

QCoro::Task<void> VoiceCommandsView::deletePreset(CommandPreset preset)
{
    QPointer<VoiceCommandsView> self(this);
    const quint64 account = m_accountGeneration;
    bool deleted = false;
    QString failureText;
    try {
        co_await CommandsService::shared().deletePreset(preset.id);
        // Reached only when the wait did not throw. The entry leaves the list after the service
        // has confirmed, so a failed deletion needs no undoing.
        deleted = true;
    } catch (const std::exception& error) {
        failureText = failure("voiceCommands.failedToDelete", error);
    }
    if (!self || account != self->m_accountGeneration)
        co_return;
    if (deleted)
        m_presets.removeIf([&](const CommandPreset& held) { return held.id == preset.id; });
    else
        m_error = failureText;
    refresh();
}

QCoro::Task<void> VoiceCommandsView::saveFreePrompt()
{
    QPointer<VoiceCommandsView> self(this);
    const quint64 account = m_accountGeneration;
    // The trimmed text is what gets sent, while the field keeps what was typed. A trigger of
    // blanks returns before the saving flag is set, so the button cannot stay on its loading
    // label.
    const QString trigger = m_freePromptTrigger.trimmed();
    if (trigger.isEmpty())
        co_return;
    m_freePromptSaving = true;
    m_freePromptSaved = false;
    refresh();
    // Looked up once, before the wait: the same copy decides between update and create and later
    // tells which entry the answer replaces.
    const std::optional<CommandPreset> existing = freeFormPreset();
    std::optional<CommandPreset> saved;
    QString failureText;
    // Both requests send an empty prompt. An update passes on the model preference the preset
    // already has, and a new one gets the default.
    try {
        if (existing)
            saved = co_await CommandsService::shared().updatePreset(
                existing->id, kFreePromptName, trigger, QString(), existing->modelPreference);
        else
            saved = co_await CommandsService::shared().createPreset(kFreePromptName, trigger, QString(), kDefaultModel);
    } catch (const std::exception& error) {
        failureText = failure("voiceCommands.failedToSaveFreePrompt", error);
    }
    if (!self || account != self->m_accountGeneration)
        co_return;
    if (saved) {
        if (existing) {
            for (CommandPreset& held : m_presets) {
                if (held.id == existing->id) {
                    held = *saved;
                    break;
                }
            }
        } else {
            m_presets.append(*saved);
        }
        // Turns the button's label to success until the timer below runs out or the trigger is
        // changed, whichever comes first.
        m_freePromptSaved = true;
        // After these two seconds refresh() puts the normal label back.
        Clock::shared().schedule(2000ms, this, [this] {
            m_freePromptSaved = false;
            refresh();
        });
    } else {
        m_error = failureText;
    }
    // Reached after success and failure alike. The early return for a changed account skips it,
    // but accountChanged() has cleared the flag by then.
    m_freePromptSaving = false;
    refresh();
}

QCoro::Task<void> VoiceCommandsView::deleteFreePrompt()
{
    QPointer<VoiceCommandsView> self(this);
    const quint64 account = m_accountGeneration;
    // Without a free prompt there is nothing to ask of the service, and the call ends silently.
    const std::optional<CommandPreset> existing = freeFormPreset();
    if (!existing)
        co_return;
    bool deleted = false;
    QString failureText;
    try {
        co_await CommandsService::shared().deletePreset(existing->id);
        deleted = true;
    } catch (const std::exception& error) {
        failureText = failure("voiceCommands.failedToDeleteFreePrompt", error);
    }
    if (!self || account != self->m_accountGeneration)
        co_return;
    if (deleted) {
        m_presets.removeIf([&](const CommandPreset& held) { return held.id == existing->id; });
        // Empties the field as well, through refresh(), so the old trigger does not look as if it
        // were still in force.
        setFreePromptTrigger(QString());
    } else {
        m_error = failureText;
    }
    // Not covered by the call above: setFreePromptTrigger() returns early when the trigger was
    // already empty, and the delete button would then stay visible.
    refresh();
}

QCoro::Task<void> VoiceCommandsView::runTest()
{
    QPointer<VoiceCommandsView> self(this);
    const quint64 account = m_accountGeneration;
    m_testing = true;
    // The previous result and error go at once, so neither is shown beside a test that is still
    // running.
    m_testResult.reset();
    m_testError.reset();
    refresh();
    // The texts are taken as they are when the run starts; later typing changes the members but
    // not this request.
    const QString text = m_testText;
    const QString prompt = m_testPrompt;
    std::optional<CommandTestResult> result;
    QString failureText;
    try {
        result = co_await CommandsService::shared().testCommand(text, prompt, kDefaultModel);
    } catch (const std::exception& error) {
        failureText = describe(error);
    }
    if (!self || account != self->m_accountGeneration)
        co_return;
    // A failure goes to the test area's own error row and not to the banner at the top of the
    // sections.
    if (result)
        m_testResult = result;
    else
        m_testError = failureText;
    // Cleared after either outcome, which hides the spinner and lets the button be used again.
    m_testing = false;
    refresh();
}

// --- presentation ---

void VoiceCommandsView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A window coming back from the task bar is not a new visit.
    if (event->spontaneous())
        return;
    // Each real visit loads afresh; the sections are hidden behind the loading view meanwhile.
    startLoad();
}

void VoiceCommandsView::startLoad()
{
    // Ends a load that is still running, so that two of them do not both apply their answers.
    m_load.cancel();
    QPointer<VoiceCommandsView> self(this);
    m_load = TaskHandle::start([self](CancellationToken token) -> QCoro::Task<void> {
        // Both branches must give a task, so a page that is gone is answered with an empty
        // coroutine that finishes at once.
        return self ? self->loadData(token) : []() -> QCoro::Task<void> { co_return; }();
    });
}

void VoiceCommandsView::accountChanged()
{
    // Raised first: from here on, the answers to requests sent for the previous account are
    // dropped by their own checks.
    ++m_accountGeneration;
    m_load.cancel();
    m_presets.clear();
    m_toggleSent.clear();
    m_toggleApplied.clear();
    m_error.reset();
    // Hides the sections until the new account's presets arrive, so the emptied list does not
    // appear as "no commands".
    m_loading = true;
    // Must be reset before the alert is rejected. Rejecting runs the alert's handler, which
    // deletes only when a preset is still stored here.
    m_presetToDelete.reset();
    if (m_alert)
        m_alert->reject();
    m_showingDeleteAlert = false;
    // Closes an open editor together with its typing, since it belongs to the previous account.
    m_editorMode.reset();
    presentSheet();
    m_freePromptTrigger.clear();
    // The busy flags are cleared by hand, because the operations that set them now return before
    // they reach their own clearing lines.
    m_freePromptSaving = false;
    m_freePromptSaved = false;
    m_testResult.reset();
    m_testError.reset();
    m_testing = false;
    refresh();
    // A hidden page needs no load now; showEvent() starts one when the page is next shown.
    if (isVisible())
        startLoad();
}

void VoiceCommandsView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // The counterpart of showEvent(): minimising the window is a spontaneous event and lets the
    // load go on. Only m_load is cancelled, not a save or a deletion under way.
    if (!event->spontaneous())
        m_load.cancel();
}

void VoiceCommandsView::presentSheet()
{
    // The wanted and the shown sheet are compared by id, with "new" standing for a sheet that
    // creates a preset. When they agree the function does nothing, so calling it after any change
    // is harmless to an open sheet.
    const std::optional<QString> wanted = m_editorMode ? std::optional<QString>(m_editorMode->id()) : std::nullopt;
    const std::optional<QString> shown = m_sheet
        ? std::optional<QString>(m_sheet->preset() ? m_sheet->preset()->id : QStringLiteral("new"))
        : std::nullopt;
    if (wanted == shown)
        return;
    if (m_sheet) {
        PresetEditorSheet* old = m_sheet;
        // Cleared before the old sheet is hidden, so the page already counts it as gone if hiding
        // leads back here.
        m_sheet = nullptr;
        // With this flag the sheet's reject() and closeEvent() go on to QDialog and do not ask the
        // page to close it again.
        old->m_closingByPage = true;
        old->hide();
        // Not deleted directly: on Cancel this code runs inside the sheet's own reject(), which
        // still has to return.
        old->deleteLater();
    }
    if (!m_editorMode)
        return;
    // Identifies this very sheet. Ids would not do, because two sheets opened one after the other
    // can both be "new".
    const quint64 serial = ++m_sheetSerial;
    // The save callback needs its own copy, since m_editorMode may be empty or describe another
    // preset by the time the user saves.
    const PresetEditorMode mode = *m_editorMode;
    QPointer<VoiceCommandsView> self(this);
    auto* sheet = new PresetEditorSheet(
        mode.preset,
        [self, serial, mode](PresetEditorData data) { return saveFromSheet(self, serial, mode, std::move(data)); },
        [self] {
            if (self)
                self->setEditorMode(std::nullopt);
        },
        this);
    m_sheet = sheet;
    // Returns at once and does not wait for the sheet to finish, unlike exec(); the outcome
    // arrives through the two callbacks.
    sheet->open();
}

void VoiceCommandsView::presentAlert()
{
    // One alert at a time, and only when a deletion has been requested.
    if (!m_showingDeleteAlert || m_alert)
        return;
    auto* alert = new QMessageBox(this);
    alert->setObjectName(QStringLiteral("deleteAlert"));
    alert->setWindowModality(Qt::WindowModal);
    alert->setIcon(QMessageBox::Warning);
    alert->setWindowTitle(t("common.delete"));
    // The name comes from the service: shown as plain text.
    alert->setTextFormat(Qt::PlainText);
    alert->setText(deleteConfirmationText());
    QPushButton* cancel = alert->addButton(t("common.cancel"), QMessageBox::RejectRole);
    QPushButton* destroy = alert->addButton(t("common.delete"), QMessageBox::DestructiveRole);
    // Cancel is the default and the Escape button, so pressing Return or Escape by reflex deletes
    // nothing.
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    destroy->setObjectName(QStringLiteral("deleteConfirm"));
    cancel->setObjectName(QStringLiteral("deleteCancel"));
    m_alert = alert;
    QPointer<VoiceCommandsView> self(this);
    connect(alert, &QMessageBox::finished, this, [this, alert, destroy] {
        // Compared by button, because the dialog's result code does not tell a custom button apart
        // from other ways of closing.
        const bool confirmed = alert->clickedButton() == destroy;
        m_showingDeleteAlert = false;
        m_alert = nullptr;
        // The alert is still emitting its signal here, so its deletion has to wait for the event
        // loop.
        alert->deleteLater();
        if (confirmed && m_presetToDelete) {
            // A copy for the task, which may outlast m_presetToDelete.
            const CommandPreset preset = *m_presetToDelete;
            QPointer<VoiceCommandsView> page(this);
            detach([page, preset]() -> QCoro::Task<void> {
                return page ? page->deletePreset(preset) : []() -> QCoro::Task<void> { co_return; }();
            });
        }
    });
    alert->open();
}

void VoiceCommandsView::build()
{
    auto* scroll = findChild<QScrollArea*>(QStringLiteral("voiceCommandsScroll"));
    // True on a rebuild after a change of language. takeWidget() hands the old content back to us;
    // without it the scroll area would delete it at once when it gets the new one.
    if (w->content) {
        // Hidden, and our child until it goes: it never outlives this view.
        QWidget* old = scroll->takeWidget();
        old->setParent(this);
        old->deleteLater();
    }
    *w = Widgets {};
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("voiceCommandsContent"));
    // From here on the guard in refresh() lets calls through although most pointers are still
    // null. Nothing below may therefore trigger refresh() before the last line of this function.
    w->content = content;
    auto* page = column(28, content);
    page->setContentsMargins(32, 32, 32, 32);

    // Header.
    auto* header = new QWidget(content);
    auto* headerLine = row(12, header);
    w->headerButton = new RoundSymbolButton(
        QStringLiteral("chevron.left"), 13, DSColor::textSecondary, DSColor::surfaceSubtle, 28, header);
    w->headerButton->setObjectName(QStringLiteral("headerButton"));
    // Opened directly, the button closes the window if the host gave a way to do so; in the other
    // cases it falls back to m_dismiss. The visibility rule in refresh() covers the same
    // combinations.
    connect(w->headerButton, &QAbstractButton::clicked, this, [this] {
        if (m_directOpen && m_dismissWindow)
            m_dismissWindow();
        else if (m_dismiss)
            m_dismiss();
    });
    headerLine->addWidget(w->headerButton);
    headerLine->addWidget(
        new DSText(t("voiceCommands.title"), DSFont::inter(22, DSFont::Weight::bold), DSColor::textPrimary, header));
    headerLine->addStretch(1);
    page->addWidget(header);

    // Introduction and link.
    auto* introBox = new QWidget(content);
    auto* intro = column(10, introBox);
    intro->addWidget(wrapped(t("voiceCommands.intro"), DSFont::bodySmall(), DSColor::textSecondary, 4, introBox));
    auto* link = new FlatTextButton(t("common.learnMore"), DSFont::captionStrong(), DSColor::Brand::base,
        QStringLiteral("questionmark.circle"), 11, 5, introBox);
    link->setObjectName(QStringLiteral("learnMoreLink"));
    // The address is put together on the click, so it uses the server settings of that moment.
    connect(
        link, &QAbstractButton::clicked, this, [this, link] { DesktopOpening::openPage(QUrl(webPageURL()), link); });
    intro->addWidget(link);
    page->addWidget(introBox);

    // Command-mode card.
    w->modeCard = new ShapeFrame(
        [this] { return smartModeEnabled() ? DSColor::opacity(DSColor::Brand::base(), 0.06) : DSColor::surface(); }, 14,
        [this] { return DSColor::opacity(smartModeEnabled() ? DSColor::Brand::base() : DSColor::border(), 0.3); }, 1,
        content);
    w->modeCard->setObjectName(QStringLiteral("commandModeCard"));
    auto* modeLine = row(14, w->modeCard);
    modeLine->setContentsMargins(16, 16, 16, 16);
    w->modeSymbol = new DSSymbol(
        QStringLiteral("wand.and.stars"), 18,
        [this] { return smartModeEnabled() ? DSColor::Brand::base() : DSColor::textTertiary(); }, QSize(32, 24),
        w->modeCard);
    modeLine->addWidget(w->modeSymbol);
    auto* modeTexts = column(3);
    modeTexts->addWidget(new DSText(t("settings.commandMode"), DSFont::rowTitle(), DSColor::textPrimary, w->modeCard));
    modeTexts->addWidget(
        wrapped(t("settings.commandModeDesc"), DSFont::caption(), DSColor::textTertiary, 0, w->modeCard));
    modeLine->addLayout(modeTexts, 1);
    // The switch keeps no state for the page: it reads the setting through the first function and
    // writes it through the second.
    w->modeSwitch = new DSSwitch(
        DSBinding {[this] { return smartModeEnabled(); }, [this](bool on) { setSmartModeEnabled(on); }}, w->modeCard);
    w->modeSwitch->setObjectName(QStringLiteral("commandModeSwitch"));
    modeLine->addWidget(w->modeSwitch, 0, Qt::AlignVCenter);
    page->addWidget(w->modeCard);

    // Loading view.
    w->loadingView = new QWidget(content);
    w->loadingView->setObjectName(QStringLiteral("loadingView"));
    w->loadingView->setMinimumHeight(200);
    auto* loadingColumn = column(14, w->loadingView);
    loadingColumn->addStretch(1);
    loadingColumn->addWidget(new SpinnerMark(20, w->loadingView), 0, Qt::AlignHCenter);
    loadingColumn->addWidget(
        new DSText(t("common.loading"), DSFont::body(), DSColor::textSecondary, w->loadingView), 0, Qt::AlignHCenter);
    loadingColumn->addStretch(1);
    page->addWidget(w->loadingView);

    // The sections, shown once loaded.
    w->sections = new QWidget(content);
    // Shares its place with the loading view; refresh() shows one of the two, depending on
    // m_loading.
    w->sections->setObjectName(QStringLiteral("sections"));
    auto* sections = column(0, w->sections);
    page->addWidget(w->sections);

    // Error banner.
    w->errorBanner = new ShapeFrame(
        fadedToken(DSColor::Semantic::error, 0.08), 12, fadedToken(DSColor::Semantic::error, 0.2), 1, w->sections);
    // Lies inside the sections, so it is hidden with them during a load, even when an error is
    // set.
    w->errorBanner->setObjectName(QStringLiteral("errorBanner"));
    auto* bannerLine = row(8, w->errorBanner);
    bannerLine->setContentsMargins(12, 12, 12, 12);
    bannerLine->addWidget(new DSSymbol(QStringLiteral("exclamationmark.triangle.fill"), 13, DSColor::Semantic::error,
                              QSize(16, 16), w->errorBanner),
        0, Qt::AlignVCenter);
    w->errorText
        = new SelectableText(QString(), DSFont::caption(), DSColor::textPrimary, Qt::PlainText, w->errorBanner);
    // The text may come from the service. It is shown as plain text, so markup in it is not
    // interpreted.
    w->errorText->setObjectName(QStringLiteral("errorText"));
    bannerLine->addWidget(w->errorText, 1);
    auto* bannerClose
        = new FlatTextButton(t("common.close"), DSFont::caption(), DSColor::Brand::base, {}, 0, 0, w->errorBanner);
    bannerClose->setObjectName(QStringLiteral("errorClose"));
    connect(bannerClose, &QAbstractButton::clicked, this, [this] { clearError(); });
    bannerLine->addWidget(bannerClose, 0, Qt::AlignVCenter);
    sections->addWidget(w->errorBanner);
    sections->addWidget(separator(w->sections));

    // Free prompt.
    auto* freeSection = new QWidget(w->sections);
    auto* freeColumn = column(16, freeSection);
    freeColumn->addWidget(sectionHeader(QStringLiteral("text.bubble"), t("voiceCommands.builtIn"), freeSection));
    QVBoxLayout* freeCard = nullptr;
    freeColumn->addWidget(sectionCard(freeSection, &freeCard));
    // Widgets for the card are made with the card as their parent; sectionCard() returned only the
    // layout through the pointer.
    QWidget* freeCardWidget = freeCard->parentWidget();
    freeCard->addWidget(
        wrapped(t("voiceCommands.freePromptSayDesc"), DSFont::bodySmall(), DSColor::textSecondary, 4, freeCardWidget));
    auto* examples = new ShapeFrame(fadedToken(DSColor::surfaceSubtle, 0.4), 12, {}, 0, freeCardWidget);
    auto* examplesColumn = column(10, examples);
    examplesColumn->setContentsMargins(14, 14, 14, 14);
    QFont tracked = DSFont::badge();
    tracked.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    examplesColumn->addWidget(new DSText(t("voiceCommands.examples"), tracked, DSColor::textTertiary, examples));
    // The example sentences are fixed and the same in each locale; only the words before the
    // effect are translated. The two show a dictation in the language of its instruction and one
    // in another language.
    examplesColumn->addWidget(freePromptExample(QStringLiteral("Meeting notes from today's standup..."),
        QStringLiteral("free prompt"), QStringLiteral("summarize in bullet points"), examples));
    examplesColumn->addWidget(freePromptExample(QStringLiteral("Привет, как дела, давай обсудим проект..."),
        QStringLiteral("free prompt"), QStringLiteral("translate to English"), examples));
    freeCard->addWidget(examples);
    auto* triggerLine = row(10);
    triggerLine->addWidget(
        new DSText(t("voiceCommands.triggerPhrase"), DSFont::labelLarge(), DSColor::textPrimary, freeCardWidget));
    w->freePromptField = textField(t("voiceCommands.triggerPlaceholder"), freeCardWidget);
    w->freePromptField->setObjectName(QStringLiteral("freePromptTrigger"));
    // Brings a typed but unsaved trigger back after a change of language. It is set before the
    // signal is connected, so the filling does not count as an edit.
    w->freePromptField->setText(m_freePromptTrigger);
    connect(
        w->freePromptField, &QLineEdit::textChanged, this, [this](const QString& text) { setFreePromptTrigger(text); });
    triggerLine->addWidget(w->freePromptField, 1);
    w->freePromptSave = new BrandButton(t("common.save"), BrandButtonStyle::gold, freeCardWidget);
    w->freePromptSave->setObjectName(QStringLiteral("freePromptSave"));
    // The lambda holds the page through a guarded pointer and yields an empty task if the page is
    // gone. The other buttons that start requests follow the same pattern.
    connect(w->freePromptSave, &QAbstractButton::clicked, this, [this] {
        QPointer<VoiceCommandsView> page(this);
        detach([page]() -> QCoro::Task<void> {
            return page ? page->saveFreePrompt() : []() -> QCoro::Task<void> { co_return; }();
        });
    });
    triggerLine->addWidget(w->freePromptSave);
    w->freePromptDelete = new RoundSymbolButton(
        QStringLiteral("trash"), 13, DSColor::textSecondary, fixedToken(Qt::transparent), 28, freeCardWidget);
    w->freePromptDelete->setObjectName(QStringLiteral("freePromptDelete"));
    w->freePromptDelete->setToolTip(t("voiceCommands.remove"));
    // Deletes without asking, unlike the trash button on a custom command's card, which goes
    // through the alert.
    connect(w->freePromptDelete, &QAbstractButton::clicked, this, [this] {
        QPointer<VoiceCommandsView> page(this);
        detach([page]() -> QCoro::Task<void> {
            return page ? page->deleteFreePrompt() : []() -> QCoro::Task<void> { co_return; }();
        });
    });
    triggerLine->addWidget(w->freePromptDelete);
    freeCard->addLayout(triggerLine);
    w->freePromptNotice = new QWidget(freeCardWidget);
    w->freePromptNotice->setObjectName(QStringLiteral("freePromptNotice"));
    auto* noticeLine = row(6, w->freePromptNotice);
    noticeLine->addWidget(new DSSymbol(QStringLiteral("exclamationmark.triangle.fill"), 12,
        fixedToken(QColor(0xFF, 0xCC, 0x00)), QSize(14, 14), w->freePromptNotice));
    noticeLine->addWidget(new DSText(
        t("voiceCommands.freePromptDisabled"), DSFont::bodySmall(), DSColor::textSecondary, w->freePromptNotice));
    auto* enable = new FlatTextButton(
        t("voiceCommands.enable"), DSFont::labelMedium(), DSColor::Brand::base, {}, 0, 0, w->freePromptNotice);
    enable->setObjectName(QStringLiteral("freePromptEnable"));
    connect(enable, &QAbstractButton::clicked, this, [this] {
        // Looked up at the click and not captured here: build() runs before the presets are
        // loaded, and this section is not rebuilt when they arrive.
        const std::optional<CommandPreset> free = freeFormPreset();
        if (!free)
            return;
        QPointer<VoiceCommandsView> page(this);
        // The request is a flip and not a set. It enables the preset because the notice is visible
        // only while the preset is inactive.
        detach([page, preset = *free]() -> QCoro::Task<void> {
            return page ? page->togglePreset(preset) : []() -> QCoro::Task<void> { co_return; }();
        });
    });
    noticeLine->addWidget(enable);
    noticeLine->addStretch(1);
    freeCard->addWidget(w->freePromptNotice);
    sections->addWidget(freeSection);
    sections->addWidget(separator(w->sections));

    // Custom commands.
    auto* customSection = new QWidget(w->sections);
    auto* customColumn = column(16, customSection);
    customColumn->addWidget(sectionHeader(QStringLiteral("command"), t("voiceCommands.custom"), customSection));
    QVBoxLayout* customCard = nullptr;
    customColumn->addWidget(sectionCard(customSection, &customCard));
    QWidget* customCardWidget = customCard->parentWidget();
    customCard->addWidget(
        wrapped(t("voiceCommands.customDesc"), DSFont::bodySmall(), DSColor::textSecondary, 4, customCardWidget));
    // Shown in place of the cards when no custom command exists; the add button below stays in
    // both cases.
    w->emptyState = new QWidget(customCardWidget);
    w->emptyState->setObjectName(QStringLiteral("emptyState"));
    auto* emptyColumn = column(8, w->emptyState);
    emptyColumn->setContentsMargins(0, 20, 0, 20);
    emptyColumn->addWidget(
        new DSSymbol(QStringLiteral("tray"), 24, fadedToken(DSColor::textTertiary, 0.5), QSize(28, 28), w->emptyState),
        0, Qt::AlignHCenter);
    emptyColumn->addWidget(
        new DSText(t("voiceCommands.noCommands"), DSFont::bodyMedium(), DSColor::textTertiary, w->emptyState), 0,
        Qt::AlignHCenter);
    emptyColumn->addWidget(
        new DSText(t("voiceCommands.createFirstCommand"), DSFont::caption(), DSColor::textTertiary, w->emptyState), 0,
        Qt::AlignHCenter);
    customCard->addWidget(w->emptyState);
    w->cards = new QWidget(customCardWidget);
    w->cards->setObjectName(QStringLiteral("presetCards"));
    w->cardsLayout = column(10, w->cards);
    customCard->addWidget(w->cards);
    auto* add = new BrandButton(
        QStringLiteral("+  ") + t("voiceCommands.addCommand"), BrandButtonStyle::gold, customCardWidget);
    add->setObjectName(QStringLiteral("addCommand"));
    connect(add, &QAbstractButton::clicked, this, [this] { setEditorMode(PresetEditorMode::create()); });
    customCard->addWidget(add, 0, Qt::AlignLeft);
    sections->addWidget(customSection);
    sections->addWidget(separator(w->sections));

    // Test area.
    auto* testSection = new QWidget(w->sections);
    auto* testColumn = column(16, testSection);
    testColumn->addWidget(sectionHeader(QStringLiteral("play.circle"), t("voiceCommands.example"), testSection));
    QVBoxLayout* testCard = nullptr;
    testColumn->addWidget(sectionCard(testSection, &testCard));
    QWidget* testCardWidget = testCard->parentWidget();
    testCard->addWidget(
        wrapped(t("voiceCommands.testDesc"), DSFont::bodySmall(), DSColor::textSecondary, 4, testCardWidget));
    // Fills the editor before the caller connects its signal. In the other order a restored text
    // would call setTestText() and through it refresh(), while the run button and the result
    // widgets below are still null.
    const auto editorField = [&](const char* label, int height, QPlainTextEdit** editor, const QString& text) {
        auto* field = column(6);
        field->addWidget(new DSText(t(label), DSFont::labelMedium(), DSColor::textSecondary, testCardWidget));
        field->addWidget(textEditorBox(height, editor, testCardWidget));
        (*editor)->setPlainText(text);
        testCard->addLayout(field);
    };
    editorField("voiceCommands.originalText", 80, &w->testTextEdit, m_testText);
    w->testTextEdit->setObjectName(QStringLiteral("testText"));
    connect(
        w->testTextEdit, &QPlainTextEdit::textChanged, this, [this] { setTestText(w->testTextEdit->toPlainText()); });
    editorField("voiceCommands.commandPrompt", 56, &w->testPromptEdit, m_testPrompt);
    w->testPromptEdit->setObjectName(QStringLiteral("testPrompt"));
    connect(w->testPromptEdit, &QPlainTextEdit::textChanged, this,
        [this] { setTestPrompt(w->testPromptEdit->toPlainText()); });
    auto* runLine = row(6);
    w->runButton = new BrandButton(t("common.retry"), BrandButtonStyle::primary, testCardWidget);
    w->runButton->setObjectName(QStringLiteral("runTest"));
    connect(w->runButton, &QAbstractButton::clicked, this, [this] {
        QPointer<VoiceCommandsView> page(this);
        detach([page]() -> QCoro::Task<void> {
            return page ? page->runTest() : []() -> QCoro::Task<void> { co_return; }();
        });
    });
    runLine->addWidget(w->runButton);
    // Sits beside the button and is visible only while a test runs.
    w->runSpinner = new SpinnerMark(12, testCardWidget);
    runLine->addWidget(w->runSpinner);
    runLine->addStretch(1);
    testCard->addLayout(runLine);
    w->testErrorRow = new ShapeFrame(fadedToken(DSColor::Semantic::error, 0.08), 12, {}, 0, testCardWidget);
    w->testErrorRow->setObjectName(QStringLiteral("testErrorRow"));
    auto* testErrorLine = row(6, w->testErrorRow);
    testErrorLine->setContentsMargins(10, 10, 10, 10);
    testErrorLine->addWidget(new DSSymbol(QStringLiteral("exclamationmark.triangle.fill"), 13, DSColor::Semantic::error,
                                 QSize(16, 16), w->testErrorRow),
        0, Qt::AlignVCenter);
    w->testErrorText
        = new SelectableText(QString(), DSFont::bodySmall(), DSColor::textPrimary, Qt::PlainText, w->testErrorRow);
    w->testErrorText->setObjectName(QStringLiteral("testErrorText"));
    testErrorLine->addWidget(w->testErrorText, 1);
    testCard->addWidget(w->testErrorRow);
    w->resultBlock = new QWidget(testCardWidget);
    w->resultBlock->setObjectName(QStringLiteral("testResult"));
    auto* resultColumn = column(10, w->resultBlock);
    auto* resultHeader = row(6);
    auto* dot = new ShapeFrame(DSColor::Semantic::success, 3.5, {}, 0, w->resultBlock);
    // With a side of 7 and a radius of 3.5 the square frame becomes a round dot.
    dot->setFixedSize(7, 7);
    resultHeader->addWidget(dot, 0, Qt::AlignVCenter);
    resultHeader->addWidget(
        new DSText(t("voiceCommands.aiResult"), DSFont::labelLarge(), DSColor::Semantic::success, w->resultBlock));
    resultHeader->addStretch(1);
    w->resultCaption = new DSText(QString(), DSFont::caption(), DSColor::textTertiary, w->resultBlock);
    w->resultCaption->setObjectName(QStringLiteral("testCaption"));
    resultHeader->addWidget(w->resultCaption);
    resultColumn->addLayout(resultHeader);
    auto* resultBox = new ShapeFrame(fadedToken(DSColor::Semantic::success, 0.04), 12, {}, 0, w->resultBlock);
    auto* resultBoxLayout = column(0, resultBox);
    resultBoxLayout->setContentsMargins(14, 14, 14, 14);
    // Plain text as well, so markup in the processed text appears literally and can be selected as
    // it was returned.
    w->resultText = new SelectableText(QString(), DSFont::bodyMedium(), DSColor::textPrimary, Qt::PlainText, resultBox);
    w->resultText->setObjectName(QStringLiteral("testProcessedText"));
    resultBoxLayout->addWidget(w->resultText);
    resultColumn->addWidget(resultBox);
    testCard->addWidget(w->resultBlock);
    sections->addWidget(testSection);

    page->addStretch(1);
    // The scroll area takes ownership of the content here.
    scroll->setWidget(content);
    // All pointers are set by now, so the state can be written into the new widgets for the first
    // time.
    refresh();
}

void VoiceCommandsView::rebuildCards()
{
    // refresh() comes here after each keystroke in the test fields too. Comparing the list with
    // the one last built avoids making the cards anew each time, which would disturb focus and any
    // press under way.
    const QList<CommandPreset> listed = regularPresets();
    if (m_cardsBuiltFor && *m_cardsBuiltFor == listed)
        return;
    m_cardsBuiltFor = listed;
    // A switch flipped from the keyboard keeps the keys once its card is built anew.
    const DSFocusKeeper keeper(w->cards);
    // takeAt() gives the item to us, so it is deleted here; the widget it refers to is not deleted
    // with it. Hiding the old card takes it off the page now, since deleteLater() acts only when
    // control returns to the event loop.
    while (QLayoutItem* item = w->cardsLayout->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            old->hide();
            old->deleteLater();
        }
        delete item;
    }
    // The handlers below capture the preset by value. That copy stays in step with m_presets,
    // because a change to a listed preset makes the lists differ and the cards are built again.
    for (const CommandPreset& preset : listed) {
        auto* card = new ShapeFrame(
            fadedToken(DSColor::surfaceSubtle, 0.5), 12, fadedToken(DSColor::border, 0.25), 1, w->cards);
        card->setObjectName(QStringLiteral("presetCard"));
        card->setProperty("presetId", preset.id);
        auto* line = row(12, card);
        line->setContentsMargins(14, 12, 14, 12);
        auto* texts = column(6);
        // The name of an inactive command is dimmed; its controls stay usable, so it can be
        // switched on again.
        auto* name = new DSText(preset.name, DSFont::rowTitle(),
            preset.isActive ? DSColorToken(DSColor::textPrimary) : DSColorToken(DSColor::textTertiary), card);
        name->setObjectName(QStringLiteral("presetName"));
        texts->addWidget(name);
        auto* triggerLine = row(5);
        triggerLine->addWidget(
            new DSSymbol(QStringLiteral("mic.fill"), 9, fadedToken(DSColor::Brand::base, 0.7), QSize(11, 11), card));
        auto* trigger = new DSText(QStringLiteral("\"") + preset.triggerPhrase + QStringLiteral("\""),
            DSFont::bodySmall(), DSColor::Brand::base, card);
        trigger->setObjectName(QStringLiteral("presetTrigger"));
        triggerLine->addWidget(trigger);
        triggerLine->addStretch(1);
        texts->addLayout(triggerLine);
        line->addLayout(texts, 1);
        // The switch shows the preset as last answered by the service and
        // changes nothing itself; each flip asks the service.
        auto* toggle = new DSSwitch(DSBinding {[active = preset.isActive] { return active; },
                                        [this, preset](bool) {
                                            // If the request fails, the list is unchanged and the
                                            // card is not rebuilt. The switch then goes on reading
                                            // the old value, which is still the service's last
                                            // answer.
                                            QPointer<VoiceCommandsView> page(this);
                                            detach([page, preset]() -> QCoro::Task<void> {
                                                return page ? page->togglePreset(preset)
                                                            : []() -> QCoro::Task<void> { co_return; }();
                                            });
                                        }},
            card);
        toggle->setObjectName(QStringLiteral("presetSwitch"));
        line->addWidget(toggle, 0, Qt::AlignVCenter);
        auto* edit = new RoundSymbolButton(
            QStringLiteral("pencil"), 13, DSColor::textSecondary, fadedToken(DSColor::surfaceSubtle, 0.5), 28, card);
        edit->setObjectName(QStringLiteral("presetEdit"));
        edit->setToolTip(t("voiceCommands.edit"));
        // The sheet starts from the preset captured with this card.
        connect(
            edit, &QAbstractButton::clicked, this, [this, preset] { setEditorMode(PresetEditorMode::edit(preset)); });
        line->addWidget(edit);
        auto* remove = new RoundSymbolButton(QStringLiteral("trash"), 13, fadedToken(DSColor::Semantic::error, 0.7),
            fadedToken(DSColor::Semantic::error, 0.06), 28, card);
        remove->setObjectName(QStringLiteral("presetDelete"));
        remove->setToolTip(t("common.delete"));
        DSFocusKeeper::markDestructive(remove);
        // Each control is named by its preset, for the keys to find it again.
        for (QWidget* control : {static_cast<QWidget*>(toggle), static_cast<QWidget*>(edit), static_cast<QWidget*>(remove)})
            control->setProperty("focusKey", preset.id);
        // Only asks for the deletion; the request is sent once the alert has been confirmed.
        connect(remove, &QAbstractButton::clicked, this, [this, preset] { requestDelete(preset); });
        line->addWidget(remove);
        w->cardsLayout->addWidget(card);
        // Shown now, not at the next turn of the event loop, so the list is
        // complete as soon as the state changed.
        card->show();
    }
    // Has to follow the loop, since the control that gets the focus back is among the new cards.
    keeper.restore();
}

void VoiceCommandsView::refresh()
{
    if (!w || !w->content)
        return;
    // Header button: close when opened directly, else back; hidden when the
    // host gave nothing to call.
    w->headerButton->setSymbol(m_directOpen ? QStringLiteral("xmark") : QStringLiteral("chevron.left"));
    w->headerButton->setToolTip(m_directOpen ? t("common.close") : t("common.back"));
    w->headerButton->setVisible((m_directOpen && m_dismissWindow) || m_dismiss);

    // A repaint is enough for these three: their colours and the switch's position come from
    // functions that read smartModeEnabled().
    w->modeCard->update();
    w->modeSymbol->update();
    w->modeSwitch->update();

    w->loadingView->setVisible(m_loading);
    w->sections->setVisible(!m_loading);
    w->errorBanner->setVisible(m_error.has_value());
    if (m_error)
        w->errorText->setText(*m_error);

    // Free prompt.
    if (w->freePromptField->text() != m_freePromptTrigger)
        w->freePromptField->setText(m_freePromptTrigger);
    // The comparison above spares the field a setText() with equal text, which would move the
    // cursor to the end during typing in the middle.
    const std::optional<CommandPreset> free = freeFormPreset();
    // Saving takes precedence over saved, and saved over the normal label.
    w->freePromptSave->setText(m_freePromptSaving ? t("common.loading")
            : m_freePromptSaved                   ? t("common.success")
                                                  : t("common.save"));
    // Uses the same trimmed test as saveFreePrompt(), so the button is not offered when the call
    // would return without doing anything.
    w->freePromptSave->setEnabled(!m_freePromptSaving && !m_freePromptTrigger.trimmed().isEmpty());
    // The label has just changed and with it the width the button needs; the layout has to ask for
    // it again.
    w->freePromptSave->updateGeometry();
    w->freePromptDelete->setVisible(free.has_value());
    // Shown only when a free prompt exists and is switched off; without one there is nothing to
    // enable.
    w->freePromptNotice->setVisible(free && !free->isActive);

    // Custom commands.
    rebuildCards();
    // Exactly one of the two is visible, as both follow the same list.
    w->emptyState->setVisible(regularPresets().isEmpty());
    w->cards->setVisible(!regularPresets().isEmpty());

    // Test area.
    w->runButton->setText(m_testing ? t("common.loading") : t("common.retry"));
    // runTest() sends the fields as they are, so the check for blank text lies here: a prompt of
    // two spaces trims to nothing and keeps the button off.
    w->runButton->setEnabled(!m_testing && !m_testText.trimmed().isEmpty() && !m_testPrompt.trimmed().isEmpty());
    w->runButton->updateGeometry();
    w->runSpinner->setVisible(m_testing);
    w->testErrorRow->setVisible(m_testError.has_value());
    if (m_testError)
        w->testErrorText->setText(*m_testError);
    // The block stays until the next run or a change of account; editing the test texts does not
    // remove it.
    w->resultBlock->setVisible(m_testResult.has_value());
    if (m_testResult) {
        // Joins the model and the token total with a middle dot; countedText() gets the number
        // itself, so the wording can follow the count.
        w->resultCaption->setText(m_testResult->modelUsed + QStringLiteral(" · ")
            + countedText(QStringLiteral("voiceCommands.tokenCount"), m_testResult->totalTokens()));
        w->resultText->setText(m_testResult->processedText);
    }
}
