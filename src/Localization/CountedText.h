#pragma once

#include "Localization/LocalizationManager.h"

// The interface text for a count: oneKey's text when count is one, else
// manyKey's, with "%@" standing for the count ("1 Tag", "3 Tags").
inline QString countedText(const QString& oneKey, const QString& manyKey, qint64 count)
{
    return LocalizationManager::shared()
        .t(count == 1 ? oneKey : manyKey)
        .replace(QStringLiteral("%@"), QString::number(count));
}
