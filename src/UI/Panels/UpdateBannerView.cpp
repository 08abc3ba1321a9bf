/*
 * Builds the update bar as one row of widgets and passes clicks to the two callbacks given at
 * construction. The constructor creates the labels empty and fills them through setContent, which
 * the owner can call again for another version without rebuilding the bar. Colours are resolved
 * while painting, so a repaint is enough to pick up changed ones.
 */
#include "UI/Panels/UpdateBannerView.h"

#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Panels/PanelWidgets.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>

namespace {

// Measured, painted and set as the button's text; one constant keeps the three in step.
const QString updateTitle = QStringLiteral("Update");

} // namespace

UpdateBannerView::UpdateBannerView(const QString& latestVersion, const QStringList& releaseNotes,
    std::function<void()> onUpdate, std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 9); // the last point is the divider line
    row->setSpacing(8);

    row->addWidget(new DSSymbol(QStringLiteral("arrow.down.circle.fill"), 14, DSColor::Accent::base, QSize(16, 16)));
    m_title = new DSText(QString(), DSFont::labelMedium(), DSColor::textPrimary);
    row->addWidget(m_title);
    m_note = new ElidedText(DSFont::caption(), DSColor::textSecondary, 1);
    // With its width ignored, a long note is cut to the space left over instead of widening the
    // bar.
    m_note->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(m_note, 1);

    const QFontMetricsF metrics(DSFont::labelSmall());
    // Leaves 12 points left and right and 4 above and below: a label of 40.2 by 14.5 rounds up to
    // 41 by 15 and gives a button of 65 by 23.
    const QSize updateSize(
        int(std::ceil(metrics.horizontalAdvance(updateTitle))) + 24, int(std::ceil(metrics.height())) + 8);
    m_update = new PanelButton(updateSize, [](QPainter& painter, const QRectF& rect, const PanelButton&) {
        DSPaint::fill(painter, DSPaint::roundedRect(rect, 4), DSColor::Accent::base().resolved());
        painter.setFont(DSFont::labelSmall());
        painter.setPen(DSColor::textOnFill(DSColor::Accent::base()).resolved());
        painter.drawText(dsLabelCentered(rect), Qt::AlignCenter, updateTitle);
    });
    // The painter draws the label without reading this text; assistive tools use it as the
    // button's name.
    m_update->setText(updateTitle);
    row->addWidget(m_update);

    m_close = new PanelButton(QSize(16, 16), [](QPainter& painter, const QRectF& rect, const PanelButton&) {
        Symbols::paint(painter, rect, QStringLiteral("xmark"), 10, DSColor::textTertiary().resolved());
    });
    m_close->setAccessibleName(QStringLiteral("Close"));
    row->addWidget(m_close);

    connect(m_update, &QAbstractButton::clicked, this, [onUpdate = std::move(onUpdate)] {
        // An empty callback is allowed; calling one unchecked would throw.
        if (onUpdate)
            onUpdate();
    });
    connect(m_close, &QAbstractButton::clicked, this, [onDismiss = std::move(onDismiss)] {
        if (onDismiss)
            onDismiss();
    });
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    DSPaint::repaintOnStyleChanges(this);
    setContent(latestVersion, releaseNotes);
}

void UpdateBannerView::setContent(const QString& latestVersion, const QStringList& releaseNotes)
{
    m_title->setText(QStringLiteral("Murmelo ") + latestVersion);
    // The line has room for one note, so the others are not shown; an empty list gets the general
    // sentence.
    const QString note
        = releaseNotes.isEmpty() ? QStringLiteral("New improvements and bug fixes") : releaseNotes.first();
    m_note->setText(QStringLiteral("· ") + note);
}

QString UpdateBannerView::titleText() const
{
    return m_title->text();
}

QString UpdateBannerView::noteText() const
{
    return m_note->text();
}

void UpdateBannerView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), DSColor::surfaceElevated().resolved());
    // Drawn after the background, on the bottom row that the layout's margin keeps free.
    painter.fillRect(QRectF(0, height() - 1, width(), 1), DSColor::divider().resolved());
}
