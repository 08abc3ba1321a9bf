/*
 * Fills one ChipButton look and returns the finished button, parented to the given widget, so that
 * pages share the same Back control.
 */
#include "UI/RecordDetail/RecordBackButton.h"

#include "Localization/LocalizationManager.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/RecordDetail/RecordDetailWidgets.h"

ChipButton* makeRecordBackButton(QWidget* parent)
{
    // Label and tooltip are read once, while the button is built; another interface language
    // reaches them when the page builds its button anew.
    auto& localization = LocalizationManager::shared();
    ChipButton::Look look;
    look.symbol = QStringLiteral("chevron.left");
    look.symbolSize = 12;
    look.symbolFrameHeight = 15;
    look.font = DSFont::inter(13, DSFont::Weight::medium);
    look.foreground = DSColor::textSecondary;
    look.border = fadedToken(DSColor::border, 0.5);
    look.horizontalPadding = 14;
    look.verticalPadding = 7;
    look.spacing = 5;
    auto* back = new ChipButton(localization.t(QStringLiteral("common.back")), look, parent);
    back->setObjectName(QStringLiteral("backButton"));
    back->setToolTip(localization.t(QStringLiteral("history.backToList")));
    return back;
}
