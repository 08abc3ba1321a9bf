#pragma once

// Contrast measured on a rendered picture: the fill is the colour most of an
// area shows, the text the colour in that area that stands out most from it
// (the fully covered pixels of the glyphs). Neither is taken from a palette or
// a colour token, so whatever draws wrongly shows.

#include <QColor>
#include <QImage>
#include <QRect>

class QWidget;

struct DrawnContrast {
    QColor text;
    QColor fill;
    double ratio = 0;
};

// area is in the picture's logical pixels (it is scaled by its device pixel ratio).
DrawnContrast drawnContrast(const QImage& picture, const QRect& area);

// What widget shows, measured on the picture of its whole window (so a widget
// without a fill of its own is measured on what the window draws behind it),
// less margin on every side (a frame, a rounded end).
DrawnContrast drawnContrastOf(const QWidget* widget, int margin = 0);
