/*
 * Counts how often each colour occurs in an area of a picture, or of a widget's grabbed window,
 * and picks the fill and the text colour from those counts alone.
 */
#include "support/DrawnContrast.h"

#include "UI/DesignSystem/Tokens/DSColor.h"

#include <QHash>
#include <QWidget>

DrawnContrast drawnContrast(const QImage& picture, const QRect& area)
{
    const qreal dpr = picture.devicePixelRatio();
    const QRect r = QRect(area.topLeft() * dpr, area.size() * dpr).intersected(picture.rect());
    QHash<QRgb, int> counts;
    // Forcing alpha to 255 makes pixels that differ only in alpha count as one colour.
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            ++counts[picture.pixel(x, y) | 0xff000000];
    DrawnContrast result;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            result.fill = QColor(it.key());
        }
    }
    // A flat area ends with text equal to fill and ratio 1; so does an area outside the picture,
    // with both colours invalid.
    result.text = result.fill;
    result.ratio = 1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const double ratio = DSColor::contrastRatio(QColor(it.key()), result.fill);
        if (ratio > result.ratio) {
            result.ratio = ratio;
            result.text = QColor(it.key());
        }
    }
    return result;
}

DrawnContrast drawnContrastOf(const QWidget* widget, int margin)
{
    QWidget* window = widget->window();
    const QRect area(widget->mapTo(window, QPoint(0, 0)), widget->size());
    return drawnContrast(window->grab().toImage(), area.adjusted(margin, margin, -margin, -margin));
}
