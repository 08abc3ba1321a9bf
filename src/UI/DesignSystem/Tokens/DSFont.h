#pragma once

#include <QFont>
#include <QRectF>
#include <QString>
#include <optional>

// The named type scale. Each style is created once, on first read, and shared;
// sizes are in points (one point is one device-independent pixel). Styles
// that equal another style return that very font.
namespace DSFont {

// The custom family the scale is set in; registered at start (FontRegistry).
inline const QString interFamily = QStringLiteral("Inter Variable");

// Numeric weights of the named weights.
enum class Weight { light, regular, medium, semibold, bold };
int numericWeight(Weight weight);

// "Inter Variable" at size points; without a weight the family's default.
QFont inter(qreal size, std::optional<Weight> weight = std::nullopt);
// The desktop's monospaced font at size points and weight.
QFont monospaced(qreal size, Weight weight);
// The desktop's interface font at size points and weight (symbol sizing).
QFont system(qreal size, Weight weight = Weight::regular);

const QFont& displayLarge();
const QFont& displayMedium();
const QFont& headingLarge();
const QFont& headingMedium();
const QFont& headingSmall();
const QFont& bodyLarge();
const QFont& bodyMedium();
const QFont& bodySmall();
const QFont& labelLarge();
const QFont& labelMedium();
const QFont& labelSmall();
const QFont& mono();
const QFont& monoSmall();
const QFont& caption();
const QFont& captionStrong();
const QFont& pageTitle();
const QFont& detailTitle();
const QFont& pageSubtitle();
const QFont& settingsTitle();
const QFont& settingsSubtitle();
const QFont& sidebarBrand();
const QFont& sidebarItem();
const QFont& sidebarTag();
const QFont& sidebarCount();
const QFont& sidebarHeader();
const QFont& sectionTitle();
const QFont& sectionIcon();
const QFont& rowTitle();
const QFont& rowSubtitle();
const QFont& rowIcon();
const QFont& body();
const QFont& buttonLabel();
const QFont& badge();
const QFont& accountName();
const QFont& accountMeta();
const QFont& keyCap();
const QFont& keyCapSeparator();
const QFont& featureTitle();
const QFont& featureSubtitle();

} // namespace DSFont

// Labels set in Inter sit half a point high in capsules, badges and buttons;
// draw them this much lower. The shift does not change the label's layout size.
inline constexpr qreal dsInterBaselineCorrection = 0.5;
inline QRectF dsLabelCentered(const QRectF& textRect)
{
    return textRect.translated(0, dsInterBaselineCorrection);
}
