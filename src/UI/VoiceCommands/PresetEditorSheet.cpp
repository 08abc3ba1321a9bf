/*
 * Builds the form for one voice command and keeps what is typed in m_data, which the field signals
 * update on each change. refresh() derives the Save button's label and state from m_data and
 * m_saving, so a change to either has to be followed by it. save() copies the data into a
 * coroutine that awaits the callback and then returns to the sheet only if it still exists.
 * Closing requests leave through m_onDismiss until m_closingByPage is set.
 */
#include "UI/VoiceCommands/PresetEditorSheet.h"

#include "Async/TaskHandle.h"
#include "Localization/LocalizationManager.h"
#include "UI/DesignSystem/Components/BrandButton.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSSurface.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/RecordDetail/RecordDetailWidgets.h"
#include "UI/VoiceCommands/VoiceCommandsWidgets.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace {

QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

DSText* fieldLabel(const QString& text, QWidget* parent)
{
    return new DSText(text, DSFont::labelLarge(), DSColor::textSecondary, parent);
}

DSText* hint(const QString& text, QWidget* parent)
{
    auto* label = new DSText(text, DSFont::caption(), DSColor::textTertiary, parent);
    // 424 is the room inside the sheet: its width of 480 less the 28 margin on both sides.
    label->setWrapping(424, 2, Qt::AlignLeft);
    return label;
}

} // namespace

PresetEditorSheet::PresetEditorSheet(
    std::optional<CommandPreset> preset, SaveCallback onSave, std::function<void()> onDismiss, QWidget* parent)
    : QDialog(parent)
    , m_preset(std::move(preset))
    , m_onSave(std::move(onSave))
    , m_onDismiss(std::move(onDismiss))
{
    setWindowModality(Qt::WindowModal);
    setFixedWidth(480);
    setAutoFillBackground(true);
    applyCanvasBackground(this);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(28, 28, 28, 28);
    root->setSpacing(0);
    root->setSizeConstraint(QLayout::SetFixedSize);

    m_title = new DSText(title(), DSFont::headingLarge(), DSColor::textPrimary, this);
    setWindowTitle(title());
    root->addWidget(m_title);
    root->addSpacing(20);

    auto* fields = new QVBoxLayout;
    fields->setSpacing(20);
    // Starts one labelled group and hands back its column, so the caller can put the field and an
    // optional hint under the label.
    const auto group = [&](const char* label) {
        auto* column = new QVBoxLayout;
        column->setSpacing(6);
        column->addWidget(fieldLabel(t(label), this));
        fields->addLayout(column);
        return column;
    };

    auto* nameGroup = group("voiceCommands.name");
    m_name = textField(t("voiceCommands.namePlaceholder"), this);
    m_name->setObjectName(QStringLiteral("presetName"));
    nameGroup->addWidget(m_name);

    auto* triggerGroup = group("voiceCommands.triggerPhrase");
    m_trigger = textField(t("voiceCommands.triggerPhraseEditorPlaceholder"), this);
    m_trigger->setObjectName(QStringLiteral("presetTrigger"));
    triggerGroup->addWidget(m_trigger);
    triggerGroup->addWidget(hint(t("voiceCommands.triggerPhraseHint"), this));

    auto* promptGroup = group("voiceCommands.promptLabel");
    auto* promptBox = textEditorBox(120, &m_prompt, this);
    m_prompt->setObjectName(QStringLiteral("presetPrompt"));
    promptGroup->addWidget(promptBox);
    promptGroup->addWidget(hint(t("voiceCommands.leaveEmptyForFreeForm"), this));
    root->addLayout(fields);
    root->addSpacing(24);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch(1);
    m_cancel = new DSButton(
        t("common.cancel"), std::nullopt, DSButtonVariant::secondary, DSButtonSize::md, false, false, this);
    m_save = new BrandButton(t("common.save"), BrandButtonStyle::gold, this);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_save);
    root->addLayout(buttons);

    connect(m_name, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_data.name = text;
        refresh();
    });
    connect(m_trigger, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_data.triggerPhrase = text;
        refresh();
    });
    // No refresh() here: canSave() does not look at the prompt, which may stay empty.
    connect(m_prompt, &QPlainTextEdit::textChanged, this, [this] { m_data.prompt = m_prompt->toPlainText(); });
    connect(m_cancel, &QAbstractButton::clicked, this, [this] { reject(); });
    connect(m_save, &QAbstractButton::clicked, this, [this] { save(); });
    // m_data is still empty at this point, so Save starts disabled.
    refresh();
}

QString PresetEditorSheet::title() const
{
    return isEditing() ? t("voiceCommands.editCommand") : t("voiceCommands.addCommand");
}

bool PresetEditorSheet::canSave() const
{
    return !m_saving && !m_data.name.trimmed().isEmpty() && !m_data.triggerPhrase.trimmed().isEmpty();
}

void PresetEditorSheet::refresh()
{
    m_save->setText(m_saving ? t("common.loading") : t("common.save"));
    m_save->setEnabled(canSave());
    m_save->updateGeometry();
}

void PresetEditorSheet::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A sheet can be shown more than once; filling it again would overwrite what the user has
    // typed since.
    if (m_filled)
        return;
    m_filled = true;
    if (m_preset) {
        const PresetEditorData filled {
            m_preset->name, m_preset->triggerPhrase, m_preset->prompt, m_preset->modelPreference};
        m_name->setText(filled.name);
        m_trigger->setText(filled.triggerPhrase);
        m_prompt->setPlainText(filled.prompt);
        // The setters above already updated three values through the signals. The model preference
        // has no field, so it comes from this assignment alone; without it an edited preset would
        // be sent with "default".
        m_data = filled;
        refresh();
    }
    m_name->setFocus();
}

void PresetEditorSheet::save()
{
    // Return arrives here without passing the button, so its disabled state is not enough. The
    // check also stops a second save while one is running.
    if (!canSave())
        return;
    m_saving = true;
    refresh();
    // Copies, so that typing during the save does not change what is sent.
    const PresetEditorData data = m_data;
    const SaveCallback onSave = m_onSave;
    QPointer<PresetEditorSheet> self(this);
    TaskHandle::start([self, onSave, data](CancellationToken) { return runSave(self, onSave, data); });
}

// Static and with its parameters by value: they live in the coroutine's frame and outlast a sheet
// that is deleted during the wait.
QCoro::Task<void> PresetEditorSheet::runSave(
    QPointer<PresetEditorSheet> sheet, SaveCallback onSave, PresetEditorData data)
{
    if (onSave)
        co_await onSave(std::move(data));
    // The sheet may have closed while the save ran.
    if (!sheet)
        co_return;
    // After a failed save the page leaves the sheet open, so Save has to be offered again with the
    // typing intact.
    sheet->m_saving = false;
    sheet->refresh();
}

void PresetEditorSheet::reject()
{
    if (m_closingByPage) {
        QDialog::reject();
        return;
    }
    if (m_onDismiss)
        m_onDismiss();
}

void PresetEditorSheet::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Return saves only while Save is offered; the prompt editor keeps its
        // own Return for line breaks.
        save();
        // Accepted even when save() did nothing, so that QDialog does not take the key and press a
        // default button.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void PresetEditorSheet::closeEvent(QCloseEvent* event)
{
    if (m_closingByPage) {
        QDialog::closeEvent(event);
        return;
    }
    // Ignoring the event keeps the window open; whether it closes is up to the callback.
    event->ignore();
    if (m_onDismiss)
        m_onDismiss();
}
