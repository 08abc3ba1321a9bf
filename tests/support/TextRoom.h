#pragma once
// Whether a window shows each of its texts whole: a one-line text at its full
// width, a wrapping text at its full height, a button at its whole size, a
// shortened text not shortened, and each inside the window (inside the sides
// of a scrolling area, for what scrolls in it).

#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/DesignSystem/Tokens/DSMetrics.h"
#include "UI/Panels/PanelWidgets.h"
#include "UI/Settings/HotkeyRecorderView.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QLabel>
#include <QRegularExpression>

#include <cmath>

namespace TextRoom {

// The room a text needs in its widget, for the widgets that show text; an
// empty size for the others.
inline QSize neededRoom(const QWidget* widget, QString* text)
{
    if (const auto* recorder = qobject_cast<const HotkeyRecorderView*>(widget)) {
        // The field's text, with the design system's padding on either side.
        *text = recorder->displayText();
        const qreal advance = QFontMetricsF(DSFont::bodySmall()).horizontalAdvance(*text);
        return {int(std::ceil(advance + 2 * DSSpacing::md)), 0};
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        *text = button->text();
        return text->isEmpty() ? QSize() : button->sizeHint();
    }
    if (const auto* label = qobject_cast<const DSText*>(widget)) {
        *text = label->text();
        if (text->isEmpty())
            return {};
        return label->hasHeightForWidth() ? QSize(0, label->heightForWidth(label->width())) : label->sizeHint();
    }
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        *text = label->text();
        if (text->isEmpty())
            return {};
        return label->wordWrap() ? QSize(0, label->heightForWidth(label->width())) : label->sizeHint();
    }
    return {};
}

// The texts of window that are cut: narrower or lower than they need, or
// reaching past the window's edge (past a scrolling area's sides, for what
// scrolls in it).
inline QStringList cutTexts(QWidget* window)
{
    QStringList cut;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (widget->window() != window || !widget->isVisibleTo(window))
            continue;
        if (const auto* elided = qobject_cast<const ElidedText*>(widget)) {
            // Drawn in as many lines as it may take: the lines hold the whole text.
            // (White space aside: a line may break after any character in Japanese.)
            static const QRegularExpression space(QStringLiteral("\\s+"));
            if (elided->shownLines().join(QString()).remove(space) != QString(elided->text()).remove(space))
                cut << QStringLiteral("\"%1\" (ElidedText): shortened to \"%2\"")
                           .arg(elided->text(), elided->shownLines().join(QLatin1Char(' ')));
            continue;
        }
        QString text;
        const QSize needed = neededRoom(widget, &text);
        if (needed.width() <= 0 && needed.height() <= 0)
            continue;
        const QString name
            = QStringLiteral("\"%1\" (%2)").arg(text, QString::fromLatin1(widget->metaObject()->className()));
        if (widget->width() < needed.width())
            cut << name + QStringLiteral(": %1 wide, needs %2").arg(widget->width()).arg(needed.width());
        if (widget->height() < needed.height())
            cut << name + QStringLiteral(": %1 high, needs %2").arg(widget->height()).arg(needed.height());
        QRect bounds = window->rect();
        bool scrolls = false;
        for (QWidget* up = widget->parentWidget(); up && up != window; up = up->parentWidget()) {
            if (auto* area = qobject_cast<QAbstractScrollArea*>(up)) {
                bounds = QRect(area->viewport()->mapTo(window, QPoint()), area->viewport()->size());
                scrolls = true;
                break;
            }
        }
        const QRect placed(widget->mapTo(window, QPoint()), widget->size());
        const bool inside
            = scrolls ? placed.left() >= bounds.left() && placed.right() <= bounds.right() : bounds.contains(placed);
        if (!inside)
            cut << name + QStringLiteral(": reaches past the window's edge");
    }
    return cut;
}

} // namespace TextRoom
