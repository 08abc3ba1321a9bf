#pragma once

#include "Localization/LocalizationManager.h"
#include "Localization/PluralRule.h"

// The interface text for a count of things: the form of the counted text base
// ("<base>.one", "<base>.few" or "<base>.many") that the count takes in the
// interface language, with "%@" standing for the count ("1 Eintrag",
// "3 Einträge"; "1 запись", "2 записи", "5 записей").
inline QString countedText(const QString& base, qint64 count)
{
    auto& manager = LocalizationManager::shared();
    return manager.t(base + QLatin1Char('.') + pluralFormName(pluralForm(manager.locale(), count)))
        .replace(QStringLiteral("%@"), QString::number(count));
}
