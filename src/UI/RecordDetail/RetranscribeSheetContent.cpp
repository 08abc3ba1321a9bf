/*
 * Builds two window-modal sheets from one shared column of title, description and language picker.
 * The picker keeps each language's code as item data, and everything that reads or sets the choice
 * goes through that code, not through the shown name. Results leave through callbacks given to the
 * constructors. Confirming or saving only runs the callback, so closing the sheet is up to the
 * owner. The retranscribe sheet answers once, with either a confirmation or a dismissal, while the
 * other one may save repeatedly.
 */
#include "UI/RecordDetail/RetranscribeSheetContent.h"

#include "Core/SupportedLanguages.h"
#include "Localization/LocalizationManager.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Modifiers/DSWindowFit.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/RecordDetail/RecordDetailWidgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace {

QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// The first item added becomes the current one, so until selectCode finds a match the choice is
// "auto" where that is offered, otherwise the first supported language.
QComboBox* languagePicker(bool withAuto, QWidget* parent)
{
    auto* picker = new QComboBox(parent);
    picker->setToolTip(t("detail.language"));
    picker->setAccessibleName(t("detail.language"));
    picker->setFont(DSFont::inter(13));
    picker->setMaximumWidth(280);
    picker->setMinimumWidth(220);
    if (withAuto)
        picker->addItem(t("detail.autoDetect"), QStringLiteral("auto"));
    for (const auto& language : SupportedLanguages::all())
        picker->addItem(language.nativeName + QStringLiteral(" (") + language.name + QLatin1Char(')'), language.code);
    return picker;
}

void selectCode(QComboBox* picker, const QString& code)
{
    // An unknown code gives -1. Passing that on would clear the picker and make the selected
    // language an empty string, so the present choice is kept instead.
    const int index = picker->findData(code);
    if (index >= 0)
        picker->setCurrentIndex(index);
}

// At least this wide; wider where the buttons need it (dsFitWindow).
constexpr int sheetWidth = 360;

// Title, description and the body column shared by both sheets.
QVBoxLayout* sheetLayout(QDialog* sheet, const QString& title, const QString& description)
{
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedWidth(sheetWidth);
    QPalette p = sheet->palette();
    p.setColor(QPalette::Window, DSColor::canvas().resolved());
    sheet->setPalette(p);
    sheet->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(20);
    auto* heading = new SelectableText(
        title, DSFont::inter(18, DSFont::Weight::bold), DSColor::textPrimary, Qt::PlainText, sheet);
    // SelectableText starts out left-aligned and selectable; the sheets' headings and descriptions
    // undo both after construction.
    heading->setAlignment(Qt::AlignHCenter);
    heading->setTextInteractionFlags(Qt::NoTextInteraction);
    layout->addWidget(heading);
    auto* body = new SelectableText(description, DSFont::inter(13), DSColor::textSecondary, Qt::PlainText, sheet);
    body->setAlignment(Qt::AlignHCenter);
    body->setTextInteractionFlags(Qt::NoTextInteraction);
    layout->addWidget(body);
    return layout;
}

} // namespace

RetranscribeSheetContent::RetranscribeSheetContent(const QString& initialLanguage, const QString& settingsLanguage,
    std::optional<QString> audioId, std::function<void()> onDismiss, Retranscribe onRetranscribe, QWidget* parent)
    : QDialog(parent)
    , m_settingsLanguage(settingsLanguage)
    , m_audioId(std::move(audioId))
    , m_onDismiss(std::move(onDismiss))
    , m_onRetranscribe(std::move(onRetranscribe))
{
    setObjectName(QStringLiteral("retranscribeSheet"));
    auto* layout = sheetLayout(this, t("detail.reTranscribeTitle"), t("detail.reTranscribeDesc"));
    m_picker = languagePicker(true, this);
    // Done before the index signal is connected: the handler uses m_toggle, which does not exist
    // yet.
    selectCode(m_picker, initialLanguage);
    layout->addWidget(m_picker, 0, Qt::AlignHCenter);

    m_toggle = new QCheckBox(t("detail.languageMismatch.updateSettings"), this);
    m_toggle->setFont(DSFont::caption());
    // Agrees with m_updateSettings, which starts as true; the toggled signal is connected only
    // afterwards and keeps the two equal from then on.
    m_toggle->setChecked(true);
    layout->addWidget(m_toggle, 0, Qt::AlignHCenter);
    connect(m_toggle, &QCheckBox::toggled, this, [this](bool on) { m_updateSettings = on; });
    connect(m_picker, &QComboBox::currentIndexChanged, this, [this] {
        // The sheet grows or shrinks by the check box's line; left to the
        // layout, the buttons would give up their height for it.
        m_toggle->setVisible(shouldShowToggle());
        dsFitWindow(this, sheetWidth);
    });
    // The initial selection sent no signal to the handler, so the first visibility is set by hand.
    m_toggle->setVisible(shouldShowToggle());

    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* cancelButton = new DSButton(
        t("common.cancel"), std::nullopt, DSButtonVariant::secondary, DSButtonSize::md, false, false, this);
    auto* confirmButton = new DSBrandButton(t("detail.reTranscribe"), std::nullopt, DSButtonSize::md, false, this);
    connect(cancelButton, &QAbstractButton::clicked, this, &RetranscribeSheetContent::cancel);
    connect(confirmButton, &QAbstractButton::clicked, this, &RetranscribeSheetContent::confirm);
    row->addStretch(1);
    row->addWidget(cancelButton);
    row->addWidget(dsCenteredOnShape(confirmButton, this));
    row->addStretch(1);
    layout->addLayout(row);
    // Comes last, when the buttons that may widen the sheet are in the layout.
    dsFitWindow(this, sheetWidth);
}

