/*
 * Compares languages only: with "de" chosen, a de_AT system keeps its Austrian formats.
 */
#include "Localization/InterfaceLocale.h"

#include "Localization/LocalizationManager.h"

QLocale interfaceLocale()
{
    const QLocale system;
    const QLocale language(LocalizationManager::shared().locale());
    return system.language() == language.language() ? system : language;
}
