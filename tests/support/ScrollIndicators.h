#pragma once

// Whether the scroll areas of a view scroll with the design system's slim
// indicator (no arrow buttons, a narrow track) instead of the platform's scroll
// bar.

#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWidget>

// The scroll areas under root whose vertical scroll bar can show and would be
// drawn with arrow buttons or wider than the indicator, each named by its
// object name (or class) and its parent's.
inline QStringList scrollBarsWithArrows(QWidget* root)
{
    QStringList found;
    for (QAbstractScrollArea* area : root->findChildren<QAbstractScrollArea*>()) {
        if (area->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff)
            continue;
        QScrollBar* bar = area->verticalScrollBar();
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.orientation = Qt::Vertical;
        option.minimum = 0;
        option.maximum = 1000;
        option.pageStep = 100;
        option.sliderPosition = option.sliderValue = 0;
        option.subControls = QStyle::SC_All;
        option.rect = QRect(0, 0, bar->sizeHint().width(), 300);
        const QRect add = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddLine, bar);
        const QRect sub = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSubLine, bar);
        if (!add.isEmpty() || !sub.isEmpty() || bar->sizeHint().width() > 10) {
            const auto name = [](const QObject* o) {
                return !o ? QStringLiteral("-")
                    : o->objectName().isEmpty() ? QString::fromLatin1(o->metaObject()->className())
                                                : o->objectName();
            };
            found << name(area) + QStringLiteral(" in ") + name(area->parent());
        }
    }
    return found;
}
