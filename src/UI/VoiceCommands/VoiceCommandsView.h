#pragma once

#include "Async/TaskHandle.h"
#include "Services/Commands/CommandPreset.h"
#include "UI/VoiceCommands/PresetEditorSheet.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class BrandButton;
class DSSwitch;
class DSText;
class QAbstractButton;
class QBoxLayout;
class QLineEdit;
class QMessageBox;
class QPlainTextEdit;
class QScrollArea;
class SelectableText;

// What the editor sheet is for: a new command, or changing the one it carries.
struct PresetEditorMode {
    std::optional<CommandPreset> preset; // none: a new command

    static PresetEditorMode create() { return {}; }
    static PresetEditorMode edit(CommandPreset preset) { return {std::move(preset)}; }
    bool isCreate() const { return !preset.has_value(); }
    // The sheet's identity: the preset's id, or "new".
    QString id() const { return preset ? preset->id : QStringLiteral("new"); }
};

// The voice-commands page: the command-mode switch, the free prompt, the
// user's own commands with their editor, and an area to try a prompt on a
// sample text. Every request goes through CommandsService::shared(); the page
// keeps only what it shows. The main window and the settings window embed it;
// the settings window also says how it was opened (setPageContext).
// What it shows belongs to one account: a change of account (sign-in,
// sign-out, account deletion) drops the presets, the open sheet and question
// and the test, reloads while the page is shown, and answers to requests sent
// before the change are not applied.
class VoiceCommandsView : public QWidget {
    Q_OBJECT
public:
    explicit VoiceCommandsView(QWidget* parent = nullptr);
    ~VoiceCommandsView() override;

    // How the header's button behaves: opened directly, it shows a close
    // button that calls dismissWindow (when given); otherwise a back button
    // that calls dismiss. With neither action the button is hidden.
    void setPageContext(bool directOpen, std::function<void()> dismissWindow, std::function<void()> dismiss = {});

    // Page state.
    bool smartModeEnabled() const;
    const QList<CommandPreset>& presets() const { return m_presets; }
    bool loading() const { return m_loading; }
    const std::optional<QString>& error() const { return m_error; }
    const std::optional<PresetEditorMode>& editorMode() const { return m_editorMode; }
    QString freePromptTrigger() const { return m_freePromptTrigger; }
    bool freePromptSaving() const { return m_freePromptSaving; }
    bool freePromptSaved() const { return m_freePromptSaved; }
    QString testText() const { return m_testText; }
    QString testPrompt() const { return m_testPrompt; }
    const std::optional<CommandTestResult>& testResult() const { return m_testResult; }
    bool testing() const { return m_testing; }
    const std::optional<QString>& testError() const { return m_testError; }
    const std::optional<CommandPreset>& presetToDelete() const { return m_presetToDelete; }
    bool showingDeleteAlert() const { return m_showingDeleteAlert; }

    // The user's own commands that the list shows: not the service's, not
    // free-form.
    QList<CommandPreset> regularPresets() const;
    // The free prompt: the first of the user's presets with a blank prompt.
    std::optional<CommandPreset> freeFormPreset() const;

    // What the controls do.
    void setSmartModeEnabled(bool enabled);
    void setEditorMode(std::optional<PresetEditorMode> mode);
    void requestDelete(const CommandPreset& preset);
    void setFreePromptTrigger(const QString& text);
    void setTestText(const QString& text);
    void setTestPrompt(const QString& text);
    void clearError();

    // The page's operations; each applies its outcome to the page only while
    // the page still exists.
    QCoro::Task<void> loadData(CancellationToken token = {});
    QCoro::Task<void> savePreset(PresetEditorMode mode, PresetEditorData data);
    QCoro::Task<void> togglePreset(CommandPreset preset);
    QCoro::Task<void> deletePreset(CommandPreset preset);
    QCoro::Task<void> saveFreePrompt();
    QCoro::Task<void> deleteFreePrompt();
    QCoro::Task<void> runTest();

    // The presented sheet and confirmation, when shown.
    PresetEditorSheet* editorSheet() const { return m_sheet; }
    QMessageBox* deleteAlert() const { return m_alert; }
    // The text of the delete confirmation.
    QString deleteConfirmationText() const;
    QString webPageURL() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Widgets;

    void build();
    void refresh();
    void rebuildCards();
    void presentSheet();
    void presentAlert();
    void accountChanged();
    void startLoad();
    // Starts an operation that runs to its end even when the page goes.
    static void detach(std::function<QCoro::Task<void>()> start);
    static QCoro::Task<void> saveFromSheet(
        QPointer<VoiceCommandsView> page, quint64 sheetSerial, PresetEditorMode mode, PresetEditorData data);
    QCoro::Task<void> applySave(PresetEditorMode mode, PresetEditorData data, std::optional<quint64> sheetSerial);

    // State.
    QList<CommandPreset> m_presets;
    bool m_loading = true;
    std::optional<QString> m_error;
    std::optional<PresetEditorMode> m_editorMode;
    QString m_freePromptTrigger;
    bool m_freePromptSaving = false;
    bool m_freePromptSaved = false;
    QString m_testText;
    QString m_testPrompt;
    std::optional<CommandTestResult> m_testResult;
    bool m_testing = false;
    std::optional<QString> m_testError;
    std::optional<CommandPreset> m_presetToDelete;
    bool m_showingDeleteAlert = false;

    // Host context.
    bool m_directOpen = false;
    std::function<void()> m_dismissWindow;
    std::function<void()> m_dismiss;

    // Toggle answers: per preset, the number of the last flip sent and of the
    // newest answer applied.
    QHash<QString, quint64> m_toggleSent;
    QHash<QString, quint64> m_toggleApplied;

    TaskHandle m_load;
    // Moves on at every account change; answers for an older value are dropped.
    quint64 m_accountGeneration = 0;
    quint64 m_accountObserver = 0;
    QPointer<PresetEditorSheet> m_sheet;
    quint64 m_sheetSerial = 0;
    QPointer<QMessageBox> m_alert;
    std::optional<QList<CommandPreset>> m_cardsBuiltFor;
    Widgets* w = nullptr;
};
