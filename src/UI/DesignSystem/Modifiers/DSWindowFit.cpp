/*
 * Recomputes the layout, fixes the window's width first and only then asks for the height at that
 * width, kept within the window's own height limits.
 */
#include "UI/DesignSystem/Modifiers/DSWindowFit.h"

#include <QLayout>
#include <QWidget>

void dsFitWindow(QWidget* window, int minimumWidth)
{
    QLayout* layout = window->layout();
    if (!layout)
        return;
    layout->invalidate();
    layout->activate();
    const int width = qMax(minimumWidth, layout->totalMinimumSize().width());
    window->setFixedWidth(width);
    const int height
        = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
    window->resize(width, qBound(window->minimumHeight(), height, window->maximumHeight()));
}