QString RetranscribeSheetContent::selectedLanguage() const
{
    return m_picker->currentData().toString();
}

void RetranscribeSheetContent::setSelectedLanguage(const QString& code)
{
    // A real change of index runs the connected handler, so the check box and the sheet's height
    // follow a choice made in code as well.
    selectCode(m_picker, code);
}

void RetranscribeSheetContent::setUpdateSettings(bool on)
{
    // Goes through the check box, whose toggled signal updates m_updateSettings. An unchanged
    // value sends no signal and needs none.
    m_toggle->setChecked(on);
}

// Works from the codes and not from the widget's visibility, so it also holds before the sheet is
// on screen. With "en" as the settings language, "auto" and "en" hide the box and "de" shows it.
bool RetranscribeSheetContent::shouldShowToggle() const
{
    const QString language = selectedLanguage();
    return language != QLatin1String("auto") && language != m_settingsLanguage;
}

void RetranscribeSheetContent::confirm()
{
    if (m_done)
        return;
    // Set before the callback, so a second Return or click, or a cancel made from inside the
    // callback, does nothing. cancel() shares the flag.
    m_done = true;
    // The box keeps its tick while hidden. Someone who picks "de" with the box on and then returns
    // to "auto" still has m_updateSettings true, yet false is passed on.
    const bool store = shouldShowToggle() && m_updateSettings;
    if (m_onRetranscribe)
        m_onRetranscribe(selectedLanguage(), store);
}

void RetranscribeSheetContent::cancel()
{
    if (m_done)
        return;
    m_done = true;
    if (m_onDismiss)
        m_onDismiss();
}

void RetranscribeSheetContent::keyPressEvent(QKeyEvent* event)
{
    // Handled here because QDialog would answer Escape with reject(), which hides the sheet
    // without calling m_onDismiss.
    if (event->key() == Qt::Key_Escape) {
        cancel();
        return;
    }
    // Plain Return confirms directly and does not depend on which button QDialog regards as its
    // default.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
        confirm();
        return;
    }
    QDialog::keyPressEvent(event);
}

LanguagePickerSheet::LanguagePickerSheet(
    const QString& selectedLanguage, std::function<void(const QString&)> onSave, QWidget* parent)
    : QDialog(parent)
    , m_onSave(std::move(onSave))
{
    setObjectName(QStringLiteral("languagePickerSheet"));
    auto* layout = sheetLayout(
        this, t("detail.languageMismatch.changeLanguageTitle"), t("detail.languageMismatch.changeLanguageDesc"));
    // Offers no "auto" entry. If the given code is not in the list, the first language stays
    // selected.
    m_picker = languagePicker(false, this);
    selectCode(m_picker, selectedLanguage);
    layout->addWidget(m_picker, 0, Qt::AlignHCenter);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* cancelButton = new DSButton(
        t("common.cancel"), std::nullopt, DSButtonVariant::secondary, DSButtonSize::md, false, false, this);
    auto* saveButton = new DSBrandButton(t("common.save"), std::nullopt, DSButtonSize::md, false, this);
    // Cancelling closes this sheet through QDialog itself and calls nothing back, unlike the
    // retranscribe sheet.
    connect(cancelButton, &QAbstractButton::clicked, this, &QDialog::reject);
    connect(saveButton, &QAbstractButton::clicked, this, &LanguagePickerSheet::save);
    row->addStretch(1);
    row->addWidget(cancelButton);
    row->addWidget(dsCenteredOnShape(saveButton, this));
    row->addStretch(1);
    layout->addLayout(row);
    dsFitWindow(this, sheetWidth);
}

QString LanguagePickerSheet::selectedLanguage() const
{
    return m_picker->currentData().toString();
}

void LanguagePickerSheet::setSelectedLanguage(const QString& code)
{
    selectCode(m_picker, code);
}

// Has no guard against repeats: each call hands over the current choice, and the sheet stays open
// unless the callback closes it.
void LanguagePickerSheet::save()
{
    if (m_onSave)
        m_onSave(selectedLanguage());
}

void LanguagePickerSheet::keyPressEvent(QKeyEvent* event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
        save();
        return;
    }
    QDialog::keyPressEvent(event); // Escape cancels
}
