/*
 * Builds and paints a one-row bar that tells the user a feature is paused. The constructor lays
 * out a symbol, a title, the feature's name and two painted buttons, and passes each button's
 * click to the callback it was given. The bar does not hide itself or touch any consent, so its
 * creator must react to both callbacks.
 */
#include "UI/Panels/ConsentBannerView.h"

#include "Localization/LocalizationManager.h"
#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Panels/PanelWidgets.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>

#include <cmath>

namespace {

const QColor systemOrange(255, 149, 0);

} // namespace

ConsentBannerView::ConsentBannerView(
    const QString& featureName, std::function<void()> onGoToSettings, std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent)
{
    const LocalizationManager& l10n = LocalizationManager::shared();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 9); // the last point is the divider line
    row->setSpacing(8);
    row->addWidget(new DSSymbol(
        QStringLiteral("exclamationmark.shield.fill"), 14, [] { return DSColor::fixed(systemOrange); }, QSize(16, 16)));
    row->addWidget(
        new DSText(l10n.t(QStringLiteral("consent.bannerTitle")), DSFont::labelMedium(), DSColor::textPrimary));
    m_feature = new ElidedText(DSFont::caption(), DSColor::textSecondary, 1);
    // Ignored lets the layout shrink the name below its text width, so a long name gives way
    // instead of widening the bar. The stretch of 1 gives it the spare width.
    m_feature->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_feature->setText(QStringLiteral("\u00B7 ") + featureName);
    row->addWidget(m_feature, 1);

    const QString action = l10n.t(QStringLiteral("consent.bannerAction"));
    const QFontMetricsF metrics(DSFont::labelSmall());
    // Sized from the measured label, rounded up: a label 60.2 wide gives 61 + 24 = 85, about 12
    // free on each side, and the height leaves about 4 above and below.
    m_settings = new PanelButton(
        QSize(int(std::ceil(metrics.horizontalAdvance(action))) + 24, int(std::ceil(metrics.height())) + 8),
        [](QPainter& painter, const QRectF& rect, const PanelButton& self) {
            DSPaint::fill(painter, DSPaint::roundedRect(rect, 4), systemOrange);
            painter.setFont(DSFont::labelSmall());
            painter.setPen(Qt::white);
            painter.drawText(dsLabelCentered(rect), Qt::AlignCenter, self.text());
        });
    m_settings->setText(action);
    row->addWidget(m_settings);
    m_close = new PanelButton(QSize(16, 16), [](QPainter& painter, const QRectF& rect, const PanelButton&) {
        Symbols::paint(painter, rect, QStringLiteral("xmark"), 10, DSColor::textTertiary().resolved());
    });
    row->addWidget(m_close);
    // Calling an empty std::function throws, so both click handlers check first.
    connect(m_settings, &QAbstractButton::clicked, this, [onGoToSettings = std::move(onGoToSettings)] {
        if (onGoToSettings)
            onGoToSettings();
    });
    connect(m_close, &QAbstractButton::clicked, this, [onDismiss = std::move(onDismiss)] {
        if (onDismiss)
            onDismiss();
    });
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    DSPaint::repaintOnStyleChanges(this);
}

QString ConsentBannerView::featureText() const
{
    return m_feature->text();
}

void ConsentBannerView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The faint orange over the window's own background.
    painter.fillRect(rect(), DSColor::surfaceElevated().resolved());
    // A copy gets the alpha, because systemOrange must stay opaque for the symbol and the button.
    QColor tint = systemOrange;
    tint.setAlphaF(0.06f);
    painter.fillRect(rect(), tint);
    painter.fillRect(QRectF(0, height() - 1, width(), 1), DSColor::divider().resolved());
}
