/*
 * Builds a confirmation page once, in the constructor, with one on/off flag choosing the symbol,
 * the wording and the confirm button's style. The keys are turned into text while the labels are
 * made, so a sheet keeps the language it was built in. Clicks go to the two callbacks handed in,
 * and nothing here closes the widget afterwards.
 */
#include "UI/StatusItem/EnhancedConsentSheet.h"

#include "Localization/LocalizationManager.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/DesignSystem/Tokens/DSMetrics.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace {
QString t(const QString& key)
{
    return LocalizationManager::shared().t(key);
}
} // namespace

// Returns the key, not the translated title, and needs no sheet to exist.
QString EnhancedConsentSheet::titleKey(bool isEnable)
{
    return isEnable ? QStringLiteral("settings.enableEnhancedRecognition")
                    : QStringLiteral("settings.disableEnhancedRecognition");
}

EnhancedConsentSheet::EnhancedConsentSheet(
    bool isEnable, std::function<void()> onConfirm, std::function<void()> onCancel, QWidget* parent)
    : QWidget(parent)
    , m_isEnable(isEnable)
{
    const int padding = int(DSSpacing::pagePadding);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding + int(DSSpacing::md), padding, padding);
    layout->setSpacing(int(DSSpacing::lg));

    auto* symbol = new DSSymbol(
        isEnable ? QStringLiteral("sparkles") : QStringLiteral("mic.circle"), 34, [] { return DSColor::Brand::base(); },
        QSize(48, 48), this);
    layout->addWidget(symbol, 0, Qt::AlignHCenter);

    // The wrap width must match what the side margins leave: with a padding of 20 it would be 460
    // - 2 * 20 = 420.
    const qreal textWidth = sheetWidth - 2 * padding;
    m_title = new DSText(
        t(titleKey(isEnable)), DSFont::headingMedium(), [] { return DSColor::textPrimary(); }, this);
    m_title->setWrapping(textWidth, 2, Qt::AlignHCenter);
    layout->addWidget(m_title);

    m_description = new DSText(
        t(isEnable ? QStringLiteral("settings.enableEnhancedDesc") : QStringLiteral("settings.disableEnhancedDesc")),
        DSFont::bodyMedium(), [] { return DSColor::textSecondary(); }, this);
    m_description->setWrapping(textWidth, 4, Qt::AlignLeft);
    layout->addWidget(m_description);
    // The stretch takes the spare height between 400 and 600, which keeps the buttons at the
    // bottom when the description is short.
    layout->addStretch(1);

    m_confirm = new DSButton(t(isEnable ? QStringLiteral("enhanced.agreeAndEnable") : QStringLiteral("common.disable")),
        std::nullopt, isEnable ? DSButtonVariant::primary : DSButtonVariant::destructive, DSButtonSize::lg, true, false,
        this);
    m_cancel = new DSButton(
        t(QStringLiteral("common.cancel")), std::nullopt, DSButtonVariant::ghost, DSButtonSize::lg, true, false, this);
    layout->addWidget(m_confirm);
    layout->addWidget(m_cancel);

    // Each lambda holds its own copy of the callback, so it outlives the constructor's arguments.
    // The test matters because calling an empty std::function throws.
    connect(m_confirm, &QAbstractButton::clicked, this, [onConfirm] {
        if (onConfirm)
            onConfirm();
    });
    connect(m_cancel, &QAbstractButton::clicked, this, [onCancel] {
        if (onCancel)
            onCancel();
    });

    setFixedWidth(sheetWidth);
    setMinimumHeight(minimumSheetHeight);
    setMaximumHeight(maximumSheetHeight);
    DSPaint::repaintOnStyleChanges(this);
}

QString EnhancedConsentSheet::titleText() const
{
    return m_title->text();
}

QString EnhancedConsentSheet::descriptionText() const
{
    return m_description->text();
}

// The colour is resolved at each paint instead of being stored, so a repaint is enough to pick up
// a changed one.
void EnhancedConsentSheet::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), DSColor::surface().resolved());
}
