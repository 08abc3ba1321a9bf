#pragma once

#include "Services/Commands/CommandPreset.h"

#include <QDialog>
#include <QPointer>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class BrandButton;
class DSText;
class QAbstractButton;
class QLineEdit;
class QPlainTextEdit;

// The four values of a preset that the editor hands to its save callback, as
// typed (nothing trimmed).
struct PresetEditorData {
    QString name;
    QString triggerPhrase;
    QString prompt;
    QString modelPreference = QStringLiteral("default");
};

// The window-modal sheet in which a voice command is written or changed. It
// sends nothing itself and never closes itself: Cancel, Escape and the close
// button ask the page through onDismiss, and the page closes the sheet when it
// clears its editor mode.
class PresetEditorSheet : public QDialog {
    Q_OBJECT
public:
    using SaveCallback = std::function<QCoro::Task<void>(PresetEditorData)>;

    PresetEditorSheet(std::optional<CommandPreset> preset, SaveCallback onSave, std::function<void()> onDismiss,
        QWidget* parent = nullptr);

    const std::optional<CommandPreset>& preset() const { return m_preset; }
    bool isEditing() const { return m_preset.has_value(); }
    PresetEditorData data() const { return m_data; }
    bool saving() const { return m_saving; }
    // Save is offered while nothing is saving and the name and the trigger
    // phrase each hold something besides white space.
    bool canSave() const;

    QLineEdit* nameField() const { return m_name; }
    QLineEdit* triggerField() const { return m_trigger; }
    QPlainTextEdit* promptEditor() const { return m_prompt; }
    BrandButton* saveButton() const { return m_save; }
    QAbstractButton* cancelButton() const { return m_cancel; }
    QString title() const;

    // Runs the save through the callback when Save is offered.
    void save();
    // Escape and the window's close button: ask the page to close the sheet.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    static QCoro::Task<void> runSave(QPointer<PresetEditorSheet> sheet, SaveCallback onSave, PresetEditorData data);
    void refresh();

    std::optional<CommandPreset> m_preset;
    SaveCallback m_onSave;
    std::function<void()> m_onDismiss;
    PresetEditorData m_data;
    bool m_saving = false;
    bool m_filled = false;
    // Set by the page just before it closes the sheet itself.
    bool m_closingByPage = false;

    DSText* m_title;
    QLineEdit* m_name;
    QLineEdit* m_trigger;
    QPlainTextEdit* m_prompt;
    QAbstractButton* m_cancel;
    BrandButton* m_save;

    friend class VoiceCommandsView;
};
