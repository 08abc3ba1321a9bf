/*
 * Draws a chip whose fill follows the pointer and opens its menu on a click. The hover events set
 * a flag and ask for a repaint, and the fill function reads the flag while painting.
 */
#include "UI/RecordDetail/DownloadMenuButton.h"

#include "Localization/LocalizationManager.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Theme/ThemeManager.h"

#include <QMenu>

DownloadMenuButton::DownloadMenuButton(QWidget* parent)
    : ChipButton(LocalizationManager::shared().t(QStringLiteral("detail.download")), makeLook(false), parent)
    , m_menu(new QMenu(this))
{
    // makeLook(false) ran before m_hovered existed, and its fill is fixed to one state; this
    // replacement reads the live flag.
    mutableLook().fill = [this] { return DSColor::opacity(ThemeManager::palette().surface, m_hovered ? 0.8 : 1.0); };
    // The menu opens 4 pixels below the button: with a height of 28, at (0, 32) in the button's
    // coordinates.
    connect(this, &QAbstractButton::clicked, this, [this] { m_menu->popup(mapToGlobal(QPoint(0, height() + 4))); });
}

ChipButton::Look DownloadMenuButton::makeLook(bool hovered)
{
    Look look;
    look.symbol = QStringLiteral("arrow.down.doc");
    look.symbolSize = 11;
    look.font = DSFont::inter(12, DSFont::Weight::semibold);
    look.foreground = DSColor::textSecondary;
    look.fill = [hovered] { return DSColor::opacity(ThemeManager::palette().surface, hovered ? 0.8 : 1.0); };
    look.borderWidth = 0;
    look.radius = 8;
    look.horizontalPadding = 14;
    look.verticalPadding = 7;
    look.spacing = 6;
    return look;
}

void DownloadMenuButton::enterEvent(QEnterEvent* event)
{
    m_hovered = true;
    ChipButton::enterEvent(event);
    update();
}

void DownloadMenuButton::leaveEvent(QEvent* event)
{
    m_hovered = false;
    ChipButton::leaveEvent(event);
    update();
}
